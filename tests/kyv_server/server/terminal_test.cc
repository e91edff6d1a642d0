// Terminal and SSH websockets: the request forms, the checks before the
// upgrade, and live sessions over a loopback listener with scripted
// sessions behind them.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/client/websocket.h"
#include "kyv_core/clock.h"
#include "kyv_server/server/endpoint_support.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server/ssh/request.h"
#include "kyv_server/server/terminal.h"
#include "kyv_server/server_support.h"
#include "support/paths.h"
#include "support/test_tls.h"

namespace {

using namespace endpoint_test;
using nlohmann::json;
using kyv_core::error::Error;
namespace terminal = kyv_server::server::terminal;
namespace ssh = kyv_server::server::ssh;
namespace ws = kyv_core::client::websocket;

// Marks the request as coming from a TCP peer. The parser tests below read only its target and
// headers, so no listener is involved.
http::Request get(std::string target, http::Headers headers = {}) {
  return tcp_request("GET", std::move(target), std::move(headers));
}

// Each row parses one query string and expects either an exact error text or a full set of parsed
// fields. The texts are compared word for word, so rewording a message in the parser means
// changing it here too.
TEST(TermRequest, ReadsTheQuery) {
  struct Case {
    std::string query;
    std::string error;  // empty: accepted
    // Fields a row leaves out fall back to these values, so they also state what the parser must
    // fill in for an absent parameter: 80 columns, 24 rows, no slot and no session. The row
    // "app=web" checks exactly that.
    std::string app = {}, instance = {};
    std::uint16_t cols = 80, rows = 24;
    std::optional<std::uint32_t> slot = {};
    std::optional<std::string> session = {};
  };
  // 64 characters is the longest instance name accepted; the row that appends one more "a" makes
  // 65 and must be refused.
  const std::string name64(64, 'a');
  // Some rows pin less obvious rules. A repeated parameter keeps its first value:
  // "instance=web&instance=Bad&cols=120&cols=1" gives web and 120, and neither the bad name nor
  // the bad size is reported. "+80" reads as 80. A session name decodes "+" and "%20" to a space,
  // but is refused for a broken escape (%zz, %4), a control character (%09, or U+0085 sent as
  // %C2%85) or a byte that is not UTF-8 (%FF).
  const Case cases[] = {
      {"app=web", "", "web"},
      {"instance=web&cols=1", "cols= must be 2-1000"},
      {"instance=web&rows=1001", "rows= must be 2-1000"},
      {"instance=web&cols=+80", "", "", "web", 80},
      {"instance=web&cols=-1", "cols= must be 2-1000"},
      {"instance=web&cols=abc", "cols= must be 2-1000"},
      {"instance=web&cols=", "cols= must be 2-1000"},
      {"instance=web&cols=99999999999", "cols= must be 2-1000"},
      {"app=web&instance=web", "give app= or instance=, not both"},
      {"cols=80", "app= (or instance=) is required"},
      {"instance=Web", "instance= is not an instance name"},
      {"instance=" + name64 + "a", "instance= is not an instance name"},
      {"instance=" + name64, "", "", name64},
      {"app=we_b", "app= is not an app name"},
      {"app=web&slot=2", "", "web", "", 80, 24, 2},
      {"instance=web&slot=2", "slot= is for apps"},
      {"app=web&slot=0", "slot= must be 1-1000"},
      {"app=web&session=x", "session= is for instances"},
      {"instance=dev&session=my%20shell", "", "", "dev", 80, 24, {}, "my shell"},
      {"instance=dev&session=a+b", "", "", "dev", 80, 24, {}, "a b"},
      {"instance=dev&session=%zz", "session= is not a session name"},
      {"instance=dev&session=%4", "session= is not a session name"},
      {"instance=dev&session=", "session= is not a session name"},
      {"instance=dev&session=" + std::string(41, 'x'), "session= is not a session name"},
      {"instance=dev&session=a%09b", "session= is not a session name"},
      {"instance=dev&session=%C2%85", "session= is not a session name"},
      {"instance=dev&session=%FF", "session= is not a session name"},
      {"instance=dev&session=" + [] {
         // Forty two-byte characters are 80 bytes once decoded and are accepted, while 41 plain
         // "x" are refused. So the limit on a session name counts characters after decoding,
         // neither bytes nor the 240 characters of the encoded form.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "%C3%A9";
         return s;
       }(),
       "", "", "dev", 80, 24, {}, [] {
         // The same name as the parser must return it: raw UTF-8, with each pair of escapes turned
         // into its two bytes.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"instance=web&instance=Bad&cols=120&cols=1&rows=40", "", "", "web", 120, 40},
  };
  for (const auto& c : cases) {
    auto r = terminal::term_request(get("/orgs/acme/api/v1/terminal?" + c.query));
    // An error row stops here, because a refused request holds no value for the field checks below
    // to read.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error(), c.error) << c.query;
      continue;
    }
    ASSERT_TRUE(r) << c.query << ": " << r.error();
    EXPECT_EQ(r->app, c.app) << c.query;
    // An absent instance is folded into the empty string so that one plain string in the table can
    // stand for both cases.
    EXPECT_EQ(r->instance.value_or(""), c.instance) << c.query;
    EXPECT_EQ(r->cols, c.cols) << c.query;
    EXPECT_EQ(r->rows, c.rows) << c.query;
    EXPECT_EQ(r->slot, c.slot) << c.query;
    EXPECT_EQ(r->session, c.session) << c.query;
  }
}

// query() must produce what term_request() reads back. The exact strings also pin the order of the
// parameters, and show that cols and rows are written even when they hold the defaults, as 80 and
// 24 are for the second request.
TEST(TermRequest, WritesTheQueryItReads) {
  terminal::TermRequest t;
  t.instance = "web";
  t.session = "my shell";
  t.cols = 120;
  t.rows = 40;
  EXPECT_EQ(t.query(), "instance=web&cols=120&rows=40&session=my%20shell");
  terminal::TermRequest a;
  a.app = "api";
  a.slot = 2;
  EXPECT_EQ(a.query(), "app=api&cols=80&rows=24&slot=2");
  // The session name is the field that could get lost on the way: its space is written as %20 and
  // must come back as a space.
  auto back = terminal::term_request(get("/t?" + t.query()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session, "my shell");
  // Letters and the marks ~ . _ - pass through unchanged. The slash is escaped, and the accented
  // letter becomes one escape for each of its two UTF-8 bytes.
  EXPECT_EQ(terminal::pct_encode("a~b.c_d-e/é"), "a~b.c_d-e%2F%C3%A9");
}

// The key is returned only when the whole handshake is in order. The first row is the accepted
// one, written loosely on purpose: mixed case in Upgrade, Upgrade as one token of a Connection
// list, and spaces around the key. Each later row breaks a single condition: the key, the version,
// the method, the Upgrade value, the Connection tokens, or a missing key.
TEST(WebsocketKey, TheHandshakeCheck) {
  // A websocket key is the base64 form of 16 bytes, which takes 24 characters with padding. The
  // second row's substr(1) leaves 23, so it can't be such a key.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    std::string method;
    http::Headers headers;
    bool upgrade;
  };
  const Case cases[] = {
      {"GET", {{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, Upgrade"}, {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", " " + key + " "}}, true},
      {"GET", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", key.substr(1)}}, false},
      {"GET", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "8"},
               {"Sec-WebSocket-Key", key}}, false},
      {"POST", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
                {"Sec-WebSocket-Key", key}}, false},
      {"GET", {{"Upgrade", "h2c"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", key}}, false},
      {"GET", {{"Upgrade", "websocket"}, {"Connection", "keep-alive"}, {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", key}}, false},
      {"GET", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"}}, false},
  };
  for (const auto& c : cases) {
    auto k = terminal::websocket_key(tcp_request(c.method, "/x", c.headers));
    EXPECT_EQ(k.has_value(), c.upgrade) << c.method << " " << c.headers.size();
    if (c.upgrade) {
      // For the accepted row this also shows that the surrounding spaces are trimmed from the
      // returned key.
      EXPECT_EQ(*k, key);
    }
  }
}

// Both checks share one rule for a request that has an Origin: it must be a lowercase http or
// https scheme followed by exactly the Host value, port included, with letter case and outer
// spaces in the host ignored. A trailing path, a missing Host or an empty host fails. Without an
// Origin, a TCP request needs an Authorization header.
TEST(OriginRules, TerminalAndSsh) {
  struct Case {
    http::Headers headers;
    bool unix_peer;
    // The two answers differ in a single row, a unix socket peer that sends no headers: SSH
    // accepts it and the terminal does not. A foreign Origin is refused by both even over the unix
    // socket.
    bool terminal, ssh;
  };
  const Case cases[] = {
      {{{"Origin", "https://Kyv.Example:8443"}, {"Host", "kyv.example:8443 "}}, false, true, true},
      {{{"Origin", "http://kyv.example"}, {"Host", "kyv.example"}}, false, true, true},
      {{{"Origin", "https://kyv.example/app"}, {"Host", "kyv.example"}}, false, false, false},
      {{{"Origin", "HTTP://kyv.example"}, {"Host", "kyv.example"}}, false, false, false},
      {{{"Origin", "https://evil.example"}, {"Host", "kyv.example"}}, false, false, false},
      {{{"Origin", "https://kyv.example"}}, false, false, false},
      {{{"Origin", "https://"}, {"Host", ""}}, false, false, false},
      {{}, false, false, false},
      {{{"Authorization", "Bearer t"}}, false, true, true},
      {{}, true, false, true},
      {{{"Origin", "https://evil.example"}, {"Host", "kyv.example"}}, true, false, false},
  };
  for (const auto& c : cases) {
    http::Request r = c.unix_peer ? unix_request("GET", "/x", c.headers) : tcp_request("GET", "/x", c.headers);
    EXPECT_EQ(terminal::origin_allowed(r), c.terminal) << json(c.headers).dump() << c.unix_peer;
    EXPECT_EQ(ssh::origin_allowed(r), c.ssh) << json(c.headers).dump() << c.unix_peer;
  }
}

TEST(SshRequest, ReadsTheQueryAndTheKeysHeader) {
  // 248 letters plus the 6 characters of "@b.com" make 254, the longest address accepted. The row
  // that adds an "x" has 255 and is refused.
  const std::string ok_email_254 = std::string(248, 'a') + "@b.com";
  struct Case {
    std::string query;
    http::Headers headers;
    std::string error;
    // Both stay empty when the request leaves them out, which differs from present but blank:
    // "as=" is an error, not an absent address.
    std::optional<std::string> as = {};
    std::optional<std::vector<std::string>> keys = {};
  };
  // One list that is too long. An empty list is refused with the same message, so a header that is
  // present must carry at least one key.
  std::vector<std::string> sixty_five(65, "ssh-ed25519 AAAA");
  // The instance name is taken literally: "a%2Db" is refused although it would decode to a
  // valid-looking "a-b", while as= is decoded, with "+" read as a space. The instance is checked
  // first, so "instance=Web&as=bad" reports the instance. A key with a newline inside is refused,
  // since it would read as two lines. The two base64url failures are padding, and "WyJrIl1", whose
  // last character sets spare bits: seven characters carry 42 bits for 5 bytes, and the 2 left
  // over must be zero.
  const Case cases[] = {
      {"", {}, "instance= is required"},
      {"instance=Web", {}, "instance= is not an instance name"},
      {"instance=", {}, "instance= is not an instance name"},
      {"instance=" + std::string(65, 'a'), {}, "instance= is not an instance name"},
      {"instance=a%2Db", {}, "instance= is not an instance name"},
      {"instance=" + std::string(64, 'a'), {}, ""},
      {"instance=Web&as=bad", {}, "instance= is not an instance name"},
      {"instance=web&as=me%40example.com", {}, "", "me@example.com"},
      {"instance=web&as=me@example.com", {}, "", "me@example.com"},
      {"instance=web&as=a+b@example.com", {}, "", "a b@example.com"},
      {"instance=web&as=me%zzexample.com", {}, "as= is not an email"},
      {"instance=web&as=example.com", {}, "as= is not an email"},
      {"instance=web&as=", {}, "as= is not an email"},
      {"instance=web&as=a%0A@b", {}, "as= is not an email"},
      {"instance=web&as=" + ok_email_254 + "x", {}, "as= is not an email"},
      {"instance=web&as=" + ok_email_254, {}, "", ok_email_254},
      {"instance=web", {{"X-Kyv-Ssh-Keys", ssh::keys_header({})}}, "the forwarded SSH keys are not a list of keys"},
      {"instance=web", {{"X-Kyv-Ssh-Keys", ssh::keys_header(sixty_five)}}, "the forwarded SSH keys are not a list of keys"},
      {"instance=web", {{"X-Kyv-Ssh-Keys", ssh::keys_header({"ssh-ed25519 AAAA\nssh-rsa B"})}},
       "the forwarded SSH keys are not a list of keys"},
      // ["k"] is WyJrIl0 unpadded.
      {"instance=web", {{"X-Kyv-Ssh-Keys", "WyJrIl0="}}, "the forwarded SSH keys are not base64url"},
      {"instance=web", {{"X-Kyv-Ssh-Keys", "WyJrIl1"}}, "the forwarded SSH keys are not base64url"},
      {"instance=web", {{"X-Kyv-Ssh-Keys", "  WyJrIl0 "}}, "", {}, std::vector<std::string>{"k"}},
      // {"a":1} and [1]
      {"instance=web", {{"X-Kyv-Ssh-Keys", "eyJhIjoxfQ"}}, "the forwarded SSH keys are not a JSON list"},
      {"instance=web", {{"X-Kyv-Ssh-Keys", "WzFd"}}, "the forwarded SSH keys are not a JSON list"},
  };
  for (const auto& c : cases) {
    auto r = ssh::ssh_request(get("/orgs/acme/api/v1/ssh?" + c.query, c.headers));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error(), c.error) << c.query;
      continue;
    }
    ASSERT_TRUE(r) << c.query << ": " << r.error();
    EXPECT_EQ(r->as, c.as) << c.query;
    EXPECT_EQ(r->keys, c.keys) << c.query;
  }
  // A round trip through the header keeps the order of the keys, their trailing comments and any
  // UTF-8 bytes in them.
  std::vector<std::string> two{"ssh-ed25519 AAAAC3 me@host", "ssh-rsa AAAAB3 \xC3\xA9"};
  auto back = ssh::ssh_request(get("/x?instance=web", {{"X-Kyv-Ssh-Keys", ssh::keys_header(two)}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->keys, two);

  // A literal "+" has to be written as %2B, because the reader turns a bare "+" into a space.
  // Written unescaped, "b+c" would come back as "b c". The "@" stays as it is.
  ssh::SshRequest q{"web", "a b+c@example.com", std::nullopt};
  EXPECT_EQ(q.query(), "instance=web&as=a%20b%2Bc@example.com");
  EXPECT_EQ((ssh::SshRequest{"web", std::nullopt, std::nullopt}.query()), "instance=web");
  auto read_back = ssh::ssh_request(get("/x?" + q.query()));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->as, "a b+c@example.com");
}

// ---------------------------------------------------------------------------
// Live sessions.

// What a scripted session did and what it is told to do, shared with the
// test's thread.
struct Script {
  // Guards the counters and queues below, which the session's thread changes while the test's
  // thread reads them. The condition variable is signalled when opened, closed or produced
  // changes; a test that waits on another field would not be woken.
  std::mutex mu;
  std::condition_variable cv;
  // What output() hands out, oldest first. Both push() from the test and input() from the client
  // add to it, so an echo and a scripted message keep the order in which they arrived.
  std::deque<terminal::PtyOutput> queued;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes;
  bool echo = true;
  // While set, output() returns a full block on each call and ignores the queue, so nothing pushed
  // comes out.
  bool flood = false;
  // Counts bytes handed out in flood mode only; ordinary queued output leaves it at zero.
  std::uint64_t produced = 0;
  // Counts calls that reached the opener, including those that then fail with open_error. Sessions
  // turned away by a limit don't reach it, and the share test relies on that.
  int opened = 0;
  int closed = 0;
  std::vector<std::string> orgs;  // of each open
  // Reported as the session's target, and expected as "replica" in the audit rows.
  std::optional<std::string> target = "web-2";
  std::optional<json> details;

  // Needs no signal, because output() does not block on the queue: the session's next poll finds
  // the entry.
  void push(terminal::PtyOutput o) {
    std::lock_guard lock(mu);
    queued.push_back(std::move(o));
  }
  template <class P>
  bool wait(P pred) {
    // The predicate runs with mu held, so it may read the fields directly but must not lock mu
    // again. It returns false after 30 seconds of real time, which turns a lost event into a
    // failed assertion instead of a hung test.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  }
};

// Stands in for a real shell. The server drives it through input(), resize(), output() and
// close(), and each of these takes the script's lock, so the test can steer and inspect the
// session from its own thread.
class ScriptedPty : public terminal::Pty {
 public:
  // Shares ownership of the script, so the recorded counts outlive the session and can be read
  // after it has closed.
  explicit ScriptedPty(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  void input(std::string_view bytes) override {
    std::lock_guard lock(s_->mu);
    // Makes the input path itself fail. The client then gets the text as an error notice and the
    // connection ends without a close frame.
    if (bytes == "fail-input") throw Error::invalid("the session's input is gone");
    // Typing this ends the session with code 0 instead of being echoed, which gives outside
    // clients a way to finish cleanly with nothing but a message.
    if (bytes == "exit") {
      s_->queued.push_back(terminal::PtyExited{0});
      return;
    }
    if (s_->echo) s_->queued.push_back(terminal::PtyData{std::string(bytes)});
  }
  void resize(std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard lock(s_->mu);
    // Stored as the server passes it on, so the list shows the sizes after clamping and holds no
    // entry for a malformed message.
    s_->resizes.emplace_back(cols, rows);
  }
  // Ignores the time it is allowed to wait and answers at once, with PtyIdle when there is nothing
  // to send.
  terminal::PtyOutput output(std::chrono::milliseconds) override {
    std::lock_guard lock(s_->mu);
    if (s_->flood) {
      s_->produced += 32768;
      // Wakes a test waiting for a certain amount of output to have been produced.
      s_->cv.notify_all();
      return terminal::PtyData{std::string(32768, 'x')};
    }
    if (s_->queued.empty()) return terminal::PtyIdle{};
    auto o = std::move(s_->queued.front());
    s_->queued.pop_front();
    return o;
  }
  void close() override {
    std::lock_guard lock(s_->mu);
    // A count and not a flag, so that a test can tell a session closed once from one closed twice.
    ++s_->closed;
    s_->cv.notify_all();
  }
  std::optional<std::string> target() const override { return s_->target; }
  std::optional<json> details() const override { return s_->details; }

 private:
  std::shared_ptr<Script> s_;
};

// An endpoint with scripted sessions behind a real loopback listener. The opener captures this
// object and the endpoint points at its clock, so it must stay where it was built. Members are
// destroyed in reverse order: served, declared last, goes first and ends the session threads
// before the clock, audit log and script they use disappear.
struct Live {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  AuditLog audit;
  kyv_core::clock::FakeClock clock;
  // Read at each open and not at construction, so a test sets it after building the object and
  // before connecting.
  std::optional<std::string> open_error;
  std::shared_ptr<mcp::Endpoint> endpoint = std::make_shared<mcp::Endpoint>();
  std::unique_ptr<kyv_server_test::Served> served;

  // `named`: each bearer secret is a user of its own (else every client
  // is the same unauthenticated peer).
  explicit Live(bool with_audit = true, kyv_server::server::conn::TlsConfig tls = nullptr, bool named = false) {
    if (named) {
      // Derives the whole identity from the bearer secret, so that limits per caller can be tested
      // with secrets such as "a1" and "b1".
      endpoint->hooks.principal =
          mcp::hook<mcp::Authenticated(const http::Request&, const kyv_server::server::access::Identity*)>(
              [](const http::Request& r, const kyv_server::server::access::Identity*) -> mcp::Authenticated {
                auto h = r.header("Authorization");
                // "Bearer " is 7 characters, so "Bearer a1" yields "a1". A missing header, or one
                // with nothing after the prefix, falls back to "t".
                std::string name = h && h->size() > 7 ? std::string(h->substr(7)) : "t";
                auth::Principal p;
                // Maps the name to a stable id from 1 to 1000000000; the added 1 keeps a remainder
                // of zero from becoming id 0.
                p.user.id = static_cast<std::int64_t>(std::hash<std::string>{}(name) % 1000000000) + 1;
                p.user.email = name + "@example.com";
                p.kind.v = auth::PrincipalKind::ApiToken{p.user.id, name, std::nullopt, {}};
                return std::make_shared<const auth::Principal>(std::move(p));
              });
    }
    auto reg = std::make_shared<mcp::Registry>();
    // Both routes depend on this tool: with sandbox_exec hidden by policy they answer 404, as a
    // later test shows.
    reg->register_tool(mcp::Tool::make("sandbox_exec", "runs a command", json{{"type", "object"}},
                                       [](json a, const mcp::Caller&) { return a; }));
    endpoint->registry = reg;
    // Time stands still unless a test advances it, so the idle limit, the session limit and
    // audited durations are exact.
    endpoint->clock = &clock;
    // Serves both hooks, which drop their own request type before calling it. A session's
    // behaviour therefore depends on the script alone, not on the app or instance asked for.
    auto opener = [this](const mcp::Caller&, const OrgId& org) -> std::unique_ptr<terminal::Pty> {
      {
        // The count is raised before a possible throw, so a failing open is still recorded. The
        // inner block releases the lock before the opener goes on.
        std::lock_guard lock(script->mu);
        ++script->opened;
        script->orgs.push_back(org.str());
        script->cv.notify_all();
      }
      if (open_error) throw Error::invalid(*open_error);
      return std::make_unique<ScriptedPty>(script);
    };
    endpoint->hooks.terminal = mcp::hook<std::unique_ptr<terminal::Pty>(const mcp::Caller&, const OrgId&,
                                                                        const terminal::TermRequest&)>(
        [opener](const mcp::Caller& c, const OrgId& o, const terminal::TermRequest&) { return opener(c, o); });
    endpoint->hooks.ssh = mcp::hook<std::unique_ptr<terminal::Pty>(const mcp::Caller&, const OrgId&,
                                                                   const ssh::SshRequest&)>(
        [opener](const mcp::Caller& c, const OrgId& o, const ssh::SshRequest&) { return opener(c, o); });
    if (with_audit) endpoint->hooks.audit = audit.hook();
    // The handler keeps its own share of the endpoint, so a request being served does not depend
    // on the member.
    auto e = endpoint;
    // Port 0 lets the system choose a free port, which keeps parallel runs apart; tests ask
    // served->port() for the number.
    served = std::make_unique<kyv_server_test::Served>(
        tls ? kyv_server::server::listen::HttpListener::bind_tls(
                  "127.0.0.1:0", std::make_shared<kyv_server::server::listen::TlsConfigHolder>(tls))
            : kyv_server::server::listen::HttpListener::bind_tcp("127.0.0.1:0"),
        kyv_server_test::handler_of([e](const http::Request& r) { return e->handle(r); }));
  }

  // Returns either the open socket or the HTTP refusal, for tests that expect a refusal. It speaks
  // plain TCP only, so the TLS test brings its own client.
  std::variant<ws::WebSocket, ws::Refused> try_open(const std::string& target, const std::string& bearer = "t") {
    auto fd = kyv_server_test::connect_tcp(served->port());
    return ws::WebSocket::handshake(std::make_unique<ws::FdConn>(std::move(fd)),
                                    fmt::format("127.0.0.1:{}", served->port()), target,
                                    {{"Authorization", "Bearer " + bearer}});
  }
  ws::WebSocket open(const std::string& target = "/orgs/acme/api/v1/terminal?app=web",
                     const std::string& bearer = "t") {
    auto r = try_open(target, bearer);
    if (auto* refused = std::get_if<ws::Refused>(&r)) {
      ADD_FAILURE() << refused->status << " " << refused->body;
      // Throwing ends the test at once, since there is no socket to return; the failure added
      // above keeps the status and body in the output.
      throw std::runtime_error("refused");
    }
    return std::move(std::get<ws::WebSocket>(r));
  }
  void wait_closed(int n) {
    // Accepts n or more, so a test that needs an exact count compares it separately. A failed
    // ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(script->wait([&] { return script->closed >= n; }));
  }
  void wait_opened(int n) {
    ASSERT_TRUE(script->wait([&] { return script->opened >= n; }));
  }
};

// The next message that is not binary terminal output.
ws::Message next_control(ws::WebSocket& w) {
  for (;;) {
    // Skips echoed output that may still be on its way ahead of a notice or close frame.
    ws::Message m = w.read_message();
    if (m.type != ws::MessageType::Binary) return m;
  }
}

TEST(TerminalSession, EchoesResizesExitsAndIsAudited) {
  Live live;
  // "fingerprint" must show up in the closing audit row, while "app" must not replace the app the
  // client asked for.
  live.script->details = json{{"fingerprint", "SHA256:x"}, {"app", "not this"}};
  ws::WebSocket w = live.open();
  w.send_binary("hello");
  ws::Message m = w.read_message();
  EXPECT_EQ(m.type, ws::MessageType::Binary);
  EXPECT_EQ(m.data, "hello");

  // Resizes are clamped; malformed ones do nothing. The echo afterwards
  // shows they were all read.
  for (const char* t : {R"({"type":"resize","cols":5000,"rows":1})", R"({"type":"resize","rows":30})",
                        R"({"type":"resize","cols":-3,"rows":30})", R"({"type":"Resize","cols":90,"rows":30})",
                        R"({"type":"resize","cols":90.5,"rows":30})", "not json",
                        R"({"type":"resize","cols":120,"rows":40})"}) {
    // Of the seven messages only two take effect: 5000x1 becomes 1000x2, and 120x40 passes
    // unchanged. A missing or negative size, a fractional one, a capitalised type and text that is
    // not JSON are dropped without ending the session.
    w.send_text(t);
  }
  w.send_binary("fence");
  EXPECT_EQ(w.read_message().data, "fence");
  {
    std::lock_guard lock(live.script->mu);
    EXPECT_EQ(live.script->resizes,
              (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1000, 2}, {120, 40}}));
  }
  // Both are queued before the client reads again, and must arrive in this order: the control
  // message as text, then the exit notice, then the close frame. The expected texts list keys
  // alphabetically because that is how the JSON library stores them.
  live.script->push(terminal::PtyControl{json{{"type", "accepted"}, {"user", "root"}}});
  live.script->push(terminal::PtyExited{3});
  ws::Message accepted = next_control(w);
  EXPECT_EQ(accepted.data, R"({"type":"accepted","user":"root"})");
  ws::Message exit = next_control(w);
  EXPECT_EQ(exit.data, R"({"code":3,"type":"exit"})");
  ws::Message close = next_control(w);
  EXPECT_EQ(close.type, ws::MessageType::Close);
  EXPECT_EQ(close.close_code, 1000);
  EXPECT_EQ(close.close_reason, "exited");
  live.wait_closed(1);
  live.served.reset();  // every session's thread has ended

  // Read only after the reset above, because the closing row is written by the session's thread.
  ASSERT_EQ(live.audit.rows.size(), 2u);
  EXPECT_EQ(live.audit.rows[0].action, "terminal.open");
  EXPECT_EQ(live.audit.rows[0].arguments, (json{{"app", "web"}, {"org", "acme"}, {"replica", "web-2"}}));
  EXPECT_FALSE(live.audit.rows[0].error);
  EXPECT_EQ(live.audit.rows[1].action, "terminal.close");
  // The duration is 0 because the fake clock was not advanced. The details are added to the
  // opening row's fields, and "app" is still "web".
  EXPECT_EQ(live.audit.rows[1].arguments, (json{{"app", "web"}, {"org", "acme"}, {"replica", "web-2"},
                                                {"fingerprint", "SHA256:x"}, {"duration_s", 0}}));
  EXPECT_EQ(live.script->closed, 1);
}

// Terminals and SSH live under an org's path only: the bare paths are no
// websocket at all, and nothing is opened for them.
TEST(TerminalSession, OnlyTheOrgsPathOpens) {
  Live live;
  for (const std::string target : {"/api/v1/terminal?app=web", "/api/v1/ssh?instance=web"}) {
    auto r = live.try_open(target);
    auto* refused = std::get_if<ws::Refused>(&r);
    ASSERT_NE(refused, nullptr) << target;
    EXPECT_EQ(refused->status, 404) << target;
  }
  ws::WebSocket w = live.open("/orgs/acme/api/v1/terminal?app=web");
  w.send_binary("hi");
  EXPECT_EQ(w.read_message().data, "hi");
  std::lock_guard lock(live.script->mu);
  // A single entry shows that neither bare path reached the opener.
  EXPECT_EQ(live.script->orgs, (std::vector<std::string>{"acme"}));
}

TEST(TerminalSession, EndsAsTheSessionOrTheClientSays) {
  struct Case {
    std::string name;
    // Brings about the ending once the session is known to be running.
    std::function<void(Live&, ws::WebSocket&)> act;
    std::string notice;  // empty: none
    std::uint16_t code;  // 0: no close frame
    std::string reason;
  };
  // Idle ends at 1800 seconds and the session limit is 28800, which is eight hours. Advancing by
  // 28800 passes both, and the expected notice shows that the session limit takes precedence. A
  // failure of the session closes with 1011, while reaching a limit counts as a normal 1000.
  const Case cases[] = {
      {"unknown exit", [](Live& l, ws::WebSocket&) { l.script->push(terminal::PtyExited{}); },
       R"({"code":null,"type":"exit"})", 1000, "exited"},
      {"failed", [](Live& l, ws::WebSocket&) { l.script->push(terminal::PtyFailed{"the shell could not run"}); },
       R"({"message":"the shell could not run","type":"error"})", 1011, "failed"},
      {"idle", [](Live& l, ws::WebSocket&) { l.clock.advance(std::chrono::seconds(1800)); },
       R"({"message":"closed after being idle","type":"error"})", 1000, "closed"},
      {"time limit", [](Live& l, ws::WebSocket&) { l.clock.advance(std::chrono::seconds(28800)); },
       R"({"message":"the session reached its time limit","type":"error"})", 1000, "closed"},
      {"input fails", [](Live&, ws::WebSocket& w) { w.send_binary("fail-input"); },
       R"({"message":"the session's input is gone","type":"error"})", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Live live;
    ws::WebSocket w = live.open();
    // The echo proves the session is running before the clock moves. Advanced earlier, the time
    // could pass before the session had noted its start, and no limit would be reached.
    w.send_binary("up");
    EXPECT_EQ(w.read_message().data, "up");
    c.act(live, w);
    ws::Message m = next_control(w);
    EXPECT_EQ(m.data, c.notice);
    if (c.code) {
      ws::Message close = next_control(w);
      EXPECT_EQ(close.type, ws::MessageType::Close);
      EXPECT_EQ(close.close_code, c.code);
      EXPECT_EQ(close.close_reason, c.reason);
    } else {
      EXPECT_THROW(w.read_message(), Error);  // the connection ends without a close frame
    }
    live.wait_closed(1);
  }
}

TEST(TerminalSession, ActivityKeepsASessionAliveAndPingsDoNot) {
  Live live;
  ws::WebSocket w = live.open();
  live.clock.advance(std::chrono::seconds(1700));
  w.send_binary("k");  // input
  EXPECT_EQ(w.read_message().data, "k");
  // Now 3400 seconds after the opening but 1700 after the input, so the session lives only if
  // input restarted the idle time.
  live.clock.advance(std::chrono::seconds(1700));
  live.script->echo = false;
  live.script->push(terminal::PtyData{"out"});  // output alone
  EXPECT_EQ(w.read_message().data, "out");
  // The last output was at 3400, so at 5100 the session has been idle for 1700 seconds, still
  // under the limit of 1800.
  live.clock.advance(std::chrono::seconds(1700));
  w.send_ping("p");
  // Reaches 5201, which is 1801 seconds after the last output. Had the ping counted as activity,
  // the idle time would be only 101 and no notice would come.
  live.clock.advance(std::chrono::seconds(101));
  ws::Message m = next_control(w);
  EXPECT_EQ(m.data, R"({"message":"closed after being idle","type":"error"})");
}

TEST(TerminalSession, RefusalsAfterTheUpgrade) {
  {
    Live live;
    // The opener runs after the handshake, so the client's open() succeeds and the refusal arrives
    // as an error message followed by close code 1008.
    live.open_error = "web has no running replica";
    ws::WebSocket w = live.open();
    EXPECT_EQ(w.read_message().data, R"({"message":"web has no running replica","type":"error"})");
    ws::Message close = w.read_message();
    EXPECT_EQ(close.close_code, 1008);
    EXPECT_EQ(close.close_reason, "refused");
    live.served.reset();
    // A refused opening leaves one row with its error and no closing row, since no session existed
    // to close.
    ASSERT_EQ(live.audit.rows.size(), 1u);
    EXPECT_EQ(live.audit.rows[0].action, "terminal.open");
    EXPECT_EQ(live.audit.rows[0].error, Error::invalid("web has no running replica").message());
  }
}

// Below the server's cap, one caller and one org hold only a share of the
// sessions: past the caller's share, the org's and the server's cap each
// refusal has its own words, another org's session opens while one org
// holds all it may, and every place comes back when its session ends.
TEST(TerminalSession, EachCallerAndEachOrgHoldsOnlyAShare) {
  struct Kind {
    std::string name;
    const terminal::SessionLimits& limits;
    std::string route;
  };
  const Kind kinds[] = {{"terminal", terminal::TERMINALS, "api/v1/terminal?app=web"},
                        {"ssh", ssh::LIMITS, "api/v1/ssh?instance=web"}};
  // Pinned as numbers so that a change to the limits is noticed; the rest of the test works from
  // the limits themselves.
  EXPECT_EQ(terminal::TERMINALS.max_open, 16u);
  EXPECT_EQ(terminal::TERMINALS.per_org, 8u);
  EXPECT_EQ(terminal::TERMINALS.per_caller, 4u);
  EXPECT_EQ(ssh::LIMITS.max_open, 64u);
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const terminal::SessionLimits& l = k.limits;
    // The test needs strictly growing limits: were two equal, one cap would hide the other and the
    // expected wording would be wrong.
    ASSERT_LT(l.per_caller, l.per_org);
    ASSERT_LT(l.per_org, l.max_open);
    // Named callers are essential here, because otherwise all clients count as one caller and stop
    // at the first share.
    Live live(false, nullptr, true);
    // Holds the sockets open, as dropping one would end its session and free the place it is meant
    // to occupy.
    std::vector<ws::WebSocket> open;
    int opened = 0;
    auto path = [&](const std::string& org) { return "/orgs/" + org + "/" + k.route; };
    auto opens = [&](const std::string& org, const std::string& caller) {
      open.push_back(live.open(path(org), caller));
      // Waits until the opener has run, so that sessions are started one at a time and the counts
      // match the steps of the test.
      live.wait_opened(++opened);
    };
    // The handshake still succeeds past a limit. The refusal comes as a message and then close
    // code 1008, and the opened count is not raised.
    auto refused = [&](const std::string& org, const std::string& caller) {
      ws::WebSocket w = live.open(path(org), caller);
      ws::Message m = w.read_message();
      EXPECT_EQ(w.read_message().close_code, 1008);
      return json::parse(m.data).value("message", "");
    };
    // One caller takes its share, and no more.
    for (std::size_t i = 0; i < l.per_caller; ++i) opens("alpha", "a1");
    EXPECT_EQ(refused("alpha", "a1"), fmt::format("too many {} are open for this caller; close one and try again", l.noun));
    opens("beta", "b1");
    // Its org's other callers fill the org's share.
    for (std::size_t i = l.per_caller; i < l.per_org; ++i) opens("alpha", fmt::format("a{}", 2 + i / l.per_caller));
    // The caller number is 2 + i / per_caller: for terminals i runs from 4 to 7, so a3 opens four
    // and alpha holds its eight. Caller a9 has none open, so this refusal can only come from the
    // org's share.
    EXPECT_EQ(refused("alpha", "a9"), fmt::format("too many {} are open in org alpha; close one and try again", l.noun));
    opens("beta", "b1");
    // Other orgs fill the server.
    for (std::size_t i = 0; l.active->load() < l.max_open; ++i) {
      // Each block of per_caller sessions gets a new org and a new caller, so no smaller limit is
      // met first. For terminals ten are open by now, and the remaining six go to o0 with four and
      // o1 with two.
      opens(fmt::format("o{}", i / l.per_caller), fmt::format("c{}", i / l.per_caller));
    }
    EXPECT_EQ(l.active->load(), l.max_open);
    // A new caller in a new org holds nothing, which leaves the server's own cap as the only
    // reason to refuse.
    EXPECT_EQ(refused("omega", "z1"), std::string(l.refusal));
    // Equal to the cap, so none of the three refused attempts reached the opener.
    EXPECT_EQ(live.script->opened, static_cast<int>(l.max_open));
    // The client's close ends each session and gives its places back.
    for (auto& w : open) w.close();
    live.wait_closed(opened);
    live.served.reset();  // every session's thread has ended
    // The counter lives beyond this Live object, so a place not given back would also shrink the
    // limit for whatever runs next.
    EXPECT_EQ(l.active->load(), 0u);
    EXPECT_EQ(live.endpoint->sessions->total(), 0u);
  }
}

TEST(TerminalSession, RefusalsBeforeTheUpgrade) {
  // A complete handshake with a bearer token. Rows start from it and change one thing, so the
  // status can be traced to that change.
  const http::Headers upgrade{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Authorization", "Bearer t"}};
  // Adds headers to the valid set. With drop_auth the token is left out, and as there is no Origin
  // either, the origin check refuses the request.
  auto with = [&](http::Headers extra, bool drop_auth = false) {
    http::Headers h;
    for (const auto& kv : upgrade) {
      if (!(drop_auth && kv.first == "Authorization")) h.push_back(kv);
    }
    for (auto& kv : extra) h.push_back(std::move(kv));
    return h;
  };
  struct Case {
    std::string method, target;
    http::Headers headers;
    std::uint16_t status;
    std::string body;  // the message, or the whole text answer
  };
  // The rows show which check answers. A POST without headers gets 405 and not an origin error; a
  // GET without the upgrade headers gets 400. The last two rows are valid requests and fail only
  // because they are sent to the endpoint that hides the tool.
  const Case cases[] = {
      {"POST", "/orgs/acme/api/v1/terminal?app=web", upgrade, 405, "method not allowed\n"},
      {"POST", "/orgs/acme/api/v1/ssh?instance=web", {}, 405, "method not allowed\n"},
      {"GET", "/orgs/acme/api/v1/terminal?app=web", with({{"Origin", "https://evil.example"}, {"Host", "kyv"}}), 403,
       "origin not allowed"},
      {"GET", "/orgs/acme/api/v1/terminal?app=web", with({}, true), 403, "origin not allowed"},
      {"GET", "/orgs/acme/api/v1/ssh?instance=web", with({}, true), 403, "origin not allowed"},
      {"GET", "/orgs/acme/api/v1/terminal?app=web", {{"Authorization", "Bearer t"}}, 400,
       "expected a websocket upgrade"},
      {"GET", "/orgs/acme/api/v1/terminal?app=web&cols=1", upgrade, 400, "cols= must be 2-1000"},
      {"GET", "/orgs/acme/api/v1/ssh?instance=Web&as=x", upgrade, 400, "instance= is not an instance name"},
      {"GET", "/orgs/acme/api/v1/terminal?app=web", upgrade, 404, "terminals are not offered on this listener"},
      {"GET", "/orgs/acme/api/v1/ssh?instance=web", upgrade, 404, "SSH is not offered on this listener"},
  };
  // Requests go straight to handle(), so each refusal is seen as a plain HTTP response and no
  // socket is opened.
  Live live;
  // A copy takes its own policy but keeps the hooks, so its audit entries would land in the same
  // log.
  mcp::Endpoint hidden = *live.endpoint;
  hidden.policy = mcp::ToolPolicy::from_lists("", "sandbox_exec");
  for (const auto& c : cases) {
    const mcp::Endpoint& e = c.status == 404 ? hidden : *live.endpoint;
    http::Response r = e.handle(tcp_request(c.method, c.target, c.headers));
    EXPECT_EQ(r.status, c.status) << c.target;
    // A 405 is plain text with an Allow header, whereas the other refusals are JSON with a message
    // field.
    if (c.status == 405) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.get_header("Allow"), "GET");
    } else {
      EXPECT_EQ(body_of(r)["message"], c.body) << c.target;
    }
  }
  // Here the tool is available but no opener is set, which also gives 404.
  mcp::Endpoint bare = *live.endpoint;
  bare.hooks.terminal = nullptr;
  bare.hooks.ssh = nullptr;
  EXPECT_EQ(bare.handle(tcp_request("GET", "/orgs/acme/api/v1/terminal?app=web", upgrade)).status, 404);
  EXPECT_EQ(bare.handle(tcp_request("GET", "/orgs/acme/api/v1/ssh?instance=web", upgrade)).status, 404);

  // The authorize hook's refusal is audited as the opening.
  mcp::Endpoint guarded = *live.endpoint;
  guarded.hooks.authorize =
      mcp::hook<json(const mcp::Caller&, const mcp::Tool&, json, const std::optional<OrgId>&)>(
          [](const mcp::Caller&, const mcp::Tool&, json, const std::optional<OrgId>&) -> json {
            throw Error::forbidden("viewers cannot exec");
          });
  http::Response r = guarded.handle(tcp_request("GET", "/orgs/acme/api/v1/ssh?instance=web", upgrade));
  // Authorization comes before the upgrade, so the client gets an ordinary 403 instead of a
  // websocket that closes at once.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body_of(r)["message"], Error::forbidden("viewers cannot exec").message());
  // The log is shared by all the copies above, so exactly one row also means that none of the
  // earlier refusals was audited.
  ASSERT_EQ(live.audit.rows.size(), 1u);
  EXPECT_EQ(live.audit.rows[0].action, "ssh.open");
  EXPECT_EQ(live.audit.rows[0].arguments, (json{{"name", "web"}, {"org", "acme"}}));
}

TEST(TerminalSession, FramesAtTheLimitAndSplitFrames) {
  Live live;
  {
    ws::WebSocket w = live.open();
    // 65536 bytes is the largest frame accepted. The frame of 65537 further down must be refused
    // with 1009, the code for a message that is too big.
    std::string big(65536, 'b');
    w.send_binary(big);
    EXPECT_EQ(w.read_message().data.size(), big.size());

    // A frame that arrives in two halves, the second after the server's
    // read has timed out, is read whole.
    std::string payload = "split in two";
    std::string frame;
    // Built by hand so that it can be cut anywhere: 0x82 is a final frame with binary data. The
    // next byte sets the mask bit and holds the length, 12, which fits because it is below 126.
    frame += static_cast<char>(0x82);
    frame += static_cast<char>(0x80 | payload.size());
    const unsigned char mask[4] = {1, 2, 3, 4};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    // Frames from a client must be masked, so each payload byte is combined with the mask byte at
    // its position modulo 4.
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i & 3]);
    // Seven bytes are the 2 header bytes, the 4 mask bytes and the first byte of the payload; 11
    // of the 18 bytes are still to come.
    w.conn().write_all(frame.substr(0, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.conn().write_all(frame.substr(7));
    EXPECT_EQ(w.read_message().data, payload);

    w.send_binary(std::string(65537, 'c'));
    try {
      // The close frame, unless the reset of the unread frame overtakes it.
      ws::Message m = w.read_message();
      EXPECT_EQ(m.type, ws::MessageType::Close);
      EXPECT_EQ(m.close_code, 1009);
    } catch (const Error&) {
    }
  }
  // However the client saw the refusal, the session behind it must have been closed.
  live.wait_closed(1);
  // Declared last, the lock is released before live is torn down, so it does not hold up session
  // threads that still need it.
  std::lock_guard lock(live.script->mu);
  EXPECT_TRUE(live.script->queued.empty());  // never echoed
}

TEST(TerminalSession, AStalledReaderHoldsBoundedOutputAndIsEnded) {
  Live live;
  ws::WebSocket w = live.open();
  // Nothing is read from here on.
  live.script->flood = true;
  // Ensures that at least the write cap has been produced, so the server has more output than it
  // may hold for a client that does not read.
  ASSERT_TRUE(live.script->wait([&] { return live.script->produced >= terminal::kWriteCap; }));
  bool ended = false;
  int rounds = 0;
  // Each round moves the fake clock by 61 seconds and then waits up to 200 ms of real time for the
  // close. One advance may not do, because the stall only starts once the socket buffers are full.
  for (; rounds < 200 && !ended; ++rounds) {
    live.clock.advance(std::chrono::seconds(61));
    std::unique_lock lock(live.script->mu);
    // Waiting releases the lock, which the session's thread needs in order to produce output and
    // to record its close.
    ended = live.script->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return live.script->closed > 0; });
  }
  ASSERT_TRUE(ended);
  // Ended by the stall, long before the idle limit could.
  EXPECT_LT(rounds, 29);
  std::lock_guard lock(live.script->mu);
  // The cap, the kernel's socket buffers and one round of output; never the
  // unbounded flood.
  EXPECT_LT(live.script->produced, 40u << 20);
}

TEST(TerminalSession, APythonClientEchoes) {
  Live live;
  // The text goes through fmt, so each doubled brace becomes one in the script, and the single
  // empty pair takes the port.
  std::string script = fmt::format(R"(
import asyncio, json, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:{}/orgs/acme/api/v1/terminal?instance=dev&session=a%20b",
                                  extra_headers={{"Authorization": "Bearer t"}}) as ws:
        await ws.send(b"typed")
        print((await ws.recv()).decode())
        await ws.send(json.dumps({{"type": "resize", "cols": 100, "rows": 30}}))
        await ws.send(b"exit")
        print(await ws.recv())
asyncio.run(main())
)",
                                   live.served->port());
  kyv_test::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before Python starts.
  std::ofstream(dir.path() / "client.py") << script;
  auto r = kyv_test::run_command(
      fmt::format("{} {} 2>&1", kyv_test::python().string(), (dir.path() / "client.py").string()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "typed\n{\"code\":0,\"type\":\"exit\"}\n");
  std::lock_guard lock(live.script->mu);
  // The resize gets no reply of its own. It was sent before "exit", so it has been recorded by the
  // time the exit notice arrives.
  EXPECT_EQ(live.script->resizes, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{100, 30}}));
}

TEST(TerminalSession, OverTlsAFrameSplitAcrossReadsIsReadWhole) {
  kyv_test::TempDir dir;
  auto cert = kyv_test::make_self_signed({}, {"127.0.0.1"});
  std::ofstream(dir.path() / "cert.pem") << cert.cert_pem;
  std::ofstream(dir.path() / "key.pem") << cert.key_pem;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, (dir.path() / "cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir.path() / "key.pem").c_str(), SSL_FILETYPE_PEM), 1);
  // Hands the context over together with its release function, so the test must not free it
  // itself.
  Live live(true, kyv_server::server::conn::TlsConfig(ctx, SSL_CTX_free));
  // A raw client, so that one frame goes out in two TLS records 50 ms apart.
  std::ofstream(dir.path() / "client.py") << R"(
import base64, os, socket, ssl, sys, time
port, cafile = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=cafile)
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="127.0.0.1")
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /orgs/acme/api/v1/terminal?app=web HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           f"Sec-WebSocket-Key: {key}\r\nAuthorization: Bearer t\r\n\r\n").encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
head, rest = buf.split(b"\r\n\r\n", 1)
print(head.split(b"\r\n")[0].decode())
payload = b"split over tls"
mask = b"\x01\x02\x03\x04"
frame = bytes([0x82, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
s.sendall(frame[:5])
time.sleep(0.05)
s.sendall(frame[5:])
while len(rest) < 2 + len(payload):
    rest += s.recv(4096)
print(rest[2:2 + len(payload)].decode())
)";
  // The first five bytes the script sends are the 2 header bytes and 3 of the 4 mask bytes, so the
  // server has to keep a partial header between reads. The reply is unmasked, so its 14 bytes of
  // text begin at offset 2; part of it may already have arrived with the response headers, which
  // is why the script goes on from rest.
  auto r = kyv_test::run_command(fmt::format("{} {} {} {} 2>&1", kyv_test::python().string(),
                                             (dir.path() / "client.py").string(), live.served->port(),
                                             (dir.path() / "cert.pem").string()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "HTTP/1.1 101 Switching Protocols\nsplit over tls\n");
  // The script exits without sending a close frame, and the session must end all the same.
  live.wait_closed(1);
}

// npm's ws as the client: the echo, the exit notice, and the close code and
// reason it reports; an opener's refusal likewise.
TEST(TerminalSession, AnNpmWsClientSeesTheNoticesAndCloses) {
  kyv_test::TempDir dir;
  // The client is copied to a temporary directory, so that the installed packages land there and
  // the source tree stays unchanged.
  std::filesystem::path src = kyv_test::source_dir() / "tests/kyv_server/server/ws_client";
  for (const char* f : {"package.json", "package-lock.json", "client.mjs"}) {
    std::filesystem::copy_file(src / f, dir.path() / f);
  }
  auto installed = kyv_test::run_command(
      fmt::format("cd {} && npm ci --no-audit --no-fund --loglevel=error 2>&1", dir.path().string()));
  ASSERT_EQ(installed.status, 0) << installed.out;
  // Takes the Live object as an argument so that the two runs below share one installation but
  // have separate listeners and scripts.
  auto run = [&](Live& live) {
    return kyv_test::run_command(fmt::format("cd {} && node client.mjs ws://127.0.0.1:{}/orgs/acme/api/v1/terminal?app=web 2>&1",
                                             dir.path().string(), live.served->port()));
  };
  {
    Live live;
    auto r = run(live);
    EXPECT_EQ(r.status, 0) << r.out;
    // The client prints one JSON object per message, so the exit notice, itself JSON, appears as
    // an escaped string inside the second line.
    EXPECT_EQ(r.out, "{\"binary\":true,\"text\":\"typed\"}\n"
                     "{\"binary\":false,\"text\":\"{\\\"code\\\":0,\\\"type\\\":\\\"exit\\\"}\"}\n"
                     "{\"close\":1000,\"reason\":\"exited\"}\n");
  }
  {
    Live live;
    live.open_error = "web is not deployed";
    auto r = run(live);
    EXPECT_EQ(r.status, 0) << r.out;
    // Only the notice's text and the close line are looked for, so other output around them does
    // not fail the test.
    EXPECT_NE(r.out.find("web is not deployed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"close\":1008,\"reason\":\"refused\"}"), std::string::npos) << r.out;
  }
}

}  // namespace
