// The translation context, compose document reading, and the blueprint
// expression and interpolation translators.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_apps/templates/dokploy.h"
#include "kyv_apps/templates/shared.h"
#include "kyv_core/process.h"
#include "kyv_core/record/yaml.h"

namespace kyv_apps::templates {
namespace {

using shared::Tx;
using H = dokploy::Helper::Kind;
using D = dokploy::DPart::Kind;

// Sets only the name, which is enough where a test is about name collisions.
Variable var(std::string name) {
  Variable v;
  v.name = std::move(name);
  return v;
}

// Builds the expected or input helper call. secret and payload hold the names of table variables,
// as in ${jwt:key:claims}, not their contents.
dokploy::Helper hp(H kind, std::uint32_t length = 0, bool millis = false, std::optional<std::string> at = {},
                   std::optional<std::string> secret = {}, std::optional<std::string> payload = {}) {
  dokploy::Helper h;
  h.kind = kind;
  h.length = length;
  h.millis = millis;
  h.at = std::move(at);
  h.secret = std::move(secret);
  h.payload = std::move(payload);
  return h;
}

// Notes and refusals are deduplicated separately and keep the order of first appearance, so "a"
// may stand in both lists.
TEST(TranslationContext, NotesAndRefusalsOnceEach) {
  Tx tx;
  tx.note("a");
  tx.note("b");
  tx.note("a");
  tx.refuse("a");
  tx.refuse("a");
  EXPECT_EQ(tx.notes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tx.refusals, (std::vector<std::string>{"a"}));
}

TEST(TranslationContext, Names) {
  // Letters are lowered and each other character becomes one underscore, counted by character and
  // not by byte: the two-byte first letter of the fourth case gives "_rger". A name that then
  // starts with no letter gets "v_" in front, hence "v__rger". Long names are cut to 60.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DB Password", "db_password"}, {"2fa", "v_2fa"}, {"", "v_"}, {"\xc3\x84rger", "v__rger"},
      {std::string(100, 'a'), std::string(60, 'a')}, {"_x", "v__x"}, {"\xe2\x82\xac-x", "v___x"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(shared::var_name(in), want) << in;
    EXPECT_TRUE(valid_var_name(shared::var_name(in))) << in;
  }
  // monkey and compass count as well, so the match is not limited to whole words.
  for (const char* s : {"ADMIN_PASSWORD", "monkey", "compass", "api_token", "JWT", "salt", "private_x"})
    EXPECT_TRUE(shared::secretish(s)) << s;
  for (const char* s : {"admin_user", "domain", ""}) EXPECT_FALSE(shared::secretish(s)) << s;

  Tx tx;
  EXPECT_EQ(tx.fresh_name("x"), "x");
  tx.add(var("x"));
  tx.add(var("x_2"));
  // fresh_name only proposes a name. It returns x_3 again on the next line, and moves on to x_4
  // once x_3 has been added. The wanted name is normalized first, so X collides with x.
  EXPECT_EQ(tx.fresh_name("x"), "x_3");
  EXPECT_EQ(tx.fresh_name("X"), "x_3");
  tx.add(var("x_3"));
  EXPECT_EQ(tx.fresh_name("x"), "x_4");
}

TEST(TranslationContext, HelperVariables) {
  shared::VarTable table{{"key", "k"}, {"claims", "{}"}};
  Tx tx;
  // Stands for a blueprint variable that was stored under another name; helpers that refer to key
  // must end up with signing_key.
  tx.renames["key"] = "signing_key";
  // An email needs two variables: a generated username and the address built from it.
  auto email = hp(H::Email);
  EXPECT_EQ(tx.helper_var(email, "admin_email"), "admin_email");
  // A token without a named secret makes its own password variable to sign with.
  auto jwt = hp(H::Jwt);
  EXPECT_EQ(tx.helper_var(jwt, "anon_key"), "anon_key");
  auto signed_jwt = hp(H::Jwt, 0, false, std::nullopt, "key", "claims");
  EXPECT_EQ(tx.helper_var(signed_jwt, "service"), "service");
  // The two uuid calls differ only in the wanted name. api_token looks like a secret and
  // instance_id does not, and that alone decides the secret flag checked below.
  EXPECT_EQ(tx.helper_var(hp(H::Uuid, 0, false, std::nullopt, std::nullopt, std::nullopt), "api_token"), "api_token");
  EXPECT_EQ(tx.helper_var(hp(H::Uuid, 0, false, std::nullopt, std::nullopt, std::nullopt), "instance_id"), "instance_id");
  EXPECT_EQ(tx.helper_var(hp(H::Timestamp, 0, false, "$x", std::nullopt, std::nullopt), "t"), "t");
  EXPECT_EQ(tx.helper_var(hp(H::Hash, 8, false, std::nullopt, std::nullopt, std::nullopt), "h"), "h");

  std::vector<std::string> names;
  for (const auto& v : tx.variables) names.push_back(v.name);
  // What a variable refers to is added before it, such as admin_email_user before admin_email,
  // because resolution runs in this order and refuses a reference to a later variable.
  EXPECT_EQ(names, (std::vector<std::string>{"admin_email_user", "admin_email", "anon_key_secret", "anon_key",
                                              "service", "api_token", "instance_id", "t", "h"}));
  const auto& vs = tx.variables;
  EXPECT_EQ(vs[0].type, VarKind::Username);
  EXPECT_EQ(vs[1].type, VarKind::Email);
  EXPECT_EQ(vs[1].default_value, "${admin_email_user}@example.com");
  EXPECT_EQ(vs[2].type, VarKind::Password);
  EXPECT_EQ(vs[2].length, 32u);
  EXPECT_EQ(vs[3].jwt, (JwtSpec{"anon_key_secret", std::nullopt}));
  // The signing key is a bare variable name and goes through renames. The payload is template
  // text, so claims, which has no rename, becomes a reference.
  EXPECT_EQ(vs[4].jwt, (JwtSpec{"signing_key", "${claims}"}));
  EXPECT_EQ(vs[5].secret, true);
  EXPECT_EQ(vs[6].secret, false);
  EXPECT_EQ(vs[7].unit, "s");
  // The blueprint's dollar sign is literal text here, so it is doubled to keep the template
  // language from reading it as a reference.
  EXPECT_EQ(vs[7].at, "$$x");
  EXPECT_EQ(vs[8].type, VarKind::Hex);
  EXPECT_EQ(vs[8].secret, true);
  EXPECT_EQ(vs[8].bytes, 8u);
}

TEST(TranslationContext, Expressions) {
  shared::VarTable table{{"db_pass", "x"}};
  Tx tx;
  tx.renames["db_pass"] = "db_pass_2";
  // Each helper call stands for its own random value, so two equal calls must make two variables
  // and not share one.
  EXPECT_EQ(tx.expr("${password:12}:${password:12}", "pw", table), "${pw}:${pw_2}");
  EXPECT_EQ(tx.expr("cost: $5", "c", table), "cost: $$5");
  // db_pass is in the table and follows its rename. other is unknown, so it stays literal text
  // with its dollar doubled.
  EXPECT_EQ(tx.expr("u:${db_pass}@${other}", "c", table), "u:${db_pass_2}@$${other}");
  EXPECT_EQ(tx.expr("", "c", table), "");
  // Only the two password calls made variables; plain text, references and the empty string add
  // none.
  ASSERT_EQ(tx.variables.size(), 2u);
  EXPECT_EQ(tx.variables[1].length, 12u);
}

// The least that passes finish: an id, a name and one app with an image. Tests change one field of
// it to provoke a single error.
Template small_template() {
  Template t;
  t.id = "demo";
  t.name = "Demo";
  AppTemplate a;
  a.name = "web";
  a.image = "docker:nginx";
  t.apps.push_back(a);
  return t;
}

TEST(TranslationContext, Finish) {
  {
    Tx tx;
    tx.note("one");
    tx.note("two");
    // Notes alone do not hold the template back; they only change the status.
    auto out = shared::finish(small_template(), std::move(tx));
    ASSERT_TRUE(out.tmpl);
    EXPECT_EQ(out.report.status, shared::Status::Notes);
    EXPECT_EQ(shared::to_json(out.report).dump(), R"({"status":"notes","notes":["one","two"]})");
  }
  {
    Tx tx;
    tx.refuse("no");
    // One refusal is enough to drop the template, even a valid one.
    auto out = shared::finish(small_template(), std::move(tx));
    EXPECT_FALSE(out.tmpl);
    EXPECT_EQ(shared::to_json(out.report).dump(), R"({"status":"refused","refusals":["no"]})");
  }
  {
    // The status follows from notes and refusals only, so a missing template without either still
    // reports clean. Empty lists are left out of the JSON.
    auto out = shared::finish(std::nullopt, Tx{});
    EXPECT_FALSE(out.tmpl);
    EXPECT_EQ(shared::to_json(out.report).dump(), R"({"status":"clean"})");
  }
  {
    // An id that fails validation comes back as a refusal in the report and not as an exception.
    Template t = small_template();
    t.id = "Bad Id";
    auto out = shared::finish(t, Tx{});
    EXPECT_FALSE(out.tmpl);
    ASSERT_EQ(out.report.refusals.size(), 1u);
    EXPECT_TRUE(out.report.refusals[0].starts_with("the translation does not validate: template Bad Id: "))
        << out.report.refusals[0];
  }
  {
    // A literal ${{secret.x}} would name an org secret at deploy.
    Template t = small_template();
    t.apps[0].env["TOKEN"] = "$${{secret.x}}";
    // An escaped reference to a plain name is harmless text; exactly one refusal is expected, and
    // it is for TOKEN.
    t.apps[0].env["OK"] = "$${x}";
    auto out = shared::finish(t, Tx{});
    EXPECT_FALSE(out.tmpl);
    EXPECT_EQ(out.report.refusals,
              (std::vector<std::string>{"app web env TOKEN: ${{secret.…}} names an org secret; a template reaches "
                                        "secrets only through its variables"}));
  }
}

TEST(TranslationContext, VariableCapAndRepeatedNames) {
  // Many calls of one helper stay linear in time and stop at the cap.
  std::string text;
  // With this many calls, searching for a free suffix from 2 each time would take quadratic time:
  // pw_2, pw_3 and so on are all taken by then.
  for (int i = 0; i < 300000; ++i) text += "${password}";
  Tx tx;
  tx.expr(text, "pw", {});
  // 500 calls make variables. The other 299500 hit the cap, yet leave one refusal because equal
  // refusals are kept once.
  EXPECT_EQ(tx.variables.size(), kMaxVariables);
  EXPECT_EQ(tx.refusals, (std::vector<std::string>{"the translation would make more than 500 variables"}));
}

// ---- compose reading ----

TEST(ComposeReading, ParseAndTopLevel) {
  {
    Tx tx;
    // A failed read gives no document and exactly one refusal, so the caller can stop without
    // adding a message of its own.
    EXPECT_FALSE(shared::parse_compose("a: [", tx));
    ASSERT_EQ(tx.refusals.size(), 1u);
    EXPECT_TRUE(tx.refusals[0].starts_with("docker-compose.yml does not parse: ")) << tx.refusals[0];
  }
  {
    Tx tx;
    // This is valid YAML, but a merge key needs a mapping, so it fails in the later merge step and
    // has its own message.
    EXPECT_FALSE(shared::parse_compose("a:\n  <<: 5\n", tx));
    ASSERT_EQ(tx.refusals.size(), 1u);
    EXPECT_TRUE(tx.refusals[0].starts_with("docker-compose.yml merge keys: ")) << tx.refusals[0];
  }
  {
    // Deep nesting is a parse refusal, never a crash.
    Tx tx;
    EXPECT_FALSE(shared::parse_compose(std::string(100000, '['), tx));
    EXPECT_EQ(tx.refusals.size(), 1u);
  }
  Tx tx;
  auto doc = shared::parse_compose(
      "x-base: &b {image: a}\nname: n\nversion: '3'\nservices:\n  s:\n    <<: *b\nsecrets: {}\nconfigs: {}\n"
      "include: []\nvolumes:\n  ok: {}\n  ext: {external: true}\n  drv: {driver: nfs, driver_opts: {}}\n"
      "  loc: {driver: local}\n  strx: {external: 'true'}\n",
      tx);
  ASSERT_TRUE(doc);
  // The service has no image of its own; finding one proves that the merge key was applied during
  // parsing.
  EXPECT_EQ(doc->find("services")->find("s")->find("image")->text, "a");
  shared::check_top_level(*doc, tx);
  auto vols = shared::declared_volumes(*doc, tx);
  // Refused volumes stay in the entries, so all five are found here.
  EXPECT_EQ(vols.entries.size(), 5u);
  // x-base, name and version pass in silence, and include earns a note. secrets and configs are
  // refused even when empty.
  EXPECT_EQ(tx.notes, (std::vector<std::string>{"top-level compose key include is ignored"}));
  // The order is that of the two calls above, then of the volumes in the document. drv breaks two
  // rules and gets a refusal for each. strx gets none: its external is the string 'true', not a
  // boolean.
  EXPECT_EQ(tx.refusals, (std::vector<std::string>{"top-level compose secrets", "top-level compose configs",
                                                    "volume ext is external (it must exist beforehand)",
                                                    "volume drv uses driver nfs",
                                                    "volume drv has driver_opts (a bind or NFS mount)"}));
}

TEST(ComposeReading, ServiceNamesAndHosts) {
  Tx tx;
  auto doc = shared::parse_compose(
      "services:\n  web: {image: a}\n  Web: {image: b}\n  db:\n    hostname: database\n    container_name: db\n"
      "    networks: {n: {aliases: [pg]}}\n  job: {profiles: [x], hostname: jobhost}\n  c:\n    hostname: $H\n",
      tx);
  ASSERT_TRUE(doc);
  auto names = shared::service_names(*doc->find("services"), tx);
  // Web and web both lower to web. Both stay in the map, and the collision is reported as a
  // refusal. job is absent because it has profiles.
  EXPECT_EQ(names.service_apps,
            (std::map<std::string, std::string>{{"Web", "web"}, {"c", "c"}, {"db", "db"}, {"web", "web"}}));
  // Longer names come first, and names of equal length keep the order in which they were found. db
  // is listed once although it is both the service name and the container name. The hostname $H is
  // left out, as is jobhost, whose service is not deployed.
  EXPECT_EQ(names.hosts, (std::vector<std::pair<std::string, std::string>>{
                             {"database", "db"}, {"web", "web"}, {"Web", "web"}, {"db", "db"}, {"pg", "db"}, {"c", "c"}}));
  EXPECT_EQ(tx.refusals, (std::vector<std::string>{"services Web and another both become app web"}));
  EXPECT_EQ(tx.notes,
            (std::vector<std::string>{"job has compose profiles (off by default in docker); it is not deployed"}));
}

TEST(ComposeReading, RewriteHosts) {
  std::vector<std::pair<std::string, std::string>> hosts = {{"db-replica", "replica"}, {"db", "db"}, {"a$b", "x"}};
  struct Case {
    std::string text;
    bool whole;
    std::string out;
    std::vector<std::string> used;
  };
  // Inside a longer text a name counts as a host after // or @, or before a colon and a digit:
  // db:5432 is rewritten, but db:x and mydb:5432 are not. With whole set, a value that is just the
  // name counts too. The input is template text, so a$b is looked for as a$$b, closed references
  // such as ${db} are skipped, and an unclosed ${ hides nothing after it.
  const std::vector<Case> cases = {
      {"postgres://db:5432/app", false, "postgres://${host:db}:5432/app", {"db"}},
      {"dbhost:5432", false, "dbhost:5432", {}},
      {"mydb:5432", false, "mydb:5432", {}},
      {"db", false, "db", {}},
      {"db", true, "${host:db}", {"db"}},
      {"postgres://db:5432/app", true, "postgres://${host:db}:5432/app", {"db"}},
      {"a$$b", true, "${host:x}", {"a$b"}},
      {"db-replica:5432", false, "${host:replica}:5432", {"db-replica"}},
      {"user@db/x db:1 //db", false, "user@${host:db}/x ${host:db}:1 //${host:db}", {"db"}},
      {"${db}:5432 $$db:1", false, "${db}:5432 $$${host:db}:1", {"db"}},
      {"db:x", false, "db:x", {}},
      {"//db:x", false, "//${host:db}:x", {"db"}},
      {"db:1 ${x db:1", false, "${host:db}:1 ${x ${host:db}:1", {"db"}},
  };
  for (const auto& c : cases) {
    // used lists each matched name once, however often it occurs, and by its original spelling
    // rather than by the app name.
    auto r = shared::rewrite_hosts(c.text, hosts, c.whole);
    EXPECT_EQ(r.text, c.out) << c.text;
    EXPECT_EQ(r.used, c.used) << c.text;
  }
}

TEST(ComposeReading, Readers) {
  // A key must start with a letter, so 9lives gets an s. The kyv- prefix is dropped, and an empty
  // name becomes kyv. In the last case the cut leaves 29 letters, since a key may not end in the
  // hyphen that follows them.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"My App", "my-app"}, {"9lives", "s9lives"}, {"", "kyv"}, {"kyv-web", "web"},
      {std::string(29, 'a') + "-bcdefghij", std::string(29, 'a')},
  };
  for (const auto& [in, want] : keys) {
    EXPECT_EQ(shared::key_name(in), want) << in;
    EXPECT_TRUE(valid_key(shared::key_name(in))) << in;
  }
  // The first segment is a registry only if it looks like a host, so library/nginx stays a docker
  // image while localhost:5000 is a registry. Registries without a short prefix of their own go
  // under oci with the host kept.
  const std::vector<std::pair<std::string, std::string>> images = {
      {"nginx:1.27", "docker:nginx:1.27"},        {"library/nginx", "docker:library/nginx"},
      {"localhost:5000/app", "oci:localhost:5000/app"}, {"ghcr.io/o/a:1", "ghcr:o/a:1"},
      {"quay.io/o/a", "quay:o/a"},                {"docker.io/library/redis", "docker:library/redis"},
      {"registry-1.docker.io/x/y", "docker:x/y"}, {"reg.example:443/a", "oci:reg.example:443/a"},
  };
  for (const auto& [in, want] : images) EXPECT_EQ(shared::image_ref(in), want) << in;
  for (const char* k : {"DB_HOST", "redis_url", "KAFKA_BROKERS", "dsn"}) EXPECT_TRUE(shared::hostish_key(k)) << k;
  EXPECT_FALSE(shared::hostish_key("PASSWORD"));

  using kyv_core::record::yaml::parse;
  auto doc = parse("a: null\nb: [x, {m: 1}]\nc: ''\nd: '  '\ne: [1, true, 2.0, 'x y']\nf: \"a 'b c'\"\n"
                   "g: [A=1, B, C=x=y, [n]]\nh: {A: null, B: 2, C: [1], D: !t v}\ni: !reset x\nj: 0x10\n");
  // null means an empty list, which differs from no result: blank strings and a list holding a
  // mapping cannot be read as words at all.
  EXPECT_EQ(shared::words(*doc.find("a")), std::vector<std::string>{});
  EXPECT_FALSE(shared::words(*doc.find("b")));
  EXPECT_FALSE(shared::words(*doc.find("c")));
  EXPECT_FALSE(shared::words(*doc.find("d")));
  // Scalars keep their written form, so 2.0 does not shrink to 2. A plain string is instead split
  // like a shell command, with quotes grouping words.
  EXPECT_EQ(shared::words(*doc.find("e")), (std::vector<std::string>{"1", "true", "2.0", "x y"}));
  EXPECT_EQ(shared::words(*doc.find("f")), (std::vector<std::string>{"a", "b c"}));
  using P = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // An entry is split at its first equals sign, so C keeps "x=y". B has no sign and thus no value,
  // which is not the same as an empty one. The nested list is skipped.
  EXPECT_EQ(shared::pairs(*doc.find("g")), (P{{"A", "1"}, {"B", std::nullopt}, {"C", "x=y"}}));
  // In a mapping the names survive even where the value is null, a list or tagged; only the value
  // is missing.
  EXPECT_EQ(shared::pairs(*doc.find("h")),
            (P{{"A", std::nullopt}, {"B", "2"}, {"C", std::nullopt}, {"D", std::nullopt}}));
  // A tagged scalar is refused rather than read as its text. Untagged numbers come out in decimal,
  // and null as an empty string.
  EXPECT_FALSE(shared::yscalar(*doc.find("i")));
  EXPECT_EQ(shared::yscalar(*doc.find("j")), "16");
  EXPECT_EQ(shared::yscalar(*doc.find("a")), "");
}

// ---- blueprint expressions ----

TEST(DokployExpressions, Parse) {
  shared::VarTable table{{"key", ""}, {"password", ""}};
  auto lit = [](std::string s) { return dokploy::DPart{D::Lit, std::move(s), {}}; };
  auto help = [](dokploy::Helper h) { return dokploy::DPart{D::Helper, {}, h}; };
  struct Case {
    std::string text;
    std::vector<dokploy::DPart> parts;
  };
  const shared::VarTable keys{{"key", ""}};
  // A length that does not parse falls back to the helper's default: 4294967296 is 2^32, one more
  // than 32 bits hold, so it gives 16, while 0 is taken as written. Unknown calls such as
  // ${uuid:4} stay literal and merge with the text around them into one part. claims is not in
  // keys, so that token keeps its secret but has no payload.
  const std::vector<Case> cases = {
      {"${password:0}", {help(hp(H::Password, 0, false, std::nullopt, std::nullopt, std::nullopt))}},
      {"${password:-5}", {help(hp(H::Password, 16, false, std::nullopt, std::nullopt, std::nullopt))}},
      {"${password:x}", {help(hp(H::Password, 16, false, std::nullopt, std::nullopt, std::nullopt))}},
      {"${password:}", {help(hp(H::Password, 16, false, std::nullopt, std::nullopt, std::nullopt))}},
      {"${password:4294967296}", {help(hp(H::Password, 16, false, std::nullopt, std::nullopt, std::nullopt))}},
      {"${base64:+24}", {help(hp(H::Base64, 24, false, std::nullopt, std::nullopt, std::nullopt))}},
      {"${hash}", {help(hp(H::Hash, 8, false, std::nullopt, std::nullopt, std::nullopt))}},
      {"${jwt:64}", {help(hp(H::JwtKey, 64, false, std::nullopt, std::nullopt, std::nullopt))}},
      {"${jwt:1024}", {lit("${jwt:1024}")}},
      {"${jwt:}", {lit("${jwt:}")}},
      {"${jwt}", {help(hp(H::Jwt, 0, false, std::nullopt, std::nullopt, std::nullopt))}},
      {"${jwt:key:claims}", {help(hp(H::Jwt, 0, false, std::nullopt, "key", std::nullopt))}},
      {"${jwt:key:key}", {help(hp(H::Jwt, 0, false, std::nullopt, "key", "key"))}},
      {"${uuid:4}", {lit("${uuid:4}")}},
      {"${Domain}", {lit("${Domain}")}},
      {"pre ${other} post", {lit("pre ${other} post")}},
      {"a${password}b", {lit("a"), help(hp(H::Password, 16, false, std::nullopt, std::nullopt, std::nullopt)), lit("b")}},
      {"${x", {lit("${x")}},
      {"", {}},
      {"${timestampms:2030-01-01}", {help(hp(H::Timestamp, 0, true, "2030-01-01", std::nullopt, std::nullopt))}},
      {"${timestamps}", {help(hp(H::Timestamp, 0, false, std::nullopt, std::nullopt, std::nullopt))}},
      {"${randomPort}${email}${username}${domain}",
       {help(hp(H::RandomPort, 0, false, std::nullopt, std::nullopt, std::nullopt)), help(hp(H::Email, 0, false, std::nullopt, std::nullopt, std::nullopt)), help(hp(H::Username, 0, false, std::nullopt, std::nullopt, std::nullopt)),
        help(hp(H::Domain, 0, false, std::nullopt, std::nullopt, std::nullopt))}},
  };
  for (const auto& c : cases) EXPECT_EQ(dokploy::dparse(c.text, keys), c.parts) << c.text;
  // A variable in the table wins over a helper of the same name.
  EXPECT_EQ(dokploy::dparse("${password}", table), (std::vector<dokploy::DPart>{{D::Var, "password", {}}}));
}

TEST(DokployExpressions, Interpolate) {
  // A is set, E is set but empty, and U and B are unset. The values are template text already, so
  // the reference in X must come through without its dollar being doubled.
  std::map<std::string, std::string> env{{"A", "va"}, {"E", ""}, {"X", "${x}"}};
  struct Case {
    std::string text;
    std::string out;
    std::set<std::string> unset;
  };
  // With a colon an empty value counts as unset, without it only a missing one does: ${E-d} gives
  // nothing, while ${E:+w} drops w and ${E+w} keeps it. unset collects names that had no value and
  // no fallback, so ${U:-x} does not add U. The ? forms do not fail; U only lands in unset. $5 is
  // literal text, but ${1x} is taken as a name.
  const std::vector<Case> cases = {
      {"cost: $5", "cost: $$5", {}},
      {"$$HOME", "$$HOME", {}},
      {"end$", "end$$", {}},
      {"${A:-${B:-x}}", "va", {}},
      {"${U:-${B:-x}}", "x", {}},
      {"${U}", "", {"U"}},
      {"$U-$A", "-va", {"U"}},
      {"${X}", "${x}", {}},
      {"${E-d}|${U-d}|${A-d}", "|d|va", {}},
      {"${E:+w}|${U:+w}|${A:+w}", "||w", {}},
      {"${E+w}|${U+w}|${A+w}", "w||w", {}},
      {"${E:?m}|${U?m}|${A:?m}", "||va", {"U"}},
      {"${1x}", "", {"1x"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> unset;
    auto r = dokploy::interpolate(c.text, env, unset);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.text;
    EXPECT_EQ(unset, c.unset) << c.text;
  }
  // An unterminated reference is reported with the whole text, because its end is unknown; in the
  // second case the inner reference closes and the outer does not. The other errors quote just the
  // reference at fault, even when it is nested.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"${A", "unterminated ${ in \"${A\""},
      {"x ${U:-${A}", "unterminated ${ in \"x ${U:-${A}\""},
      {"${:-x}", "${:-x} is not a variable"},
      {"${A/x}", "${A/x}: unsupported interpolation"},
      {"${U:-${B/x}}", "${B/x}: unsupported interpolation"},
  };
  for (const auto& [text, msg] : failures) {
    std::set<std::string> unset;
    auto r = dokploy::interpolate(text, env, unset);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), msg) << text;
  }
}

TEST(DokployExpressions, NestingIsBounded) {
  std::map<std::string, std::string> env;
  std::set<std::string> unset;
  // Puts n defaults inside each other: nest(2) is "${A:-${A:-x}}". A is unset, so each level has
  // to be entered to reach the x.
  auto nest = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "${A:-";
    s += "x";
    s += std::string(n, '}');
    return s;
  };
  EXPECT_EQ(dokploy::interpolate(nest(16), env, unset), "x");
  auto deep = nest(17);
  EXPECT_EQ(dokploy::interpolate(deep, env, unset).error(),
            "interpolation nests deeper than 16 levels in \"" + deep + "\"");
  // The limit must stop the descent itself; following 100000 levels by recursion could exhaust the
  // stack before an error is returned.
  auto huge = dokploy::interpolate(nest(100000), env, unset);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("interpolation nests deeper than 16 levels in "));
}

// Our rewriting, rendered as the template language renders literals, equals
// docker-compose's own interpolation of the same values. docker-compose
// prints literal dollar signs doubled, as the template language writes them.
TEST(DokployExpressions, InterpolationMatchesDockerCompose) {
  const std::vector<std::string> values = {
      "plain", "a$$b", "$$", "$$$$", "$A", "${A}", "x${A}y", "$A$B", "$A-$B", "${A}${B}", "${A:-d}", "${A-d}",
      "${U:-d}", "${U-d}", "${A:-}", "${U:-}", "${A-}", "${U:-a b}", "${B:-x}${A:-y}", "pre $A post",
      "$A_suffix", "${A}_suffix", "$_", "${_}", "$$A", "$${A}", "${A?e}", "${B:?e}", "${B?}",
      "http://${A}:80/${B}", "${A:-d}${U}", "a$$", "${A}$$${B}", "${U:-d}-${A-e}",
      "${U:-x y z}", "${B-}", "$B$$", "${A}${A}", "ab$$cd$$", "${U:-0}", "${B}/${B}",
  };
  // docker-compose 1.29 takes a default as written, so defaults holding
  // references are checked against the rewriting table alone.

  const std::vector<std::map<std::string, std::string>> envs = {
      {{"A", "va"}, {"B", "vb"}},
      {{"A", ""}, {"B", "vb"}},
      {{"B", "vb"}},
  };
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("kyv-interp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& env : envs) {
    std::string compose = "services:\n  s:\n    image: x\n    environment:\n";
    std::vector<std::string> used;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // docker-compose refuses these when the name is unset or empty.
      bool needs = values[i].find('?') != std::string::npos;
      auto a = env.find("A");
      // Only A needs the check, since B has a value in every environment above. Without the skip,
      // one refused value would make docker-compose fail for the whole file.
      if (needs && values[i].find("A") != std::string::npos && (a == env.end() || (values[i].find(":?") != std::string::npos && a->second.empty())))
        continue;
      // The index goes into the key so that the comparison below can find the value again: "V12"
      // leads back to values[12]. Skipped values leave gaps in the numbering.
      compose += "      V" + std::to_string(i) + ": '" + values[i] + "'\n";
      used.push_back("V" + std::to_string(i));
    }
    // The temporary stream closes at the end of the statement, so the file is fully written before
    // docker-compose reads it.
    std::ofstream(dir / "c.yml") << compose;
    std::string env_text;
    for (const auto& [k, v] : env) env_text += k + "=" + v + "\n";
    std::ofstream(dir / "e.env") << env_text;
    // docker-compose prefers shell variables to those of --env-file, so the child gets an explicit
    // list that holds no A, B or U.
    std::vector<std::string> child_env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string()};
    auto run = kyv_core::process::run_collected(
        {"docker-compose", "-f", (dir / "c.yml").string(), "--env-file", (dir / "e.env").string(), "config"},
        &child_env);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->status, 0) << run->err;
    auto out = kyv_core::record::yaml::parse(run->out);
    const auto* got_env = out.find("services")->find("s")->find("environment");
    ASSERT_NE(got_env, nullptr);
    // The values va and vb hold no dollar signs, so they read the same as template text and need
    // no escaping.
    std::map<std::string, std::string> literal_env;  // our env holds template text
    for (const auto& [k, v] : env) literal_env[k] = v;
    for (const auto& key : used) {
      std::size_t i = std::stoul(key.substr(1));
      std::set<std::string> unset;
      auto ours = dokploy::interpolate(values[i], literal_env, unset);
      ASSERT_TRUE(ours) << values[i];
      const auto* theirs = got_env->find(key);
      ASSERT_NE(theirs, nullptr) << key;
      // An empty value may be printed as null, which must compare equal to our empty string.
      std::string want = theirs->is_null() ? "" : *shared::yscalar(*theirs);
      EXPECT_EQ(*ours, want) << values[i] << " with A " << (env.contains("A") ? "'" + env.at("A") + "'" : "unset");
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kyv_apps::templates
