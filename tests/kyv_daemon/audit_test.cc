#include "kyv_daemon/audit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kyv_core/error.h"
#include "kyv_core/sqlite.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "callers.h"
#include "support/paths.h"

namespace kyv_daemon::daemon::audit {
namespace {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::server::mcp::Tool;
using nlohmann::json;
namespace t = kyv_daemon::testing;
namespace ka = kyv_server::audit;

Tool tool(std::string name, std::optional<json> ann) {
  Tool out = Tool::make(name, "", json::object(), [](json, const Caller&) { return json(); });
  out.annotations = std::move(ann);
  return out;
}

const json kReads = {{"readOnlyHint", true}};

TEST(ClassFor, FromAnnotationsAndArguments) {
  const json reveal = {{"readOnlyHint", true}, {"kyvSecretReadArg", "reveal"}};
  struct Row {
    const char* what;
    Tool tool;
    json args;
    ToolClass want;
  } rows[] = {
      {"read-only hint", tool("stack_list", kReads), json::object(), {true, false}},
      {"hint false", tool("stack_list", json{{"readOnlyHint", false}}), json::object(), {false, false}},
      {"hint given as 1", tool("stack_list", json{{"readOnlyHint", 1}}), json::object(), {false, false}},
      {"no annotations", tool("stack_list", std::nullopt), json::object(), {false, false}},
      {"annotations not an object", tool("stack_list", json::array({kReads})), json::object(), {false, false}},
      {"named secret tool without annotations", tool("secret_get", std::nullopt), json::object(), {false, true}},
      {"named secret tool marked read-only", tool("app_webhook", kReads), json::object(), {false, true}},
      {"named secret tool saying it reads none",
       tool("secret_get", json{{"readOnlyHint", true}, {"kyvSecretRead", false}}), json::object(), {false, true}},
      {"secret read flag", tool("x", json{{"readOnlyHint", true}, {"kyvSecretRead", true}}), json::object(),
       {false, true}},
      {"secret read flag as a string", tool("x", json{{"readOnlyHint", true}, {"kyvSecretRead", "true"}}),
       json::object(), {true, false}},
      {"secret arg set", tool("env_show", reveal), json{{"reveal", true}}, {false, true}},
      {"secret arg false", tool("env_show", reveal), json{{"reveal", false}}, {true, false}},
      {"secret arg a string", tool("env_show", reveal), json{{"reveal", "yes"}}, {true, false}},
      {"secret arg absent", tool("env_show", reveal), json::object(), {true, false}},
      {"arguments not an object", tool("env_show", reveal), json::array({true}), {true, false}},
      {"secret arg on a changing tool", tool("env_set", json{{"kyvSecretReadArg", "reveal"}}), json{{"reveal", true}},
       {false, true}},
  };
  for (const auto& r : rows) EXPECT_EQ(class_for(r.tool, r.args), r.want) << r.what;
}

TEST(ScopeAllows, ByScopeWordAndGlob) {
  struct Row {
    std::vector<std::string> scopes;
    std::string tool;
    bool read_only;
    bool allowed;
  } rows[] = {
      {{}, "org_delete", false, true},
      {{"read"}, "stack_list", true, true},
      {{"read"}, "stack_deploy", false, false},
      {{"deploy"}, "stack_list", true, true},
      {{"admin"}, "stack_list", true, true},
      {{"admin"}, "org_delete", false, true},
      {{"deploy"}, "stack_deploy", false, true},
      {{"deploy"}, "sandbox_stop", false, true},
      {{"deploy"}, "build_run", false, true},
      {{"deploy"}, "instance_restart", false, true},
      {{"deploy"}, "org_create", false, false},
      {{"deploy"}, "sandbox_create", false, false},
      {{"deploy"}, "stack_deploy_x", false, false},
      {{"tool:monitor_*"}, "monitor_list", true, true},
      {{"tool:monitor_*"}, "monitor_create", false, true},
      {{"tool:monitor_*"}, "sandbox_list", true, false},
      {{"tool:stack_lis?"}, "stack_list", true, true},
      {{"tool:stack"}, "stack_list", true, false},
      {{"tool:"}, "stack_list", true, false},
      {{"read", "tool:sandbox_exec"}, "sandbox_exec", false, true},
      {{"read", "tool:sandbox_exec"}, "sandbox_create", false, false},
      {{"write", "Read", "everything"}, "stack_list", true, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(scope_allows(r.scopes, r.tool, r.read_only), r.allowed)
        << r.tool << " read_only=" << r.read_only << " scopes=" << json(r.scopes).dump();
  }
}

TEST(SafeDetails, KeepsListedKeysWithPrintableValues) {
  const std::string s128(128, 'a');
  struct Row {
    const char* what;
    json args;
    json want;
  } rows[] = {
      {"the listed keys of a call",
       {{"name", "web"}, {"command", "ls"}, {"replicas", 3}, {"wait", true}, {"env", {{"A", "1"}}}},
       {{"name", "web"}, {"replicas", 3}, {"wait", true}}},
      {"128 bytes kept", {{"name", s128}}, {{"name", s128}}},
      {"129 bytes dropped", {{"name", s128 + "a"}}, json::object()},
      {"empty dropped", {{"name", ""}}, json::object()},
      {"a tab dropped", {{"name", "a\tb"}}, json::object()},
      {"U+0085 dropped", {{"name", "a\u0085b"}}, json::object()},
      {"U+007F dropped", {{"name", "a\x7f"}}, json::object()},
      {"other text kept", {{"name", "caf\u00e9 \u00a0x"}}, {{"name", "caf\u00e9 \u00a0x"}}},
      {"null, arrays and objects dropped",
       {{"org", nullptr}, {"volumes", json::array({"a"})}, {"kind", json::object()}, {"port", 8080}},
       {{"port", 8080}}},
      {"numbers and false kept", {{"duration_s", 1.5}, {"dry_run", false}, {"user_id", -3}},
       {{"duration_s", 1.5}, {"dry_run", false}, {"user_id", -3}}},
      {"secrets never kept", {{"value", "hunter2"}, {"password", "x"}, {"token", "y"}}, json::object()},
      {"arguments not an object", json::array({{{"name", "web"}}}), json::object()},
      {"no arguments", nullptr, json::object()},
  };
  for (const auto& r : rows) EXPECT_EQ(safe_details(r.args), r.want) << r.what;
}

TEST(AuditTarget, OrgToolsNameTheOrgOthersTheFirstNamingDetail) {
  struct Row {
    std::string name;
    json details;
    std::optional<std::string> want;
  } rows[] = {
      {"org_update", {{"org", "acme"}, {"name", "x"}}, "acme"},
      {"org_update", {{"name", "x"}}, std::nullopt},
      {"stack_deploy", {{"stack", "shop"}, {"name", "web"}}, "web"},
      {"stack_deploy", {{"id", 7}}, "7"},
      {"stack_deploy", {{"name", nullptr}, {"app", "a"}}, "a"},
      {"stack_deploy", {{"name", true}, {"email", "e@x"}}, "e@x"},
      {"stack_deploy", {{"environment", "prod"}, {"service", "db"}}, "db"},
      {"stack_deploy", {{"org", "acme"}, {"wait", true}}, std::nullopt},
      {"stack_deploy", json::array({"web"}), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(target(r.name, r.details), r.want) << r.name << " " << r.details.dump();
}

TEST(AuditOrg, ExplicitValidOrgElseDefaultInsideOrgsAndNoneForThePlatform) {
  struct Row {
    std::string name;
    json args;
    std::optional<std::string> want;
  } rows[] = {
      {"stack_status", json::object(), "default"},
      {"stack_status", {{"org", "acme"}}, "acme"},
      {"stack_status", {{"org", "Acme"}}, std::nullopt},
      {"stack_status", {{"org", "a b"}}, std::nullopt},
      {"stack_status", {{"org", 7}}, "default"},
      {"stack_status", nullptr, "default"},
      {"user_list", json::object(), std::nullopt},
      {"user_list", {{"org", "acme"}}, "acme"},
      {"user_list", {{"org", "Acme"}}, std::nullopt},
      {"org_create", {{"org", "gamma"}}, "gamma"},
      {"superadmin.refused", json::object(), std::nullopt},
      {"terminal.open", {{"org", "acme"}}, "acme"},
  };
  for (const auto& r : rows) EXPECT_EQ(row_org(r.name, r.args), r.want) << r.name << " " << r.args.dump();
}

struct ActorWant {
  std::string name;
  std::string kind;
  std::optional<std::int64_t> user_id = std::nullopt;
  std::optional<std::string> user_email = std::nullopt;
  std::optional<std::int64_t> token_id = std::nullopt;
  std::optional<std::string> token_name = std::nullopt;
};

void expect_actor(const ka::Actor& a, const ActorWant& w, const char* what) {
  EXPECT_EQ(a.name, w.name) << what;
  EXPECT_EQ(ka::actor_kind_text(a.kind), w.kind) << what;
  EXPECT_EQ(a.user_id, w.user_id) << what;
  EXPECT_EQ(a.user_email, w.user_email) << what;
  EXPECT_EQ(a.token_id, w.token_id) << what;
  EXPECT_EQ(a.token_name, w.token_name) << what;
}

TEST(AuditActor, LabelsEveryKindOfCaller) {
  using kyv_server::auth::PrincipalKind;
  using kyv_server::server::access::Identity;
  auto edge_principal = t::principal({{"acme", t::Role::Member}});
  edge_principal.kind.v = PrincipalKind::Access{};
  struct Row {
    const char* what;
    Caller caller;
    ActorWant want;
  } rows[] = {
      {"local, uid unknown", Caller{Caller::Local{std::nullopt}}, {"local", "local"}},
      {"local with a uid", t::local(), {"local(uid 1000)", "local"}},
      {"edge identity by e-mail", t::of_access(Identity{"sub", "eve@example.com", "svc"}),
       {"access:eve@example.com", "anonymous", std::nullopt, "eve@example.com"}},
      {"edge service token", t::of_access(Identity{"sub", std::nullopt, "svc"}), {"access:svc", "anonymous"}},
      {"edge identity by name", t::of_access(Identity{"sub", std::nullopt, std::nullopt}), {"access:sub", "anonymous"}},
      {"unauthenticated", t::unauthenticated(), {"anonymous", "anonymous"}},
      {"session", t::session({}), {"ann@example.com", "person", 7, "ann@example.com"}},
      {"token", t::token({"read"}, {}), {"ann@example.com", "agent", 7, "ann@example.com", 5, "ci"}},
      {"edge sign-in", t::of(edge_principal), {"access:ann@example.com", "person", 7, "ann@example.com"}},
      {"superadmin", t::superadmin(), {"token:ops", "superadmin", std::nullopt, std::nullopt, 3, "ops"}},
      {"narrowed superadmin", t::superadmin().downscoped_to(OrgId::parse("acme")),
       {"token:ops", "superadmin", std::nullopt, std::nullopt, 3, "ops"}},
  };
  for (const auto& r : rows) expect_actor(actor(r.caller), r.want, r.what);
}

TEST(AuditOutcome, OkOrTheErrorsCode) {
  EXPECT_EQ(outcome(nullptr), "ok");
  const Error missing = Error::not_found("stack x");
  EXPECT_EQ(outcome(&missing), "not_found");
  const Error refused = Error::forbidden("no");
  EXPECT_EQ(outcome(&refused), "forbidden");
  const Error failed = Error::protocol("tool x panicked");
  EXPECT_EQ(outcome(&failed), "protocol");
}

// One call record with storage for what it points at.
struct Call {
  Caller caller;
  std::string name;
  json args = json::object();
  std::optional<Tool> tool = std::nullopt;
  std::optional<Error> error = std::nullopt;
  ka::Origin origin{"rest", "192.0.2.1", "curl/8", "req-1"};

  Audited record() const {
    return Audited{caller, name, args, origin, tool ? &*tool : nullptr, error ? &*error : nullptr};
  }
};

TEST(AuditEntry, PlainReadsAreLeftOutUnlessSomethingMakesThemCount) {
  const Tool reads = tool("stack_status", kReads);
  const Tool secret = tool("env_show", json{{"readOnlyHint", true}, {"kyvSecretRead", true}});
  const Tool changes = tool("stack_deploy", json{{"readOnlyHint", false}});
  const Caller member = t::session({{"acme", t::Role::Member}});
  const Caller narrowed_admin = t::session({}, true).downscoped_to(OrgId::parse("acme"));
  struct Row {
    const char* what;
    Call call;
    bool audit_all;
    bool recorded;
  } rows[] = {
      {"a member's read", {member, "stack_status", {}, reads}, false, false},
      {"the same read with audit-all", {member, "stack_status", {}, reads}, true, true},
      {"a superadmin's read", {t::superadmin(), "stack_status", {}, reads}, false, true},
      {"a narrowed platform admin's read", {narrowed_admin, "stack_status", {}, reads}, false, true},
      {"a platform admin's read", {t::session({}, true), "stack_status", {}, reads}, false, false},
      {"a refused read", {member, "stack_status", {}, reads, Error::forbidden("no access to org x")}, false, true},
      {"a read that failed otherwise", {member, "stack_status", {}, reads, Error::not_found("stack x")}, false, false},
      {"a secret read", {member, "env_show", {}, secret}, false, true},
      {"a change", {member, "stack_deploy", {}, changes}, false, true},
      {"a failed change", {member, "stack_deploy", {}, changes, Error::invalid("bad")}, false, true},
      {"a terminal opening", {member, "terminal.open"}, false, true},
      {"an SSH session closing", {member, "ssh.close"}, false, true},
      {"a session event named like a read", {member, "terminal.close", {}, reads}, false, true},
  };
  for (const auto& r : rows) EXPECT_EQ(entry(r.call.record(), r.audit_all).has_value(), r.recorded) << r.what;
}

TEST(AuditEntry, TheRowCarriesTheCallersOriginAndTheOutcome) {
  Call c{t::token({"deploy"}, {{"acme", t::Role::Admin}}), "stack_deploy",
         json{{"org", "acme"}, {"stack", "shop"}, {"name", "web"}, {"file", "secret: x"}},
         tool("stack_deploy", std::nullopt), Error::not_found("stack shop in org acme")};
  auto e = entry(c.record(), false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->org, "acme");
  EXPECT_EQ(e->actor.name, "ann@example.com");
  EXPECT_EQ(e->actor.token_name, "ci");
  EXPECT_EQ(e->action, "stack_deploy");
  EXPECT_EQ(e->target, "web");
  EXPECT_EQ(e->details, (json{{"org", "acme"}, {"stack", "shop"}, {"name", "web"}}));
  EXPECT_EQ(e->outcome, "not_found");
  EXPECT_EQ(e->origin.surface, "rest");
  EXPECT_EQ(e->origin.ip, "192.0.2.1");
  EXPECT_EQ(e->origin.user_agent, "curl/8");
  EXPECT_EQ(e->origin.request_id, "req-1");
}

TEST(AuditEntry, ASandboxCreateNamesTheInstanceOfItsSpec) {
  struct Row {
    json spec;
    std::optional<std::string> name;
  } rows[] = {
      {{{"container_name", "dev-1"}, {"image", "images:debian/12"}}, "dev-1"},
      {{{"image", "images:debian/12"}}, std::nullopt},
      {{{"container_name", 7}}, std::nullopt},
      {{{"container_name", std::string(200, 'a')}}, std::nullopt},
      {{{"container_name", "a\nb"}}, std::nullopt},
      {json("dev-1"), std::nullopt},
  };
  for (const auto& r : rows) {
    Call c{t::token({}, {{"acme", t::Role::Admin}}), "sandbox_create", json{{"org", "acme"}, {"spec", r.spec}},
           tool("sandbox_create", std::nullopt), std::nullopt};
    auto e = entry(c.record(), false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->details.contains("image"), false);
    if (r.name) {
      EXPECT_EQ(e->details, (json{{"org", "acme"}, {"name", *r.name}})) << r.spec;
      EXPECT_EQ(e->target, *r.name);
    } else {
      EXPECT_EQ(e->details, (json{{"org", "acme"}})) << r.spec;
      EXPECT_EQ(e->target, std::nullopt);
    }
  }
  // Another tool's spec is not read.
  Call other{t::token({}, {{"acme", t::Role::Admin}}), "stack_deploy",
             json{{"spec", {{"container_name", "dev-1"}}}}, tool("stack_deploy", std::nullopt), std::nullopt};
  EXPECT_EQ(entry(other.record(), false)->details, json::object());
}

class AuditHook : public ::testing::Test {
 protected:
  std::vector<ka::Entry> rows() { return log_->list(ka::Query{}, ka::Visibility::all()); }

  kyv_test::TempDir dir_;
  std::shared_ptr<ka::AuditLog> log_ = ka::AuditLog::open(dir_.path() / "audit.db", {});
};

TEST_F(AuditHook, AppendsOneRowPerRecordedCall) {
  auto h = hook(log_, false);
  const Call read{t::session({{"acme", t::Role::Member}}), "stack_status", {{"org", "acme"}},
                  tool("stack_status", kReads)};
  const Call change{t::local(), "org_create", {{"org", "gamma"}}, tool("org_create", std::nullopt)};
  (*h)(read.record());
  (*h)(change.record());
  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "org_create");
  EXPECT_EQ(got[0].actor, "local(uid 1000)");
  EXPECT_EQ(got[0].actor_kind, "local");
  EXPECT_EQ(got[0].org, "gamma");
  EXPECT_EQ(got[0].target, "gamma");
  EXPECT_EQ(got[0].outcome, "ok");
  EXPECT_EQ(got[0].surface, "rest");
  EXPECT_EQ(got[0].request_id, "req-1");

  auto all = hook(log_, true);
  (*all)(read.record());
  EXPECT_EQ(rows().size(), 2u);
}

// Another writer holds the database's write lock past the log's wait: the
// append fails, the failure is one line on standard error, nothing throws.
TEST_F(AuditHook, AFailedAppendIsReportedAndTheCallGoesOn) {
  auto h = hook(log_, false);
  const Call change{t::local(), "org_create", {{"org", "gamma"}}, tool("org_create", std::nullopt)};
  {
    auto other = kyv_core::sqlite::Db::open(log_->path(), "test");
    other.exec("BEGIN EXCLUSIVE");
    log_->set_busy_timeout(std::chrono::milliseconds(1));
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW((*h)(change.record()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("kyv serve: ")) << err;
    EXPECT_NE(err.find("audit log: append: database is locked"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    other.exec("ROLLBACK");
  }
  log_->set_busy_timeout(std::chrono::milliseconds(5000));
  EXPECT_TRUE(rows().empty());
  (*h)(change.record());
  EXPECT_EQ(rows().size(), 1u);
}

// The daemon's two callbacks on the endpoint's road: a change leaves its
// "started" row before it runs and its outcome after, naming the first;
// when no row can be written the change is refused unrun, while a read
// still answers.
TEST_F(AuditHook, AChangeIsRecordedBeforeItRunsOrNotRunAtAll) {
  int runs = 0;
  kyv_server::server::mcp::Registry registry;
  registry.register_tool(Tool::make("org_create", "", json::object(), [&runs](json, const Caller&) {
    ++runs;
    return json{{"ok", true}};
  }));
  Tool reads = Tool::make("stack_status", "", json::object(), [](json, const Caller&) { return json{{"seen", 1}}; });
  reads.annotations = kReads;
  registry.register_tool(std::move(reads));
  kyv_server::server::mcp::Endpoint endpoint;
  endpoint.registry = std::make_shared<const kyv_server::server::mcp::Registry>(std::move(registry));
  endpoint.hooks.accepted = accepted_hook(log_, true);
  endpoint.hooks.audit = hook(log_, true);
  const Caller local = t::local();
  const ka::Origin origin{"rest", "192.0.2.1", "curl/8", "req-1"};

  auto made = endpoint.call_audited("org_create", json{{"org", "gamma"}}, local, std::nullopt, origin);
  ASSERT_TRUE(made && *made) << (made ? made->error().message() : "unknown");
  EXPECT_EQ(runs, 1);
  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  // Newest first.
  EXPECT_EQ(got[1].outcome, "started");
  EXPECT_EQ(got[1].action, "org_create");
  EXPECT_EQ(got[1].target, "gamma");
  EXPECT_EQ(got[1].details, (json{{"org", "gamma"}}));
  EXPECT_EQ(got[0].outcome, "ok");
  EXPECT_EQ(got[0].details, (json{{"org", "gamma"}, {"started_row", got[1].id}}));
  EXPECT_TRUE(log_->verify().ok);

  auto other = kyv_core::sqlite::Db::open(log_->path(), "test");
  other.exec("BEGIN EXCLUSIVE");
  log_->set_busy_timeout(std::chrono::milliseconds(1));
  ::testing::internal::CaptureStderr();
  auto refused = endpoint.call_audited("org_create", json{{"org", "delta"}}, local, std::nullopt, origin);
  auto read = endpoint.call_audited("stack_status", json::object(), local, std::nullopt, origin);
  const std::string err = ::testing::internal::GetCapturedStderr();
  other.exec("ROLLBACK");
  log_->set_busy_timeout(std::chrono::milliseconds(5000));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE(refused->error().message().starts_with("audit log: append: database is locked"))
      << refused->error().message();
  EXPECT_EQ(refused->error().code(), "io");
  EXPECT_EQ(runs, 1) << "the change did not run";
  ASSERT_TRUE(read && *read) << err;
  EXPECT_EQ(**read, (json{{"seen", 1}}));
  // The read's row is lost and said so; its answer stands.
  EXPECT_NE(err.find("kyv serve: audit log: append: database is locked\n"), std::string::npos) << err;
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_TRUE(log_->verify().ok);
}

// A restart after a kill: each call the stop cut short (its "started" row
// named by no outcome row) gets its outcome row, at the restart's time and
// with the started row's caller and action; the chain still checks out,
// and the next start finds nothing left.
TEST_F(AuditHook, ARestartEndsTheCallsTheStopCutShort) {
  auto accepted = accepted_hook(log_, false);
  auto done = hook(log_, false);
  const Call finished{t::local(), "org_create", {{"org", "gamma"}}, tool("org_create", std::nullopt)};
  const Call killed{t::session({{"acme", t::Role::Admin}}), "stack_deploy", {{"org", "acme"}, {"name", "web"}},
                    tool("stack_deploy", std::nullopt)};
  const Call also_killed{t::local(), "org_delete", {{"org", "delta"}}, tool("org_delete", std::nullopt),
                         std::nullopt, ka::Origin{"mcp", std::nullopt, std::nullopt, std::nullopt}};
  const auto first = (*accepted)(finished.record());
  auto ended = finished.record();
  ended.started = first;
  (*done)(ended);
  const auto second = (*accepted)(killed.record());
  const auto third = (*accepted)(also_killed.record());
  ASSERT_TRUE(first && second && third);
  const auto before = rows();
  ASSERT_EQ(before.size(), 4u);

  // The restart, a minute on (the log keeps rows of the last 90 days).
  const std::int64_t restarted = ka::now_ms() + 60'000;
  ka::AuditLog::Options restart;
  restart.clock = [restarted] { return restarted; };
  auto reopened = ka::AuditLog::open(log_->path(), restart);
  EXPECT_EQ(close_interrupted(*reopened), 2u);
  const auto got = rows();
  ASSERT_EQ(got.size(), 6u);
  // Newest first: the outcome of the third call, then of the second.
  for (const auto& [row, started] : {std::pair{got[0], before[0]}, std::pair{got[1], before[1]}}) {
    SCOPED_TRACE(started.action);
    EXPECT_EQ(row.outcome, "interrupted by a restart");
    EXPECT_EQ(row.time, restarted);
    const auto was = started.to_json();
    const auto is = row.to_json();
    for (const auto& [key, value] : was.items()) {
      if (key == "id" || key == "time" || key == "outcome" || key == "details" || key == "prev_hash" || key == "hash")
        continue;
      EXPECT_EQ(is.at(key), value) << key;
    }
    json details = started.details;
    details["started_row"] = started.id;
    EXPECT_EQ(row.details, details);
  }
  EXPECT_EQ(got[0].details["started_row"], *third);
  EXPECT_EQ(got[1].details["started_row"], *second);
  EXPECT_EQ(got[1].actor_kind, "person");
  EXPECT_EQ(got[0].surface, "mcp");
  EXPECT_TRUE(reopened->verify().ok);
  EXPECT_EQ(close_interrupted(*reopened), 0u);
  EXPECT_EQ(rows().size(), 6u);
}

}  // namespace
}  // namespace kyv_daemon::daemon::audit
