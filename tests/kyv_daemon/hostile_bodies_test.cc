// Bodies nested far past what any reader takes, sent to the real daemon by
// callers of every kind: each is refused and the daemon goes on serving.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "serve_support.h"
#include "support/cookie_client.h"
#include "support/scoped_env.h"

namespace {

using daemon_test::Serve;
using daemon_test::shell_quote;
using nlohmann::json;
namespace fs = std::filesystem;

using Client = kyv_test::CookieClient;
using Reply = Client::Reply;

std::string token_of(const Reply& r) { return "Authorization: Bearer " + json::parse(r.text)["token"].get<std::string>(); }

TEST(HostileBodies, DeepNestingIsRefusedForEveryCallerOnEveryRoute) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start()) << s.err();
  kyv_test::TempDir dirs;
  fs::create_directories(dirs.path() / "ada");
  fs::create_directories(dirs.path() / "bob");
  fs::create_directories(dirs.path() / "bare");
  Client ada(s.port(), dirs.path() / "ada"), bob(s.port(), dirs.path() / "bob"), bare(s.port(), dirs.path() / "bare");

  std::ifstream setup_file(s.state() / "setup-token");
  std::string setup_token;
  std::getline(setup_file, setup_token);
  const std::string pw = "correct horse battery staple";
  ASSERT_EQ(ada.send("POST", "/api/v1/auth/setup",
                     json{{"setup_token", setup_token}, {"email", "ada@example.com"}, {"name", "Ada"}, {"password", pw}}
                         .dump())
                .status,
            201);
  auto invited = ada.send("POST", "/api/v1/auth/invitations", json{{"org", "default"}, {"email", "bob@example.com"}}.dump());
  ASSERT_EQ(invited.status, 201) << invited.text;
  ASSERT_EQ(bob.send("POST", "/api/v1/auth/invitations/accept",
                     json{{"token", json::parse(invited.text)["token"]}, {"name", "Bob"}, {"password", pw}}.dump())
                .status,
            200);
  auto read_token = ada.send("POST", "/api/v1/auth/tokens", json{{"name", "r"}, {"scopes", {"read"}}}.dump());
  ASSERT_EQ(read_token.status, 201) << read_token.text;
  auto member_token = bob.send("POST", "/api/v1/auth/tokens", json{{"name", "m"}, {"org", "default"}}.dump());
  ASSERT_EQ(member_token.status, 201) << member_token.text;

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
        const std::string body = r.prefix + deep + r.suffix;
        Reply got = c.client.send("POST", r.path, body, c.headers);
        if (r.accounts && body.size() > 65536) {
          // Past the accounts API's body limit, refused unread.
          EXPECT_EQ(got.status, 413) << got.text.substr(0, 300);
        } else if (r.accounts) {
          // The accounts API refuses a read token before it reads the body;
          // its record reader names the first fault in document order.
          EXPECT_EQ(got.status, c.name == "read token" ? 403 : 400) << got.text.substr(0, 300);
        } else {
          EXPECT_EQ(got.status, 400) << got.text.substr(0, 300);
          EXPECT_NE(got.text.find("recursion limit exceeded"), std::string::npos) << got.text.substr(0, 300);
        }
        ASSERT_EQ(bare.send("GET", "/healthz", "").status, 200) << s.err().substr(0, 2000);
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
  const Case cases[] = {{100, ""}, {101, "batch of more than 100 requests"}, {40000, "batch of more than 100 requests"}};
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

// The process's resident set now, in kB.
long rss_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Flat bodies of millions of tiny values, to every road a body takes
// before anyone is known to be allowed anything: each is refused within a
// second, before its tree is built or, on the accounts routes, before it
// is read at all, and the daemon's memory is where it was afterwards.
TEST(HostileBodies, FloodsOfTinyValuesAreRefusedAndTheMemoryComesBack) {
  kyv_test::Sim sim;
  Serve s(sim);
  // Freed memory counts as free, not as the sanitizer's quarantine.
  kyv_test::ScopedEnv env;
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.set("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                              "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  ASSERT_TRUE(s.start()) << s.err();
  kyv_test::TempDir dir;
  fs::create_directories(dir.path() / "ada");
  fs::create_directories(dir.path() / "bare");
  Client ada(s.port(), dir.path() / "ada"), bare(s.port(), dir.path() / "bare");
  std::ifstream setup_file(s.state() / "setup-token");
  std::string setup_token;
  std::getline(setup_file, setup_token);
  ASSERT_EQ(ada.send("POST", "/api/v1/auth/setup",
                     json{{"setup_token", setup_token},
                          {"email", "ada@example.com"},
                          {"name", "Ada"},
                          {"password", "correct horse battery staple"}}
                         .dump())
                .status,
            201);
  auto read_token = ada.send("POST", "/api/v1/auth/tokens", json{{"name", "r"}, {"scopes", {"read"}}}.dump());
  ASSERT_EQ(read_token.status, 201) << read_token.text;
  const std::string reader = token_of(read_token);

  // Each body fills the 4 MiB a request may carry.
  constexpr std::size_t kBody = 4194304;
  const std::size_t items = (kBody - 1) / 3;
  struct Body {
    std::string name;
    fs::path file;
    std::size_t elements;
  };
  auto write = [&](const std::string& name, const std::string& text, std::size_t elements) {
    const fs::path f = dir.path() / name;
    std::ofstream(f) << text;
    return Body{name, f, elements};
  };
  auto flat = [&](std::string_view item) {
    std::string t = "[";
    t.reserve(kBody);
    for (std::size_t i = 0; i < items; ++i) {
      if (i) t += ',';
      t += item;
    }
    return t + "]";
  };
  std::string batch = "[";
  for (int i = 0; i < 40000; ++i) {
    batch += fmt::format("{}{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"tools/call\",\"params\":{{\"name\":"
                         "\"whoami\"}}}}",
                         i ? "," : "", i);
  }
  batch += "]";
  const Body bodies[] = {write("objects", flat("{}"), items), write("numbers", flat("10"), items),
                         write("batch", batch, 40000)};
  ASSERT_EQ(fs::file_size(bodies[0].file), kBody);

  struct Reply {
    int status = 0;
    double seconds = 0;
    std::string body;
  };
  auto send = [&](const std::string& path, const std::vector<std::string>& headers, const fs::path& body) {
    std::string cmd = fmt::format(
        "curl -s -o {} -w '%{{http_code}} %{{time_total}}' -X POST -H 'X-Kyv-Csrf: 1' "
        "-H 'Content-Type: application/json' --data-binary @{}",
        shell_quote((dir.path() / "answer").string()), shell_quote(body.string()));
    for (const auto& h : headers) cmd += " -H " + shell_quote(h);
    cmd += " " + shell_quote(fmt::format("http://127.0.0.1:{}{}", s.port(), path));
    auto r = kyv_test::run_command(cmd);
    Reply out;
    std::istringstream(r.out) >> out.status >> out.seconds;
    std::ifstream in(dir.path() / "answer");
    std::stringstream ss;
    ss << in.rdbuf();
    out.body = ss.str();
    return out;
  };
  struct Route {
    std::string name;
    std::string path;
    std::vector<std::string> headers;
    std::function<void(const Body&, const Reply&)> check;
  };
  auto too_large = [](const Body&, const Reply& r) {
    EXPECT_EQ(r.status, 413) << r.body.substr(0, 300);
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", ""), "request body too large: at most 65536 bytes");
  };
  const Route routes[] = {
      {"login", "/api/v1/auth/login", {}, too_large},
      {"setup", "/api/v1/auth/setup", {}, too_large},
      {"a REST tool refused by scope", "/api/v1/tools/stack_deploy", {reader},
       [](const Body&, const Reply& r) {
         EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
         EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", ""), "bad JSON: more than 50000 values");
       }},
      // A batch is refused at its 101st element, before it is built; the
      // refusal is a protocol fault, answered 200 as every other is.
      {"/mcp", "/mcp", {reader},
       [](const Body&, const Reply& r) {
         EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
         json answer = json::parse(r.body, nullptr, false);
         EXPECT_EQ(answer["error"]["code"], -32600) << r.body.substr(0, 300);
         EXPECT_EQ(answer["error"]["message"], "batch of more than 100 requests");
       }},
  };
  const long before = rss_kb(s.pid());
  for (const auto& r : routes) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(r.name + " with " + b.name);
      Reply got = send(r.path, r.headers, b.file);
      r.check(b, got);
      EXPECT_LT(got.seconds, 1.0);
    }
  }
  // Once the client's address has spent its sign-in attempts, a sign-in or
  // a setup is refused before its body is read.
  const auto attempts = kyv_test::run_command(fmt::format(
      "seq 1 40 | xargs -P 8 -I N curl -s -o /dev/null -w '%{{http_code}}\\n' -X POST -H 'X-Kyv-Csrf: 1' "
      "-H 'Content-Type: application/json' --data-binary '{{\"email\":\"ada@example.com\",\"password\":\"wrong\"}}' "
      "http://127.0.0.1:{}/api/v1/auth/login",
      s.port()));
  ASSERT_NE(attempts.out.find("429"), std::string::npos) << attempts.out;
  for (const char* path : {"/api/v1/auth/login", "/api/v1/auth/setup"}) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(std::string(path) + " with " + b.name + ", attempts spent");
      Reply got = send(path, {}, b.file);
      EXPECT_EQ(got.status, 429) << got.body.substr(0, 300);
      EXPECT_EQ(json::parse(got.body, nullptr, false).value("error", ""), "rate_limited");
      EXPECT_LT(got.seconds, 1.0);
    }
  }
  const long after = rss_kb(s.pid());
  std::printf("daemon resident set over the table: %ld kB before, %ld kB after\n", before, after);
  EXPECT_LT(after - before, 64L * 1024) << "from " << before << " kB to " << after << " kB";
  ASSERT_EQ(bare.send("GET", "/healthz", "").status, 200) << s.err().substr(0, 2000);
  // The refusals before the body are in the audit trail like any other.
  EXPECT_NE(s.sql("SELECT COUNT(*) FROM audit WHERE action = 'auth.login' AND outcome = 'too_large'"), "0\n");
}

}  // namespace
