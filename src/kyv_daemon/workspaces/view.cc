#include "kyv_daemon/workspaces/view.h"

#include <cmath>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/org/info.h"
#include "kyv_core/record.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/volume.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspaces/build.h"
#include "kyv_daemon/workspaces/images.h"
#include "kyv_daemon/workspaces/rules.h"

namespace kyv_daemon::daemon::workspaces {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;

namespace {

bool lower_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

json number_or_null(std::optional<float> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return static_cast<double>(*v);
}

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json config_value(const std::optional<kyv_core::sandbox::SandboxInfo>& info, const char* key) {
  if (!info) return nullptr;
  auto it = info->config.find(key);
  return it == info->config.end() ? json(nullptr) : json(it->second);
}

}  // namespace

json view(const Daemon& d, const OrgId& org, const workspace::Workspace& w, bool detail) {
  auto& ws = *d.workspaces;
  const auto oc = kyv_core::org::client(ws.client(), org);
  const std::string project = "kyv-" + org.str();
  const std::string ikey = key(project, w.name);

  std::optional<kyv_core::sandbox::SandboxInfo> info;
  try {
    info = kyv_core::sandbox::Sandbox::get(oc, w.name).info();
  } catch (const Error&) {
    info.reset();
  }
  const bool running = info && lower_equals(info->status, "running");

  std::optional<kyv_core::metrics::InstanceSample> sample;
  std::size_t sandboxes = 0;
  if (d.controller) {
    auto snap = d.controller->snapshot();
    if (auto it = snap.instances.find(ikey); it != snap.instances.end()) sample = it->second;
    for (const auto& [k, s] : snap.instances) {
      if (s.project == project && workspace::kind_of(s.labels) == "sandbox") ++sandboxes;
    }
  }

  json home;
  if (w.home_bind) {
    home = {{"bind", *w.home_bind},
            {"path", w.home_dir()},
            {"host_root", ws.home_root() ? json(ws.home_root()->string()) : json(nullptr)}};
  } else {
    std::optional<std::string> p;
    try {
      p = home_pool_of(w, oc);
    } catch (const Error&) {
      p.reset();
    }
    json driver = nullptr;
    json cow = nullptr;
    bool exists = false;
    std::string size = w.home_size;
    if (p) {
      try {
        const std::string dr = pool_driver(ws.client(), *p);
        driver = dr;
        cow = dr == "btrfs" || dr == "zfs" || dr == "lvm" || dr == "ceph";
      } catch (const Error&) {
        driver = nullptr;
      }
      try {
        if (auto vol = kyv_core::volume::get(oc, *p, w.home_volume(org))) {
          exists = true;
          if (auto it = vol->config.find("size"); it != vol->config.end()) size = it->second;
        }
      } catch (const Error&) {
        exists = false;
      }
    }
    home = {{"volume", w.home_volume(org)}, {"pool", opt(p)}, {"driver", driver}, {"cow", cow},
            {"path", w.home_dir()},         {"size", size},   {"exists", exists}};
  }

  const auto used = ws.last_used(org, w.name);
  const auto url = ws.bridge_url(org);

  json out = kyv_core::record::to_json_value(w);
  out.erase("token");
  out["org"] = org.str();
  out["home_dir"] = w.home_dir();
  if (info) {
    out["instance"] = {{"created_at", info->created_at},
                       {"ip", sample ? opt(sample->ip) : json(nullptr)},
                       {"name", info->name},
                       {"status", info->status},
                       {"type", info->type}};
  } else {
    out["instance"] = nullptr;
  }
  out["status"] = info ? info->status : "Missing";
  json history = json::array();
  if (sample) {
    for (float v : sample->cpu_history) history.push_back(std::isfinite(v) ? json(static_cast<double>(v)) : json(nullptr));
  }
  out["resources"] = {{"cpu_pct", sample ? number_or_null(sample->cpu_pct) : json(nullptr)},
                      {"cpu_history", history},
                      {"mem_bytes", sample ? opt(sample->mem_bytes) : json(nullptr)},
                      {"disk_bytes", sample ? opt(sample->disk_bytes) : json(nullptr)},
                      {"cpus", config_value(info, "limits.cpu")},
                      {"memory", config_value(info, "limits.memory")}};
  out["home"] = std::move(home);
  if (detail) {
    out["sessions"] = ws.sessions(org, w, running).to_json();
  } else {
    out["sessions"] = {{"terminals", ws.terminals(project, w.name)}};
  }
  const auto seen = ws.last_seen(project, w.name);
  if (used && seen) {
    out["last_activity"] = std::max(*used, *seen);
  } else if (used || seen) {
    out["last_activity"] = used ? *used : *seen;
  } else {
    out["last_activity"] = nullptr;
  }
  if (w.token) {
    out["token"] = {{"created_at", w.token->created_at},
                    {"id", w.token->id},
                    {"last_used", opt(used)},
                    {"path", "/run/kyv/token"},
                    {"role", kyv_server::auth::role::name(w.token_role)}};
  } else {
    out["token"] = nullptr;
  }
  out["connect"] = {{"env", json::array({"KYV_URL", "KYV_ORG", "KYV_TOKEN", "KYV_WORKSPACE"})},
                    {"mcp_url", url ? json(fmt::format("{}/orgs/{}/mcp", *url, org.str())) : json(nullptr)},
                    {"org", org.str()},
                    {"token_path", "/run/kyv/token"},
                    {"url", opt(url)},
                    {"user", w.user}};
  out["sandboxes"] = sandboxes;
  bool allowed = false;
  try {
    allowed = kyv_core::org::get(ws.client(), org).allow_nesting;
  } catch (const Error&) {
    allowed = false;
  }
  out["nesting"] = {
      {"active", info && info->config.contains("security.nesting") && info->config.at("security.nesting") == "true"},
      {"allowed", allowed},
      {"warning", allowed ? json("Nesting allowed: this workspace can run Docker; more of the host kernel is exposed.")
                          : json(nullptr)}};
  return out;
}

json workspace_get(const Daemon& d, const WorkspaceArgs& a) {
  const OrgId org = daemon::arg_org(a.org);
  const auto& store = d.workspaces->store();
  // Without a name and a workspace the answer offers the creation.
  std::optional<workspace::Workspace> w;
  if (a.name || !store.list(org).empty()) w = store.get(org, resolve_name(store, org, a.name));
  json create = w ? json(nullptr) : images::create_options(*d.workspaces, org);
  const auto settings = store.settings(org);
  return {{"org", org.str()},
          {"settings", kyv_core::record::to_json_value(settings)},
          {"workspace", w ? view(d, org, *w, true) : json(nullptr)},
          {"create", std::move(create)}};
}

json workspace_list(const Daemon& d, const OrgArgs& a) {
  const OrgId org = daemon::arg_org(a.org);
  const auto& store = d.workspaces->store();
  json list = json::array();
  for (const auto& w : store.list(org)) list.push_back(view(d, org, w, false));
  const auto settings = store.settings(org);
  return {{"org", org.str()}, {"settings", kyv_core::record::to_json_value(settings)}, {"workspaces", std::move(list)}};
}

}  // namespace kyv_daemon::daemon::workspaces
