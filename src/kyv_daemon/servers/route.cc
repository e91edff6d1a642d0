#include "kyv_daemon/servers/route.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/info.h"
#include "kyv_core/record/json.h"
#include "kyv_core/record/yaml.h"
#include "kyv_daemon/org_tools.h"
#include "kyv_daemon/server_tools.h"
#include "kyv_daemon/servers/fan_out.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/servers.h"

namespace kyv_daemon::daemon::servers {

namespace {

namespace mcp = kyv_server::server::mcp;
namespace vm = kyv_server::servers::vm;
namespace prov = kyv_server::servers::provision;
using kyv_core::error::Error;
using kyv_server::servers::Servers;
using nlohmann::json;

// Tools about the control plane itself: its accounts, audit, events,
// templates, registry and fleet view, whatever org they name.
constexpr std::array<std::string_view, 32> kControlPlane = {
    "events",          "whoami",          "audit_list",           "audit_verify",
    "token_list",      "token_create",    "token_revoke",         "registry_gc",
    "member_list",     "member_update",   "member_remove",        "ssh_key_add",
    "ssh_key_list",    "ssh_key_remove",  "session_list",         "session_revoke",
    "template_get",    "template_list",   "template_catalog_add", "template_catalog_list",
    "template_catalog_remove",            "invitation_list",      "invitation_create",
    "invitation_revoke",                  "agent_identity_set",   "agent_identity_list",
    "agent_identity_remove",              "notification_settings", "user_list",
    "user_update",     "server_status",   "host_monitor"};

constexpr std::array<std::string_view, 4> kListings = {"overview", "stack_list", "ingress_status", "org_list"};

// An agent narrows a platform admin on an org's own path to that org,
// where these platform tools are refused; they go to its plain path with
// the org in their arguments, which the agent checks is placed there.
std::optional<OrgId> path_org(std::string_view tool, const OrgId& org) {
  if (tool == "org_create" || tool == "org_update" || tool == "org_delete") return std::nullopt;
  return org;
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The org a call concerns: a string `org`, else "default".
std::string org_text(const json& arguments) {
  if (arguments.is_object()) {
    auto it = arguments.find("org");
    if (it != arguments.end() && it->is_string()) return it->get<std::string>();
  }
  return "default";
}

std::optional<OrgId> org_of(const json& arguments) {
  const std::string name = org_text(arguments);
  if (!OrgId::valid(name)) return std::nullopt;
  return OrgId::parse(name);
}

template <class F>
auto identity(F&& f) {
  try {
    return f();
  } catch (const kyv_server::auth::AuthError& e) {
    throw Error::invalid(e.message());
  }
}

std::size_t member_count(const Daemon& d, const OrgId& org) {
  if (!d.auth) return 0;
  try {
    return d.auth->list_members(org).size();
  } catch (const kyv_server::auth::AuthError&) {
    return 0;
  } catch (const Error&) {
    return 0;
  }
}

std::optional<std::string> request_id(const kyv_server::audit::Origin& origin) { return origin.request_id; }

std::string placement_text(const vm::Placement& p, const OrgId& org) {
  if (std::holds_alternative<vm::Local>(p)) return "local";
  if (const auto* s = std::get_if<vm::Server>(&p)) return s->name;
  return fmt::format("vm-{}", org.str());
}

json org_record(const Daemon& d, Servers& fleet, const mcp::Tool& tool, const json& arguments, const Caller& caller,
                const kyv_server::audit::Origin& origin, bool& routed) {
  routed = false;
  const auto org = org_of(arguments);
  if (!org) return nullptr;
  const std::optional<std::string> current = fleet.placement(*org);
  if (tool.name == "org_update" && arguments.is_object() &&
      (arguments.contains("server") || arguments.contains("placement"))) {
    const std::string wanted = placement_text(vm::placement(arguments), *org);
    const std::string now = current.value_or("local");
    if (wanted != now) {
      throw Error::invalid(fmt::format(
          "org {} runs on {}; moving an org is not supported (docs/concepts/placement.md#moving-an-org: remove its "
          "workloads, delete it, create it again where it should run, restore its data)",
          org->str(), now));
    }
  }
  if (!current) return nullptr;
  routed = true;
  const std::string& server = *current;
  std::vector<std::string> notes;
  json answer;
  try {
    json sent = without_server(arguments);
    if (sent.is_object()) sent["org"] = org->str();
    answer = fleet.call(server, tool.name, sent, caller, path_org(tool.name, *org), request_id(origin));
  } catch (const Error& e) {
    // A deletion that failed here after the server had deleted the org:
    // the retry finds it gone there and finishes this side.
    if (tool.name != "org_delete" || !e.is_not_found()) throw;
    answer = json{{"org", org->str()}, {"deleted", true}};
    notes.push_back(fmt::format("the server no longer had org {}; cleaned up here", org->str()));
  }
  if (tool.name != "org_delete") {
    if (answer.is_object()) {
      answer["server"] = server;
      answer["placement"] = placement_view(&fleet, *org);
      answer["members"] = member_count(d, *org);
    }
    return answer;
  }
  auto add_notes = [&] {
    if (notes.empty() || !answer.is_object()) return;
    json& list = answer["notes"];
    if (!list.is_array()) list = json::array();
    for (const auto& n : notes) list.push_back(n);
  };
  if (d.auth) identity([&] { return d.auth->delete_org(*org); });
  fleet.place(*org, std::nullopt);
  std::optional<kyv_server::servers::store::ServerRecord> record;
  try {
    record = fleet.record(server);
  } catch (const Error&) {
  }
  if (!record || !record->vm || record->vm->org != *org) {
    add_notes();
    return answer;
  }
  const bool delete_vm = arguments.is_object() && arguments.contains("delete_vm") &&
                         arguments["delete_vm"].is_boolean() && arguments["delete_vm"].get<bool>();
  if (delete_vm) {
    if (fleet.orgs_on(server).empty()) {
      server_tools::remove_server(d, fleet, server);
      if (answer.is_object()) answer["deleted_vm"] = record->vm->instance;
    }
  } else {
    notes.push_back(fmt::format("its VM {} keeps running as server {}: `kyv server rm {}` deletes it",
                                record->vm->instance, server, server));
  }
  add_notes();
  return answer;
}

json run_remote(Servers& fleet, const target::Remote& to, const mcp::Tool& tool, const json& arguments,
                const Caller& caller, const kyv_server::audit::Origin& origin) {
  return fleet.call(to.server, tool.name, remote_arguments(tool.name, arguments, caller), caller, to.org,
                    request_id(origin));
}

}  // namespace

Target decide(const Servers* fleet, std::string_view tool, const json& arguments) {
  if (!fleet) return target::Local{};
  if (tool == "secret_reencrypt" && arguments.is_object()) {
    auto it = arguments.find("all");
    if (it != arguments.end() && it->is_boolean() && it->get<bool>()) return target::Local{};
  }
  if (tool.starts_with("server_")) return target::Local{};
  if (among(kControlPlane, tool)) return target::Local{};
  if (tool == "org_get" || tool == "org_update" || tool == "org_delete") return target::OrgRecord{};
  if (tool == "org_create") {
    vm::Placement p;
    try {
      p = vm::placement(arguments);
    } catch (const Error&) {
      return target::Local{};  // the local org_create reports it
    }
    if (const auto* s = std::get_if<vm::Server>(&p)) return target::CreateOn{s->name};
    if (const auto* size = std::get_if<vm::VmSize>(&p)) return target::CreateVm{*size};
    return target::Local{};
  }
  if (among(kListings, tool)) return target::FanOut{};
  const auto org = org_of(arguments);
  if (!org) return target::Local{};
  const auto server = fleet->placement(*org);
  if (!server) return target::Local{};
  return target::Remote{*server, *org};
}

json remote_arguments(std::string_view tool, json arguments, const Caller& caller) {
  if (!arguments.is_object()) return arguments;
  if (tool == "stack_deploy") {
    if (auto it = arguments.find("file"); it != arguments.end()) {
      std::string text;
      try {
        text = kyv_core::record::yaml::print(kyv_core::record::json::from_value(*it));
      } catch (const Error& e) {
        throw Error::invalid(fmt::format("compose file: {}", e.message()));
      }
      std::string doubled;
      doubled.reserve(text.size());
      for (char c : text) {
        doubled += c;
        if (c == '$') doubled += '$';
      }
      arguments.erase(it);
      arguments["compose"] = std::move(doubled);
    }
  }
  if (caller.get<Caller::Local>() || caller.get<Caller::Superadmin>()) arguments.erase("base_dir");
  return arguments;
}

json without_server(const json& arguments) {
  json out = arguments;
  if (out.is_object()) {
    for (const char* key : {"server", "placement", "wait", "delete_vm"}) out.erase(key);
  }
  return out;
}

OrgId new_org(const kyv_core::client::Client& client, const Servers& fleet, const json& arguments) {
  const OrgId org = OrgId::parse(org_text(arguments));
  if (org == OrgId::default_org()) throw Error::invalid("the default org stays on the control plane");
  if (fleet.placement(org)) throw Error::already_exists(fmt::format("org {}", org.str()));
  try {
    kyv_core::org::get(client, org);
  } catch (const Error& e) {
    if (e.is_not_found()) return org;
    throw;
  }
  throw Error::already_exists(fmt::format("org {} (on this host)", org.str()));
}

json create_on(kyv_server::auth::AuthStore* auth, Servers& fleet, const std::string& server, const OrgId& org,
               const json& arguments, const Caller& caller, const std::optional<std::string>& request_id) {
  // Placing only an unplaced org: of two creations racing for one name,
  // the second touches no server.
  fleet.place(org, server, true);
  json answer;
  try {
    json sent = without_server(arguments);
    if (sent.is_object()) sent["org"] = org.str();
    answer = fleet.call(server, "org_create", sent, caller, path_org("org_create", org), request_id);
  } catch (const Error&) {
    try {
      fleet.place(org, std::nullopt);
    } catch (const Error&) {
    }
    throw;
  }
  if (auth) identity([&] { auth->ensure_org(org); });
  if (answer.is_object()) {
    answer["server"] = server;
    answer["placement"] = placement_view(&fleet, org);
  }
  return answer;
}

AddVm& vm_maker() {
  static AddVm maker = [](const Daemon& d, Servers& fleet, const OrgId& org, const vm::VmSize& size,
                          const prov::Provision& run) -> kyv_server::servers::store::ServerRecord {
    return fleet.add_vm(d.client, org, size, true, run);
  };
  return maker;
}

json create_on_server(const Daemon& d, const std::string& server, const json& arguments, const Caller& caller,
                      const std::optional<std::string>& request_id) {
  Servers& fleet = *d.servers;
  const OrgId org = new_org(d.client, fleet, arguments);
  fleet.record(server);
  return create_on(d.auth.get(), fleet, server, org, arguments, caller, request_id);
}

json create_vm(const std::shared_ptr<const Daemon>& daemon, const vm::VmSize& size, const json& arguments,
               const Caller& caller, const std::optional<std::string>& request_id) {
  const Daemon& d = *daemon;
  Servers& fleet = *d.servers;
  const OrgId org = new_org(d.client, fleet, arguments);
  (void)orgs::Settings::read(without_server(arguments)).options({});
  if (auto reason = vm::support(d.client)) {
    throw Error::invalid(fmt::format("a dedicated VM cannot be made here: {}", *reason));
  }
  const std::string name = fmt::format("vm-{}", org.str());
  std::optional<kyv_server::servers::store::ServerRecord> existing;
  try {
    existing = fleet.record(name);
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
  }
  if (existing && (!existing->vm || existing->vm->org != org)) {
    throw Error::already_exists_message(
        fmt::format("server {} exists and is not org {}'s dedicated VM", name, org.str()));
  }
  json request = without_server(arguments);
  if (request.is_object()) request["placement"] = {{"vm", size.to_json()}};
  prov::Provision run = fleet.runs().begin(prov::Provision::make(name, prov::Kind::Vm, org.str(), request));

  auto fleet_ref = d.servers;
  AddVm maker = vm_maker();
  auto work = [daemon, fleet_ref, run, org, size, caller, arguments, request_id, maker]() -> json {
    const auto record = maker(*daemon, *fleet_ref, org, size, run);
    run.step("org");
    run.log(fmt::format("creating org {} on server {}", org.str(), record.name));
    json answer = create_on(daemon->auth.get(), *fleet_ref, record.name, org, arguments, caller, request_id);
    run.log(fmt::format("org {} runs in its own VM", org.str()));
    return answer;
  };
  const bool background = arguments.is_object() && arguments.contains("wait") && arguments["wait"].is_boolean() &&
                          !arguments["wait"].get<bool>();
  if (background && d.provisions) {
    d.provisions->spawn(run, std::move(work));
    return {{"provision", run.view().to_json()}};
  }
  try {
    json answer = work();
    run.finish(answer);
    return answer;
  } catch (const Error& e) {
    run.finish(e.message());
    throw;
  }
}

RouteHook route(std::shared_ptr<const Daemon> d) {
  return mcp::hook<std::optional<mcp::CallResult>(const mcp::Tool&, const json&, const Caller&,
                                                  const kyv_server::audit::Origin&)>(
      [d](const mcp::Tool& tool, const json& arguments, const Caller& caller,
          const kyv_server::audit::Origin& origin) -> std::optional<mcp::CallResult> {
        if (!d->servers) return std::nullopt;
        Servers& fleet = *d->servers;
        try {
          const Target t = decide(&fleet, tool.name, arguments);
          if (std::holds_alternative<target::Local>(t)) return std::nullopt;
          if (std::holds_alternative<target::FanOut>(t)) return fan_out(*d, tool, arguments, caller, origin);
          if (const auto* on = std::get_if<target::CreateOn>(&t)) {
            return create_on_server(*d, on->server, arguments, caller, request_id(origin));
          }
          if (const auto* v = std::get_if<target::CreateVm>(&t)) {
            return create_vm(d, v->size, arguments, caller, request_id(origin));
          }
          if (const auto* r = std::get_if<target::Remote>(&t)) {
            return run_remote(fleet, *r, tool, arguments, caller, origin);
          }
          bool routed = false;
          json answer = org_record(*d, fleet, tool, arguments, caller, origin, routed);
          if (!routed) return std::nullopt;
          return answer;
        } catch (const Error& e) {
          return std::unexpected(e);
        } catch (const std::exception&) {
          return std::unexpected(Error::protocol(fmt::format("tool {} panicked", tool.name)));
        }
      });
}

}  // namespace kyv_daemon::daemon::servers
