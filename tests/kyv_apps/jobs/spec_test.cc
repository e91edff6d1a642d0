// A job's settings records: their readers, writers and validation.
#include "kyv_apps/jobs/spec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "kyv_core/error.h"
#include "support/paths.h"

namespace kyv_apps::jobs::spec {
namespace {

using namespace std::chrono_literals;
using kyv_core::error::Error;
using nlohmann::json;

// Checks that a job's settings pass from JSON to a record and back, and that structure and meaning
// are checked in two stages. spec_from_value refuses missing, unknown or wrongly typed fields;
// validate(), called on the result, then checks ranges, names, the target's shape, the timezone
// and the schedule. The tables start from minimal(), which passes both stages, and change it
// through with(); reader_error and validation_error turn the outcome into text to compare. The
// last test covers the stored text of a whole job, against a golden file and back.
json minimal() {
  // nlohmann reads a brace list made only of pairs that start with a string as an object, and
  // other lists as arrays; so the target here is an object and the command an array of one string.
  return {{"name", "nightly"}, {"schedule", "0 3 * * *"}, {"target", {{"app", "web"}}}, {"command", {"true"}}};
}

// Works on its own copy of base and replaces whole values, so a patched target loses its old
// members. A null under a key that starts with - removes the key named after the sign: {"-name",
// null} drops name, while {"mode", null} stores a null for the reader to meet.
json with(json base, const json& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null() && it.key().front() == '-') {
      base.erase(it.key().substr(1));
    } else {
      base[it.key()] = it.value();
    }
  }
  return base;
}

// Gives (read) when the value is accepted, a text that contains none of the expected messages, so
// a missing refusal fails the comparison.
std::string reader_error(const json& v) {
  try {
    (void)spec_from_value(v);
  } catch (const Error& e) {
    return e.message();
  }
  return "(read)";
}

// An Error from either stage is caught here, and its code must be invalid. With (valid) as the
// answer for success, one table can hold accepted and refused cases.
std::string validation_error(const json& v) {
  try {
    spec_from_value(v).validate();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "invalid") << e.message();
    return e.message();
  }
  return "(valid)";
}

TEST(JobSpec, DefaultsAndTheFieldsTheWriterLeavesOut) {
  JobSpec s = spec_from_value(minimal());
  EXPECT_EQ(s.timezone, std::nullopt);
  EXPECT_EQ(s.mode, Mode::Exec);
  EXPECT_EQ(s.timeout, "10m");
  EXPECT_EQ(s.concurrency, Concurrency::Skip);
  EXPECT_EQ(s.keep, 20u);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.user, std::nullopt);
  EXPECT_EQ(s.cwd, std::nullopt);
  EXPECT_TRUE(s.env.empty());
  EXPECT_EQ(s.missed_grace, std::nullopt);
  EXPECT_NO_THROW(s.validate());
  // Mode, timeout, concurrency, keep and enabled are written even at their defaults; timezone,
  // user, cwd, env and missed_grace are left out when unset or empty.
  EXPECT_EQ(spec_to_value(s), (json{{"name", "nightly"},
                                    {"schedule", "0 3 * * *"},
                                    {"target", {{"app", "web"}}},
                                    {"mode", "exec"},
                                    {"command", {"true"}},
                                    {"timeout", "10m"},
                                    {"concurrency", "skip"},
                                    {"keep", 20},
                                    {"enabled", true}}));
  // Round trip of a full record.
  JobSpec full = spec_from_value(with(minimal(), {{"timezone", "+02:00"},
                                                  {"mode", "run"},
                                                  {"concurrency", "allow"},
                                                  {"keep", 3},
                                                  {"enabled", false},
                                                  {"user", "www-data"},
                                                  {"cwd", "/srv"},
                                                  {"env", {{"B", "2"}, {"A", "1"}}},
                                                  {"missed_grace", "90s"},
                                                  {"target", {{"stack", "shop"}, {"service", "db"}}}}));
  EXPECT_EQ(spec_from_value(spec_to_value(full)), full);
  EXPECT_EQ(spec_from_value(spec_to_value(s)), s);
  // The array form, trailing defaults left out.
  EXPECT_EQ(spec_from_value(json::array({"nightly", "0 3 * * *", nullptr, {{"app", "web"}}, "exec", {"true"}})), s);
}

TEST(JobSpec, ReaderRefusals) {
  struct Case {
    json value;
    std::string message;  // contained in the reader's message
  };
  // keep is a u32, so -1, 20.5 and 4294967296, one above the largest value, are refused. Variant
  // names match by case, so Run is not run. A null is refused for mode and timeout: having a
  // default does not make a field nullable.
  const Case cases[] = {
      {with(minimal(), {{"-name", nullptr}}), "missing field `name`"},
      {with(minimal(), {{"-schedule", nullptr}}), "missing field `schedule`"},
      {with(minimal(), {{"-target", nullptr}}), "missing field `target`"},
      {with(minimal(), {{"-command", nullptr}}), "missing field `command`"},
      {with(minimal(), {{"org", "acme"}}),
       "unknown field `org`, expected one of `name`, `schedule`, `timezone`, `target`, `mode`, `command`, "
       "`timeout`, `concurrency`, `keep`, `enabled`, `user`, `cwd`, `env`, `missed_grace`"},
      {with(minimal(), {{"target", {{"app", "web"}, {"host", "x"}}}}),
       "unknown field `host`, expected one of `app`, `stack`, `service`"},
      {with(minimal(), {{"keep", -1}}), "integer `-1`, expected u32"},
      {with(minimal(), {{"keep", 20.5}}), "invalid type"},
      {with(minimal(), {{"keep", 4294967296LL}}), "invalid"},
      {with(minimal(), {{"mode", "Run"}}), "unknown variant `Run`, expected `exec` or `run`"},
      {with(minimal(), {{"concurrency", "never"}}), "unknown variant `never`, expected `skip` or `allow`"},
      {with(minimal(), {{"mode", {{"run", 1}}}}), "invalid type"},
      {with(minimal(), {{"mode", nullptr}}), "invalid type: null"},
      {with(minimal(), {{"timeout", nullptr}}), "invalid type: null"},
      {with(minimal(), {{"enabled", "yes"}}), "invalid type"},
      {with(minimal(), {{"env", {{"A", 1}}}}), "invalid type"},
      {with(minimal(), {{"command", {"ls", 2}}}), "invalid type"},
      {json("nightly"), "struct JobSpec"},
      {with(minimal(), {{"target", "web"}}), "struct Target"},
      {json::array({"nightly", "0 3 * * *"}), "invalid length"},
  };
  for (const auto& c : cases) {
    const std::string got = reader_error(c.value);
    EXPECT_NE(got.find(c.message), std::string::npos) << c.value.dump() << " gave " << got;
  }
  // {"run": null} reads as "run"; null stands for absent where allowed.
  EXPECT_EQ(spec_from_value(with(minimal(), {{"mode", {{"run", nullptr}}}})).mode, Mode::Run);
  // These two fields are optional in the record itself, so null reads as unset.
  EXPECT_EQ(spec_from_value(with(minimal(), {{"user", nullptr}, {"missed_grace", nullptr}})).user, std::nullopt);
}

TEST(JobSpec, Validation) {
  struct Case {
    json patch;
    std::string message;
  };
  // One message covers the three wrong shapes below: app together with stack, stack without
  // service, and an empty target.
  const std::string bad_target = "target: {app: NAME}, or {stack: NAME, service: NAME}";
  // Limits are tried from both sides: keep 1 and 1000 pass, 0 and 1001 do not. A timeout without a
  // unit counts seconds, so 86400 is 24h and 86401 is over; missed_grace has no such 24h limit.
  // Names may have 30 characters but not 31, and may neither start with a digit nor end with a
  // hyphen. In command only the program must be non-empty. February has no day 30, so that
  // schedule has no date to fire on.
  const Case cases[] = {
      {{{"keep", 1}}, "(valid)"},
      {{{"keep", 1000}}, "(valid)"},
      {{{"keep", 0}}, "keep: 1 to 1000 runs"},
      {{{"keep", 1001}}, "keep: 1 to 1000 runs"},
      {{{"timeout", "24h"}}, "(valid)"},
      {{{"timeout", "86400"}}, "(valid)"},
      {{{"timeout", "500ms"}}, "(valid)"},
      {{{"timeout", "0s"}}, "timeout \"0s\": more than 0 and at most 24h"},
      {{{"timeout", "86401"}}, "timeout \"86401\": more than 0 and at most 24h"},
      {{{"timeout", "1d"}}, "(valid)"},
      {{{"missed_grace", "40d"}}, "(valid)"},
      {{{"command", json::array()}}, "command: argv, at least the program"},
      {{{"command", {""}}}, "command: argv, at least the program"},
      {{{"command", {"ls", ""}}}, "(valid)"},
      {{{"target", {{"app", "web"}, {"stack", "shop"}}}}, bad_target},
      {{{"target", {{"stack", "shop"}}}}, bad_target},
      {{{"target", json::object()}}, bad_target},
      {{{"target", {{"app", nullptr}, {"stack", "shop"}, {"service", "db"}}}}, "(valid)"},
      {{{"target", {{"app", "Web"}}}},
       "app name \"Web\": up to 30 characters of [a-z0-9-], starting with a letter"},
      {{{"name", "a--b"}}, "(valid)"},
      {{{"name", "abcdefghijabcdefghijabcdefghij"}}, "(valid)"},
      {{{"name", "abcdefghijabcdefghijabcdefghija"}},
       "job name \"abcdefghijabcdefghijabcdefghija\": up to 30 characters of [a-z0-9-], starting with a letter"},
      {{{"name", "nightly-"}}, "job name \"nightly-\": up to 30 characters of [a-z0-9-], starting with a letter"},
      {{{"name", "9am"}}, "job name \"9am\": up to 30 characters of [a-z0-9-], starting with a letter"},
      {{{"name", ""}}, "job name \"\": up to 30 characters of [a-z0-9-], starting with a letter"},
      {{{"timezone", "Europe/Paris"}},
       "timezone \"Europe/Paris\": UTC or a fixed offset such as +02:00 (named zones are not supported)"},
      {{{"schedule", "0 0 30 2 *"}}, "cron \"0 0 30 2 *\": never fires"},
  };
  for (const auto& c : cases) {
    // The whole message must match, unlike the reader table, which looks for a part of it.
    EXPECT_EQ(validation_error(with(minimal(), c.patch)), c.message) << c.patch.dump();
  }
  EXPECT_EQ(parse_timeout("500ms"), 500ms);
  EXPECT_EQ(parse_timeout("24h"), 86400s);
  EXPECT_THROW(parse_timeout("soon"), Error);
}

TEST(Job, TextFormIsPrettyAndSkipsUnknownTopLevelKeys) {
  // The target is left empty, which the reader accepts; only validate() refuses it, and it is not
  // called here.
  Job job{spec_from_value(with(minimal(), {{"env", {{"Z", "1"}, {"A", "2"}}}, {"target", json::object()}})),
          1750000000, 1750000100, 1749999000};
  job.spec.target = Target{};
  const std::string text = job_to_text(job);
  std::ifstream in(kyv_test::source_dir() / "tests/kyv_apps/jobs/golden/job.json", std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  // Compared byte for byte, so indentation, key order and the end of the text all count.
  EXPECT_EQ(text, golden.str());
  EXPECT_EQ(job_from_text(text), job);
  // `org` beside the four keys is passed over; inside `spec` it is not.
  const std::string with_org = R"({"org": "acme", "spec": )" + spec_to_value(job.spec).dump() +
                               R"(, "created_at": 1, "updated_at": 2, "anchor": 3})";
  EXPECT_EQ(job_from_text(with_org).anchor, 3);
  try {
    job_from_text(R"({"spec": {"org": "acme"}, "created_at": 1, "updated_at": 2, "anchor": 3})");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("unknown field `org`"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find(" at line 1 column "), std::string::npos) << e.message();
  }
  try {
    // anchor has no default: a job without it is refused even when the rest is complete.
    job_from_text(R"({"spec": )" + spec_to_value(job.spec).dump() + R"(, "created_at": 1, "updated_at": 2})");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("missing field `anchor`"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace kyv_apps::jobs::spec
