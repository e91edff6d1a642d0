// The flexible shapes and field readers on every input road.
#include <gtest/gtest.h>

#include "kyv_core/flex.h"
#include "spec/roads.h"

namespace kyv_core::flex {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::read_as;
using M = std::map<std::string, std::string>;
using V = std::vector<std::string>;

// One field per field reader.
struct Probe {
  // The defaults take part in the tests: an expected Probe starts from them and sets just the
  // field its text names, so an absent key must leave its field as it is here.
  bool flag = false;
  std::string port;
  // The two optional strings differ in their reader: an explicit null is refused for cpus, while
  // res reads it as no value.
  std::optional<std::string> cpus;
  std::optional<std::string> res;
  M config;
  std::map<std::string, M> devices;
  // Both labels and env take a map or a list, and part ways on a list item without `=`: "c" gives
  // labels an empty value, and env refuses it.
  M labels;
  M env;
  // Optional so that an empty list can be told from a missing key: `[]` gives an engaged, empty
  // vector.
  std::optional<V> command;
  bool operator==(const Probe&) const = default;

  // Pairs each key with its member and reader. The members are plain standard types, so the
  // leniency under test comes from the third argument. The static is built on the first call and
  // shared by later ones.
  static const record::Table<Probe>& table() {
    using record::field;
    static const record::Table<Probe> t("Probe", {
                                                     field("flag", &Probe::flag, bool_),
                                                     field("port", &Probe::port, string),
                                                     field("cpus", &Probe::cpus, opt_string),
                                                     field("res", &Probe::res, opt_string_or_null),
                                                     field("config", &Probe::config, string_map),
                                                     field("devices", &Probe::devices, string_map_map),
                                                     field("labels", &Probe::labels, string_map_or_list),
                                                     field("env", &Probe::env, env_map_or_list),
                                                     field("command", &Probe::command, opt_command),
                                                 });
    return t;
  }
};

Probe with(auto set) {
  Probe p;
  set(p);
  return p;
}

// Texts that are JSON and YAML alike, read the same on every road.
TEST(FlexRead, AcceptedOnEveryRoad) {
  struct Case { std::string text; Probe want; };
  // Words for a flag are trimmed and compared without case, so " ON " is true; 0, empty and blank
  // text give false, which equals the default, so those rows prove acceptance only. The port
  // 18446744073709551615 is 2^64 - 1 and keeps its digits. Floats are rewritten in shortest form:
  // 1.50 becomes "1.5" and 1.0 becomes "1". A list item splits at its first `=`, so "a=1=x" gives
  // a the value "1=x", and of two items with one key the later wins: b ends as "3".
  const Case cases[] = {
      {R"({"flag": true})", with([](Probe& p) { p.flag = true; })},
      {R"({"flag": "yes"})", with([](Probe& p) { p.flag = true; })},
      {R"({"flag": "TRUE"})", with([](Probe& p) { p.flag = true; })},
      {R"({"flag": " ON "})", with([](Probe& p) { p.flag = true; })},
      {R"({"flag": "1"})", with([](Probe& p) { p.flag = true; })},
      {R"({"flag": "0"})", with([](Probe&) {})},
      {R"({"flag": ""})", with([](Probe&) {})},
      {R"({"flag": "  "})", with([](Probe&) {})},
      {R"({"port": 8080})", with([](Probe& p) { p.port = "8080"; })},
      {R"({"port": "8080"})", with([](Probe& p) { p.port = "8080"; })},
      {R"({"port": 18446744073709551615})", with([](Probe& p) { p.port = "18446744073709551615"; })},
      {R"({"cpus": 2})", with([](Probe& p) { p.cpus = "2"; })},
      {R"({"cpus": "1.5"})", with([](Probe& p) { p.cpus = "1.5"; })},
      {R"({"cpus": 0})", with([](Probe& p) { p.cpus = "0"; })},
      {R"({"res": null})", with([](Probe&) {})},
      {R"({"res": 1000})", with([](Probe& p) { p.res = "1000"; })},
      {R"({"config": {"b": 1, "a": true, "f": 1.50, "n": -3}})",
       with([](Probe& p) { p.config = {{"a", "true"}, {"b", "1"}, {"f", "1.5"}, {"n", "-3"}}; })},
      {R"({"config": {}})", with([](Probe&) {})},
      {R"({"devices": {"gpu": {"type": "gpu", "id": 0}, "e": {}}})",
       with([](Probe& p) { p.devices = {{"e", {}}, {"gpu", {{"id", "0"}, {"type", "gpu"}}}}; })},
      {R"({"labels": {"b": 1, "a": true}})", with([](Probe& p) { p.labels = {{"a", "true"}, {"b", "1"}}; })},
      {R"({"labels": {"v": 1.50, "n": 10, "f": false}})",
       with([](Probe& p) { p.labels = {{"f", "false"}, {"n", "10"}, {"v", "1.5"}}; })},
      {R"({"labels": ["b=2", "a=1=x", "b=3", "c"]})",
       with([](Probe& p) { p.labels = {{"a", "1=x"}, {"b", "3"}, {"c", ""}}; })},
      {R"({"labels": ["a=1", "b", "a=3"]})", with([](Probe& p) { p.labels = {{"a", "3"}, {"b", ""}}; })},
      {R"({"labels": ["=v", "A = b"]})", with([](Probe& p) { p.labels = {{"", "v"}, {"A ", " b"}}; })},
      {R"({"labels": []})", with([](Probe&) {})},
      {R"({"labels": {}})", with([](Probe&) {})},
      {R"({"env": ["A=x=y", "B="]})", with([](Probe& p) { p.env = {{"A", "x=y"}, {"B", ""}}; })},
      {R"({"env": {"A": 1}})", with([](Probe& p) { p.env = {{"A", "1"}}; })},
      {R"({"command": "sh -c 'echo hi'"})", with([](Probe& p) { p.command = V{"sh", "-c", "echo hi"}; })},
      {R"({"command": "echo \"a b\" c"})", with([](Probe& p) { p.command = V{"echo", "a b", "c"}; })},
      {R"({"command": ["sleep", 10]})", with([](Probe& p) { p.command = V{"sleep", "10"}; })},
      {R"({"command": ["sh", "-c", true, 1.0]})", with([](Probe& p) { p.command = V{"sh", "-c", "true", "1"}; })},
      {R"({"command": []})", with([](Probe& p) { p.command = V{}; })},
  };
  for (const auto& c : cases) {
    for (In in : kyv_test::roads::kAll) {
      // A refusal arrives as a thrown error::Error. Catching it per road turns it into a plain
      // failure that names the text and the road, and the remaining roads and cases still run.
      try {
        EXPECT_EQ(read_as<Probe>(in, c.text), c.want) << c.text << " on " << kyv_test::roads::name(in);
      } catch (const error::Error& e) {
        ADD_FAILURE() << c.text << " on " << kyv_test::roads::name(in) << ": " << e.message();
      }
    }
  }
}

// Refused the same on every road; the text readers add their position and
// YAML text its path.
TEST(FlexRead, RefusedOnEveryRoad) {
  // The enum named in a message tells which level refused. The same `{"a": [1]}` fails as Scalar
  // under config, but as MapOrList under labels, where a bad value makes the whole map form fail
  // to match and the inner reason is dropped.
  const std::string scalar = "data did not match any variant of untagged enum Scalar";
  const std::string ios = "data did not match any variant of untagged enum IntOrString";
  const std::string bos = "data did not match any variant of untagged enum BoolOrString";
  const std::string mol = "data did not match any variant of untagged enum MapOrList";
  const std::string cmd = "data did not match any variant of untagged enum Command";
  struct Case { std::string text; std::string msg; };
  // Two kinds of refusal meet here. A value of the wrong type matches no form and gets the
  // untagged message: -1 and 1.5 are neither an unsigned integer nor a text. A text that matched
  // the string form but makes no sense gets a specific message, such as "maybe" for a flag. The
  // env list stops at its first bad item, so "c" is named and "d" is not.
  const Case cases[] = {
      {R"({"flag": 1})", bos},
      {R"({"flag": null})", bos},
      {R"({"flag": ["yes"]})", bos},
      {R"({"flag": "maybe"})", "expected a boolean, got \"maybe\""},
      {R"({"flag": "y\"es"})", "expected a boolean, got \"y\\\"es\""},
      {R"({"port": -1})", ios},
      {R"({"port": 1.5})", ios},
      {R"({"port": true})", ios},
      {R"({"port": null})", ios},
      {R"({"cpus": 1.5})", ios},
      {R"({"cpus": -1})", ios},
      {R"({"cpus": true})", ios},
      {R"({"cpus": null})", ios},
      {R"({"cpus": {}})", ios},
      {R"({"res": false})", ios},
      {R"({"config": {"a": [1]}})", scalar},
      {R"({"config": {"a": null}})", scalar},
      {R"({"devices": {"gpu": {"id": {}}}})", scalar},
      {R"({"labels": [8080]})", mol},
      {R"({"labels": null})", mol},
      {R"({"labels": "a=b"})", mol},
      {R"({"labels": 5})", mol},
      {R"({"labels": {"a": [1]}})", mol},
      {R"({"labels": {"a": null}})", mol},
      {R"({"labels": ["a", null]})", mol},
      {R"({"env": ["b=2", "a=1=x", "c", "d"]})", "environment entry \"c\" has no value: write c=VALUE"},
      {R"({"env": ["A=1", "B"]})", "environment entry \"B\" has no value: write B=VALUE"},
      {R"({"env": [1]})", mol},
      {R"({"command": ""})", "command is empty"},
      {R"({"command": "  "})", "command is empty"},
      {R"({"command": "echo 'hi"})", "unterminated ' in \"echo 'hi\""},
      {R"({"command": {"a": 1}})", cmd},
      {R"({"command": null})", cmd},
      {R"({"command": [["a"]]})", cmd},
      {R"({"command": 5})", cmd},
  };
  for (const auto& c : cases) {
    for (In in : kyv_test::roads::kAll) {
      // error_of gives the road's whole message, and bare removes what that road adds, so one
      // expected text serves them all. The untouched message goes into the failure output.
      std::string got = error_of<Probe>(in, c.text);
      EXPECT_EQ(bare(in, got), c.msg) << c.text << " on " << kyv_test::roads::name(in) << ": " << got;
    }
  }
}

// Where the roads differ: YAML's own scalar typing, YAML nulls for the
// map-only readers, and JSON nulls refused there.
TEST(FlexRead, RoadDifferences) {
  struct Case { In in; std::string text; std::string want; };  // want: "ok" or the whole message
  Probe yes = with([](Probe& p) { p.flag = true; });
  // Columns count from 1, and what they point at depends on the value: in `{"config": null}`
  // column 12 is the first letter of null, in `{"flag": "maybe"}` column 16 is the closing quote,
  // and for the empty YAML value in `labels:` column 8 is just past the colon. An "ok" row says no
  // more than that the text was read; the checks after the loop pin down some of the values.
  const Case cases[] = {
      {In::YamlText, "config:\n", "ok"},
      {In::YamlTree, "config:\n", "ok"},
      {In::YamlText, "config: ~\n", "ok"},
      {In::YamlTree, "devices:\n  gpu:\n", "ok"},
      {In::JsonValue, R"({"config": null})", "invalid type: null, expected a map"},
      {In::Buffered, R"({"config": null})", "invalid type: null, expected a map"},
      {In::JsonText, R"({"config": null})", "invalid type: null, expected a map at line 1 column 12"},
      {In::JsonValue, R"({"config": [1]})", "invalid type: sequence, expected a map"},
      {In::YamlText, "config: [1]\n", "config: invalid type: sequence, expected a map at line 1 column 9"},
      {In::YamlText, "devices: 5\n", "devices: invalid type: integer `5`, expected a map at line 1 column 10"},
      // YAML text keys of maps are the text of any scalar; a value tree wants texts.
      {In::YamlText, "config: {1: a}\n", "ok"},
      {In::YamlTree, "config: {1: a}\n", "invalid type: integer `1`, expected a string"},
      // Keys of an untagged map form must be texts on every road.
      {In::YamlText, "labels: {1: a}\n",
       "labels: data did not match any variant of untagged enum MapOrList at line 1 column 9"},
      {In::YamlText, "labels:\n", "labels: data did not match any variant of untagged enum MapOrList at line 1 column 8"},
      {In::YamlTree, "labels: ~\n", "data did not match any variant of untagged enum MapOrList"},
      {In::YamlText, "cpus:\n", "cpus: data did not match any variant of untagged enum IntOrString at line 1 column 6"},
      {In::YamlText, "res:\n", "ok"},
      {In::YamlText, "flag: yes\n", "ok"},
      {In::YamlText, "flag: on\n", "ok"},
      {In::YamlText, "flag: 1\n", "flag: data did not match any variant of untagged enum BoolOrString at line 1 column 7"},
      {In::YamlText, "cpus: 0x10\n", "ok"},
      {In::YamlText, "cpus: 0123\n", "ok"},
      {In::YamlText, "command: sleep 10\n", "ok"},
      {In::JsonText, R"({"flag": "maybe"})", "expected a boolean, got \"maybe\" at line 1 column 16"},
  };
  for (const auto& c : cases) {
    // error_of returns "ok" for a successful read, so accepted and refused rows share one
    // comparison. The message is not passed through bare, because path and position are part of
    // what is tested.
    EXPECT_EQ(error_of<Probe>(c.in, c.text), c.want) << c.text << " on " << kyv_test::roads::name(c.in);
  }
  EXPECT_EQ(read_as<Probe>(In::YamlText, "flag: yes\n"), yes);
  EXPECT_EQ(read_as<Probe>(In::YamlText, "config: {1: a}\n").config, (M{{"1", "a"}}));
  // The hexadecimal form is an integer to YAML, so its value is written out in decimal: 0x10 is
  // 16.
  EXPECT_EQ(read_as<Probe>(In::YamlText, "cpus: 0x10\n").cpus, "16");
  EXPECT_EQ(read_as<Probe>(In::YamlText, "cpus: 0123\n").cpus, "0123");  // a leading zero stays text
  EXPECT_EQ(read_as<Probe>(In::YamlText, "res: ~\n").res, std::nullopt);
}

TEST(FlexRead, Scalars) {
  struct Case { std::string yaml; Scalar want; std::string text; };
  // 18446744073709551615 does not fit a signed 64-bit integer, so it is read as a double. The
  // nearest double is 2^64, and its shortest digits padded with zeros give 18446744073709552000.
  // Quotes decide between the integer 1 and the text '1', and `yes` is text, not a boolean.
  const Case cases[] = {
      {"1", {std::int64_t{1}}, "1"},
      {"1.50", {1.5}, "1.5"},
      {"true", {true}, "true"},
      {"yes", {std::string("yes")}, "yes"},
      {"'1'", {std::string("1")}, "1"},
      {".inf", {std::numeric_limits<double>::infinity()}, "inf"},
      {"-9223372036854775808", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {"18446744073709551615", {18446744073709551615.0}, "18446744073709552000"},
  };
  for (const auto& c : cases) {
    auto s = record::from_yaml<Scalar>(c.yaml);
    EXPECT_EQ(s, c.want) << c.yaml;
    EXPECT_EQ(std::move(s).into_string(), c.text) << c.yaml;
  }
  EXPECT_EQ(record::from_json<Scalar>("18446744073709551615"), Scalar{18446744073709551615.0});
  for (std::string bad : {"~", "[1]", "{a: 1}"}) {
    EXPECT_EQ(bare(In::YamlText, error_of<Scalar>(In::YamlText, bad)),
              "data did not match any variant of untagged enum Scalar")
        << bad;
  }
  EXPECT_EQ(record::from_json<IntOrString>("8080"), IntOrString{std::uint64_t{8080}});
  EXPECT_EQ(record::from_json<IntOrString>("\"8080\""), IntOrString{std::string("8080")});
  for (std::string bad : {"-1", "1.5", "true", "null", "[]"}) {
    EXPECT_EQ(error_of<IntOrString>(In::JsonValue, bad), "data did not match any variant of untagged enum IntOrString")
        << bad;
  }
}

TEST(FlexRead, EnvironmentValues) {
  using spec::secret::OnChange;
  using spec::secret::SecretAs;
  using Map = std::map<std::string, EnvValue>;
  const std::string env_err = "data did not match any variant of untagged enum EnvMapOrList";
  struct Case { std::string text; std::optional<Map> want; };
  // An absent `want` marks a refusal. Null for `as` or `on_change` counts as not given, and
  // `{"roll": null}` is the object spelling of the word "roll". Names are matched exactly, so
  // "files" and "Roll" are refused, as is the unknown key `mode`. EnvSecret is filled in the order
  // secret, on_change, as, which differs from the order of the keys in the texts.
  const Case cases[] = {
      {R"({"A": 5, "B": "x"})", Map{{"A", {Scalar{std::int64_t{5}}}}, {"B", {Scalar{std::string("x")}}}}},
      {R"({"A": {"secret": "db"}})", Map{{"A", {EnvSecret{"db", {}, {}}}}}},
      {R"({"A": {"secret": "db", "as": "file", "on_change": "restart"}})",
       Map{{"A", {EnvSecret{"db", OnChange::Restart, SecretAs::File}}}}},
      {R"({"A": {"secret": "db", "as": null, "on_change": null}})", Map{{"A", {EnvSecret{"db", {}, {}}}}}},
      {R"({"A": {"secret": "db", "on_change": {"roll": null}}})", Map{{"A", {EnvSecret{"db", OnChange::Roll, {}}}}}},
      {R"({"A": {"secret": "db", "mode": "x"}})", std::nullopt},
      {R"({"A": {"as": "file"}})", std::nullopt},
      {R"({"A": {"secret": "db", "as": "both"}})", std::nullopt},
      {R"({"A": {"secret": "db", "as": "files"}})", std::nullopt},
      {R"({"A": {"secret": "db", "on_change": "Roll"}})", std::nullopt},
      {R"({"A": {"secret": 5}})", std::nullopt},
      {R"({"A": ["db"]})", std::nullopt},
      {R"({"A": null})", std::nullopt},
  };
  for (const auto& c : cases) {
    for (In in : kyv_test::roads::kAll) {
      if (!c.want) {
        // Whatever was wrong inside A, the outer type is named, because its map form as a whole
        // did not match.
        EXPECT_EQ(bare(in, error_of<EnvMapOrList>(in, c.text)), env_err) << c.text << " on " << kyv_test::roads::name(in);
        continue;
      }
      // The search is for the exact spelling with one space after the colon; reformatting that row
      // would end this skip.
      if (c.text.find("\"roll\": null") != std::string::npos && in == In::YamlText) continue;  // a JSON word form
      EXPECT_EQ(read_as<EnvMapOrList>(in, c.text), EnvMapOrList{*c.want}) << c.text << " on " << kyv_test::roads::name(in);
    }
  }
  // A key twice: only the roads that can carry it see it.
  for (In in : {In::YamlText, In::JsonText, In::Buffered, In::BufferedYaml}) {
    EXPECT_EQ(bare(in, error_of<EnvMapOrList>(in, R"({"A": {"secret": "db", "secret": "x"}})")), env_err)
        << kyv_test::roads::name(in);
  }
  // The list form is kept as it was written, unsplit: "B" has no value and is still accepted at
  // this stage, unlike with Probe's env reader.
  EXPECT_EQ(read_as<EnvMapOrList>(In::JsonValue, R"(["A=1", "B"])"), (EnvMapOrList{V{"A=1", "B"}}));
  // On its own, the value reports its own name.
  EXPECT_EQ(error_of<EnvValue>(In::JsonValue, R"({"secret": "db", "x": 1})"),
            "data did not match any variant of untagged enum EnvValue");
}

TEST(FlexRead, WrittenAndReadBack) {
  // Each member gets a value other than its default, so one that is lost in writing or reading
  // shows up in the comparison.
  Probe p;
  p.flag = true;
  p.port = "80";
  p.cpus = "2";
  p.res = "1";
  p.config = {{"a", "1"}};
  p.devices = {{"gpu", {{"id", "0"}}}};
  p.labels = {{"tier", "web"}};
  p.env = {{"A", "x=y"}};
  p.command = V{"sh", "-c", "echo 'hi' \"there\""};
  for (In in : kyv_test::roads::kAll) {
    std::string text = (in == In::YamlText || in == In::YamlTree || in == In::BufferedYaml)
                           ? record::to_yaml(p)
                           : record::to_json(p);
    EXPECT_EQ(read_as<Probe>(in, text), p) << text << " on " << kyv_test::roads::name(in);
  }
  // Absent optionals and empty maps are left out, while flag and port are written even at their
  // defaults.
  EXPECT_EQ(record::to_json(Probe{}), R"({"flag":false,"port":""})");
  // Scalars keep their kind when written.
  Scalar f{1.5}, i{std::int64_t{-2}}, s{std::string("2")};
  EXPECT_EQ(record::to_json(std::vector<Scalar>{f, i, s}), R"([1.5,-2,"2"])");
  // The YAML writer has to mark the text "2" as text, or it would come back as an integer and the
  // comparison would fail.
  EXPECT_EQ(record::from_yaml<std::vector<Scalar>>(record::to_yaml(std::vector<Scalar>{f, i, s})),
            (std::vector<Scalar>{f, i, s}));
  // A float that is not finite: null in JSON, .inf or .nan in YAML.
  const double inf = std::numeric_limits<double>::infinity();
  // These are compared as text and not read back: a NaN is unequal to itself, and a JSON null is
  // no Scalar.
  std::vector<Scalar> odd{{inf}, {-inf}, {std::nan("")}};
  EXPECT_EQ(record::to_json(odd), "[null,null,null]");
  EXPECT_EQ(record::to_yaml(odd), "- .inf\n- -.inf\n- .nan\n");
}

}  // namespace
}  // namespace kyv_core::flex
