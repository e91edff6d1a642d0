#include "kyv_daemon/stack_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/ingress/domain.h"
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

std::function<void(std::string_view point)> fault_hook;

void fault(std::string_view point) {
  if (fault_hook) fault_hook(point);
}

const kyv_core::stack::deployments::StackMeta& meta(const Daemon& d) {
  if (!d.stack_meta) throw Error::invalid("this daemon keeps no stack settings");
  return *d.stack_meta;
}

// ---------------------------------------------------------------- Pending

Pending::Pending(const Daemon& d, const StackDef& def, const EnvFile& env, const stack_deploy::How& how,
                 const Caller& caller) {
  fault("pending");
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

// ------------------------------------------------------------ domains

json domains_json(const Daemon& d, const kyv_core::org::OrgId& org, const StackDef& def) {
  auto managed = meta(d).domains(org, def.name);
  auto file = kyv_core::stack::source::file_domains(def.file, def.domains);
  std::set<std::string> services;
  for (const auto& [service, _] : def.file.services) services.insert(service);
  for (const auto& [service, _] : managed) services.insert(service);
  json out = json::object();
  for (const auto& service : services) {
    json f = json::array();
    json m = json::array();
    if (auto it = file.find(service); it != file.end()) f = rec::to_json_value(it->second);
    if (auto it = managed.find(service); it != managed.end()) m = rec::to_json_value(it->second);
    out[service] = {{"file", std::move(f)}, {"managed", std::move(m)}};
  }
  return out;
}

namespace {

fs::path domains_path(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack) {
  return meta(d).stack_dir(org, stack) / "domains.json";
}

}  // namespace

std::optional<std::string> kept_domains(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack) {
  fs::path path = domains_path(d, org, stack);
  kyv_core::fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!f) {
    if (errno == ENOENT) return std::nullopt;
    throw Error::io(kyv_core::error::IoError::from_errno(errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::io(kyv_core::error::IoError::from_errno(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void restore_domains(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack,
                     const std::optional<std::string>& kept, const std::string& key) {
  try {
    fault("domains.restore");
    fs::path path = domains_path(d, org, stack);
    if (kept) {
      kyv_core::stack::deployments::write_private(path, *kept);
    } else {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw Error::io(kyv_core::error::IoError::from_errno(errno));
      }
    }
  } catch (const Error& e) {
    std::string message = fmt::format("managed domains not restored: {}", e.message());
    if (d.controller) {
      d.controller->note("warn", key, message);
    } else {
      std::fputs(fmt::format("kyv serve: {}: {}\n", key, message).c_str(), stderr);
    }
  }
}

// ------------------------------------------------------------ the tools

namespace {

// Every element as given; each is read as a domain by the handler, so a
// fault names the element's host.
struct Values {
  std::vector<json> read(const rec::Node& n, rec::Reader& r) const {
    if (r.reads_as_empty(n)) return {};
    if (!n.is_seq()) r.invalid_type(n, "a sequence");
    std::vector<json> out;
    for (const auto& item : n.items) out.push_back(rec::json::to_value(item));
    return out;
  }
  rec::Node write(const std::vector<json>& v) const { return rec::json::from_value(json(v)); }
  rec::Json schema(rec::Schema&) const { return rec::Json{{"type", "array"}}; }
};

}  // namespace

const rec::Table<EnvSetArgs>& EnvSetArgs::table() {
  static const rec::Table<EnvSetArgs> t(
      "EnvSetArgs", {rec::field("name", &EnvSetArgs::name).require().nonempty().describe(kStackName),
                     rec::field("env", &EnvSetArgs::env).require().describe("The .env text."),
                     rec::field("deploy", &EnvSetArgs::deploy).describe("Redeploy the stack's file with it now."),
                     rec::field("org", &EnvSetArgs::org)});
  return t;
}

const rec::Table<DomainsSetArgs>& DomainsSetArgs::table() {
  static const rec::Table<DomainsSetArgs> t(
      "DomainsSetArgs",
      {rec::field("name", &DomainsSetArgs::name).require().nonempty().describe(kStackName),
       rec::field("service", &DomainsSetArgs::service).require().describe("The service the domains route to."),
       rec::field("domains", &DomainsSetArgs::domains, Values{})
           .require()
           .constrain({{"items", {{"type", "object"}}}})
           .describe("[{host, path?, port?, https?, redirect?, strip_prefix?, www_redirect?}]: host `auto` for a "
                     "generated name; port is the one the service listens on (not needed with redirect). [] "
                     "removes them."),
       rec::field("deploy", &DomainsSetArgs::deploy).describe("Redeploy the stack's file with them now."),
       rec::field("org", &DomainsSetArgs::org)});
  return t;
}

const rec::Table<DeploymentsArgs>& DeploymentsArgs::table() {
  static const rec::Table<DeploymentsArgs> t("DeploymentsArgs", {rec::field("name", &DeploymentsArgs::name).require().nonempty().describe(kStackName),
                                                                 rec::field("limit", &DeploymentsArgs::limit).range(1, 100).describe("At most this many, newest first (default 20)."),
                                                                 rec::field("org", &DeploymentsArgs::org)});
  return t;
}

const rec::Table<DeploymentGetArgs>& DeploymentGetArgs::table() {
  static const rec::Table<DeploymentGetArgs> t("DeploymentGetArgs",
                                               {rec::field("name", &DeploymentGetArgs::name).require().nonempty().describe(kStackName),
                                                rec::field("id", &DeploymentGetArgs::id).require().minimum(1).describe("The deployment's id, from stack_deployments."),
                                                rec::field("org", &DeploymentGetArgs::org)});
  return t;
}

namespace {

constexpr std::uint64_t kDeploymentsShown = 20;
constexpr std::uint64_t kMostDeploymentsShown = 100;

std::optional<StackDef> deployed(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack) {
  if (!d.controller) return std::nullopt;
  try {
    return d.controller->definition(kyv_core::stack::qualified(org, stack));
  } catch (const Error&) {
    return std::nullopt;
  }
}

json stack_env_get(const Daemon& d, const StackNamed& in) {
  auto org = kyv_core::org::OrgId::parse(in.org.value_or("default"));
  kyv_core::stack::validate_stack_name(in.name);
  guard(d, org, in.name);
  const auto& m = meta(d);
  if (!deployed(d, org, in.name) && !m.exists(org, in.name)) throw Error::not_found(fmt::format("stack {}", in.name));
  return {{"env", m.env(org, in.name)}};
}

json stack_env_set(const Daemon& d, const EnvSetArgs& in, const Caller& caller) {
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

// The stack's definition (not-found "stack {}" with the key), after the
// managed-stack guard.
StackDef editable(const Daemon& d, const kyv_core::org::OrgId& org, const std::optional<std::string>& given,
                  const std::string& name) {
  std::string key = qname(given, name);
  if (!d.controller) throw Error::not_found(fmt::format("stack {}", key));
  StackDef def = d.controller->definition(key);
  guard(d, org, name);
  return def;
}

json stack_domains_get(const Daemon& d, const StackNamed& in) {
  auto org = kyv_core::org::OrgId::parse(in.org.value_or("default"));
  auto def = editable(d, org, in.org, in.name);
  return {{"services", domains_json(d, org, def)}};
}

json stack_domains_set(const Daemon& d, const DomainsSetArgs& in, const Caller& caller) {
  auto org = kyv_core::org::OrgId::parse(in.org.value_or("default"));
  std::string key = qname(in.org, in.name);
  (void)editable(d, org, in.org, in.name);
  // Held from the read of the map to its restore, so two changes of one
  // stack's domains never lose one another, and no deploy lands between.
  std::lock_guard<std::recursive_mutex> held(*d.settings_lock(org, in.name));
  StackDef def = editable(d, org, in.org, in.name);
  if (!def.file.services.contains(in.service)) {
    throw Error::not_found(fmt::format("service {} in stack {}", in.service, in.name));
  }
  std::vector<kyv_core::spec::DomainSpec> list;
  for (const auto& element : in.domains) {
    try {
      list.push_back(rec::from_json_value<kyv_core::spec::DomainSpec>(element));
    } catch (const Error& e) {
      std::string host;
      if (element.is_object()) {
        auto h = element.find("host");
        if (h != element.end() && h->is_string()) host = h->get<std::string>();
      }
      throw Error::invalid(fmt::format("domain {}: {}", kyv_core::text::quote(host), e.message()));
    }
  }
  for (const auto& dom : list) {
    if (kyv_core::text::trim(dom.host).empty()) throw Error::invalid("every domain needs a host");
  }
  kyv_core::ingress::domain::validate(in.service, list);
  const auto& m = meta(d);
  auto kept = kept_domains(d, org, in.name);
  auto map = m.domains(org, in.name);
  map[in.service] = list;
  std::erase_if(map, [](const auto& entry) { return entry.second.empty(); });
  auto check = def.file;
  auto own = kyv_core::stack::source::file_domains(def.file, def.domains);
  for (auto& [service, svc] : check.services) svc.domains = own[service];
  kyv_core::stack::source::merge_domains(check, map);
  // Produced before the map is stored, so a text that cannot be produced
  // changes nothing.
  std::optional<std::string> text;
  if (in.deploy) text = stack_manifest::source_text(def);
  m.set_domains(org, in.name, map);
  json out = json::object();
  if (in.deploy) {
    json answer;
    try {
      answer = redeploy(d, caller, org, in.name, std::move(*text), def.base_dir, std::nullopt, {in.service}, "domains");
    } catch (const Error&) {
      restore_domains(d, org, in.name, kept, key);
      throw;
    }
    redeployed(out, answer);
  }
  out["services"] = domains_json(d, org, def);
  return out;
}

json stack_deployments(const Daemon& d, const DeploymentsArgs& in) {
  auto org = kyv_core::org::OrgId::parse(in.org.value_or("default"));
  kyv_core::stack::validate_stack_name(in.name);
  const auto& m = meta(d);
  if (!deployed(d, org, in.name) && !m.exists(org, in.name)) throw Error::not_found(fmt::format("stack {}", in.name));
  guard(d, org, in.name);
  auto records = m.deployments(org, in.name);
  json current = nullptr;
  for (const auto& r : records) {
    if (r.status == kyv_core::stack::deployments::Status::Done) {
      current = r.id;
      break;
    }
  }
  std::uint64_t limit = std::min(in.limit.value_or(kDeploymentsShown), kMostDeploymentsShown);
  json list = json::array();
  for (const auto& r : records) {
    if (list.size() >= limit) break;
    list.push_back(json::parse(r.summary().dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  return {{"current", current}, {"deployments", std::move(list)}};
}

json stack_deployment_get(const Daemon& d, const DeploymentGetArgs& in) {
  auto org = kyv_core::org::OrgId::parse(in.org.value_or("default"));
  kyv_core::stack::validate_stack_name(in.name);
  const auto& m = meta(d);
  // The stack before its deployment: a missing stack is not a missing id.
  if (!deployed(d, org, in.name) && !m.exists(org, in.name)) throw Error::not_found(fmt::format("stack {}", in.name));
  guard(d, org, in.name);
  auto r = m.deployment(org, in.name, in.id);
  json out = json::parse(r.summary().dump(-1, ' ', false, json::error_handler_t::replace));
  out["finished"] = kyv_core::stack::deployments::is_final(r.status);
  out["source"] = r.source;
  out["env"] = r.env;
  json domains = json::object();
  for (const auto& [service, list] : r.domains) domains[service] = rec::to_json_value(list);
  out["domains"] = std::move(domains);
  out["log"] = r.log();
  json events = json::array();
  for (const auto& e : r.events) {
    json row = {{"at", e.at}, {"level", e.level}, {"message", e.message}};
    if (!e.service.empty()) row["service"] = e.service;
    events.push_back(std::move(row));
  }
  out["events"] = std::move(events);
  json failed = json::object();
  for (const auto& [service, attempt] : r.failed_attempts) {
    failed[service] = json::parse(attempt.to_json().dump(-1, ' ', false, json::error_handler_t::replace));
  }
  out["failed_attempts"] = std::move(failed);
  return out;
}

}  // namespace

void register_tools(mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  add_tool(r, kStackEnvGet,
           {"Get a stack's environment",
            "A compose stack's environment as .env text (KEY=value lines, comments kept): the variables its compose "
            "file's ${VAR} resolves against at each deploy. Secret references read KEY=${{secret.NAME}}; their "
            "values are never shown.",
            Hints::read()},
           [d](StackNamed in, const Caller&) { return stack_env_get(*d, in); });
  add_tool(r, kStackEnvSet,
           {"Set a stack's environment",
            "Replace a compose stack's environment with .env text: KEY=value lines (quotes and # comments as in "
            "docker compose; comments are kept), KEY=${{secret.NAME}} for an org secret. The daemon resolves the "
            "compose file's ${VAR} against it at every deploy (a deploy's `vars` win). A secret variable may only "
            "be the whole value of a service's environment variable (`KEY: ${VAR}`), where it is delivered as the "
            "secret; anywhere else the deploy is refused, so a value never enters the stored file. A stack not yet "
            "deployed may have one, for its first deploy. Takes effect at the next deploy (deploy=true redeploys "
            "the stack's file now, answering its changes, `deployment` and `reused_secrets` as stack_deploy does).",
            Hints::write()},
           [d](EnvSetArgs in, const Caller& caller) { return stack_env_set(*d, in, caller); });
  add_tool(r, kStackDomainsGet,
           {"Get a stack's domains",
            "A compose stack's domains per service: {services: {SERVICE: {managed, file}}}. `managed` are the "
            "stack's own domain records (stack_domains_set; the web UI's Domains tab edits them), `file` the ones "
            "its compose file gives under `domains:` (change those in the file). Each is [{host, path?, port?, "
            "https?, redirect?, strip_prefix?, www_redirect?}]. A deploy serves both.",
            Hints::read()},
           [d](StackNamed in, const Caller&) { return stack_domains_get(*d, in); });
  add_tool(r, kStackDomainsSet,
           {"Set a service's domains",
            "Replace the managed domains of one service of a compose stack: domain records kept beside its compose "
            "file (which is not changed) and merged into the service at each deploy. Same shape as an app's "
            "domains. A hostname the file already gives a service, or given twice, is refused. Takes effect at the "
            "next deploy (deploy=true redeploys the stack's file now, answering its changes, `deployment` and "
            "`reused_secrets` as stack_deploy does; a domain change replaces no instance). Answers the stack's "
            "domains as stack_domains_get does.",
            Hints::write()},
           [d](DomainsSetArgs in, const Caller& caller) { return stack_domains_set(*d, in, caller); });
  stack_deployments_tool(r, d);
  stack_deployment_get_tool(r, d);
}

void stack_deployments_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  add_tool(r, kStackDeployments,
           {"List a stack's deployments",
            "A compose stack's deployments, newest first (the last 30 are kept): id, trigger (manual: the local "
            "CLI; api), action (deploy, rollback, env, domains), actor, status (deploying, done, failed, "
            "superseded), rollback_of, services (the ones it created, changed, scaled or removed), reused_secrets "
            "(only when there are some: `file:`/`environment:` secrets given no value that deployed the value an "
            "earlier deploy stored), error, created_at, started_at, finished_at (unix seconds). `current` is the "
            "newest that finished done. stack_deployment_get has one's file and log.",
            Hints::read()},
           [d](DeploymentsArgs in, const Caller&) { return stack_deployments(*d, in); });
}

void stack_deployment_get_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  add_tool(r, kStackDeploymentGet,
           {"A stack deployment",
            "One deployment of a compose stack: its record (as stack_deployments lists it), the compose text it "
            "deployed (`source`, as stack_export gave it), the stack's environment (`env`, secret references only) "
            "and managed domains (`domains`) at the time, and its log: the stack's events while it ran, as "
            "`events` [{at (unix ms), level, service, message}] and as `log` text, and `failed_attempts`: per "
            "service, the last replica that failed to come up while it ran, with its last output (at most 200 "
            "lines, 32 KiB). Poll until `finished`. stack_rollback with `to` deploys it again.",
            Hints::read()},
           [d](DeploymentGetArgs in, const Caller&) { return stack_deployment_get(*d, in); });
}

}  // namespace kyv_daemon::daemon::tools::stack_settings
