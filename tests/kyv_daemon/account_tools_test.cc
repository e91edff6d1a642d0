// The account tools on a running kyv serve: over REST as each kind of
// caller (the local user on the socket, tokens, sessions, an anonymous
// peer), and through the reference MCP client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/paths.h"

namespace {

using daemon_test::Serve;
using nlohmann::json;
using kyv_server::auth::OrgId;
using kyv_server::auth::Role;

struct Answer {
  int status = 0;
  json body;
};

// The accounts of the fixture, made in kyv.db before the daemon starts:
// ada is a platform admin, carol an admin of default, bob and erin members,
// dan has no org.
struct People {
  std::int64_t ada = 0, bob = 0, carol = 0, dan = 0, erin = 0;
  std::map<std::string, std::string> header;  // caller name -> its header
  std::int64_t bob_session = 0;
  std::int64_t carol_token = 0;
};

People make_people(const std::filesystem::path& db) {
  auto store = kyv_server::auth::AuthStore::open_with(db, {});
  People p;
  const OrgId def = OrgId::default_org();
  p.ada = store->create_user("ada@example.com", "Ada", std::nullopt, true).id;
  p.bob = store->create_user("bob@example.com", "Bob", std::nullopt, false).id;
  p.carol = store->create_user("carol@example.com", "Carol", std::nullopt, false).id;
  p.dan = store->create_user("dan@example.com", "Dan", std::nullopt, false).id;
  p.erin = store->create_user("erin@example.com", "Erin", std::nullopt, false).id;
  store->set_member(def, p.bob, Role::Member);
  store->set_member(def, p.carol, Role::Admin);
  store->set_member(def, p.erin, Role::Member);
  // An org none of them is in.
  store->set_member(OrgId::parse("acme"), store->create_user("fay@example.com", "Fay", std::nullopt, false).id,
                    Role::Owner);
  auto bearer = [](const std::string& s) { return "Authorization: Bearer " + s; };
  p.header["ada"] = bearer(store->create_api_token_scoped(p.ada, std::nullopt, "ada", std::nullopt, {}).secret);
  p.header["bob"] = bearer(store->create_api_token_scoped(p.bob, def, "bob", std::nullopt, {}).secret);
  auto carol = store->create_api_token_scoped(p.carol, def, "carol", std::nullopt, {});
  p.carol_token = carol.token.id;
  p.header["carol"] = bearer(carol.secret);
  p.header["carol_read"] =
      bearer(store->create_api_token_scoped(p.carol, def, "carol-read", std::nullopt, {"read"}).secret);
  p.header["root"] = bearer(store->create_superadmin_token("ops", std::nullopt).secret);
  p.header["ada_session"] = "Cookie: kyv_session=" + store->start_session(p.ada, {}).secret;
  auto bob_session = store->start_session(p.bob, {});
  p.bob_session = bob_session.session.id;
  p.header["bob_session"] = "Cookie: kyv_session=" + bob_session.secret;
  return p;
}

class AccountTools : public ::testing::Test {
 protected:
  void SetUp() override {
    people = make_people(serve.state() / "kyv.db");
    // Anonymous peers reach the tools, which must refuse them themselves.
    ASSERT_TRUE(serve.start({"--allow-unauthenticated"})) << serve.err();
  }

  // One REST call as the named caller: "local" is the unix socket, "anon"
  // a TCP peer without credentials.
  Answer call(const std::string& who, const std::string& tool, const json& args) {
    daemon_test::Curl c;
    const std::string path = "/api/v1/tools/" + tool;
    if (who == "local") {
      c = serve.curl_unix("POST", path, args.dump());
    } else {
      std::vector<std::string> h;
      if (who != "anon") h.push_back(people.header.at(who));
      // A cookie is ambient: the browser rule asks for the header too.
      if (who.ends_with("_session")) h.push_back("X-Kyv-Csrf: 1");
      c = serve.curl_tcp("POST", path, h, args.dump());
    }
    Answer a{c.status, json()};
    try {
      a.body = json::parse(c.body);
    } catch (const json::exception&) {
      a.body = c.body;
    }
    return a;
  }
  json ok(const std::string& who, const std::string& tool, const json& args = json::object()) {
    Answer a = call(who, tool, args);
    EXPECT_EQ(a.status, 200) << who << " " << tool << " " << args.dump() << ": " << a.body.dump();
    return a.body.contains("result") ? a.body["result"] : json();
  }

  kyv_test::Sim sim;
  Serve serve{sim};
  People people;
};

const std::string kSignIn = "sign in: send an API token as Authorization: Bearer (kyv token create)";

TEST_F(AccountTools, EachToolAnswersItsCallerAndRefusesTheOneItGuardsAgainst) {
  const std::string local = fmt::format("local(uid {})", ::getuid());
  // Ids the cases need, made first through the tools themselves.
  const json invitation = ok("carol", "invitation_create", {{"email", "New@Example.com"}, {"role", "member"}});
  ASSERT_TRUE(invitation.contains("token")) << invitation.dump();
  EXPECT_TRUE(invitation["link"].is_null()) << invitation.dump();
  EXPECT_EQ(invitation["invitation"]["email"], "new@example.com");
  const std::int64_t invitation_id = invitation["invitation"]["id"];
  const json agent = ok("carol", "agent_identity_set", {{"kind", "tailnet"}, {"subject", "tag:ci"}, {"role", "member"}});
  const std::int64_t agent_id = agent["identity"]["id"];

  kyv_test::TempDir keys;
  const auto key = keys.path() / "id";
  ASSERT_EQ(kyv_test::run_command(fmt::format("ssh-keygen -q -t ed25519 -N '' -C bob@laptop -f {}", key.string())).status, 0);
  std::string line;
  std::getline(std::ifstream(key.string() + ".pub"), line);
  const std::string fingerprint = kyv_test::run_command(fmt::format("ssh-keygen -lf {}.pub", key.string())).out;

  struct Case {
    std::string who;
    std::string tool;
    json args;
    int status;
    // A member path that the answer must hold, with its value, or the
    // refusal's message.
    std::string path;
    json want;
  };
  const std::string bob = std::to_string(people.bob);
  const std::vector<Case> cases = {
      {"ada", "whoami", json::object(), 200, "/user/email", "ada@example.com"},
      {"bob", "whoami", json::object(), 200, "/memberships/0/role", "member"},
      {"local", "whoami", json::object(), 200, "/user/name", local},
      {"local", "whoami", json::object(), 200, "/platform_admin", true},
      {"local", "whoami", json::object(), 200, "/user/id", 0},
      {"anon", "whoami", json::object(), 403, "", kSignIn},
      {"root", "whoami", json::object(), 200, "/superadmin/source", "token:ops"},
      {"root", "user_list", json::object(), 200, "/users/0/email", "ada@example.com"},
      {"root", "token_create", {{"name", "x"}, {"org", "default"}}, 403, "",
       "a token cannot mint tokens: create one from a signed-in browser session (Account, API tokens), or on the host "
       "with `kyv token create`"},
      {"ada", "whoami", {{"bogus", 1}}, 400, "", "bad arguments: unknown argument `bogus`; expected one of `org`"},
      {"ada", "user_list", json::object(), 200, "/users/4/email", "erin@example.com"},
      {"bob", "user_list", json::object(), 403, "", "user_list is for platform admins"},
      {"ada", "user_update", {{"id", people.dan}, {"platform_admin", true}}, 200, "/user/platform_admin", true},
      {"ada", "user_update", {{"id", people.ada}, {"disabled", true}}, 403, "",
       "you cannot disable yourself or drop your own platform admin role; ask another platform admin"},
      {"bob", "user_update", {{"id", people.dan}, {"disabled", true}}, 403, "", "user_update is for platform admins"},
      {"bob", "member_list", json::object(), 200, "/members/0/user/email", "bob@example.com"},
      {"bob", "member_list", {{"org", "other"}}, 404, "", "org other not found"},
      // A non-member learns nothing of which orgs exist.
      {"bob_session", "member_list", {{"org", "acme"}}, 404, "", "org acme not found"},
      {"bob_session", "invitation_create", {{"org", "acme"}, {"email", "x@example.com"}}, 403, "",
       "inviting to org acme needs owner or admin"},
      {"bob_session", "invitation_create", {{"org", "ghost"}, {"email", "x@example.com"}}, 403, "",
       "inviting to org ghost needs owner or admin"},
      {"ada", "invitation_create", {{"org", "ghost"}, {"email", "x@example.com"}}, 404, "", "org ghost not found"},
      {"ada", "invitation_create", {{"org", "acme"}, {"email", "x@example.com"}}, 200, "/invitation/org", "acme"},
      {"carol", "member_update", {{"user_id", people.bob}, {"role", "viewer"}}, 200, "/role", "viewer"},
      {"carol", "member_update", {{"user_id", people.dan}, {"role", "member"}}, 404, "",
       fmt::format("member {} not found", people.dan)},
      {"carol", "member_update", {{"user_id", people.bob}, {"role", "owner"}}, 403, "",
       "only an owner can change an owner, or make one, in org default"},
      {"bob", "member_update", {{"user_id", people.carol}, {"role", "viewer"}}, 403, "",
       "managing org default needs owner or admin"},
      {"ada", "member_update", {{"user_id", people.dan}, {"role", "viewer"}}, 200, "/user_id", people.dan},
      {"carol_read", "member_remove", {{"user_id", people.erin}}, 403, "",
       "this token's scopes (read) do not cover member_remove"},
      {"carol", "member_remove", {{"user_id", people.erin}}, 200, "/removed", true},
      {"carol", "member_remove", {{"user_id", people.erin}}, 404, "", fmt::format("member {} not found", people.erin)},
      {"carol", "invitation_list", json::object(), 200, "/invitations/0/email", "new@example.com"},
      {"bob", "invitation_list", json::object(), 403, "", "managing org default needs owner or admin"},
      {"bob", "invitation_create", {{"email", "x@example.com"}}, 403, "", "inviting to org default needs owner or admin"},
      {"carol", "invitation_create", {{"email", "x@example.com"}, {"role", "owner"}}, 403, "",
       "you cannot invite someone as owner in org default"},
      {"bob", "invitation_revoke", {{"id", invitation_id}}, 403, "", "managing org default needs owner or admin"},
      {"carol", "invitation_revoke", {{"id", invitation_id}}, 200, "/revoked", true},
      {"carol", "invitation_revoke", {{"id", invitation_id}}, 404, "",
       fmt::format("invitation {} not found", invitation_id)},
      {"carol", "agent_identity_list", json::object(), 200, "/identities/0/subject", "tag:ci"},
      {"bob", "agent_identity_list", {{"org", "nope"}}, 404, "", "org nope not found"},
      {"carol", "agent_identity_set", {{"kind", "tailnet"}, {"subject", "tag:x"}, {"role", "owner"}}, 403, "",
       "you cannot map an identity to owner in org default"},
      {"carol", "agent_identity_set", {{"kind", "tailnet"}, {"subject", "tag:x"}, {"role", "member"}, {"extra", 1}},
       400, "", "bad arguments: unknown argument `extra`"},
      {"bob", "agent_identity_remove", {{"id", agent_id}}, 403, "", "managing org default needs owner or admin"},
      {"carol", "agent_identity_remove", {{"id", agent_id}}, 200, "/removed", true},
      {"bob", "token_list", json::object(), 200, "/tokens/0/name", "bob"},
      {"carol", "token_list", {{"org_wide", true}}, 200, "/tokens/0/user/email", "bob@example.com"},
      {"bob", "token_list", {{"org_wide", true}}, 403, "", "managing org default needs owner or admin"},
      {"bob", "token_list", {{"all_orgs", true}}, 403, "",
       "token_list on another user's account, or every org's, is for platform admins"},
      {"ada", "token_list", {{"all_orgs", true}}, 200, "/tokens/0/name", "ada"},
      {"bob", "token_create", {{"name", "more"}, {"org", "default"}}, 403, "",
       "a token cannot mint tokens: create one from a signed-in browser session (Account, API tokens), or on the host "
       "with `kyv token create`"},
      {"local", "token_create", {{"name", "more"}}, 403, "",
       "a tailnet or Access agent identity has no tokens of its own: create one from a signed-in browser session, or "
       "on the host with `kyv token create`"},
      {"bob_session", "token_create", {{"name", "x"}}, 403, "",
       "a token without an org needs a platform admin; pass an org"},
      {"bob_session", "token_create", {{"name", "more"}, {"superadmin", true}}, 403, "",
       "superadmin tokens are minted on the host only: kyv token create NAME --superadmin"},
      {"bob", "token_revoke", {{"id", people.carol_token}}, 404, "",
       fmt::format("token {} not found", people.carol_token)},
      {"carol_read", "ssh_key_add", {{"public_key", line}}, 403, "",
       "this token's scopes (read) do not cover ssh_key_add"},
      {"local", "ssh_key_add", {{"public_key", line}}, 403, "",
       "a superadmin without a kyv account has no SSH keys of its own"},
      {"bob", "ssh_key_add", {{"public_key", line}, {"name", "laptop"}}, 200, "/ssh_key/name", "laptop"},
      {"bob", "ssh_key_list", json::object(), 200, "/ssh_keys/0/name", "laptop"},
      {"bob", "ssh_key_list", {{"user", people.ada}}, 403, "",
       "ssh_key_list on another user's account, or every org's, is for platform admins"},
      {"ada", "ssh_key_list", {{"user", people.bob}}, 200, "/ssh_keys/0/name", "laptop"},
      {"ada", "ssh_key_list", json::object(), 200, "/ssh_keys", json::array()},
      {"bob", "ssh_key_remove", {{"id", 9999}}, 404, "", "SSH key 9999 not found"},
      {"bob", "ssh_key_remove", {{"id", 1}, {"user", people.carol}}, 403, "",
       "ssh_key_remove on another user's account, or every org's, is for platform admins"},
      {"ada", "ssh_key_remove", {{"id", 1}, {"user", people.bob}}, 200, "/user", people.bob},
      {"bob", "ssh_key_list", json::object(), 200, "/ssh_keys", json::array()},
      {"bob_session", "session_list", json::object(), 200, "/sessions/0/current", true},
      {"anon", "session_list", json::object(), 403, "", kSignIn},
      {"carol", "session_revoke", {{"id", people.bob_session}}, 404, "",
       fmt::format("session {} not found", people.bob_session)},
      {"bob", "session_revoke", {{"id", people.bob_session}}, 200, "/revoked", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.tool + " " + c.args.dump());
    Answer a = call(c.who, c.tool, c.args);
    ASSERT_EQ(a.status, c.status) << a.body.dump();
    if (c.status == 200) {
      const json& r = a.body["result"];
      const json::json_pointer ptr(c.path);
      ASSERT_TRUE(r.contains(ptr)) << r.dump();
      EXPECT_EQ(r[ptr], c.want) << r.dump();
    } else {
      const std::string m = a.body["message"];
      EXPECT_NE(m.find(c.want.get<std::string>()), std::string::npos) << m;
    }
  }

  // The key the tool stored is the one ssh-keygen fingerprints.
  const json added = ok("bob", "ssh_key_add", {{"public_key", line}});
  EXPECT_NE(fingerprint.find(added["ssh_key"]["fingerprint"].get<std::string>()), std::string::npos)
      << fingerprint << " " << added.dump();

  // A session mints a token that then works as a bearer; its owner revokes it.
  const json minted = ok("ada_session", "token_create", {{"name", "cli"}, {"expires", "30d"}, {"scopes", {"read"}}});
  const std::string secret = minted["token"];
  ASSERT_TRUE(secret.starts_with("kyv_tok_")) << minted.dump();
  people.header["minted"] = "Authorization: Bearer " + secret;
  EXPECT_EQ(ok("minted", "whoami")["auth"]["kind"], "api_token");
  EXPECT_EQ(call("minted", "token_revoke", {{"id", minted["info"]["id"]}}).status, 403);
  EXPECT_EQ(ok("ada", "token_revoke", {{"id", minted["info"]["id"]}})["revoked"], true);
  EXPECT_EQ(call("minted", "whoami", json::object()).status, 401);

  // The revoked session no longer signs anyone in.
  EXPECT_EQ(call("bob_session", "whoami", json::object()).status, 401);
  // The member a platform admin added by id.
  EXPECT_EQ(ok("carol", "member_list")["members"].size(), 3u);
}

TEST_F(AccountTools, TheMcpClientCallsThemWithTheirSchemasAndAnnotations) {
  auto mcp = [&](const std::string& header, const json& calls) {
    std::string headers = daemon_test::shell_quote(header);
    if (header.starts_with("Cookie:")) headers += " 'X-Kyv-Csrf: 1'";
    auto r = kyv_test::run_command(fmt::format("cd {} && node call.mjs http://127.0.0.1:{}/mcp {} {} 2>&1",
                                               daemon_test::sdk_dir().string(), serve.port(),
                                               daemon_test::shell_quote(calls.dump()), headers));
    EXPECT_EQ(r.status, 0) << r.out;
    auto at = r.out.rfind("{\"tools\"");
    return at == std::string::npos ? json() : json::parse(r.out.substr(at));
  };
  const json out = mcp(people.header["ada_session"],
                       {{{"name", "whoami"}},
                        {{"name", "token_create"}, {"arguments", {{"name", "mcp"}, {"org", "default"}}}},
                        {{"name", "user_list"}, {"arguments", {{"nope", true}}}}});
  ASSERT_TRUE(out.is_object());
  std::map<std::string, json> listed;
  for (const auto& t : out["tools"]) listed[t["name"]] = t;
  struct Want {
    const char* tool;
    bool read_only;
    bool destructive;
  };
  for (const Want& w : std::vector<Want>{{"whoami", true, false}, {"user_list", true, false}, {"user_update", false, false},
                                         {"member_list", true, false}, {"member_update", false, false},
                                         {"member_remove", false, true}, {"invitation_list", true, false},
                                         {"invitation_create", false, false}, {"invitation_revoke", false, true},
                                         {"agent_identity_list", true, false}, {"agent_identity_set", false, false},
                                         {"agent_identity_remove", false, true}, {"token_list", true, false},
                                         {"token_create", false, false}, {"token_revoke", false, true},
                                         {"ssh_key_list", true, false}, {"ssh_key_add", false, false},
                                         {"ssh_key_remove", false, true}, {"session_list", true, false},
                                         {"session_revoke", false, true}}) {
    SCOPED_TRACE(w.tool);
    ASSERT_TRUE(listed.contains(w.tool));
    const json& t = listed[w.tool];
    EXPECT_EQ(t["annotations"].value("readOnlyHint", false), w.read_only);
    EXPECT_EQ(t["annotations"].value("destructiveHint", false), w.destructive);
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(t["inputSchema"]["properties"]["org"]["type"], "string");
  }
  const json& results = out["results"];
  ASSERT_EQ(results.size(), 3u) << out.dump();
  EXPECT_EQ(results[0]["isError"], false);
  EXPECT_EQ(results[0]["structuredContent"]["user"]["email"], "ada@example.com");
  EXPECT_EQ(results[0]["structuredContent"]["auth"]["kind"], "session");
  EXPECT_EQ(results[1]["isError"], false) << results[1].dump();
  const std::string token = results[1]["structuredContent"]["token"];
  EXPECT_TRUE(token.starts_with("kyv_tok_"));
  EXPECT_EQ(results[2]["isError"], true);
  EXPECT_NE(results[2]["content"][0]["text"].get<std::string>().find("unknown argument `nope`"), std::string::npos)
      << results[2].dump();

  // The minted token calls whoami over MCP; a member is refused what only
  // an admin may see.
  const json as_token = mcp("Authorization: Bearer " + token, {{{"name", "whoami"}}});
  ASSERT_TRUE(as_token.is_object());
  EXPECT_EQ(as_token["results"][0]["structuredContent"]["auth"]["kind"], "api_token");
  const json as_bob = mcp(people.header["bob"], {{{"name", "invitation_list"}}, {{"name", "user_list"}}});
  ASSERT_TRUE(as_bob.is_object());
  EXPECT_EQ(as_bob["results"][0]["isError"], true);
  EXPECT_EQ(as_bob["results"][0]["content"][0]["text"], "forbidden: managing org default needs owner or admin");
  EXPECT_EQ(as_bob["results"][1]["content"][0]["text"], "forbidden: user_list is for platform admins");
}

}  // namespace
