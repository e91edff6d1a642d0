// The account operations over a real store: who may do what, with the
// exact refusals, and the answers' shapes.
#include "kyv_server/auth/ops.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "fixture.h"
#include "process.h"

namespace kyv_server::auth::test {
namespace {

using nlohmann::json;

const std::string kWorkspace = "a workspace token has no reach into accounts, members, invitations, tokens or keys";
const std::string kScopes = "this token's scopes do not cover changing accounts, tokens or members (it needs admin)";
const std::string kPlatform = "this is for platform admins";
const std::string kOwnerRule = "only an owner can change an owner, or make one, in org acme";
const std::string kManage = "managing org acme needs owner or admin";
const std::string kNoOrg = "org acme not found";
const std::string kMint =
    "a token cannot mint tokens: create one from a signed-in browser session (Account, API tokens), or on the host "
    "with `kyv token create`";
const std::string kAgentMint =
    "a tailnet or Access agent identity has no tokens of its own: create one from a signed-in browser session, or on "
    "the host with `kyv token create`";

struct Ops : StoreFixture {
  OrgId acme = OrgId::parse("acme");
  User root, owner, admin, member, viewer, outsider;

  void SetUp() override {
    StoreFixture::SetUp();
    root = make_user("root@example.com", true);
    owner = make_user("owner@example.com");
    admin = make_user("admin@example.com");
    member = make_user("member@example.com");
    viewer = make_user("viewer@example.com");
    outsider = make_user("outsider@example.com");
    store->set_member(acme, owner.id, Role::Owner);
    store->set_member(acme, admin.id, Role::Admin);
    store->set_member(acme, member.id, Role::Member);
    store->set_member(acme, viewer.id, Role::Viewer);
  }

  // The principal of a user signed in some way, as the store would build it.
  Principal as(const User& u, PrincipalKind kind = PrincipalKind{PrincipalKind::Session{1}}) {
    Principal p;
    p.user = store->user(u.id);
    for (const auto& m : store->memberships(u.id)) p.memberships.emplace_back(m.org, m.role);
    p.platform_admin = p.user.platform_admin;
    p.kind = std::move(kind);
    return p;
  }
  Principal token(const User& u, std::vector<std::string> scopes, std::optional<OrgId> org = std::nullopt) {
    return as(u, PrincipalKind{PrincipalKind::ApiToken{9, "t", std::move(org), std::move(scopes)}});
  }
  Principal superadmin_by(SuperadminSource src) {
    Principal p;
    p.user.id = 0;
    p.platform_admin = true;
    p.kind.v = PrincipalKind::Superadmin{std::move(src)};
    return p;
  }
};

// What `f` throws as "kind: message", or "" when it succeeds.
std::string outcome(const std::function<void()>& f) {
  try {
    f();
  } catch (const AuthError& e) {
    return e.message();
  }
  return "";
}

TEST_F(Ops, PermissionMatrix) {
  const auto ws = Principal::workspace(acme, "dev", Role::Owner);
  const auto root_s = as(root);
  const auto owner_s = as(owner);
  const auto admin_s = as(admin);
  const auto member_s = as(member);
  const auto viewer_s = as(viewer);
  const auto outsider_s = as(outsider);
  const auto root_read = token(root, {"read"});
  const auto admin_read = token(admin, {"read"}, acme);
  const auto admin_full = token(admin, {"admin"}, acme);
  const auto agent = Principal::agent("tailnet:bot", {{acme, Role::Admin}});
  const auto tailnet_sa = superadmin_by(SuperadminSource{SuperadminSource::Tailnet{"ops@x", "n", {}}});
  const auto token_sa = superadmin_by(SuperadminSource{SuperadminSource::Token{3, "break-glass"}});
  auto& s = *store;
  ops::NewToken nt{"ci", acme, std::nullopt, {}, false};
  ops::NewToken platform_nt{"ci", std::nullopt, std::nullopt, {}, false};
  ops::NewToken sa_nt{"ci", acme, std::nullopt, {}, true};
  ops::NewAgentIdentity as_admin{AgentKind::Tailnet, "bot@github", Role::Admin, std::nullopt, std::nullopt};
  ops::NewAgentIdentity as_owner{AgentKind::Tailnet, "bot@github", Role::Owner, std::nullopt, std::nullopt};

  struct Row {
    const char* what;
    std::function<void()> op;
    std::string want;
  } rows[] = {
      // Identity and users.
      {"workspace: me", [&] { ops::me(s, ws); }, ""},
      {"workspace: users", [&] { ops::users(s, ws); }, kWorkspace},
      {"workspace: members", [&] { ops::members(s, ws, acme); }, kWorkspace},
      {"workspace: invite", [&] { ops::invite(s, ws, acme, "x@y.z", std::nullopt, std::nullopt); }, kWorkspace},
      {"workspace: tokens", [&] { ops::tokens(s, ws, std::nullopt); }, kWorkspace},
      {"workspace: sessions", [&] { ops::sessions(s, ws); }, kWorkspace},
      {"workspace: ssh keys", [&] { ops::ssh_keys(s, ws); }, kWorkspace},
      {"workspace: agent identities", [&] { ops::agent_identities(s, ws, acme, {}); }, kWorkspace},
      {"member: users", [&] { ops::users(s, member_s); }, kPlatform},
      {"read token of a platform admin: users", [&] { ops::users(s, root_read); }, ""},
      {"read token: update user", [&] { ops::update_user(s, root_read, member.id, {true, std::nullopt}); }, kScopes},
      {"admin: update user", [&] { ops::update_user(s, admin_s, member.id, {true, std::nullopt}); }, kPlatform},
      {"self: disable", [&] { ops::update_user(s, root_s, root.id, {true, std::nullopt}); },
       "you cannot disable yourself or drop your own platform admin role; ask another platform admin"},
      {"self: drop admin", [&] { ops::update_user(s, root_s, root.id, {std::nullopt, false}); },
       "you cannot disable yourself or drop your own platform admin role; ask another platform admin"},
      {"self: enable and grant", [&] { ops::update_user(s, root_s, root.id, {false, true}); }, ""},
      {"missing user", [&] { ops::update_user(s, root_s, 999, {true, std::nullopt}); }, "user 999 not found"},
      // Members.
      {"viewer: members", [&] { ops::members(s, viewer_s, acme); }, ""},
      {"read token: members", [&] { ops::members(s, admin_read, acme); }, ""},
      {"outsider: members", [&] { ops::members(s, outsider_s, acme); }, kNoOrg},
      {"outsider: set role", [&] { ops::set_role(s, outsider_s, acme, member.id, Role::Viewer); }, kNoOrg},
      {"outsider: remove", [&] { ops::remove_member(s, outsider_s, acme, member.id); }, kNoOrg},
      {"outsider: invitations", [&] { ops::invitations(s, outsider_s, acme); }, kNoOrg},
      {"outsider: revoke invitation", [&] { ops::revoke_invitation(s, outsider_s, acme, 1); }, kNoOrg},
      {"outsider: invite", [&] { ops::invite(s, outsider_s, acme, "x@y.z", std::nullopt, std::nullopt); },
       "inviting to org acme needs owner or admin"},
      {"member: set role", [&] { ops::set_role(s, member_s, acme, viewer.id, Role::Member); }, kManage},
      {"viewer: remove another", [&] { ops::remove_member(s, viewer_s, acme, member.id); }, kManage},
      {"viewer: invitations", [&] { ops::invitations(s, viewer_s, acme); }, kManage},
      {"read token: set role", [&] { ops::set_role(s, admin_read, acme, viewer.id, Role::Member); }, kScopes},
      {"read token: remove", [&] { ops::remove_member(s, admin_read, acme, viewer.id); }, kScopes},
      {"read token: invite", [&] { ops::invite(s, admin_read, acme, "x@y.z", std::nullopt, std::nullopt); }, kScopes},
      {"read token: revoke invitation", [&] { ops::revoke_invitation(s, admin_read, acme, 1); }, kScopes},
      {"read token: invitations", [&] { ops::invitations(s, admin_read, acme); }, ""},
      {"admin: make owner", [&] { ops::set_role(s, admin_s, acme, member.id, Role::Owner); }, kOwnerRule},
      {"admin: change the owner", [&] { ops::set_role(s, admin_s, acme, owner.id, Role::Admin); }, kOwnerRule},
      {"admin: remove the owner", [&] { ops::remove_member(s, admin_s, acme, owner.id); }, kOwnerRule},
      {"admin: invite an owner", [&] { ops::invite(s, admin_s, acme, "x@y.z", Role::Owner, std::nullopt); },
       "you cannot invite someone as owner in org acme"},
      {"admin: add an outsider by id", [&] { ops::set_role(s, admin_s, acme, outsider.id, Role::Member); },
       "member " + std::to_string(outsider.id) + " not found"},
      {"owner: add an outsider by id", [&] { ops::set_role(s, owner_s, acme, outsider.id, Role::Member); },
       "member " + std::to_string(outsider.id) + " not found"},
      {"admin: viewer to admin", [&] { ops::set_role(s, admin_s, acme, viewer.id, Role::Admin); }, ""},
      {"full token: member to viewer", [&] { ops::set_role(s, admin_full, acme, member.id, Role::Viewer); }, ""},
      {"owner: the only owner steps down", [&] { ops::set_role(s, owner_s, acme, owner.id, Role::Admin); },
       "cannot demote the last owner of org acme; make someone else owner first"},
      {"owner: invite an owner", [&] { ops::invite(s, owner_s, acme, "x@y.z", Role::Owner, std::nullopt); }, ""},
      {"remove one not in the org", [&] { ops::remove_member(s, owner_s, acme, outsider.id); },
       "member " + std::to_string(outsider.id) + " not found"},
      {"revoke a missing invitation", [&] { ops::revoke_invitation(s, owner_s, acme, 4242); },
       "invitation 4242 not found"},
      {"platform admin: invite to a missing org",
       [&] { ops::invite(s, root_s, OrgId::parse("ghost"), "x@y.z", std::nullopt, std::nullopt); },
       "org ghost not found"},
      {"outsider: invite to a missing org",
       [&] { ops::invite(s, outsider_s, OrgId::parse("ghost"), "x@y.z", std::nullopt, std::nullopt); },
       "inviting to org ghost needs owner or admin"},
      {"platform admin: invite to the default org",
       [&] { ops::invite(s, root_s, OrgId::default_org(), "x@y.z", std::nullopt, std::nullopt); }, ""},
      {"invite a non-address", [&] { ops::invite(s, owner_s, acme, "nobody", std::nullopt, std::nullopt); },
       "\"nobody\" is not an email address"},
      // Tokens.
      {"superadmin flag first, even for a workspace", [&] { ops::create_token(s, ws, sa_nt); },
       "superadmin tokens are minted on the host only: kyv token create NAME --superadmin"},
      {"read token mints", [&] { ops::create_token(s, admin_read, nt); }, kScopes},
      {"admin token mints", [&] { ops::create_token(s, admin_full, nt); }, kMint},
      {"unscoped token mints", [&] { ops::create_token(s, token(admin, {}), nt); }, kMint},
      {"superadmin token mints", [&] { ops::create_token(s, token_sa, nt); }, kMint},
      {"agent mints", [&] { ops::create_token(s, agent, nt); }, kAgentMint},
      {"tailnet superadmin mints", [&] { ops::create_token(s, tailnet_sa, nt); },
       "a superadmin without a kyv account has no tokens of its own"},
      {"outsider pins acme", [&] { ops::create_token(s, outsider_s, nt); }, "you are not a member of org acme"},
      {"member without an org", [&] { ops::create_token(s, member_s, platform_nt); },
       "a token without an org needs a platform admin; pass an org"},
      {"platform admin without an org", [&] { ops::create_token(s, root_s, platform_nt); }, ""},
      {"viewer pins acme", [&] { ops::create_token(s, viewer_s, nt); }, ""},
      {"bad lifetime", [&] { ops::create_token(s, viewer_s, {"ci", acme, "2w", {}, false}); },
       "invalid duration unit in \"2w\" (ms, s, m, h, d)"},
      {"member: all tokens", [&] { ops::all_tokens(s, member_s); }, kPlatform},
      {"viewer: org tokens", [&] { ops::org_tokens(s, viewer_s, acme); }, kManage},
      {"admin: org tokens", [&] { ops::org_tokens(s, admin_s, acme); }, ""},
      // SSH keys and agent identities.
      {"read token: add key", [&] { ops::add_ssh_key(s, admin_read, "ssh-ed25519 AAAA", std::nullopt); }, kScopes},
      {"tailnet superadmin: add key", [&] { ops::add_ssh_key(s, tailnet_sa, "ssh-ed25519 AAAA", std::nullopt); },
       "a superadmin without a kyv account has no SSH keys of its own"},
      {"member: another's keys", [&] { ops::user_ssh_keys(s, member_s, viewer.id); }, kPlatform},
      {"platform admin: a missing user's keys", [&] { ops::user_ssh_keys(s, root_s, 999); }, "user 999 not found"},
      {"member: delete another's key", [&] { ops::delete_user_ssh_key(s, member_s, viewer.id, 1); }, kPlatform},
      {"platform admin: delete a missing key", [&] { ops::delete_user_ssh_key(s, root_s, viewer.id, 77); },
       "SSH key 77 not found"},
      {"outsider: agent identities", [&] { ops::agent_identities(s, outsider_s, acme, {}); }, kNoOrg},
      {"viewer: set identity", [&] { ops::set_agent_identity(s, viewer_s, acme, as_admin); }, kManage},
      {"read token: set identity", [&] { ops::set_agent_identity(s, admin_read, acme, as_admin); }, kScopes},
      {"admin: identity as owner", [&] { ops::set_agent_identity(s, admin_s, acme, as_owner); },
       "you cannot map an identity to owner in org acme"},
      {"owner: identity as owner", [&] { ops::set_agent_identity(s, owner_s, acme, as_owner); },
       "an agent identity is a viewer, member or admin: never an owner"},
      {"admin: identity as admin", [&] { ops::set_agent_identity(s, admin_s, acme, as_admin); }, ""},
      {"remove a missing identity", [&] { ops::remove_agent_identity(s, admin_s, acme, 555); },
       "agent identity 555 not found"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome(r.op), r.want) << r.what;
}

TEST_F(Ops, MeForEveryKind) {
  auto m = ops::me(*store, as(admin));
  EXPECT_EQ(m["auth"], as(admin).kind.to_json());
  EXPECT_EQ(m["memberships"], json::parse(R"([{"org":"acme","role":"admin"}])"));
  EXPECT_EQ(m["orgs"], json::parse(R"(["acme"])"));
  EXPECT_EQ(m["platform_admin"], false);
  EXPECT_TRUE(m["superadmin"].is_null());
  EXPECT_EQ(m["user"]["email"], "admin@example.com");
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"auth", "memberships", "orgs", "platform_admin", "superadmin", "user"}));

  // A platform admin sees every org of the store, or the lister's.
  store->ensure_org(OrgId::parse("zeta"));
  EXPECT_EQ(ops::me(*store, as(root))["orgs"], json::parse(R"(["acme","zeta"])"));
  EXPECT_EQ(ops::me(*store, as(root), [] { return ops::OrgListing{{OrgId::parse("zeta"), OrgId::parse("b")}, {}}; })["orgs"],
            json::parse(R"(["b","zeta"])"));
  // A member's orgs narrowed to those that exist.
  m = ops::me(*store, as(admin), [] { return ops::OrgListing{{OrgId::parse("zeta")}, {}}; });
  EXPECT_EQ(m["memberships"], json::array());
  EXPECT_EQ(m["orgs"], json::array());

  // A server that did not answer is named to the callers it holds an org
  // of, its orgs listed all the same.
  const auto listing = [&] {
    return ops::OrgListing{{acme, OrgId::parse("far"), OrgId::parse("zeta")},
                           {{"s1", "reach server s1 (10.0.0.9:7443) failed: timed out", {acme}},
                            {"s2", "unreachable", {OrgId::parse("far")}}}};
  };
  m = ops::me(*store, as(root), listing);
  EXPECT_EQ(m["orgs"], json::parse(R"(["acme","far","zeta"])"));
  EXPECT_EQ(m["unreachable"], json::parse(R"([{"server":"s1","error":"reach server s1 (10.0.0.9:7443) failed: timed out"},
                                              {"server":"s2","error":"unreachable"}])"));
  m = ops::me(*store, as(admin), listing);
  EXPECT_EQ(m["memberships"], json::parse(R"([{"org":"acme","role":"admin"}])"));
  EXPECT_EQ(m["unreachable"], json::parse(R"([{"server":"s1","error":"reach server s1 (10.0.0.9:7443) failed: timed out"}])"));
  m = ops::me(*store, as(outsider), listing);
  EXPECT_FALSE(m.contains("unreachable")) << m;

  // A failing lister is written once and the store answers.
  ::testing::internal::CaptureStderr();
  m = ops::me(*store, as(root), []() -> ops::OrgListing {
    throw kyv_core::error::Error::protocol("incusd is down");
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "kyv serve: whoami: listing orgs: protocol: incusd is down; using the identity store's\n");
  EXPECT_EQ(m["orgs"], json::parse(R"(["acme","zeta"])"));

  auto sa = superadmin_by(SuperadminSource{SuperadminSource::Tailnet{"ops@x", "n", {}}});
  m = ops::me(*store, sa);
  EXPECT_EQ(m["superadmin"]["account"], false);
  EXPECT_EQ(m["superadmin"]["source"], sa.kind.get<PrincipalKind::Superadmin>()->source.label());
  EXPECT_EQ(m["superadmin"]["via"], sa.kind.get<PrincipalKind::Superadmin>()->source.to_json());
  EXPECT_EQ(m["platform_admin"], true);

  auto ws = Principal::workspace(acme, "dev", Role::Member);
  m = ops::me(*store, ws);
  EXPECT_TRUE(m["superadmin"].is_null());
  EXPECT_EQ(m["auth"], ws.kind.to_json());
}

TEST_F(Ops, UsersAndMembersCarryActivity) {
  auto sess = store->start_session(member.id, {});
  auto us = ops::users(*store, as(root))["users"];
  ASSERT_EQ(us.size(), 6u);
  EXPECT_EQ(us[0]["email"], "root@example.com");
  EXPECT_TRUE(us[0]["last_active"].is_null());
  EXPECT_EQ(us[0]["memberships"], json::array());
  EXPECT_EQ(us[3]["email"], "member@example.com");
  EXPECT_EQ(us[3]["last_active"], now());
  EXPECT_EQ(us[3]["memberships"], json::parse(R"([{"org":"acme","role":"member"}])"));
  EXPECT_EQ(us[3].count("password_hash"), 0u);

  auto ms = ops::members(*store, as(viewer), acme)["members"];
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0]["user"]["email"], "admin@example.com");  // by email
  EXPECT_EQ(ms[1]["role"], "member");
  EXPECT_EQ(ms[1]["last_active"], now());
  EXPECT_TRUE(ms[0]["last_active"].is_null());
}

TEST_F(Ops, UpdateUserOrderAndTheLastAdmin) {
  auto other = make_user("other-admin@example.com", true);
  auto sa = superadmin_by(SuperadminSource{SuperadminSource::Dev{"dev@x"}});
  // Nothing asked, nothing changed.
  EXPECT_EQ(ops::update_user(*store, as(root), other.id, {})["user"]["platform_admin"], true);
  // Both at once: admin dropped first, then disabled (its sessions end).
  store->start_session(other.id, {});
  auto u = ops::update_user(*store, as(root), other.id, {true, false})["user"];
  EXPECT_EQ(u["platform_admin"], false);
  EXPECT_EQ(u["disabled"], true);
  EXPECT_EQ(count("sessions WHERE user_id = " + std::to_string(other.id)), 0);
  // Root is now the only enabled platform admin.
  EXPECT_EQ(outcome([&] { ops::update_user(*store, sa, root.id, {true, std::nullopt}); }),
            "root@example.com is the last enabled platform admin; make someone else one first");
  EXPECT_EQ(outcome([&] { ops::update_user(*store, sa, root.id, {std::nullopt, false}); }),
            "root@example.com is the last enabled platform admin; make someone else one first");
  // A user who is not a platform admin is disabled without counting.
  EXPECT_EQ(outcome([&] { ops::update_user(*store, sa, member.id, {true, std::nullopt}); }), "");
}

TEST_F(Ops, TwoAdminsDemotingEachOtherAtOnceLeaveOne) {
  auto other = make_user("other-admin@example.com", true);
  const std::int64_t ids[] = {root.id, other.id};
  const auto path = db_path();
  for (int round = 0; round < 3; ++round) {
    store->set_platform_admin(other.id, true);
    store->set_platform_admin(root.id, true);
    const auto codes = in_processes(2, [&](int i) {
      auto s = AuthStore::open_with(path, cheap_config());
      Principal me;
      me.user = s->user(ids[i]);
      me.platform_admin = true;
      me.kind.v = PrincipalKind::Session{1};
      try {
        ops::update_user(*s, me, ids[1 - i], {std::nullopt, false});
        return 0;
      } catch (const AuthError& e) {
        return e.kind() == AuthError::Kind::Conflict ? 1 : 2;
      }
    });
    std::vector<int> sorted = codes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1}));
    EXPECT_EQ(count("users WHERE platform_admin = 1 AND disabled = 0"), 1);
  }
}

TEST_F(Ops, PlatformAdminsAddByIdAndOthersLeave) {
  EXPECT_EQ(ops::set_role(*store, as(root), acme, outsider.id, Role::Viewer),
            json::parse(R"({"role":"viewer","user_id":)" + std::to_string(outsider.id) + "}"));
  EXPECT_EQ(store->role_of(outsider.id, acme), Role::Viewer);
  // A viewer leaves by itself; its tokens pinned to the org go with it.
  store->create_api_token_scoped(viewer.id, acme, "v", std::nullopt, {});
  ops::remove_member(*store, as(viewer), acme, viewer.id);
  EXPECT_FALSE(store->role_of(viewer.id, acme));
  EXPECT_EQ(count("api_tokens WHERE user_id = " + std::to_string(viewer.id)), 0);
  // The only owner cannot leave.
  EXPECT_EQ(outcome([&] { ops::remove_member(*store, as(owner), acme, owner.id); }),
            "cannot remove the last owner of org acme; make someone else owner first");
}

TEST_F(Ops, InvitationsAndTheirLink) {
  struct Row {
    std::optional<std::string> url;
    json link;
  } rows[] = {
      {std::nullopt, nullptr},
      {"https://kyv.example.com//", "https://kyv.example.com/invite#"},
      {"https://kyv.example.com", "https://kyv.example.com/invite#"},
  };
  for (const auto& r : rows) {
    auto a = ops::invite(*store, as(admin), acme, " New@Example.com ", std::nullopt, r.url);
    EXPECT_EQ(a["invitation"]["role"], "member");
    EXPECT_EQ(a["invitation"]["email"], "new@example.com");
    EXPECT_EQ(a["invitation"]["invited_by"], admin.id);
    const std::string tok = a["token"];
    EXPECT_TRUE(tok.starts_with("kyv_inv_"));
    if (r.link.is_null()) {
      EXPECT_TRUE(a["link"].is_null());
    } else {
      EXPECT_EQ(a["link"], r.link.get<std::string>() + tok);
    }
  }
  // Each invitation replaced the last for that address.
  auto list = ops::invitations(*store, as(owner), acme)["invitations"];
  ASSERT_EQ(list.size(), 1u);
  // A superadmin without an account invites as nobody.
  auto sa = superadmin_by(SuperadminSource{SuperadminSource::Dev{"dev@x"}});
  auto b = ops::invite(*store, sa, acme, "b@example.com", Role::Owner, std::nullopt);
  EXPECT_TRUE(b["invitation"]["invited_by"].is_null());
  ops::revoke_invitation(*store, as(admin), acme, b["invitation"]["id"].get<std::int64_t>());
  EXPECT_EQ(ops::invitations(*store, as(owner), acme)["invitations"].size(), 1u);
}

TEST_F(Ops, TokensAreMintedListedAndRevoked) {
  auto day = ops::create_token(*store, as(member), {"ci", acme, "90d", {"read"}, false});
  EXPECT_EQ(day["info"]["expires_at"].get<std::int64_t>() - day["info"]["created_at"].get<std::int64_t>(), 7776000);
  EXPECT_TRUE(day["token"].get<std::string>().starts_with("kyv_tok_"));
  auto never = ops::create_token(*store, as(member), {"ci2", acme, "   ", {}, false});
  EXPECT_TRUE(never["info"]["expires_at"].is_null());
  auto quick = ops::create_token(*store, as(member), {"ci3", acme, "250ms", {}, false});
  EXPECT_EQ(quick["info"]["expires_at"], quick["info"]["created_at"]);

  // The member's tokens: one pinned elsewhere and one from a platform admin.
  store->set_member(OrgId::parse("beta"), member.id, Role::Member);
  auto beta = store->create_api_token_scoped(member.id, OrgId::parse("beta"), "b", std::nullopt, {});
  EXPECT_EQ(ops::tokens(*store, as(member), std::nullopt)["tokens"].size(), 4u);
  EXPECT_EQ(ops::tokens(*store, as(member), OrgId::parse("beta"))["tokens"].size(), 1u);
  // A pinned token sees its org's tokens whatever org is asked for.
  auto pinned = token(member, {}, acme);
  EXPECT_EQ(ops::tokens(*store, pinned, OrgId::parse("beta"))["tokens"].size(), 3u);

  // The four revocation rules, one answer for refused and missing.
  auto root_tok = store->create_api_token_scoped(root.id, std::nullopt, "r", std::nullopt, {});
  auto root_pinned = store->create_api_token_scoped(root.id, acme, "ra", std::nullopt, {});
  auto own_flat = store->create_api_token_scoped(root.id, std::nullopt, "flat", std::nullopt, {});
  const auto id_of = [](const json& made) { return made["info"]["id"].get<std::int64_t>(); };
  struct Row {
    const char* what;
    Principal caller;
    std::int64_t id;
    bool revoked;
  } rows[] = {
      {"pinned token: own token of another org", pinned, beta.token.id, false},
      {"pinned token: own token of its org", pinned, id_of(never), true},
      {"pinned root token: own token without an org, yet a platform admin", token(root, {}, acme), own_flat.token.id,
       true},
      {"session: another's token without an org", as(owner), root_tok.token.id, false},
      {"owner: another's token pinned to acme", as(owner), root_pinned.token.id, true},
      {"viewer: another's token pinned to acme", as(viewer), id_of(day), false},
      {"session: own token", as(member), id_of(day), true},
      {"missing token", as(root), 99999, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string got = outcome([&] { ops::revoke_token(*store, r.caller, r.id); });
    EXPECT_EQ(got, r.revoked ? "" : "token " + std::to_string(r.id) + " not found");
    if (r.revoked) {
      EXPECT_EQ(count("api_tokens WHERE id = " + std::to_string(r.id)), 0);
    }
  }

  auto all = ops::all_tokens(*store, as(root))["tokens"];
  ASSERT_FALSE(all.empty());
  for (const auto& t : all) {
    EXPECT_TRUE(t["user"].contains("email"));
    EXPECT_EQ(t.count("hash"), 0u);
  }
  const auto pinned_here = ops::org_tokens(*store, as(admin), acme)["tokens"];
  ASSERT_FALSE(pinned_here.empty());
  for (const auto& t : pinned_here) EXPECT_EQ(t["org"], "acme");
}

TEST_F(Ops, SessionsKeysAndIdentities) {
  auto a = store->start_session(member.id, {});
  auto b = store->start_session(member.id, {});
  auto rows = ops::sessions(*store, as(member, PrincipalKind{PrincipalKind::Session{a.session.id}}))["sessions"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], b.session.id);  // newest first
  EXPECT_EQ(rows[0]["current"], false);
  EXPECT_EQ(rows[1]["current"], true);
  const auto by_token = ops::sessions(*store, token(member, {}))["sessions"];
  ASSERT_EQ(by_token.size(), 2u);
  for (const auto& r : by_token) EXPECT_EQ(r["current"], false);

  auto sa = superadmin_by(SuperadminSource{SuperadminSource::Dev{"dev@x"}});
  EXPECT_EQ(ops::ssh_keys(*store, sa), json::parse(R"({"ssh_keys":[]})"));
  const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHVybWjZpsvmbr9dhxQnL+tmeqpqW0IvKmPoSTBh5S9m";
  auto k = ops::add_ssh_key(*store, as(member), line, "   ")["ssh_key"];
  EXPECT_TRUE(k["name"].is_null() || k["name"] == "") << k;
  EXPECT_EQ(ops::ssh_keys(*store, as(member))["ssh_keys"].size(), 1u);
  EXPECT_EQ(ops::user_ssh_keys(*store, as(root), member.id)["ssh_keys"].size(), 1u);
  const auto key_id = k["id"].get<std::int64_t>();
  EXPECT_EQ(outcome([&] { ops::delete_user_ssh_key(*store, as(root), viewer.id, key_id); }),
            "SSH key " + std::to_string(key_id) + " not found");
  ops::delete_user_ssh_key(*store, as(root), member.id, key_id);
  EXPECT_EQ(ops::ssh_keys(*store, as(member))["ssh_keys"].size(), 0u);

  store->add_superadmin_identity(AgentKind::Access, "edge@example.com", "test");
  store->add_superadmin_identity(AgentKind::Tailnet, "ops@github", "test");
  agent_identities::AgentWays ways;
  ways.access_superadmins = {"edge@example.com", "Admin@Example.com"};
  ways.tailnet_superadmins = {"lead@github"};
  auto view = [&](const Principal& p, const agent_identities::AgentWays& w) {
    return ops::agent_identities(*store, p, acme, w)["available"]["reach"];
  };
  // Without a public URL and access checks the stored access identity stays out.
  auto r = view(as(admin), ways);
  EXPECT_EQ(r["access_superadmins"]["count"], 2);
  EXPECT_EQ(r["access_superadmins"]["you"], true);
  EXPECT_EQ(r["tailnet_superadmins"]["count"], 1);
  EXPECT_EQ(r["platform_admins"]["who"], json::parse(R"(["root@example.com"])"));
  ways.public_url = "https://kyv.example.com";
  ways.access = true;
  ways.tailnet_listen = {"100.64.0.1"};
  r = view(as(admin), ways);
  EXPECT_EQ(r["access_superadmins"]["count"], 2);  // the stored one repeats a configured one
  EXPECT_EQ(r["tailnet_superadmins"]["who"], json::parse(R"(["lead@github","ops@github"])"));
  // A viewer sees the counts, not the names.
  r = view(as(viewer), ways);
  EXPECT_EQ(r["tailnet_superadmins"]["count"], 2);
  EXPECT_EQ(r["tailnet_superadmins"]["who"], json::array());
  EXPECT_EQ(r["access_superadmins"]["you"], false);

  auto id = ops::set_agent_identity(*store, as(admin), acme,
                                    {AgentKind::Tailnet, "bot@github", Role::Member, "ci", std::nullopt})["identity"];
  EXPECT_EQ(id["created_by"], "admin@example.com");
  EXPECT_EQ(ops::agent_identities(*store, as(viewer), acme, ways)["identities"].size(), 1u);
  ops::remove_agent_identity(*store, as(admin), acme, id["id"].get<std::int64_t>());
  EXPECT_EQ(ops::agent_identities(*store, as(viewer), acme, ways)["identities"].size(), 0u);
}

}  // namespace
}  // namespace kyv_server::auth::test
