#include "kyv_daemon/workspaces/update.h"

#include <chrono>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/record.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/workspaces/build.h"
#include "kyv_daemon/workspaces/create.h"
#include "kyv_daemon/workspaces/rules.h"
#include "kyv_daemon/workspaces/view.h"
#include "kyv_server/auth/bodies.h"

namespace kyv_daemon::daemon::workspaces {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::auth::Role;
using kyv_server::server::mcp::Caller;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kWait{120};

}  // namespace

json workspace_update(const Daemon& d, const UpdateArgs& a, const Caller& caller) {
  const OrgId org = daemon::arg_org(a.org);
  require(caller, org, Role::Admin, "changing a workspace");
  auto& ws = *d.workspaces;
  const std::string name = resolve_name(ws.store(), org, a.name);
  std::lock_guard lock(ws.record_lock());
  auto w = load(ws.store(), org, name);
  const bool resizes = (a.cpus && w.cpus != a.cpus) || (a.memory && w.memory != a.memory) ||
                       (a.root_size && w.root_size != a.root_size) || (a.home_size && w.home_size != *a.home_size);
  if (resizes) confirm(d, org, w, "Resizing", a.confirm);
  if (a.root_size) create::check_size("root_size", *a.root_size);
  if (a.home_size) create::check_size("home_size", *a.home_size);
  create::check_fields(a.env.value_or(std::map<std::string, std::string>{}),
                       a.secrets.value_or(std::vector<std::string>{}),
                       a.labels.value_or(std::map<std::string, std::string>{}));
  if (a.secrets) {
    for (const auto& s : *a.secrets) {
      try {
        ws.secrets()->inspect(org.str(), s);
      } catch (const Error& e) {
        throw Error::invalid(fmt::format("secret {}: {}", s, e.message()));
      }
    }
  }
  const auto oc = kyv_core::org::client(ws.client(), org);
  const std::string path = fmt::format("/1.0/instances/{}", kyv_core::client::encode_query(name));
  std::vector<std::string> changed;
  json config = json::object();
  if (a.cpus) {
    config["limits.cpu"] = std::to_string(*a.cpus);
    w.cpus = a.cpus;
    changed.emplace_back("cpus");
  }
  if (a.memory) {
    config["limits.memory"] = *a.memory;
    w.memory = a.memory;
    changed.emplace_back("memory");
  }
  if (a.labels) {
    for (const auto& [k, v] : w.labels) {
      if (!a.labels->contains(k)) config["user." + k] = "";
    }
    for (const auto& [k, v] : *a.labels) config["user." + k] = v;
    w.labels = *a.labels;
    changed.emplace_back("labels");
  }
  if (!config.empty()) {
    const json body = {{"config", config}};
    oc.mutate("PATCH", path, &body, fmt::format("update workspace {}", name), kWait);
  }
  if (a.root_size) {
    auto inst = oc.get(path);
    json root;
    if (inst.is_object() && inst.contains("devices") && inst["devices"].is_object() &&
        inst["devices"].contains("root") && inst["devices"]["root"].is_object()) {
      root = inst["devices"]["root"];
    } else {
      root = {{"type", "disk"}, {"path", "/"}, {"pool", pool(oc)}};
    }
    root["size"] = *a.root_size;
    const json body = {{"devices", {{"root", root}}}};
    oc.mutate("PATCH", path, &body, fmt::format("resize workspace {}'s root", name), kWait);
    w.root_size = a.root_size;
    changed.emplace_back("root_size");
  }
  if (a.home_size) {
    if (!w.home_bind) {
      const std::string p = home_pool_of(w, oc);
      const json body = {{"config", {{"size", *a.home_size}}}};
      oc.mutate("PATCH",
                fmt::format("/1.0/storage-pools/{}/volumes/custom/{}", kyv_core::client::encode_query(p),
                            kyv_core::client::encode_query(w.home_volume(org))),
                &body, fmt::format("resize workspace {}'s home", name), kWait);
    }
    w.home_size = *a.home_size;
    changed.emplace_back("home_size");
  }
  if (a.image) {
    const auto trimmed = kyv_core::text::trim(*a.image);
    if (trimmed.empty()) throw Error::invalid("image cannot be empty");
    w.image = std::string(trimmed);
    changed.emplace_back("image (takes effect on rebuild)");
  }
  if (a.env) {
    w.env = *a.env;
    changed.emplace_back("env");
  }
  if (a.secrets) {
    w.secrets = *a.secrets;
    changed.emplace_back("secrets");
  }
  bool reindex = false;
  if (a.token_role) {
    w.token_role = create::token_role(a.token_role);
    reindex = true;
    changed.emplace_back("token_role");
  }
  if (a.setup) {
    w.setup = create::check_setup(a.setup);
    if (!w.setup) w.setup_state.reset();
    changed.emplace_back("setup (runs on the next rebuild, or with workspace_setup_run)");
  }
  w.updated_at = kyv_core::stack::now_secs();
  ws.store().put(org, w);
  // Only once stored: a failed write leaves the token with its stored role.
  if (reindex) ws.index(org, w);
  if (a.env || a.secrets) {
    std::vector<std::string> notes;
    ws.deliver(org, w, notes);
  }
  std::string list;
  for (const auto& c : changed) list += (list.empty() ? "" : ", ") + c;
  ws.record(org, "workspace.updated", name, creator(caller), fmt::format("workspace {} changed: {}", name, list),
            {{"changed", changed}});
  json out = view(d, org, w, false);
  out["changed"] = changed;
  return out;
}

}  // namespace kyv_daemon::daemon::workspaces
