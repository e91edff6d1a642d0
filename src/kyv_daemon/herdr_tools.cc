// The workspace terminal tools over herdr's sessions.
#include <fmt/format.h>

#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/herdr.h"
#include "kyv_daemon/workspaces/rules.h"

namespace kyv_daemon::daemon::herdr {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using Json = nlohmann::json;

namespace {

struct TermArgs {
  OrgId org = OrgId::default_org();
  std::optional<std::string> name, session, rename;
  bool end = false;
};

TermArgs read_args(const Json& args) {
  TermArgs a;
  if (args.is_object() && args.contains("org") && args["org"].is_string()) a.org = OrgId::parse(args["org"].get<std::string>());
  if (args.is_null()) return a;
  if (!args.is_object()) throw Error::invalid("bad arguments: expected an object");
  for (auto it = args.begin(); it != args.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "end") {
      if (!v.is_boolean()) throw Error::invalid("bad arguments: end: expected a boolean");
      a.end = v.get<bool>();
      continue;
    }
    std::optional<std::string>* slot = k == "name" ? &a.name : k == "session" ? &a.session : k == "rename" ? &a.rename : nullptr;
    if (!slot && k != "org") {
      throw Error::invalid(fmt::format(
          "bad arguments: unknown field `{}`, expected one of `org`, `name`, `session`, `rename`, `end`", k));
    }
    if (v.is_null()) continue;
    if (!v.is_string()) throw Error::invalid(fmt::format("bad arguments: {}: expected a string", k));
    if (slot) *slot = v.get<std::string>();
  }
  return a;
}

struct Opened {
  workspace::Workspace w;
  kyv_core::client::Client client;
  bool running = false;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Opened open(const Daemon& d, const TermArgs& a, const kyv_server::server::mcp::Caller& caller) {
  workspaces::require(caller, a.org, kyv_server::auth::Role::Member, "the workspace's terminals");
  const auto& store = d.workspaces->store();
  std::string name = workspaces::resolve_name(store, a.org, a.name);
  auto w = store.get(a.org, name);
  if (!w) throw Error::not_found_message(fmt::format("org {} has no workspace {}", a.org.str(), name));
  bool running = false;
  try {
    auto status = workspaces::instance_status(d, a.org, *w);
    running = status && iequals(*status, "running");
  } catch (const Error&) {
    running = false;
  }
  return {std::move(*w), kyv_core::org::client(d.client, a.org), running};
}

}  // namespace

Json workspace_terminals(const Daemon& d, const Json& args, const kyv_server::server::mcp::Caller& caller) {
  auto o = open(d, read_args(args), caller);
  Json out = {{"name", o.w.name}, {"running", o.running}, {"mode", nullptr}, {"sessions", Json::array()}};
  if (!o.running) return out;
  Herdr h(o.client, o.w);
  auto version = h.version();
  if (!version) {
    out["mode"] = "shell";
    return out;
  }
  out["mode"] = "herdr";
  out["herdr"] = *version;
  out["herdr_workspace"] = std::string(kWebWorkspace);
  if (h.running()) {
    for (const auto& t : h.list()) out["sessions"].push_back(t.to_json());
  }
  return out;
}

Json workspace_terminal_update(const Daemon& d, const Json& args, const kyv_server::server::mcp::Caller& caller) {
  TermArgs a = read_args(args);
  auto o = open(d, a, caller);
  if (!a.session) throw Error::invalid("session is required");
  if (!o.running) throw Error::invalid(fmt::format("workspace {} is not running", o.w.name));
  Herdr h(o.client, o.w);
  if (!h.version()) {
    throw Error::invalid(
        "herdr is not installed in the workspace: its terminals are plain shells, which end when their tab closes");
  }
  if (a.end) return {{"name", o.w.name}, {"session", *a.session}, {"ended", h.end(*a.session)}};
  if (a.rename) {
    h.rename(*a.session, *a.rename);
    return {{"name", o.w.name}, {"session", *a.rename}, {"renamed_from", *a.session}};
  }
  throw Error::invalid("give rename or end: true");
}

}  // namespace kyv_daemon::daemon::herdr
