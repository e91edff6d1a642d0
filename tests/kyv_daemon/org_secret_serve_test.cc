// The org and secret tools of kyv serve as a process on the simulator:
// org life, who may call what over REST, where a secret value may show, and
// the audit rows the calls leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kyv_core/rpc.h"
#include "kyv_core/sqlite.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/store.h"
#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Curl;
using daemon_test::Serve;
using kyv_server::auth::Role;
using nlohmann::json;

std::string b64(const std::string& s) { return kyv_core::rpc::b64_encode(s); }

class OrgSecretServe : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      for (const char* o : {"acme", "beta"}) store->ensure_org(kyv_core::org::OrgId::parse(o));
      auto acme = kyv_core::org::OrgId::parse("acme");
      auto user = [&](const std::string& who, std::optional<Role> role, bool admin,
                      std::vector<std::string> scopes = {}) {
        auto u = store->create_user(who + "@example.com", who, std::nullopt, admin);
        if (role) store->set_member(acme, u.id, *role);
        std::optional<kyv_core::org::OrgId> bound;
        if (!admin) bound = acme;
        tokens_[who] = store->create_api_token_scoped(u.id, bound, "t", std::nullopt, scopes).secret;
        return u;
      };
      user("viewer", Role::Viewer, false);
      user("member", Role::Member, false);
      user("admin", Role::Admin, false);
      user("platform", std::nullopt, true);
      auto reader = store->create_user("reader@example.com", "reader", std::nullopt, false);
      store->set_member(acme, reader.id, Role::Member);
      tokens_["read"] = store->create_api_token_scoped(reader.id, acme, "r", std::nullopt, {"read"}).secret;
      tokens_["deploy"] = store->create_api_token_scoped(reader.id, acme, "d", std::nullopt, {"deploy"}).secret;
    }
    // The hosts directory `kyv host setup` would make.
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start()) << serve_.err();
    for (const char* o : {"acme", "beta"}) {
      auto r = local("org_create", {{"org", o}});
      ASSERT_EQ(r.status, 200) << r.body;
      created_[o] = result(r);
    }
  }

  Curl local(const std::string& tool, const json& args) const {
    return serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
  }
  Curl as(const std::string& who, const std::string& tool, const json& args) const {
    return serve_.curl_tcp("POST", "/api/v1/tools/" + tool, {"Authorization: Bearer " + tokens_.at(who)},
                           args.dump());
  }
  static json result(const Curl& c) { return json::parse(c.body)["result"]; }
  static std::string message(const Curl& c) { return json::parse(c.body).value("message", ""); }

  std::string secrets_sql(const std::string& q) const {
    return kyv_test::run_command(fmt::format("sqlite3 {} {} 2>&1",
                                             daemon_test::shell_quote((serve_.state() / "secrets/store.db").string()),
                                             daemon_test::shell_quote(q)))
        .out;
  }
  std::string kyv_db_sql(const std::string& q) const {
    return kyv_test::run_command(fmt::format("sqlite3 {} {} 2>&1",
                                             daemon_test::shell_quote((serve_.state() / "kyv.db").string()),
                                             daemon_test::shell_quote(q)))
        .out;
  }
  // A deployed stack of the org binding the secret, as the stack store keeps it.
  void deploy_stack(const std::string& org, const std::string& name, const std::string& secret) const {
    kyv_core::stack::StackDef def;
    def.name = name;
    def.org = kyv_core::org::OrgId::parse(org);
    def.secrets["db"] = kyv_core::stack::secrets::SecretBinding{secret, "local", 1, false};
    kyv_core::stack::Store::open(serve_.state()).save(def);
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::map<std::string, std::string> tokens_;
  std::map<std::string, json> created_;
};

TEST_F(OrgSecretServe, AnOrgLivesFromCreateToDeleteAndTakesItsSecretsAndMetricsWithIt) {
  auto got = local("org_get", {{"org", "acme"}});
  ASSERT_EQ(got.status, 200) << got.body;
  json view = result(got);
  EXPECT_EQ(view["project"], "kyv-acme");
  EXPECT_EQ(view["domain"], "acme.kyv");
  EXPECT_EQ(view["placement"], (json{{"isolation", "shared-kernel"}, {"kind", "local"}, {"server", "local"}}));
  EXPECT_EQ(view["service_names"], true) << created_["acme"].dump();
  EXPECT_EQ(view["members"], 4);
  EXPECT_EQ(view["stacks"], json::array());
  // The four objects of an org on incusd, and its row in kyv.db.
  EXPECT_EQ(sim_.get("/1.0/projects/kyv-acme")["name"], "kyv-acme");
  EXPECT_EQ(sim_.get("/1.0/network-acls/kyv-acme?project=default")["name"], "kyv-acme");
  EXPECT_EQ(sim_.get("/1.0/networks/" + view["network"].get<std::string>() + "?project=default")["type"], "bridge");
  EXPECT_TRUE(sim_.get("/1.0/profiles/default?project=kyv-acme").is_object());
  EXPECT_EQ(kyv_db_sql("SELECT name FROM orgs ORDER BY name"), "acme\nbeta\n");

  // Limits: numbers, "none" and null; bad values fail before incusd is asked.
  auto limited = local("org_update", {{"org", "acme"}, {"cpus", 4}, {"memory", "8GiB"}, {"instances", "10"}});
  ASSERT_EQ(limited.status, 200) << limited.body;
  EXPECT_EQ(result(limited)["cpus"], "4");
  EXPECT_EQ(result(limited)["memory"], "8GiB");
  EXPECT_EQ(result(limited)["instances_limit"], "10");
  auto lifted = local("org_update", {{"org", "acme"}, {"cpus", "none"}, {"memory", nullptr}, {"instances", nullptr}});
  ASSERT_EQ(lifted.status, 200) << lifted.body;
  EXPECT_TRUE(result(lifted)["cpus"].is_null()) << lifted.body;
  EXPECT_TRUE(result(lifted)["memory"].is_null());
  EXPECT_EQ(result(lifted)["notes"], json::array());
  struct Bad {
    json args;
    std::string message;
  } bad[] = {
      {{{"cpus", "-1"}}, "cpus must be at least 1 (\"none\" lifts the limit)"},
      {{{"cpus", 0}}, "cpus must be at least 1 (\"none\" lifts the limit)"},
      {{{"instances", "many"}}, "instances must be at least 1 (\"none\" lifts the limit)"},
      {{{"cpus", 2}, {"color", "red"}}, "bad arguments: unknown argument `color`"},
  };
  for (auto& b : bad) {
    json a = b.args;
    a["org"] = "acme";
    sim_.clear_log();
    auto r = local("org_update", a);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(message(r).starts_with(b.message)) << r.body;
    // The daemon's own threads (metrics, the controller) keep asking incusd
    // meanwhile; none of this org's objects may have been asked for.
    std::size_t asked = 0;
    for (const auto& req : sim_.log()) asked += req["path"].get<std::string>().find("kyv-acme") != std::string::npos;
    EXPECT_EQ(asked, 0u) << a.dump();
  }
  auto ghost = local("org_update", {{"org", "ghost"}, {"cpus", 2}});
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(message(ghost), "org ghost not found");

  // A secret, a metrics file and a deployed stack.
  ASSERT_EQ(local("secret_set", {{"org", "acme"}, {"name", "db"}, {"value", b64("pw")}}).status, 200);
  const fs::path metrics = serve_.state() / "orgs/acme/metrics.db";
  fs::create_directories(metrics.parent_path());
  std::ofstream(metrics) << "x";
  deploy_stack("acme", "web", "db");
  EXPECT_EQ(result(local("org_get", {{"org", "acme"}}))["stacks"], json::array({"web"}));

  auto in_use = local("secret_delete", {{"org", "acme"}, {"name", "db"}});
  EXPECT_EQ(in_use.status, 400);
  EXPECT_EQ(message(in_use), "secret db is used by stack(s) web; remove them first");
  auto refused = local("org_delete", {{"org", "acme"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), "org acme has stacks deployed (web); remove them first");
  EXPECT_EQ(sim_.get("/1.0/projects/kyv-acme")["name"], "kyv-acme");

  kyv_core::stack::Store::open(serve_.state()).remove(kyv_core::org::OrgId::parse("acme"), "web");
  auto vm = local("org_delete", {{"org", "acme"}, {"delete_vm", true}});
  EXPECT_EQ(message(vm), "delete_vm: org acme runs on this host, not in a dedicated VM");
  auto deleted = local("org_delete", {{"org", "acme"}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(secrets_sql("SELECT count(*) FROM secret_versions WHERE org = 'acme'"), "0\n");
  EXPECT_FALSE(fs::exists(metrics));
  EXPECT_EQ(kyv_db_sql("SELECT name FROM orgs ORDER BY name"), "beta\n");
  EXPECT_EQ(sim_.request("GET", "/1.0/projects/kyv-acme").status, 404);
  // What the services kept for the org is moved aside, and the notes say where.
  EXPECT_FALSE(fs::exists(serve_.state() / "orgs" / "acme"));
  EXPECT_NE(result(deleted)["notes"].dump().find("its state was moved to " + (serve_.state() / "deleted-orgs").string() +
                                                  "/acme-"),
            std::string::npos)
      << deleted.body;
  EXPECT_EQ(local("org_get", {{"org", "acme"}}).status, 404);
}

// A placement the fleet cannot take is refused with its own reason, on a
// daemon that runs the fleet; nothing is made for the org.
TEST_F(OrgSecretServe, APlacementThatDoesNotReadIsRefusedForItsOwnReason) {
  const std::string form = "placement: \"local\", {\"server\": NAME} or {\"vm\": {\"cpus\", \"memory\", \"disk\"}} (";
  struct Case {
    json args;
    std::string message;
  } cases[] = {
      {{{"server", "s1"}, {"placement", {{"server", "s1"}}}}, "give placement or server, not both"},
      {{{"placement", {{"vm", {{"memory", "1GiB"}}}}}}, "VM memory \"1GiB\": at least 2 GiB"},
      {{{"placement", {{"vm", {{"disk", "5GiB"}}}}}}, "VM disk \"5GiB\": at least 10 GiB"},
      {{{"placement", {{"vm", {{"colour", "red"}}}}}},
       form + "unknown field `colour`, expected one of `cpus`, `memory`, `disk`)"},
      {{{"placement", "elsewhere"}}, form + "unknown variant `elsewhere`, expected one of `local`, `server`, `vm`)"},
      {{{"placement", {{"server", "s1"}, {"vm", json::object()}}}}, form + "expected a map with exactly one key)"},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["org"] = "gamma";
    auto r = local("org_create", args);
    EXPECT_EQ(r.status, 400) << args.dump() << ": " << r.body;
    EXPECT_EQ(message(r), c.message) << args.dump();
  }
  EXPECT_EQ(sim_.request("GET", "/1.0/projects/kyv-gamma").status, 404);
  EXPECT_EQ(kyv_db_sql("SELECT name FROM orgs ORDER BY name"), "acme\nbeta\n");
}

// Without an ingress, ingress_status answers that it is off, whatever the
// arguments say.
TEST_F(OrgSecretServe, IngressStatusWithoutAnIngressIsOffForAnyOrg) {
  const json off = {{"enabled", false},
                    {"message", "kyv serve runs without an ingress (--ingress-http, --ingress-https or --ingress-tunnels)"}};
  for (const json& args : {json::object(), json{{"org", "acme"}}, json{{"org", "Not An Org!"}}, json{{"org", "system"}}}) {
    auto r = local("ingress_status", args);
    EXPECT_EQ(r.status, 200) << args.dump() << ": " << r.body;
    EXPECT_EQ(result(r), off) << args.dump();
  }
}

TEST_F(OrgSecretServe, EveryCallerReachesOnlyWhatItsRoleAllows) {
  ASSERT_EQ(local("secret_set", {{"org", "acme"}, {"name", "db"}, {"value", b64("pw")}}).status, 200);
  ASSERT_EQ(local("secret_set", {{"org", "beta"}, {"name", "db"}, {"value", b64("pw")}}).status, 200);
  const json acme_db = {{"org", "acme"}, {"name", "db"}};
  const json set_acme = {{"org", "acme"}, {"name", "db"}, {"value", b64("new")}};
  const std::string viewer_reads = "{} changes things or reads secrets; a viewer in org acme only reads";
  struct Row {
    std::string who, tool;
    json args;
    int status;
    std::string message;  // empty: allowed
  } rows[] = {
      {"viewer", "secret_list", {{"org", "acme"}}, 200, ""},
      {"viewer", "secret_inspect", acme_db, 200, ""},
      {"viewer", "secret_get", acme_db, 403, fmt::format(fmt::runtime(viewer_reads), "secret_get")},
      {"viewer", "secret_set", set_acme, 403, fmt::format(fmt::runtime(viewer_reads), "secret_set")},
      {"viewer", "secret_resolve", {{"org", "acme"}, {"secrets", {{"db", {{"external", true}}}}}}, 403,
       fmt::format(fmt::runtime(viewer_reads), "secret_resolve")},
      {"member", "secret_get", acme_db, 200, ""},
      {"member", "secret_set", set_acme, 200, ""},
      {"member", "secret_get", {{"org", "beta"}, {"name", "db"}}, 403, "no access to org beta"},
      {"member", "secret_list", {{"org", "beta"}}, 403, "no access to org beta"},
      {"member", "secret_reencrypt", {{"all", true}}, 403, "re-encrypting every org is for platform admins"},
      {"member", "secret_reencrypt", {{"org", "acme"}}, 200, ""},
      {"member", "org_list", json::object(), 403, "org_list is for platform admins"},
      {"member", "org_get", {{"org", "acme"}}, 200, ""},
      {"admin", "org_delete", {{"org", "acme"}}, 403, "org_delete is for platform admins"},
      {"admin", "secret_recipients", {{"org", "acme"}}, 200, ""},
      {"platform", "org_list", json::object(), 200, ""},
      {"platform", "secret_get", {{"org", "beta"}, {"name", "db"}}, 200, ""},
      {"platform", "secret_reencrypt", {{"all", true}}, 200, ""},
      {"platform", "org_create", {{"org", "gamma"}, {"bind_roots", {"/tmp"}}}, 403,
       "bind_roots opens host directories: only the local socket or a superadmin sets them"},
      {"read", "secret_list", {{"org", "acme"}}, 200, ""},
      {"read", "secret_get", acme_db, 403, "this token's scopes (read) do not cover secret_get"},
      {"deploy", "secret_get", acme_db, 403, "this token's scopes (deploy) do not cover secret_get"},
      {"read", "secret_resolve", {{"org", "acme"}, {"secrets", json::object()}}, 403,
       "this token's scopes (read) do not cover secret_resolve"},
  };
  std::map<std::string, json> mcp_calls;
  for (const auto& r : rows) {
    auto c = as(r.who, r.tool, r.args);
    EXPECT_EQ(c.status, r.status) << r.who << " " << r.tool << ": " << c.body;
    if (!r.message.empty()) {
      EXPECT_EQ(message(c), (r.status == 403 ? "forbidden: " : "") + r.message) << r.who << " " << r.tool;
    }
    mcp_calls[r.who].push_back({{"tool", r.tool}, {"args", r.args}});
  }
  // The same calls over MCP, one client per caller, give the same answers.
  std::map<std::string, std::size_t> next;
  std::map<std::string, json> mcp_results;
  for (const auto& [who, calls] : mcp_calls) {
    auto file = serve_.state() / ("calls-" + who + ".json");
    std::ofstream(file) << calls.dump();
    auto run = kyv_test::run_command(fmt::format("cd {} && node calls.mjs http://127.0.0.1:{}/mcp {} {} 2>&1",
                                                 daemon_test::sdk_dir().string(), serve_.port(), tokens_.at(who), file.string()));
    ASSERT_EQ(run.status, 0) << run.out;
    mcp_results[who] = json::parse(run.out.substr(run.out.rfind("{\"results\"")))["results"];
  }
  for (const auto& r : rows) {
    const json& got = mcp_results[r.who][next[r.who]++];
    EXPECT_EQ(got["isError"], r.status != 200) << r.who << " " << r.tool << ": " << got.dump();
    if (!r.message.empty()) {
      EXPECT_EQ(got["text"], (r.status == 403 ? "forbidden: " : "") + r.message) << r.who << " " << r.tool;
    }
  }
  // The listing for a platform admin holds every org; org paths fix the org.
  auto listed = result(as("platform", "org_list", json::object()));
  ASSERT_EQ(listed["orgs"].size(), 3u) << listed.dump();
  auto path = serve_.curl_tcp("POST", "/orgs/acme/api/v1/tools/secret_list",
                              {"Authorization: Bearer " + tokens_.at("member")}, "{}");
  ASSERT_EQ(path.status, 200) << path.body;
  EXPECT_EQ(result(path)["secrets"][0]["org"], "acme");
}

TEST_F(OrgSecretServe, ASecretToolNamingAMissingOrgStoresNothingForIt) {
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"secret_set", {{"org", "ghost"}, {"name", "db"}, {"value", b64("pw")}}},
           {"secret_create", {{"org", "ghost"}, {"name", "db"}, {"value", b64("pw")}}},
           {"secret_list", {{"org", "ghost"}}},
           {"secret_get", {{"org", "ghost"}, {"name", "db"}}},
           {"secret_recipients", {{"org", "ghost"}}},
           {"org_get", {{"org", "ghost"}}},
           {"org_delete", {{"org", "ghost"}}},
       }) {
    auto r = as("platform", tool, args);
    EXPECT_EQ(r.status, 404) << tool << ": " << r.body;
    EXPECT_EQ(message(r), "org ghost not found") << tool;
  }
  auto bad = as("platform", "secret_list", {{"org", "Ghost"}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  ASSERT_EQ(local("org_create", {{"org", "ghost"}}).status, 200);
  EXPECT_EQ(result(local("secret_list", {{"org", "ghost"}}))["secrets"], json::array());
  EXPECT_EQ(secrets_sql("SELECT count(*) FROM secret_versions WHERE org = 'ghost'"), "0\n");
}

TEST_F(OrgSecretServe, AMarkedValueShowsOnlyInTheAnswersThatReadSecrets) {
  const std::string marker = "MARKER-7f3a-do-not-leak";
  const json set = {{"org", "acme"}, {"name", "db"}, {"value", b64(marker)}};
  std::vector<std::string> others;
  auto keep = [&](const Curl& c) { others.push_back(c.body); };
  keep(local("secret_create", {{"org", "acme"}, {"name", "tok"}, {"value", b64(marker)}, {"labels", {{"k", "v"}}}}));
  keep(local("secret_set", set));
  keep(as("admin", "secret_set", set));
  keep(as("viewer", "secret_set", set));
  keep(local("secret_create", {{"org", "acme"}, {"name", "tok"}, {"value", b64(marker)}}));  // exists
  keep(local("secret_set", {{"org", "acme"}, {"name", "../x"}, {"value", b64(marker)}}));   // bad name
  keep(local("secret_set", {{"org", "acme"}, {"name", "db"}, {"value", marker + "!"}}));    // not base64
  keep(local("secret_list", {{"org", "acme"}}));
  keep(local("secret_inspect", {{"org", "acme"}, {"name", "db"}}));
  keep(local("secret_refresh", {{"org", "acme"}, {"name", "db"}}));
  keep(local("secret_recipients", {{"org", "acme"}}));
  keep(local("secret_reencrypt", {{"org", "acme"}}));
  keep(as("viewer", "secret_get", {{"org", "acme"}, {"name", "db"}}));
  keep(as("read", "secret_resolve", {{"org", "acme"}, {"secrets", {{"db", {{"external", true}}}}}}));

  auto get = as("member", "secret_get", {{"org", "acme"}, {"name", "db"}});
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(kyv_core::rpc::b64_decode(result(get)["value"].get<std::string>()), marker);
  auto resolve = local("secret_resolve", {{"org", "acme"}, {"secrets", {{"db", {{"external", true}}}}}});
  ASSERT_EQ(resolve.status, 200) << resolve.body;
  EXPECT_EQ(kyv_core::rpc::b64_decode(result(resolve)["values"]["db"].get<std::string>()), marker);
  keep(local("secret_delete", {{"org", "acme"}, {"name", "tok"}}));

  const std::string encoded = b64(marker);
  for (const auto& body : others) {
    EXPECT_EQ(body.find(marker), std::string::npos) << body;
    EXPECT_EQ(body.find(encoded), std::string::npos) << body;
  }
  const std::string dump =
      kyv_test::run_command("sqlite3 " + daemon_test::shell_quote((serve_.state() / "audit.db").string()) + " .dump")
          .out;
  EXPECT_EQ(dump.find(marker), std::string::npos);
  EXPECT_EQ(dump.find(encoded), std::string::npos);
  EXPECT_EQ(serve_.stop(), 0);
  EXPECT_EQ(serve_.err().find(marker), std::string::npos) << serve_.err();
  EXPECT_EQ(serve_.err().find(encoded), std::string::npos);
}

// A change over REST leaves a row as it begins and one as it ends, the
// second naming the first; a refusal leaves one; a plain read none. Each
// names who, what, where and how it went.
TEST_F(OrgSecretServe, ToolCallsLeaveTheirAuditRowsUnlessTheyOnlyRead) {
  EXPECT_EQ(serve_.sql("SELECT actor || ' ' || action || ' ' || target || ' ' || org || ' ' || outcome || ' ' || "
                       "surface FROM audit WHERE action = 'org_create' ORDER BY id"),
            fmt::format("local(uid {0}) org_create acme acme started cli\nlocal(uid {0}) org_create acme acme ok cli\n"
                        "local(uid {0}) org_create beta beta started cli\nlocal(uid {0}) org_create beta beta ok cli\n",
                        ::getuid()));
  const std::string before = serve_.sql("SELECT ifnull(max(id), 0) FROM audit");
  auto made = as("platform", "org_create", {{"org", "gamma"}});
  ASSERT_EQ(made.status, 200) << made.body;
  auto refused = as("viewer", "secret_set", {{"org", "acme"}, {"name", "db"}, {"value", b64("v")}});
  ASSERT_EQ(refused.status, 403) << refused.body;
  ASSERT_EQ(as("viewer", "secret_list", {{"org", "acme"}}).status, 200);
  ASSERT_EQ(as("viewer", "org_get", {{"org", "acme"}}).status, 200);

  EXPECT_EQ(serve_.sql("SELECT actor || '|' || actor_kind || '|' || token_name || '|' || action || '|' || "
                       "ifnull(target, '-') || '|' || ifnull(org, '-') || '|' || outcome || '|' || surface || '|' || "
                       "details FROM audit WHERE id > " + before.substr(0, before.find('\n')) +
                       " AND action NOT LIKE 'auth.%' ORDER BY id"),
            fmt::format("platform@example.com|agent|t|org_create|gamma|gamma|started|rest|{{\"org\":\"gamma\"}}\n"
                        "platform@example.com|agent|t|org_create|gamma|gamma|ok|rest|{{\"org\":\"gamma\","
                        "\"started_row\":{}}}\n"
                        "viewer@example.com|agent|t|secret_set|db|acme|forbidden|rest|{{\"name\":\"db\",\"org\":"
                        "\"acme\"}}\n",
                        std::stoll(before) + 1));
  EXPECT_EQ(serve_.stop(), 0) << serve_.err();
}

// An audit log that cannot take the row (another writer holds audit.db past
// the daemon's wait): a change is refused with the log's error and changes
// nothing, unrecorded; a read still answers.
TEST_F(OrgSecretServe, AChangeWhoseAuditRowCannotBeWrittenIsRefusedUnrun) {
  Curl made;
  Curl read;
  {
    auto holder = kyv_core::sqlite::Db::open(serve_.state() / "audit.db", "test");
    holder.exec("BEGIN EXCLUSIVE");
    made = local("org_create", {{"org", "gamma"}});
    read = local("org_list", json::object());
    holder.exec("ROLLBACK");
  }
  EXPECT_EQ(made.status, 500) << made.body;
  EXPECT_TRUE(json::parse(made.body, nullptr, false).value("message", "").starts_with(
      "audit log: append: database is locked"))
      << made.body;
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(serve_.sql("SELECT count(*) FROM audit WHERE action = 'org_create' AND target = 'gamma'"), "0\n");
  EXPECT_EQ(local("org_get", {{"org", "gamma"}}).status, 404) << "no org was made";
  // Once the log takes rows again, so do changes.
  ASSERT_EQ(local("org_create", {{"org", "gamma"}}).status, 200);
  EXPECT_EQ(serve_.sql("SELECT outcome FROM audit WHERE action = 'org_create' AND target = 'gamma' ORDER BY id"),
            "started\nok\n");
  EXPECT_EQ(serve_.stop(), 0) << serve_.err();
}

}  // namespace
