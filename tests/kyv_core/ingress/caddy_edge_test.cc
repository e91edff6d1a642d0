#include "kyv_core/ingress/caddy/edge.h"
#include "kyv_core/ingress/caddy/binary.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "manager_fixture.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/scoped_env.h"

namespace kyv_core::ingress::caddy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kCaddy = "/usr/bin/caddy";

// A small caddy document: the admin socket and one server answering `body`.
json doc(const fs::path& sock, int port, const std::string& body) {
  json route = {{"handle", json::array({{{"handler", "static_response"}, {"body", body}}})}};
  return {{"admin", {{"listen", "unix/" + sock.string()}, {"config", {{"persist", false}}}}},
          {"apps",
           {{"http",
             {{"servers",
               {{"test", {{"listen", json::array({fmt::format("127.0.0.1:{}", port)})},
                          {"routes", json::array({route})}}}}}}}}}};
}

// The body of GET / on the loopback port; empty when nothing answers.
std::string http_get(int port) {
  fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  kyv_test::write_all(s.get(), "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n");
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::read(s.get(), buf, sizeof buf)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  auto at = in.find("\r\n\r\n");
  return at == std::string::npos ? "" : in.substr(at + 4);
}

using kyv_test::eventually;

std::string environ_of(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Whether the process has ended: gone, or a zombie waiting to be reaped.
bool ended(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(0755));
}

using testing::Lines;

class RealCaddy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kCaddy)) GTEST_SKIP() << "caddy is not installed (scripts/install-deps)";
  }
  kyv_test::TempDir tmp;
  fs::path dir = tmp.path() / "ingress";
  fs::path sock = dir / "run" / "admin.sock";
  int port = kyv_test::free_port();
  Lines lines;
};

TEST_F(RealCaddy, ValidatesTheTestDocument) {
  fs::create_directories(dir);
  std::ofstream(tmp.path() / "doc.json") << doc(sock, port, "x").dump();
  auto r = kyv_test::run_command(kCaddy.string() + " validate --config " + (tmp.path() / "doc.json").string() + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
}

// Loads, a refusal, and a crash: caddy comes back with the routes it had
// accepted, not with the refused document, and the refusal stays in view.
TEST_F(RealCaddy, RefusedLoadThenKillKeepsTheAcceptedRoutes) {
  kyv_test::ScopedEnv env;
  env.set("KYV_TEST_SECRET", "daemon-only").set("CREDENTIALS_DIRECTORY", "/run/credentials/x");
  EdgeOptions options;
  options.print = lines.sink();
  options.version = reported_version(kCaddy);
  ASSERT_TRUE(options.version);
  auto edge = Edge::start(kCaddy, dir, sock, doc(sock, port, "first"), nullptr, options);
  // Before caddy answers a load is only kept; it is posted once caddy is up.
  edge->load(doc(sock, port, "second"));
  ASSERT_TRUE(eventually([&] { return http_get(port) == "second"; })) << http_get(port);
  auto st = edge->status();
  EXPECT_TRUE(st.running);
  ASSERT_TRUE(st.pid);
  // The version the binary reports, not the pinned release's.
  EXPECT_EQ(st.version, *options.version);
  EXPECT_EQ(st.binary, kCaddy.string());
  EXPECT_GT(st.loaded_at, 0u);
  EXPECT_FALSE(st.last_error);
  EXPECT_EQ(lines.starting("kyv serve: caddy " + *options.version + " running (pid ").size(), 1u);
  EXPECT_EQ(st.to_json().value("pid", 0u), *st.pid);

  std::string environ = environ_of(*st.pid);
  EXPECT_EQ(environ.find("KYV_"), std::string::npos);
  EXPECT_EQ(environ.find("CREDENTIALS_DIRECTORY"), std::string::npos);
  EXPECT_NE(environ.find("HOME=" + (dir / "caddy-home").string()), std::string::npos);

  edge->load(doc(sock, port, "third"));
  EXPECT_EQ(http_get(port), "third");

  json bad = doc(sock, port, "refused");
  bad["apps"]["http"]["servers"]["test"]["routes"][0]["handle"][0]["handler"] = "no_such_handler";
  try {
    edge->load(bad);
    ADD_FAILURE() << "the refused document loaded";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::OperationFailed);
    EXPECT_TRUE(e.message().starts_with("load ingress config failed: caddy refused the config (HTTP 400): "))
        << e.message();
  }
  st = edge->status();
  ASSERT_TRUE(st.last_error);
  EXPECT_TRUE(st.last_error->starts_with("caddy refused the config (HTTP 400): ")) << *st.last_error;
  EXPECT_NE(st.last_error->find("no_such_handler"), std::string::npos) << *st.last_error;
  EXPECT_EQ(http_get(port), "third");

  const auto first_pid = static_cast<pid_t>(*st.pid);
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    auto s = edge->status();
    return s.running && s.pid && static_cast<pid_t>(*s.pid) != first_pid && s.restarts == 1;
  }));
  EXPECT_EQ(http_get(port), "third");
  // The newest document was offered again and refused again: the crash's
  // text gives way to the refusal.
  EXPECT_TRUE(eventually([&] {
    auto e = edge->status().last_error;
    return e && e->starts_with("caddy refused the config (HTTP 400)");
  })) << edge->status().last_error.value_or("");
  EXPECT_EQ(lines.starting("kyv serve: caddy: restarting in 1s\n").size(), 1u);
  EXPECT_EQ(lines.starting("kyv serve: caddy: caddy failed: exited (signal: 9").size(), 1u);

  // The file holds a document caddy accepted: a restart by hand works too.
  json on_disk = json::parse(std::ifstream(edge->config_path()));
  EXPECT_EQ(on_disk, doc(sock, port, "third"));

  const auto pid = static_cast<pid_t>(*edge->status().pid);
  edge->shutdown();
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(edge->status().running);
  EXPECT_FALSE(edge->status().pid);
  edge->shutdown();  // a second stop returns at once
}

TEST_F(RealCaddy, UpstreamCountersOfARunningCaddy) {
  json d = doc(sock, port, "x");
  d["apps"]["http"]["servers"]["test"]["routes"][0]["handle"][0] = {
      {"handler", "reverse_proxy"}, {"upstreams", json::array({{{"dial", "127.0.0.1:9"}}})}};
  auto edge = Edge::start(kCaddy, dir, sock, d, nullptr, EdgeOptions{.print = lines.sink(), .version = std::nullopt});
  ASSERT_TRUE(eventually([&] { return edge->status().running; }));
  auto ups = edge->upstreams();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0], (std::pair<std::string, std::uint64_t>{"127.0.0.1:9", 0}));
}

// A caddy that crashes at once: the waits between restarts double to 30
// seconds, and one run of over a minute sets them back to one second.
TEST(Edge, BackoffDoublesToThirtyAndResetsAfterALongRun) {
  kyv_test::TempDir tmp;
  const fs::path script = tmp.path() / "caddy";
  write_script(script, fmt::format(R"(#!/bin/sh
n=$(cat {0}/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > {0}/count
if [ "$n" = 8 ]; then exec sleep 1000; fi
echo '{{"level":"error","logger":"x","msg":"crashing"}}' >&2
exit 3
)",
                                   tmp.path().string()));

  struct HookClock : clock::FakeClock {
    std::function<void()> hook;
    void sleep_for(clock::Duration d) override {
      clock::FakeClock::sleep_for(d);
      if (hook) hook();
    }
  } clk;
  std::atomic<Edge*> seen{nullptr};
  bool advanced = false;
  // Runs one to seven crash: fake time stands still until the script has
  // really ended, so each is seen to exit. The eighth does not crash:
  // while it starts, a minute passes.
  clk.hook = [&] {
    Edge* e = seen.load();
    if (!e) return;
    auto s = e->status();
    if (!s.pid) return;
    if (s.restarts < 7) {
      eventually([&] { return ended(static_cast<pid_t>(*s.pid)); }, 10s);
    } else if (s.restarts == 7 && !advanced) {
      advanced = true;
      clk.advance(61s);
    }
  };
  Lines lines;
  EdgeOptions options;
  options.clock = &clk;
  options.print = lines.sink();
  const fs::path dir = tmp.path() / "ingress";
  auto edge = Edge::start(script, dir, dir / "run/admin.sock", json::object(), nullptr, options);
  seen = edge.get();
  ASSERT_TRUE(eventually([&] { return lines.starting("kyv serve: caddy: restarting in").size() >= 9; }));
  edge->shutdown();
  auto restarts = lines.starting("kyv serve: caddy: restarting in");
  restarts.resize(9);
  const std::vector<std::string> want = {"1s", "2s", "4s", "8s", "16s", "30s", "30s", "1s", "2s"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(restarts[i], "kyv serve: caddy: restarting in " + want[i] + "\n") << i;
  }
  auto failures = lines.starting("kyv serve: caddy: start caddy failed: ");
  ASSERT_GE(failures.size(), 8u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(failures[i], "kyv serve: caddy: start caddy failed: it exited (see the lines above)\n") << i;
  }
  EXPECT_EQ(failures[7],
            "kyv serve: caddy: start caddy failed: admin socket " + (dir / "run/admin.sock").string() +
                " did not answer within 20s (see the lines above)\n");
  EXPECT_FALSE(lines.starting("kyv serve: caddy: error: x: crashing").empty()) << "the child's log is read";
  EXPECT_GE(edge->status().restarts, 9u);
  EXPECT_FALSE(edge->status().running);
}

TEST(Edge, ShutdownKillsAChildThatIgnoresSigterm) {
  kyv_test::TempDir tmp;
  const fs::path script = tmp.path() / "caddy";
  write_script(script, fmt::format("#!/bin/sh\ntrap '' TERM\necho $$ > {0}/pid.tmp && mv {0}/pid.tmp {0}/pid\n"
                                   "exec sleep 1000\n",
                                   tmp.path().string()));
  EdgeOptions options;
  options.stop_grace = 300ms;
  Lines lines;
  options.print = lines.sink();
  auto edge = Edge::start(script, tmp.path() / "ingress", tmp.path() / "ingress/run/admin.sock", json::object(),
                          nullptr, options);
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp.path() / "pid"); }));
  pid_t pid = 0;
  std::ifstream(tmp.path() / "pid") >> pid;
  ASSERT_GT(pid, 0);
  const auto began = std::chrono::steady_clock::now();
  edge->shutdown();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms) << "SIGTERM alone did not end it";
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(lines.starting("kyv serve: caddy: restarting").empty());
}

TEST(Edge, SpawnFailureIsAPassError) {
  kyv_test::TempDir tmp;
  clock::FakeClock clk;
  Lines lines;
  EdgeOptions options;
  options.clock = &clk;
  options.print = lines.sink();
  const fs::path missing = tmp.path() / "no-caddy";
  auto edge = Edge::start(missing, tmp.path() / "ingress", tmp.path() / "ingress/run/admin.sock", json::object(),
                          nullptr, options);
  ASSERT_TRUE(eventually([&] { return !lines.starting("kyv serve: caddy: restarting in 1s").empty(); }));
  edge->shutdown();
  auto errs = lines.starting("kyv serve: caddy: start ");
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs[0], "kyv serve: caddy: start " + missing.string() +
                         " failed: No such file or directory (os error 2)\n");
  auto st = edge->status();
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.pid);
  EXPECT_EQ(st.loaded_at, 0u);
  ASSERT_TRUE(st.last_error);
  EXPECT_EQ(st.to_json().dump(),
            json({{"binary", missing.string()},
                  {"last_error", *st.last_error},
                  {"loaded_at", 0},
                  {"restarts", st.restarts},
                  {"running", false},
                  {"version", "2.11.6"}})
                .dump());
}

TEST(Edge, StartFailsWithoutItsDirectories) {
  kyv_test::TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  fs::create_directories(tmp.path() / "shared");
  ::chmod((tmp.path() / "shared").c_str(), 0777);
  struct Case {
    fs::path dir;
    fs::path socket;
    const char* contains;
  };
  const Case cases[] = {
      {tmp.path() / "file" / "ingress", tmp.path() / "s/admin.sock", "Not a directory"},
      {tmp.path() / "ingress", tmp.path() / "ingress/file/admin.sock", ""},
      {tmp.path() / "a", tmp.path() / "shared/kyv/caddy-1/admin.sock", "is writable by its group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket.string());
    if (c.dir == tmp.path() / "ingress") {
      fs::create_directories(c.dir);
      std::ofstream(c.dir / "file") << "x";
    }
    try {
      Edge::start("/bin/true", c.dir, c.socket, json::object(), nullptr);
      ADD_FAILURE() << "started";
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Kind::Io) << e.message();
      EXPECT_NE(e.message().find(c.contains), std::string::npos) << e.message();
    }
  }
}

// The stand-in answers the admin API from its document, so the edge's
// handling of answers caddy itself rarely gives can be seen.
class StandIn : public ::testing::Test {
 protected:
  std::shared_ptr<Edge> start(const json& standin) {
    json d = {{"admin", {{"listen", "unix/" + sock.string()}}}, {"standin", standin}};
    EdgeOptions options;
    options.print = lines.sink();
    auto edge = Edge::start(kyv_test::source_dir() / "tests/kyv_core/ingress/fixtures/caddy_standin.py", dir, sock,
                            d, nullptr, options);
    EXPECT_TRUE(eventually([&] { return edge->status().running; }));
    return edge;
  }
  std::string requests() {
    std::ifstream in(dir / "requests");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  kyv_test::TempDir tmp;
  fs::path dir = tmp.path() / "ingress";
  fs::path sock = dir / "run" / "admin.sock";
  Lines lines;
};

TEST_F(StandIn, UpstreamAnswers) {
  struct Case {
    json answer;  // [status, body]
    std::vector<std::pair<std::string, std::uint64_t>> want;
    const char* error;
  };
  const Case cases[] = {
      {{200, "null"}, {}, nullptr},
      {{200, "{}"}, {}, nullptr},
      {{200, R"([{"address":"10.0.0.5:8080","num_requests":3},{"address":7,"num_requests":-1},{}])"},
       {{"10.0.0.5:8080", 3}, {"", 0}, {"", 0}},
       nullptr},
      {{500, "oops"}, {}, "protocol: caddy /reverse_proxy/upstreams: HTTP 500"},
      {{200, "not json"}, {}, "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    auto edge = start({{"upstreams", c.answer}});
    try {
      EXPECT_EQ(edge->upstreams(), c.want);
      EXPECT_EQ(c.error, nullptr);
    } catch (const error::Error& e) {
      ASSERT_NE(c.error, nullptr) << e.message();
      if (std::string(c.error) == "json") {
        EXPECT_EQ(e.kind(), error::Kind::Json);
      } else {
        EXPECT_EQ(e.message(), c.error);
      }
    }
    edge->shutdown();
  }
}

TEST_F(StandIn, RefusalTextsAndNoRepostOfTheStartedDocument) {
  struct Case {
    json answer;
    const char* last_error;
  };
  const Case cases[] = {
      {{400, R"({"error":"loading config: bad"})"}, "caddy refused the config (HTTP 400): loading config: bad"},
      {{400, "  plain text\n"}, "caddy refused the config (HTTP 400): plain text"},
      {{500, R"({"error":7})"}, R"(caddy refused the config (HTTP 500): {"error":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    auto edge = start({{"load", c.answer}});
    EXPECT_EQ(requests().find("POST /load"), std::string::npos) << "the started document is not posted again";
    json next = {{"admin", {{"listen", "unix/" + sock.string()}}}, {"standin", {{"load", c.answer}}}, {"n", 1}};
    EXPECT_THROW(edge->load(next), error::Error);
    EXPECT_EQ(edge->status().last_error, c.last_error);
    edge->shutdown();
    fs::remove(dir / "requests");
  }
}

}  // namespace
}  // namespace kyv_core::ingress::caddy
