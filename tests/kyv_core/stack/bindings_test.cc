// Binding a stack's secrets to the org store, with an in-process driver
// beside the store's own; the refresh schedule and version polling.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/refresh.h"
#include "kyv_core/stack/secrets.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::stack::secrets {
namespace {

using kyv_test::message_of;
using nlohmann::json;
namespace store = kyv_core::secrets;

// A password manager in memory: entries by (org, name) with versions.
class FakeDriver : public store::Driver {
 public:
  explicit FakeDriver(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string get(std::string_view org, std::string_view name) const override { return entry(org, name).first; }
  std::uint64_t version(std::string_view org, std::string_view name) const override {
    ++version_calls;
    return entry(org, name).second;
  }
  std::uint64_t refresh(std::string_view org, std::string_view name) const override {
    auto& e = entries.at({std::string(org), std::string(name)});
    return ++e.second;
  }
  mutable std::map<std::pair<std::string, std::string>, std::pair<std::string, std::uint64_t>> entries;
  mutable int version_calls = 0;

 private:
  const std::pair<std::string, std::uint64_t>& entry(std::string_view org, std::string_view name) const {
    auto it = entries.find({std::string(org), std::string(name)});
    if (it == entries.end()) throw error::Error::not_found(fmt::format("{} in {}", name, name_));
    return it->second;
  }
  std::string name_;
};

class BindTest : public ::testing::Test {
 protected:
  BindTest() {
    env_.unset("KYV_AGE_KEY_FILE").unset("CREDENTIALS_DIRECTORY").set("KYV_AGE_KEY", key.str());
    s.emplace(store::Secrets::open_or_create(tmp_.path(), store::keys::KeySources::from_env(), {}));
    vault = std::make_shared<FakeDriver>("vault");
    vault->entries[{"acme", "api"}] = {"from vault", 4};
    s->add_driver(vault);
  }
  static spec::ComposeFile doc(const json& services, const json& secrets) {
    return record::from_json_value<spec::ComposeFile>({{"services", services}, {"secrets", secrets}});
  }
  Bound bind(const spec::ComposeFile& f, std::map<std::string, std::string> given, bool plan = false,
             bool reuse = false) {
    return bind_reporting(*s, acme, "shop", f, given, plan, reuse);
  }

  kyv_test::TempDir tmp_;
  kyv_test::ScopedEnv env_;
  store::age::Identity key = store::age::Identity::generate();
  std::optional<store::Secrets> s;
  std::shared_ptr<FakeDriver> vault;
  org::OrgId acme = org::OrgId::parse("acme");
};

TEST_F(BindTest, DriverRegistry) {
  EXPECT_EQ(&s->driver("vault"), vault.get());
  EXPECT_EQ(message_of([&] { s->driver("nope"); }), "unknown secrets driver \"nope\" (have: local, vault)");
  EXPECT_EQ(message_of([&] { s->add_driver(std::make_shared<FakeDriver>("vault")); }),
            "secrets driver \"vault\" is registered already");
  auto held = s->find("acme", "api");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->driver, "vault");
  EXPECT_EQ(held->version, 4u);
  // The holder takes the write, and this one is read-only.
  EXPECT_EQ(message_of([&] { s->put("acme", "api", "new"); }),
            "secret api in org acme is held by vault, which is read-only");
  EXPECT_EQ(s->find("acme", "api")->driver, "vault");
  auto v = s->versions_in("vault", "acme", {"api", "gone"});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].value(), 4u);
  EXPECT_EQ(v[1].error().message(), "gone in vault not found");
  for (const auto& o : s->versions_in("nope", "acme", {"a", "b"})) {
    EXPECT_EQ(o.error().message(), "unknown secrets driver \"nope\" (have: local, vault)");
  }
  EXPECT_EQ(s->refresh_in("vault", "acme", "api"), 5u);
}

TEST_F(BindTest, OwnedValuesKeepTheirVersionUntilTheyChange) {
  auto f = doc({{"web", {{"image", "x"}, {"secrets", json::array({"db"})}}}},
               {{"db", {{"file", "./db"}}}, {"unused", {{"file", "./u"}}}});
  // Plan only: a new entry would be local version 1; nothing is written.
  auto planned = bind(f, {{"db", "one"}}, true);
  EXPECT_EQ(planned.bindings.at("db"), (SecretBinding{"shop_db", "local", 1, true}));
  EXPECT_FALSE(s->find("acme", "shop_db"));
  EXPECT_EQ(bind(f, {{"db", "one"}}).bindings.at("db").version, 1u);
  EXPECT_EQ(bind(f, {{"db", "one"}}).bindings.at("db").version, 1u);
  EXPECT_EQ(bind(f, {{"db", "two"}}).bindings.at("db").version, 2u);
  EXPECT_EQ(bind(f, {{"db", "three"}}, true).bindings.at("db").version, 3u);
  EXPECT_EQ(bind(f, {{"db", "two"}}, true).bindings.at("db").version, 2u);
  EXPECT_EQ(s->find("acme", "shop_db")->version, 2u);
  EXPECT_FALSE(s->find("acme", "shop_unused"));
  EXPECT_EQ(bind(f, {{"db", "two"}}).bindings.size(), 1u);

  // Reuse: the stored value is bound again and reported.
  auto reused = bind(f, {}, false, true);
  EXPECT_EQ(reused.bindings.at("db").version, 2u);
  ASSERT_EQ(reused.reused.size(), 1u);
  EXPECT_EQ(reused.reused[0].key, "db");
  EXPECT_EQ(reused.reused[0].version, 2u);
  EXPECT_GT(reused.reused[0].updated_at, 0u);
  EXPECT_EQ(message_of([&] { bind(f, {}); }), "no value for secret \"db\": pass it in `secrets`");
  auto fresh = doc({{"web", {{"image", "x"}, {"secrets", json::array({"new"})}}}}, {{"new", {{"file", "./n"}}}});
  EXPECT_EQ(message_of([&] { bind(fresh, {}, false, true); }), "no value for secret \"new\": pass it in `secrets`");
}

TEST_F(BindTest, ExternalAndDriverBackedSecrets) {
  vault->entries[{"acme", "pm-entry"}] = {"pm", 9};
  auto f = doc({{"web", {{"image", "x"}, {"secrets", json::array({"ext", "pm"})}}}},
               {{"ext", {{"external", true}, {"name", "api"}}}, {"pm", {{"driver", "vault"}, {"name", "pm-entry"}}}});
  auto b = bind(f, {});
  EXPECT_EQ(b.bindings.at("ext"), (SecretBinding{"api", "vault", 4, false}));
  EXPECT_EQ(b.bindings.at("pm"), (SecretBinding{"pm-entry", "vault", 9, false}));
  EXPECT_EQ(values(*s, acme, b.bindings, {"ext", "pm"}),
            (std::map<std::string, std::string>{{"ext", "from vault"}, {"pm", "pm"}}));
  EXPECT_EQ(message_of([&] { values(*s, acme, b.bindings, {"db"}); }),
            "secret \"db\" is not bound in this deployment; deploy the stack again");
}

TEST_F(BindTest, RefusalsWriteNothing) {
  struct Case {
    json services;
    json secrets;
    std::map<std::string, std::string> given;
    std::string message;
  };
  json uses_ab = {{"web", {{"image", "x"}, {"secrets", json::array({"a", "b"})}}}};
  const std::vector<Case> cases = {
      {uses_ab, {{"a", {{"file", "./a"}}}}, {{"a", "va"}}, "secret \"b\" is not declared under top-level secrets"},
      {uses_ab,
       {{"a", {{"file", "./a"}}}, {"b", {{"file", "./b"}}}},
       {{"a", "va"}},
       "no value for secret \"b\": pass it in `secrets`"},
      {uses_ab,
       {{"a", {{"file", "./a"}}}, {"b", {{"external", true}}}},
       {{"a", "va"}},
       "secret \"b\": external secret b does not exist in org acme; create it with `kyv secret create b --org acme`"},
      {uses_ab,
       {{"a", {{"file", "./a"}}}, {"b", {{"driver", "nope"}, {"name", "x"}}}},
       {{"a", "va"}},
       "secret \"b\" (nope x): unknown secrets driver \"nope\" (have: local, vault)"},
      {uses_ab,
       {{"a", {{"file", "./a"}}}, {"b", {{"driver", "vault"}, {"name", "x"}}}},
       {{"a", "va"}},
       "secret \"b\" (vault x): x in vault not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { bind(doc(c.services, c.secrets), c.given); }), c.message);
    EXPECT_FALSE(s->find("acme", "shop_a")) << c.message;
  }
  EXPECT_TRUE(bind(doc({{"web", {{"image", "x"}}}}, json::object()), {}).bindings.empty());
  EXPECT_EQ(owned_name("shop", "db-pass"), "shop_db-pass");
  EXPECT_EQ(message_of([] { owned_name("shop", "a/b"); }),
            "secret \"a/b\" of stack shop: secret name \"shop_a/b\": 1-128 characters of [A-Za-z0-9_.-], not starting "
            "with '.'");
}

TEST(StackSecretLabels, VersionsStaleAndWarnings) {
  EXPECT_EQ(versions_label({}), "{}");
  EXPECT_EQ(versions_label({{"b", 2}, {"a", 10}}), R"({"a":10,"b":2})");
  EXPECT_EQ(parse_versions_label("{\"a\":1}\n"), (std::map<std::string, std::uint64_t>{{"a", 1}}));
  for (const char* bad : {"{\"a\":-1}", "[1]", "{\"a\":1}x", "{\"a\":\"1\"}"}) {
    EXPECT_EQ(parse_versions_label(std::string(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_versions_label(std::nullopt), std::nullopt);
  auto st = stale({{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 3}, {"c", 1}});
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].to_json().dump(), R"({"key":"b","running":2,"current":3})");
  std::vector<Cycle> cycles = {{"b", "web", "k", "s", 1, 2, spec::secret::OnChange::Roll, std::nullopt},
                               {"a", "web", "k", "s", 1, 2, spec::secret::OnChange::Restart, std::nullopt},
                               {"b", "api", "k", "s", 1, 2, spec::secret::OnChange::Roll, std::nullopt},
                               {"c", "web", "k", "s", 1, 2, spec::secret::OnChange::Roll, "boom"},
                               {"d", "web", "k", "s", 1, 2, spec::secret::OnChange::None, std::nullopt}};
  EXPECT_EQ(cycled_stacks(cycles), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cycles[3].to_json().dump(),
            R"({"stack":"c","service":"web","key":"k","secret":"s","from":1,"to":2,"action":"roll","error":"boom"})");

  auto one = record::from_json_value<spec::ComposeFile>(
      {{"services", {{"web", {{"image", "docker:nginx"}, {"environment", {{"DB_PASSWORD", {{"secret", "db"}}}}}}}}}});
  auto w = env_exposure_warning(one);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->starts_with("1 secret variable (web.DB_PASSWORD) is plain text in instance config")) << *w;
  auto two = one;
  two.services["web"].environment.env_secrets["TOKEN"] = "tok";
  EXPECT_TRUE(env_exposure_warning(two)->starts_with("2 secret variables (web.DB_PASSWORD, web.TOKEN) are plain text"));
  auto system = one;
  system.services["web"].image = "images:debian/12";
  EXPECT_EQ(env_exposure_warning(system), std::nullopt);
}

StackDef bound(const std::string& refresh_text, const std::string& driver) {
  json secrets = {{"k", {{"external", true}}}};
  if (!refresh_text.empty()) secrets["k"]["refresh"] = refresh_text;
  return StackDef::from_json_value({{"name", "shop"},
                                    {"file", {{"services", json::object()}, {"secrets", secrets}}},
                                    {"base_dir", "/"},
                                    {"deployed_at", 1},
                                    {"secrets", {{"k", {{"name", "k"}, {"driver", driver}, {"version", 1}}}}}});
}

TEST(RefreshSchedule, DueOncePerIntervalAndOnlyWhileSeen) {
  RefreshSchedule sch;
  auto t = clock::TimePoint{} + std::chrono::hours(1);
  using std::chrono::seconds;
  std::vector<std::pair<std::string, std::shared_ptr<const StackDef>>> stacks = {
      {"shop", std::make_shared<StackDef>(bound("30s", "vault"))},
      {"local", std::make_shared<StackDef>(bound("30s", "local"))}};
  EXPECT_TRUE(sch.due(stacks, t).empty());
  EXPECT_EQ(sch.size(), 1u);
  EXPECT_TRUE(sch.due(stacks, t + seconds(29)).empty());
  EXPECT_EQ(sch.due(stacks, t + seconds(30)), (std::vector<RefreshSchedule::Pair>{{"shop", "k"}}));
  EXPECT_TRUE(sch.due(stacks, t + seconds(31)).empty());
  EXPECT_TRUE(sch.due({}, t + seconds(100)).empty());
  EXPECT_EQ(sch.size(), 0u);
  sch.reset("shop", "k", seconds(5), t);
  EXPECT_EQ(sch.size(), 1u);
  for (const char* text : {"", "soon"}) EXPECT_EQ(refresh_interval(bound(text, "vault"), "k"), seconds(3600)) << text;
  EXPECT_EQ(refresh_interval(bound("30s", "vault"), "missing"), seconds(3600));
}

TEST_F(BindTest, PollAsksEachDriverOncePerOrg) {
  vault->entries[{"acme", "b"}] = {"x", 2};
  std::vector<PollItem> items = {
      {acme, "vault", "api"}, {acme, "vault", "b"}, {acme, "vault", "api"}, {acme, "nope", "z"}};
  auto got = poll_versions(*s, items);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<std::uint64_t>(got.at({acme, "vault", "api"})), 4u);
  EXPECT_EQ(std::get<std::string>(got.at({acme, "nope", "z"})), "unknown secrets driver \"nope\" (have: local, vault)");
}

}  // namespace
}  // namespace kyv_core::stack::secrets
