// The stack tools: registration, argument records, the deploy with its
// environment, owners, secrets and records, export and validate.
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "kyv_apps/app/env.h"
#include "kyv_core/org/client.h"
#include "kyv_core/record/yaml.h"
#include "kyv_core/sandbox.h"
#include "kyv_daemon/stack_deploy.h"
#include "kyv_daemon/stack_manifest.h"
#include "kyv_daemon/tool_args.h"
#include "stack_fixture.h"

namespace stack_test {
namespace {

namespace fs = std::filesystem;

// The `$$` in db's command stands for a literal `$`, so the guest's shell expands DB_PASSWORD at
// run time and writes what it got to /tmp/seen. `${PORT}` and `${DB}` are filled in at deploy and
// need values from the stack's environment or `vars`. The last line must keep its newline, because
// a later test splits this text on newlines.
const char* const kTwo =
    "services:\n"
    "  web:\n"
    "    image: base\n"
    "    command: [\"sleep\", \"infinity\"]\n"
    "    environment:\n"
    "      PORT: ${PORT}\n"
    "  db:\n"
    "    image: base\n"
    "    command: [\"sh\", \"-c\", \"printf %s \\\"$$DB_PASSWORD\\\" > /tmp/seen; sleep infinity\"]\n"
    "    environment:\n"
    "      DB_PASSWORD: ${DB}\n";

// This text uses no variables, so a test can deploy it without setting an environment first. The
// comment line is part of the text and counts in diffs: ValidateEdgeCases spells out all five
// lines, so a change here must be made there too.
const char* const kOne =
    "# one service\n"
    "services:\n"
    "  app:\n"
    "    image: base\n"
    "    command: [\"sleep\", \"infinity\"]\n";

// The names are compared as one whole vector, so adding, renaming or moving a stack tool means
// changing this list as well.
TEST_F(StackTools, RegistersTheStackToolsInOrder) {
  std::vector<std::string> names;
  for (const auto& tool : tools->tools) {
    // stack_exec is an instance-view tool, registered after the sandbox tools.
    if (tool.name.starts_with("stack_") && tool.name != "stack_exec") names.push_back(tool.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"stack_deploy", "stack_list", "stack_status", "stack_config",
                                             "stack_logs", "stack_scale", "stack_redeploy", "stack_rollback",
                                             "stack_remove", "stack_export", "stack_validate", "stack_env_get",
                                             "stack_env_set", "stack_domains_get", "stack_domains_set",
                                             "stack_deployments", "stack_deployment_get"}));
  // The stack tools come before sandbox_create.
  std::vector<std::string> all;
  for (const auto& tool : tools->tools) all.push_back(tool.name);
  // Both searches run over the same vector, so comparing the iterators compares the registration
  // positions of the two tools.
  EXPECT_LT(std::find(all.begin(), all.end(), "stack_deployment_get"), std::find(all.begin(), all.end(), "sandbox_create"));

  // Annotations are compared as whole objects: a read-only tool carries no destructiveHint at all,
  // and a writing tool states destructiveHint false without a readOnlyHint.
  const json ro = {{"openWorldHint", false}, {"readOnlyHint", true}};
  const json write = {{"destructiveHint", false}, {"openWorldHint", false}};
  // `required` is written in the order the schema gives it, as in name before compose, while
  // `properties` is written alphabetically because it is collected by walking a JSON object.
  struct Case {
    std::string tool, title;
    json annotations;
    std::vector<std::string> required;
    std::vector<std::string> properties;
  };
  const std::vector<Case> cases = {
      {"stack_deploy", "Deploy a stack", write, {"name"},
       {"base_dir", "compose", "dry_run", "environment", "file", "name", "org", "project", "reuse_secrets", "secrets",
        "timeout", "vars", "wait"}},
      {"stack_list", "List stacks", ro, {}, {"org"}},
      {"stack_status", "Stack status", ro, {"name"}, {"name", "org"}},
      {"stack_config", "Stack config", ro, {"name"}, {"name", "org"}},
      {"stack_export", "Export a stack as YAML", ro, {"name"}, {"name", "org"}},
      {"stack_validate", "Check a compose file", ro, {"name", "compose"},
       {"compose", "environment", "name", "org", "project", "vars"}},
      {"stack_env_get", "Get a stack's environment", ro, {"name"}, {"name", "org"}},
      {"stack_env_set", "Set a stack's environment", write, {"name", "env"}, {"deploy", "env", "name", "org"}},
  };
  for (const auto& c : cases) {
    const auto* tool = tools->find(c.tool);
    ASSERT_NE(tool, nullptr) << c.tool;
    EXPECT_EQ(tool->title, c.title);
    EXPECT_EQ(tool->annotations, c.annotations) << c.tool;
    // An empty vector converts to `[]`, so stack_list has to publish an empty `required` array.
    EXPECT_EQ(tool->input_schema["required"], json(c.required)) << c.tool;
    // The schema's promise has its counterpart in the reader: ArgumentRecords checks that a key
    // outside the list is refused by name.
    EXPECT_EQ(tool->input_schema["additionalProperties"], false) << c.tool;
    std::vector<std::string> props;
    // A JSON object is walked in key order, not in the order the properties were declared. For
    // stack_status that gives name, org; for stack_deploy it starts with base_dir although its
    // unknown-argument message starts with `name`.
    for (auto it = tool->input_schema["properties"].begin(); it != tool->input_schema["properties"].end(); ++it) {
      props.push_back(it.key());
    }
    EXPECT_EQ(props, c.properties) << c.tool;
  }
  // From here on the texts a client reads are pinned, some in full and some by their start or end,
  // so rewording a description means editing these lines.
  const auto& deploy = tools->find("stack_deploy")->input_schema["properties"];
  EXPECT_EQ(deploy["vars"], json({{"type", "object"},
                                  {"additionalProperties", {{"type", "string"}}},
                                  {"description",
                                   "Variables for ${VAR} and for secrets with `environment:`, over the stack's "
                                   "environment."}}));
  EXPECT_EQ(deploy["timeout"]["description"], "How long wait may take, e.g. 5m (default 10m).");
  EXPECT_FALSE(deploy["wait"].contains("default"));
  EXPECT_EQ(tools->find("stack_status")->input_schema["properties"]["name"],
            json({{"minLength", 1}, {"type", "string"}, {"description", "The stack's name, from stack_list."}}));
  EXPECT_EQ(tools->find("stack_env_set")->input_schema["properties"]["deploy"]["description"],
            "Redeploy the stack's file with it now.");
  EXPECT_TRUE(tools->find("stack_deploy")->description.starts_with("Deploy or update a stack from a "));
  EXPECT_TRUE(tools->find("stack_env_get")->description.ends_with("their values are never shown."));
}

// Two kinds of refusal are told apart by their prefix. A record that can't be read starts with
// "bad arguments: ", while a readable record with an unacceptable value, such as an empty name or
// the org "Acme", gets the plain message of that check.
TEST_F(StackTools, ArgumentRecords) {
  const std::string bad = "bad arguments: ";
  struct Case {
    const char* tool;
    json args;
    std::string message;  // a prefix of the error; empty: the call goes past the reader
  };
  // No stack is deployed in this test, so "not found" shows that a call got through the reader and
  // the name checks to the lookup. A null org and the org default both give "stack web not found"
  // without an org prefix. An array is read by position: ["web", "acme"] becomes name web and org
  // acme, hence "stack acme/web not found".
  const std::vector<Case> cases = {
      {"stack_deploy", {{"name", "web"}, {"replicas", 2}},
       bad + "unknown argument `replicas`; expected one of `name`, `org`, `compose`, `file`, `vars`, `secrets`, "
             "`base_dir`, `wait`, `dry_run`, `reuse_secrets`, `timeout`, `project`, `environment`"},
      {"stack_deploy", {{"compose", "x"}}, bad + "missing field `name`"},
      {"stack_deploy", {{"name", "web"}, {"wait", "yes"}},
       bad + "wait: invalid type: string \"yes\", expected a boolean"},
      {"stack_export", {{"name", "web"}, {"extra", 1}}, bad + "unknown argument `extra`; expected one of `name`, `org`"},
      {"stack_validate", {{"name", "web"}, {"compose", kOne}, {"wait", true}},
       bad + "unknown argument `wait`; expected one of `name`, `compose`, `vars`, `org`, `project`, `environment`"},
      {"stack_env_set", {{"name", "web"}, {"envs", "A=1"}}, bad + "unknown argument `envs`"},
      {"stack_env_get", {{"name", "web"}, {"x", 1}}, bad + "unknown argument `x`"},
      {"stack_status", {{"org", "acme"}}, bad + "missing field `name`"},
      // An unknown key is refused before anything is looked up.
      {"stack_status", {{"name", "web"}, {"extra", 1}}, bad + "unknown argument `extra`; expected one of `name`, `org`"},
      {"stack_config", {{"name", "web"}, {"extra", 1}}, bad + "unknown argument `extra`"},
      {"stack_status", {{"name", ""}}, "name is required"},
      {"stack_scale", {{"name", "web"}, {"service", "a"}, {"replicas", -1}}, bad + "replicas: "},
      {"stack_status", {{"name", "web"}, {"org", nullptr}}, "stack web not found"},
      {"stack_status", {{"name", "web"}, {"org", "default"}}, "stack web not found"},
      {"stack_status", json::array({"web", "acme"}), "stack acme/web not found"},
      {"stack_status", {{"name", "web"}, {"org", "Acme"}}, "org name \"Acme\""},
      {"stack_status", {{"name", "Web"}}, "stack name \"Web\""},
      {"stack_list", {{"org", "Acme"}}, "org name \"Acme\""},
  };
  for (const auto& c : cases) {
    // Only the start of the error is compared, so a case may leave out the tail, as the replicas
    // case does after "replicas: ".
    std::string got = error(c.tool, c.args);
    EXPECT_TRUE(got.starts_with(c.message)) << c.tool << " " << c.args.dump() << ": " << got;
  }
  // An org without stacks gets an empty list and not an error, unlike the lookups of a single
  // stack above.
  EXPECT_EQ(call("stack_list", {{"org", "acme"}}), json({{"stacks", json::array()}}));
}

// One stack is followed through its whole life here, and later steps rely on earlier ones: the
// environment is stored first, the deploy fills in the text from it, and export, redeploy and
// validate then work on what that deploy saved.
TEST_F(StackTools, DeploysWithItsEnvironmentAndRecordsIt) {
  // The secret must be in the store before the next call, since stack_env_set refuses a reference
  // to a secret that does not exist.
  store->put("default", "db", "s3cret-value");
  // The environment can be set before the stack has been deployed. Both the answer and the later
  // read give back the reference `${{secret.db}}` and not the value behind it.
  auto set = call("stack_env_set", {{"name", "shop"}, {"env", "PORT=8080\nDB=${{secret.db}}\n"}}, member());
  EXPECT_EQ(set, json({{"env", "PORT=8080\nDB=${{secret.db}}\n"}}));
  EXPECT_EQ(call("stack_env_get", {{"name", "shop"}}), json({{"env", "PORT=8080\nDB=${{secret.db}}\n"}}));

  // No `vars` are passed, so PORT and DB can come only from the stored environment. Waiting is
  // needed for the checks below on convergence and on the guest's output.
  auto out = call("stack_deploy", {{"name", "shop"}, {"compose", kTwo}, {"wait", true}, {"timeout", "2m"}}, member());
  // With no project passed, the stack's own name becomes the project and the environment is
  // production. The fake apps side must then have seen one attach call, marked as created.
  EXPECT_EQ(out["owner"], json({{"environment", "production"}, {"project", "shop"}}));
  EXPECT_EQ(out["changes"].size(), 2U);
  EXPECT_EQ(out["changes"][0]["change"], "create");
  EXPECT_EQ(out["status"]["converged"], true) << out["status"].dump();
  EXPECT_EQ(out["deployment"]["id"], 1);
  // The trigger depends on the caller: this member's deploy is recorded as "api", and the local
  // caller's redeploy further down as "manual".
  EXPECT_EQ(out["deployment"]["trigger"], "api");
  // Services are listed by name, db before web, although the text declares web first.
  EXPECT_EQ(out["deployment"]["services"], json({"db", "web"}));
  EXPECT_FALSE(out["deployment"].contains("source"));
  EXPECT_EQ(out["warnings"], json::array());
  EXPECT_EQ(apps->calls, (std::vector<std::string>{"attach shop shop/production created"}));
  EXPECT_EQ(wait_record("shop", 1).status, kyv_core::stack::deployments::Status::Done);

  // The secret never reaches the definition, the record or incus; the
  // guest reads it from its file.
  auto config = call("stack_config", {{"name", "shop"}});
  EXPECT_EQ(config["file"].dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(config["source"], kTwo);
  // A secret reached through the environment is filed under "env." plus its name. It is not owned
  // because it was already in the org's store and the stack only refers to it; a secret the stack
  // stores for itself shows owned true in the later tests.
  EXPECT_EQ(config["secrets"]["env.db"], json({{"driver", "local"}, {"name", "db"}, {"owned", false}, {"version", 1}}));
  auto rec = record("shop", 1);
  EXPECT_EQ(rec.source, kTwo);
  EXPECT_EQ(rec.env, "PORT=8080\nDB=${{secret.db}}\n");
  // The definition is read straight from disk, so the check covers what is really persisted and
  // not just what stack_config chooses to show.
  std::ifstream def_file(state.path() / "stacks" / "shop.json");
  std::string def_text((std::istreambuf_iterator<char>(def_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(def_text.find("s3cret"), std::string::npos);
  auto status = call("stack_status", {{"name", "shop"}});
  // The instance name is taken from the status answer, because both the query to the simulated
  // incus and the exec below need it.
  std::string db_instance;
  for (const auto& s : status["services"]) {
    if (s["service"] == "db") db_instance = s["instances"][0]["name"];
    if (s["service"] == "web") {
      EXPECT_EQ(s["state"], "converged");
    }
  }
  // This has to stop the test: with an empty name the next request would go to a different path
  // and its check would prove nothing.
  ASSERT_FALSE(db_instance.empty());
  auto inst = sim.get("/1.0/instances/" + db_instance + "?project=kyv-default");
  EXPECT_EQ(inst.dump().find("s3cret"), std::string::npos);
  auto org_client = kyv_core::org::client(client, kyv_core::org::OrgId::default_org());
  // The db service wrote the file with `printf %s`, which adds no newline, so the output can be
  // compared exactly. A match shows that the value reached the process even though neither the
  // definition nor the instance's configuration contains it.
  auto cat = kyv_core::sandbox::Sandbox::get(org_client, db_instance).exec_with({"cat", "/tmp/seen"}, {});
  EXPECT_EQ(cat.stdout, "s3cret-value");

  // Listed with its owner; the exported text deploys again unchanged.
  auto list = call("stack_list", json::object(), member());
  ASSERT_EQ(list["stacks"].size(), 1U);
  EXPECT_EQ(list["stacks"][0]["project"], "shop");
  EXPECT_EQ(list["stacks"][0]["name"], "shop");
  // The export is the original text, with resolved false, because its variables come from the
  // stack's stored environment and the text can be deployed again as it is. A deploy that used
  // `vars` exports differently, as ResolvedExportsDeployAgainByteForByte shows.
  auto exported = call("stack_export", {{"name", "shop"}});
  EXPECT_EQ(exported["yaml"], kTwo);
  EXPECT_EQ(exported["resolved"], false);
  EXPECT_EQ(exported["services"], json({"db", "web"}));
  auto again = call("stack_deploy", {{"name", "shop"}, {"compose", exported["yaml"]}});
  for (const auto& c : again["changes"]) EXPECT_EQ(c["change"], "unchanged") << again.dump();
  // A deploy that changes nothing still gets a record and takes the next number, with an empty
  // list of services.
  EXPECT_EQ(again["deployment"]["id"], 2);
  EXPECT_EQ(again["deployment"]["trigger"], "manual");
  EXPECT_EQ(again["deployment"]["services"], json::array());
  bool noted = false;
  for (const auto& e : controller->events(0, 1000).second) noted = noted || e.message == "deployed by " + caller_name(t::local()) + ": no changes";
  EXPECT_TRUE(noted);

  // An edited text: its diff; a broken line: a located problem.
  std::string edited = std::string(kTwo) + "  cache:\n    image: base\n";
  auto v = call("stack_validate", {{"name", "shop"}, {"compose", edited}}, viewer());
  EXPECT_EQ(v["valid"], true) << v.dump();
  std::string context;
  {
    std::string all = kTwo;
    std::vector<std::string> ls;
    for (std::size_t at = 0; at < all.size();) {
      // This relies on kTwo ending in a newline. Without one, `nl` would be npos, `at` would wrap
      // round to 0 and the loop would not end.
      auto nl = all.find('\n', at);
      ls.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    for (std::size_t i = ls.size() - 3; i < ls.size(); ++i) context += " " + ls[i] + "\n";
  }
  EXPECT_EQ(v["diff"], "--- current\n+++ proposed\n@@ -9,3 +9,5 @@\n" + context + "+  cache:\n+    image: base\n");
  EXPECT_EQ(v["exists"], true);
  EXPECT_EQ(v["project"], "shop");
  std::string broken = std::string(kTwo) + "  cache: [\n";
  // Text that can't be parsed is an answer with valid false, not a failed call. There are no
  // `changes`, as they need a parsed file, but the diff is still given because it compares only
  // text.
  auto b = call("stack_validate", {{"name", "shop"}, {"compose", broken}}, viewer());
  EXPECT_EQ(b["valid"], false);
  EXPECT_FALSE(b.contains("changes"));
  ASSERT_EQ(b["errors"].size(), 1U);
  EXPECT_TRUE(b["errors"][0]["line"].is_number()) << b.dump();
  EXPECT_FALSE(b["diff"].get<std::string>().empty());
}

// The cases share one fixture and run one after another, so the checks at the end cover them
// together: if one case had gone through or had stopped halfway, its traces would show there.
TEST_F(StackTools, DeployRefusals) {
  const fs::path files = state.path() / "files";
  // An empty `message` accepts whatever error comes, as long as there is one.
  struct Case {
    const char* what;
    json args;
    Caller caller;
    std::string message;
  };
  const json file = {{"services", {{"app", {{"image", "base"}}}}}};
  // Several cases fix the order of checks. The tunnel case also has the bad org "Bad", yet the
  // stack name is what gets reported. The timeout "5x" is refused even with wait false, so it is
  // read whether or not it will be used.
  const std::vector<Case> cases = {
      {"neither", {{"name", "web"}}, t::local(), "pass exactly one of compose or file"},
      {"both", {{"name", "web"}, {"compose", kOne}, {"file", file}}, t::local(), "pass exactly one of compose or file"},
      // A loaded document is the local callers' alone.
      {"a file", {{"name", "web"}, {"file", file}}, member(), "remote callers send `compose` as YAML text"},
      {"the tunnel stack before the org", {{"name", "kyv-tunnel"}, {"org", "Bad"}, {"compose", kOne}}, t::local(),
       "stack name \"kyv-tunnel\" is kyv's (an org's cloudflared)"},
      {"a new stack named new", {{"name", "new"}, {"compose", kOne}}, t::local(),
       "stack name new is kept for the web UI's new-stack page; pick another"},
      {"empty base_dir", {{"name", "web"}, {"compose", kOne}, {"base_dir", ""}}, t::local(), "base_dir must be absolute"},
      {"relative base_dir", {{"name", "web"}, {"compose", kOne}, {"base_dir", "relative/dir"}}, t::local(),
       "base_dir must be absolute"},
      {"unreadable timeout", {{"name", "web"}, {"compose", kOne}, {"timeout", "soon"}}, t::local(),
       "invalid duration \"soon\" (use e.g. 90s, 5m, 1h)"},
      {"unreadable timeout without wait", {{"name", "web"}, {"compose", kOne}, {"wait", false}, {"timeout", "5x"}},
       t::local(), "invalid duration unit in \"5x\" (ms, s, m, h, d)"},
      {"environment without project", {{"name", "web"}, {"compose", kOne}, {"environment", "qa"}}, t::local(),
       "environment needs project: pass both, or neither"},
      {"an unset variable", {{"name", "web"}, {"compose", "services:\n  a:\n    image: ${FOO}\n"}}, t::local(),
       "; define it in the stack's environment (stack_env_set, the Environment tab)"},
      {"a missing image", {{"name", "web"}, {"compose", "services:\n  a: {}\n"}}, t::local(), ""},
  };
  for (const auto& c : cases) {
    std::string got = error("stack_deploy", c.args, c.caller);
    if (c.message.empty()) {
      EXPECT_NE(got, "(no error)") << c.what;
    } else {
      // The message is searched for anywhere in the error, because the unset-variable case gives
      // only the advice that follows the description of the problem.
      EXPECT_NE(got.find(c.message), std::string::npos) << c.what << ": " << got;
    }
  }
  // Nothing was attached, recorded or deployed by any of them.
  EXPECT_TRUE(apps->calls.empty());
  EXPECT_FALSE(fs::exists(state.path() / "stack-meta"));
  EXPECT_TRUE(controller->list().empty());
}

// A dry run has to answer like a deploy, including the owner the stack would get, while leaving
// the apps side, incus, the stack files and the secret store as they were.
TEST_F(StackTools, DryRunChangesNothing) {
  store->put("default", "db", "v");
  call("stack_env_set", {{"name", "shop"}, {"env", "PORT=1\nDB=${{secret.db}}\n"}});
  // The secret list is taken before the dry run, which passes a secret `x` of its own. The lists
  // match afterwards only if that value was not stored.
  auto before_secrets = store->list("default");
  // The setup may have sent requests of its own, so the log is cleared to leave just those of the
  // dry run for the check that they are all GETs.
  sim.clear_log();
  auto out = call("stack_deploy",
                  {{"name", "shop"}, {"compose", kTwo}, {"dry_run", true}, {"secrets", {{"x", "y"}}}}, member());
  EXPECT_EQ(out["dry_run"], true);
  EXPECT_FALSE(out.contains("deployment"));
  EXPECT_EQ(out["owner"], json({{"environment", "production"}, {"project", "shop"}}));
  EXPECT_TRUE(apps->calls.empty());
  EXPECT_TRUE(apps->projects.empty());
  for (const auto& r : sim.log()) EXPECT_EQ(r["method"], "GET") << r.dump();
  // The deployments directory is checked and not stack-meta/shop itself, since that directory
  // already exists: stack_env_set keeps the environment file there.
  EXPECT_FALSE(fs::exists(state.path() / "stack-meta" / "shop" / "deployments"));
  EXPECT_FALSE(fs::exists(state.path() / "stacks" / "shop.json"));
  EXPECT_EQ(store->list("default"), before_secrets);
}

// An owner is resolved in steps. A stack that has one keeps it, and asking for another is refused.
// Otherwise a known project must have the environment asked for, or supplies one when none is
// given: lab, with staging and qa, gives lab/staging. An unknown project is marked as created.
TEST_F(StackTools, OwnersThroughTheAppsSeam) {
  apps->projects = {{"shop", {"production", "staging"}}, {"lab", {"staging", "qa"}}, {"empty", {}}};
  apps->owners = {{"held", {"shop", "production"}}};
  // A stack under the name another project's environment would run as.
  call("stack_deploy", {{"name", "other-production"}, {"compose", kOne}});
  // Erasing the owner leaves a stack that exists but belongs to no project. The last two cases
  // need exactly this: web may not start project other, whose production would run as
  // other-production, but the stack other-production itself may.
  apps->owners.erase("other-production");
  struct Case {
    const char* stack;
    std::optional<std::string> project, environment;
    std::string owner;  // "project/environment[ created]", or the refusal
  };
  // "created" only announces what would be made. Project fresh is reported as created for
  // production and then again for dev; had the first case really made it, the second would have
  // found a project without dev and been refused.
  const std::vector<Case> cases = {
      {"held", std::nullopt, std::nullopt, "shop/production"},
      {"held", "shop", std::nullopt, "shop/production"},
      {"held", "other", std::nullopt,
       "stack held belongs to shop/production; a stack stays where it is (remove it and deploy it again to move it)"},
      {"held", std::nullopt, "staging",
       "stack held belongs to shop/production; a stack stays where it is (remove it and deploy it again to move it)"},
      {"web", std::nullopt, "qa", "environment needs project: pass both, or neither"},
      {"web", std::nullopt, std::nullopt, "web/production created"},
      {"web", "shop", std::nullopt, "shop/production"},
      {"web", "lab", std::nullopt, "lab/staging"},
      {"web", "lab", "qa", "lab/qa"},
      {"web", "lab", "prod", "environment \"prod\" in project \"lab\" (it has staging, qa) not found"},
      {"web", "empty", std::nullopt, "project \"empty\" has no environment; pass one"},
      {"web", "fresh", std::nullopt, "fresh/production created"},
      {"web", "fresh", "dev", "fresh/dev created"},
      {"web", "Fresh", std::nullopt, "project name \"Fresh\": up to 24 characters of [a-z0-9-], starting with a letter"},
      {"web", "fresh", "pr-3", "environment name \"pr-3\": names ending in pr-<number> are kept for previews"},
      {"web", "other", std::nullopt,
       "project \"other\": its environment \"production\" would run as stack other-production, which exists; pick "
       "another project name"},
      {"other-production", "other", std::nullopt, "other/production created"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // The resolver is called directly, without a deploy, so the cases can run in a row on the
      // same projects and owners.
      auto o = stack_deploy::stack_owner(*d, kyv_core::org::OrgId::default_org(), c.stack, c.project, c.environment);
      // Results and refusals end up in the same string, so one comparison also catches a case that
      // is refused when it should pass, or the reverse.
      got = o.project + "/" + o.environment + (o.created ? " created" : "");
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.owner) << c.stack << " " << c.project.value_or("-") << " " << c.environment.value_or("-");
  }
}

TEST_F(StackTools, ARefusedFirstDeployLeavesNoProject) {
  // Two services whose instance names coincide: the controller refuses.
  std::string clash = "services:\n  my_app:\n    image: base\n  my-app:\n    image: base\n";
  // With no project passed, web would get a new project web/production. The two checks below show
  // that none is left once the controller has refused the file.
  EXPECT_NE(error("stack_deploy", {{"name", "web"}, {"compose", clash}}), "(no error)");
  EXPECT_TRUE(apps->projects.empty());
  EXPECT_TRUE(apps->owners.empty());
}

// Numbers keep growing while old records are dropped: after 31 deploys the 30 newest remain,
// listed newest first from 31 down to 2, and the file of record 1 is gone.
TEST_F(StackTools, RecordsNumberSupersedeAndPrune) {
  for (int i = 0; i < 31; ++i) {
    auto out = call("stack_deploy", {{"name", "app"}, {"compose", kOne}});
    EXPECT_EQ(out["deployment"]["id"], i + 1);
  }
  auto kept = d->stack_meta->deployments(kyv_core::org::OrgId::default_org(), "app");
  ASSERT_EQ(kept.size(), 30U);
  EXPECT_EQ(kept.front().id, 31U);
  EXPECT_EQ(kept.back().id, 2U);
  EXPECT_FALSE(fs::exists(state.path() / "stack-meta" / "app" / "deployments" / "1.json"));
  for (const auto& r : kept) {
    // These deploys don't wait, so a rollout may or may not finish before the next one begins, and
    // how many records are superseded depends on timing. A superseded record must name its direct
    // successor, so record 7 says "superseded by deployment 8", and must have an end time.
    if (r.status == kyv_core::stack::deployments::Status::Superseded) {
      EXPECT_EQ(r.error, fmt::format("superseded by deployment {}", r.id + 1));
      EXPECT_TRUE(r.finished_at.has_value());
    }
  }
}

// A waited deploy answers once its rollout is over, and its record says so
// by then: a change made at once never finds it still deploying.
TEST_F(StackTools, AWaitedDeployIsDoneBeforeItAnswers) {
  // The command differs from the one in kOne, so the second deploy is a real update and not an
  // unchanged one.
  const std::string changed = "services:\n  app:\n    image: base\n    command: [\"sleep\", \"1000000\"]\n";
  // There are two ways to start a second deployment: new compose text, or a new environment with
  // deploy set. Each runs on its own stack, so both count from 1 and the follow-up is number 2.
  struct Change {
    std::string stack;
    json tool_args;
    std::string tool;
  } changes[] = {
      {"again", {{"name", "again"}, {"compose", changed}}, "stack_deploy"},
      {"env", {{"name", "env"}, {"env", "X=1\n"}, {"deploy", true}}, "stack_env_set"},
  };
  for (const auto& c : changes) {
    auto out = call("stack_deploy", {{"name", c.stack}, {"compose", kOne}, {"wait", true}, {"timeout", "2m"}});
    EXPECT_EQ(out["deployment"]["status"], "done") << c.tool << ": " << out.dump();
    EXPECT_TRUE(out["deployment"].contains("finished_at")) << out.dump();
    auto next = call(c.tool, c.tool_args);
    EXPECT_EQ(next["deployment"]["id"], 2) << next.dump();
    // Record 1 is read after the second deployment has started, because that is when a record
    // still in progress would be turned into a superseded one with an error.
    auto first = record(c.stack, 1);
    EXPECT_EQ(first.status, kyv_core::stack::deployments::Status::Done) << c.tool << ": " << first.error.value_or("");
    EXPECT_FALSE(first.error.has_value());
  }
}

TEST_F(StackTools, ConcurrentDeploysGetDistinctIds) {
  std::vector<std::future<json>> runs;
  for (int i = 0; i < 2; ++i) {
    // launch::async makes each call run on its own thread; the default policy could run them one
    // after the other inside get().
    runs.push_back(std::async(std::launch::async, [&] { return call("stack_deploy", {{"name", "app"}, {"compose", kOne}}); }));
  }
  std::set<std::uint64_t> ids;
  for (auto& r : runs) ids.insert(r.get()["deployment"]["id"].get<std::uint64_t>());
  // The set ignores which thread got which number. Equal numbers would collapse into one element
  // and fail the comparison.
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2}));
  auto first = record("app", 1);
  // Either outcome is right for the first record, depending on whether its rollout ended before
  // the second deploy took over. What it may not do is stay in progress.
  EXPECT_TRUE(first.status == kyv_core::stack::deployments::Status::Superseded ||
              kyv_core::stack::deployments::is_final(first.status));
}

TEST_F(StackTools, AnUnwritableRecordStoreStillDeploys) {
  fs::create_directories(state.path() / "stack-meta" / "app");
  // A plain file stands where the record directory belongs, which blocks writing even for root,
  // whom permission bits would not stop. The temporary stream is closed at the end of this
  // statement, so the file is in place before the deploy.
  std::ofstream(state.path() / "stack-meta" / "app" / "deployments") << "not a directory";
  auto out = call("stack_deploy", {{"name", "app"}, {"compose", kOne}});
  // The call still succeeds and the missing record shows as a null deployment. The reason is found
  // only in the controller's events, as a warning.
  EXPECT_TRUE(out["deployment"].is_null()) << out.dump();
  bool warned = false;
  for (const auto& e : controller->events(0, 1000).second) {
    warned = warned || (e.level == "warn" && e.message.starts_with("deployment not recorded: "));
  }
  EXPECT_TRUE(warned);
}

TEST_F(StackTools, ValidateAnswersTheSameForAnyGuessOfAStoredSecret) {
  std::string text =
      "services:\n  app:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n    secrets: [tok]\n"
      "secrets:\n  tok:\n    environment: TOK\n";
  call("stack_deploy", {{"name", "app"}, {"compose", text}, {"vars", {{"TOK", "right"}}}});
  auto right = call("stack_validate", {{"name", "app"}, {"compose", text}, {"vars", {{"TOK", "right"}}}}, viewer());
  auto wrong = call("stack_validate", {{"name", "app"}, {"compose", text}, {"vars", {{"TOK", "wrong"}}}}, viewer());
  EXPECT_EQ(right, wrong);
  // Equal answers alone would not say which answer is given. It is "update" even for the right
  // value, so a viewer can't learn from "unchanged" that a guess matches the stored secret.
  EXPECT_EQ(right["changes"][0]["change"], "update");
  // A member's own dry run still compares.
  auto dry = call("stack_deploy", {{"name", "app"}, {"compose", text}, {"vars", {{"TOK", "right"}}}, {"dry_run", true}},
                  member());
  EXPECT_EQ(dry["changes"][0]["change"], "unchanged");
}

TEST_F(StackTools, ValidateEdgeCases) {
  auto fresh = call("stack_validate", {{"name", "fresh"}, {"compose", kOne}});
  EXPECT_EQ(fresh["exists"], false);
  EXPECT_EQ(fresh["valid"], true);
  // For a stack that does not exist the old side is empty, hence "-0,0", and all five lines of
  // kOne are additions, hence "+1,5".
  EXPECT_EQ(fresh["diff"], "--- current\n+++ proposed\n@@ -0,0 +1,5 @@\n+# one service\n+services:\n+  app:\n"
                           "+    image: base\n+    command: [\"sleep\", \"infinity\"]\n");
  EXPECT_EQ(fresh["project"], "fresh");
  auto not_yaml = call("stack_validate", {{"name", "fresh"}, {"compose", "services: [\n"}});
  EXPECT_EQ(not_yaml["valid"], false);
  // No project is worked out for text that can't be parsed, whereas the readable text above gets
  // the project fresh.
  EXPECT_TRUE(not_yaml["project"].is_null());
  // A refusal of the file as filled in is placed where the text has it: a
  // published port written as a word, with and without a variable elsewhere.
  for (const std::string head : {"services:\n", "# ${UNSET}\nservices:\n"}) {
    const std::string text = head + "  web:\n    image: base\n    ports:\n      - \"web:80\"\n";
    auto port = call("stack_validate", {{"name", "fresh"}, {"compose", text}, {"vars", {{"UNSET", "x"}}}});
    EXPECT_EQ(port["valid"], false);
    EXPECT_EQ(port["errors"][0]["line"], head.size() > 10 ? 6 : 5) << port.dump();
    EXPECT_EQ(port["errors"][0]["column"], 9) << port.dump();
    // The message quotes the port in its filled-in form, with an address and protocol that the
    // text does not have, while line and column point into the text as it was sent.
    EXPECT_EQ(port["errors"][0]["message"], "port: port \"127.0.0.1:web:80/tcp\": published \"web\" is not a port or range");
  }
  apps->projects = {{"shop", {"production"}}, {"empty", {}}};
  // An environment the project does not have fails the call itself. A project without
  // environments, just below, is reported inside the answer as valid false instead.
  EXPECT_EQ(error("stack_validate", {{"name", "x"}, {"compose", kOne}, {"project", "shop"}, {"environment", "qa"}}),
            "environment \"qa\" in project \"shop\" (it has production) not found");
  auto none = call("stack_validate", {{"name", "x"}, {"compose", kOne}, {"project", "empty"}});
  EXPECT_EQ(none["valid"], false);
  EXPECT_EQ(none["errors"][0]["message"], "project \"empty\" has no environment; pass one");
  call("stack_deploy", {{"name", "app"}, {"compose", kOne}});
  // An exported text validated against its own stack gives an empty diff string, not a diff with
  // headers and no hunks.
  EXPECT_EQ(call("stack_validate", {{"name", "app"}, {"compose", call("stack_export", {{"name", "app"}})["yaml"]}})["diff"],
            "");
  EXPECT_EQ(error("stack_export", {{"name", "gone"}, {"org", "acme"}}), "stack acme/gone not found");
}

TEST_F(StackTools, ResolvedExportsDeployAgainByteForByte) {
  // Reads the saved definition from disk, so that two deploys can be compared by what they stored.
  auto read_file = [&](const std::string& stack) {
    std::ifstream f(state.path() / "stacks" / (stack + ".json"));
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return json::parse(s);
  };
  // Has Python's YAML parser read the export, as a check that does not depend on the project's own
  // parser. The quoted 'EOF' keeps the shell from expanding `$`. The export must end in a newline,
  // or the closing EOF would not stand on a line of its own.
  auto reread = [&](const std::string& yaml) {
    return kyv_test::run_command(fmt::format(
        "{} -c 'import sys, json, yaml; print(json.dumps(yaml.safe_load(sys.stdin), sort_keys=True))' <<'EOF'\n{}EOF",
        kyv_test::python().string(), yaml));
  };
  // A command with a literal "$", deployed with vars: the export is the
  // resolved file, "$" doubled, and deploys to the same file.
  std::string cmd =
      "services:\n  app:\n    image: ${IMG}\n    command: [\"sh\", \"-c\", \"echo $$HOME; sleep infinity\"]\n"
      "    labels:\n      \"a$$b\": \"x\"\n";
  // The dollar signs go full circle: `echo $$HOME` in the text is stored as `echo $HOME`, exported
  // as `echo $$HOME` and stored as `echo $HOME` again. Exporting a single `$` would turn HOME into
  // a variable on the next deploy.
  call("stack_deploy", {{"name", "cmd"}, {"compose", cmd}, {"vars", {{"IMG", "base"}}}});
  auto exported = call("stack_export", {{"name", "cmd"}});
  EXPECT_EQ(exported["resolved"], true);
  std::string yaml = exported["yaml"];
  EXPECT_NE(yaml.find("echo $$HOME"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("a$$b"), std::string::npos) << yaml;
  auto parsed = reread(yaml);
  ASSERT_EQ(parsed.status, 0) << yaml;
  EXPECT_NE(parsed.out.find("echo $$HOME"), std::string::npos);
  auto before = read_file("cmd");
  // No `vars` are passed this time, which works because `${IMG}` was already replaced by base in
  // the export.
  auto again = call("stack_deploy", {{"name", "cmd"}, {"compose", yaml}});
  EXPECT_EQ(again["changes"][0]["change"], "unchanged") << again.dump();
  auto after = read_file("cmd");
  // Only the `file` part is compared, since the second deploy was given a different source text
  // from the first.
  EXPECT_EQ(before["file"].dump(), after["file"].dump());
  EXPECT_EQ(after["file"]["services"]["app"]["command"][2], "echo $HOME; sleep infinity");

  // A file secret comes back as the stack's own store secret, external.
  std::string text =
      "services:\n  app:\n    image: ${IMG}\n    command: [\"sleep\", \"infinity\"]\n    secrets: [key]\n"
      "secrets:\n  key:\n    file: ./key.txt\n";
  call("stack_deploy", {{"name", "sec"}, {"compose", text}, {"vars", {{"IMG", "base"}}}, {"secrets", {{"key", "k1"}}}});
  std::string sec_yaml = call("stack_export", {{"name", "sec"}})["yaml"];
  auto sec = reread(sec_yaml);
  ASSERT_EQ(sec.status, 0) << sec_yaml;
  auto sec_json = json::parse(sec.out);
  // The file secret `key` of stack sec is kept in the store as sec_key. The export refers to it by
  // that name as external, so neither the value nor key.txt is needed to deploy the text again.
  EXPECT_EQ(sec_json["secrets"]["key"], json({{"external", true}, {"name", "sec_key"}})) << sec_yaml;
  auto redeployed = call("stack_deploy", {{"name", "sec"}, {"compose", sec_yaml}});
  EXPECT_EQ(redeployed["changes"][0]["change"], "unchanged") << redeployed.dump();
  // The redeployed text calls the secret external, yet it stays owned, because the stack itself
  // had stored it.
  EXPECT_EQ(read_file("sec")["secrets"]["key"]["owned"], true);
}

TEST_F(StackTools, OwnedSecretsStayOwnedAcrossRedeploys) {
  std::string text =
      "services:\n  app:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n    environment:\n      X: ${X}\n"
      "    secrets: [key]\nsecrets:\n  key:\n    file: ./key.txt\n";
  call("stack_env_set", {{"name", "app"}, {"env", "X=1\n"}});
  call("stack_deploy", {{"name", "app"}, {"compose", text}, {"vars", {{"X", "1"}}}, {"secrets", {{"key", "k1"}}}});
  // Two rounds are needed: the second redeploy starts from the definition the first one wrote, so
  // a loss of ownership in between would show. Neither round passes a value for the secret.
  for (const char* x : {"X=2\n", "X=3\n"}) {
    auto out = call("stack_env_set", {{"name", "app"}, {"env", x}, {"deploy", true}});
    EXPECT_TRUE(out.contains("deployment")) << out.dump();
  }
  auto config = call("stack_config", {{"name", "app"}});
  EXPECT_EQ(config["secrets"]["key"]["owned"], true) << config.dump();
  EXPECT_EQ(config["secrets"]["key"]["name"], "app_key");
  // The deploy is record 1 and the two environment changes are 2 and 3, and a redeploy through
  // stack_env_set is recorded with the action "env".
  EXPECT_EQ(record("app", 3).action, "env");
}

TEST_F(StackTools, EnvironmentToolEdgeCases) {
  struct Case {
    json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"name", "web"}, {"env", "A=1\nnoequals\n"}}, "line 2: expected KEY=value"},
      {{{"name", "web"}, {"env", "1A=x\n"}},
       "line 1: environment variable \"1A\": letters, digits and _, not starting with a digit"},
      {{{"name", "web"}, {"env", "DB=${{secret.dbpass}}\n"}},
       "secret dbpass does not exist in org default; create it first (secret_create)"},
      {{{"name", "web"}, {"env", "A=1\n"}, {"deploy", true}}, "stack web (deploy its compose file with stack_deploy) not found"},
      {{{"name", "kyv-tunnel"}, {"env", "A=1\n"}}, "stack kyv-tunnel is kyv's (an org's cloudflared)"},
      {{{"name", "shop-production"}, {"env", "A=1\n"}},
       "stack shop-production is run by a project's apps; change it through them (app_env_set, app_update, "
       "app_deploy)"},
      {{{"name", "web"}, {"env", "A=1\n"}, {"org", "ghost"}}, "org ghost not found"},
  };
  // The fake apps side must claim this stack before the loop runs, as it is what makes the
  // shop-production case a refusal.
  apps->app_stacks = {"shop-production"};
  for (const auto& c : cases) EXPECT_EQ(error("stack_env_set", c.args), c.message) << c.args.dump();
  // A refused write must leave nothing behind, not even an empty metadata directory or one for the
  // unknown org ghost. This is checked before the successful call below, which does create
  // stack-meta.
  EXPECT_FALSE(fs::exists(state.path() / "stack-meta"));
  EXPECT_FALSE(fs::exists(state.path() / "orgs"));
  EXPECT_EQ(error("stack_env_get", {{"name", "web"}}), "stack web not found");
  EXPECT_EQ(error("stack_env_get", {{"name", "kyv-tunnel"}}), "stack kyv-tunnel is kyv's (an org's cloudflared)");

  auto out = call("stack_env_set",
                  {{"name", "web"}, {"env", "A=plain\n# c\nB='x y'\nC=\"t\\tz\"\nX=5 # note\nexport E=1\n"}});
  // The text is stored in a normal form: full-line comments stay, the note after X=5 and the
  // `export` prefix go, and single quotes become double quotes. The escape `\t` stays written as
  // an escape and is not turned into a tab.
  EXPECT_EQ(out["env"], "A=plain\n# c\nB=\"x y\"\nC=\"t\\tz\"\nX=5\nE=1\n");
  EXPECT_EQ(call("stack_env_get", {{"name", "web"}})["env"], out["env"]);
  auto mode = fs::status(state.path() / "stack-meta" / "web" / "env").permissions();
  // The mask leaves only the permission bits, so the file must be readable and writable by its
  // owner and by nobody else. It can hold plain values as well as references.
  EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Each writer puts its own number into all 50 of its lines, for example V0_3=3 and V1_3=3 for
// writer 3. A text mixed from two writers would then show differing values or a wrong number of
// lines.
TEST_F(StackTools, ConcurrentEnvironmentWritesLeaveOneWholeText) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      std::string text;
      for (int k = 0; k < 50; ++k) text += fmt::format("V{}_{}={}\n", k, i, i);
      call("stack_env_set", {{"name", "web"}, {"env", text}});
    });
  }
  for (auto& t : threads) t.join();
  std::string stored = call("stack_env_get", {{"name", "web"}})["env"];
  auto parsed = kyv_apps::app::env::EnvFile::parse(stored);
  ASSERT_EQ(parsed.lines().size(), 50U);
  // Which writer comes last is left open. The first line names one, and the other lines have to
  // agree with it.
  std::string writer = parsed.lines().front().value;
  for (const auto& l : parsed.lines()) EXPECT_EQ(l.value, writer);
}

}  // namespace
}  // namespace stack_test

namespace stack_test {
namespace {

TEST_F(StackTools, SecretsGivenNoValueReuseTheStoredOne) {
  std::string text =
      "services:\n  app:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n    secrets: [key]\n"
      "secrets:\n  key:\n    file: ./key.txt\n";
  auto first = call("stack_deploy", {{"name", "app"}, {"compose", text}, {"secrets", {{"key", "k1"}}}});
  // The key is absent, not an empty list, when each secret was given a value.
  EXPECT_FALSE(first.contains("reused_secrets"));
  auto again = call("stack_deploy", {{"name", "app"}, {"compose", text}});
  EXPECT_EQ(again["reused_secrets"], json({"key"})) << again.dump();
  EXPECT_EQ(again["deployment"]["reused_secrets"], json({"key"}));
  bool noted = false;
  for (const auto& e : controller->events(0, 1000).second) {
    // The message contains the time of storing, so only the text around it is compared. It still
    // says version 1, since reusing a value does not store a new version.
    noted = noted || (e.level == "warn" && e.message.starts_with("secret key: no value given; reusing the value stored on ") &&
                      e.message.ends_with("Z (version 1)"));
  }
  EXPECT_TRUE(noted);
  // With reuse_secrets false the stored value is ignored and a missing one becomes an error,
  // although the deploy just before passed with the same text.
  EXPECT_EQ(error("stack_deploy", {{"name", "app"}, {"compose", text}, {"reuse_secrets", false}}),
            "no value for secret \"key\": pass it in `secrets`");
}

TEST_F(StackTools, RedeploysKeepTheBaseDirectoryTrusted) {
  // A base directory of the local user's choosing, outside any bind root:
  // a member's redeploy from the stack's own definition keeps it.
  kyv_test::TempDir elsewhere;
  call("stack_deploy", {{"name", "app"}, {"compose", kOne}, {"base_dir", elsewhere.path().string()}});
  // The member is refused for naming the directory, even though the stack already uses it. The
  // environment redeploy below succeeds because it takes the directory from the stored definition
  // and not from the member's arguments.
  EXPECT_NE(error("stack_deploy", {{"name", "app"}, {"compose", kOne}, {"base_dir", elsewhere.path().string()}},
                  member()),
            "(no error)");
  auto out = call("stack_env_set", {{"name", "app"}, {"env", "A=1\n"}, {"deploy", true}}, member());
  EXPECT_TRUE(out.contains("deployment")) << out.dump();
  EXPECT_EQ(call("stack_config", {{"name", "app"}})["base_dir"], elsewhere.path().string());

  // The files directory written another way is still the files directory;
  // a path that only ends like it is not.
  fs::path files = state.path() / "files" / "two";
  // The path is passed as files/two/./ and comes back from stack_config as files/two, so the two
  // spellings count as the same directory after a redeploy.
  call("stack_deploy", {{"name", "two"}, {"compose", kOne}, {"base_dir", (files / ".").string() + "/"}});
  call("stack_env_set", {{"name", "two"}, {"env", "A=1\n"}, {"deploy", true}});
  EXPECT_EQ(call("stack_config", {{"name", "two"}})["base_dir"], files.string());
  fs::path lookalike = elsewhere.path() / "files" / "three";
  fs::create_directories(lookalike);
  // This directory also ends in files/three but lies under another root, so after the redeploy it
  // must come back exactly as given and not be replaced by the state directory's files/three.
  call("stack_deploy", {{"name", "three"}, {"compose", kOne}, {"base_dir", lookalike.string()}});
  call("stack_env_set", {{"name", "three"}, {"env", "A=1\n"}, {"deploy", true}});
  EXPECT_EQ(call("stack_config", {{"name", "three"}})["base_dir"], lookalike.string());
}

}  // namespace
}  // namespace stack_test

namespace stack_test {
namespace {

TEST_F(StackTools, EnvironmentSecretsAndVariables) {
  store->put("default", "db", "from-store");
  store->put("default", "gone", "x");
  call("stack_env_set", {{"name", "app"}, {"env", "DB=${{secret.db}}\nTOK=env-value\nGONE=${{secret.gone}}\n"}});
  // The secret is removed only after the environment has been stored, because stack_env_set would
  // refuse the reference otherwise. This leaves a dangling reference for the deploy itself to
  // find.
  store->remove("default", "gone");
  // Builds a stack whose secret `tok` takes its value from the variable named by `secret`, so that
  // each case can choose where the value comes from.
  auto text = [](const std::string& env_line, const std::string& secret) {
    return "services:\n  app:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n" + env_line +
           "    secrets: [tok]\nsecrets:\n  tok:\n    environment: " + secret + "\n";
  };
  struct Case {
    const char* what;
    std::string compose;
    json extra;
    std::string outcome;  // the stored value of app_tok, or the refusal
  };
  // The cases climb the order of precedence: the environment gives env-value, `vars` win over it
  // with from-vars, and `secrets` win over both with given. The expected values all differ, so a
  // value left in the store by an earlier case can't make a later one pass.
  const std::vector<Case> cases = {
      {"the stack's environment", text("", "TOK"), json::object(), "env-value"},
      {"vars over the environment", text("", "TOK"), {{"vars", {{"TOK", "from-vars"}}}}, "from-vars"},
      {"secrets over vars", text("", "TOK"), {{"vars", {{"TOK", "from-vars"}}}, {"secrets", {{"tok", "given"}}}},
       "given"},
      {"a secret reference in the environment", text("", "DB"), json::object(), "from-store"},
      {"a secret the org no longer has", text("", "GONE"), json::object(),
       "variable GONE: secret gone does not exist in org default"},
      {"a secret variable inside a command",
       "services:\n  app:\n    image: base\n    command: [\"sh\", \"-c\", \"echo ${DB}\"]\n", json::object(),
       "refused"},
  };
  for (const auto& c : cases) {
    json args = {{"name", "app"}, {"compose", c.compose}};
    // The extra keys are merged at the top level of the arguments, next to name and compose.
    args.update(c.extra);
    std::string got;
    try {
      call("stack_deploy", args);
      // The stack's name and the secret's name, app and tok, form the store name app_tok. Reading
      // it there shows what was stored and not just that the deploy passed.
      got = store->get("default", "app_tok").value;
    } catch (const Error& e) {
      // For a case marked "refused" the exact wording is left open, but the error must mention DB
      // so that the user can tell which variable is meant.
      got = c.outcome == "refused" ? "refused" : e.message();
      if (c.outcome == "refused") {
        EXPECT_NE(e.message().find("DB"), std::string::npos) << e.message();
      }
    }
    EXPECT_EQ(got, c.outcome) << c.what;
  }
  // No stored file ever held the secret's value.
  auto def = controller->definition("app");
  // A secret's value may reach the store through `tok`, as it did above, but must not be written
  // into the definition. A command is part of that definition, which is why `${DB}` inside one has
  // to be refused.
  EXPECT_EQ(def.to_json_pretty().find("from-store"), std::string::npos);
}

}  // namespace
}  // namespace stack_test
