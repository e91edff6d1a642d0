#include "kyv_daemon/tool_args.h"

#include <gtest/gtest.h>

#include <deque>

#include "callers.h"
#include "support/errors.h"

namespace kyv_daemon::daemon {

struct LogArgs {
  std::string name;
  std::optional<std::uint32_t> lines;
  bool follow = false;
  bool operator==(const LogArgs&) const = default;
  static const kyv_core::record::Table<LogArgs>& table() {
    static const kyv_core::record::Table<LogArgs> t("LogArgs", {
                                                                   kyv_core::record::field("name", &LogArgs::name).require(),
                                                                   kyv_core::record::field("lines", &LogArgs::lines),
                                                                   kyv_core::record::field("follow", &LogArgs::follow),
                                                               });
    return t;
  }
};

// `value` is secret-bearing by its name, `pin` because the record says so.
struct KeyArgs {
  std::string name;
  std::string value;
  std::optional<std::uint32_t> pin;
  static std::vector<std::string_view> secret_fields() { return {"pin"}; }
  static const kyv_core::record::Table<KeyArgs>& table() {
    static const kyv_core::record::Table<KeyArgs> t("KeyArgs", {
                                                                   kyv_core::record::field("name", &KeyArgs::name).require(),
                                                                   kyv_core::record::field("value", &KeyArgs::value).require(),
                                                                   kyv_core::record::field("pin", &KeyArgs::pin),
                                                               });
    return t;
  }
};

namespace {

using kyv_core::error::Error;
using kyv_core::stack::StackDef;
using kyv_core::stack::controller::ServiceStatus;
using nlohmann::json;
namespace t = kyv_daemon::testing;

TEST(Obj, SetsTheOrgPropertyAndTheFixedKeys) {
  json s = obj({{"name", {{"type", "string"}}}, {"org", {{"type", "number"}}}}, {"name", "lines"});
  EXPECT_EQ(s, json::parse(R"({
    "type": "object",
    "properties": {"name": {"type": "string"},
                   "org": {"type": "string", "description": "The org to act in (default: default)."}},
    "required": ["name", "lines"],
    "additionalProperties": false})"));
  json none = obj(json::object(), {});
  EXPECT_EQ(none["required"], json::array());
  EXPECT_EQ(none.size(), 4u);
  EXPECT_TRUE(none["properties"].contains("org"));
}

TEST(Args, ReadsTheRecordOrSaysWhatIsWrong) {
  EXPECT_EQ(args<LogArgs>({{"name", "web"}, {"lines", 20}}), (LogArgs{"web", 20u, false}));
  struct Row {
    json in;
    std::string want;
  } rows[] = {
      {json::object(), "bad arguments: missing field `name`"},
      {{{"name", 3}}, "bad arguments: invalid type: integer `3`, expected a string"},
      {{{"name", "web"}, {"lines", -1}}, "bad arguments: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& r : rows) {
    Error e = kyv_test::error_of([&] { args<LogArgs>(r.in); });
    ASSERT_NE(e.get<kyv_core::error::Invalid>(), nullptr) << e.debug();
    EXPECT_EQ(e.get<kyv_core::error::Invalid>()->text, r.want) << r.in;
  }
  Error unknown = kyv_test::error_of([&] { args<LogArgs>({{"name", "web"}, {"tail", 1}}); });
  ASSERT_NE(unknown.get<kyv_core::error::Invalid>(), nullptr);
  EXPECT_TRUE(unknown.get<kyv_core::error::Invalid>()->text.starts_with("bad arguments: unknown field `tail`"))
      << unknown.debug();
}

TEST(Args, ASecretFieldsFaultNamesTheFieldNeverTheValue) {
  EXPECT_EQ(args<KeyArgs>({{"name", "k"}, {"value", "s3cret"}, {"pin", nullptr}}).value, "s3cret");
  EXPECT_EQ(args<KeyArgs>(json::array({"k", "s3cret", 4321})).pin, 4321u);
  struct Row {
    json in;
    std::string want;
  } rows[] = {
      {{{"name", "k"}, {"value", 12345678}}, "bad arguments: value: expected a string"},
      {{{"name", "k"}, {"value", {{"nested", "12345678"}}}}, "bad arguments: value: expected a string"},
      {json::array({"k", 12345678}), "bad arguments: value: expected a string"},
      {{{"name", "k"}, {"value", "v"}, {"pin", "12345678"}}, "bad arguments: pin: expected an integer"},
      {{{"name", "k"}, {"value", "v"}, {"pin", -12345678}}, "bad arguments: pin: expected an integer"},
      {json("12345678"), "bad arguments: expected an object"},
      // Other fields keep the reader's own description.
      {{{"name", 7}, {"value", "v"}}, "bad arguments: invalid type: integer `7`, expected a string"},
  };
  for (const auto& r : rows) {
    Error e = kyv_test::error_of([&] { args<KeyArgs>(r.in); });
    ASSERT_NE(e.get<kyv_core::error::Invalid>(), nullptr) << e.debug();
    EXPECT_EQ(e.get<kyv_core::error::Invalid>()->text, r.want) << r.in;
    EXPECT_EQ(e.message().find("12345678"), std::string::npos) << e.message();
  }
}

TEST(Cap, KeepsTheLastQuarterMebibyte) {
  std::string exact(kCapBytes, 'a');
  auto [t1, cut1] = cap(exact);
  EXPECT_FALSE(cut1);
  EXPECT_EQ(t1.size(), kCapBytes);

  std::string over = "b" + std::string(kCapBytes, 'a');
  auto [t2, cut2] = cap(over);
  EXPECT_TRUE(cut2);
  EXPECT_EQ(t2, exact);

  // "é" is two bytes; keeping the last 262,144 cuts the first one in half.
  std::string split = "\xc3\xa9" + std::string(kCapBytes - 1, 'a');
  auto [t3, cut3] = cap(split);
  EXPECT_TRUE(cut3);
  EXPECT_EQ(t3, "\xef\xbf\xbd" + std::string(kCapBytes - 1, 'a'));

  auto [t4, cut4] = cap("ok \xff");
  EXPECT_FALSE(cut4);
  EXPECT_EQ(t4, "ok \xef\xbf\xbd");
}

TEST(Qname, QualifiesOnlyOutsideTheDefaultOrg) {
  EXPECT_EQ(qname(std::nullopt, "web"), "web");
  EXPECT_EQ(qname("default", "web"), "web");
  EXPECT_EQ(qname("acme", "web"), "acme/web");
  struct Row {
    std::optional<std::string> org;
    std::string name;
    std::string starts;
  } refused[] = {
      {"default", "acme/web", "stack name \"acme/web\": no \"/\""},
      {std::nullopt, "/", "stack name \"/\": no \"/\""},
      {"acme", "beta/web", "stack name \"beta/web\": no \"/\""},
      // The name is checked before the org.
      {"Acme", "x/y", "stack name \"x/y\": no \"/\""},
      {"acme", "Web", "stack name \"Web\""},
      {"acme", "", "stack name \"\""},
      {"Acme", "web", "org name \"Acme\""},
  };
  for (const auto& r : refused) {
    Error e = kyv_test::error_of([&] { qname(r.org, r.name); });
    ASSERT_NE(e.get<kyv_core::error::Invalid>(), nullptr) << e.debug();
    EXPECT_TRUE(e.get<kyv_core::error::Invalid>()->text.starts_with(r.starts)) << e.debug();
  }
}

TEST(OwnerLabel, ByCallerKind) {
  auto tok = t::principal({});
  tok.kind.v = kyv_server::auth::PrincipalKind::ApiToken{1, "ci", std::nullopt, {}};
  EXPECT_EQ(owner_label(t::of(tok)), "mcp:ann@example.com (token)");
  EXPECT_EQ(owner_label(t::session({})), "mcp:ann@example.com");
  EXPECT_EQ(owner_label(t::workspace("acme")), "workspace");
  EXPECT_EQ(owner_label(t::superadmin()), "token:ops");
  EXPECT_EQ(owner_label(t::local()), "mcp:local(uid 1000)");
  EXPECT_EQ(owner_label(t::access("eve@example.com")), "mcp:eve@example.com");
  EXPECT_EQ(caller_name(t::local()), "local(uid 1000)");
}

// A controller that answers statuses from a script, the last one repeated.
class FakeStacks : public StackSource {
 public:
  explicit FakeStacks(StackDef def) : def_(std::move(def)) {}
  StackDef definition(const std::string& key) override {
    if (key != def_.qualified()) throw Error::not_found("stack " + key);
    return def_;
  }
  std::vector<ServiceStatus> status(const std::string&) override {
    ++reads;
    auto s = script.front();
    if (script.size() > 1) script.pop_front();
    return s;
  }
  std::deque<std::vector<ServiceStatus>> script;
  int reads = 0;

 private:
  StackDef def_;
};

StackDef shop() {
  return StackDef::from_json_value({{"name", "shop"},
                                    {"file",
                                     {{"services",
                                       {{"web", {{"image", "nginx"}, {"deploy", {{"replicas", 2}}}}},
                                        {"db", {{"image", "postgres"}}}}}}},
                                    {"base_dir", "/srv/shop"},
                                    {"deployed_at", 1}});
}

ServiceStatus st(const StackDef& d, std::string svc, std::string state, std::uint32_t replicas,
                 std::optional<std::string> rev = std::nullopt) {
  ServiceStatus s;
  s.service = svc;
  s.state = std::move(state);
  s.rev = rev ? *rev : d.revision(svc);
  s.replicas = replicas;
  return s;
}

TEST(WaitSettled, ReturnsAtRestOrAtTheDeadline) {
  using std::chrono::seconds;
  StackDef d = shop();
  {
    FakeStacks f(d);
    f.script = {{st(d, "web", "failing", 2), st(d, "db", "failing", 1)}};
    kyv_core::clock::FakeClock clk;
    auto out = wait_settled(f, "shop", seconds(30), clk);
    EXPECT_EQ(f.reads, 1);
    EXPECT_EQ(clk.slept(), seconds(0));
    EXPECT_EQ(out.size(), 2u);
  }
  {
    // Converges on the third read.
    FakeStacks f(d);
    f.script = {{st(d, "web", "starting", 2)},
                {st(d, "web", "converged", 1)},
                {st(d, "web", "converged", 2), st(d, "db", "paused", 1)}};
    kyv_core::clock::FakeClock clk;
    auto out = wait_settled(f, "shop", seconds(30), clk);
    EXPECT_EQ(f.reads, 3);
    EXPECT_EQ(clk.slept(), seconds(2));
    EXPECT_EQ(out.size(), 2u);
  }
  {
    // Never at its revision: the last status after the deadline, no error.
    FakeStacks f(d);
    f.script = {{st(d, "web", "converged", 2, "00000000")}};
    kyv_core::clock::FakeClock clk;
    auto out = wait_settled(f, "shop", seconds(5), clk);
    EXPECT_EQ(clk.slept(), seconds(5));
    EXPECT_EQ(f.reads, 6);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rev, "00000000");
  }
  {
    // A service the definition lacks never settles; no services has.
    FakeStacks f(d);
    f.script = {{st(d, "web", "converged", 2), st(d, "web", "converged", 2, "x")}};
    f.script.back().back().service = "cache";
    kyv_core::clock::FakeClock clk;
    wait_settled(f, "shop", seconds(2), clk);
    EXPECT_EQ(f.reads, 3);
    FakeStacks empty(d);
    empty.script = {{}};
    wait_settled(empty, "shop", seconds(2), clk);
    EXPECT_EQ(empty.reads, 1);
  }
  FakeStacks f(d);
  f.script = {{}};
  kyv_core::clock::FakeClock clk;
  EXPECT_TRUE(kyv_test::error_of([&] { wait_settled(f, "nope", seconds(1), clk); }).is_not_found());
  EXPECT_EQ(f.reads, 0);
}

}  // namespace
}  // namespace kyv_daemon::daemon
