/*
 * Checks a healthcheck in two stages: reading and writing the record, then turning it into a
 * runnable probe. The reader keeps durations as text and does not judge the command, so a record
 * can read well and still be refused by probe(). The probe tests go through YAML and cover
 * defaults, the cases that yield no probe and the order in which errors are reported. The grace
 * period worked out from interval and retries is tested on its own, with values large enough to
 * overflow.
 */
#include "kyv_core/spec/healthcheck.h"

#include <gtest/gtest.h>

#include "kyv_core/spec/roads.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::kAll;
using kyv_test::roads::kJson;
using kyv_test::roads::read_as;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using V = std::vector<std::string>;

// Starts from a default record and lets the callable change it, so a case states just the fields
// that differ.
Healthcheck with(auto set) {
  Healthcheck h;
  set(h);
  return h;
}

TEST(HealthcheckRead, Forms) {
  struct Case { std::string text; Healthcheck want; };
  // A plain string becomes a two-word test led by CMD-SHELL, even when it is empty, while an empty
  // list leaves test as in a default record. Numbers and booleans inside a list turn into text.
  // The interval 30 is stored as "30" with no unit added, and "0s" stays "0s"; parsing waits until
  // probe().
  const Case cases[] = {
      {R"({"test": "curl -f localhost"})", with([](Healthcheck& h) { h.test = {"CMD-SHELL", "curl -f localhost"}; })},
      {R"({"test": ""})", with([](Healthcheck& h) { h.test = {"CMD-SHELL", ""}; })},
      {R"({"test": ["CMD", "sleep", 5, true, 1.5]})",
       with([](Healthcheck& h) { h.test = {"CMD", "sleep", "5", "true", "1.5"}; })},
      {R"({"test": []})", Healthcheck{}},
      {R"({"interval": 30, "timeout": "1m30s", "retries": 0, "start_period": "0s", "start_interval": "2s"})",
       with([](Healthcheck& h) {
         h.interval = "30";
         h.timeout = "1m30s";
         h.retries = 0;
         h.start_period = "0s";
         h.start_interval = "2s";
       })},
      {R"({"retries": null, "disable": "yes"})", with([](Healthcheck& h) { h.disable = true; })},
      {"{}", Healthcheck{}},
  };
  for (const auto& c : cases) {
    for (In in : kAll) EXPECT_TRUE(read_as<Healthcheck>(in, c.text) == c.want) << name(in) << ": " << c.text;
  }
  // In JSON the record may be an array in key order.
  for (In in : kJson) {
    // Two elements fill test and interval, and the other fields keep their defaults.
    EXPECT_TRUE(read_as<Healthcheck>(in, R"([["CMD", "true"], "10s"])") ==
                with([](Healthcheck& h) {
                  h.test = {"CMD", "true"};
                  h.interval = "10s";
                }))
        << name(in);
    // The record has seven fields, so the eighth element is one too many. Each JSON road notices
    // this in its own way, hence three messages.
    EXPECT_EQ(bare(in, error_of<Healthcheck>(in, R"([[], "1s", "1s", 1, "1s", "1s", false, 1])")),
              in == In::JsonText ? "trailing characters"
              : in == In::JsonValue ? "invalid length 8, expected fewer elements in array"
                                    : "invalid length 8, expected 7 elements in sequence")
        << name(in);
  }
}

TEST(HealthcheckRead, Refusals) {
  struct Case { std::string text; std::string message; };
  // A null is refused for test and interval, though retries accepts it above as unset. Retries
  // takes no numeric string, and 4294967296 is one more than the largest u32. The duration fields
  // take a whole number or a string, so 1.5, -1 and true match neither.
  const Case cases[] = {
      {R"({"test": null})", "data did not match any variant of untagged enum Command"},
      {R"({"test": 5})", "data did not match any variant of untagged enum Command"},
      {R"({"test": ["CMD", null]})", "data did not match any variant of untagged enum Command"},
      {R"({"test": ["CMD", ["x"]]})", "data did not match any variant of untagged enum Command"},
      {R"({"interval": 1.5})", "data did not match any variant of untagged enum IntOrString"},
      {R"({"interval": -1})", "data did not match any variant of untagged enum IntOrString"},
      {R"({"interval": null})", "data did not match any variant of untagged enum IntOrString"},
      {R"({"timeout": true})", "data did not match any variant of untagged enum IntOrString"},
      {R"({"retries": "3"})", "invalid type: string \"3\", expected u32"},
      {R"({"retries": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"disable": "maybe"})", "expected a boolean, got \"maybe\""},
      {R"({"disable": 1})", "data did not match any variant of untagged enum BoolOrString"},
      {R"({"test": "x", "intervall": "1s"})",
       "unknown field `intervall`, expected one of `test`, `interval`, `timeout`, `retries`, `start_period`, "
       "`start_interval`, `disable`"},
      {R"("x")", "invalid type: string \"x\", expected struct Healthcheck"},
  };
  for (const auto& c : cases) {
    for (In in : kAll) EXPECT_EQ(bare(in, error_of<Healthcheck>(in, c.text)), c.message) << name(in) << ": " << c.text;
  }
  EXPECT_EQ(error_of<Healthcheck>(In::JsonText, R"({"test": "x", "test": "y"})"),
            "duplicate field `test` at line 1 column 20");
}

TEST(HealthcheckWrite, KeysInOrderAndReadBack) {
  // The input is out of order on purpose of the check below: the writer uses the record's own key
  // order. Retries 0 is written because it was set, while disable false equals the default and is
  // left out.
  Healthcheck h = record::from_yaml<Healthcheck>(
      "disable: false\nretries: 0\ninterval: 30\ntest: echo hi\nstart_interval: 1s\n");
  EXPECT_EQ(record::to_json(h), R"({"test":["CMD-SHELL","echo hi"],"interval":"30","retries":0,"start_interval":"1s"})");
  EXPECT_TRUE(record::from_json<Healthcheck>(record::to_json(h)) == h);
  EXPECT_TRUE(record::from_yaml<Healthcheck>(record::to_yaml(h)) == h) << record::to_yaml(h);
  EXPECT_EQ(record::to_json(Healthcheck{}), "{}");
  EXPECT_EQ(record::to_json(with([](Healthcheck& x) { x.disable = true; })), R"({"disable":true})");
}

// probe() has two layers: the outer one holds a probe result or an error text, and the inner one
// is empty when the healthcheck is turned off. Both must be filled here.
HealthProbe probe_of(std::string_view yaml) {
  auto p = record::from_yaml<Healthcheck>(yaml).probe();
  EXPECT_TRUE(p.has_value()) << yaml << ": " << (p ? "" : p.error());
  EXPECT_TRUE(p && p->has_value()) << yaml;
  // A failed expectation above does not stop the test, so an empty probe stands in rather than
  // dereferencing a missing one.
  return p && *p ? **p : HealthProbe{};
}

TEST(HealthcheckProbe, Defaults) {
  HealthProbe p = probe_of("test: [CMD, sleep, 5]\n");
  // CMD is dropped and the remaining words are run directly, without a shell.
  EXPECT_EQ(p.argv, (V{"sleep", "5"}));
  EXPECT_EQ(p.interval, seconds(30));
  EXPECT_EQ(p.timeout, seconds(30));
  EXPECT_EQ(p.start_period, seconds(0));
  EXPECT_EQ(p.start_interval, seconds(5));
  EXPECT_EQ(p.retries, 3u);
  // No start_period was given, so the grace is worked out as twice interval times retries: 2 x 30
  // s x 3 = 180 s.
  EXPECT_EQ(p.grace, seconds(180));

  // A plain string is a shell line even when it reads NONE. The word turns the check off just as
  // the first element of a list.
  EXPECT_EQ(probe_of("test: NONE\n").argv, (V{"/bin/sh", "-c", "NONE"}));
  EXPECT_EQ(probe_of("test: [CMD, '']\n").argv, (V{""}));
  HealthProbe q = probe_of("test: [CMD-SHELL, x]\ninterval: '1.5s'\nretries: 0\n");
  EXPECT_EQ(q.argv, (V{"/bin/sh", "-c", "x"}));
  EXPECT_EQ(q.interval, milliseconds(1500));
  // Retries 0 is raised to 1 in the probe. The grace would then be 2 x 1.5 s x 1 = 3 s, which the
  // lower bound lifts to 60 s.
  EXPECT_EQ(q.retries, 1u);
  EXPECT_EQ(q.grace, seconds(60));
  EXPECT_EQ(probe_of("test: x\ninterval: 30\n").interval, seconds(30));
  // A start_period that is given becomes the grace as it stands, outside the 60 to 300 s bounds.
  // An explicit 0s must therefore stay distinct from an absent one.
  EXPECT_EQ(probe_of("test: x\nstart_period: 0s\n").grace, seconds(0));
  EXPECT_EQ(probe_of("test: x\nstart_period: 10m\n").grace, seconds(600));
}

TEST(HealthcheckProbe, NoProbeAndMessages) {
  struct Case { std::string yaml; std::string want; };  // "" for no probe
  // The order of checks shows in the cases with two faults. Disable comes first and hides a bad
  // test and interval; the test is judged before the interval. Interval and start_period are each
  // reported before timeout, and timeout before start_interval. A duration has one number and one
  // unit, so 1m30s is refused here although the reader took it.
  const Case cases[] = {
      {"disable: true\n", ""},
      {"disable: true\ninterval: soon\ntest: [nope]\n", ""},
      {"test: [NONE, x]\n", ""},
      {"disable: false\n", "healthcheck needs a test"},
      {"test: []\n", "healthcheck needs a test"},
      {"test: [CMD]\n", "healthcheck test has no command"},
      {"test: [CMD-SHELL]\n", "CMD-SHELL takes exactly one shell line"},
      {"test: [CMD-SHELL, a, b]\n", "CMD-SHELL takes exactly one shell line"},
      {"test: [cmd, x]\n",
       "healthcheck test must start with CMD, CMD-SHELL or NONE, not \"cmd\" (a plain string is a shell line)"},
      {"test: [\"Cmd\\t\", x]\n",
       "healthcheck test must start with CMD, CMD-SHELL or NONE, not \"Cmd\\t\" (a plain string is a shell line)"},
      {"test: [bad]\ninterval: soon\n",
       "healthcheck test must start with CMD, CMD-SHELL or NONE, not \"bad\" (a plain string is a shell line)"},
      {"test: x\ninterval: 1m30s\n", "invalid duration unit in \"1m30s\" (ms, s, m, h, d)"},
      {"test: x\ninterval: soon\ntimeout: 1x\n", "invalid duration \"soon\" (use e.g. 90s, 5m, 1h)"},
      {"test: x\ntimeout: 1x\nstart_period: 2y\n", "invalid duration unit in \"2y\" (ms, s, m, h, d)"},
      {"test: x\nstart_interval: 1x\ntimeout: ''\n", "invalid duration \"\" (use e.g. 90s, 5m, 1h)"},
      {"test: x\nstart_interval: 1x\n", "invalid duration unit in \"1x\" (ms, s, m, h, d)"},
  };
  for (const auto& c : cases) {
    auto p = record::from_yaml<Healthcheck>(c.yaml).probe();
    if (c.want.empty()) {
      EXPECT_TRUE(p && !p->has_value()) << c.yaml;
    } else {
      // A probe where an error was expected shows up as "(probe)", which avoids calling error() on
      // a success.
      EXPECT_EQ(p ? std::string("(probe)") : p.error(), c.want) << c.yaml;
    }
  }
}

TEST(HealthcheckProbe, DefaultGrace) {
  struct Case { nanoseconds interval; std::uint32_t retries; nanoseconds want; };
  // The result is 2 x interval x retries held between 60 and 300 s: 2 x 5 x 3 = 30 rises to 60, 2
  // x 20 x 3 stays 120, and 2 x 60 x 5 = 600 drops to 300. In the last two cases the plain product
  // does not fit 64-bit nanoseconds, so the bound has to hold without wrapping around.
  const Case cases[] = {
      {seconds(5), 3, seconds(60)},    {seconds(10), 3, seconds(60)},
      {seconds(20), 3, seconds(120)},  {seconds(60), 5, seconds(300)},
      {seconds(0), 3, seconds(60)},    {seconds(150), 1, seconds(300)},
      {seconds(150) + nanoseconds(1), 1, seconds(300)},
      {seconds(100), 1, seconds(200)}, {seconds(86400 * 365), 4294967295u, seconds(300)},
      {nanoseconds::max(), 4294967295u, seconds(300)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HealthProbe::default_grace(c.interval, c.retries), c.want) << c.interval.count() << " x " << c.retries;
  }
}

}  // namespace
}  // namespace kyv_core::spec
