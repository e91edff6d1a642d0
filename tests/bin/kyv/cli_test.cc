#include "kyv/cli.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.h"

namespace kyv {
namespace {

TEST(Cli, CommandTableInOrder) {
  const std::vector<std::string> want = {
      "create", "start", "stop", "restart", "rm", "ls", "ps", "inspect", "exec", "volume", "port",
      "device", "prune", "schema", "rpc", "up", "down", "plan", "config", "logs", "serve", "stack",
      "org", "ingress", "host", "machine", "secret", "project", "app", "instance", "cp", "template",
      "db", "backup", "job", "build", "registry", "notify", "server", "workspace", "tui", "update",
      "user", "invite", "token", "superadmin", "key", "ssh-proxy", "ssh-config", "audit", "history"};
  std::vector<std::string> got;
  for (const auto& c : Cli::command().subcommands()) got.push_back(c.name());
  EXPECT_EQ(got, want);
  const auto* rm = Cli::command().find_subcommand("rm");
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->hidden_aliases(), (std::vector<std::string>{"remove", "delete"}));
  EXPECT_EQ(Cli::command().find_subcommand("list"), Cli::command().find_subcommand("ls"));
}

// Every command's help ends with the manual's page for it.
TEST(Cli, EveryCommandNamesItsManualPage) {
  const auto& root = Cli::command();
  EXPECT_EQ(root.manual_page(), "docs/README.md");
  for (const auto& c : root.subcommands()) {
    if (c.is_hidden()) continue;
    EXPECT_TRUE(c.manual_page().starts_with("docs/")) << c.name();
    const std::string help = args::render_help(root, {"kyv", c.name()}, false);
    EXPECT_TRUE(help.ends_with("\nManual: " + c.manual_page() + "\n")) << help;
  }
  auto tree = nlohmann::json::parse(args::tree_json(root, {"kyv", "workspace"}));
  EXPECT_EQ(tree["manual"], "docs/concepts/workspaces.md");
  for (const auto& s : tree["subcommands"]) {
    if (s["name"] == "image") {
      EXPECT_EQ(s["manual"], "docs/guides/workspace-images.md");
    } else if (s["name"] == "show") {
      EXPECT_EQ(s["manual"], "docs/concepts/workspaces.md");
    }
  }
}

TEST(Cli, GlobalOptionsAndDefaults) {
  const auto& root = Cli::command();
  std::vector<std::string> ids;
  for (const auto& a : root.args()) ids.push_back(a.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"socket", "project", "org", "files", "env_files", "project_name",
                                           "create_timeout", "quiet"}));
  for (const auto& a : root.args()) EXPECT_EQ(a.is_global(), a.id() != "files") << a.id();
  auto m = args::parse(root, {"kyv", "-f", "a.yaml", "plan", "-f", "b.yaml", "--org", "acme"},
                       [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(m.sub_matches()->get("timeout"), std::nullopt);
  Global g = read_global(m);
  EXPECT_EQ(g.org, "acme");
  EXPECT_EQ(g.files, (std::vector<std::string>{"a.yaml"}));
  EXPECT_TRUE(takes_files("plan"));
  EXPECT_FALSE(takes_files("ls"));
  auto up = args::parse(root, {"kyv", "up"}, [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(up.sub_matches()->get("timeout"), "10s");
  auto logs = args::parse(root, {"kyv", "logs", "web"}, [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(logs.sub_matches()->get("lines"), "100");
}

struct Outcome {
  int status;
  std::string out;
};

// The real binary: stdout and stderr merged, status.
Outcome run(const std::string& args) {
  auto r = kyv_test::run_command(kyv_test::kyv_binary().string() + " " + args + " 2>&1");
  return {r.status, r.out};
}

TEST(Cli, TheBinaryStatusesAndStreams) {
  struct Case { const char* args; int status; const char* needle; };
  const Case cases[] = {
      {"", 2, "Usage: kyv [OPTIONS] <COMMAND>"},
      {"--org acme", 2, "requires a subcommand"},
      {"-V", 0, "kyv 1.8.0"},
      {"-h", 0, "Declarative incus sandboxes: a library"},
      {"--help", 0, "Talks to incusd over its unix socket"},
      {"volume", 2, "Manage named volumes"},
      {"ls -f a.yaml", 2, "unexpected argument '-f'"},
      {"--org a --org b up", 2, "cannot be used multiple times"},
      {"stop -t 5x web", 2, "(ms, s, m, h, d)"},
      {"logs web -n ten", 2, "invalid value 'ten'"},
      {"inspect", 2, "<NAME>"},
      {"--create-timeout 10x up", 2, "(ms, s, m, h, d)"},
      {"help", 0, "Talks to incusd over its unix socket"},
      {"help stack deploy", 0, "Usage: kyv stack deploy"},
      {"stack help deploy", 0, "Manual: docs/guides/deploy-apps.md#stacks-the-same-from-a-compose-file"},
      {"secret --help", 0, "\nManual: docs/guides/secrets.md\n"},
      {"help nope", 2, "unrecognized subcommand 'nope'"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.needle), std::string::npos) << c.args << "\n" << r.out;
  }
}

TEST(Cli, SchemaAndLibraryMode) {
  Outcome schema = run("schema");
  EXPECT_EQ(schema.status, 0);
  auto doc = nlohmann::json::parse(schema.out);
  EXPECT_TRUE(doc.contains("$defs")) << schema.out.substr(0, 200);
  Outcome rpc = run("rpc < /dev/null");
  EXPECT_EQ(rpc.status, 0);
  EXPECT_EQ(rpc.out, "{\"kyv\":\"1.8.0\",\"protocol\":1}\n");
}

TEST(Cli, ConfigPrintsTheLoadedProject) {
  std::string file = (kyv_test::source_dir() / "examples/hello/kyv.yaml").string();
  Outcome names = run("-f " + file + " config --services");
  EXPECT_EQ(names.status, 0) << names.out;
  EXPECT_EQ(names.out, "db\nweb\n");
  Outcome yaml = run("config -f " + file);
  EXPECT_EQ(yaml.status, 0) << yaml.out;
  EXPECT_NE(yaml.out.find("container_name: hello-web"), std::string::npos) << yaml.out;
  Outcome missing = run("-f /nonexistent/kyv.yaml config");
  EXPECT_EQ(missing.status, 1) << missing.out;
  EXPECT_EQ(missing.out.rfind("kyv: ", 0), 0u) << missing.out;
}

}  // namespace
}  // namespace kyv
