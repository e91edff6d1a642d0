// The app records in both JSON forms: the members each writes, what the
// readers take and refuse, golden stored files and round trips.
#include "kyv_apps/app/records.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/errors.h"
#include "support/paths.h"

namespace kyv_apps::app {
namespace {

namespace record = kyv_core::record;
using nlohmann::json;

// Parses the text into a JSON value first and reads the record from that, so messages carry no
// line or column. The record is then written back, which shows defaults and normalised values; a
// refusal gives the error's message instead.
template <class T>
std::string read_value(const std::string& text) {
  try {
    return record::to_json(record::from_json_value<T>(json::parse(text)));
  } catch (const kyv_core::error::Error& e) {
    return e.message();
  }
}

// The 19 members in table order, as the message for an unknown field lists them. A new member must
// be added here and in the WrittenColumn test.
const std::string kAllNames =
    "one of `name`, `project`, `environment`, `source`, `build`, `env`, `domains`, `volumes`, `ports`, "
    "`replicas`, `port`, `healthcheck`, `resources`, `command`, `previews`, `files`, `user`, `working_dir`, "
    "`secret_on_change`";

TEST(AppSpecForms, ReadsValuesAndWritesTableOrder) {
  // The smallest set of members that is accepted, without its braces, so that a case can append
  // more members after a comma.
  const std::string min = R"("name":"web","project":"shop","source":{"image":"docker:nginx:1.27"})";
  struct Case {
    std::string json;
    std::string want;  // the text written back, or the message
  };
  // Null stands for absent where a member is optional, such as `port`, but is refused for lists
  // and for `replicas`. When several members are missing, the first in table order is named. A
  // value of the wrong shape for `env` gets one general message, while a badly named secret in the
  // right shape gets its own. Arrays fill members by position: two elements stop short of the
  // required `source`, which is fourth, and four are enough. The replica count of 500 passes
  // because reading applies no range beyond the integer type.
  const Case cases[] = {
      {"{" + min + "}",
       R"({"name":"web","project":"shop","environment":"production","source":{"image":"docker:nginx:1.27"},"env":"","replicas":1})"},
      {R"({"name":"web","source":{"image":"x"}})", "missing field `project`"},
      {R"({"project":"shop"})", "missing field `name`"},
      {"{" + min + R"(,"image":"x"})", "unknown field `image`, expected " + kAllNames},
      {"{" + min + R"(,"port":null,"build":null,"resources":null,"user":null,"previews":null})",
       R"({"name":"web","project":"shop","environment":"production","source":{"image":"docker:nginx:1.27"},"env":"","replicas":1})"},
      {"{" + min + R"(,"domains":null})", "invalid type: null, expected a sequence"},
      {"{" + min + R"(,"replicas":null})", "invalid type: null, expected u32"},
      {"{" + min + R"(,"replicas":-1})", "invalid value: integer `-1`, expected u32"},
      {"{" + min + R"(,"port":70000})", "invalid value: integer `70000`, expected u16"},
      {"{" + min + R"(,"replicas":500,"port":8080})",
       R"({"name":"web","project":"shop","environment":"production","source":{"image":"docker:nginx:1.27"},"env":"","replicas":500,"port":8080})"},
      {"{" + min + R"(,"resources":{"cpus":2,"memory":"512m"}})",
       R"({"name":"web","project":"shop","environment":"production","source":{"image":"docker:nginx:1.27"},"env":"","replicas":1,"resources":{"cpus":"2","memory":"512m"}})"},
      {"{" + min + R"(,"resources":{"cpus":0.5}})", "data did not match any variant of untagged enum IntOrString"},
      {"{" + min + R"(,"resources":{"cpus":null}})",
       R"({"name":"web","project":"shop","environment":"production","source":{"image":"docker:nginx:1.27"},"env":"","replicas":1,"resources":{}})"},
      {"{" + min + R"(,"resources":{"gpus":1}})", "unknown field `gpus`, expected `cpus` or `memory`"},
      {"{" + min + R"(,"env":{"B":"two words","A":{"secret":"db-pass","note":1}}})",
       R"({"name":"web","project":"shop","environment":"production","source":{"image":"docker:nginx:1.27"},"env":"A=${{secret.db-pass}}\nB=\"two words\"\n","replicas":1})"},
      {"{" + min + R"(,"env":5})", "data did not match any variant of untagged enum Repr"},
      {"{" + min + R"(,"env":{"A":1}})", "data did not match any variant of untagged enum Repr"},
      {"{" + min + R"(,"env":{"A":{"secret":1}}})", "data did not match any variant of untagged enum Repr"},
      {"{" + min + R"(,"env":{"A":{"secret":".x"}}})",
       "secret name \".x\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
      {"{" + min + R"(,"env":"NOEQUALS"})", "line 1: expected KEY=value"},
      {"{" + min + R"(,"previews":5})", "invalid type: integer `5`, expected struct PreviewSettings"},
      {"{" + min + R"(,"previews":{"max":3,"env":"A=1\n"}})",
       R"({"name":"web","project":"shop","environment":"production","source":{"image":"docker:nginx:1.27"},"env":"","replicas":1,"previews":{"enabled":false,"max":3,"env":"A=1\n","replicas":1}})"},
      {"{" + min + R"(,"domains":["a.example"]})", "invalid type: string \"a.example\", expected a map"},
      {"{" + min + R"(,"files":[{"path":"/etc/a"}]})", "missing field `secret`"},
      {"{" + min + R"(,"files":[["/etc/a","s","0400"]]})",
       R"({"name":"web","project":"shop","environment":"production","source":{"image":"docker:nginx:1.27"},"env":"","replicas":1,"files":[{"path":"/etc/a","secret":"s","mode":"0400"}]})"},
      {"{" + min + R"(,"build":{"builder":{"type":"railpack"},"args":{}}})",
       R"({"name":"web","project":"shop","environment":"production","source":{"image":"docker:nginx:1.27"},"build":{"builder":{"type":"railpack"},"untrusted":false},"env":"","replicas":1})"},
      {"{" + min + R"(,"build":{"args":{"A":"1"}}})", "missing field `builder`"},
      {"{" + min + R"(,"build":["railpack"]})", "invalid type: string \"railpack\", expected internally tagged enum Builder"},
      {"{" + min + R"(,"secret_on_change":"roll","working_dir":"/app","user":"1000"})",
       R"({"name":"web","project":"shop","environment":"production","source":{"image":"docker:nginx:1.27"},"env":"","replicas":1,"user":"1000","working_dir":"/app","secret_on_change":"roll"})"},
      {R"(["web","shop"])", "invalid length 2, expected struct AppSpec with 19 elements"},
      {R"(["web","shop","staging",{"image":"x"}])",
       R"({"name":"web","project":"shop","environment":"staging","source":{"image":"x"},"env":"","replicas":1})"},
      {"{" + min + R"(,"resources":["1","2","3"]})", "invalid length 3, expected fewer elements in array"},
      {"{" + min + R"(,"resources":["1"]})",
       R"({"name":"web","project":"shop","environment":"production","source":{"image":"docker:nginx:1.27"},"env":"","replicas":1,"resources":{"cpus":"1"}})"},
      {R"("web")", "invalid type: string \"web\", expected struct AppSpec"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_value<AppSpec>(c.json), c.want) << c.json;
  }
}

TEST(AppSpecForms, Sources) {
  // Left open after `"source":`, so each case supplies the value and the closing brace. It is 40
  // characters long, which the column numbers at the end of this test depend on.
  const std::string head = R"({"name":"web","project":"shop","source":)";
  struct Case {
    std::string source;
    std::string want;  // the source written back, or the message
  };
  // A source is an object with exactly one key, and the key is case-sensitive. A bare `"image"`
  // names a known kind without its content, so its message differs from that for an unknown name.
  // Reading normalises as well: `mongo` is written back as `mongodb`, and a git source without a
  // ref gets `main`.
  const Case cases[] = {
      {R"({"image":"docker:nginx:1.27"})", R"({"image":"docker:nginx:1.27"})"},
      {R"({"image":""})", R"({"image":""})"},
      {R"("image")", "invalid type: unit variant, expected newtype variant"},
      {R"("docker:nginx")", "unknown variant `docker:nginx`, expected one of `image`, `git`, `database`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"image":"a","git":{"url":"b"}})", "invalid value: map, expected map with a single key"},
      {R"({"Image":"a"})", "unknown variant `Image`, expected one of `image`, `git`, `database`"},
      {R"({"image":5})", "invalid type: integer `5`, expected a string"},
      {R"({"image":null})", "invalid type: null, expected a string"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
      {R"(7)", "invalid type: integer `7`, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map"},
      {R"({"database":{"engine":"mongo"}})", R"({"database":{"engine":"mongodb"}})"},
      {R"({"git":{"url":"https://h/r"}})", R"({"git":{"ref":"main","url":"https://h/r"}})"},
      {R"({"git":{}})", "missing field `url`"},
  };
  for (const auto& c : cases) {
    std::string got = read_value<AppSpec>(head + c.source + "}");
    // A successful read gives the whole record, which starts with a brace, and it is cut down to
    // the source. The messages do not start with one and stay as they are. The dump sorts keys,
    // hence `ref` before `url`.
    if (got.starts_with("{")) got = json::parse(got)["source"].dump();
    EXPECT_EQ(got, c.want) << c.source;
  }
  // Text differs where a text reader meets the second member first.
  EXPECT_EQ(kyv_test::message_of([&] { record::from_json<AppSpec>(head + R"({"image":"a","git":{}}})"); }),
            "expected value at line 1 column 54");
  // The 7 directly follows the 40 characters of head, so the error is at column 41.
  EXPECT_EQ(kyv_test::message_of([&] { record::from_json<AppSpec>(head + R"(7})"); }),
            "expected value at line 1 column 41");
}

TEST(AppSpecForms, ValueFormSortsMembersAndTheFileKeepsTableOrder) {
  // The members are given in neither sorted nor table order, so neither result below can come from
  // simply keeping the input's order.
  auto s = AppSpec::from_value(json::parse(R"({"source":{"image":"x"},"project":"shop","name":"web"})"));
  std::vector<std::string> keys;
  // Kept in a named value because begin() and end() must come from the same object; two calls of
  // to_value() could return two.
  const json v = s.to_value();
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"env", "environment", "name", "project", "replicas", "source"}));
  EXPECT_EQ(record::to_json(s),
            R"({"name":"web","project":"shop","environment":"production","source":{"image":"x"},"env":"","replicas":1})");
}

// The Written column, from the table itself: each member is left out
// exactly when its rule says so.
TEST(AppSpecForms, WrittenColumn) {
  struct Member {
    std::string name;
    std::string rule;  // always, present, non-empty
  };
  // Listed in the same order as the table, since the loop pairs the two by index.
  const Member members[] = {
      {"name", "always"},       {"project", "always"},    {"environment", "always"}, {"source", "always"},
      {"build", "present"},     {"env", "always"},        {"domains", "non-empty"},  {"volumes", "non-empty"},
      {"ports", "non-empty"},   {"replicas", "always"},   {"port", "present"},       {"healthcheck", "present"},
      {"resources", "present"}, {"command", "present"},   {"previews", "present"},   {"files", "non-empty"},
      {"user", "present"},      {"working_dir", "present"}, {"secret_on_change", "present"},
  };
  const auto& table = AppSpec::table();
  // This must stop the test when the sizes differ, because the loop would otherwise read past the
  // end of members.
  ASSERT_EQ(table.fields().size(), std::size(members));
  // A default record has its optional members unset and its lists empty, so just the `always`
  // members should be written.
  AppSpec bare;
  // Gives a value to every member whose rule is not `always`. The empty objects for `resources`
  // and `previews` matter: under the `present` rule they are still written, while an empty list
  // under `non-empty` is not.
  AppSpec full = AppSpec::from_value(json::parse(R"({
    "name":"web","project":"shop","source":{"image":"x"},"build":{"builder":{"type":"railpack"}},
    "domains":[{"host":"a"}],"volumes":["d:/d"],"ports":["80"],"port":80,"healthcheck":{"test":"true"},
    "resources":{},"command":"run","previews":{},"files":[{"path":"/a","secret":"s"}],"user":"u",
    "working_dir":"/w","secret_on_change":"none"})"));
  for (std::size_t i = 0; i < table.fields().size(); ++i) {
    const auto& f = table.fields()[i];
    EXPECT_EQ(f.name, members[i].name);
    // A member can be left out for either of two reasons. absent may be unset for a field, so it
    // is tested before the call; skip is called on every field and must be set.
    auto left_out = [&](const AppSpec& s) { return (f.absent && f.absent(s)) || f.skip(s); };
    EXPECT_FALSE(left_out(full)) << f.name;
    // Both `present` and `non-empty` members are missing from the default record, so this line
    // does not tell the two rules apart.
    EXPECT_EQ(left_out(bare), members[i].rule != "always") << f.name;
  }
}

TEST(AppSpecForms, OtherRecords) {
  // Unlike a specification, a project skips members it does not know. An empty description is
  // dropped on writing, while an empty list of environments is kept.
  EXPECT_EQ(read_value<Project>(R"({"name":"shop","description":"","environments":[],"created_at":5,"x":1})"),
            R"({"name":"shop","environments":[],"created_at":5})");
  EXPECT_EQ(read_value<Project>(R"({"name":"shop"})"), "missing field `created_at`");
  EXPECT_EQ(read_value<App>(R"({"spec":{"name":"w","project":"p","source":{"image":"x"}},"created_at":1,"updated_at":2,"next_deployment":1,"extra":true})"),
            R"({"spec":{"name":"w","project":"p","environment":"production","source":{"image":"x"},"env":"","replicas":1},"created_at":1,"updated_at":2,"next_deployment":1})");
  // The specification inside refuses what the record around it skips.
  EXPECT_EQ(read_value<App>(R"({"spec":{"name":"w","project":"p","source":{"image":"x"},"extra":1},"created_at":1,"updated_at":2,"next_deployment":1})"),
            "unknown field `extra`, expected " + kAllNames);
  // An array must reach the last required member. The specification and one time are not enough,
  // so the length is reported against all five members.
  EXPECT_EQ(read_value<App>(R"([{"name":"w","project":"p","source":{"image":"x"}},1])"),
            "invalid length 2, expected struct App with 5 elements");
  EXPECT_EQ(read_value<ComposeRef>(R"({"stack":"s","environment":"e"})"), "missing field `added_at`");
  EXPECT_EQ(read_value<Rendered>(R"({})"), "missing field `service`");
  // This needs the text reader, because a parsed JSON object holds a key just once and the repeat
  // would be lost. Column 28 is the closing quote of the second `created_at`: it follows 16
  // characters and is 12 long with its quotes.
  EXPECT_EQ(kyv_test::message_of([] {
              record::from_json<App>(R"({"created_at":1,"created_at":2})");
            }),
            "duplicate field `created_at` at line 1 column 28");
}

// Reads in binary mode so that the comparison sees the stored bytes. A file that cannot be opened
// gives an empty string, which golden() reports together with the path.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A pretty stored file matches its golden text, reads back to the same
// record, and python's json module reads it to the value form.
template <class T>
void golden(const std::string& file) {
  const auto path = kyv_test::source_dir() / "tests/kyv_apps/app/golden" / file;
  const std::string text = slurp(path);
  // A failed ASSERT returns from this function only, so the remaining golden files are still
  // checked.
  ASSERT_FALSE(text.empty()) << path;
  T rec = record::from_json<T>(text);
  // The pretty writer ends without a newline and the stored file has one, so it is added here. Any
  // change in member order, indentation or defaults shows up as a difference from the file.
  EXPECT_EQ(record::to_json_pretty(rec) + "\n", text) << file;
  // Goes through the value form, where members are sorted, and compares the written texts, so a
  // record type needs no equality operator for this test.
  T again = record::from_json_value<T>(record::to_json_value(rec));
  EXPECT_EQ(record::to_json_pretty(again), record::to_json_pretty(rec)) << file;
  auto py = kyv_test::run_command(kyv_test::python().string() +
                                  " -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))' " +
                                  path.string());
  // On failure the output is not JSON, so the test must stop before parsing it and show the output
  // instead.
  ASSERT_EQ(py.status, 0) << py.out;
  // Comparing parsed values ignores spacing and member order, so this checks the content of the
  // file as an independent JSON reader sees it.
  EXPECT_EQ(json::parse(py.out), record::to_json_value(rec)) << file;
}

// `app.json` and `app_database.json` are read as the same record type, so App is checked on two
// stored texts.
TEST(AppSpecForms, GoldenFiles) {
  golden<App>("app.json");
  golden<App>("app_database.json");
  golden<Project>("project.json");
  golden<ComposeRef>("compose_ref.json");
  golden<Rendered>("rendered.json");
}

}  // namespace
}  // namespace kyv_apps::app
