// The workspaces service's tokens and sessions, the creation checks and the
// bridge's filter.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/secrets.h"
#include "kyv_daemon/workspace.h"
#include "kyv_daemon/workspaces.h"
#include "kyv_daemon/workspaces/bridge.h"
#include "kyv_daemon/workspaces/create.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace wsd = kyv_daemon::daemon::workspaces;
namespace http = kyv_server::server::http;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::auth::Role;

// Runs f and returns the message of the Error it throws, or an empty string if it returns
// normally. The tables below therefore read an empty result as accepted. Other exceptions pass
// through and fail the test.
std::string refusal(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// A small valid record without a token; mint() fills that in. The id is the same for each record,
// so tests tell them apart by name.
kyv_daemon::workspace::Workspace record(std::string name) {
  kyv_daemon::workspace::Workspace w;
  w.name = std::move(name);
  w.id = "0123456789abcdef";
  w.image = "dev-base";
  w.user = "dev";
  w.home_size = "20GiB";
  w.created_by = "local";
  return w;
}

// Each call of service() builds a new Workspaces over the same directory and secrets, so a second
// call plays the part of a daemon restart: what it knows must come from disk.
class Tokens : public ::testing::Test {
 protected:
  Tokens() {
    secrets = kyv_core::secrets::Secrets::open(dir.path(), {}, {}).store;
  }
  std::shared_ptr<wsd::Workspaces> service() {
    // No client socket is given here, so tests that need the simulator build their own options.
    wsd::Workspaces::Options o;
    o.root = dir.path();
    o.secrets = secrets;
    return wsd::Workspaces::make(std::move(o));
  }
  kyv_test::TempDir dir;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  const OrgId acme = OrgId::parse("acme");
};

TEST_F(Tokens, MintWritesAFileAgeOpensAndOnlyTheNewTokenWorks) {
  auto ws = service();
  auto w = record("dev");
  ws->mint(acme, w);
  auto first = ws->read_token(acme, "dev");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 50u);
  EXPECT_TRUE(first->starts_with("kyv_ws_"));
  // mint() takes the record by reference and fills in its token part: an id of 8 characters and a
  // hash of 64 hex digits, which is 32 bytes. The token itself is read back with read_token().
  ASSERT_TRUE(w.token);
  EXPECT_EQ(w.token->id.size(), 8u);
  EXPECT_EQ(w.token->hash.size(), 64u);

  // The real age opens the file with the daemon's identity.
  const fs::path key = dir.path() / "identity.txt";
  {
    // The inner scope closes the stream, so the identities are on disk before age reads them.
    std::ofstream out(key);
    for (const auto& id : secrets->keyring()->identities) out << id.str() << "\n";
  }
  auto opened = kyv_test::run_command(fmt::format("age -d -i '{}' '{}'", key.string(),
                                                  ws->store().token_path(acme, "dev").string()));
  // The comparison is exact, so the encrypted file holds the token alone, without a newline.
  EXPECT_EQ(opened.out, *first);

  auto p = ws->authenticate(*first);
  ASSERT_TRUE(p);
  // record() names no token role, and the principal comes out as admin for the org.
  EXPECT_EQ(p->role_in(acme), Role::Admin);
  EXPECT_TRUE(ws->last_used(acme, "dev").has_value());

  // A second mint, before any record is stored: the old token is refused.
  ws->mint(acme, w);
  // w still holds the new token's id and hash in memory only. That the first token already fails
  // shows that mint() swaps the running service's index itself, with no help from the store.
  auto second = ws->read_token(acme, "dev");
  EXPECT_FALSE(ws->authenticate(*first));
  EXPECT_TRUE(ws->authenticate(*second));

  // Stored, then read by a fresh service over the same root: a restart.
  ws->store().put(acme, w);
  auto again = service();
  // The new service has only the stored record to go by, which carries the second token's hash.
  EXPECT_TRUE(again->authenticate(*second));
  EXPECT_FALSE(again->authenticate(*first));

  // Deleted: the record re-indexed without a token opens nothing.
  auto dropped = w;
  dropped.token.reset();
  // Indexing a record replaces what was known for that workspace, so a record with no token takes
  // the old one out.
  again->index(acme, dropped);
  EXPECT_FALSE(again->authenticate(*second));
}

TEST_F(Tokens, MalformedTokensAreRefusedUnseen) {
  auto ws = service();
  auto w = record("dev");
  ws->mint(acme, w);
  const std::string good = *ws->read_token(acme, "dev");
  // The tail is the 43 characters after the 7 of kyv_ws_.
  const std::string tail = good.substr(7);
  // Each case breaks one rule. The first two are 49 and 51 characters long. kyv_tok_ has 8
  // characters, so dropping one from the tail keeps the length at 50 and leaves only the prefix
  // wrong. The next three also keep 50 and end in a character outside the URL-safe base64
  // alphabet.
  const std::string cases[] = {
      good.substr(0, 49),
      good + "A",
      "kyv_tok_" + tail.substr(1),
      "kyv_ws_" + tail.substr(0, 42) + "+",
      "kyv_ws_" + tail.substr(0, 42) + "/",
      "kyv_ws_" + tail.substr(0, 42) + "=",
      "",
  };
  for (const auto& c : cases) EXPECT_FALSE(ws->authenticate(c)) << c;
  // A refused token must not count as use, so the time stays unset.
  EXPECT_FALSE(ws->last_used(acme, "dev").has_value());
}

TEST_F(Tokens, UnusableStoredHashesAreNotIndexed) {
  auto ws = service();
  auto odd = record("odd");
  ws->mint(acme, odd);
  const std::string odd_token = *ws->read_token(acme, "odd");
  // One digit less leaves 63, which cannot be whole bytes. The token file stays intact, so the
  // refusal below is due to the hash.
  odd.token->hash.pop_back();
  ws->store().put(acme, odd);
  auto bad = record("bad");
  ws->mint(acme, bad);
  const std::string bad_token = *ws->read_token(acme, "bad");
  // Here the length stays at 64, but z is not a hex digit.
  bad.token->hash[0] = 'z';
  ws->store().put(acme, bad);
  // Building the service over both damaged records must also succeed: they are passed over, not
  // fatal.
  auto fresh = service();
  EXPECT_FALSE(fresh->authenticate(odd_token));
  EXPECT_FALSE(fresh->authenticate(bad_token));
}

TEST_F(Tokens, NoThreadAcceptsTheOldTokenOnceMintReturned) {
  auto ws = service();
  auto w = record("dev");
  constexpr int kRounds = 20;
  // Each slot is written once, before the count that makes it visible is raised. The release store
  // and the acquire load order the two, so readers need no lock.
  std::array<std::string, kRounds> retired_tokens;
  // How many tokens are retired: each published before the count moves.
  std::atomic<int> retired{0};
  std::atomic<bool> stop{false};
  std::atomic<int> late_accepts{0};
  ws->mint(acme, w);
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const int n = retired.load(std::memory_order_acquire);
        // With n tokens retired, the newest is in slot n - 1; the check for n > 0 keeps the index
        // from going below zero in the first round.
        if (n > 0 && ws->authenticate(retired_tokens[n - 1])) ++late_accepts;
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    const std::string old = *ws->read_token(acme, "dev");
    ws->mint(acme, w);
    // The old token is published after mint() has returned, so an acceptance a reader sees from
    // then on is late by definition. Publishing it earlier would count acceptances that are still
    // allowed.
    retired_tokens[round] = old;
    retired.store(round + 1, std::memory_order_release);
  }
  stop.store(true);
  // The threads are joined before the counter is read and before the locals they refer to go out
  // of scope.
  for (auto& t : readers) t.join();
  EXPECT_EQ(late_accepts.load(), 0);
}

TEST_F(Tokens, SessionsAndActivity) {
  auto ws = service();
  // An instance without any activity yet reports the service's start time.
  EXPECT_EQ(ws->last_active("kyv-acme", "box"), ws->start_time());
  {
    // A session counts for as long as the returned object lives: a makes 1, b makes 2, leaving the
    // inner block gives 1 again and leaving the outer one 0. The time of last activity remains
    // after that.
    auto a = ws->session("kyv-acme", "box");
    {
      auto b = ws->session("kyv-acme", "box");
      EXPECT_EQ(ws->terminals("kyv-acme", "box"), 2u);
    }
    EXPECT_EQ(ws->terminals("kyv-acme", "box"), 1u);
  }
  EXPECT_EQ(ws->terminals("kyv-acme", "box"), 0u);
  EXPECT_TRUE(ws->last_seen("kyv-acme", "box").has_value());
  // Not running: nothing runs in the guest and ssh stays unknown.
  auto s = ws->sessions(acme, record("box"), false);
  // ssh is null and not 0, because an unknown number must not pass for none; total then counts the
  // terminals alone.
  EXPECT_EQ(s.to_json(), (nlohmann::json{{"terminals", 0}, {"ssh", nullptr}, {"total", 0}}));
}

TEST_F(Tokens, NoBridgeWithoutAReadableSubnetOrServingSettings) {
  kyv_test::Sim sim;
  wsd::Workspaces::Options o;
  o.root = dir.path();
  o.secrets = secrets;
  // The simulator answers on this socket but has no org acme, so the stored record alone is not
  // enough for a bridge.
  o.client.socket = sim.socket();
  auto ws = wsd::Workspaces::make(std::move(o));
  ws->store().put(acme, record("dev"));
  // Standard error is captured because the bridge reports there; an empty capture proves that the
  // three calls stayed silent.
  testing::internal::CaptureStderr();
  ws->ensure_bridge(acme);  // the org cannot be read: no bridge, no line
  ws->set_serving({});
  ws->ensure_bridge(acme);
  ws->store().remove(acme, "dev");
  ws->ensure_bridge(acme);  // never had one: nothing to stop, no line
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ws->bridges().empty());
  EXPECT_EQ(ws->bridge_url(acme), std::nullopt);
  ws->shutdown(std::chrono::seconds(1));
}

TEST(WorkspaceHex, RoundTrip) {
  // The argument counts bytes, and each takes two digits, so 8 gives 16.
  EXPECT_EQ(wsd::random_hex(8).size(), 16u);
  // The length is passed explicitly because the string begins with a zero byte, which would
  // otherwise end it at once.
  EXPECT_EQ(wsd::unhex("00ff10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(wsd::unhex("AbCd"), std::string("\xab\xcd", 2));
  EXPECT_EQ(wsd::unhex("0g"), std::nullopt);
}

TEST(WorkspaceCreateChecks, SizesSecretsLabelsRoles) {
  namespace c = wsd::create;
  struct Size {
    std::string text;
    bool ok;
  };
  // A bare number is accepted, and so is a fraction with a unit. The last entry has digits only,
  // so its 21 characters are what gets it refused.
  const Size sizes[] = {{"20GiB", true},  {"512MiB", true},  {"7", true},         {"2.5TiB", true},
                        {"", false},      {"GiB", false},    {" 20GiB", false},   {"20 GiB", false},
                        {"20_GiB", false}, {std::string(21, '1'), false}};
  for (const auto& s : sizes) {
    EXPECT_EQ(refusal([&] { c::check_size("home_size", s.text); }).empty(), s.ok) << s.text;
  }
  EXPECT_EQ(refusal([] { c::check_size("root_size", "20 GiB"); }), "root_size \"20 GiB\": a size such as 20GiB or 512MiB");

  struct Secret {
    std::string name;
    bool ok;
  };
  // The limit is 128 characters, tried on both sides. The parts between slashes must be non-empty
  // and must not start with a dot, which rules out .. and a leading or trailing slash too.
  const Secret secrets[] = {{"db", true},
                            {"vault/item/field", true},
                            {"a/b", true},
                            {".hidden", false},
                            {"", false},
                            {std::string(129, 'a'), false},
                            {std::string(128, 'a'), true},
                            {"vault//field", false},
                            {"vault/../etc", false},
                            {"vault/./x", false},
                            {"vault/.x", false},
                            {"/abs", false},
                            {"trailing/", false},
                            {"ctl/\x01x", false}};
  for (const auto& s : secrets) {
    // One argument is filled and the others are empty, so a refusal can come just from the value
    // under test.
    EXPECT_EQ(refusal([&] { c::check_fields({}, {s.name}, {}); }).empty(), s.ok) << s.name;
  }
  EXPECT_EQ(refusal([] { c::check_fields({}, {".x"}, {}); }), "secret name \".x\"");

  struct Label {
    std::string key;
    bool ok;
  };
  // The reserved prefix is kyv. with its dot and in lower case, so kyvx and KYV.x pass. The last
  // two keys hold a no-break space and an ideographic space: blanks outside ASCII are refused as
  // well.
  const Label labels[] = {{"team", true},     {"KYV.x", true},   {"kyvx", true},  {"kyv.x", false},
                          {"", false},        {"a b", false},    {"a\tb", false}, {"a\u00a0b", false},
                          {"a\u3000b", false}};
  for (const auto& l : labels) {
    EXPECT_EQ(refusal([&] { c::check_fields({}, {}, {{l.key, "v"}}); }).empty(), l.ok) << l.key;
  }
  EXPECT_EQ(refusal([] { c::check_fields({}, {}, {{"kyv.x", "v"}}); }), "label \"kyv.x\": kyv.* labels are kyv's own");
  // Variables come first.
  EXPECT_EQ(refusal([] { c::check_fields({{"KYV_X", "1"}}, {".x"}, {}); }),
            "environment variable KYV_X: KYV_* are set by kyv");

  // Without a choice the token gets the admin role; owner is refused even when asked for.
  EXPECT_EQ(c::token_role(std::nullopt), Role::Admin);
  EXPECT_EQ(c::token_role(Role::Member), Role::Member);
  EXPECT_EQ(refusal([] { c::token_role(Role::Owner); }),
            "token_role: viewer, member or admin (an owner's reach is for people)");
  // A script of blanks alone counts as no script. The limit is 65536 bytes, so the one below is a
  // single byte too long.
  EXPECT_EQ(c::check_setup(std::string(" \n\t")), std::nullopt);
  EXPECT_EQ(c::check_setup(std::string("echo hi")), "echo hi");
  EXPECT_EQ(refusal([] { c::check_setup(std::string(65537, 'x')); }), "setup: 65537 bytes; at most 65536");
}

TEST(WorkspaceBridge, Gateway) {
  struct Case {
    std::string subnet;
    std::optional<std::string> address;
    std::uint32_t network = 0, mask = 0;
  };
  const Case cases[] = {
      {"10.1.2.1/24", "10.1.2.1", 0x0A010200, 0xFFFFFF00},
      {"10.1.2.1/+16", "10.1.2.1", 0x0A010000, 0xFFFF0000},
      {"10.1.2.1/0", "10.1.2.1", 0, 0},
      {"10.1.2.1/32", "10.1.2.1", 0x0A010201, 0xFFFFFFFF},
      {"10.1.2.1/33", std::nullopt},
      {"10.1.2.1/", std::nullopt},
      {"10.1.2.1/+", std::nullopt},
      {"10.1.2.1/-1", std::nullopt},
      {"10.1.2.1", std::nullopt},
      {"fd00::1/64", std::nullopt},
      {"010.001.002.001/24", std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = wsd::bridge::gateway(c.subnet);
    ASSERT_EQ(g.has_value(), c.address.has_value()) << c.subnet;
    // A refused subnet has no fields to compare; the assertion above has already confirmed that
    // the refusal was expected.
    if (!g) continue;
    EXPECT_EQ(g->text, *c.address);
    EXPECT_EQ(g->network, c.network) << c.subnet;
    EXPECT_EQ(g->mask, c.mask) << c.subnet;
  }
}

// The peer is built as a binary socket address because the filter judges callers by it. The port
// stays 0.
http::Request from(const char* ip, std::string path, http::Headers headers = {}) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sin.sin_addr);
  http::Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.headers = std::move(headers);
  r.peer = http::TcpPeer{http::SocketAddr::of(reinterpret_cast<const sockaddr*>(&sin), sizeof sin)};
  return r;
}

TEST(WorkspaceBridge, FilterAdmitsTheOrgsNetworkPathsAndTokenKinds) {
  auto seen = std::make_shared<std::vector<http::Request>>();
  // This handler accepts everything and records what reaches it, so a status other than 200 must
  // come from the filter, and seen shows the requests as the filter passed them on.
  auto inner = std::make_shared<const std::function<http::Response(const http::Request&)>>(
      [seen](const http::Request& r) {
        seen->push_back(r);
        return http::Response::json(200, {{"ok", true}});
      });
  auto g = wsd::bridge::gateway("10.1.2.1/24");
  auto h = wsd::bridge::bridge_handler(OrgId::parse("acme"), g->network, g->mask, inner);
  // The token has the right form but was never issued. The filter looks at its kind and leaves the
  // check of the token to the handler behind it.
  const std::string ws = "Bearer kyv_ws_" + std::string(43, 'a');
  struct Case {
    http::Request req;
    int status;
  };
  std::vector<Case> cases;
  cases.push_back({from("10.1.2.9", "/orgs/acme/mcp", {{"Authorization", ws}}), 200});
  // The header name and the scheme are matched without regard to case, and a kyv_tok_ token is let
  // through as well.
  cases.push_back({from("10.1.2.9", "/orgs/acme/api/v1/tools", {{"authorization", "bearer kyv_tok_x"}}), 200});
  cases.push_back({from("10.1.2.9", "/healthz"), 200});
  cases.push_back({from("10.1.3.9", "/healthz"), 403});
  cases.push_back({from("10.1.3.9", "/orgs/acme/mcp", {{"Authorization", ws}}), 403});
  cases.push_back({from("10.1.2.9", "/orgs/beta/mcp", {{"Authorization", ws}}), 404});
  cases.push_back({from("10.1.2.9", "/mcp", {{"Authorization", ws}}), 404});
  cases.push_back({from("10.1.2.9", "/orgs/acme/mcp"), 401});
  cases.push_back({from("10.1.2.9", "/orgs/acme/mcp", {{"Authorization", "Basic dTpw"}}), 401});
  cases.push_back({from("10.1.2.9", "/orgs/acme/mcp", {{"Authorization", "Bearer kyv_ses_x"}}), 401});
  // Without the space after Bearer there is no scheme to recognise, though the token's prefix is
  // in the text.
  cases.push_back({from("10.1.2.9", "/orgs/acme/mcp", {{"Authorization", "Bearerkyv_ws_x"}}), 401});
  for (const auto& c : cases) {
    auto r = (*h)(c.req);
    EXPECT_EQ(r.status, c.status) << c.req.path << " " << c.req.peer.index();
    if (c.status == 401) {
      EXPECT_EQ(r.get_header("WWW-Authenticate"), "Bearer");
    }
  }
  // Cookies and edge assertions never pass the filter.
  seen->clear();
  (*h)(from("10.1.2.9", "/orgs/acme/mcp",
            {{"Cookie", "kyv_session=x"}, {"Authorization", ws}, {"Cf-Access-Jwt-Assertion", "y"}, {"X-Keep", "1"}}));
  ASSERT_EQ(seen->size(), 1u);
  // The headers were sent in mixed case and are looked up in lower case. X-Keep shows that the
  // filter removes particular headers and does not cut the request down to the ones it knows.
  EXPECT_FALSE(seen->front().header("cookie"));
  EXPECT_FALSE(seen->front().header("cf-access-jwt-assertion"));
  EXPECT_TRUE(seen->front().header("x-keep"));
}

}  // namespace
