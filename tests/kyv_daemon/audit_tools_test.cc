#include "kyv_daemon/audit_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kyv_core/error.h"
#include "callers.h"
#include "support/paths.h"

namespace kyv_daemon::daemon::audit {
namespace {

using kyv_core::error::Error;
using kyv_server::server::mcp::Caller;
using nlohmann::json;
namespace t = kyv_daemon::testing;
namespace ka = kyv_server::audit;
namespace kh = kyv_server::history;
namespace mcp = kyv_server::server::mcp;

using Orgs = std::optional<std::vector<std::string>>;
const Orgs kAll = std::nullopt;

struct Who {
  const char* what;
  Caller caller;
};

std::vector<Who> callers() {
  t::Principal narrowed = t::principal({}, true).downscoped_to(kyv_core::org::OrgId::parse("acme"));
  return {
      {"local", t::local()},
      {"superadmin", t::superadmin()},
      {"platform admin", t::session({}, true)},
      {"narrowed platform admin", t::of(narrowed)},
      {"owner", t::session({{"acme", t::Role::Owner}, {"beta", t::Role::Member}})},
      {"admin", t::session({{"beta", t::Role::Viewer}, {"acme", t::Role::Admin}, {"gamma", t::Role::Owner}})},
      {"member", t::session({{"acme", t::Role::Member}})},
      {"viewer", t::session({{"acme", t::Role::Viewer}})},
      {"no membership", t::session({})},
      {"edge identity", t::access("ann@example.com")},
      {"unauthenticated", t::unauthenticated()},
  };
}

// What a rule answered: the orgs (none for all), or the refusal's code and
// message.
struct Outcome {
  Orgs orgs;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

template <class F>
Outcome run(F&& f) {
  try {
    return {f(), ""};
  } catch (const Error& e) {
    return {std::nullopt, e.message()};
  }
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.error.empty()) return os << o.error;
  if (!o.orgs) return os << "all";
  os << "[";
  for (const auto& s : *o.orgs) os << s << " ";
  return os << "]";
}

Outcome orgs(std::vector<std::string> v) { return {std::move(v), ""}; }
Outcome refused(std::string m) { return {std::nullopt, "forbidden: " + m}; }
const Outcome kEverything{kAll, ""};

TEST(Visibility, AuditLogByCallerAndOrg) {
  const Outcome bad = run([] { return Orgs(std::vector<std::string>{kyv_core::org::OrgId::parse("Bad Org").str()}); });
  ASSERT_FALSE(bad.error.empty());
  const Outcome sign_in = refused("sign in to read the audit log");
  // Per caller: org absent, "acme", "gamma", "Bad Org".
  const std::vector<std::vector<Outcome>> want = {
      {kEverything, kEverything, kEverything, kEverything},
      {kEverything, kEverything, kEverything, kEverything},
      {kEverything, kEverything, kEverything, kEverything},
      {orgs({"acme"}), orgs({"acme"}), refused("org gamma's audit log is for its owners and admins"), bad},
      {orgs({"acme"}), orgs({"acme"}), refused("org gamma's audit log is for its owners and admins"), bad},
      {orgs({"acme", "gamma"}), orgs({"acme"}), orgs({"gamma"}), bad},
      {refused("the audit log is for org owners and admins"),
       refused("org acme's audit log is for its owners and admins"),
       refused("org gamma's audit log is for its owners and admins"), bad},
      {refused("the audit log is for org owners and admins"),
       refused("org acme's audit log is for its owners and admins"),
       refused("org gamma's audit log is for its owners and admins"), bad},
      {refused("the audit log is for org owners and admins"),
       refused("org acme's audit log is for its owners and admins"),
       refused("org gamma's audit log is for its owners and admins"), bad},
      {sign_in, sign_in, sign_in, sign_in},
      {sign_in, sign_in, sign_in, sign_in},
  };
  const std::vector<std::optional<std::string>> asked = {std::nullopt, "acme", "gamma", "Bad Org"};
  const auto who = callers();
  ASSERT_EQ(who.size(), want.size());
  for (std::size_t i = 0; i < who.size(); ++i) {
    for (std::size_t j = 0; j < asked.size(); ++j) {
      EXPECT_EQ(run([&] { return visibility(who[i].caller, asked[j]).orgs; }), want[i][j])
          << who[i].what << " / " << asked[j].value_or("(none)");
    }
  }
}

TEST(Visibility, HistoryByCallerAndOrg) {
  const Outcome bad = run([] { return Orgs(std::vector<std::string>{kyv_core::org::OrgId::parse("Bad Org").str()}); });
  const Outcome sign_in = refused("sign in to read the history");
  const Outcome no_gamma = refused("no access to org gamma");
  const std::vector<std::vector<Outcome>> want = {
      {kEverything, kEverything, kEverything, kEverything},
      {kEverything, kEverything, kEverything, kEverything},
      {kEverything, kEverything, kEverything, kEverything},
      {orgs({"acme"}), orgs({"acme"}), no_gamma, bad},
      {orgs({"acme", "beta"}), orgs({"acme"}), no_gamma, bad},
      {orgs({"beta", "acme", "gamma"}), orgs({"acme"}), orgs({"gamma"}), bad},
      {orgs({"acme"}), orgs({"acme"}), no_gamma, bad},
      {orgs({"acme"}), orgs({"acme"}), no_gamma, bad},
      {orgs({}), refused("no access to org acme"), no_gamma, bad},
      {sign_in, sign_in, sign_in, sign_in},
      {sign_in, sign_in, sign_in, sign_in},
  };
  const std::vector<std::optional<std::string>> asked = {std::nullopt, "acme", "gamma", "Bad Org"};
  const auto who = callers();
  ASSERT_EQ(who.size(), want.size());
  for (std::size_t i = 0; i < who.size(); ++i) {
    for (std::size_t j = 0; j < asked.size(); ++j) {
      EXPECT_EQ(run([&] { return history_visibility(who[i].caller, asked[j]); }), want[i][j])
          << who[i].what << " / " << asked[j].value_or("(none)");
    }
  }
}

class AuditTools : public ::testing::Test {
 protected:
  void SetUp() override {
    register_tools(reg_, log_);
    register_history(reg_, log_);
  }
  json call(const std::string& name, json args, const Caller& c) {
    for (const auto& tool : reg_.tools)
      if (tool.name == name) return (*tool.handler)(std::move(args), c);
    throw std::runtime_error("no tool " + name);
  }
  std::string refusal(const std::string& name, json args, const Caller& c) {
    try {
      call(name, std::move(args), c);
    } catch (const Error& e) {
      return e.message();
    }
    return "(answered)";
  }
  void append(std::optional<std::string> org, std::string action) {
    ka::NewEntry e;
    e.actor = ka::Actor::anonymous("test");
    e.origin.surface = "mcp";
    e.org = std::move(org);
    e.action = std::move(action);
    log_->append(e);
  }
  std::vector<std::int64_t> ids(const json& page) {
    std::vector<std::int64_t> out;
    for (const auto& e : page["entries"]) out.push_back(e["id"].get<std::int64_t>());
    return out;
  }

  kyv_test::TempDir dir_;
  std::shared_ptr<ka::AuditLog> log_ = ka::AuditLog::open(dir_.path() / "audit.db", {});
  mcp::Registry reg_;
  Caller admin_ = t::session({{"acme", t::Role::Admin}});
  Caller platform_ = t::session({}, true);
};

TEST_F(AuditTools, EmptyLogAnswersAnEmptyPage) {
  EXPECT_EQ(call("audit_list", json::object(), admin_),
            (json{{"entries", json::array()}, {"next_before", nullptr}, {"head", 0}}));
}

TEST_F(AuditTools, PagesLimitsAndDirection) {
  for (int i = 0; i < 1100; ++i) append(i % 2 ? std::optional<std::string>("acme") : std::nullopt, "x");
  const json all = {{"limit", 5000}};
  struct Row {
    const char* what;
    json args;
    std::size_t size;
    bool next;
  } rows[] = {
      {"no limit", json::object(), 100, true},
      {"limit 0", {{"limit", 0}}, 1, true},
      {"limit 5000", all, 1000, true},
      {"after", {{"after", 1090}, {"limit", 5}}, 5, false},
      {"short page", {{"before", 4}}, 3, false},
  };
  for (const auto& r : rows) {
    const json page = call("audit_list", r.args, platform_);
    EXPECT_EQ(page["entries"].size(), r.size) << r.what;
    EXPECT_EQ(page["head"], 1100) << r.what;
    if (r.next) {
      EXPECT_EQ(page["next_before"], page["entries"].back()["id"]) << r.what;
    } else {
      EXPECT_TRUE(page["next_before"].is_null()) << r.what;
    }
  }
  EXPECT_EQ(ids(call("audit_list", {{"after", 1090}, {"limit", 3}}, platform_)),
            (std::vector<std::int64_t>{1091, 1092, 1093}));
  EXPECT_EQ(ids(call("audit_list", {{"limit", 3}}, platform_)), (std::vector<std::int64_t>{1100, 1099, 1098}));
  // An org admin sees only its org's rows.
  const json own = call("audit_list", {{"limit", 1000}}, admin_);
  EXPECT_EQ(own["entries"].size(), 550u);
  for (const auto& e : own["entries"]) ASSERT_EQ(e["org"], "acme");
  // Only platform rows for a platform admin; refused to an org admin.
  const json platform = call("audit_list", {{"platform", true}, {"limit", 1000}}, platform_);
  EXPECT_EQ(platform["entries"].size(), 550u);
  for (const auto& e : platform["entries"]) ASSERT_TRUE(e["org"].is_null());
  EXPECT_EQ(refusal("audit_list", {{"platform", true}}, admin_), "forbidden: platform-level entries are for platform admins");
  // The query's keys the tool does not publish are refused, not read.
  for (const char* key : {"ascending", "object", "object_exact"}) {
    EXPECT_TRUE(refusal("audit_list", {{key, true}}, platform_).starts_with(std::string("bad arguments: unknown argument `") + key))
        << key;
  }
}

TEST_F(AuditTools, BadArguments) {
  EXPECT_TRUE(refusal("audit_list", {{"user_id", "7"}}, admin_).starts_with("bad arguments: "));
  EXPECT_TRUE(refusal("audit_list", {{"nope", 1}}, admin_).starts_with("bad arguments: "));
  EXPECT_TRUE(refusal("history_query", {{"before", 5}}, admin_).starts_with("bad arguments: "));
}

TEST_F(AuditTools, VerifyShowsBothChainsAndTampering) {
  append("acme", "a");
  append("acme", "b");
  append("acme", "c");
  json v = call("audit_verify", json::object(), platform_);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["audit"]["rows"], 3);
  EXPECT_TRUE(v.contains("history"));
  const std::string db = (dir_.path() / "audit.db").string();
  const std::string cmd = "sqlite3 '" + db +
                          "' \"DROP TRIGGER audit_no_delete; "
                          "DELETE FROM audit WHERE id = 2;\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  v = call("audit_verify", json::object(), platform_);
  EXPECT_EQ(v["ok"], false) << v.dump();
  EXPECT_EQ(v["audit"]["ok"], false);
  EXPECT_EQ(v["history"]["ok"], true);
}

TEST_F(AuditTools, HistoryLeavesAuditRowsToAdmins) {
  kh::NewRecord ctl;
  ctl.source = "controller";
  ctl.kind = "deploy.started";
  ctl.org = "acme";
  log_->history_append(ctl);
  kh::NewRecord other = ctl;
  other.org = "beta";
  log_->history_append(other);
  append("acme", "stack_deploy");
  auto sources = [&](const Caller& c, json args) {
    std::multiset<std::string> out;
    const json page = call("history_query", std::move(args), c);
    for (const auto& i : page["items"]) out.insert(i["source"]);
    return out;
  };
  const Caller viewer = t::session({{"acme", t::Role::Viewer}});
  EXPECT_EQ(sources(viewer, {{"org", "acme"}}), (std::multiset<std::string>{"controller"}));
  EXPECT_EQ(sources(admin_, {{"org", "acme"}}), (std::multiset<std::string>{"audit", "controller"}));
  EXPECT_EQ(refusal("history_query", {{"platform", true}}, t::session({{"acme", t::Role::Member}})).substr(11),
            "host-level history is for platform admins");
  EXPECT_EQ(refusal("history_query", json::object(), t::unauthenticated()), "forbidden: sign in to read the history");
  EXPECT_EQ(refusal("audit_list", json::object(), t::unauthenticated()), "forbidden: sign in to read the audit log");
}

}  // namespace
}  // namespace kyv_daemon::daemon::audit
