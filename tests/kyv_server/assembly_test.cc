#include "kyv_server/server.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kyv_core/serve_client.h"
#include "server_support.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace {

using namespace kyv_server_test;
namespace server = kyv_server::server;
namespace fs = std::filesystem;

// The endpoint as a stand-in for the tool endpoint: it names the listener,
// offers 9 tools on TCP and 120 on the socket, authorizes when told.
server::Endpoints endpoints(bool authorizes) {
  server::Endpoints e;
  e.endpoint = [](const server::Listener&) {
    return handler_of([](const http::Request& r) { return http::Response::text(200, "endpoint " + r.path); });
  };
  e.tool_count = [](const server::Listener& l) -> std::size_t {
    return std::holds_alternative<server::BindUnix>(l.bind) ? 120 : 9;
  };
  e.authorizes = [authorizes](const server::Listener&) { return authorizes; };
  return e;
}

// serve_until_shared on a thread; the lines it printed.
struct Running {
  listen::Shutdown stop;
  std::thread t;
  std::string error;
  Running(std::vector<server::Listener> ls, server::Endpoints e) {
    t = std::thread([this, ls = std::move(ls), e = std::move(e)]() mutable {
      try {
        server::serve_until_shared(std::move(ls), e, stop);
      } catch (const std::exception& ex) {
        error = ex.what();
      }
    });
  }
  ~Running() {
    stop.set();
    t.join();
  }
};

std::string lines_of(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST(Assembly, SettingsAreCheckedBeforeAnythingIsBound) {
  auto validator = std::make_shared<kyv_server::server::access::AccessValidator>("team.example.com", "aud");
  auto holder = std::make_shared<listen::TlsConfigHolder>(nullptr);
  struct Case {
    server::Listener l;
    std::string error;
  };
  auto tcp = [](bool unauth, bool tail) {
    server::Listener l(server::BindTcp{"127.0.0.1:0"});
    l.unauthenticated = unauth;
    l.tailnet = tail;
    return l;
  };
  std::vector<Case> cases;
  cases.push_back({tcp(false, false),
                   "TCP listener 127.0.0.1:0 needs Cloudflare Access (team domain and audience), or an explicit opt-in "
                   "to serve it unauthenticated"});
  cases.push_back({tcp(false, true).access_shared(validator),
                   "127.0.0.1:0: Cloudflare Access applies to loopback listeners (behind the tunnel), not a tailnet "
                   "one"});
  cases.push_back({server::Listener(server::BindUnix{"/tmp/x.sock"}).access_shared(validator),
                   "unix socket /tmp/x.sock: Cloudflare Access applies to TCP listeners only"});
  cases.push_back({server::Listener(server::BindTls{"127.0.0.1:0", holder}).access_shared(validator),
                   "127.0.0.1:0: Cloudflare Access does not apply to an mTLS listener"});
  for (auto& c : cases) {
    std::vector<server::Listener> one;
    one.push_back(std::move(c.l));
    EXPECT_EQ(kyv_test::message_of([&] { server::serve_until_shared(std::move(one), endpoints(false), {}); }), c.error);
  }
  EXPECT_EQ(kyv_test::message_of([] { server::serve_until_shared({}, endpoints(false), {}); }),
            "kyv serve needs at least one listener");
}

TEST(Assembly, LinesSayHowCallersReachEachListener) {
  kyv_test::TempDir dir;
  const fs::path sock = dir.path() / "serve.sock";
  const int a = kyv_test::free_port(), b = kyv_test::free_port(), c = kyv_test::free_port();
  auto validator = std::make_shared<kyv_server::server::access::AccessValidator>("team.example.com", "aud");
  std::string lines = lines_of([&] {
    for (bool authorizes : {false, true}) {
      std::vector<server::Listener> ls;
      ls.emplace_back(server::BindUnix{sock});
      server::Listener open(server::BindTcp{fmt::format("127.0.0.1:{}", a)});
      open.unauthenticated = true;
      ls.push_back(std::move(open));
      ls.push_back(server::Listener(server::BindTcp{fmt::format("127.0.0.1:{}", b)}).access_shared(validator));
      Running r(std::move(ls), endpoints(authorizes));
      while (!kyv_core::serve_client::listening(sock)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::string expected_once = fmt::format(
      "kyv serve: listening on unix:{0} (trusted local, 120 tools)\n"
      "kyv serve: WARNING: http://127.0.0.1:{1}/mcp (9 tools) WITHOUT Cloudflare Access: anything that reaches this "
      "port can call these tools\n"
      "kyv serve: listening on http://127.0.0.1:{2}/mcp (Cloudflare Access: https://team.example.com, 9 tools)\n"
      "kyv serve: listening on unix:{0} (trusted local, 120 tools)\n"
      "kyv serve: listening on http://127.0.0.1:{1}/mcp (9 tools) without Cloudflare Access: callers sign in with "
      "kyv API tokens or sessions\n"
      "kyv serve: listening on http://127.0.0.1:{2}/mcp (Cloudflare Access: https://team.example.com, 9 tools)\n",
      sock.string(), a, b);
  EXPECT_EQ(lines, expected_once);

  // The third fails to bind: nothing is served, the first two lines are out
  // and the socket file is gone again.
  kyv_test::LocalServer taken{[](int) {}};
  std::string err;
  lines = lines_of([&] {
    std::vector<server::Listener> ls;
    ls.emplace_back(server::BindUnix{sock});
    server::Listener open(server::BindTcp{fmt::format("127.0.0.1:{}", c)});
    open.unauthenticated = true;
    ls.push_back(std::move(open));
    server::Listener busy(server::BindTcp{fmt::format("127.0.0.1:{}", taken.port())});
    busy.unauthenticated = true;
    ls.push_back(std::move(busy));
    err = kyv_test::message_of([&] { server::serve_until_shared(std::move(ls), endpoints(true), {}); });
  });
  EXPECT_TRUE(err.starts_with("Address already in use")) << err;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_FALSE(fs::exists(sock));
}

std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string n;
    std::getline(in, n);
    out.push_back(n);
  }
  return out;
}

TEST(Assembly, PreviewFirstThenTheEndpointAndThreadNames) {
  const int port = kyv_test::free_port();
  server::Listener l(server::BindTcp{fmt::format("127.0.0.1:{}", port)});
  l.unauthenticated = true;
  l = std::move(l).with_preview(std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [](const http::Request& r) -> std::optional<http::Response> {
        if (r.path == "/preview") return http::Response::text(200, "preview");
        return std::nullopt;
      }));
  std::vector<server::Listener> ls;
  ls.push_back(std::move(l));
  std::string out;
  {
    Running r(std::move(ls), endpoints(true));
    ::testing::internal::CaptureStderr();
    std::string a, b;
    for (;;) {
      a = exchange(port, "GET /preview HTTP/1.1\r\n\r\n");
      if (!a.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    b = exchange(port, "GET /other HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(a), "preview\n");
    EXPECT_EQ(body_of(b), "endpoint /other\n");
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "kyv-accept"), names.end());
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(Assembly, APrivateListenerRunsOnItsOwnNamedThread) {
  std::string name, answer, refused;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    if (kyv_test::run_command("ip link set lo up && ip addr add 10.0.0.1/32 dev lo").status != 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7777);
    inet_pton(AF_INET, "10.0.0.1", &a.sin_addr);
    listen::Shutdown stop;
    auto t = server::spawn_private(http::SocketAddr::of(reinterpret_cast<sockaddr*>(&a), sizeof a),
                                   handler_of([](const http::Request&) {
                                     char buf[16] = {};
                                     pthread_getname_np(pthread_self(), buf, sizeof buf);
                                     return http::Response::text(200, buf);
                                   }),
                                   stop);
    kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      send_all(s.get(), "GET / HTTP/1.1\r\n\r\n");
      answer = body_of(read_to_close(s.get()));
    }
    // The accept loop has taken a connection: its thread carries its name.
    for (auto n : thread_names()) {
      if (n.starts_with("kyv-listen-")) name = n;
    }
    stop.set();
    t.join();
    inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
    refused = kyv_test::message_of(
        [&] { server::spawn_private(http::SocketAddr::of(reinterpret_cast<sockaddr*>(&a), sizeof a), nullptr, stop); });
  }).join();
  EXPECT_EQ(name, std::string("kyv-listen-10.0.0.1:7777").substr(0, 15));
  EXPECT_EQ(answer, "kyv-http\n");
  EXPECT_EQ(refused, "listen address 192.0.2.1:7777 is not a private IPv4 address");
}

TEST(Assembly, DefaultSocketPath) {
  struct Case {
    std::optional<std::string> socket, runtime, tmpdir;
    std::string want;
  };
  const std::string uid = std::to_string(::getuid());
  const Case cases[] = {
      {"/s/k.sock", "/run/user/1000", "/t", "/s/k.sock"},
      {"", "/run/user/1000", std::nullopt, "/run/user/1000/kyv/serve.sock"},
      {std::nullopt, "", std::nullopt, "/tmp/kyv-" + uid + "/serve.sock"},
      {std::nullopt, std::nullopt, "/var/tmp", "/var/tmp/kyv-" + uid + "/serve.sock"},
  };
  for (const auto& c : cases) {
    kyv_test::ScopedEnv env;
    auto put = [&](const char* name, const std::optional<std::string>& v) {
      if (v) env.set(name, *v); else env.unset(name);
    };
    put("KYV_SERVE_SOCKET", c.socket);
    put("XDG_RUNTIME_DIR", c.runtime);
    put("TMPDIR", c.tmpdir);
    EXPECT_EQ(server::default_socket_path(), c.want);
  }
}

}  // namespace
