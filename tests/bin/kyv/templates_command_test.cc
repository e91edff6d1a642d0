// `kyv template`: its grammar and records, the deploy's arguments, and what
// the subcommands print for an answer (controls from catalogs cleaned, the
// deploy's exit status).
#include <gtest/gtest.h>

#include "kyv/cli.h"
#include "kyv/templates.h"
#include "kyv_core/error.h"

namespace kyv {
namespace {

using nlohmann::json;
using namespace templates;

struct Parsed {
  int status = 0;
  std::string text;
  std::optional<TemplateCmd> cmd;
};

Parsed parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "kyv");
  Parsed p;
  try {
    auto m = args::parse(Cli::command(), argv, [](const std::string&) { return std::nullopt; });
    const auto& cmd = *m.sub_matches();
    p.cmd = read(*cmd.sub_name(), *cmd.sub_matches());
  } catch (const args::ParseError& e) {
    p.status = e.exit_code();
    p.text = e.text;
  }
  return p;
}

TEST(TemplateGrammar, UsageErrorsAndHiddenAliases) {
  const std::vector<std::vector<std::string>> bad = {
      {"template"},
      {"template", "catalog"},
      {"template", "deploy", "wordpress"},
      {"template", "show"},
      {"template", "rm"},
      {"template", "catalog", "add", "x"},
      {"template", "frobnicate"},
      {"template", "ls", "--nope"},
  };
  for (const auto& argv : bad) EXPECT_EQ(parse(argv).status, 2) << ::testing::PrintToString(argv);
  auto help = parse({"template"});
  EXPECT_NE(help.text.find("One-click apps: deploy a template from the catalog into a project environment "
                           "(docs/guides/templates.md)"),
            std::string::npos)
      << help.text;
  for (const char* alias : {"list", "get", "remove"}) EXPECT_EQ(help.text.find(alias), std::string::npos) << alias;
  EXPECT_NE(help.text.find("Deployed templates in the org"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<Show>(*parse({"template", "get", "x"}).cmd));
  EXPECT_TRUE(std::holds_alternative<Ls>(*parse({"template", "list"}).cmd));
  EXPECT_TRUE(std::holds_alternative<Rm>(*parse({"template", "remove", "x"}).cmd));
  EXPECT_TRUE(std::holds_alternative<CatalogLs>(std::get<Catalog>(*parse({"template", "catalog", "list"}).cmd).cmd));
  EXPECT_TRUE(std::holds_alternative<CatalogRm>(std::get<Catalog>(*parse({"template", "catalog", "remove", "x"}).cmd).cmd));
}

TEST(TemplateGrammar, Records) {
  auto ls = std::get<Ls>(*parse({"template", "ls", "redis", "cache", "--tag", "db"}).cmd);
  EXPECT_EQ(ls.query, (std::vector<std::string>{"redis", "cache"}));
  EXPECT_EQ(ls.tag, "db");
  EXPECT_TRUE(std::get<Ls>(*parse({"template", "ls"}).cmd).query.empty());
  auto d = std::get<Deploy>(
      *parse({"template", "deploy", "wp", "--project", "shop", "-s", "A=1", "--set", "B=2", "-s", "A=3", "-d"}).cmd);
  EXPECT_EQ(d.set, (std::vector<std::string>{"A=1", "B=2", "A=3"}));
  EXPECT_TRUE(d.detach);
  EXPECT_FALSE(d.environment);
  auto add = std::get<CatalogAdd>(std::get<Catalog>(*parse({"template", "catalog", "add", "x", "./c"}).cmd).cmd);
  EXPECT_EQ(add.format, "native");
  EXPECT_EQ(add.location, "./c");
  auto other = std::get<CatalogAdd>(
      std::get<Catalog>(*parse({"template", "catalog", "add", "x", "./c", "--format", "weird"}).cmd).cmd);
  EXPECT_EQ(other.format, "weird");
}

TEST(TemplateDeployArgs, ValuesAndFlags) {
  Deploy d{"wp", "shop", std::nullopt, std::nullopt, {"A=1", "B=x=y", "A=3", "K="}, false, false, false};
  auto a = deploy_args(d);
  EXPECT_EQ(a.values, (std::map<std::string, std::string>{{"A", "3"}, {"B", "x=y"}, {"K", ""}}));
  EXPECT_FALSE(a.environment);
  EXPECT_FALSE(a.name);
  EXPECT_TRUE(a.wait);
  struct Case {
    bool dry_run, detach, want_dry, want_wait;
  };
  for (auto c : {Case{true, false, true, false}, Case{false, true, false, false}, Case{true, true, true, false},
                 Case{false, false, false, true}}) {
    Deploy x{"wp", "shop", std::nullopt, std::nullopt, {}, c.dry_run, c.detach, false};
    auto v = deploy_args(x);
    EXPECT_EQ(v.dry_run, c.want_dry);
    EXPECT_EQ(v.wait, c.want_wait);
    EXPECT_TRUE(v.values.empty());
  }
  Deploy bad{"wp", "shop", std::nullopt, std::nullopt, {"A=1", "FOO"}, false, false, false};
  try {
    deploy_args(bad);
    FAIL();
  } catch (const kyv_core::error::Error& e) {
    EXPECT_EQ(e.message(), "--set FOO: KEY=VALUE");
  }
}

TEST(TemplateOutput, ListingShortensAndCleans) {
  std::string seventy(70, 'a');
  std::string accented;
  for (int i = 0; i < 70; ++i) accented += "\xC3\xA9";
  json answer = {{"templates",
                  {{{"ref", "b/x"}, {"name", "X"}, {"tags", {"db", "cache"}}, {"description", seventy}},
                   {{"ref", "b/y"}, {"name", "Y"}, {"description", seventy + "b"}},
                   {{"ref", "b/z"}, {"name", "Z\x1b]52;c;aGk=\x07"}, {"description", accented}},
                   {{"ref", "b/w"}, {"name", "W"}, {"description", "line\r\x1b[2Jmore"}}}}};
  std::string text = ls_text(answer);
  EXPECT_NE(text.find("db,cache"), std::string::npos) << text;
  EXPECT_NE(text.find(seventy + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(67, 'a') + "...\n"), std::string::npos) << text;
  EXPECT_NE(text.find(accented), std::string::npos);
  for (char c : {'\x1b', '\x07', '\r'}) EXPECT_EQ(text.find(c), std::string::npos) << int(c);
}

TEST(TemplateOutput, ShowWithAReportAndVariables) {
  json answer = {{"template", {{"name", "Redis"}, {"ref", "extra/redis"}, {"description", "a\ncache\x1b[2J"},
                               {"format", "coolify"}}},
                 {"compatibility", {{"status", "refused"}, {"refusals", {"privileged"}}, {"notes", {"n1"}}}},
                 {"variables",
                  {{{"name", "pw"}, {"type", "password"}, {"required", true}, {"generated", true}},
                   {{"name", "port"}, {"default", 8080}},
                   {{"name", "obj"}, {"type", "string"}, {"default", {{"a", 1}}}}}},
                 {"apps", {{{"key", "db"}, {"image", "docker:redis"}}}},
                 {"notes", {"mind the gap"}}};
  std::string text = show_text(answer);
  EXPECT_TRUE(text.starts_with("Redis (extra/redis)\na\ncache\xEF\xBF\xBD[2J\n")) << text;
  EXPECT_NE(text.find("\nCoolify translation: refused\n  refused: privileged\n  note: n1\n"), std::string::npos);
  EXPECT_NE(text.find("required"), std::string::npos);
  EXPECT_EQ(text.find("generated"), std::string::npos) << "required wins";
  EXPECT_NE(text.find("port  string    8080"), std::string::npos) << text;
  EXPECT_NE(text.find("{\"a\":1}"), std::string::npos) << text;
  EXPECT_NE(text.find("\nApps:\n  db: docker:redis\nnote: mind the gap\n"), std::string::npos) << text;
  auto plain = show_text({{"template", {{"name", "N"}, {"ref", "builtin/n"}}}});
  EXPECT_EQ(plain, "N (builtin/n)\n\n");
}

TEST(TemplateOutput, DeployLinesAndExitStatus) {
  Deploy d{"wp", "shop", std::nullopt, std::nullopt, {}, false, false, false};
  json plan = {{"instance", "wp"}, {"project", "shop"}, {"environment", "production"}, {"stack", "shop-production"},
               {"apps", {{{"name", "wp"}, {"source", {{"image", "docker:wp"}}}}}},
               {"secrets", {{{"name", "tpl.wp.pw"}, {"holds", "variable pw"}}}},
               {"variables", {{{"name", "pw"}, {"secret", true}}, {{"name", "port"}, {"value", 8080}, {"source", "default"}}}}};
  struct Case {
    json answer;
    int status;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {{{"ref", "b/wp"}, {"plan", plan}, {"deployments", {{{"app", "wp"}, {"deployment", {{"status", "done"}}}}}}}, 0,
       "wp: done\n"},
      {{{"ref", "b/wp"},
        {"plan", plan},
        {"deployments",
         {{{"app", "db"}, {"deployment", {{"status", "done"}}}},
          {{"app", "wp"}, {"deployment", {{"status", "failed"}}}, {"error", "boom"}}}}},
       1, "db: done\nwp: failed: boom\n"},
      {{{"ref", "b/wp"}, {"plan", plan}, {"deployments", {{{"app", "wp"}}}}}, 1, "wp: error\n"},
      {{{"ref", "b/wp"}, {"plan", plan}, {"deploying", {"db", "wp"}}}, 0,
       "deploying in the background, in order: db, wp (kyv app deployments NAME)\n"},
  };
  for (const auto& c : cases) {
    std::string err;
    int status = -1;
    std::string text = deploy_text(d, c.answer, err, status);
    EXPECT_EQ(status, c.status) << c.answer.dump();
    EXPECT_TRUE(text.ends_with(c.tail)) << text;
    EXPECT_TRUE(text.starts_with("deploying b/wp as wp in shop/production (stack shop-production)\n  app wp: docker:wp\n"
                                 "  secret tpl.wp.pw (variable pw)\n  port = 8080 (default)\n"))
        << text;
  }
  std::string err;
  int status = 0;
  Deploy dry = d;
  dry.dry_run = true;
  std::string text = deploy_text(dry, {{"ref", "b/wp"}, {"error", "taken"}}, err, status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "kyv: taken\n");
  EXPECT_EQ(text, "would deploy b/wp as  in / (stack )\n");
}

TEST(TemplateOutput, Instances) {
  json answer = {{"instances",
                  {{{"name", "wp"}, {"template", "b/wp"}, {"project", "prod"}, {"environment", "production"},
                    {"apps", {"web", "db"}}, {"urls", {"https://a", "https://b"}}}}}};
  std::string text = instances_text(answer);
  EXPECT_NE(text.find("wp    b/wp      prod/production  web,db  https://a https://b"), std::string::npos) << text;
}

}  // namespace
}  // namespace kyv
