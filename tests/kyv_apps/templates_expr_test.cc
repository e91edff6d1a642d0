// Template expressions, rendering, given-value checks and the instance record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_apps/templates.h"
#include "support/errors.h"

namespace kyv_apps::templates {
namespace {

using kyv_test::message_of;
using K = Part::Kind;

const char* kOnly = ": only ${variable} and ${host:APP} are expanded (write $${ for a literal ${)";

TEST(TemplateExpressions, Parse) {
  struct Case {
    std::string text;
    std::vector<Part> parts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a$$b", {{K::Lit, "a$b"}}, ""},
      {"$${x}", {{K::Lit, "${x}"}}, ""},
      {"$$$", {{K::Lit, "$$"}}, ""},
      {"price $5", {{K::Lit, "price $5"}}, ""},
      {"$", {{K::Lit, "$"}}, ""},
      {"a$", {{K::Lit, "a$"}}, ""},
      {"${db}:5432", {{K::Var, "db"}, {K::Lit, ":5432"}}, ""},
      {"x${a}${b}y", {{K::Lit, "x"}, {K::Var, "a"}, {K::Var, "b"}, {K::Lit, "y"}}, ""},
      {"${host:web}", {{K::Host, "web"}}, ""},
      {"${host:}", {{K::Host, ""}}, ""},
      {"", {}, ""},
      {"${Host:web}", {}, std::string("${Host:web}") + kOnly},
      {"${ db }", {}, std::string("${ db }") + kOnly},
      {"${}", {}, std::string("${}") + kOnly},
      {"${a-b}", {}, std::string("${a-b}") + kOnly},
      {"${a", {}, "unterminated ${ in \"${a\""},
      {"abc ${", {}, "unterminated ${ in \"abc ${\""},
      {"${a${b}}", {}, std::string("${a${b}") + kOnly},
  };
  for (const auto& c : cases) {
    auto got = parse_expr(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.parts) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST(TemplateExpressions, RenderAndPlain) {
  Params params;
  Renderer r;
  r.stack = "shop-production";
  r.params = &params;
  r.apps = {{"db", "shop-db"}};
  r.vars["user"] = Resolved{"bob", false, false};
  r.vars["pw"] = Resolved{"", true, false};
  r.vars["domain"] = Resolved{std::nullopt, false, true};

  EXPECT_EQ(r.plain("${host:db}:5432", "app web env X"), "shop-db.shop-production:5432");
  EXPECT_TRUE(r.render("", "x").empty());
  EXPECT_EQ(r.plain("", "x"), "");
  auto segs = r.render("${user}:${pw}@", "app web env URL");
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[2], (Seg{true, "pw", ""}));
  EXPECT_EQ(concat(segs), "bob:@");

  struct Case {
    std::string text;
    std::string where;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"${pw}", "app web user", "app web user: a secret variable cannot go here (only into env, files, command and healthcheck)"},
      {"${later}", "variable a default", "variable a default: ${later} is not set yet"},
      {"${domain}", "app web env D",
       "app web env D: ${domain} is a generated hostname, and this server has no public address for one (kyv serve "
       "--ingress-public-ip); give domain a domain"},
      {"${host:}", "app web domain host", "app web domain host: ${host:} names no app"},
      {"${host:cache}", "variable v", "variable v: ${host:cache} names no app"},
      {"${a", "app web file /x", "app web file /x: unterminated ${ in \"${a\""},
      {"${}", "app web image", std::string("app web image: ${}") + kOnly},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { (void)r.plain(c.text, c.where); }), c.error) << c.text;
}

TEST(TemplateInputChecks, ValidateInput) {
  auto var = [](VarKind k) {
    Variable v;
    v.name = "v";
    v.type = k;
    return v;
  };
  Variable min8 = var(VarKind::String);
  min8.min_length = 8;
  Variable max3 = var(VarKind::String);
  max3.max_length = 3;
  max3.choices = {"small", "large"};
  Variable choice = var(VarKind::String);
  choice.choices = {"small", "large"};
  Variable max10 = var(VarKind::Int);
  max10.max = 10;
  Variable port = var(VarKind::Port);
  port.min = 100;
  port.max = 200;
  Variable opt = var(VarKind::String);
  opt.required = false;
  Variable dflt = var(VarKind::String);
  dflt.default_value = "x";
  Variable pw_req = var(VarKind::Password);
  pw_req.required = true;
  Variable email_opt = var(VarKind::Email);
  email_opt.required = false;
  struct Case {
    const Variable* v;
    std::string text;
    std::optional<std::string> msg;
  };
  const Variable s = var(VarKind::String), e = var(VarKind::Email), u = var(VarKind::Url), i = var(VarKind::Int),
                 d = var(VarKind::Domain), ts = var(VarKind::Timestamp), pw = var(VarKind::Password);
  const std::string ok_label(63, 'a'), long_label(64, 'a');
  const std::vector<Case> cases = {
      {&min8, "pässwörd", std::nullopt},
      {&min8, "pässwö", "at least 8 characters"},
      {&max3, "ääää", "at most 3 characters"},
      {&choice, "Small", "one of small, large"},
      {&choice, std::string("sm\0ll", 5), "one of small, large"},
      {&s, std::string("a\0b", 3), "no NUL characters"},
      {&e, "a@b.c", std::nullopt},
      {&e, "a@b@c.d", std::nullopt},
      {&e, "@b.c", "an email address"},
      {&e, "a@bc", "an email address"},
      {&e, "a@.b.c", "an email address"},
      {&e, "a@b.c.", "an email address"},
      {&e, "abc", "an email address"},
      {&e, "a b@c.d", "an email address"},
      {&e, "a@b.c\u00a0", "an email address"},
      {&email_opt, "", "an email address"},
      {&u, "http://", std::nullopt},
      {&u, "https://x", std::nullopt},
      {&u, "HTTP://x", "an http(s) URL"},
      {&u, "ftp://x", "an http(s) URL"},
      {&u, "http:/x", "an http(s) URL"},
      {&u, "http://a b", "an http(s) URL"},
      {&i, "+5", std::nullopt},
      {&i, "-0", std::nullopt},
      {&i, "007", std::nullopt},
      {&i, "-9223372036854775808", std::nullopt},
      {&i, " 5", "a whole number"},
      {&i, "5.0", "a whole number"},
      {&i, "1e3", "a whole number"},
      {&i, "+", "a whole number"},
      {&i, "-", "a whole number"},
      {&i, "", "a whole number"},
      {&i, "9223372036854775808", "a whole number"},
      {&max10, "11", "between - and 10"},
      {&port, "0", "between 1 and 65535"},
      {&port, "65536", "between 1 and 65535"},
      {&port, "80", std::nullopt},
      {&ts, "42", std::nullopt},
      {&ts, "2030-01-01", "a whole number"},
      {&d, "", std::nullopt},
      {&d, "auto", std::nullopt},
      {&d, "Example.COM", std::nullopt},
      {&d, "xn--bcher-kva.example", std::nullopt},
      {&d, "localhost", "a hostname (example.com), or empty for a generated one"},
      {&d, "a..b", "a hostname (example.com), or empty for a generated one"},
      {&d, ".a.b", "a hostname (example.com), or empty for a generated one"},
      {&d, "a.b.", "a hostname (example.com), or empty for a generated one"},
      {&d, "-a.b", "a hostname (example.com), or empty for a generated one"},
      {&d, "a-.b", "a hostname (example.com), or empty for a generated one"},
      {&d, "a_b.c", "a hostname (example.com), or empty for a generated one"},
      {&d, "AUTO", "a hostname (example.com), or empty for a generated one"},
      {&d, ok_label + ".b", std::nullopt},
      {&d, long_label + ".b", "a hostname (example.com), or empty for a generated one"},
      {&d, ok_label + "." + ok_label + "." + ok_label + "." + std::string(61, 'a'), std::nullopt},
      {&d, ok_label + "." + ok_label + "." + ok_label + "." + std::string(62, 'a'),
       "a hostname (example.com), or empty for a generated one"},
      {&s, "", "required"},
      {&opt, "", std::nullopt},
      {&dflt, "", std::nullopt},
      {&pw, "", std::nullopt},
      {&pw_req, "", "required"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_input(*c.v, c.text), c.msg) << c.text;
}

TEST(InstanceRecord, ReadsAndWritesItsStoredForm) {
  const std::string stored = R"({
  "name": "blog",
  "template": "builtin/ghost",
  "version": "5",
  "project": "shop",
  "environment": "production",
  "apps": [
    "blog-db",
    "blog"
  ],
  "secrets": [
    "tpl.blog.db_password"
  ],
  "variables": {
    "domain": "blog.example.com"
  },
  "urls": [
    "https://blog.example.com/"
  ],
  "created_at": 1700000000,
  "created_by": "alice",
  "stopped": {
    "app": "blog",
    "reason": "image pull failed",
    "not_started": []
  }
})";
  Instance i = Instance::from_json(stored);
  EXPECT_EQ(i.template_ref, "builtin/ghost");
  EXPECT_EQ(i.stopped->reason, "image pull failed");
  EXPECT_EQ(to_json_pretty(i), stored);
  EXPECT_EQ(Instance::from_json(to_json_pretty(i)), i);

  Instance bare = Instance::from_json(
      R"({"name":"n","template":"builtin/whoami","project":"p","environment":"e","apps":[],"secrets":[],)"
      R"("created_at":1,"created_by":"c","future":{"x":[1]}})");
  EXPECT_EQ(bare.version, "");
  EXPECT_TRUE(bare.variables.empty() && bare.urls.empty() && !bare.stopped);
  EXPECT_EQ(to_json_pretty(bare),
            "{\n  \"name\": \"n\",\n  \"template\": \"builtin/whoami\",\n  \"version\": \"\",\n  \"project\": \"p\",\n"
            "  \"environment\": \"e\",\n  \"apps\": [],\n  \"secrets\": [],\n  \"variables\": {},\n  \"urls\": [],\n"
            "  \"created_at\": 1,\n  \"created_by\": \"c\",\n  \"stopped\": null\n}");
  Instance again = Instance::from_json(to_json_pretty(bare));
  EXPECT_EQ(again, bare);
  EXPECT_EQ(to_json_pretty(again), to_json_pretty(bare));

  Instance half = Instance::from_json(
      R"({"name":"n","template":"t","project":"p","environment":"e","apps":[],"secrets":[],"created_at":1,)"
      R"("created_by":"c","stopped":{"app":"a","reason":"r"}})");
  EXPECT_TRUE(half.stopped && half.stopped->not_started.empty());

  const std::string base = R"("template":"t","project":"p","environment":"e","apps":[],"secrets":[],"created_by":"c")";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{" + base + R"(,"name":"n","created_at":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 114"},
      {"{" + base + R"(,"name":"n","created_at":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 113"},
      {"{" + base + R"(,"name":"n","created_at":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 113"},
      {"{" + base + R"(,"created_at":1})", "missing field `name` at line 1 column 103"},
      {"{" + base + R"(,"name":"n","name":"m","created_at":1})", "duplicate field `name` at line 1 column 105"},
      {"{" + base + R"(,"name":"n","created_at":1,"stopped":{"app":"a"}})", "missing field `reason` at line 1 column 135"},
      {"{" + base, "EOF while parsing an object at line 1 column 87"},
  };
  for (const auto& c : cases) {
    auto e = kyv_test::error_of([&] { (void)Instance::from_json(c.text); });
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::Json) << c.text;
    EXPECT_EQ(e.message(), c.error) << c.text;
  }
}

TEST(PlanRecords, JsonForms) {
  EXPECT_EQ(to_json(PlannedVar{"a", std::nullopt, true, "generated"}).dump(), R"({"name":"a","secret":true,"source":"generated"})");
  EXPECT_EQ(to_json(PlannedVar{"a", "", false, "default"}).dump(), R"({"name":"a","value":"","secret":false,"source":"default"})");
  EXPECT_EQ(to_json(PlannedSecret{"tpl.x.a", "variable a", "hunter2"}).dump(), R"({"name":"tpl.x.a","holds":"variable a"})");
}

}  // namespace
}  // namespace kyv_apps::templates
