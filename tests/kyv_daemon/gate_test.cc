#include "kyv_daemon/gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>

#include "kyv_daemon/registry.h"
#include "kyv_daemon/superadmin_tools.h"
#include "kyv_server/auth/db.h"
#include "kyv_server/auth/fixture.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_daemon::daemon::superadmin {
namespace {

using kyv_core::error::Error;
using kyv_server::auth::AgentKind;
using kyv_server::auth::Role;
using kyv_server::auth::SuperadminSource;
using nlohmann::json;
using K = Gate::Resolved::Kind;

http::SocketAddr addr_of(const std::string& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(40000);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return http::SocketAddr::of(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

http::Request from(const std::string& ip, const std::string& host, http::Headers more = {}) {
  http::Request r;
  r.method = "GET";
  r.path = "/api/v1/auth/me";
  r.peer = http::TcpPeer{addr_of(ip)};
  r.headers = std::move(more);
  r.headers.emplace_back("Host", host);
  return r;
}

// Peers of a stand-in tailnet, by address.
tailnet::WhoisFetcher fake_tailnet() {
  return [](const http::SocketAddr& a) -> std::expected<tailnet::Whois, std::string> {
    if (a.ip() == "100.64.0.2") return tailnet::Whois{"ada@example.com", "laptop", {}};
    if (a.ip() == "100.64.0.3") return tailnet::Whois{"tagged-devices", "ci", {"tag:ci"}};
    if (a.ip() == "100.64.0.4") return tailnet::Whois{"bob@example.com", "desk", {}};
    return std::unexpected(std::string("no such peer"));
  };
}

std::string captured(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

struct GateTest : ::testing::Test {
  kyv_test::TempDir dir;
  std::shared_ptr<kyv_server::auth::AuthStore> store;
  kyv_core::clock::FakeClock clock;

  void SetUp() override {
    auto path = dir.path() / "kyv.db";
    store = kyv_server::auth::AuthStore::build(kyv_server::auth::db::open(path), path,
                                               kyv_server::auth::test::cheap_config());
  }

  std::shared_ptr<AccessValidator> validator() {
    return std::make_shared<AccessValidator>(
        "team.cloudflareaccess.com", "aud-1",
        [](const std::string&) -> std::expected<std::string, std::string> { return std::string(R"({"keys":[]})"); },
        clock);
  }

  ServeConfig config() {
    ServeConfig c;
    c.listen = {"100.64.0.1:8443"};
    c.superadmin_tailnet = "ada@example.com";
    return c;
  }

  std::shared_ptr<Gate> make(const ServeConfig& c, std::shared_ptr<AccessValidator> v = nullptr) {
    auto tn = std::make_shared<tailnet::Tailnet>(tailnet::AllowList{}, fake_tailnet(),
                                                 std::vector<std::string>{"box"}, clock);
    std::shared_ptr<Gate> g;
    captured([&] { g = gate(c, store, std::move(v), tn); });
    return g;
  }
};

TEST(AccessAllowList, ExactEmailsAndClientIds) {
  auto l = AccessAllowList::parse(" Ops@Example.com,, svc-Client.1 ,ann@example.com ");
  EXPECT_EQ(l.entries(), (std::vector<std::string>{"ops@example.com", "ann@example.com", "svc-Client.1"}));
  EXPECT_TRUE(l.admits({"s", "OPS@example.COM", std::nullopt}));
  EXPECT_TRUE(l.admits({"s", std::nullopt, "svc-Client.1"}));
  EXPECT_FALSE(l.admits({"s", std::nullopt, "svc-client.1"}));
  EXPECT_FALSE(l.admits({"s", "svc-Client.1", std::nullopt}));
  struct Row {
    std::string in, msg;
  } refused[] = {
      {"", "--superadmin-access needs at least one email or service token client id"},
      {" , ,", "--superadmin-access needs at least one email or service token client id"},
      {"*@example.com", "--superadmin-access: \"*@example.com\": exact emails or service token client ids only"},
      {"ok@example.com,@example.com",
       "--superadmin-access: \"@example.com\": exact emails or service token client ids only"},
      {"two words", "--superadmin-access: \"two words\": exact emails or service token client ids only"},
  };
  for (const auto& r : refused) EXPECT_EQ(kyv_test::message_of([&] { AccessAllowList::parse(r.in); }), r.msg) << r.in;
}

TEST(IsTailnetListen, ByTheAddressHost) {
  struct Row {
    std::string addr;
    bool tailnet;
  } rows[] = {{"100.64.0.1:8443", true},       {"100.127.255.254:1", true},   {"[fd7a:115c:a1e0::1]:80", true},
              {"127.0.0.1:8443", false},       {"0.0.0.0:80", false},         {"100.128.0.1:80", false},
              {"[::1]:80", false},             {"box.tail.ts.net:80", false}};
  for (const auto& r : rows) EXPECT_EQ(is_tailnet_listen(r.addr), r.tailnet) << r.addr;
}

TEST_F(GateTest, RefusesAccessSuperadminsWithoutAccessOrPublicUrlAndTheDevSwitch) {
  ServeConfig c;
  c.superadmin_access = "ops@example.com";
  EXPECT_EQ(kyv_test::message_of([&] { gate(c, store, nullptr); }),
            "--superadmin-access needs Cloudflare Access: set CF_ACCESS_TEAM_DOMAIN and CF_ACCESS_AUD");
  EXPECT_TRUE(kyv_test::message_of([&] { gate(c, store, validator()); })
                  .starts_with("--superadmin-access needs --public-url"));
  c.public_url = "https://kyv.example.com";
  EXPECT_NO_THROW(gate(c, store, validator()));
  c.superadmin_access = " ";
  EXPECT_EQ(kyv_test::message_of([&] { gate(c, store, validator()); }),
            "--superadmin-access needs at least one email or service token client id");
  ServeConfig dev;
  dev.dev_superadmin = "me@example.com";
  EXPECT_EQ(kyv_test::message_of([&] { gate(dev, store, nullptr); }),
            "--dev-superadmin works only in debug builds: unset it");
  ServeConfig bad_tailnet;
  bad_tailnet.superadmin_tailnet = "nobody";
  EXPECT_TRUE(kyv_test::message_of([&] { gate(bad_tailnet, store, nullptr); }).starts_with("--superadmin-tailnet: "));
}

TEST_F(GateTest, WarnsOfATailnetListWithoutATailnetListener) {
  const std::string warning =
      "kyv serve: WARNING: --superadmin-tailnet without a tailnet --listen address: no tailnet peer can reach this "
      "daemon\n";
  ServeConfig c = config();
  c.listen = {"127.0.0.1:8443"};
  EXPECT_EQ(captured([&] { gate(c, store, nullptr); }), warning);
  c.listen = {"127.0.0.1:8443", "100.64.0.1:8443"};
  auto tn = std::make_shared<tailnet::Tailnet>(tailnet::AllowList{}, fake_tailnet(), std::vector<std::string>{});
  EXPECT_EQ(captured([&] { gate(c, store, nullptr, tn); }), "");
}

TEST_F(GateTest, SuperadminTokensResolveAndRefusedOnesAreLoggedWithoutTheirText) {
  auto g = make(config());
  auto tok = store->create_superadmin_token("ops", std::nullopt);
  auto r = g->resolve(from("127.0.0.1", "x", {{"Authorization", "Bearer " + tok.secret}}), nullptr);
  ASSERT_EQ(r.kind, K::Superadmin);
  EXPECT_EQ(r.superadmin->source, (SuperadminSource{SuperadminSource::Token{tok.token.id, "ops"}}));
  EXPECT_TRUE(r.superadmin->principal.platform_admin);

  const std::string forged = "kyv_sa_" + std::string(43, 'Q');
  std::string log = captured([&] {
    EXPECT_EQ(g->resolve(from("127.0.0.1", "x", {{"Authorization", "bearer " + forged}}), nullptr).kind, K::Refused);
  });
  EXPECT_TRUE(log.starts_with("kyv serve: superadmin token: ")) << log;
  EXPECT_EQ(log.find("QQQQ"), std::string::npos) << log;
  // A revoked token is refused; other credentials pass on to their own checks.
  store->revoke_superadmin_token(tok.token.id);
  captured([&] {
    EXPECT_EQ(g->resolve(from("127.0.0.1", "x", {{"Authorization", "Bearer " + tok.secret}}), nullptr).kind,
              K::Refused);
    EXPECT_EQ(g->resolve(from("127.0.0.1", "x", {{"Authorization", "Bearer kyv_sa_short"}}), nullptr).kind,
              K::Refused);
  });
  EXPECT_EQ(g->resolve(from("127.0.0.1", "x", {{"Authorization", "Bearer kyv_tok_x"}}), nullptr).kind, K::None);
  EXPECT_EQ(g->resolve(from("127.0.0.1", "x", {{"Authorization", "Basic kyv_sa_x"}}), nullptr).kind, K::None);
  EXPECT_EQ(g->resolve(from("127.0.0.1", "x"), nullptr).kind, K::None);
}

TEST_F(GateTest, TailnetPeersByTheFlagListOrStoredIdentities) {
  store->add_superadmin_identity(AgentKind::Tailnet, "tag:CI", "test");
  auto g = make(config());
  struct Row {
    const char* what;
    http::Request req;
    bool superadmin;
  } rows[] = {
      {"login on the flag list", from("100.64.0.2", "box"), true},
      {"tag stored in kyv.db", from("100.64.0.3", "box"), true},
      {"listed nowhere", from("100.64.0.4", "box"), false},
      {"another host name", from("100.64.0.2", "elsewhere"), false},
      {"not a tailnet address", from("192.0.2.2", "box"), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Gate::Resolved got;
    captured([&] { got = g->resolve(r.req, nullptr); });
    EXPECT_EQ(got.kind == K::Superadmin, r.superadmin);
  }
  auto r = g->resolve(from("100.64.0.3", "box"), nullptr);
  ASSERT_EQ(r.kind, K::Superadmin);
  EXPECT_EQ(r.superadmin->source.label(), "tailnet:ci");
}

TEST_F(GateTest, AccessIdentitiesOnlyOnRequestsNamingThisHost) {
  ServeConfig c = config();
  c.public_url = "https://kyv.example.com/";
  c.superadmin_access = "ops@example.com";
  store->add_superadmin_identity(AgentKind::Access, "svc-1", "test");
  auto g = make(c, validator());
  AccessIdentity ops{"u1", "OPS@example.com", std::nullopt};
  AccessIdentity svc{"u2", std::nullopt, "svc-1"};
  AccessIdentity eve{"u3", "eve@example.com", std::nullopt};
  auto at = [&](const std::string& host, const AccessIdentity& id) {
    return g->resolve(from("192.0.2.7", host), &id);
  };
  EXPECT_EQ(at("kyv.example.com", ops).kind, K::Superadmin);
  EXPECT_EQ(at("KYV.example.com:443", svc).kind, K::Superadmin);
  EXPECT_EQ(at("kyv.example.com", eve).kind, K::None);
  EXPECT_EQ(at("other.example.com", ops).kind, K::None);
  auto r = at("kyv.example.com", svc);
  EXPECT_EQ(r.superadmin->source, (SuperadminSource{SuperadminSource::Access{"svc-1", true}}));
}

TEST_F(GateTest, TheAccountsResolverHoldsAmbientSuperadminsToTheBrowserRule) {
  auto g = make(config());
  auto resolve = g->resolver();
  auto get = from("100.64.0.2", "box");
  EXPECT_NE(resolve(get), nullptr);

  auto post = from("100.64.0.2", "box");
  post.method = "POST";
  post.path = "/api/v1/auth/tokens";
  std::string log = captured([&] { EXPECT_EQ(resolve(post), nullptr); });
  EXPECT_EQ(log, "kyv serve: refused superadmin tailnet:ada@example.com on POST /api/v1/auth/tokens: missing "
                 "X-Kyv-Csrf header\n");
  post.headers.emplace_back("X-Kyv-Csrf", "1");
  EXPECT_NE(resolve(post), nullptr);

  // A token is a credential of its own: no browser sends it by itself.
  auto tok = store->create_superadmin_token("ops", std::nullopt);
  auto with_token = from("127.0.0.1", "x", {{"Authorization", "Bearer " + tok.secret}});
  with_token.method = "POST";
  EXPECT_NE(resolve(with_token), nullptr);
}

TEST_F(GateTest, OrgAgentsFromTheTailnet) {
  store->ensure_org(kyv_core::org::OrgId::parse("acme"));
  store->set_agent_identity(kyv_core::org::OrgId::parse("acme"), AgentKind::Tailnet, "bob@example.com", Role::Member,
                            "", "test");
  auto g = make(config());
  auto p = g->agent(from("100.64.0.4", "box"), nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->role_in(kyv_core::org::OrgId::parse("acme")), Role::Member);
  EXPECT_FALSE(g->agent(from("100.64.0.2", "box"), nullptr));
  EXPECT_TRUE(g->agent_fn()(from("100.64.0.4", "box")));

  auto edge = g->edge_fn()(from("100.64.0.2", "box"));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->kind, AgentKind::Tailnet);
  EXPECT_EQ(edge->email, "ada@example.com");
  EXPECT_TRUE(edge->can_claim);
  edge = g->edge_fn()(from("100.64.0.4", "box"));
  ASSERT_TRUE(edge);
  EXPECT_FALSE(edge->can_claim);
}

TEST_F(GateTest, ListingSaysWhichIdentitiesWork) {
  store->add_superadmin_identity(AgentKind::Tailnet, "zed@example.com", "ann");
  auto stored_access = store->add_superadmin_identity(AgentKind::Access, "svc-1", "ann");
  ServeConfig c = config();
  c.listen = {"127.0.0.1:8443"};
  c.superadmin_tailnet = "ada@example.com,tag:ci";
  auto g = make(c);
  auto got = g->listing();
  const std::string tail_note = "not effective: no tailnet --listen address, so no tailnet peer reaches this daemon";
  const std::string access_note =
      "not effective: an Access superadmin needs Cloudflare Access (CF_ACCESS_TEAM_DOMAIN and CF_ACCESS_AUD) and "
      "--public-url";
  nlohmann::ordered_json want = nlohmann::ordered_json::parse(fmt::format(
      R"({{"identities": [
        {{"kind": "tailnet", "value": "ada@example.com", "source": "flag", "effective": false, "note": "{0}"}},
        {{"kind": "tailnet", "value": "tag:ci", "source": "flag", "effective": false, "note": "{0}"}},
        {{"kind": "access", "value": "svc-1", "source": "state", "effective": false, "note": "{1}",
          "id": {2}, "added_at": {3}, "added_by": "ann"}},
        {{"kind": "tailnet", "value": "zed@example.com", "source": "state", "effective": false, "note": "{0}",
          "id": {4}, "added_at": {3}, "added_by": "ann"}}]}})",
      tail_note, access_note, stored_access.id, stored_access.added_at, stored_access.id - 1));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.dump(), want.dump());  // keys in their order too

  // With a tailnet listener and Access the same identities all work.
  ServeConfig on = c;
  on.listen = {"100.64.0.1:8443"};
  on.public_url = "https://kyv.example.com";
  on.superadmin_access = "ops@example.com";
  auto g2 = make(on, validator());
  auto l2 = g2->listing()["identities"];
  ASSERT_EQ(l2.size(), 5u);
  EXPECT_EQ(l2[0]["value"], "ops@example.com");
  for (const auto& e : l2) {
    EXPECT_TRUE(e["effective"].get<bool>()) << e.dump();
    EXPECT_FALSE(e.contains("note")) << e.dump();
  }

  std::string text = announcement(c, *g, *store);
  EXPECT_EQ(text,
            "kyv serve: superadmins: tailnet ada@example.com, tailnet tag:ci\n"
            "kyv serve: superadmin identities in kyv.db: access svc-1, tailnet zed@example.com\n"
            "kyv serve: WARNING: superadmin tailnet ada@example.com: " + tail_note + "\n"
            "kyv serve: WARNING: superadmin tailnet tag:ci: " + tail_note + "\n"
            "kyv serve: WARNING: superadmin access svc-1: " + access_note + "\n"
            "kyv serve: WARNING: superadmin tailnet zed@example.com: " + tail_note + "\n");
  EXPECT_EQ(announcement(ServeConfig{}, *make(ServeConfig{}), *store).find("kyv serve: superadmins:"),
            std::string::npos);
}

TEST_F(GateTest, SuperadminToolsListAndRevokeTokens) {
  auto g = make(config());
  auto a = store->create_superadmin_token("a", std::nullopt);
  auto b = store->create_superadmin_token("b", std::nullopt);
  ToolContext ctx{kyv_core::client::Client{}, store, g, host_summary(config(), *g)};
  Caller local{Caller::Local{0}};
  auto list = superadmin_token_list(ctx);
  ASSERT_EQ(list["tokens"].size(), 2u);
  EXPECT_EQ(list["tokens"][0]["name"], "a");
  EXPECT_EQ(list.dump().find(a.secret), std::string::npos);

  EXPECT_TRUE(kyv_test::error_of([&] { superadmin_token_revoke(ctx, {.id = 999}); }).is_not_found());
  auto revoked = superadmin_token_revoke(ctx, {.id = b.token.id});
  EXPECT_EQ(revoked["name"], "b");
  EXPECT_EQ(superadmin_token_list(ctx)["tokens"].size(), 1u);

  auto policy = host_policy(ctx);
  EXPECT_EQ(policy["superadmin"]["token_count"], 1);
  EXPECT_EQ(policy["superadmin"]["identities"], json::parse(g->listing().dump())["identities"]);
  EXPECT_EQ(policy["listen"][0]["tailnet"], true);
  EXPECT_EQ(superadmin_list(ctx), json::parse(g->listing().dump()));

  // The registry's tools over the same context read their arguments through
  // their records: a text id revokes nothing.
  auto d = std::make_shared<kyv_daemon::daemon::Daemon>();
  d->seams.superadmin_tools = std::make_shared<const ToolContext>(ctx);
  auto reg = kyv_daemon::daemon::registry(d);
  auto run = [&](const char* tool, const json& args) { return (*reg->find(tool)->handler)(args, local); };
  EXPECT_EQ(run("superadmin_token_list", json::object())["tokens"].size(), 1u);
  EXPECT_EQ(run("superadmin_token_list", {{"org", "acme"}})["tokens"].size(), 1u);
  EXPECT_EQ(kyv_test::message_of([&] { run("superadmin_token_revoke", {{"id", "1"}}); }),
            "bad arguments: id: invalid type: string \"1\", expected i64");
  EXPECT_EQ(kyv_test::message_of([&] { run("superadmin_token_revoke", json::object()); }),
            "bad arguments: missing field `id`");
  EXPECT_EQ(kyv_test::message_of([&] { run("host_inventory", {{"zz", 1}}); }),
            "bad arguments: unknown argument `zz`; expected one of `org`");
  EXPECT_EQ(superadmin_token_list(ctx)["tokens"].size(), 1u);
  // Without the context (a daemon start-up has not built the gate) they
  // say so.
  auto bare = kyv_daemon::daemon::registry(std::make_shared<kyv_daemon::daemon::Daemon>());
  EXPECT_EQ(kyv_test::message_of([&] { (*bare->find("host_policy")->handler)(json::object(), local); }),
            "host_policy is not available in this build yet");
}

// Assertions minted for now by PyJWT, and a validator that knows their key.
struct Edge {
  kyv_test::TempDir dir;
  json tokens;
  std::string jwks;
  kyv_core::clock::FakeClock clock;
  std::shared_ptr<AccessValidator> validator;
  Edge() {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto r = kyv_test::run_command(fmt::format("{} {}/tests/kyv_server/mint_assertions.py {} {} {} {} 2>&1",
                                               kyv_test::python().string(), kyv_test::source_dir().string(),
                                               dir.path().string(), "https://team.example.com", "aud-tag",
                                               now.count()));
    EXPECT_EQ(r.status, 0) << r.out;
    tokens = json::parse(read(dir.path() / "tokens.json"));
    jwks = read(dir.path() / "jwks.json");
    validator = std::make_shared<AccessValidator>(
        "https://team.example.com", "aud-tag",
        [this](const std::string&) -> std::expected<std::string, std::string> { return jwks; }, clock);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string token(const char* name) const { return tokens.at(name).get<std::string>(); }
};

TEST_F(GateTest, SignedAccessAssertionsThroughTheAccountsCallbacks) {
  Edge edge;
  ServeConfig c;
  c.public_url = "https://kyv.example.com";
  c.superadmin_access = "ada@example.com";
  auto g = make(c, edge.validator);
  auto req = [&](const std::string& host, const char* token, std::string method = "GET") {
    auto r = from("192.0.2.7", host, {{"Cf-Access-Jwt-Assertion", edge.token(token)}});
    r.method = std::move(method);
    return r;
  };
  auto sa = g->resolver()(req("kyv.example.com", "good"));
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->source, (SuperadminSource{SuperadminSource::Access{"ada@example.com", false}}));
  EXPECT_EQ(g->resolver()(req("elsewhere.example.com", "good")), nullptr);
  EXPECT_EQ(g->resolver()(req("kyv.example.com", "stranger")), nullptr);
  std::string log = captured([&] { EXPECT_EQ(g->resolver()(req("kyv.example.com", "good", "DELETE")), nullptr); });
  EXPECT_EQ(log, "kyv serve: refused superadmin access:ada@example.com on DELETE /api/v1/auth/me: missing X-Kyv-Csrf "
                 "header\n");

  auto id = g->edge_fn()(req("kyv.example.com", "good"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->kind, AgentKind::Access);
  EXPECT_EQ(id->email, "ada@example.com");
  EXPECT_TRUE(id->can_claim);
  EXPECT_FALSE(g->edge_fn()(req("kyv.example.com", "expired 30.5s")));
  EXPECT_FALSE(g->edge_fn()(req("elsewhere.example.com", "good")));

  // Not a superadmin, but the agent of an org.
  ServeConfig plain;
  plain.public_url = c.public_url;
  auto g2 = make(plain, edge.validator);
  store->ensure_org(kyv_core::org::OrgId::parse("acme"));
  store->set_agent_identity(kyv_core::org::OrgId::parse("acme"), AgentKind::Access, "ada@example.com", Role::Viewer,
                            "", "test");
  EXPECT_EQ(g2->resolver()(req("kyv.example.com", "good")), nullptr);
  EXPECT_FALSE(g2->edge_fn()(req("kyv.example.com", "good"))->can_claim);
  auto agent = g2->agent_fn()(req("kyv.example.com", "good"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->role_in(kyv_core::org::OrgId::parse("acme")), Role::Viewer);
  EXPECT_FALSE(g2->agent_fn()(req("elsewhere.example.com", "good")));
}

TEST_F(GateTest, HostInventoryNamesEachProjectsOrg) {
  kyv_test::Sim sim;
  sim.create_project("kyv-acme");
  sim.create_project("other");
  sim.add_instance("web", "kyv-acme", "Running");
  sim.add_instance("tool", "other");
  kyv_core::client::Client client;
  client.socket = sim.socket();
  auto g = make(config());
  ToolContext ctx{client, store, g, nlohmann::ordered_json::object()};
  auto inv = host_inventory(ctx);
  std::map<std::string, json> orgs;
  for (const auto& p : inv["projects"]) orgs[p["name"]] = p["org"];
  EXPECT_EQ(orgs["kyv-acme"], "acme");
  EXPECT_EQ(orgs["other"], nullptr);
  EXPECT_EQ(orgs["default"], nullptr);
  std::map<std::string, std::string> where;
  for (const auto& i : inv["instances"]) where[i["name"]] = i["project"];
  EXPECT_EQ(where, (std::map<std::string, std::string>{{"tool", "other"}, {"web", "kyv-acme"}}));
  EXPECT_FALSE(sim.requests("GET", "/1.0/instances?recursion=2&all-projects=true").empty());
}

}  // namespace
}  // namespace kyv_daemon::daemon::superadmin
