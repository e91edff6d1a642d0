// Workspaces through kyv serve as a process on the simulator, run inside the
// simulator's host-side network namespace so that the org bridges' gateway
// addresses are local: creation, what lands inside the guest, the org MCP
// bridge called from the guest with its token, the views and the refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kyv_core/rpc.h"
#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/paths.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Curl;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_server::auth::Role;
using nlohmann::json;

// Each test gets its own simulator, a kyv serve process talking to it, and an org acme with one
// member and one admin. Calls reach the daemon in two ways: local() over its Unix socket without a
// token, and as() over TCP with a person's token. file() goes round the daemon and asks the
// simulator directly, so what the daemon claims can be compared with what is in the guest. Derived
// fixtures call setup() with their own user and flags.
class WorkspacesServe : public ::testing::Test {
 protected:
  void SetUp() override { setup(std::nullopt); }

  // The daemon as root, or as the ordinary user `uid` with the state and
  // the simulator's socket made reachable for it.
  void setup(std::optional<int> uid, std::vector<std::string> extra = {}) {
    // GTEST_SKIP returns from this function alone, but a skip raised during SetUp also keeps the
    // test body from running, so no test sees a half-made fixture.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    netns_ = sim_.get("/sim/netns").at("path");
    {
      // The database is filled before the daemon starts, and the inner scope drops the store
      // handle first. It also has to happen before the chown below, or an ordinary daemon user
      // would meet a kyv.db owned by root.
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      const auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      for (auto [who, role] : {std::pair{"member", Role::Member}, std::pair{"admin", Role::Admin}}) {
        auto u = store->create_user(std::string(who) + "@example.com", who, std::nullopt, false);
        store->set_member(acme, u.id, role);
        // The secret is kept under the person's short name, because as() looks it up there to
        // build the Authorization header.
        tokens_[who] = store->create_api_token_scoped(u.id, acme, "t", std::nullopt, {}).secret;
      }
    }
    fs::create_directories(serve_.state() / "dns");
    // nsenter with --net switches the network namespace and nothing else. The daemon still sees
    // the host's files, so its state directory and the simulator's socket path stay valid.
    serve_.wrapper = {"/usr/bin/nsenter", "--net=" + netns_};
    if (uid) {
      // Ownership changes after the database and the dns directory exist, so the recursive chown
      // covers both.
      for (const auto& p : {serve_.state(), sim_.dir()}) {
        kyv_test::run_command(fmt::format("chown -R {0}:{0} {1}", *uid, shell_quote(p.string())));
      }
      kyv_test::run_command(fmt::format("chmod 0777 {}", shell_quote(sim_.socket().string())));
      // Another user needs execute permission on each parent directory to reach the socket by its
      // path. The walk goes upwards and stops before the root directory.
      for (auto p = sim_.dir(); p != p.root_path(); p = p.parent_path()) {
        kyv_test::run_command(fmt::format("chmod o+x {}", shell_quote(p.string())));
      }
      // setpriv is appended after nsenter because entering the namespace needs root; the order is
      // enter first, then drop to the user. The group id takes the same number as the user id, and
      // --clear-groups drops root's supplementary groups.
      for (const auto& a : {std::string("/usr/bin/setpriv"), std::string("--reuid"), std::to_string(*uid),
                            std::string("--regid"), std::to_string(*uid), std::string("--clear-groups")}) {
        serve_.wrapper.push_back(a);
      }
    }
    port_ = kyv_test::free_port();
    extra.push_back("--listen");
    extra.push_back(fmt::format("127.0.0.1:{}", port_));
    // The full argument list, port included, is kept so that a test can stop the daemon and start
    // it again on the same address.
    extra_ = extra;
    ASSERT_TRUE(serve_.start(extra, false)) << serve_.err();
    auto r = local("org_create", {{"org", "acme"}});
    ASSERT_EQ(r.status, 200) << r.body;
    sim_.add_image({"dev-base"}, "container", {{"description", "the dev base"}});
  }

  // The Unix socket carries no token, yet its caller gets past the superadmin check on home_bind:
  // RefusalsMakeNothing sees a relative path refused here for its form, not as forbidden.
  Curl local(const std::string& tool, const json& args) const {
    return serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
  }
  // A call over the daemon's TCP listener, inside the namespace.
  Curl as(const std::string& who, const std::string& tool, const json& args) const {
    auto r = kyv_test::run_command(fmt::format(
        "nsenter --net={} curl -s -X POST -w '\\n%{{http_code}}' -H {} -H 'Content-Type: application/json' "
        "--data-binary {} http://127.0.0.1:{}/api/v1/tools/{}",
        netns_, shell_quote("Authorization: Bearer " + tokens_.at(who)), shell_quote(args.dump()), port_, tool));
    Curl c;
    // Splitting at the last newline keeps newlines that belong to the body. For a reply of {"a":1}
    // and status 403 the output ends in "\n403", giving that body and 403. Output without a
    // newline returns the default Curl.
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return c;
    c.body = r.out.substr(0, nl);
    c.status = std::atoi(r.out.c_str() + nl + 1);
    return c;
  }
  // An error reply has no result member, so this gives null for it; a body that is not JSON throws
  // and fails the test. Check the status first where the difference matters.
  static json result(const Curl& c) { return json::parse(c.body)["result"]; }
  static std::string message(const Curl& c) { return json::parse(c.body).value("message", ""); }

  // A command in the workspace's guest, through the daemon's exec tool.
  json in_guest(const std::string& script, const std::string& user = "root",
                const std::string& name = "workspace") const {
    auto r = local("instance_exec",
                   {{"org", "acme"}, {"name", name}, {"argv", {"sh", "-c", script}}, {"user", user}});
    // A plain EXPECT lets the helper still return a value; a fatal ASSERT cannot be used in a
    // function that returns one. The script's own failure shows in exit_code, not in this status.
    EXPECT_EQ(r.status, 200) << r.body;
    return result(r);
  }
  // A file as the files API gives it: content, owner and mode.
  struct File {
    int status = 0;
    std::string content, uid, gid, mode;
  };
  File file(const std::string& path, const std::string& name = "workspace") const {
    // The path goes into the query unescaped, so callers must pass paths without spaces, & or
    // other characters special in a URL.
    auto r = sim_.request("GET", fmt::format("/1.0/instances/{}/files?path={}&project=kyv-acme", name, path));
    // A header that is absent becomes an empty string, so a missing file shows as its status with
    // empty owner and mode rather than as an exception.
    return {r.status, r.body, r.header("X-Incus-Uid").value_or(""), r.header("X-Incus-Gid").value_or(""),
            r.header("X-Incus-Mode").value_or("")};
  }

  // The order of these two members matters: serve_ is constructed from sim_ and, being declared
  // later, is destroyed before it.
  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string netns_;
  int port_ = 0;
  std::map<std::string, std::string> tokens_;
  std::vector<std::string> extra_;
};

// One long scenario whose steps build on each other: refusal, the view before creation, creation,
// the guest's side, the bridge, the audit trail, the limits and a restart. Moving a step changes
// what the later ones see.
TEST_F(WorkspacesServe, AnAdminCreatesTheWorkspaceAndItsTokenReachesTheBridge) {
  auto refused = as("member", "workspace_create", {{"org", "acme"}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(message(refused), "forbidden: creating a workspace is for the org's admins and above; you are a member in acme");

  // Before: the org is shown what a workspace can be made from.
  auto before = result(local("workspace_get", {{"org", "acme"}}));
  // With no workspace the tool still answers: workspace is null and create holds the choices for
  // making one.
  EXPECT_TRUE(before["workspace"].is_null());
  EXPECT_EQ(before["create"]["default_image"], "dev-base");
  EXPECT_EQ(before["create"]["default_recipe"], (json{{"exists", false}, {"image", "kyv-workspace"}}));
  const json& images = before["create"]["images"];
  ASSERT_GE(images.size(), 2u);
  // The search works on dumped text because nlohmann::json writes object keys in sorted order,
  // here description, image, source. The entry may stand anywhere in the list.
  EXPECT_NE(images.dump().find(R"({"description":"the dev base","image":"dev-base","source":"local"})"),
            std::string::npos)
      << images.dump();
  EXPECT_EQ(images.back()["image"], "images:ubuntu/24.04");
  EXPECT_EQ(images.back()["source"], "remote");
  // incusd's -1 (no limit) reads as null.
  const json& quota = before["create"]["quota"];
  EXPECT_EQ(quota.size(), 4u) << quota.dump();
  // The loop alone would pass if no quota were unlimited, so the flag makes sure that at least one
  // null limit was really seen.
  bool any_unlimited = false;
  for (const auto& [k, q] : quota.items()) {
    EXPECT_TRUE(q["limit"].is_null() || q["limit"].get<std::int64_t>() >= 0) << k;
    any_unlimited = any_unlimited || q["limit"].is_null();
  }
  EXPECT_TRUE(any_unlimited) << quota.dump();
  // Adding the recipe image moves the default from dev-base to kyv-workspace, and the creation
  // below, which names no image, must then use it.
  sim_.add_image({"kyv-workspace"}, "container", {{"description", "the recipe image"}});
  EXPECT_EQ(result(local("workspace_get", {{"org", "acme"}}))["create"]["default_image"], "kyv-workspace");

  // The apostrophe in the value is deliberate: it would break a profile script that put values
  // between single quotes without escaping them.
  auto made = as("admin", "workspace_create", {{"org", "acme"}, {"env", {{"GREETING", "it's"}}}});
  ASSERT_EQ(made.status, 200) << made.body << serve_.err();
  json w = result(made);
  EXPECT_EQ(w["name"], "workspace");
  EXPECT_EQ(w["user"], "dev");
  EXPECT_EQ(w["image"], "kyv-workspace");
  EXPECT_EQ(w["token_role"], "admin");
  EXPECT_EQ(w["home"]["volume"], "acme_workspace_home");
  EXPECT_EQ(w["message"],
            "Workspace workspace is running. Its token (role admin) is at /run/kyv/token inside it and in $KYV_TOKEN "
            "for login shells; it is never shown here.");
  EXPECT_FALSE(w.contains("hash"));
  auto vol = sim_.get("/1.0/storage-pools/default/volumes/custom/acme_workspace_home?project=kyv-acme");
  EXPECT_EQ(vol["config"]["size"], "20GiB");
  EXPECT_EQ(w["log"].back(),
            "no automatic home snapshots: pool default is dir, where each snapshot is a full copy of the home");
  EXPECT_EQ(w["token"]["role"], "admin");
  EXPECT_EQ(w["token"]["path"], "/run/kyv/token");
  // The exact count makes an added field fail here, so a token hash or secret cannot slip into the
  // answer unnoticed.
  EXPECT_EQ(w["token"].size(), 5u);
  EXPECT_EQ(w["home"]["driver"], "dir");
  EXPECT_EQ(w["home"]["cow"], false);
  EXPECT_EQ(w["home"]["exists"], true);
  EXPECT_EQ(w["status"], "Running");

  // Inside: the user, the token (the user's, 0400), the profile.
  auto id = in_guest("id -u dev");
  EXPECT_EQ(id["exit_code"], 0) << id.dump();
  auto token = file("/run/kyv/token");
  ASSERT_EQ(token.status, 200);
  // 50 characters are the 7 of the prefix kyv_ws_ and 43 more.
  EXPECT_EQ(token.content.size(), 50u);
  EXPECT_EQ(token.mode, "0400");
  // id prints a trailing newline, which is cut off before comparing with the bare number in the
  // header.
  EXPECT_EQ(token.uid, id["stdout"].get<std::string>().substr(0, id["stdout"].get<std::string>().size() - 1));
  auto secrets_dir = file("/run/kyv");
  auto profile = file("/etc/profile.d/kyv.sh");
  EXPECT_EQ(profile.mode, "0644");
  // A single-quoted shell string cannot contain a quote, so it's becomes 'it'\''s': close the
  // string, add an escaped quote, open it again.
  EXPECT_NE(profile.content.find("export GREETING='it'\\''s'\n"), std::string::npos) << profile.content;
  EXPECT_NE(profile.content.find("export KYV_URL='http://"), std::string::npos) << profile.content;

  // The token appears in no answer and no log line.
  EXPECT_EQ(made.body.find(token.content), std::string::npos);
  EXPECT_EQ(serve_.err().find(token.content), std::string::npos);

  // From the guest over the org bridge, with nothing but the profile's
  // variables.
  auto env = in_guest(". /etc/profile.d/kyv.sh; echo \"$KYV_TOKEN $KYV_URL $KYV_ORG\"", "dev");
  // The guest's variables are compared with the URL in the creation answer, so the two have to
  // agree exactly. The later bridge calls reuse this value.
  const std::string url = w["connect"]["url"];
  EXPECT_EQ(env["stdout"], token.content + " " + url + " acme\n");
  auto listed = in_guest(". /etc/profile.d/kyv.sh; curl -s -w '\\n%{http_code}' -H \"Authorization: Bearer $KYV_TOKEN\" "
                         "-X POST -H 'Content-Type: application/json' --data '{}' "
                         "\"$KYV_URL/orgs/acme/api/v1/tools/workspace_get\"",
                         "dev");
  // The status follows the body after a newline, so searching for "\n200" finds the status and not
  // a 200 inside the JSON.
  const std::string out = listed["stdout"];
  EXPECT_NE(out.find("\n200"), std::string::npos) << listed.dump() << serve_.err();
  EXPECT_NE(out.find("\"name\":\"workspace\""), std::string::npos) << out;
  // The following calls separate the bridge's answers: 401 without a bearer token or with Basic
  // credentials, 404 for another org's path even with a working token, and 200 for the health
  // check with no credentials.
  auto no_token = in_guest("curl -s -o /dev/null -w '%{http_code}' -X POST " + url + "/orgs/acme/mcp", "dev");
  EXPECT_EQ(no_token["stdout"], "401");
  auto other_org = in_guest(". /etc/profile.d/kyv.sh; curl -s -o /dev/null -w '%{http_code}' -H \"Authorization: Bearer "
                            "$KYV_TOKEN\" -X POST \"$KYV_URL/orgs/beta/mcp\"",
                            "dev");
  EXPECT_EQ(other_org["stdout"], "404");
  auto health = in_guest("curl -s -o /dev/null -w '%{http_code}' " + url + "/healthz", "dev");
  EXPECT_EQ(health["stdout"], "200");
  auto basic = in_guest("curl -s -o /dev/null -w '%{http_code}' -u a:b -X POST " + url + "/orgs/acme/mcp", "dev");
  EXPECT_EQ(basic["stdout"], "401");
  EXPECT_NE(serve_.err().find("kyv serve: org acme: MCP for its workspace on " + url +
                              "/orgs/acme/mcp (its own subnet, bearer tokens only)"),
            std::string::npos)
      << serve_.err();

  // One history row, and the token nowhere in the audit database.
  EXPECT_EQ(serve_.sql("SELECT kind, object FROM history WHERE kind LIKE 'workspace.%'"), "workspace.created|workspace\n");
  // The .dump command writes the whole database as SQL text, so the search covers every table and
  // not just the history.
  EXPECT_EQ(serve_.sql(".dump").find(token.content), std::string::npos);

  // A second workspace is refused with nothing made.
  auto second = as("admin", "workspace_create", {{"org", "acme"}, {"name", "dev"}});
  // Two refusals that are easy to confuse: a new name runs into the org's limit of 1, while the
  // existing name is reported as already there, although the limit is reached in both cases.
  EXPECT_EQ(message(second),
            "org acme has its workspace (workspace); an org has 1 (a platform admin can raise max_workspaces with "
            "workspace_settings)");
  auto same = as("admin", "workspace_create", {{"org", "acme"}});
  EXPECT_EQ(message(same), "org acme already has workspace workspace");

  auto listing = result(local("workspace_list", {{"org", "acme"}}));
  ASSERT_EQ(listing["workspaces"].size(), 1u);
  EXPECT_EQ(listing["workspaces"][0]["sessions"], (json{{"terminals", 0}}));

  // The token survives a restart of the daemon; every bridge stops with it.
  EXPECT_EQ(serve_.stop(), 0);
  // The exit code shows an orderly end; this line checks that the log has no complaint about
  // something still running at shutdown.
  EXPECT_EQ(serve_.err().find("did not stop"), std::string::npos) << serve_.err();
  // The guest is left as it was, with the URL and token written at creation. The 200 below
  // therefore needs the bridge back on the same address and the stored token loaded again.
  ASSERT_TRUE(serve_.start(extra_, false)) << serve_.err();
  auto after = in_guest(". /etc/profile.d/kyv.sh; curl -s -o /dev/null -w '%{http_code}' -H \"Authorization: Bearer "
                        "$KYV_TOKEN\" -X POST -H 'Content-Type: application/json' --data '{}' "
                        "\"$KYV_URL/orgs/acme/api/v1/tools/workspace_list\"",
                        "dev");
  EXPECT_EQ(after["stdout"], "200") << serve_.err();
  EXPECT_EQ(serve_.err().find(token.content), std::string::npos);
}

// Each bad argument must be refused with its own reason, and a refusal that looks at the simulator
// must do so with reads alone.
TEST_F(WorkspacesServe, RefusalsMakeNothing) {
  struct Case {
    json args;
    std::string message;
  };
  // Each case gives just the argument under test; the loop adds the org. Messages are matched as
  // substrings, since the daemon may put more text around them, as after "secret missing: ".
  const Case cases[] = {
      {{{"home_size", "20 GiB"}}, "home_size \"20 GiB\": a size such as 20GiB or 512MiB"},
      {{{"secrets", {".x"}}}, "secret name \".x\""},
      {{{"secrets", {"missing"}}}, "secret missing: "},
      {{{"labels", {{"kyv.x", "1"}}}}, "label \"kyv.x\": kyv.* labels are kyv's own"},
      {{{"token_role", "owner"}}, "token_role: viewer, member or admin (an owner's reach is for people)"},
      {{{"home_bind", "/srv/x"}}, "forbidden: home_bind (a host directory as the home) is for superadmins"},
      {{{"name", "settings"}}, "workspace name \"settings\" is reserved"},
  };
  sim_.clear_log();
  for (const auto& c : cases) {
    json args = c.args;
    args["org"] = "acme";
    auto r = as("admin", "workspace_create", args);
    EXPECT_NE(message(r).find(c.message), std::string::npos) << args.dump() << " " << r.body;
  }
  auto relative = local("workspace_create", {{"org", "acme"}, {"home_bind", "rel/x"}});
  EXPECT_EQ(message(relative), "home_bind must be an absolute host path");
  // An existing sandbox of that name.
  ASSERT_EQ(local("sandbox_create", {{"org", "acme"}, {"spec", {{"container_name", "box"}, {"image", "dev-base"}}}}).status,
            200);
  // Creating the sandbox changes the simulator, so the log is emptied here; otherwise its writes
  // would be counted against the refused workspace below.
  sim_.clear_log();
  auto taken = local("workspace_create", {{"org", "acme"}, {"name", "box"}});
  EXPECT_EQ(message(taken), "an instance named box exists in org acme; pick another workspace name");
  // Looking up the name is allowed, so GET requests may appear. Any other method would mean that
  // the refused call had tried to change something.
  for (const auto& e : sim_.log()) {
    EXPECT_EQ(e["method"], "GET") << e.dump();
  }
  EXPECT_FALSE(fs::exists(serve_.state() / "orgs/acme/workspaces/box.json"));

  // An org that does not exist fails alike for every tool; a non-text org
  // is refused as the argument it is.
  std::set<std::string> unknown;
  // The messages go into a set, so three identical ones collapse into one entry and a size of 1
  // proves that they match. A tool with its own wording would make it 2.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"workspace_get", {{"org", "nope"}, {"name", "x"}}},
           {"workspace_list", {{"org", "nope"}}},
           {"workspace_create", {{"org", "nope"}, {"name", "x"}}}}) {
    auto r = local(tool, args);
    EXPECT_NE(r.status, 200);
    unknown.insert(message(r));
  }
  EXPECT_EQ(unknown.size(), 1u);
  auto typed = local("workspace_get", {{"org", 42}});
  EXPECT_EQ(typed.status, 400) << typed.body;
  EXPECT_TRUE(message(typed).starts_with("bad arguments: org: ")) << typed.body;
}

TEST_F(WorkspacesServe, AFailedBuildLeavesNothingBehind) {
  // The image name passes as an argument but does not exist, so the creation fails later than the
  // argument checks do. The record, token file, home volume and instance must then all be absent.
  auto r = local("workspace_create", {{"org", "acme"}, {"image", "no-such-image"}});
  EXPECT_NE(r.status, 200) << r.body;
  const fs::path dir = serve_.state() / "orgs/acme/workspaces";
  EXPECT_FALSE(fs::exists(dir / "workspace.json"));
  EXPECT_FALSE(fs::exists(dir / "workspace.token.age"));
  auto vols = sim_.get("/1.0/storage-pools/default/volumes/custom?project=kyv-acme");
  // The listing is searched as text, which finds the volume's name in whatever form the entries
  // take.
  EXPECT_EQ(vols.dump().find("acme_workspace_home"), std::string::npos) << vols.dump();
  auto gone = sim_.request("GET", "/1.0/instances/workspace?project=kyv-acme");
  EXPECT_EQ(gone.status, 404);
  // Nothing answers for the org: no bridge without a workspace.
  EXPECT_EQ(result(local("workspace_list", {{"org", "acme"}}))["workspaces"], json::array());
}

TEST_F(WorkspacesServe, SecretsAreDeliveredWhereTheUserCannotRedirectThem) {
  ASSERT_EQ(local("secret_create", {{"org", "acme"}, {"name", "db"}, {"value", kyv_core::rpc::b64_encode("s3cret")}}).status,
            200);
  auto made = local("workspace_create", {{"org", "acme"}, {"secrets", {"db"}}});
  ASSERT_EQ(made.status, 200) << made.body;
  // Both ids keep the newline printed by id, which is why the header values below get one added
  // before the comparison.
  const std::string uid = in_guest("id -u dev")["stdout"];
  const std::string gid = in_guest("id -g dev")["stdout"];
  auto db = file("/run/kyv/secrets/db");
  EXPECT_EQ(db.content, "s3cret");
  EXPECT_EQ(db.mode, "0400");
  EXPECT_EQ(db.uid + "\n", uid);
  auto dir = file("/run/kyv/secrets");
  // The directory belongs to root with dev's group and mode 0750, so dev can enter and list it but
  // not add, replace or remove names. The secret file itself is dev's, readable and not writable.
  EXPECT_EQ(dir.uid, "0");
  EXPECT_EQ(dir.gid + "\n", gid);
  EXPECT_EQ(dir.mode, "0750");

  // The user cannot plant a link for the next delivery to follow.
  const std::string passwd = file("/etc/passwd").content;
  // This runs as dev on purpose. Root could create the link, and the attempt would then prove
  // nothing about the directory's permissions.
  auto ln = in_guest("ln -s /etc/passwd /run/kyv/secrets/x", "dev");
  EXPECT_NE(ln["exit_code"], 0) << ln.dump();
  auto set = local("secret_set", {{"org", "acme"}, {"name", "db"}, {"value", kyv_core::rpc::b64_encode("n3w")}});
  ASSERT_EQ(set.status, 200) << set.body;
  // The workspace is listed as skipped although its file is rewritten: skipped refers to the
  // restart. The two file checks below confirm that the new value arrived and that /etc/passwd is
  // unchanged.
  EXPECT_EQ(result(set)["skipped"],
            json::array({{{"kind", "workspace"},
                          {"name", "workspace"},
                          {"reason",
                           "delivered /run/kyv/secrets/db; not restarted (a workspace restarts only with confirm): "
                           "processes that read the old value keep it"}}}));
  EXPECT_EQ(file("/run/kyv/secrets/db").content, "n3w");
  EXPECT_EQ(file("/etc/passwd").content, passwd);

  // A stopped workspace gets nothing now, and says so.
  auto stop = sim_.request("PUT", "/1.0/instances/workspace/state?project=kyv-acme",
                           json{{"action", "stop"}, {"force", true}}.dump());
  ASSERT_LT(stop.status, 400) << stop.body;
  // Stopping is asynchronous and may return an operation. Without the wait, the next secret_set
  // could still find the workspace running and deliver the value.
  if (stop.json().contains("operation")) sim_.wait(stop.json()["operation"]);
  auto again = local("secret_set", {{"org", "acme"}, {"name", "db"}, {"value", kyv_core::rpc::b64_encode("x")}});
  EXPECT_EQ(result(again)["skipped"][0]["reason"], "not running: gets the new value when it starts");
}

TEST_F(WorkspacesServe, AHomeOnACopyOnWritePoolGetsHourlySnapshots) {
  ASSERT_LT(sim_.request("POST", "/sim/pools", json{{"name", "incus-zfs"}, {"driver", "zfs"}}.dump()).status, 400);
  const fs::path settings = serve_.state() / "orgs/acme/workspaces/settings.json";
  fs::create_directories(settings.parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // call. The daemon is already running, so it has to read the settings after its start.
  std::ofstream(settings) << R"({"home_pool": "incus-zfs"})";
  auto made = local("workspace_create", {{"org", "acme"}});
  ASSERT_EQ(made.status, 200) << made.body;
  json w = result(made);
  EXPECT_EQ(w["pool"], "incus-zfs");
  // The first test gets false here from a pool with the dir driver; zfs turns it to true and
  // brings the snapshot schedule with it.
  EXPECT_EQ(w["home"]["cow"], true);
  EXPECT_NE(w["log"].dump().find("home snapshots @hourly, keeping 24 (pool incus-zfs, zfs)"), std::string::npos)
      << w["log"].dump();
  std::ifstream in(serve_.state() / "orgs/acme/volumes/acme_workspace_home/volume.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"@hourly\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("24"), std::string::npos) << text.str();

  // A home kind of host without a home root is refused before anything is
  // made.
  std::ofstream(settings) << R"({"home_kind": "host", "max_workspaces": 2})";
  sim_.clear_log();
  auto host = local("workspace_create", {{"org", "acme"}, {"name", "dev"}});
  EXPECT_EQ(message(host), "org setting home_kind is host, but kyv serve has no --workspace-home-root");
  for (const auto& e : sim_.log()) EXPECT_EQ(e["method"], "GET") << e.dump();
}

TEST_F(WorkspacesServe, ABridgePortTakenOnTheGatewayIsRetried) {
  const std::string subnet = result(local("org_get", {{"org", "acme"}}))["subnet"];
  const std::string gateway = subnet.substr(0, subnet.find('/'));
  // Another server holds the MCP port on the org's gateway address.
  kyv_test::TempDir scratch;
  const fs::path ready = scratch.path() / "ready";
  // The ready file is created after listen(), so its existence means that the port is taken. The
  // sleep ends the process by itself after ten minutes if nothing kills it.
  const std::string holder = fmt::format(
      "import socket,sys,time\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('{}', 8481)); s.listen(1)\n"
      "open('{}','w').close()\n"
      "time.sleep(600)\n",
      gateway, ready.string());
  // The holder runs in the background with its output sent to /dev/null, so it does not keep the
  // command's output open. The shell writes the process id from $! for the kill below.
  kyv_test::run_command(fmt::format("nsenter --net={} python3 -c {} >/dev/null 2>&1 & echo $! > {}", netns_,
                                    shell_quote(holder), shell_quote((scratch.path() / "pid").string())));
  ASSERT_TRUE(kyv_test::eventually([&] { return fs::exists(ready); }, std::chrono::seconds(30)));
  auto made = local("workspace_create", {{"org", "acme"}});
  std::ifstream pid_in(scratch.path() / "pid");
  std::string pid;
  std::getline(pid_in, pid);
  // The holder is killed before the assertion on the creation, which would otherwise leave it
  // running when it fails.
  kyv_test::run_command("kill " + pid);
  ASSERT_EQ(made.status, 200) << made.body;
  // The creation succeeds while the port is taken; the trouble shows in the log alone. The text
  // after the last colon is the system's reason and is not compared.
  EXPECT_NE(serve_.err().find(fmt::format("kyv serve: org acme: cannot serve MCP on {}:8481: ", gateway)),
            std::string::npos)
      << serve_.err();
  EXPECT_NE(serve_.err().find(" (retrying)"), std::string::npos);
}

// The daemon runs as user 1234 with a home root it owns, so homes become host folders instead of
// volumes.
class WorkspacesHostHome : public WorkspacesServe {
 protected:
  void SetUp() override {
    // The check is repeated here because the chown below needs root and runs before setup() makes
    // its own check.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    kyv_test::run_command(fmt::format("chown 1234:1234 {}", shell_quote(homes_.path().string())));
    setup(1234, {"--workspace-home-root", homes_.path().string()});
  }
  kyv_test::TempDir homes_;
};

TEST_F(WorkspacesHostHome, AHostFolderIsMappedToTheDaemonsOwnUser) {
  // The name "home" would lie inside the default workspace's folder.
  auto inside = local("workspace_create", {{"org", "acme"}, {"name", "home"}});
  // For the name home the folder would be acme/home/home, inside acme/home, which the default
  // workspace uses. The check after it shows that not even the org's folder was made.
  EXPECT_EQ(message(inside),
            "workspace home cannot have a host-folder home: " + (homes_.path() / "acme/home/home").string() +
                " lies inside the default workspace's home; pick another name");
  EXPECT_FALSE(fs::exists(homes_.path() / "acme"));

  auto made = local("workspace_create", {{"org", "acme"}});
  ASSERT_EQ(made.status, 200) << made.body << serve_.err();
  const fs::path home = homes_.path() / "acme/home";
  EXPECT_EQ(result(made)["home"]["bind"], home.string());
  // The expected bits are 0750; the mask leaves out special bits such as setgid, so they do not
  // affect the comparison.
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_NE(made.body.find("home folder " + home.string() + " created"), std::string::npos) << made.body;
  auto inst = sim_.get("/1.0/instances/workspace?project=kyv-acme");
  // The idmap entry gives host user and group 1234 the same numbers in the guest. The folder
  // belongs to 1234 on the host, so dev must have that id to write in it, which the touch below
  // tries.
  EXPECT_EQ(inst["config"]["raw.idmap"], "both 1234 1234");
  auto project = sim_.get("/1.0/projects/kyv-acme");
  // A restricted Incus project accepts host disks just from the paths listed in this setting, so
  // the org's folder has to be among them.
  EXPECT_NE(project["config"].value("restricted.devices.disk.paths", "").find((homes_.path() / "acme").string()),
            std::string::npos)
      << project.dump();
  EXPECT_EQ(in_guest("id -u dev")["stdout"], "1234\n");
  auto touch = in_guest("touch ~/x && echo ok", "dev");
  EXPECT_EQ(touch["stdout"], "ok\n") << touch.dump();
}

// The same home root as above, but with the daemon left running as root.
class WorkspacesRootHome : public WorkspacesServe {
 protected:
  void SetUp() override { setup(std::nullopt, {"--workspace-home-root", homes_.path().string()}); }
  kyv_test::TempDir homes_;
};

TEST_F(WorkspacesRootHome, ADaemonRunningAsRootRefusesAHostFolderHome) {
  // setup() has already created the org and an image, so the log is emptied to leave the refused
  // call's requests alone in it.
  sim_.clear_log();
  auto r = local("workspace_create", {{"org", "acme"}});
  EXPECT_EQ(message(r), "home " + (homes_.path() / "acme/home").string() +
                            ": kyv serve runs as root, so a host folder would be mapped to root inside the workspace; "
                            "run kyv serve as an ordinary user, or use a volume home");
  for (const auto& e : sim_.log()) EXPECT_EQ(e["method"], "GET") << e.dump();
  // The refusal comes before any host folder is made, so the home root stays without a directory
  // for the org.
  EXPECT_FALSE(fs::exists(homes_.path() / "acme"));
  EXPECT_FALSE(fs::exists(serve_.state() / "orgs/acme/workspaces/workspace.json"));
}

}  // namespace
