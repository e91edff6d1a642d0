#include "kyv_server/web.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server_support.h"
#include "support/paths.h"

namespace {

using namespace kyv_server_test;
namespace web = kyv_server::web;
namespace fs = std::filesystem;

// A small table of the kinds the front end makes, sorted by path.
constexpr web::Asset kTable[] = {
    {"/assets/index-AbC_12-z.css", "body{}"},
    {"/assets/index-Zz9_8Yx7.js", "export{}"},
    {"/favicon-32.png", "\x89PNG"},
    {"/index.html", "<!doctype html>shell"},
    {"/theme.js", "(function(){})()"},
};

http::Request req(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(Web, ApiPaths) {
  for (const char* p : {"/api", "/api/v1/tools", "/mcp", "/healthz/x", "/orgs/acme/mcp",
                        "/orgs/acme/api/v1/tools/app_list", "/orgs//api"}) {
    EXPECT_TRUE(web::is_api_path(p)) << p;
  }
  for (const char* p : {"/apix", "/mcpx", "/orgs/acme", "/orgs/acme/", "/orgs/acme/stacks", "/", "/healthzz"}) {
    EXPECT_FALSE(web::is_api_path(p)) << p;
  }
}

TEST(Web, Answers) {
  struct Case {
    std::string method, path;
    std::optional<int> status;  // none: declined
    std::string type, cache, body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "no-store", "<!doctype html>shell"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "no-store", "<!doctype html>shell"},
      {"GET", "/assets/index-Zz9_8Yx7.js", 200, "text/javascript; charset=utf-8", "public, max-age=31536000, immutable",
       "export{}"},
      {"GET", "/assets/index-AbC_12-z.css", 200, "text/css; charset=utf-8", "public, max-age=31536000, immutable",
       "body{}"},
      {"GET", "/favicon-32.png", 200, "image/png", "public, max-age=3600", "\x89PNG"},
      {"GET", "/theme.js", 200, "text/javascript; charset=utf-8", "public, max-age=3600", "(function(){})()"},
      {"GET", "/stacks/web/logs", 200, "text/html; charset=utf-8", "no-store", "<!doctype html>shell"},
      {"GET", "/orgs/acme/settings", 200, "text/html; charset=utf-8", "no-store", "<!doctype html>shell"},
      {"HEAD", "/", 200, "text/html; charset=utf-8", "no-store", ""},
      {"GET", "/stacks/web/logs.txt", 404, "text/plain; charset=utf-8", "", "not found\n"},
      {"GET", "/robots.txt", 404, "text/plain; charset=utf-8", "", "not found\n"},
      {"GET", "/assets/missing", 404, "text/plain; charset=utf-8", "", "not found\n"},
      {"POST", "/", 405, "text/plain; charset=utf-8", "", "method not allowed\n"},
      {"DELETE", "/theme.js", 405, "text/plain; charset=utf-8", "", "method not allowed\n"},
      {"POST", "/api/v1/tools/app_list", std::nullopt, "", "", ""},
      {"GET", "/mcp/anything", std::nullopt, "", "", ""},
      {"GET", "/orgs/acme/api/x", std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = web::serve(kTable, req(c.method, c.path));
    const std::string what = c.method + " " + c.path;
    if (!c.status) {
      EXPECT_FALSE(got) << what;
      continue;
    }
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->status, *c.status) << what;
    EXPECT_EQ(got->get_header("Content-Type").value_or(""), c.type) << what;
    EXPECT_EQ(got->get_header("Cache-Control").value_or(""), c.cache) << what;
    EXPECT_EQ(got->body, c.body) << what;
    // Every answer carries the six security headers, in their order.
    std::vector<std::string> names;
    for (const auto& [k, v] : got->headers) names.push_back(k);
    std::vector<std::string> security(names.end() - (*c.status == 405 ? 7 : 6), names.end() - (*c.status == 405));
    EXPECT_EQ(security, (std::vector<std::string>{"Content-Security-Policy", "X-Frame-Options",
                                                  "X-Content-Type-Options", "Referrer-Policy",
                                                  "Cross-Origin-Opener-Policy", "Permissions-Policy"}))
        << what;
    if (*c.status == 405) {
      EXPECT_EQ(got->headers.back(), (std::pair<std::string, std::string>{"Allow", "GET, HEAD"}));
    }
  }
  // Without a shell in the table an application route is declined.
  EXPECT_FALSE(web::serve(std::span(kTable, 3), req("GET", "/stacks")));
}

// A client gets the smallest form it takes: brotli, then gzip, else the
// file itself; every answer of a file with forms says it varies by coding.
TEST(Web, CompressedForms) {
  struct Pick {
    std::optional<std::string_view> accept;
    bool gzip, brotli;
    std::string_view want;
  };
  const Pick picks[] = {
      {std::nullopt, true, true, ""},
      {"", true, true, ""},
      {"gzip, deflate, br, zstd", true, true, "br"},
      {"gzip, deflate, br, zstd", true, false, "gzip"},
      {"gzip, deflate", true, true, "gzip"},
      {"GZIP", true, true, "gzip"},
      {"x-gzip", true, true, "gzip"},
      {"br;q=0, gzip;q=0.5", true, true, "gzip"},
      {"br;q=0.0, gzip;q=0", true, true, ""},
      {"br; q=0.001", true, true, "br"},
      {"*", true, true, "br"},
      {"*;q=0", true, true, ""},
      {"gzip;q=0, *", true, false, ""},
      {"identity", true, true, ""},
      {"deflate", true, true, ""},
      {"br", false, false, ""},
  };
  for (const auto& p : picks) {
    EXPECT_EQ(web::pick_encoding(p.accept, p.gzip, p.brotli), p.want) << p.accept.value_or("(none)");
  }

  constexpr web::Asset table[] = {
      {"/assets/index-Zz9_8Yx7.js", "export{}", "GZ", "BR"},
      {"/favicon-32.png", "\x89PNG"},
      {"/index.html", "<!doctype html>shell", "GZSHELL"},
  };
  struct Case {
    std::string method, path, accept;
    std::string body, encoding, vary;
  };
  const Case cases[] = {
      {"GET", "/assets/index-Zz9_8Yx7.js", "gzip, deflate, br", "BR", "br", "Accept-Encoding"},
      {"GET", "/assets/index-Zz9_8Yx7.js", "gzip", "GZ", "gzip", "Accept-Encoding"},
      {"GET", "/assets/index-Zz9_8Yx7.js", "", "export{}", "", "Accept-Encoding"},
      {"HEAD", "/assets/index-Zz9_8Yx7.js", "br", "", "br", "Accept-Encoding"},
      {"GET", "/favicon-32.png", "gzip, br", "\x89PNG", "", ""},
      {"GET", "/", "gzip, br", "GZSHELL", "gzip", "Accept-Encoding"},
      {"GET", "/orgs/acme/stacks", "br, gzip", "GZSHELL", "gzip", "Accept-Encoding"},
  };
  for (const auto& c : cases) {
    auto r = req(c.method, c.path);
    if (!c.accept.empty()) r.headers.emplace_back("Accept-Encoding", c.accept);
    auto got = web::serve(table, r);
    const std::string what = c.method + " " + c.path + " " + c.accept;
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->status, 200) << what;
    EXPECT_EQ(got->body, c.body) << what;
    EXPECT_EQ(got->get_header("Content-Encoding").value_or(""), c.encoding) << what;
    EXPECT_EQ(got->get_header("Vary").value_or(""), c.vary) << what;
  }
  // The immutable caching of hashed assets holds for every coding.
  auto r = req("GET", "/assets/index-Zz9_8Yx7.js");
  r.headers.emplace_back("Accept-Encoding", "br");
  EXPECT_EQ(web::serve(table, r)->get_header("Cache-Control"), "public, max-age=31536000, immutable");
}

TEST(Web, TheBuiltInTable) {
  auto table = web::builtin_assets();
  if (table.empty()) GTEST_SKIP() << "built without the web interface";
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const web::Asset& a, const web::Asset& b) { return a.path < b.path; }));
  bool entry = false, sheet = false;
  for (const auto& a : table) {
    entry = entry || (a.path.starts_with("/assets/index-") && a.path.ends_with(".js"));
    sheet = sheet || (a.path.starts_with("/assets/index-") && a.path.ends_with(".css"));
  }
  EXPECT_TRUE(entry && sheet);
  // Every script and style sheet was compressed at build time, both ways
  // (a module of a few dozen bytes only where a form is smaller), and each
  // form is smaller than the file.
  for (const auto& a : table) {
    if (!a.path.ends_with(".js") && !a.path.ends_with(".css")) continue;
    if (a.bytes.size() >= 1024) {
      EXPECT_FALSE(a.gzip.empty() || a.brotli.empty()) << a.path;
    }
    if (!a.gzip.empty()) {
      EXPECT_LT(a.gzip.size(), a.bytes.size()) << a.path;
    }
    if (!a.brotli.empty()) {
      EXPECT_LT(a.brotli.size(), a.bytes.size()) << a.path;
    }
  }
  for (const char* p : {"/index.html", "/theme.js", "/favicon-16.png", "/favicon-32.png", "/favicon-48.png",
                        "/apple-touch-icon.png"}) {
    auto r = web::serve(table, req("GET", p));
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 200) << p;
  }
  std::string shell = web::serve(table, req("GET", "/"))->body;
  EXPECT_NE(shell.find("<script src=\"/theme.js\"></script>"), std::string::npos);
  EXPECT_EQ(shell.find("<script>"), std::string::npos);  // nothing inline for the CSP to refuse
}

// The daemon's two faces as a test driver: a unix socket and a loopback
// listener; on TCP the web interface after /healthz.
[[maybe_unused]] http::Handler daemon_like() {
  return handler_of([](const http::Request& r) {
    if (r.path == "/healthz") return http::Response::json(200, {{"ok", true}, {"version", KYV_VERSION}});
    // Nobody is signed in, and no sign-in provider is configured.
    if (r.path == "/api/v1/auth/me") {
      return http::Response::json(401, {{"error", "unauthenticated"}, {"message", "sign in first"}});
    }
    if (r.path == "/api/v1/auth/providers") {
      return http::Response::json(200, {{"passkeys", false}, {"providers", nlohmann::json::array()}});
    }
    if (auto a = web::serve(web::builtin_assets(), r)) return std::move(*a);
    return http::Response::text(404, "not found");
  });
}

TEST(Web, TheFirstPageInChromium) {
#ifndef KYV_WEB_NODE_MODULES
  GTEST_SKIP() << "built without the web interface";
#else
  if (web::builtin_assets().empty()) GTEST_SKIP() << "built without the web interface";
  kyv_test::TempDir dir;
  Served tcp(listen::HttpListener::bind_tcp("127.0.0.1:0"), daemon_like());
  Served unix_sock(listen::HttpListener::bind_unix(dir.path() / "serve.sock"), daemon_like());
  auto health = kyv_test::run_command(
      fmt::format("curl -s --unix-socket {}/serve.sock http://kyv/healthz", dir.path().string()));
  EXPECT_EQ(health.status, 0);
  EXPECT_EQ(nlohmann::json::parse(health.out)["ok"], true);

  auto r = kyv_test::run_command(fmt::format("node {}/web/tests/first-page.mjs http://127.0.0.1:{}/ {} 2>&1",
                                             kyv_test::source_dir().string(), tcp.port(), KYV_WEB_NODE_MODULES));
  ASSERT_EQ(r.status, 0) << r.out;
  auto got = nlohmann::json::parse(r.out.substr(r.out.rfind("{\"status\"")));
  EXPECT_EQ(got["status"], 200);
  EXPECT_TRUE(got["csp"].get<std::string>().starts_with("default-src 'self'; script-src 'self';"));
  // The start page needs a session: the shell sends the visitor to sign in
  // and back.
  EXPECT_EQ(got["path"], "/login?next=%2F");
  EXPECT_EQ(got["title"], "Sign in to kyv");
  EXPECT_NE(got["theme"], "");  // the theme script ran before the page
  EXPECT_EQ(got["problems"], nlohmann::json::array()) << got["problems"].dump();
#endif
}

}  // namespace
