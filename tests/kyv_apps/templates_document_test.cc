// Template documents: reading, writing, validation and ordering.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_apps/templates.h"
#include "support/errors.h"

namespace kyv_apps::templates {
namespace {

using kyv_test::message_of;

// The end of the unknown-field message, with the keys in the order the reader lists them. A new
// app key has to be added here at the same place, or the merge key cases fail.
const char* kAppKeys =
    "one of `name`, `image`, `env`, `port`, `domains`, `volumes`, `ports`, `replicas`, `command`, `args`, "
    "`healthcheck`, `resources`, `files`, `user`, `working_dir`, `secret_on_change`, `depends_on`";

// A smallest readable document with one app. app_extra continues that app, so its lines need four
// spaces, while top_extra stands at the top level before apps. Both must end in a newline when
// they are not empty.
std::string doc(const std::string& app_extra, const std::string& top_extra = "") {
  return "id: shop\nname: Shop\n" + top_extra + "apps:\n  - name: web\n    image: docker:nginx:1\n" + app_extra;
}

// These cases stop at reading: syntax, field names and types. Rules about content belong to
// validation, which is why an empty apps list reads here without error but is refused when the
// same kind of document goes through from_yaml.
TEST(TemplateReader, EdgeCasesOfTheDocument) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
  };
  // Scalars are not converted: an unquoted 3 is no string, and a quoted "8000" is no port. A merge
  // key counts as an ordinary unknown field. Null is accepted for logo, which is optional, but not
  // for description or env. A variable's type may be a word or a map with exactly one key. A whole
  // template may also be a list, and then needs all 11 fields in order: 1 and 12 elements fail
  // with different messages.
  const std::vector<Case> cases = {
      {"merge key", "base: &b {image: docker:x:1}\nid: shop\nname: Shop\napps:\n  - <<: *b\n    name: web\n",
       std::string("template: unknown field `<<`, expected ") + kAppKeys},
      {"merge key in an app", "id: shop\nname: Shop\napps:\n  - &a {name: web, image: docker:x:1}\n  - <<: *a\n    name: db\n",
       std::string("template: unknown field `<<`, expected ") + kAppKeys},
      {"bare version", doc("", "version: 3\n"), "template: invalid type: integer `3`, expected a string"},
      {"quoted version", doc("", "version: \"3\"\n"), ""},
      {"bare env value", doc("    env:\n      PORT: 80\n"), "template: invalid type: integer `80`, expected a string"},
      {"bare default", "id: shop\nname: Shop\nvariables:\n  - name: n\n    default: 5\napps:\n  - name: web\n    image: docker:x:1\n",
       "template: invalid type: integer `5`, expected a string"},
      {"quoted port", doc("    port: \"8000\"\n"), "template: invalid type: string \"8000\", expected u16"},
      {"port 70000", doc("    port: 70000\n"), "template: invalid value: integer `70000`, expected u16"},
      {"port 8000", doc("    port: 8000\n"), ""},
      {"null env", doc("    env:\n"), "template: invalid type: null, expected a map"},
      {"null logo", doc("", "logo:\n"), ""},
      {"null description", doc("", "description:\n"), "template: invalid type: null, expected a string"},
      {"no apps", "id: shop\nname: Shop\n", "template: missing field `apps`"},
      {"empty apps reads", "id: shop\nname: Shop\napps: []\n", ""},
      {"capital kind", "id: shop\nname: Shop\nvariables:\n  - name: n\n    type: Password\napps: []\n",
       "template: unknown variant `Password`, expected one of `string`, `email`, `url`, `int`, `domain`, `password`, "
       "`base64`, `hex`, `uuid`, `port`, `username`, `timestamp`, `jwt`"},
      {"kind as a map", "id: shop\nname: Shop\nvariables:\n  - name: n\n    type: {password: null}\napps: []\n", ""},
      {"kind as a wide map", "id: shop\nname: Shop\nvariables:\n  - name: n\n    type: {password: null, hex: null}\napps: []\n",
       "template: invalid value: map, expected map with a single key"},
      {"kind as a list", "id: shop\nname: Shop\nvariables:\n  - name: n\n    type: [password]\napps: []\n",
       "template: invalid type: sequence, expected string or map"},
      {"repeated key", doc("    port: 1\n    port: 2\n"), ""},
      {"list form of 11", "[shop, Shop, d, '1', null, [], {}, [], [{name: web, image: 'docker:x:1'}], null, []]\n", ""},
      {"list form of 1", "[shop]\n", "template: invalid length 1, expected struct Template with 11 elements"},
      {"list form of 12", "[shop, Shop, d, '1', null, [], {}, [], [], null, [], x]\n",
       "template: invalid length 12, expected fewer elements in array"},
      {"empty text", "", "template: EOF while parsing a value"},
      {"two documents", doc("") + "---\n" + doc(""),
       "template: deserializing from YAML containing more than one document is not supported"},
      {"unknown variable key", "id: shop\nname: Shop\nvariables:\n  - name: n\n    size: 1\napps: []\n",
       "template: unknown field `size`, expected one of `name`, `type`, `label`, `description`, `default`, `value`, "
       "`required`, `length`, `bytes`, `choices`, `min_length`, `max_length`, `min`, `max`, `secret`, `jwt`, `at`, "
       "`unit`"},
      {"unknown jwt key", "id: shop\nname: Shop\nvariables:\n  - name: n\n    jwt: {key: x}\napps: []\n",
       "template: unknown field `key`, expected `secret` or `payload`"},
      {"secret_on_change word", doc("    secret_on_change: later\n"),
       "template: unknown variant `later`, expected one of `none`, `restart`, `roll`"},
      {"domain not a map", doc("    domains: [example.com]\n"), "template: invalid type: string \"example.com\", expected a map"},
  };
  for (const auto& c : cases) {
    // read_yaml is used and not from_yaml, so an error here can only come from reading.
    std::string got = message_of([&] { (void)Template::read_yaml(c.text); });
    EXPECT_EQ(got, c.error.empty() ? "(no error)" : c.error) << c.name;
  }
}

TEST(TemplateReader, ReadsValuesAsWritten) {
  // The second port replaces the first, so the last of a repeated key wins. An empty logo reads
  // the same as one left out.
  Template t = Template::read_yaml(doc("    port: 1\n    port: 2\n    env:\n      B: b\n      A: a\n", "logo:\n"));
  EXPECT_EQ(t.apps[0].port, 2);
  EXPECT_EQ(t.logo, std::nullopt);
  ASSERT_EQ(t.apps[0].env.size(), 2u);
  // B was written first, but the map is ordered by key, so whatever walks the environment sees A
  // before B regardless of the document.
  EXPECT_EQ(t.apps[0].env.begin()->first, "A");
  auto strings = template_strings(t);
  // The first half of each pair names the place a text came from, in the same words validation
  // uses for its errors, as in "app a env X". Changing these labels changes those messages too.
  EXPECT_EQ(strings[1].first, "app web env A");

  // The list gives the fields by position, with null or an empty collection where the map simply
  // leaves them out. Both must compare equal, so an omitted field and an empty one mean the same.
  Template listed = Template::read_yaml("[shop, Shop, d, '1', null, [], {}, [], [{name: web, image: 'docker:x:1'}], null, []]\n");
  Template mapped = Template::read_yaml("id: shop\nname: Shop\ndescription: d\nversion: '1'\napps:\n  - {name: web, image: 'docker:x:1'}\n");
  EXPECT_EQ(listed, mapped);

  // A variable without a type is a plain string.
  Template v = Template::read_yaml("id: s\nname: S\nvariables: [{name: n}]\napps: []\n");
  EXPECT_EQ(v.variables[0].type, VarKind::String);
}

// Every field set: written, read back, written again byte for byte.
const char* kEveryField = R"(id: every
name: Every field
description: All of them
version: "2.1"
logo: https://example.com/logo.png
tags: [a, b]
links: {website: https://example.com, docs: https://example.com/docs}
variables:
  - name: key
    type: hex
    label: Key
    description: The key
    default: abc
    required: true
    length: 10
    bytes: 16
    choices: [abc, def]
    min_length: 1
    max_length: 99
    min: -5
    max: 5
    secret: true
    jwt: {secret: signer, payload: '{"a":1}'}
    at: 2030-01-01
    unit: ms
  - name: shown
    value: "${key}x"
  - name: signer
apps:
  - name: web
    image: docker:nginx:1
    env: {A: "1"}
    port: 80
    domains: [{host: example.com, port: 80, https: false}]
    volumes: ["data:/data"]
    ports: ["8080:80"]
    replicas: 2
    command: [nginx, -g, daemon off;]
    healthcheck: {test: [CMD, true], interval: 5s, retries: 3}
    resources: {cpus: "0.5", memory: 1G}
    files: [{path: /etc/a, content: x, mode: "0600"}, {path: /etc/b, content: y}]
    user: "1000"
    working_dir: /srv
    secret_on_change: roll
    depends_on: [db]
  - name: db
    image: docker:postgres:16
    args: [--verbose]
main: web
notes: [one, two]
)";

TEST(TemplateWriter, RoundTripsEveryField) {
  // from_yaml validates as well as reads, so the sample must obey every rule: the jwt's signer has
  // to be a declared variable, and no app may set both command and args. That is why args is given
  // on db and not on web.
  Template t = Template::from_yaml(kEveryField);
  OrderedJson written = to_json(t);
  // Goes through text and not straight from one value to the other, so whatever the writer puts
  // out must be something the reader accepts.
  Template back = Template::from_json_value(Json::parse(written.dump()));
  EXPECT_EQ(back, t);
  // Equal values alone would not show a change in the order of fields. Comparing the text does.
  EXPECT_EQ(to_json(back).dump(), written.dump());
  // A mode that was not given is left out, not written as null.
  EXPECT_EQ(to_json(t.apps[0].files[1]).dump(), R"({"path":"/etc/b","content":"y"})");
  // The type is written even when it is the default, while every other unset field of the variable
  // is left out.
  EXPECT_EQ(to_json(t.variables[1]).dump(), R"({"name":"shown","type":"string","value":"${key}x"})");
  EXPECT_EQ(to_json(*t.variables[0].jwt).dump(), R"({"secret":"signer","payload":"{\"a\":1}"})");
  EXPECT_EQ(to_json(t.apps[1]).dump(), R"({"name":"db","image":"docker:postgres:16","args":["--verbose"]})");

  Template small = Template::read_yaml("id: s\nname: S\napps: []\n");
  // apps is written even when empty, unlike the other collections, because the reader treats it as
  // a required field and would refuse the output without it.
  EXPECT_EQ(to_json(small).dump(), R"({"id":"s","name":"S","apps":[]})");
}

// Validation throws at the first problem it meets, so each document breaks one rule and the
// message shows which check fired. Cases with an empty error mark where a rule ends, such as a--b
// being a valid id.
TEST(TemplateValidation, MessagesInCheckingOrder) {
  // Builds one entry of the apps list. The extra lines belong to that app and need four spaces of
  // indentation.
  auto app = [](const std::string& name, const std::string& extra = "") {
    return "  - name: " + name + "\n    image: docker:x:1\n" + extra;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::string head = "name: Shop\n";
  // Some limits worth knowing before changing a rule. A generated type refuses a value but allows
  // a default. jwt.secret is checked even on a variable that is not a jwt. A default may refer to
  // a variable declared later. A cycle is reported with its members only, so c is missing from
  // "among a, b". The text of at is not scanned for references, so ${nothing} passes there, while
  // the same kind of reference in a domain host, a health check or a user is an error.
  const std::vector<Case> cases = {
      {"id of 31", "id: " + std::string(31, 'a') + "\n" + head + "apps:\n" + app("a"),
       "template " + std::string(31, 'a') + ": the id is [a-z0-9-], starting with a letter"},
      {"id ending in -", "id: a-\n" + head + "apps:\n" + app("a"), "template a-: the id is [a-z0-9-], starting with a letter"},
      {"id with a digit first", "id: 9a\n" + head + "apps:\n" + app("a"),
       "template 9a: the id is [a-z0-9-], starting with a letter"},
      {"two dashes", "id: a--b\n" + head + "apps:\n" + app("a"), ""},
      {"blank name", "id: s\nname: '   '\napps:\n" + app("a"), "template s: a template needs a name"},
      {"no apps", "id: s\n" + head + "apps: []\n", "template s: a template needs at least one app"},
      {"bad variable name", "id: s\n" + head + "variables: [{name: \"A\\\"b\"}]\napps:\n" + app("a"),
       "template s: variable \"A\\\"b\": [a-z][a-z0-9_]*, at most 64 characters"},
      {"variable twice", "id: s\n" + head + "variables: [{name: v}, {name: v}]\napps:\n" + app("a"),
       "template s: variable v is declared twice"},
      {"jwt without spec", "id: s\n" + head + "variables: [{name: t, type: jwt}]\napps:\n" + app("a"),
       "template s: variable t: a jwt needs jwt.secret"},
      {"jwt on a string names nothing", "id: s\n" + head + "variables: [{name: t, jwt: {secret: k}}]\napps:\n" + app("a"),
       "template s: variable t: jwt.secret names no variable (k)"},
      {"password with value", "id: s\n" + head + "variables: [{name: p, type: password, value: x}]\napps:\n" + app("a"),
       "template s: variable p: a generated type takes no value"},
      {"password with default", "id: s\n" + head + "variables: [{name: p, type: password, default: x}]\napps:\n" + app("a"), ""},
      {"app named Web", "id: s\n" + head + "apps:\n" + app("Web"),
       "template s: app \"Web\": [a-z0-9-], starting with a letter, at most 30"},
      {"app twice", "id: s\n" + head + "apps:\n" + app("a") + app("a"), "template s: app a is declared twice"},
      {"command and args", "id: s\n" + head + "apps:\n" + app("a", "    command: x\n    args: [y]\n"),
       "template s: app a: give command (the whole command line) or args (after the image's entrypoint), not both"},
      {"main names no app", "id: s\n" + head + "main: b\napps:\n" + app("a"), "template s: main names no app (b)"},
      {"depends on itself", "id: s\n" + head + "apps:\n" + app("a", "    depends_on: [a]\n"),
       "template s: app a: depends_on a: no such other app"},
      {"depends on nothing", "id: s\n" + head + "apps:\n" + app("a", "    depends_on: [z]\n"),
       "template s: app a: depends_on z: no such other app"},
      {"app cycle naming only the cycle",
       "id: s\n" + head + "apps:\n" + app("a", "    depends_on: [b]\n") + app("b", "    depends_on: [a]\n") + app("c"),
       "template s: depends_on has a cycle among a, b"},
      {"unparsable text", "id: s\n" + head + "apps:\n" + app("a", "    env: {X: '${'}\n"),
       "template s: app a env X: unterminated ${ in \"${\""},
      {"undeclared variable in a healthcheck", "id: s\n" + head + "apps:\n" + app("a", "    healthcheck: {test: [CMD, '${v}']}\n"),
       "template s: app a command/healthcheck: ${v} names no variable"},
      {"host of no app", "id: s\n" + head + "apps:\n" + app("a", "    user: '${host:b}'\n"),
       "template s: app a user/working_dir: ${host:b} names no app"},
      {"domain number not scanned", "id: s\n" + head + "apps:\n" + app("a", "    domains: [{host: '${d}', port: 80}]\n"),
       "template s: app a domain host: ${d} names no variable"},
      {"at is not looked at", "id: s\n" + head + "variables: [{name: t, type: timestamp, at: '${nothing}'}]\napps:\n" + app("a"), ""},
      {"jwt naming itself",
       "id: s\n" + head + "variables: [{name: t, type: jwt, jwt: {secret: t}}]\napps:\n" + app("a"),
       "template s: variables refer to each other in a cycle among t"},
      {"later default reference", "id: s\n" + head + "variables: [{name: a, default: '${b}'}, {name: b}]\napps:\n" + app("a"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { (void)Template::from_yaml(c.text); }), c.error.empty() ? "(no error)" : c.error) << c.name;
  }
}

TEST(TemplateValidation, BoundsComeFirst) {
  // Built directly, as validate can be called on a template that never went through the reader.
  // The id is invalid too and the apps have no names, yet the size message must win: the bounds
  // are checked before any work that grows with the number of entries.
  Template t;
  t.id = "Bad id";
  t.apps.resize(kMaxApps + 1);
  EXPECT_EQ(message_of([&] { t.validate(); }), "template Bad id: at most 100 apps");
  // Brings the apps back under their limit so that the check on variables is the one reached, here
  // with one more than the 500 allowed. The invalid id is still in place and still must not be
  // reported first.
  t.apps.resize(1);
  t.variables.resize(kMaxVariables + 1);
  EXPECT_EQ(message_of([&] { t.validate(); }), "template Bad id: at most 500 variables");
}

TEST(TemplateOrdering, DeclaredOrderBreaksTies) {
  // Apps and variables are both arranged so that the declared order can't be used as it is: app c
  // waits for a, which is declared last, and variable a needs b for its default.
  Template t = Template::from_yaml(
      "id: s\nname: S\nvariables:\n  - {name: a, default: '${b}'}\n  - {name: b}\n  - {name: c, type: jwt, jwt: {secret: a, "
      "payload: '{\"x\":\"${b}\"}'}}\napps:\n  - {name: c, image: 'docker:x:1', depends_on: [a]}\n  - {name: b, image: "
      "'docker:x:1'}\n  - {name: a, image: 'docker:x:1'}\n");
  // c is declared first but has to wait for a. Of the two apps free to start, b is declared before
  // a and goes first, then a, and c follows once its dependency is placed.
  EXPECT_EQ(t.order(), (std::vector<std::string>{"b", "a", "c"}));
  std::vector<std::string> vars;
  for (const auto* v : t.var_order()) vars.push_back(v->name);
  // References in a default, in jwt.secret and in the payload all count as dependencies. b needs
  // nothing, a needs b, and c needs both, so only one order is possible.
  EXPECT_EQ(vars, (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace kyv_apps::templates
