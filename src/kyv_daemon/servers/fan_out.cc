#include "kyv_daemon/servers/fan_out.h"

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_daemon/authorize.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/merge.h"
#include "kyv_server/servers/wire.h"

namespace kyv_daemon::daemon::servers {

namespace {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::servers::Servers;
using nlohmann::json;
namespace merge = kyv_server::servers::merge;
namespace wire = kyv_server::servers::wire;
namespace health = kyv_server::servers::health;

struct Asked {
  std::string server;
  merge::Outcome outcome = std::string("panicked");
};

bool any_visible(const OrgSet& visible, const std::vector<OrgId>& placed) {
  for (const auto& o : placed) {
    if (visible.contains(o)) return true;
  }
  return false;
}

bool placed_here(const std::vector<OrgId>& placed, std::string_view org) {
  for (const auto& o : placed) {
    if (o.str() == org) return true;
  }
  return false;
}

// The org an item of a listing belongs to: its `org`, else the org of its
// incus project ("kyv-<org>").
std::optional<std::string> item_org(const json& item) {
  if (!item.is_object()) return std::nullopt;
  if (auto it = item.find("org"); it != item.end() && it->is_string()) return it->get<std::string>();
  if (auto it = item.find("project"); it != item.end() && it->is_string()) {
    const std::string& p = it->get_ref<const std::string&>();
    if (p.starts_with("kyv-")) return p.substr(4);
  }
  return std::nullopt;
}

// Keeps the items of `key` that belong to the orgs placed on the server.
void keep_placed(json& answer, const char* key, const std::vector<OrgId>& placed) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_array()) return;
  json kept = json::array();
  for (auto& item : *it) {
    auto org = item_org(item);
    if (org && placed_here(placed, *org)) kept.push_back(std::move(item));
  }
  *it = std::move(kept);
}

std::size_t member_count(const Daemon& d, const OrgId& org) {
  if (!d.auth) return 0;
  try {
    return d.auth->list_members(org).size();
  } catch (const std::exception&) {
    return 0;
  }
}

// A server's answer cut down to what this control plane placed there: a
// server may still hold orgs the control plane has forgotten.
void trim(const Daemon& d, const std::string& tool, const std::string& server, json& answer) {
  if (!answer.is_object()) return;
  const std::vector<OrgId> placed = d.servers->orgs_on(server);
  if (tool == "org_list") {
    auto it = answer.find("orgs");
    if (it == answer.end() || !it->is_array()) return;
    json kept = json::array();
    for (auto& item : *it) {
      if (!item.is_object()) continue;
      auto name = item.find("name");
      if (name == item.end() || !name->is_string() || !placed_here(placed, name->get_ref<const std::string&>())) {
        continue;
      }
      if (OrgId::valid(name->get_ref<const std::string&>())) {
        const OrgId org = OrgId::parse(name->get_ref<const std::string&>());
        item["members"] = member_count(d, org);
        item["placement"] = placement_view(d.servers.get(), org);
      }
      kept.push_back(std::move(item));
    }
    *it = std::move(kept);
  } else if (tool == "stack_list" || tool == "overview") {
    keep_placed(answer, "stacks", placed);
    keep_placed(answer, "sandboxes", placed);
  }
}

void ask(const Servers& fleet, const std::string& tool, const json& arguments, const wire::Assertion& assertion,
         const std::optional<std::string>& request_id, Asked& out) {
  try {
    if (fleet.health(out.server).state == health::State::Unreachable) {
      out.outcome = std::string("unreachable");
      return;
    }
    const auto client = fleet.client(out.server);
    out.outcome = client.call(tool, arguments, assertion, std::nullopt, request_id, kFanOutLimit);
  } catch (const Error& e) {
    out.outcome = e.message();
  } catch (...) {
    out.server.clear();
    out.outcome = std::string("panicked");
  }
}

}  // namespace

std::function<void(const std::string&)> fan_out_start_hook;

json fan_out(const Daemon& d, const kyv_server::server::mcp::Tool& tool, const json& arguments, const Caller& caller,
             const kyv_server::audit::Origin& origin) {
  json local = (*tool.handler)(arguments, caller);
  if (!d.servers) return local;

  const bool named = tool.name != "org_list" && arguments.is_object() && arguments.contains("org") &&
                     arguments["org"].is_string();
  // No server holds an org of a name no org can have: the local answer
  // (or its refusal, which the handler gave already) is the whole one.
  if (named && !OrgId::valid(arguments["org"].get_ref<const std::string&>())) return local;
  OrgSet visible;
  if (named) {
    visible = read_orgs(caller, arguments);
  } else {
    visible = visible_orgs(caller);
  }

  std::vector<Asked> asked;
  for (const auto& record : d.servers->records()) {
    if (visible.every || any_visible(visible, d.servers->orgs_on(record.name))) asked.push_back({record.name});
  }
  if (asked.empty()) return local;

  // Only callers the servers can tell apart are asserted to them: an
  // anonymous peer would arrive there as the control plane itself.
  std::optional<wire::Assertion> assertion;
  if (!caller.get<Caller::Unauthenticated>()) assertion = wire::Assertion::for_caller(caller);
  if (!assertion) throw Error::forbidden(fmt::format("{} cannot read servers", caller.text()));

  json sent = arguments;
  if (!named && sent.is_object()) sent.erase("org");

  {
    std::vector<std::jthread> threads;
    threads.reserve(asked.size());
    for (auto& a : asked) {
      try {
        if (fan_out_start_hook) fan_out_start_hook(a.server);
        threads.emplace_back([&d, &tool, &sent, &assertion, &origin, &a] {
          ask(*d.servers, tool.name, sent, *assertion, origin.request_id, a);
        });
      } catch (const std::system_error& e) {
        a.outcome = fmt::format("cannot start a thread: {}", e.code().message());
      }
    }
    // Leaving the scope joins every thread in the order it was started.
  }

  std::vector<std::pair<std::string, merge::Outcome>> answers;
  answers.reserve(asked.size());
  for (auto& a : asked) {
    if (auto* v = std::get_if<json>(&a.outcome)) trim(d, tool.name, a.server, *v);
    answers.emplace_back(std::move(a.server), std::move(a.outcome));
  }
  return merge::merge(tool.name, std::move(local), answers);
}

json placement_view(const Servers* fleet, const OrgId& org) {
  json local = {{"kind", "local"}, {"server", "local"}, {"isolation", "shared-kernel"}};
  if (!fleet) return local;
  std::optional<std::string> server;
  try {
    server = fleet->placement(org);
  } catch (const std::exception&) {
    return local;
  }
  if (!server) return local;
  try {
    const auto record = fleet->record(*server);
    if (record.vm) {
      const auto& vm = *record.vm;
      return {{"kind", "vm"},
              {"server", *server},
              {"isolation", "own-kernel"},
              {"vm",
               {{"cpus", vm.cpus},
                {"memory", vm.memory},
                {"disk", vm.disk},
                {"project", vm.project},
                {"instance", vm.instance}}}};
    }
  } catch (const std::exception&) {
  }
  return {{"kind", "server"}, {"server", *server}, {"isolation", "own-host"}};
}

}  // namespace kyv_daemon::daemon::servers
