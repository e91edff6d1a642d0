// Commands and health checks of planned apps; the shell lines run through
// Debian's /bin/sh.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_apps/templates/planning.h"
#include "kyv_core/process.h"
#include "support/errors.h"
#include "support/paths.h"

namespace kyv_apps::templates::planning {
namespace {

namespace fs = std::filesystem;
using kyv_test::message_of;

// Checks how an app's command, args and healthcheck fields become word lists or shell lines, and
// how apps get their deployed names. The tests that render fields share this fixture: app() parses
// a JSON fragment into an AppTemplate, and the renderer resolves its placeholders against fixed
// variables and apps. Plain values are written into the result, while a secret turns into a
// reference to a KYV_TPL_ environment variable and its name lands in the caller's used set. Table
// rows give either the expected result or the exact error text, and one test runs the produced
// lines in a real shell.
struct Fixture {
  Params params{"default", "shop", "production", "blog", {}};
  Renderer r;
  Facts facts;
  Fixture() {
    // The stack name is the suffix of rendered hosts: ${host:db} looks up db, finds blog-db and
    // gives blog-db.shop-production.
    r.stack = "shop-production";
    // This points at the fixture's own member, so a copied Fixture would still refer to the params
    // of the one it was copied from.
    r.params = &params;
    r.apps = {{"web", "blog"}, {"db", "blog-db"}};
    // The second field marks a secret: user is substituted as bob, while tok and pw may only
    // appear as environment references.
    r.vars["user"] = Resolved{"bob", false, false};
    r.vars["tok"] = Resolved{"s3cret", true, false};
    r.vars["pw"] = Resolved{"hunter2", true, false};
  }
  // The name is forced to web, which is why the expected errors begin with "app web". The image is
  // filled in only when a case doesn't bring its own, and the fragment goes through the template
  // parser rather than straight into the struct.
  AppTemplate app(const Json& fields) const {
    Json a = fields;
    a["name"] = "web";
    if (!a.contains("image")) a["image"] = "docker:x:1";
    Template t = Template::from_json_value(Json{{"id", "t"}, {"name", "T"}, {"apps", Json::array({a})}});
    return t.apps[0];
  }
};

TEST(AppCommand, WordsAndErrors) {
  Fixture f;
  std::vector<std::string> asked;
  // Stands in for the image lookup with three outcomes: no entrypoint, a failed read, or a
  // two-word entrypoint. Each image is recorded before the outcome is chosen, so failed lookups
  // are counted too.
  f.facts.entrypoint = [&](const std::string& image) -> std::optional<std::vector<std::string>> {
    asked.push_back(image);
    if (image == "docker:none:1") return std::nullopt;
    if (image == "docker:broken:1") throw kyv_core::error::Error::invalid("skopeo inspect docker://x failed");
    return std::vector<std::string>{"/entry", "--flag"};
  };
  using Words = std::optional<std::vector<std::string>>;
  struct Case {
    Json fields;
    Words words;
    std::string error;
  };
  // A command without secrets stays a word list, with numbers and booleans turned into text. One
  // secret changes the whole command into /bin/sh -c with an exec line: literal parts are
  // single-quoted, and the reference sits in double quotes outside them, so --token=${tok} becomes
  // '--token='"${KYV_TPL_TOK}".
  const std::vector<Case> cases = {
      {Json::object(), std::nullopt, ""},
      {{{"command", "sh -c 'echo \"a b\"'"}}, Words({"sh", "-c", "echo \"a b\""}), ""},
      {{{"command", {"serve", 8080, true, "${user}@${host:db}"}}}, Words({"serve", "8080", "true", "bob@blog-db.shop-production"}),
       ""},
      {{{"command", {"serve", nullptr}}}, std::nullopt, "app web command: arguments are strings"},
      {{{"command", {{"a", 1}}}}, std::nullopt, "app web command: a list of arguments, or a command line"},
      {{{"command", ""}}, std::nullopt, "app web command: command is empty"},
      {{{"command", "echo 'x"}}, std::nullopt, "app web command: unterminated ' in \"echo 'x\""},
      {{{"args", {"run"}}}, Words({"/entry", "--flag", "run"}), ""},
      {{{"args", "run"}, {"image", "docker:none:1"}}, Words({"run"}), ""},
      {{{"args", {"run"}}, {"image", "docker:broken:1"}}, std::nullopt,
       "app web: args need the image's entrypoint, and reading docker:broken:1 failed: skopeo inspect docker://x failed"},
      {{{"args", {"run"}}, {"image", "docker:${tok}:1"}}, std::nullopt,
       "app web image: a secret variable cannot go here (only into env, files, command and healthcheck)"},
      {{{"command", {"x", "${nothing}"}}}, std::nullopt, "app web command: ${nothing} is not set yet"},
      {{{"command", {"it's", "", "--token=${tok}"}}},
       Words({"/bin/sh", "-c", "exec 'it'\\''s' '' '--token='\"${KYV_TPL_TOK}\""}), ""},
  };
  for (const auto& c : cases) {
    std::set<std::string> used;
    AppTemplate a = f.app(c.fields);
    if (c.error.empty()) {
      EXPECT_EQ(app_command(a, f.r, f.facts, used), c.words) << c.fields.dump();
    } else {
      EXPECT_EQ(message_of([&] { (void)app_command(a, f.r, f.facts, used); }), c.error) << c.fields.dump();
    }
  }
  // Only args without a command need the entrypoint, so command cases leave no entry here. The
  // image holding ${tok} is missing as well, because it is rejected before the lookup.
  EXPECT_EQ(asked, (std::vector<std::string>{"docker:x:1", "docker:none:1", "docker:broken:1"}));
}

TEST(HealthcheckTest, Forms) {
  Fixture f;
  struct Case {
    Json healthcheck;
    std::optional<Json> planned;
    std::string error;
  };
  // A bare string or list is returned unrendered, so even ${nothing} passes; placeholders are
  // resolved only in the object form. There a secret turns the test into CMD-SHELL: list words are
  // quoted behind exec, while a command line keeps its own quoting. In the last row the error
  // names also_nothing, which shows that test is rendered before interval.
  const std::vector<Case> cases = {
      {"curl ${nothing}", Json("curl ${nothing}"), ""},
      {Json::array({"CMD", "${nothing}"}), Json::array({"CMD", "${nothing}"}), ""},
      {{{"test", "pg_isready -U ${user}"}, {"interval", "5s"}}, Json{{"test", "pg_isready -U bob"}, {"interval", "5s"}}, ""},
      {{{"test", "check --pw=${pw} ${user}"}}, Json{{"test", {"CMD-SHELL", "check --pw=${KYV_TPL_PW} bob"}}}, ""},
      {{{"test", {"CMD-SHELL", "check ${pw}"}}}, Json{{"test", {"CMD-SHELL", "check ${KYV_TPL_PW}"}}}, ""},
      {{{"test", {"CMD", "probe", "${user}"}}, {"retries", 3}}, Json{{"test", {"CMD", "probe", "bob"}}, {"retries", 3}}, ""},
      {{{"test", {"CMD", "probe", "--token=${tok}"}}}, Json{{"test", {"CMD-SHELL", "exec 'probe' '--token='\"${KYV_TPL_TOK}\""}}}, ""},
      {{{"test", {"probe", "${tok}"}}}, Json{{"test", {"CMD-SHELL", "exec 'probe' \"${KYV_TPL_TOK}\""}}}, ""},
      {{{"test", {"NONE"}}}, Json{{"test", {"NONE"}}}, ""},
      {{{"test", Json::array()}}, Json{{"test", Json::array()}}, ""},
      {{{"test", 5}}, Json{{"test", Json::array()}}, ""},
      {{{"test", {"CMD", nullptr}}}, std::nullopt, "healthcheck test: arguments are strings"},
      {{{"test", "true"}, {"interval", "${tok}s"}}, std::nullopt,
       "app web healthcheck: a secret variable cannot go here (only into env, files, command and healthcheck)"},
      {{{"interval", "${nothing}"}, {"test", "${also_nothing}"}}, std::nullopt, "app web healthcheck: ${also_nothing} is not set yet"},
  };
  for (const auto& c : cases) {
    std::set<std::string> used;
    AppTemplate a = f.app({{"healthcheck", c.healthcheck}});
    if (c.error.empty()) {
      EXPECT_EQ(healthcheck_test(a, f.r, used), c.planned) << c.healthcheck.dump();
    } else {
      EXPECT_EQ(message_of([&] { (void)healthcheck_test(a, f.r, used); }), c.error) << c.healthcheck.dump();
    }
  }
  std::set<std::string> used;
  (void)healthcheck_test(f.app({{"healthcheck", {{"test", {"CMD", "${pw}", "${tok}", "${pw}"}}}}}), f.r, used);
  // The set holds template variable names, not KYV_TPL_ names, and the repeated pw counts once.
  EXPECT_EQ(used, (std::set<std::string>{"pw", "tok"}));
}

// The lines run as the app would run them: /bin/sh with the secret in its
// KYV_TPL_ variable, exec'ing a helper that prints its arguments.
TEST(ShellLines, DashSeesExactlyTheIntendedWords) {
  kyv_test::TempDir dir;
  fs::path helper = dir.path() / "printargs";
  // Ending each argument with NUL keeps empty words and embedded newlines distinguishable. The
  // temporary stream closes at the end of this statement, so the script is complete before
  // anything executes it.
  std::ofstream(helper) << "#!/bin/sh\nprintf '%s\\0' \"$@\"\n";
  fs::permissions(helper, fs::perms::owner_all);
  // This file appears only if the shell runs a substitution hidden in a value.
  const fs::path touched = dir.path() / "F";
  // Each value would change under a different shell rule if it were expanded unquoted or parsed as
  // code: quotes, word splitting, both substitution forms, globbing, newlines, the empty word and
  // nested expansion.
  const std::vector<std::string> values = {"it's", "a b", "$(touch " + touched.string() + ")", "`touch " + touched.string() + "`",
                                           "*", "line\nbreak", "", "\"${HOME}\" \\ '"};
  Fixture f;
  for (const auto& v : values) {
    f.r.vars["tok"] = Resolved{v, true, false};
    std::set<std::string> used;
    auto command = app_command(f.app({{"command", {helper.string(), "--token=${tok}", "x ${user}", "${tok}"}}}), f.r, f.facts, used);
    ASSERT_TRUE(command && command->size() == 3) << v;
    EXPECT_EQ(used, std::set<std::string>{"tok"});
    // An empty string is found at position 0 of any text, so the empty value is swapped for a byte
    // that the line doesn't contain.
    EXPECT_EQ(command->at(2).find(v.empty() ? std::string("\x01") : v), std::string::npos) << "the value is never written";
    auto hc = healthcheck_test(f.app({{"healthcheck", {{"test", {"CMD", helper.string(), "${tok}", "a'b"}}}}}), f.r, used);
    ASSERT_TRUE(hc);
    const std::string hc_line = (*hc)["test"][1].get<std::string>();
    EXPECT_EQ((*hc)["test"][0], "CMD-SHELL");

    struct Run {
      std::string line;
      std::vector<std::string> words;
    };
    for (const Run& run : {Run{command->at(2), {"--token=" + v, "x bob", v}}, Run{hc_line, {v, "a'b"}}}) {
      // PATH lets the shell find touch, so a substitution that did run would really leave the file
      // behind.
      std::vector<std::string> env = {"PATH=/usr/bin:/bin", "KYV_TPL_TOK=" + v};
      auto r = kyv_core::process::run_collected({"/bin/sh", "-c", run.line}, &env);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 0) << r->err;
      std::vector<std::string> got;
      // Splits at each NUL and relies on the helper ending every word with one. For the empty
      // value the command prints "--token=", "x bob" and "", with NULs at 8, 14 and 15, giving
      // three words.
      for (std::size_t start = 0; start < r->out.size();) {
        std::size_t end = r->out.find('\0', start);
        got.push_back(r->out.substr(start, end - start));
        start = end + 1;
      }
      EXPECT_EQ(got, run.words) << run.line;
    }
    EXPECT_FALSE(fs::exists(touched)) << v;
  }
}

TEST(PlanningNames, SecretReferencesAndAppNames) {
  EXPECT_EQ(secret_ref("blog", "db_password"), (Json{{"secret", "tpl.blog.db_password"}}));
  EXPECT_EQ(secret_env_name("api_token2"), "KYV_TPL_API_TOKEN2");
  EXPECT_EQ(sh_single(""), "''");
  EXPECT_EQ(sh_single("it's"), "'it'\\''s'");
  struct Case {
    std::string app;
    bool main;
    std::string deployed;
  };
  // The main app takes the instance name. Others get the prefix blog- unless they are already blog
  // or start with "blog-"; blogger lacks the dash, so it becomes blog-blogger.
  for (const Case& c : {Case{"web", true, "blog"}, Case{"db", false, "blog-db"}, Case{"blog-cache", false, "blog-cache"},
                        Case{"blog", false, "blog"}, Case{"blogger", false, "blog-blogger"}}) {
    EXPECT_EQ(app_name("blog", c.app, c.main), c.deployed) << c.app;
  }
  auto names = [](const std::string& apps, const std::string& instance) {
    Template t = Template::from_yaml("id: t\nname: T\napps:\n" + apps);
    return app_names(t, Params{"default", "p", "e", instance, {}});
  };
  EXPECT_EQ(names("  - {name: web, image: 'docker:x:1'}\n", "blog"), (std::map<std::string, std::string>{{"web", "blog"}}));
  EXPECT_EQ(names("  - {name: web, image: 'docker:x:1'}\n  - {name: blog, image: 'docker:x:1'}\n", "blog"),
            (std::map<std::string, std::string>{{"web", "blog-web"}, {"blog", "blog"}}));
  EXPECT_EQ(message_of([&] { (void)names("  - {name: db, image: 'docker:x:1'}\n  - {name: blog-db, image: 'docker:x:1'}\n", "blog"); }),
            "template t: two apps would both be named blog; pick another name");
  // Declaring web as main gives it the name blog, which the app called blog already has, so the
  // template is refused.
  EXPECT_EQ(message_of([&] {
              (void)names("  - {name: web, image: 'docker:x:1'}\n  - {name: blog, image: 'docker:x:1'}\nmain: web\n", "blog");
            }),
            "template t: two apps would both be named blog; pick another name");

  Template t = Template::from_yaml(
      "id: t\nname: T\nvariables: [{name: d, type: domain}, {name: e, type: domain}]\napps:\n"
      "  - {name: a, image: 'docker:x:1', domains: [{host: '${d}'}, {host: '${d}', path: /x}, {host: 'www.${e}'}]}\n"
      "  - {name: b, image: 'docker:x:1', domains: [{host: '${e}'}, {host: '${d}'}, {host: 5}]}\n");
  EXPECT_EQ(domain_uses(t), (DomainUses{{"d", {"a", "b"}}, {"e", {"b"}}}));
}

}  // namespace
}  // namespace kyv_apps::templates::planning
