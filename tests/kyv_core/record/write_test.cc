// Writers: declared order and omission, the printed forms, and round trips
// through every output kind, checked against an independent YAML reader.
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "road.h"
#include "sample.h"
#include "support/paths.h"

namespace kyv_core::record::sample {
namespace {

// Texts that a careless YAML writer would let read back as something else.
const std::vector<std::string>& tricky_texts() {
  // Left unquoted, yes and on are booleans to a YAML 1.1 reader, 0123 is octal 83 and 1:20 is 80
  // in base sixty. The literal "\x01" "ctl" is split because the c would otherwise be taken as
  // another hex digit.
  static const std::vector<std::string> t = {
      "2", "true", "False", "yes", "no", "on", "off", "y", "~", "null", "", "0123", "1e3", "0x10", "0o7", ".5",
      "-1", "+1", ".inf", "-.inf", ".nan", "1_000", "1:20", "2001-12-14", "a: b", "a #b", "#x", "- x", "-", "---",
      "...", "[a]", "{a}", "a,b", "*a", "&a", "!a", "|a", ">a", "%a", "@a", "`a", "'q'", "\"dq\"", "it's",
      " lead", "trail ", "tab\tx", "multi\nline", "multi\nline\n", "ends\n\n", "\nleading newline",
      "  indented\nnext", "blank\n  \nline", "caf\xC3\xA9", "\x01" "ctl", "cr\rlf", "nel\xC2\x85x",
      "ls\xE2\x80\xA8x", "bom\xEF\xBB\xBFx", "<<", "=", "on-failure", "5s", "a:b", "back\\slash", "a: b\nc",
  };
  return t;
}

// Sets every field, with edge values among them: a present but empty profiles, a false privileged,
// a max_attempts of 0 and one of 4294967295, the largest 32-bit value. Labels are given as b, a
// but the map sorts them.
Deploy sample_deploy() {
  Deploy d;
  d.image = "alpine:3.20";
  d.type = Kind2::VirtualMachine;
  d.mode = "replicated";
  d.replicas = 3;
  d.cpus = 1.5;
  d.privileged = false;
  d.profiles = std::vector<std::string>{};
  d.command = {"sh", "-c", "echo 'hi'"};
  d.labels = {{"b", "2"}, {"a", "x=y"}};
  d.restart_policy = Policy{Condition::OnFailure, "5", 0, "1m"};
  d.policies = {Policy{}, Policy{std::nullopt, std::nullopt, 4294967295u, std::nullopt}};
  d.by_name = {{"web", Policy{Condition::Any, std::nullopt, std::nullopt, "0"}}};
  return d;
}

// The window is set before the condition, yet the condition is printed first, because order comes
// from the table and not from assignment.
TEST(RecordWrite, DeclaredOrderAndOmission) {
  Policy p;
  p.window = "1m";
  p.condition = Condition::None;
  EXPECT_EQ(to_json(p), R"({"condition":"none","window":"1m"})");
  EXPECT_EQ(to_json(Policy{}), "{}");
  EXPECT_EQ(to_yaml(Policy{}), "{}\n");
  // Always-written text, default word left out, empty collections left out,
  // a present empty optional list kept.
  Deploy d;
  // A present empty list must print as [], or it would read back as absent and the record would no
  // longer be equal.
  d.profiles = std::vector<std::string>{};
  EXPECT_EQ(to_json(d), R"({"image":"","profiles":[]})");
  d.type = Kind2::VirtualMachine;
  EXPECT_EQ(to_json(d), R"({"image":"","type":"virtual-machine","profiles":[]})");
  // The JSON value tree sorts keys; the text writers keep declared order.
  auto v = to_json_value(sample_deploy());
  // Sorted, by_name comes first, although it is declared last.
  EXPECT_EQ(v.begin().key(), "by_name");
  EXPECT_EQ(to_json(sample_deploy()).substr(0, 10), R"({"image":")");
}

// Zero and false are printed because they are present values, not absent ones. In YAML the texts
// 5, 2 and 0 are quoted, since bare they would read back as integers.
TEST(RecordWrite, PrintedForms) {
  Deploy d = sample_deploy();
  EXPECT_EQ(to_json(d),
            R"({"image":"alpine:3.20","type":"virtual-machine","mode":"replicated","replicas":3,"cpus":1.5,)"
            R"("privileged":false,"profiles":[],"command":["sh","-c","echo 'hi'"],"labels":{"a":"x=y","b":"2"},)"
            R"("restart_policy":{"condition":"on-failure","delay":"5","max_attempts":0,"window":"1m"},)"
            R"("policies":[{},{"max_attempts":4294967295}],"by_name":{"web":{"condition":"any","window":"0"}}})");
  EXPECT_EQ(to_json_pretty(Policy{Condition::Any, "5s", std::nullopt, std::nullopt}),
            "{\n  \"condition\": \"any\",\n  \"delay\": \"5s\"\n}");
  EXPECT_EQ(to_yaml(d),
            "image: alpine:3.20\n"
            "type: virtual-machine\n"
            "mode: replicated\n"
            "replicas: 3\n"
            "cpus: 1.5\n"
            "privileged: false\n"
            "profiles: []\n"
            "command:\n"
            "- sh\n"
            "- -c\n"
            "- echo 'hi'\n"
            "labels:\n"
            "  a: x=y\n"
            "  b: '2'\n"
            "restart_policy:\n"
            "  condition: on-failure\n"
            "  delay: '5'\n"
            "  max_attempts: 0\n"
            "  window: 1m\n"
            "policies:\n"
            "- {}\n"
            "- max_attempts: 4294967295\n"
            "by_name:\n"
            "  web:\n"
            "    condition: any\n"
            "    window: '0'\n");
  // A block text ending in one line break uses |, which keeps it; one without uses |-, which
  // strips it.
  Deploy m;
  m.command = {"line one\nline two\n", "x\ny"};
  EXPECT_EQ(to_yaml(m), "image: ''\ncommand:\n- |\n  line one\n  line two\n- |-\n  x\n  y\n");
}

// JSON keeps ".0" on whole values so they stay floats, while the plain form drops it and never
// uses an exponent in these cases.
TEST(RecordWrite, Floats) {
  struct Case {
    double d;
    std::string json;
    std::string plain;
  };
  const Case cases[] = {
      {1.0, "1.0", "1"},       {0.5, "0.5", "0.5"},           {1e21, "1e21", "1000000000000000000000"},
      {0.1, "0.1", "0.1"},     {1.5e-7, "1.5e-7", "0.00000015"}, {-2.25, "-2.25", "-2.25"},
      {123456789012345.0, "123456789012345.0", "123456789012345"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::print(Node::float_value(c.d)), c.json);
    EXPECT_EQ(node::format_double(c.d, false), c.plain);
  }
  EXPECT_EQ(node::format_double(std::numeric_limits<double>::quiet_NaN(), false), "NaN");
  EXPECT_EQ(node::format_double(-std::numeric_limits<double>::infinity(), false), "-inf");
  // The dot and the signed exponent matter: YAML 1.1 readers such as PyYAML take a bare 1e21 for
  // text.
  EXPECT_EQ(yaml::print(Node::float_value(1e21)), "1.0e+21\n");
  EXPECT_EQ(yaml::print(Node::float_value(std::numeric_limits<double>::infinity())), ".inf\n");
}

// Compares whole records, so a field lost or changed on any path fails. A NaN in cpus would fail
// too, since NaN never equals itself.
TEST(RecordWrite, RoundTripsThroughEveryKind) {
  std::vector<Deploy> records = {Deploy{}, sample_deploy()};
  Deploy tricky;
  tricky.command = tricky_texts();
  // Each text serves as key and as value, because both positions need correct quoting.
  for (const auto& t : tricky_texts()) tricky.labels[t] = t;
  tricky.mode = "2";
  // 1e21 is beyond the 64-bit integer range, so it survives only if it is written and read as a
  // float.
  tricky.cpus = 1e21;
  records.push_back(tricky);
  for (const auto& d : records) {
    std::string yaml_text = to_yaml(d);
    EXPECT_EQ(from_yaml<Deploy>(yaml_text), d) << yaml_text;
    EXPECT_EQ(from_yaml_tree<Deploy>(yaml::parse_tree(yaml_text)), d) << yaml_text;
    EXPECT_EQ(from_yaml_tree<Deploy>(to_tree(d)), d);
    EXPECT_EQ(from_json<Deploy>(to_json(d)), d);
    EXPECT_EQ(from_json<Deploy>(to_json_pretty(d)), d);
    EXPECT_EQ(from_json_value<Deploy>(to_json_value(d)), d);
    EXPECT_EQ(from_json_value<Deploy>(nlohmann::json::parse(to_json(d))), d);
    EXPECT_EQ(from_buffered<Deploy>(json::parse(to_json(d))), d);
    // Equal records print the same bytes.
    EXPECT_EQ(to_json(d), to_json(Deploy(d)));
  }
}

// A mistake shared by this writer and its own reader would pass a round trip, so PyYAML reads the
// YAML as well and its result is compared with the JSON of the same record.
TEST(RecordWrite, IndependentYamlReaderAgrees) {
  kyv_test::TempDir dir;
  Deploy tricky = sample_deploy();
  tricky.command = tricky_texts();
  for (const auto& t : tricky_texts()) tricky.labels["k" + t] = t;
  // And texts drawn from the characters that matter to YAML, fixed seed.
  const std::string alphabet = " :#-?[]{},&*!|>'\"%@`\n\\~.+_0123456789eExobyYnNtTfFl\xC3\xA9";
  // A small generator with unsigned wraparound, so runs repeat exactly on every platform. The
  // first draw from 12345 is 21468, giving the first text 21468 % 8 = 4 picks.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    std::size_t len = next() % 8;
    for (std::size_t k = 0; k < len; ++k) {
      // The last byte is left out of the range because it is the second half of a two-byte
      // character. Picking the first half appends both, which keeps the text valid UTF-8.
      std::size_t c = next() % (alphabet.size() - 1);
      if (alphabet[c] == '\xC3') t += "\xC3\xA9";
      else if (alphabet[c] != '\xA9') t += alphabet[c];
    }
    tricky.labels[fmt::format("r{}", i)] = t;
    // Texts can repeat or be empty; a repeated key just overwrites its entry, while the numbered
    // key above keeps each text as a value.
    tricky.labels[t] = "as key";
    tricky.command.push_back(t);
    // The added line break makes window a multi-line text even when t is empty, and puts it inside
    // a record nested in a list.
    if (i % 10 == 0) tricky.policies.push_back(Policy{std::nullopt, t, std::nullopt, t + "\n" + t});
    if (i % 10 == 1) tricky.by_name[t].window = t;
  }
  EXPECT_EQ(from_yaml<Deploy>(to_yaml(tricky)), tricky);
  std::ofstream(dir.path() / "out.yaml") << to_yaml(tricky);
  std::ofstream(dir.path() / "out.json") << to_json(tricky);
  // Prints only the keys whose values differ, then exits with 1; equal documents fall through to
  // status 0.
  std::string script = fmt::format(
      "import json, sys, yaml\n"
      "y = yaml.safe_load(open('{0}/out.yaml', encoding='utf-8'))\n"
      "j = json.load(open('{0}/out.json', encoding='utf-8'))\n"
      "if y != j:\n"
      "    for k in j:\n"
      "        if y.get(k) != j[k]: print(k, repr(y.get(k)), repr(j[k]))\n"
      "    sys.exit(1)\n",
      dir.path().string());
  std::ofstream(dir.path() / "check.py") << script;
  std::string cmd = fmt::format("{} {}/check.py 2>&1", kyv_test::python().string(), dir.path().string());
  auto run = kyv_test::run_command(cmd);
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
}  // namespace kyv_core::record::sample
