// The record `kyv stack` reads from its parse: each subcommand's fields,
// defaults filled in, numbers read as numbers.
#include <gtest/gtest.h>

#include <functional>

#include "kyv/cli.h"
#include "kyv/stack.h"

namespace kyv {
namespace {

stack::StackCmd read(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"kyv", "stack"});
  auto m = args::parse(Cli::command(), argv, [](const std::string&) { return std::nullopt; });
  return stack::read(*m.sub_matches());
}

TEST(StackRecord, EachSubcommandReadsIntoItsVariant) {
  using stack::StackCmd;
  struct Case {
    std::vector<std::string> argv;
    std::function<void(const StackCmd&)> check;
  } cases[] = {
      {{"deploy"},
       [](const StackCmd& c) {
         const auto& d = std::get<stack::Deploy>(c);
         EXPECT_TRUE(d.files.empty());
         EXPECT_FALSE(d.name);
         EXPECT_FALSE(d.detach);
         EXPECT_EQ(d.timeout, "10m");
         EXPECT_FALSE(d.project);
         EXPECT_FALSE(d.environment);
         EXPECT_FALSE(d.no_reuse_secrets);
       }},
      {{"deploy", "shop", "-d", "-f", "a.yml", "--file", "b.yml", "--timeout", "90s", "--project", "p", "--env",
        "staging", "--no-reuse-secrets"},
       [](const StackCmd& c) {
         const auto& d = std::get<stack::Deploy>(c);
         EXPECT_EQ(d.files, (std::vector<std::string>{"a.yml", "b.yml"}));
         EXPECT_EQ(d.name, "shop");
         EXPECT_TRUE(d.detach);
         EXPECT_EQ(d.timeout, "90s");
         EXPECT_EQ(d.project, "p");
         EXPECT_EQ(d.environment, "staging");
         EXPECT_TRUE(d.no_reuse_secrets);
       }},
      {{"list", "--json"}, [](const StackCmd& c) { EXPECT_TRUE(std::get<stack::Ls>(c).json); }},
      {{"ps", "shop"}, [](const StackCmd& c) { EXPECT_EQ(std::get<stack::Ps>(c).name, "shop"); }},
      {{"remove", "shop", "--volumes"},
       [](const StackCmd& c) {
         EXPECT_EQ(std::get<stack::Rm>(c).name, "shop");
         EXPECT_TRUE(std::get<stack::Rm>(c).volumes);
       }},
      {{"rollback", "shop"}, [](const StackCmd& c) { EXPECT_FALSE(std::get<stack::Rollback>(c).to); }},
      {{"rollback", "shop", "--to", "0"}, [](const StackCmd& c) { EXPECT_EQ(std::get<stack::Rollback>(c).to, 0u); }},
      {{"rollback", "shop", "--to", "18446744073709551615"},
       [](const StackCmd& c) { EXPECT_EQ(std::get<stack::Rollback>(c).to, 18446744073709551615u); }},
      {{"deployments", "shop", "--json"}, [](const StackCmd& c) { EXPECT_TRUE(std::get<stack::Deployments>(c).json); }},
      {{"env", "shop"}, [](const StackCmd& c) { EXPECT_EQ(std::get<stack::Env>(c).name, "shop"); }},
      {{"env-set", "shop"},
       [](const StackCmd& c) {
         EXPECT_FALSE(std::get<stack::EnvSet>(c).file);
         EXPECT_FALSE(std::get<stack::EnvSet>(c).deploy);
       }},
      {{"env-set", "shop", ".env", "--deploy"},
       [](const StackCmd& c) {
         EXPECT_EQ(std::get<stack::EnvSet>(c).file, ".env");
         EXPECT_TRUE(std::get<stack::EnvSet>(c).deploy);
       }},
      {{"scale", "shop", "web=3", "worker=+2", "web"},
       [](const StackCmd& c) {
         EXPECT_EQ(std::get<stack::Scale>(c).services, (std::vector<std::string>{"web=3", "worker=+2", "web"}));
       }},
      {{"redeploy", "shop", "web"}, [](const StackCmd& c) { EXPECT_EQ(std::get<stack::Redeploy>(c).service, "web"); }},
      {{"logs", "shop", "web"},
       [](const StackCmd& c) {
         const auto& l = std::get<stack::Logs>(c);
         EXPECT_EQ(l.lines, 100u);
         EXPECT_FALSE(l.slot);
         EXPECT_FALSE(l.since);
         EXPECT_FALSE(l.failed);
       }},
      {{"logs", "shop", "web", "--tail", "20", "--slot", "4294967295", "--since", "10m", "--failed"},
       [](const StackCmd& c) {
         const auto& l = std::get<stack::Logs>(c);
         EXPECT_EQ(l.lines, 20u);
         EXPECT_EQ(l.slot, 4294967295u);
         EXPECT_EQ(l.since, "10m");
         EXPECT_TRUE(l.failed);
       }},
      {{"exec", "shop", "web", "--slot", "2", "-n", "--timeout", "5s", "--", "ls", "-l"},
       [](const StackCmd& c) {
         const auto& e = std::get<stack::Exec>(c);
         EXPECT_EQ(e.service, "web");
         EXPECT_EQ(e.exec.replica, 2u);
         EXPECT_TRUE(e.exec.no_stdin);
         EXPECT_EQ(e.exec.timeout, "5s");
         EXPECT_EQ(e.exec.argv, (std::vector<std::string>{"ls", "-l"}));
       }},
      {{"config", "shop"}, [](const StackCmd& c) { EXPECT_EQ(std::get<stack::Config>(c).name, "shop"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    try {
      c.check(read(c.argv));
    } catch (const args::ParseError& e) {
      ADD_FAILURE() << e.text;
    } catch (const std::bad_variant_access&) {
      ADD_FAILURE() << "another subcommand's record";
    }
  }
}

TEST(StackRecord, AParseWithoutItsFieldsIsAUsageError) {
  args::Matches empty;
  try {
    stack::read(empty);
    ADD_FAILURE() << "read a record from nothing";
  } catch (const args::ParseError& e) {
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_NE(e.text.find("a subcommand is required but one was not provided"), std::string::npos) << e.text;
  }
  args::Matches logs;
  auto inner = std::make_unique<args::Matches>();
  inner->set("name", {"shop"}, args::Source::CommandLine);
  logs.set_sub("logs", std::move(inner));
  try {
    stack::read(logs);
    ADD_FAILURE() << "read logs without a service";
  } catch (const args::ParseError& e) {
    EXPECT_NE(e.text.find("the following required argument was not provided: service"), std::string::npos)
        << e.text;
  }
}

}  // namespace
}  // namespace kyv
