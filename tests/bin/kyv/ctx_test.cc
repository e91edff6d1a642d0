#include "kyv/ctx.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "kyv/remote.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv {
namespace {

using kyv_core::error::Error;

TEST(Ctx, ClientProjectChoice) {
  struct Case {
    std::optional<std::string> org, project, fallback;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"acme", std::nullopt, std::nullopt, "kyv-acme"},
      {"acme", "other", std::nullopt, "other"},
      {"acme", std::nullopt, "shop", "kyv-acme"},
      {std::nullopt, "other", "shop", "other"},
      {std::nullopt, std::nullopt, "shop", "shop"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Ctx ctx;
    ctx.org = c.org;
    ctx.project = c.project;
    EXPECT_EQ(ctx.client(c.fallback).project, c.want) << c.org.value_or("-") << " " << c.project.value_or("-");
  }
  for (const char* bad : {"Acme", "system", "0abc", "abcdefghijabcdefghijabcdefghijab"}) {
    Ctx ctx;
    ctx.org = bad;
    ctx.project = "other";  // an explicit project does not excuse a bad org
    EXPECT_THROW(ctx.client(), Error) << bad;
  }
}

TEST(Ctx, CreateTimeoutAndSocket) {
  Ctx ctx;
  ctx.socket = "/tmp/x.sock";
  auto c = ctx.client();
  EXPECT_EQ(c.socket, "/tmp/x.sock");
  EXPECT_EQ(c.create_timeout, std::chrono::seconds(600));
  ctx.create_timeout = std::chrono::minutes(15);
  auto d = ctx.client();
  EXPECT_EQ(d.create_timeout, std::chrono::seconds(900));
  EXPECT_EQ(d.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(d.start_timeout, std::chrono::seconds(120));
  EXPECT_EQ(d.op_timeout, std::chrono::seconds(120));
  EXPECT_EQ(d.create_grace, std::chrono::seconds(30));
}

// Runs f with the working directory set to dir.
template <class F>
void in_dir(const std::filesystem::path& dir, F f) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  try {
    f();
  } catch (...) {
    std::filesystem::current_path(old);
    throw;
  }
  std::filesystem::current_path(old);
}

TEST(Ctx, MaybeLoadOnlyWithACompose) {
  kyv_test::TempDir dir;
  Ctx ctx;
  in_dir(dir.path(), [&] { EXPECT_FALSE(ctx.maybe_load().has_value()); });
  std::ofstream(dir.path() / "kyv.yaml") << "services: [broken\n";
  in_dir(dir.path(), [&] { EXPECT_THROW(ctx.maybe_load(), Error); });
  std::ofstream(dir.path() / "kyv.yaml") << "name: shop\nservices:\n  web:\n    image: images:debian/12\n";
  in_dir(dir.path(), [&] {
    auto p = ctx.maybe_load();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->name, "shop");
  });
}

// A fake remote daemon on loopback: records each request's head and answers
// with one JSON body.
struct RemoteDaemon {
  std::mutex mu;
  std::vector<std::string> requests;
  std::string answer = R"({"result":{"ok":true}})";
  kyv_test::LocalServer server{[this](int fd) {
    std::string req = kyv_test::read_http_request(fd);
    {
      std::lock_guard<std::mutex> l(mu);
      requests.push_back(req);
    }
    kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
  }};
  std::string url() { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::string last() {
    std::lock_guard<std::mutex> l(mu);
    return requests.empty() ? "" : requests.back();
  }
};

struct DaemonCall : ::testing::Test {
  kyv_test::TempDir dir;
  kyv_test::ScopedEnv env;
  void SetUp() override { env.set("KYV_SERVE_SOCKET", (dir.path() / "serve.sock").string()); }
};

TEST_F(DaemonCall, ASocketWithNoDaemonGetsTheStartHint) {
  // A socket file that nobody listens on.
  kyv_core::fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir.path() / "serve.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  s.reset();
  try {
    call_with("ingress_status", nlohmann::json::object(), std::chrono::seconds(5),
              [](const std::string& n) -> std::optional<std::string> {
                if (n == "KYV_URL") return "http://127.0.0.1:1";  // the local socket wins
                return std::nullopt;
              });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid);
    EXPECT_TRUE(e.message().ends_with("; start it with `kyv serve`, or install it with `kyv serve install`"))
        << e.message();
  }
}

// Before any daemon ran, $XDG_RUNTIME_DIR/kyv is not there either: the
// error still names the socket it looked for.
TEST_F(DaemonCall, NoSocketDirectoryYetNamesTheSocket) {
  env.unset("KYV_SERVE_SOCKET").set("XDG_RUNTIME_DIR", dir.path().string());
  const std::string socket = (dir.path() / "kyv" / "serve.sock").string();
  try {
    call_with("stack_list", nlohmann::json::object(), std::chrono::seconds(5),
              [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot connect to kyv serve at " + socket +
                               ": No such file or directory (os error 2); start it with `kyv serve`, or install it "
                               "with `kyv serve install`");
  }
}

TEST_F(DaemonCall, RemoteTargetTokenAndOrg) {
  RemoteDaemon daemon;
  std::map<std::string, std::string> vars;
  auto getenv = [&](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // No socket, no URL: the local call's hint.
  EXPECT_THROW(call_with("t", nlohmann::json::object(), std::chrono::seconds(1), getenv), Error);
  vars["KYV_URL"] = "   ";
  try {
    call_with("t", nlohmann::json::object(), std::chrono::seconds(1), getenv);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("start it with `kyv serve`"), std::string::npos) << e.message();
  }
  vars["KYV_URL"] = daemon.url();
  try {
    call_with("t", nlohmann::json::object(), std::chrono::seconds(1), getenv);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "a URL needs an API token: set KYV_TOKEN or pass --token-file");
  }
  vars["KYV_TOKEN"] = " tok123\n";
  vars["KYV_ORG"] = "other";
  struct Case {
    nlohmann::json args;
    std::optional<std::string> kyv_org;
    const char* want_path;
    bool in_org = true;
  };
  const Case cases[] = {
      {{{"org", "acme"}}, "other", "POST /orgs/acme/api/v1/tools/ingress_status "},
      {{{"org", 7}}, "other", "POST /orgs/other/api/v1/tools/ingress_status "},
      {{{"org", 7}}, "", "POST /orgs/default/api/v1/tools/ingress_status "},
      {nlohmann::json::array(), std::nullopt, "POST /orgs/default/api/v1/tools/ingress_status "},
      // The platform's tools: no org's route, whatever KYV_ORG says.
      {nlohmann::json::object(), "other", "POST /api/v1/tools/ingress_status ", false},
      {{{"org", "acme"}}, std::nullopt, "POST /api/v1/tools/ingress_status ", false},
  };
  for (const auto& c : cases) {
    if (c.kyv_org) vars["KYV_ORG"] = *c.kyv_org; else vars.erase("KYV_ORG");
    auto r = call_with("ingress_status", c.args, std::chrono::seconds(5), getenv, c.in_org);
    EXPECT_EQ(r, (nlohmann::json{{"ok", true}}));
    std::string req = daemon.last();
    EXPECT_EQ(req.rfind(c.want_path, 0), 0u) << req;
    EXPECT_NE(req.find("Authorization: Bearer tok123\r\n"), std::string::npos) << req;
  }
}

TEST(Remote, TokenNeverGoesOverPlainHttpBeyondLoopback) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8092", true}, {"http://localhost/", true},   {"http://[::1]:80", true},
      {"http://127.1.2.3", true},      {"http://10.0.0.1", false},    {"http://127.0.0.1.evil.com", false},
      {"http://user@127.0.0.1", true}, {"http://example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh::url_is_loopback(c.url), c.loopback) << c.url;
  auto r = ssh::Remote::url("http://example.com", "secret");
  try {
    r.call_tool("default", "t", nlohmann::json::object());
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("only over https://"), std::string::npos) << e.message();
  }
}

TEST(Remote, TokenFileWinsAndIsTrimmed) {
  kyv_test::TempDir dir;
  auto file = dir.path() / "token";
  std::ofstream(file) << "  filetok \n";
  auto getenv = [](const std::string& n) -> std::optional<std::string> {
    if (n == "KYV_TOKEN") return "envtok";
    return std::nullopt;
  };
  ssh::RemoteArgs a{"https://kyv.example/", file.string()};
  auto r = a.remote(getenv);
  const auto& u = std::get<ssh::Remote::Url>(r.form);
  EXPECT_EQ(u.token, "filetok");
  EXPECT_EQ(u.url, "https://kyv.example");
  ssh::RemoteArgs missing{"https://kyv.example", (dir.path() / "nope").string()};
  try {
    missing.remote(getenv);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("--token-file " + (dir.path() / "nope").string() + ": ", 0), 0u) << e.message();
  }
  // A file of exactly the cap is read; one byte more is refused unread.
  for (std::size_t size : {std::size_t{64 * 1024}, std::size_t{64 * 1024 + 1}}) {
    auto big = dir.path() / "big";
    std::ofstream(big, std::ios::trunc) << std::string(size, 't');
    ssh::RemoteArgs a2{"https://kyv.example", big.string()};
    if (size == 64 * 1024) {
      EXPECT_EQ(std::get<ssh::Remote::Url>(a2.remote(getenv).form).token->size(), size);
      continue;
    }
    try {
      a2.remote(getenv);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "--token-file " + big.string() + ": larger than 64 KiB, not a token");
    }
  }
}

}  // namespace
}  // namespace kyv
