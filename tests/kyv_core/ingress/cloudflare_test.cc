#include "kyv_core/ingress/cloudflare.h"

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/rpc.h"
#include "support/cloudflare_mock.h"

namespace kyv_core::ingress::cloudflare {
namespace {

using nlohmann::json;

net::HttpOptions loopback() {
  net::HttpOptions o;
  o.allow_private = true;
  return o;
}

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const error::Error& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(IngressCloudflare, SegAndToken) {
  EXPECT_EQ(seg("a b/c*d-e.f_g~h"), "a%20b%2Fc%2Ad-e.f_g~h");
  EXPECT_EQ(seg("\xc3\xa9"), "%C3%A9");

  std::string body = R"({"a":"acct","t":"tun","s":"secret"})";
  std::string std64 = rpc::b64_encode(body);
  EXPECT_EQ(parse_token(std64 + "\n").account, "acct");
  EXPECT_EQ(parse_token(std64).tunnel, "tun");
  // URL-safe without padding.
  std::string odd = R"({"a":"?>?","t":"x~"})";  // bytes that give '+' and '/' in the standard form
  std::string url = rpc::b64_encode(odd);
  for (auto& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!url.empty() && url.back() == '=') url.pop_back();
  EXPECT_EQ(parse_token(url).account, "?>?");

  struct Bad {
    std::string text;
    const char* message;
  };
  const Bad bad[] = {
      {"not base64!", "the tunnel token is not base64"},
      {std64 + "=", "the tunnel token is not base64"},
      {"eyJ=", "the tunnel token is not base64"},
      {rpc::b64_encode("[1]"), "the tunnel token is not a Cloudflare tunnel token"},
      {rpc::b64_encode(R"({"a":"x"})"), "the tunnel token is not a Cloudflare tunnel token"},
      {rpc::b64_encode(R"({"a":"x","t":5})"), "the tunnel token is not a Cloudflare tunnel token"},
      {rpc::b64_encode("not json"), "the tunnel token is not a Cloudflare tunnel token"},
  };
  for (const auto& b : bad) EXPECT_EQ(failure([&] { parse_token(b.text); }), b.message) << b.text;
}

TEST(IngressCloudflare, CallDecidesOnSuccessNotStatus) {
  kyv_test::CloudflareMock mock;
  Api api(mock.base() + "//", "  tok  ", loopback());
  EXPECT_EQ(api.base(), mock.base());

  mock.control({{"status", {{"GET /client/v4/a", 400}, {"GET /client/v4/b", 200}}},
                {"fail",
                 {{"GET /client/v4/a", {{"success", true}, {"result", {{"x", 1}}}}},
                  {"GET /client/v4/b", {{"success", false}}},
                  {"GET /client/v4/c", {{"success", false}, {"errors", json::array()}}},
                  {"GET /client/v4/d",
                   {{"success", false},
                    {"errors", {{{"code", 1003}}, {{"message", "bad zone"}}, {{"message", "x"}, {"code", "E1"}}}}}},
                  {"GET /client/v4/e", {{"success", true}}}}},
                {"raw", {{"GET /client/v4/f", "<html>"}}},
                {"rawhex", {{"GET /client/v4/g", "22ff22"}}},
                {"huge", {"GET /client/v4/h"}}});
  EXPECT_EQ(api.call("GET", "/a", std::nullopt), (json{{"x", 1}}));
  EXPECT_EQ(api.call("GET", "/e", std::nullopt), nullptr);

  struct Case {
    std::string method, path;
    std::string message;  // a prefix when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"GET", "/b", "cloudflare GET /b failed: HTTP 200: "},
      {"GET", "/c", "cloudflare GET /c failed: HTTP 200: "},
      {"GET", "/d", "cloudflare GET /d failed: HTTP 200: ? (1003); bad zone (null); x (\"E1\")"},
      {"GET", "/f", "cloudflare GET /f failed: HTTP 200: not JSON (", true},
      {"GET", "/g", "cloudflare GET /g failed: HTTP 200: ", true},
      {"GET", "/h", "cloudflare GET /h failed: HTTP 200: ", true},
      {"PATCH", "/x", "cloudflare PATCH /x failed: bad request"},
  };
  for (const auto& c : cases) {
    std::string m = failure([&] { api.call(c.method, c.path, std::nullopt); });
    if (c.prefix) {
      EXPECT_EQ(m.rfind(c.message, 0), 0u) << m;
      EXPECT_GT(m.size(), c.message.size()) << m;
    } else {
      EXPECT_EQ(m, c.message);
    }
  }

  auto seen = mock.requests();
  for (const auto& r : seen) {
    EXPECT_EQ(r["authorization"], "Bearer tok");
    EXPECT_EQ(r["user_agent"], "kyv/1.8.0");
    EXPECT_NE(r["method"], "PATCH");  // refused before sending
  }

  // Nothing answers on a closed port: the client's own failure.
  Api dead("http://127.0.0.1:1", "t", loopback());
  EXPECT_EQ(failure([&] { dead.call("GET", "/z", std::nullopt); }).rfind("cloudflare GET /z failed: ", 0), 0u);
}

TEST(IngressCloudflare, ZonesRecordsAndIngress) {
  kyv_test::CloudflareMock mock;
  Api api(mock.base(), "tok", loopback());
  mock.control({{"zones", {{"example.com", "z1"}}},
                {"records", {{{"zone", "z1"}, {"id", "r1"}, {"name", "a.example.com"}, {"type", "CNAME"}}}}});

  EXPECT_EQ(api.zone_for("*.app.example.com"), "z1");
  EXPECT_EQ(api.zone_for("localhost"), std::nullopt);
  EXPECT_EQ(api.zone_for("x.example.org"), std::nullopt);
  std::vector<std::string> asked;
  for (const auto& r : mock.requests()) asked.push_back(r["path"]);
  EXPECT_EQ(asked, (std::vector<std::string>{"/client/v4/zones?name=app.example.com",
                                             "/client/v4/zones?name=example.com",
                                             "/client/v4/zones?name=x.example.org",
                                             "/client/v4/zones?name=example.org"}));

  // A first element whose id is not a string is passed over.
  mock.control({{"fail", {{"GET /client/v4/zones?name=b.example.com", {{"success", true}, {"result", {{{"id", 5}}}}}}}}});
  EXPECT_EQ(api.zone_for("b.example.com"), "z1");

  auto recs = api.records("z1", "name=" + seg("a.example.com"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["id"], "r1");
  EXPECT_TRUE(api.records("none", "name=x").empty());

  api.put_ingress("acct/1", "tun", {}, "http://10.0.0.1:8480");
  api.put_ingress("acct", "tun", {"a.example.com", "b.example.com"}, "http://10.0.0.1:8480");
  auto st = mock.state();
  EXPECT_EQ(st["configs"]["acct/1/tun"], (json{{"config", {{"ingress", {{{"service", "http_status:404"}}}}}}}));
  EXPECT_EQ(st["configs"]["acct/tun"]["config"]["ingress"],
            (json{{{"hostname", "a.example.com"}, {"service", "http://10.0.0.1:8480"}, {"originRequest", json::object()}},
                  {{"hostname", "b.example.com"}, {"service", "http://10.0.0.1:8480"}, {"originRequest", json::object()}},
                  {{"service", "http_status:404"}}}));
  auto last = mock.requests().back();
  EXPECT_EQ(last["path"], "/client/v4/accounts/acct/cfd_tunnel/tun/configurations");
  EXPECT_EQ(last["content_type"], "application/json");
}

}  // namespace
}  // namespace kyv_core::ingress::cloudflare
