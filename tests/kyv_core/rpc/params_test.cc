// Reading library mode's parameter records from request params.
#include "kyv_core/rpc/params.h"

#include <functional>

#include <gtest/gtest.h>

#include "kyv_core/rpc/exec_session.h"

namespace kyv_core::rpc {
namespace {

using nlohmann::json;

// Reads v as a T and turns the outcome into a string, so that refusals and successes can be
// compared in the same way. Only error::Error is caught; another exception type escapes and fails
// the test.
template <class T>
std::string refusal(const json& v) {
  try {
    (void)params<T>(v);
  } catch (const error::Error& e) {
    // This check does not stop the function, so a wrong code is reported and the message is still
    // returned for its own comparison.
    EXPECT_EQ(e.code(), "invalid") << e.message();
    return e.message();
  }
  // A marker for input that was accepted. A case can ask for it on purpose, as the short
  // ReadyParams array does, and input accepted by mistake shows up as a mismatch with the expected
  // message.
  return "(read)";
}

// The std::function hides the record type, which lets cases for different parameter records share
// one array. The reading itself happens when the test calls read, not when the table is built.
struct Refusal {
  std::string what;
  std::function<std::string()> read;
  std::string want;
};

// T appears in none of the arguments, so each case has to name its record explicitly.
template <class T>
Refusal refuse(std::string what, const char* params_json, std::string want) {
  json v = json::parse(params_json);
  // The lambda holds its own copy of v because it runs after this function has returned; a
  // reference would dangle.
  return {std::move(what), [v] { return refusal<T>(v); }, std::move(want)};
}

// The messages are compared as whole strings, so the wording, the quoting and the order in which a
// record's fields are listed are all fixed here. Changing a record's fields means changing its
// "expected one of" and "with N elements" texts too.
TEST(RpcParams, Refusals) {
  // Null params count as an object without fields, hence "missing field". Objects are walked in
  // sorted key order, so in {"name":5,"bogus":1} the unknown bogus is reported before the bad
  // name. An array may stop early only where the remaining fields can be left out: ["web"] is
  // enough for ReadyParams but not for AddPortParams, which needs a port. Null is refused for
  // fields such as force, labels and env. The width 65536 is one more than a u16 holds.
  const Refusal cases[] = {
      refuse<NameParams>("null params", "null", "params: missing field `name`"),
      refuse<NameParams>("a bare string", R"("web")", R"(params: invalid type: string "web", expected struct NameParams)"),
      refuse<NameParams>("a number", "5", "params: invalid type: integer `5`, expected struct NameParams"),
      refuse<NameParams>("empty array", "[]", "params: invalid length 0, expected struct NameParams with 2 elements"),
      refuse<NameParams>("long array", R"(["web",null,1])", "params: invalid length 3, expected fewer elements in array"),
      refuse<NameParams>("key case", R"({"Name":"web"})", "params: unknown field `Name`, expected `name` or `project`"),
      refuse<NameParams>("sorted keys: bogus before name", R"({"name":5,"bogus":1})",
                         "params: unknown field `bogus`, expected `name` or `project`"),
      refuse<NameParams>("name a number", R"({"name":5})", "params: invalid type: integer `5`, expected a string"),
      refuse<NameParams>("project a number", R"({"name":"a","project":1.5})",
                         "params: invalid type: floating point `1.5`, expected a string"),
      refuse<DeviceParams>("only an unknown key", R"({"zz":1})",
                           "params: unknown field `zz`, expected one of `name`, `device`, `project`"),
      refuse<DeviceParams>("empty object", "{}", "params: missing field `name`"),
      refuse<DeviceParams>("only name", R"({"name":"web"})", "params: missing field `device`"),
      refuse<StopParams>("timeout a number", R"({"name":"web","timeout":30})",
                         "params: invalid type: integer `30`, expected a string"),
      refuse<RemoveParams>("force a string", R"({"name":"web","force":"yes"})",
                           R"(params: invalid type: string "yes", expected a boolean)"),
      refuse<RemoveParams>("force a number", R"({"name":"web","force":1})",
                           "params: invalid type: integer `1`, expected a boolean"),
      refuse<RemoveParams>("force null", R"({"name":"web","force":null})",
                           "params: invalid type: null, expected a boolean"),
      refuse<RemoveParams>("short array", "[]", "params: invalid length 0, expected struct RemoveParams with 3 elements"),
      refuse<ListParams>("labels null", R"({"labels":null})", "params: invalid type: null, expected a sequence"),
      refuse<ListParams>("labels a string", R"({"labels":"a=b"})",
                         R"(params: invalid type: string "a=b", expected a sequence)"),
      refuse<ListParams>("a label a number", R"({"labels":["a",1]})",
                         "params: invalid type: integer `1`, expected a string"),
      refuse<VolumeParams>("config value a number", R"({"name":"d","config":{"size":5}})",
                           "params: invalid type: integer `5`, expected a string"),
      refuse<VolumeParams>("config a list", R"({"name":"d","config":[]})", "params: invalid type: sequence, expected a map"),
      refuse<ComposeParams>("a file a number", R"({"files":["a.yaml",3]})",
                            "params: invalid type: integer `3`, expected path string"),
      refuse<ComposeParams>("files null", R"({"files":null})", "params: invalid type: null, expected a sequence"),
      refuse<ComposeParams>("a string", R"("x")", R"(params: invalid type: string "x", expected struct ComposeParams)"),
      refuse<ReadyParams>("exec null", R"({"name":"web","exec":null})",
                          "params: invalid type: null, expected struct ExecDefaults"),
      refuse<ReadyParams>("ready a map", R"({"name":"web","ready":{}})", "params: invalid type: map, expected a sequence"),
      refuse<ReadyParams>("short array", R"(["web"])", "(read)"),
      refuse<AddPortParams>("array of the name", R"(["web"])",
                            "params: invalid length 1, expected struct AddPortParams with 3 elements"),
      refuse<AddPortParams>("object of the name", R"({"name":"web"})", "params: missing field `port`"),
      refuse<SpecParams>("spec null", R"({"spec":null})", "params: invalid type: null, expected struct SandboxSpec"),
      refuse<SpecParams>("volumes null", R"({"spec":{},"volumes":null})", "params: invalid type: null, expected a map"),
      refuse<SpecParams>("missing spec", "{}", "params: missing field `spec`"),
      refuse<PruneParams>("missing label", "{}", "params: missing field `label`"),
      refuse<PruneParams>("short array", "[]", "params: invalid length 0, expected struct PruneParams with 3 elements"),
      refuse<ExecParams>("short array", R"(["web"])", "params: invalid length 1, expected struct ExecParams with 14 elements"),
      refuse<ExecParams>("stdin a number", R"({"name":"w","argv":["true"],"stdin":5})",
                         "params: data did not match any variant of untagged enum StdinParam"),
      refuse<ExecParams>("stdin an object without data", R"({"name":"w","argv":["true"],"stdin":{"x":1}})",
                         "params: data did not match any variant of untagged enum StdinParam"),
      refuse<ExecParams>("stdin data a number", R"({"name":"w","argv":["true"],"stdin":{"data":1}})",
                         "params: data did not match any variant of untagged enum StdinParam"),
      refuse<ExecParams>("env null", R"({"name":"w","argv":["true"],"env":null})",
                         "params: invalid type: null, expected a map"),
      refuse<ExecParams>("tty null", R"({"name":"w","argv":["true"],"tty":null})",
                         "params: invalid type: null, expected a boolean"),
      refuse<ExecParams>("defaults null", R"({"name":"w","argv":["true"],"defaults":null})",
                         "params: invalid type: null, expected struct ExecDefaults"),
      refuse<ExecParams>("width too large", R"({"name":"w","argv":["true"],"width":65536})",
                         "params: invalid value: integer `65536`, expected u16"),
      refuse<ExecParams>("missing argv", R"({"name":"w"})", "params: missing field `argv`"),
      refuse<ExecWriteParams>("missing data", R"({"exec":1})", "params: missing field `data`"),
      refuse<ExecRef>("null", "null", "params: missing field `exec`"),
      refuse<ExecSignalParams>("signal a string", R"({"exec":1,"signal":"TERM"})",
                               R"(params: invalid type: string "TERM", expected i32)"),
      refuse<ExecResizeParams>("unknown key", R"({"exec":1,"width":1,"height":2,"depth":3})",
                               "params: unknown field `depth`, expected one of `exec`, `width`, `height`"),
  };
  // A mismatch does not end the loop, so one run reports all the failing cases, each labelled by
  // what.
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.want) << c.what;
}

// In these three records no field is required, so null, an empty object and an empty array must
// all read as the same defaults.
TEST(RpcParams, EmptyFormsAndDefaults) {
  for (const char* empty : {"null", "{}", "[]"}) {
    json v = json::parse(empty);
    auto l = params<ListParams>(v);
    EXPECT_TRUE(l.labels.empty());
    EXPECT_FALSE(l.project);
    auto pool = params<PoolParams>(v);
    EXPECT_FALSE(pool.pool);
    EXPECT_FALSE(pool.project);
    auto c = params<ComposeParams>(v);
    EXPECT_TRUE(c.files.empty());
    // This flag is true when left out, unlike prune_devices below, so a plain value-initialised
    // bool would be the wrong default.
    EXPECT_TRUE(c.wait_ready);
    EXPECT_FALSE(c.prune_devices);
    EXPECT_FALSE(c.volumes);
  }
  // Leaving dry_run out reads as true, so a caller has to send false to turn it off. The second
  // check shows that an explicit false is not overwritten by the default.
  EXPECT_TRUE(params<PruneParams>(json{{"label", "dir"}}).dry_run);
  EXPECT_FALSE(params<PruneParams>(json{{"label", "dir"}, {"dry_run", false}}).dry_run);
  EXPECT_TRUE(params<SpecParams>(json::parse(R"({"spec":{"image":"debian/12"}})")).wait_ready);
  EXPECT_FALSE(params<SpecParams>(json::parse(R"({"spec":{"image":"debian/12"},"wait_ready":false})")).wait_ready);
}

TEST(RpcParams, PositionalAndNullForms) {
  // One element of the two fills name, and the missing tail leaves project unset.
  auto n = params<NameParams>(json::parse(R"(["web"])"));
  EXPECT_EQ(n.name, "web");
  EXPECT_FALSE(n.project);
  // A null project is the same as none, whereas a null for a plain boolean such as force is
  // refused. The empty name is accepted at this stage.
  EXPECT_FALSE(params<NameParams>(json::parse(R"({"name":"","project":null})")).project);
  EXPECT_EQ(params<NameParams>(json::parse(R"(["w","p"])")).project, "p");

  // The positions are name, force, timeout, project. The full array with a null project and the
  // array cut after force must agree on these three fields; timeout differs and is checked
  // separately below.
  for (const char* text : {R"(["web",false,"10s",null])", R"(["web",false])"}) {
    auto s = params<StopParams>(json::parse(text));
    EXPECT_EQ(s.name, "web");
    EXPECT_FALSE(s.force);
    EXPECT_FALSE(s.project);
  }
  EXPECT_EQ(params<StopParams>(json::parse(R"(["web",false,"10s",null])")).timeout, "10s");
  EXPECT_FALSE(params<StopParams>(json::parse(R"(["web",false])")).timeout);
  EXPECT_EQ(params<StopParams>(json::parse(R"({"name":"w","timeout":"30s"})")).timeout, "30s");

  // A null ready is taken as absent, and the omitted exec becomes a default ExecDefaults. A null
  // exec, by contrast, is refused in the table above.
  auto r = params<ReadyParams>(json::parse(R"({"name":"web","ready":null})"));
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.exec, spec::ExecDefaults{});

  auto v = params<VolumeParams>(json::parse(R"({"name":"d","config":{"b":"2","a":"1"}})"));
  EXPECT_EQ(v.config, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  auto c = params<ComposeParams>(json::parse(R"({"files":["a.yaml","b.yaml"],"vars":{"X":"1"},"project_name":"p"})"));
  // load() turns the request's fields into the options for loading: vars arrive as variables, and
  // the files keep the order they were given in.
  auto o = c.load();
  EXPECT_EQ(o.files, (std::vector<std::filesystem::path>{"a.yaml", "b.yaml"}));
  EXPECT_EQ(o.project_name, "p");
  EXPECT_EQ(o.variables.at("X"), "1");

  // The request's value is left as it was.
  json given = json::parse(R"({"name":"web"})");
  // Copying a json value is deep, so before cannot follow a change made to given while it is read.
  json before = given;
  (void)params<NameParams>(given);
  EXPECT_EQ(given, before);
}

TEST(RpcParams, ExecForms) {
  // The extra key inside stdin is tolerated, while an unknown key at the top level of a record is
  // refused. The null login and width mean unset.
  auto e = params<ExecParams>(json::parse(
      R"({"name":"w","argv":["sh"],"stdin":{"data":"aGk=","extra":1},"login":null,"width":null,"defaults":{"login":true}})"));
  // The checks below dereference stdin, so the test has to stop here if it is missing.
  ASSERT_TRUE(e.stdin);
  EXPECT_FALSE(e.stdin->text);
  EXPECT_EQ(e.stdin->data, "aGk=");
  // The request's own login stays unset although defaults.login is true: reading keeps the two
  // apart and does not merge them.
  EXPECT_FALSE(e.login);
  EXPECT_FALSE(e.width);
  EXPECT_TRUE(e.defaults.login);
  EXPECT_FALSE(e.stream);

  // A string fills text and an object fills data, so which member is set tells the two forms
  // apart. An empty argv passes the reading step.
  EXPECT_EQ(params<ExecParams>(json::parse(R"({"name":"w","argv":[],"stdin":"pipe"})")).stdin->text, "pipe");
  EXPECT_FALSE(params<ExecParams>(json::parse(R"({"name":"w","argv":[],"stdin":null})")).stdin);

  // The exec reference may be a string, and the signal keeps its sign.
  EXPECT_EQ(params<ExecSignalParams>(json::parse(R"({"exec":"5","signal":-15})")).signal, -15);
  // The reference can also be an object, kept whole as JSON. The one-element array is the
  // positional form of ExecRef, not part of the reference. Key order does not matter in the
  // comparison, since objects hold their keys sorted.
  EXPECT_EQ(params<ExecRef>(json::parse(R"([{"b":1,"a":2.0}])")).exec, json::parse(R"({"a":2.0,"b":1})"));
}

// A string is its own key without quotes, and other values use their compact JSON text. The string
// "7" and the number 7 therefore name the same exec.
TEST(RpcExecKey, Forms) {
  EXPECT_EQ(exec_key("7"), "7");
  EXPECT_EQ(exec_key(7), "7");
  // The key of 1.0 differs from that of 1 below, although the JSON library compares the two
  // numbers as equal. A lookup has to go by the key text, not by json equality.
  EXPECT_EQ(exec_key(1.0), "1.0");
  EXPECT_EQ(exec_key(1), "1");
  EXPECT_EQ(exec_key(nullptr), "null");
  // The keys come out sorted, so two callers that write the same object in a different order get
  // the same key.
  EXPECT_EQ(exec_key(json::parse(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
  EXPECT_EQ(exec_key(json::parse(R"(["x",true])")), R"(["x",true])");
}

}  // namespace
}  // namespace kyv_core::rpc
