#include "kyv_daemon/stack_manifest.h"

#include <fmt/format.h>

#include "kyv_apps/app/manifest.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/record/yaml.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_core/stack/source.h"
#include "kyv_daemon/stack_deploy.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::tools::stack_manifest {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
using kyv_core::error::Error;
using kyv_core::record::node::Node;
using kyv_core::stack::StackDef;
using nlohmann::json;

void escape_dollars(Node& value) {
  if (value.is_string()) {
    if (value.text.find('$') == std::string::npos) return;
    std::string out;
    out.reserve(value.text.size() + 4);
    for (char c : value.text) {
      out += c;
      if (c == '$') out += '$';
    }
    value.text = std::move(out);
  } else if (value.is_seq()) {
    for (auto& i : value.items) escape_dollars(i);
  } else if (value.is_map()) {
    for (auto& e : value.entries) {
      escape_dollars(e.key);
      escape_dollars(e.value);
    }
  }
}

std::string source_text(const StackDef& def) {
  if (def.source) return *def.source;
  kyv_core::spec::ComposeFile file = def.file;
  for (auto& [key, secret] : file.secrets) {
    if (!secret.file && !secret.environment) continue;
    auto bound = def.secrets.find(key);
    std::string name =
        bound != def.secrets.end() ? bound->second.name : kyv_core::stack::secrets::owned_name(def.name, key);
    secret.file.reset();
    secret.environment.reset();
    secret.external = true;
    secret.name = std::move(name);
    secret.age.reset();
    secret.driver.reset();
    secret.refresh.reset();
  }
  auto own = kyv_core::stack::source::file_domains(def.file, def.domains);
  for (auto& [service, spec] : file.services) {
    auto it = own.find(service);
    spec.domains = it != own.end() ? it->second : std::vector<kyv_core::spec::DomainSpec>{};
  }
  try {
    Node tree = rec::to_tree(file);
    escape_dollars(tree);
    return rec::yaml::print(tree);
  } catch (const Error& e) {
    throw Error::invalid(e.message());
  }
}

std::pair<json, json> owner_json(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack) {
  if (auto owner = d.apps->compose_owner(org, stack)) return {json(owner->first), json(owner->second)};
  return {json(nullptr), json(nullptr)};
}

namespace {

json managed_json(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack) {
  auto by = d.apps->managed_by(org, stack);
  return by ? json(*by) : json(nullptr);
}

StackDef definition_of(const Daemon& d, const std::string& key) {
  if (!d.controller) throw Error::not_found(fmt::format("stack {}", key));
  return d.controller->definition(key);
}

json stack_export(const Daemon& d, const StackNamed& in) {
  std::string key = qname(in.org, in.name);
  StackDef def = definition_of(d, key);
  auto [project, environment] = owner_json(d, def.org, def.name);
  json services = json::array();
  for (const auto& [s, _] : def.file.services) services.push_back(s);
  return {{"deployed_at", def.deployed_at},
          {"deployed_by", def.deployed_by},
          {"environment", environment},
          {"managed_by", managed_json(d, def.org, def.name)},
          {"name", def.name},
          {"project", project},
          {"resolved", !def.source.has_value()},
          {"services", services},
          {"yaml", source_text(def)}};
}

// Where a refusal stands in the text. A deploy reads the file after its
// variables are filled in, so a refusal from that reading carries no place;
// the text read as it is, with the reading that keeps places, meets the
// same refusal at its line and column (an unfilled variable can make that
// reading refuse something else, which is then not taken for it).
kyv_apps::app::manifest::Problem locate(const std::string& text, const std::string& message) {
  auto problem = kyv_apps::app::manifest::locate_any(text, message);
  if (problem.line) return problem;
  try {
    (void)kyv_core::spec::ComposeFile::from_yaml_text(text);
  } catch (const Error& again) {
    if (again.message().find(message) == std::string::npos) return problem;
    auto placed = kyv_apps::app::manifest::locate_any(text, again.message());
    problem.line = placed.line;
    problem.column = placed.column;
  }
  return problem;
}

json stack_validate(const Daemon& d, const ValidateArgs& in, const Caller& caller) {
  auto org = kyv_core::org::OrgId::parse(in.org.value_or("default"));
  auto [project, environment] = owner_json(d, org, in.name);
  std::string key = qname(in.org, in.name);
  std::string current;
  bool exists = false;
  if (d.controller) {
    std::optional<StackDef> def;
    try {
      def = d.controller->definition(key);
    } catch (const Error&) {
    }
    if (def) {
      current = source_text(*def);
      exists = true;
    }
  }
  json out = {{"diff", kyv_apps::app::manifest::unified_diff(current, in.compose)},
              {"environment", environment},
              {"exists", exists},
              {"managed_by", managed_json(d, org, in.name)},
              {"project", project}};
  try {
    stack_deploy::DeployArgs deploy_args;
    deploy_args.name = in.name;
    deploy_args.org = in.org;
    deploy_args.compose = in.compose;
    deploy_args.vars = in.vars;
    deploy_args.dry_run = true;
    deploy_args.project = in.project;
    deploy_args.environment = in.environment;
    deploy_args.blind_secrets = true;
    json answer = stack_deploy::deploy(d, std::move(deploy_args), caller);
    out["valid"] = true;
    out["errors"] = json::array();
    out["changes"] = answer.contains("changes") ? answer["changes"] : json(nullptr);
    json owner = answer.contains("owner") && answer["owner"].is_object() ? answer["owner"] : json::object();
    out["project"] = owner.contains("project") ? owner["project"] : json(nullptr);
    out["environment"] = owner.contains("environment") ? owner["environment"] : json(nullptr);
  } catch (const Error& e) {
    if (e.is_not_found() || e.kind() == kyv_core::error::Kind::Forbidden) throw;
    std::string message = e.message();
    if (const auto* p = e.get<kyv_core::error::Parse>()) message = p->message;
    out["valid"] = false;
    out["errors"] = json::array({locate(in.compose, message).to_json()});
  }
  return out;
}

}  // namespace

const rec::Table<ValidateArgs>& ValidateArgs::table() {
  static const rec::Table<ValidateArgs> t(
      "ValidateArgs",
      {rec::field("name", &ValidateArgs::name).require().nonempty().describe("The stack's name; an unused one is a new stack."),
       rec::field("compose", &ValidateArgs::compose).require().describe("The compose file, as YAML text."),
       rec::field("vars", &ValidateArgs::vars).describe("Variables for ${VAR}."),
       rec::field("org", &ValidateArgs::org),
       rec::field("project", &ValidateArgs::project).describe("As stack_deploy's."),
       rec::field("environment", &ValidateArgs::environment).describe("As stack_deploy's.")});
  return t;
}

void stack_export_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  add_tool(r, kStackExport,
           {"Export a stack as YAML",
            "The compose file a stack runs from, as YAML text ready for stack_deploy (the web UI's stack editor "
            "shows it). A file deployed as text that needed no `vars` from its caller comes back as written "
            "(`resolved: false`): comments kept and `${VAR}` unresolved, which the stack's environment fills at "
            "each deploy (stack_env_set). Otherwise (`resolved: true`) it is the file as it resolved, with secrets "
            "that came from a file or environment variable named as `external` store secrets, so it deploys again "
            "without their values. Either way the stack's managed domains (stack_domains_set) are not in it; "
            "stack_config shows the file with them. Also says whether the stack belongs to a project's apps "
            "(`managed_by: apps`), in which case change it through the apps, not this file, and which project "
            "environment a compose stack belongs to (`project`, `environment`).",
            Hints::read()},
           [d](StackNamed in, const Caller&) { return stack_export(*d, in); });
}

void stack_validate_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  add_tool(r, kStackValidate,
           {"Check a compose file",
            "A dry run of stack_deploy for an editor: parses the compose YAML, checks it the way a deploy would "
            "(services, secrets, ports, ingress) and says what would change, without deploying or storing "
            "anything, including the project environment it goes in and whether its service names are free there. "
            "Answers {valid, errors: [{line, column, message}], changes (per service), exists, managed_by, "
            "project, environment (where it belongs, or would), diff (a unified diff from stack_export's text to "
            "this one)}; a bad file is an answer, not a failed call.",
            Hints::read()},
           [d](ValidateArgs in, const Caller& caller) { return stack_validate(*d, in, caller); });
}

}  // namespace kyv_daemon::daemon::tools::stack_manifest
