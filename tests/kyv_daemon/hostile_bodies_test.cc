// Bodies nested far past what any reader takes, sent to the real daemon by
// callers of every kind: each is refused and the daemon goes on serving.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "serve_support.h"

namespace {

using daemon_test::Serve;
using daemon_test::shell_quote;
using nlohmann::json;
namespace fs = std::filesystem;

struct Reply {
  int status = 0;
  std::string body;
};

// curl with a cookie jar of its own; bodies go through a file, as the deep
// ones are larger than one argument may be.
class Client {
 public:
  Client(const Serve& s, fs::path dir) : s_(s), dir_(std::move(dir)) {}
  Reply call(const std::string& method, const std::string& path, const std::string& body,
             std::vector<std::string> headers = {}) const {
    {
      std::ofstream out(dir_ / "body");
      out << body;
    }
    std::string cmd = fmt::format("curl -s -o {} -w '%{{http_code}}' -b {} -c {} -X {} -H 'X-Kyv-Csrf: 1'",
                                  shell_quote((dir_ / "answer").string()), shell_quote((dir_ / "jar").string()),
                                  shell_quote((dir_ / "jar").string()), method);
    for (const auto& h : headers) cmd += " -H " + shell_quote(h);
    if (!body.empty()) {
      cmd += " -H 'Content-Type: application/json' --data-binary @" + shell_quote((dir_ / "body").string());
    }
    cmd += " " + shell_quote(fmt::format("http://127.0.0.1:{}{}", s_.port(), path));
    auto r = kyv_test::run_command(cmd);
    std::ifstream in(dir_ / "answer");
    std::stringstream ss;
    ss << in.rdbuf();
    return {std::atoi(r.out.c_str()), ss.str()};
  }

 private:
  const Serve& s_;
  fs::path dir_;
};

std::string token_of(const Reply& r) { return "Authorization: Bearer " + json::parse(r.body)["token"].get<std::string>(); }

TEST(HostileBodies, DeepNestingIsRefusedForEveryCallerOnEveryRoute) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start()) << s.err();
  kyv_test::TempDir dirs;
  fs::create_directories(dirs.path() / "ada");
  fs::create_directories(dirs.path() / "bob");
  fs::create_directories(dirs.path() / "bare");
  Client ada(s, dirs.path() / "ada"), bob(s, dirs.path() / "bob"), bare(s, dirs.path() / "bare");

  std::ifstream setup_file(s.state() / "setup-token");
  std::string setup_token;
  std::getline(setup_file, setup_token);
  const std::string pw = "correct horse battery staple";
  ASSERT_EQ(ada.call("POST", "/api/v1/auth/setup",
                     json{{"setup_token", setup_token}, {"email", "ada@example.com"}, {"name", "Ada"}, {"password", pw}}
                         .dump())
                .status,
            201);
  auto invited = ada.call("POST", "/api/v1/auth/invitations", json{{"org", "default"}, {"email", "bob@example.com"}}.dump());
  ASSERT_EQ(invited.status, 201) << invited.body;
  ASSERT_EQ(bob.call("POST", "/api/v1/auth/invitations/accept",
                     json{{"token", json::parse(invited.body)["token"]}, {"name", "Bob"}, {"password", pw}}.dump())
                .status,
            200);
  auto read_token = ada.call("POST", "/api/v1/auth/tokens", json{{"name", "r"}, {"scopes", {"read"}}}.dump());
  ASSERT_EQ(read_token.status, 201) << read_token.body;
  auto member_token = bob.call("POST", "/api/v1/auth/tokens", json{{"name", "m"}, {"org", "default"}}.dump());
  ASSERT_EQ(member_token.status, 201) << member_token.body;

  struct Caller {
    std::string name;
    const Client& client;
    std::vector<std::string> headers;
  };
  const Caller callers[] = {
      {"read token", bare, {token_of(read_token)}},
      {"member token", bare, {token_of(member_token)}},
      {"session", bob, {}},
  };
  struct Route {
    std::string path;
    std::string prefix, suffix;  // around the nesting
    bool accounts = false;
  };
  const Route routes[] = {
      {"/api/v1/tools/stack_list", "{\"org\":", "}"},
      {"/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)", "}"},
      {"/orgs/default/mcp", "", ""},
      {"/api/v1/auth/tokens", "{\"name\":", "}", true},
  };
  for (std::size_t depth : {129u, 30000u, 100000u}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    for (const auto& c : callers) {
      for (const auto& r : routes) {
        SCOPED_TRACE(fmt::format("{} on {} at depth {}", c.name, r.path, depth));
        Reply got = c.client.call("POST", r.path, r.prefix + deep + r.suffix, c.headers);
        if (r.accounts) {
          // The accounts API refuses a read token before it reads the body;
          // its record reader names the first fault in document order.
          EXPECT_EQ(got.status, c.name == "read token" ? 403 : 400) << got.body.substr(0, 300);
        } else {
          EXPECT_EQ(got.status, 400) << got.body.substr(0, 300);
          EXPECT_NE(got.body.find("recursion limit exceeded"), std::string::npos) << got.body.substr(0, 300);
        }
        ASSERT_EQ(bare.call("GET", "/healthz", "").status, 200) << s.err().substr(0, 2000);
      }
    }
  }
}

// The process's peak resident set, in kB.
long peak_rss_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TEST(HostileBodies, HugeBatchesAreRefusedWithoutTheMemoryTheyAskFor) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start()) << s.err();
  kyv_test::TempDir dir;
  auto batch = [](std::size_t n) {
    std::string b = "[";
    for (std::size_t i = 0; i < n; ++i) {
      b += fmt::format("{}{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"tools/call\",\"params\":{{\"name\":\"whoami\"}}}}",
                       i ? "," : "", i);
    }
    return b + "]";
  };
  struct Case {
    std::size_t n;
    std::string refusal;  // empty: answered
  };
  const Case cases[] = {{100, ""}, {101, "batch of 101 requests: at most 100"}, {40000, "batch of 40000 requests: at most 100"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const fs::path body = dir.path() / fmt::format("batch-{}", c.n);
    {
      std::ofstream out(body);
      out << batch(c.n);
    }
    const long before = peak_rss_kb(s.pid());
    // Eight at once, over the unix socket.
    std::string cmd;
    for (int i = 0; i < 8; ++i) {
      cmd += fmt::format("curl -s --unix-socket {} -H 'Content-Type: application/json' --data-binary @{} "
                         "http://localhost/mcp > {}.{} & ",
                         shell_quote(s.socket().string()), shell_quote(body.string()), shell_quote(body.string()), i);
    }
    ASSERT_EQ(kyv_test::run_command(cmd + "wait").status, 0);
    for (int i = 0; i < 8; ++i) {
      std::ifstream in(fmt::format("{}.{}", body.string(), i));
      std::stringstream ss;
      ss << in.rdbuf();
      json answer = json::parse(ss.str(), nullptr, false);
      if (c.refusal.empty()) {
        ASSERT_TRUE(answer.is_array()) << ss.str().substr(0, 300);
        EXPECT_EQ(answer.size(), c.n);
      } else {
        EXPECT_EQ(answer["error"]["code"], -32600) << ss.str().substr(0, 300);
        EXPECT_EQ(answer["error"]["message"], c.refusal);
      }
    }
    // Each body is at most the 4 MiB limit; nothing grows past what eight
    // of them take to read.
    EXPECT_LT(peak_rss_kb(s.pid()) - before, 400 * 1024) << "peak before " << before << " kB";
  }
  // One line per batch in the log, none per element.
  const std::string err = s.err();
  EXPECT_NE(err.find("sent a batch of 100 requests: 100 answered"), std::string::npos);
  EXPECT_EQ(err.find("called whoami"), std::string::npos);
}

}  // namespace
