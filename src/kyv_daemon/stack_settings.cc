#include "kyv_daemon/stack_settings.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/record/yaml.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/stack/source.h"
#include "kyv_core/text.h"
#include "kyv_daemon/stack_manifest.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::tools::stack_settings {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
namespace fs = std::filesystem;
using kyv_apps::app::env::Line;
using kyv_core::error::Error;
using kyv_core::stack::StackDef;
using nlohmann::json;

const kyv_core::stack::deployments::StackMeta& meta(const Daemon& d) {
  if (!d.stack_meta) throw Error::invalid("this daemon keeps no stack settings");
  return *d.stack_meta;
}

// ---------------------------------------------------------------- Pending

Pending::Pending(const Daemon& d, const StackDef& def, const EnvFile& env, const stack_deploy::How& how,
                 const Caller& caller) {
  if (d.controller) record_.events_seq = d.controller->events(std::numeric_limits<std::uint64_t>::max(), 0).first;
  record_.stack = def.name;
  record_.trigger = caller.get<Caller::Local>() ? "manual" : "api";
  record_.action = how.action;
  record_.rollback_of = how.rollback_of;
  record_.actor = caller_name(caller);
  record_.source = stack_manifest::source_text(def);
  record_.base_dir = def.base_dir.string();
  record_.env = env.render();
  record_.domains = def.domains;
  named_ = how.services;
}

json Pending::start(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack,
                    const std::vector<kyv_core::stack::controller::DeployChange>& changes) && {
  std::set<std::string> services(named_.begin(), named_.end());
  for (const auto& c : changes) {
    if (c.change != "unchanged") services.insert(c.service);
  }
  record_.services.assign(services.begin(), services.end());
  try {
    const auto& m = meta(d);
    auto stored = m.start(org, std::move(record_));
    if (d.controller) {
      m.watch(std::make_shared<kyv_core::stack::controller::RolloutView>(*d.controller), org, stack, stored.id,
              std::chrono::seconds(900));
    }
    return json::parse(stored.summary().dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const Error& e) {
    std::string key = kyv_core::stack::qualified(org, stack);
    std::string message = fmt::format("deployment not recorded: {}", e.message());
    if (d.controller) {
      d.controller->note("warn", key, message);
    } else {
      std::fputs(fmt::format("kyv serve: {}: {}\n", key, message).c_str(), stderr);
    }
    return nullptr;
  }
}

// ------------------------------------------------------------ the loader

Loaded load_compose(std::string_view text, const fs::path& base_dir, const std::optional<std::string>& project,
                    const std::map<std::string, std::string>& vars, const EnvFile& env) {
  Loaded out;
  std::string body(text);
  std::optional<rec::node::Node> doc;
  try {
    doc = rec::yaml::parse(text);
  } catch (const Error&) {
    // The loader below reports what is wrong with the text.
  }
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (auto v = vars.find(std::string(name)); v != vars.end()) return v->second;
    for (const auto& l : env.lines()) {
      if (l.kind == Line::Kind::text || l.key != name) continue;
      if (l.kind == Line::Kind::plain) return l.value;
      return std::nullopt;  // delivered as a secret, never as text
    }
    return std::nullopt;
  };
  if (doc) {
    auto refs = kyv_core::stack::source::referenced_vars(*doc);
    out.uses_vars = std::any_of(refs.begin(), refs.end(), [&](const std::string& r) { return vars.contains(r); });
    std::map<std::string, std::string> secret_vars;
    for (const auto& l : env.lines()) {
      if (l.kind == Line::Kind::secret && !vars.contains(l.key) && !secret_vars.contains(l.key)) {
        secret_vars.emplace(l.key, l.value);
      }
    }
    bool needed = std::any_of(refs.begin(), refs.end(), [&](const std::string& r) { return secret_vars.contains(r); });
    if (needed && kyv_core::stack::source::deliver_secret_vars(*doc, secret_vars, lookup)) {
      try {
        body = rec::yaml::print(*doc);
      } catch (const Error& e) {
        throw Error::invalid(e.message());
      }
    }
  }
  try {
    auto loaded = kyv_core::compose::load_docs({{base_dir / "compose.yaml", body}}, base_dir, project, lookup);
    out.file = std::move(loaded.compose);
  } catch (const Error& e) {
    if (const auto* p = e.get<kyv_core::error::Parse>(); p && p->message.find(" is not set") != std::string::npos) {
      throw Error(kyv_core::error::Parse{
          p->path, fmt::format("{}; define it in the stack's environment (stack_env_set, the Environment tab)",
                               p->message)});
    }
    throw;
  }
  return out;
}

std::optional<std::string> env_value(const Daemon& d, const kyv_core::org::OrgId& org, const EnvFile& env,
                                     std::string_view name) {
  for (const auto& l : env.lines()) {
    if (l.kind == Line::Kind::text || l.key != name) continue;
    if (l.kind == Line::Kind::plain) return l.value;
    if (!d.secrets) throw Error::invalid("this daemon has no secret store");
    try {
      return d.secrets->get(org.str(), l.value).value;
    } catch (const Error& e) {
      if (!e.is_not_found()) throw;
      throw Error::invalid(
          fmt::format("variable {}: secret {} does not exist in org {}", name, l.value, org.str()));
    }
  }
  return std::nullopt;
}

EnvFile env_of(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack) {
  return EnvFile::parse(meta(d).env(org, stack));
}

// ------------------------------------------------------------ redeploys

namespace {

// The path with "." and ".." resolved and no trailing separator.
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

json redeploy(const Daemon& d, const Caller& caller, const kyv_core::org::OrgId& org, std::string_view stack,
              std::string text, const fs::path& base_dir, std::optional<std::uint64_t> rollback_of,
              std::vector<std::string> services, std::string action) {
  fs::path files = d.files_dir(stack);
  stack_deploy::DeployArgs a;
  a.name = std::string(stack);
  if (org != kyv_core::org::OrgId::default_org()) a.org = org.str();
  a.compose = std::move(text);
  if (normal(base_dir) != normal(files)) a.base_dir = base_dir.string();
  a.how = stack_deploy::How{std::move(action), rollback_of, std::move(services)};
  a.base_dir_trusted = true;
  return stack_deploy::deploy(d, std::move(a), caller);
}

void redeployed(json& answer, const json& deploy_answer) {
  if (!deploy_answer.is_object()) return;
  for (const char* k : {"changes", "deployment", "reused_secrets"}) {
    if (deploy_answer.contains(k)) answer[k] = deploy_answer[k];
  }
}

void guard(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack) {
  auto by = d.apps->managed_by(org, stack);
  if (!by) return;
  if (*by == "apps") {
    throw Error::invalid(fmt::format(
        "stack {} is run by a project's apps; change it through them (app_env_set, app_update, app_deploy)", stack));
  }
  throw Error::invalid(fmt::format("stack {} is kyv's (an org's cloudflared)", stack));
}

// ------------------------------------------------------------ the tools

namespace {

struct Named {
  std::string name;
  std::optional<std::string> org;
  static const rec::Table<Named>& table() {
    static const rec::Table<Named> t("Named", {rec::field("name", &Named::name).require(),
                                              rec::field("org", &Named::org)});
    return t;
  }
};

struct EnvSet {
  std::string name;
  std::string env;
  bool deploy = false;
  std::optional<std::string> org;
  static const rec::Table<EnvSet>& table() {
    static const rec::Table<EnvSet> t("EnvSet", {rec::field("name", &EnvSet::name).require(),
                                                rec::field("env", &EnvSet::env).require(),
                                                rec::field("deploy", &EnvSet::deploy),
                                                rec::field("org", &EnvSet::org)});
    return t;
  }
};

std::optional<StackDef> deployed(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack) {
  if (!d.controller) return std::nullopt;
  try {
    return d.controller->definition(kyv_core::stack::qualified(org, stack));
  } catch (const Error&) {
    return std::nullopt;
  }
}

json stack_env_get(const Daemon& d, json a) {
  auto in = args<Named>(std::move(a));
  auto org = kyv_core::org::OrgId::parse(in.org.value_or("default"));
  kyv_core::stack::validate_stack_name(in.name);
  guard(d, org, in.name);
  const auto& m = meta(d);
  if (!deployed(d, org, in.name) && !m.exists(org, in.name)) throw Error::not_found(fmt::format("stack {}", in.name));
  return {{"env", m.env(org, in.name)}};
}

json stack_env_set(const Daemon& d, json a, const Caller& caller) {
  auto in = args<EnvSet>(std::move(a));
  auto org = kyv_core::org::OrgId::parse(in.org.value_or("default"));
  kyv_core::stack::validate_stack_name(in.name);
  guard(d, org, in.name);
  // No settings are kept for an org that does not exist: a later org of
  // that name would inherit them.
  (void)d.oc(org.str());
  const auto& m = meta(d);
  std::lock_guard<std::recursive_mutex> held(*d.settings_lock(org, in.name));
  EnvFile env = EnvFile::parse(in.env);
  for (const auto& name : env.secret_names()) {
    if (!d.secrets) throw Error::invalid("this daemon has no secret store");
    try {
      (void)d.secrets->holder(org.str(), name);
    } catch (const Error& e) {
      if (!e.is_not_found()) throw;
      throw Error::invalid(
          fmt::format("secret {} does not exist in org {}; create it first (secret_create)", name, org.str()));
    }
  }
  auto def = deployed(d, org, in.name);
  if (in.deploy && !def) {
    throw Error::not_found(fmt::format("stack {} (deploy its compose file with stack_deploy)", in.name));
  }
  // The text to redeploy depends only on the definition: produced before
  // anything is stored, so a text that cannot be produced changes nothing.
  std::optional<std::string> text;
  if (in.deploy) text = stack_manifest::source_text(*def);
  std::string rendered = env.render();
  m.set_env(org, in.name, rendered);
  json out = {{"env", rendered}};
  if (in.deploy) {
    redeployed(out, redeploy(d, caller, org, in.name, std::move(*text), def->base_dir, std::nullopt, {}, "env"));
  }
  return out;
}

}  // namespace

void register_tools(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann) {
  r.register_tool(
      mcp::Tool::make("stack_env_get",
                      "A compose stack's environment as .env text (KEY=value lines, comments kept): the variables "
                      "its compose file's ${VAR} resolves against at each deploy. Secret references read "
                      "KEY=${{secret.NAME}}; their values are never shown.",
                      obj({{"name", {{"type", "string"}}}}, {"name"}),
                      [d](json a, const Caller&) { return stack_env_get(*d, std::move(a)); })
          .with_title("Get a stack's environment")
          .with_annotations(ann.read_only));
  r.register_tool(
      mcp::Tool::make(
          "stack_env_set",
          "Replace a compose stack's environment with .env text: KEY=value lines (quotes and # comments as in "
          "docker compose; comments are kept), KEY=${{secret.NAME}} for an org secret. The daemon resolves the "
          "compose file's ${VAR} against it at every deploy (a deploy's `vars` win). A secret variable may only be "
          "the whole value of a service's environment variable (`KEY: ${VAR}`), where it is delivered as the "
          "secret; anywhere else the deploy is refused, so a value never enters the stored file. A stack not yet "
          "deployed may have one, for its first deploy. Takes effect at the next deploy (deploy=true redeploys the "
          "stack's file now, answering its changes, `deployment` and `reused_secrets` as stack_deploy does).",
          obj({{"name", {{"type", "string"}}},
               {"env", {{"type", "string"}, {"description", "The .env text."}}},
               {"deploy", {{"type", "boolean"}, {"description", "Redeploy the stack's file with it now."}}}},
              {"name", "env"}),
          [d](json a, const Caller& caller) { return stack_env_set(*d, std::move(a), caller); })
          .with_title("Set a stack's environment")
          .with_annotations(ann.changing));
  // (stack_domains_get, stack_domains_set, stack_deployments and
  // stack_deployment_get register here)
}

}  // namespace kyv_daemon::daemon::tools::stack_settings
