// The preview route on its own, with a clock the test moves: redeeming a
// one-time link, the session cookie, the holder's confirmation, and the
// pages it answers with.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <fmt/format.h>

#include "kyv_daemon/context.h"
#include "kyv_daemon/forwarder.h"
#include "kyv_daemon/workspaces/preview.h"
#include "kyv_server/auth/store.h"
#include "support/paths.h"
#include "support/local_server.h"

namespace {

namespace preview = kyv_daemon::daemon::workspaces::preview;
namespace http = kyv_server::server::http;
using kyv_daemon::daemon::Daemon;
using kyv_server::auth::Role;

constexpr std::string_view kLabel = "3000-workspace-acme";

class PreviewRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    d_->auth = kyv_server::auth::AuthStore::open_with(dir_.path() / "kyv.db", {});
    d_->auth->ensure_org(acme_);
    member_ = d_->auth->create_user("member@example.com", "member", std::nullopt, false).id;
    d_->auth->set_member(acme_, member_, Role::Member);
    previews().set_targets({{std::string(kLabel), {"acme", "workspace", 3000, std::nullopt}}});
  }

  preview::Previews& previews() const { return d_->workspaces->previews(); }

  std::optional<http::Response> ask(const std::string& host, const std::string& target,
                                    http::Headers headers = {}) const {
    http::Request req;
    req.method = "GET";
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.headers = std::move(headers);
    req.headers.insert(req.headers.begin(), {"Host", host});
    return (*route_)(req);
  }
  std::optional<http::Response> ask(const std::string& target, http::Headers headers = {}) const {
    return ask(std::string(kLabel) + ".localhost:8080", target, std::move(headers));
  }

  // A link minted now for the member, redeemed: the cookie value.
  std::string session(preview::Holder holder) {
    std::string token = previews().mint(std::string(kLabel), std::move(holder), now_);
    auto r = ask("/__kyv_preview?token=" + token);
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return "";
    std::string cookie(*r->get_header("Set-Cookie"));
    return cookie.substr(12, 64);
  }

  static std::string body(const std::optional<http::Response>& r) { return r ? r->body : "(none)"; }
  static int status(const std::optional<http::Response>& r) { return r ? r->status : 0; }

  kyv_test::TempDir dir_;
  std::shared_ptr<Daemon> d_ = std::make_shared<Daemon>();
  kyv_core::org::OrgId acme_ = kyv_core::org::OrgId::parse("acme");
  std::int64_t member_ = 0;
  std::atomic<std::uint64_t> now_{1'000'000};
  kyv_server::server::Route route_ = preview::route(d_, [this] { return now_.load(); });
};

TEST_F(PreviewRoute, OnlyAPreviewLabelIsAnswered) {
  previews().set_base(preview::PreviewBase{"https", "preview.example.com", std::nullopt});
  struct Case {
    std::string host;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"3000-dev-acme.localhost:8080", true},
      {" 3000-Dev-ACME.LocalHost ", true},
      {"3000-dev-acme.preview.example.com", true},
      {"3000-dev-acme.preview.example.com:443", true},
      {"Web.Localhost", false},  // a label begins with a digit
      {"localhost:8080", false},
      {".localhost", false},
      {"3000_dev.localhost", false},
      {"3000-dev-acme.other.example.com", false},
      {"kyv.example.com", false},
      {std::string(64, '3') + ".localhost", false},
  };
  for (const auto& c : cases) {
    auto r = ask(c.host, "/");
    EXPECT_EQ(r.has_value(), c.answered) << c.host;
    // A preview request without the cookie is asked for a link.
    if (r) {
      EXPECT_EQ(r->status, 401) << c.host;
    }
  }
  http::Request none;
  none.path = "/";
  EXPECT_FALSE((*route_)(none));
}

TEST_F(PreviewRoute, ALinkIsRedeemedOnceOnItsOwnOriginWithinAMinute) {
  const std::string gone =
      "This preview link was used already or has expired. Open the port again from the workspace's Ports tab.";
  std::string token = previews().mint(std::string(kLabel), member_, now_);
  auto first = ask("/__kyv_preview?token=" + token);
  ASSERT_EQ(status(first), 200) << body(first);
  EXPECT_EQ(first->body, "<!doctype html><title>kyv preview</title><p>Opening the preview...</p>\n");
  EXPECT_EQ(first->get_header("Refresh"), "0;url=/");
  std::string set(*first->get_header("Set-Cookie"));
  EXPECT_TRUE(std::regex_match(set, std::regex("kyv_preview=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict; "
                                               "Max-Age=28800")))
      << set;
  auto again = ask("/__kyv_preview?token=" + token);
  EXPECT_EQ(status(again), 403);
  EXPECT_NE(body(again).find(gone), std::string::npos) << body(again);

  // At 60 seconds the link is too old; on another label's origin it is
  // refused and used up.
  std::string old = previews().mint(std::string(kLabel), member_, now_);
  now_ += 60;
  EXPECT_EQ(status(ask("/__kyv_preview?token=" + old)), 403);
  std::string elsewhere = previews().mint(std::string(kLabel), member_, now_);
  EXPECT_EQ(status(ask("5173-workspace-acme.localhost", "/__kyv_preview?token=" + elsewhere)), 403);
  EXPECT_EQ(status(ask("/__kyv_preview?token=" + elsewhere)), 403);
  EXPECT_EQ(status(ask("/__kyv_preview")), 403);
  EXPECT_EQ(status(ask("/__kyv_preview?token=")), 403);
}

TEST_F(PreviewRoute, NextStaysOnTheOrigin) {
  struct Case {
    std::string next;  // as written in the query
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/app%3Fx%3D1%23top", "/app?x=1#top"},
      {"/a/b+c", "/"},  // "+" is a space: refused
      {"/a/b.c-d_e~f,g%2Bh:i", "/a/b.c-d_e~f,g+h:i"},
      {"//evil.example", "/"},
      {"https://evil.example/", "/"},
      {"/a%20b", "/"},
      {"/a%0d%0aSet-Cookie:x", "/"},
      {"", "/"},
      {"app", "/"},
      {"/%zz", "/"},   // a bad escape: absent
      {"/%", "/%"},    // too short to be one: kept
      {"/%ff", "/"},   // not UTF-8: absent
  };
  for (const auto& c : cases) {
    std::string token = previews().mint(std::string(kLabel), member_, now_);
    auto r = ask("/__kyv_preview?token=" + token + "&next=" + c.next);
    ASSERT_EQ(status(r), 200) << c.next;
    EXPECT_EQ(r->get_header("Refresh"), "0;url=" + c.want) << c.next;
  }
  // Behind a proxy that says https the cookie is Secure.
  std::string token = previews().mint(std::string(kLabel), member_, now_);
  auto r = ask("/__kyv_preview?token=" + token, {{"X-Forwarded-Proto", "HTTPS"}});
  ASSERT_EQ(status(r), 200);
  EXPECT_TRUE(std::string(*r->get_header("Set-Cookie")).ends_with("; Secure"));
}

TEST_F(PreviewRoute, TheCookieOpensItsOwnLabelUntilItExpires) {
  std::string cookie = session(member_);
  ASSERT_EQ(cookie.size(), 64u);
  const http::Headers with{{"Cookie", "a=b; kyv_preview=" + cookie}};
  // The workspace has no address.
  auto r = ask("/anything", with);
  EXPECT_EQ(status(r), 502);
  EXPECT_NE(body(r).find("Workspace workspace is not running."), std::string::npos) << body(r);
  EXPECT_EQ(r->get_header("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(r->get_header("X-Frame-Options"), "DENY");

  EXPECT_EQ(status(ask("/", {{"Cookie", "kyv_preview=" + std::string(64, '0')}})), 401);
  EXPECT_EQ(status(ask("/")), 401);
  EXPECT_EQ(status(ask("5173-workspace-acme.localhost", "/", with)), 401);

  // Unpublished: no target.
  previews().set_targets({});
  EXPECT_EQ(status(ask("/", with)), 404);
  EXPECT_NE(body(ask("/", with)).find("This port is no longer published."), std::string::npos);
  previews().set_targets({{std::string(kLabel), {"acme", "workspace", 3000, std::nullopt}}});

  now_ += preview::kSessionSecs - 1;
  EXPECT_EQ(status(ask("/", with)), 502);
  now_ += 1;
  EXPECT_EQ(status(ask("/", with)), 401);
}

TEST_F(PreviewRoute, AHolderWhoLostAccessIsTurnedAwayAtTheNextConfirmation) {
  const std::int64_t viewer = d_->auth->create_user("v@example.com", "v", std::nullopt, false).id;
  const std::int64_t admin = d_->auth->create_user("root@example.com", "root", std::nullopt, true).id;
  const std::int64_t gone = d_->auth->create_user("g@example.com", "g", std::nullopt, false).id;
  d_->auth->set_member(acme_, viewer, Role::Member);
  d_->auth->set_member(acme_, gone, Role::Owner);
  struct Case {
    std::string name;
    preview::Holder holder;
    std::function<void()> lose;  // none: keeps access
  };
  const std::vector<Case> cases = {
      {"demoted", viewer, [&] { d_->auth->set_member(acme_, viewer, Role::Viewer); }},
      {"removed", member_, [&] { d_->auth->remove_member(acme_, member_); }},
      {"disabled", gone, [&] { d_->auth->set_disabled(gone, true); }},
      {"platform admin outside the org", admin, nullptr},
      {"local", std::string("local"), nullptr},
      {"superadmin", std::string("tailnet"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cookie = session(c.holder);
    const http::Headers with{{"Cookie", "kyv_preview=" + cookie}};
    EXPECT_EQ(status(ask("/", with)), 502);
    if (c.lose) c.lose();
    // Within the minute nothing is asked.
    now_ += 59;
    EXPECT_EQ(status(ask("/", with)), 502);
    now_ += 1;
    auto r = ask("/", with);
    if (!c.lose) {
      EXPECT_EQ(status(r), 502) << body(r);
      continue;
    }
    EXPECT_EQ(status(r), 403) << body(r);
    EXPECT_NE(body(r).find("You no longer have access to this workspace."), std::string::npos);
    EXPECT_EQ(status(ask("/", with)), 401);
  }
}

TEST_F(PreviewRoute, AnUnreachableServerGetsTheListeningHint) {
  // Nothing listens on the port: the forwarder's refusal, with the hint.
  const auto port = static_cast<std::uint16_t>(kyv_test::free_port());
  previews().set_targets({{std::string(kLabel), {"acme", "workspace", port, kyv_core::net::parse_ip("127.0.0.1")}}});
  std::string cookie = session(member_);
  auto r = ask("/", {{"Cookie", "kyv_preview=" + cookie}});
  EXPECT_EQ(status(r), 502);
  EXPECT_TRUE(std::regex_search(body(r), std::regex(fmt::format(
                                             "Port {} of workspace workspace: nothing answers on 127\\.0\\.0\\.1:{}: .*\\. Is "
                                             "the server running, listening on 0\\.0\\.0\\.0 \\(not 127\\.0\\.0\\.1\\)\\?",
                                             port, port))))
      << body(r);
}

// An app that answers every websocket request with its switch and then
// keeps the connection open, silent, until the test ends.
class SwitchingApp {
 public:
  SwitchingApp() {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        kyv_test::write_all(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
        conns_.push_back(c);
      }
    });
  }
  ~SwitchingApp() {
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  std::uint16_t port() const { return listener_.port; }

 private:
  kyv_test::LoopbackListener listener_ = kyv_test::listen_loopback(128);
  std::thread thread_;
  std::vector<int> conns_;
};

// A preview's websocket holds a connection of the daemon for as long as it
// is open: one holder, then one org, then the server reach their share,
// each refusal names which, another org's websocket still opens while one
// org holds all it may, and every place comes back with its answer.
TEST_F(PreviewRoute, EachHolderAndEachOrgHoldsOnlyAShareOfWebsockets) {
  namespace fw = kyv_daemon::daemon::forwarder;
  SwitchingApp app;
  const auto ip = kyv_core::net::parse_ip("127.0.0.1");
  const std::string beta = "3000-workspace-beta", gamma = "3000-workspace-gamma";
  previews().set_targets({{std::string(kLabel), {"acme", "workspace", app.port(), ip}},
                          {beta, {"beta", "workspace", app.port(), ip}},
                          {gamma, {"gamma", "workspace", app.port(), ip}}});
  auto cookie_for = [&](const std::string& label, const std::string& holder) {
    std::string token = previews().mint(label, holder, now_);
    auto r = ask(label + ".localhost", "/__kyv_preview?token=" + token);
    EXPECT_EQ(status(r), 200);
    return r ? std::string(*r->get_header("Set-Cookie")).substr(12, 64) : std::string();
  };
  std::vector<http::Response> open;
  std::map<std::pair<std::string, std::string>, std::string> cookies;
  auto upgrade = [&](const std::string& label, const std::string& holder) {
    auto& c = cookies[{label, holder}];
    if (c.empty()) c = cookie_for(label, holder);
    return ask(label + ".localhost", "/ws",
               {{"Cookie", "kyv_preview=" + c}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}});
  };
  auto opens = [&](const std::string& label, const std::string& holder) {
    auto r = upgrade(label, holder);
    ASSERT_TRUE(r && r->upgrade) << status(r) << " " << body(r);
    open.push_back(std::move(*r));
  };
  auto refused = [&](const std::string& label, const std::string& holder) {
    auto r = upgrade(label, holder);
    EXPECT_EQ(status(r), 429);
    EXPECT_FALSE(r && r->upgrade);
    return body(r);
  };
  const auto refusal = [](std::string_view where) {
    return fmt::format("<p>too many preview websockets are open {}; close one and try again</p>", where);
  };
  for (std::size_t i = 0; i < fw::kRelaysPerHolder; ++i) opens(std::string(kLabel), "h1");
  EXPECT_NE(refused(std::string(kLabel), "h1").find(refusal("for this caller")), std::string::npos);
  opens(beta, "g1");
  for (std::size_t i = fw::kRelaysPerHolder; i < fw::kRelaysPerOrg; ++i) opens(std::string(kLabel), "h2");
  EXPECT_NE(refused(std::string(kLabel), "h3").find(refusal("in org acme")), std::string::npos);
  opens(beta, "g1");
  for (std::size_t i = 0; fw::relays_open() < fw::kMaxRelays; ++i) opens(beta, fmt::format("g{}", 2 + i / fw::kRelaysPerHolder));
  EXPECT_NE(refused(gamma, "k1").find(refusal("on this server")), std::string::npos);
  EXPECT_EQ(open.size(), fw::kMaxRelays);
  // An answer that goes unused gives its places back.
  open.clear();
  EXPECT_EQ(fw::relays_open(), 0u);
  opens(gamma, "k1");
  open.clear();
}

TEST(PreviewPage, EscapesItsMessageAndReadsQueriesAndCookies) {
  auto p = preview::page(502, "Port 1: bad response from the app: <script>&x</script>");
  EXPECT_EQ(p.status, 502);
  EXPECT_EQ(p.body,
            "<!doctype html><title>kyv preview</title><p>Port 1: bad response from the app: "
            "&lt;script&gt;&amp;x&lt;/script&gt;</p>\n");
  std::vector<std::string> names;
  for (const auto& [n, v] : p.headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Security-Policy", "Referrer-Policy",
                                             "Cache-Control", "X-Frame-Options"}));

  struct Q {
    std::optional<std::string> query;
    std::optional<std::string> want;
  };
  const std::vector<Q> queries = {
      {std::nullopt, std::nullopt},
      {"token", std::nullopt},
      {"tokens=1&token=a+b%41&token=2", "a bA"},
      {"x=1&token=%+a", "\n"},
      {"token=%4", "%4"},
      {"token=%g1", std::nullopt},
      {"Token=1", std::nullopt},
  };
  for (const auto& q : queries) EXPECT_EQ(preview::query_param(q.query, "token"), q.want) << q.query.value_or("-");

  http::Request req;
  req.headers = {{"Cookie", "a=1;kyv_preview2=x"}, {"COOKIE", " b ; kyv_preview=abc=d ; kyv_preview=late"}};
  EXPECT_EQ(preview::cookie_value(req), "abc=d");
  req.headers = {{"Cookie", "KYV_PREVIEW=x"}};
  EXPECT_FALSE(preview::cookie_value(req));
}

}  // namespace
