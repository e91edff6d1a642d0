#include "kyv_daemon/workspaces/create.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "kyv_apps/volume_backup.h"
#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/record.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"
#include "kyv_core/volume.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspaces/build.h"
#include "kyv_daemon/workspaces/images.h"
#include "kyv_daemon/workspaces/rules.h"
#include "kyv_daemon/workspaces/view.h"
#include "kyv_server/auth/bodies.h"

namespace kyv_daemon::daemon::workspaces::create {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::auth::Role;
using kyv_server::server::mcp::Caller;
using nlohmann::json;

namespace {

// The code point at `i` of valid UTF-8, advancing `i`; a stray byte is
// taken as itself.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  std::uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// AlreadyExists with the message as written.
Error exists(std::string message) { return Error(kyv_core::error::Remote{"already_exists", std::move(message), nullptr}); }

bool white(std::uint32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool has_white(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (white(next_code_point(s, i))) return true;
  }
  return false;
}

bool plain_secret_segment(std::string_view seg) {
  return !seg.empty() && seg.front() != '.' &&
         std::none_of(seg.begin(), seg.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

void check_size(std::string_view field, std::string_view text) {
  const bool ok = !text.empty() && text.size() <= 20 && text.front() >= '0' && text.front() <= '9' &&
                  std::all_of(text.begin(), text.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
                  });
  if (!ok) throw Error::invalid(fmt::format("{} {}: a size such as 20GiB or 512MiB", field, kyv_core::text::quote(text)));
}

Role token_role(std::optional<Role> role) {
  if (!role) return Role::Admin;
  if (*role == Role::Owner) throw Error::invalid("token_role: viewer, member or admin (an owner's reach is for people)");
  return *role;
}

void check_secret_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 128;
  if (ok && name.find('/') == std::string_view::npos) {
    ok = name.front() != '.';
  } else if (ok) {
    // A driver reference (vault/item/field): delivered as nested files, so
    // every segment must be a plain path component.
    std::size_t start = 0;
    while (ok) {
      const auto slash = name.find('/', start);
      const std::string_view seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      ok = plain_secret_segment(seg);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (!ok) throw Error::invalid(fmt::format("secret name {}", kyv_core::text::quote(name)));
}

void check_fields(const std::map<std::string, std::string>& env, const std::vector<std::string>& secrets,
                  const std::map<std::string, std::string>& labels) {
  for (const auto& [k, v] : env) workspace::check_env_name(k);
  for (const auto& s : secrets) check_secret_name(s);
  for (const auto& [k, v] : labels) {
    if (k.empty() || k.starts_with("kyv.") || has_white(k)) {
      throw Error::invalid(fmt::format("label {}: kyv.* labels are kyv's own", kyv_core::text::quote(k)));
    }
  }
}

std::optional<std::string> check_setup(const std::optional<std::string>& script) {
  if (!script) return std::nullopt;
  if (script->size() > 65536) throw Error::invalid(fmt::format("setup: {} bytes; at most 65536", script->size()));
  if (kyv_core::text::trim(*script).empty()) return std::nullopt;
  return script;
}

bool home_before(const Workspaces& ws, const OrgId& org, const workspace::Workspace& w) {
  if (w.home_bind) {
    struct stat st {};
    return ::stat(w.home_bind->c_str(), &st) == 0;
  }
  if (!w.pool) return true;
  return kyv_core::volume::get(kyv_core::org::client(ws.client(), org), *w.pool, w.home_volume(org)).has_value();
}

void start_if_stopped(const kyv_core::client::Client& oc, std::string_view name, std::vector<std::string>& notes) {
  std::optional<kyv_core::sandbox::Sandbox> box;
  try {
    box.emplace(kyv_core::sandbox::Sandbox::get(oc, name));
  } catch (const Error&) {
    return;
  }
  try {
    const auto status = box->info().status;
    if (status.size() == 7 && std::equal(status.begin(), status.end(), "running", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return;
    }
  } catch (const Error&) {
    // Unreadable: try the start.
  }
  try {
    box->start();
    notes.push_back(fmt::format("{} was not running: started", name));
  } catch (const Error& e) {
    notes.push_back(fmt::format("{} is not running and did not start: {}", name, e.message()));
  }
}

void schedule_home_snapshots(const Daemon& d, const OrgId& org, const workspace::Workspace& w,
                             std::vector<std::string>& notes) {
  if (w.home_bind || !w.pool) return;
  std::string driver;
  try {
    driver = pool_driver(d.workspaces->client(), *w.pool);
  } catch (const Error& e) {
    notes.push_back(fmt::format("pool {}: {}", *w.pool, e.message()));
    return;
  }
  if (driver == "btrfs" || driver == "ceph" || driver == "zfs" || driver == "lvm") {
    if (!d.volumes) {
      notes.push_back("home snapshot schedule not set: no volume backups service");
      return;
    }
    try {
      d.volumes->update(org, w.home_volume(org), json{{"schedule", "@hourly"}, {"keep", 24}});
      notes.push_back(fmt::format("home snapshots {}, keeping {} (pool {}, {})", "@hourly", 24, *w.pool, driver));
    } catch (const Error& e) {
      notes.push_back(fmt::format("home snapshot schedule not set: {}", e.message()));
    }
    return;
  }
  notes.push_back(fmt::format("no automatic home snapshots: pool {} is {}, where each snapshot is a full copy of the home",
                              *w.pool, driver));
}

void undo(Workspaces& ws, const OrgId& org, const workspace::Workspace& w, bool home_existed) {
  const auto oc = kyv_core::org::client(ws.client(), org);
  try {
    kyv_core::sandbox::Sandbox::remove(oc, w.name, true);
  } catch (const Error&) {
    // The instance may never have been made.
  }
  ws.store().remove(org, w.name);
  workspace::Workspace dropped = w;
  dropped.token.reset();
  ws.index(org, dropped);
  if (home_existed) return;
  if (w.home_bind) {
    std::error_code ec;
    std::filesystem::remove_all(*w.home_bind, ec);
  } else if (w.pool) {
    try {
      kyv_core::volume::remove(oc, *w.pool, w.home_volume(org));
    } catch (const Error&) {
      // Left behind; nothing else depends on it.
    }
  }
}

json workspace_create(const Daemon& d, const CreateArgs& a, const Caller& caller) {
  const OrgId org = daemon::arg_org(a.org);
  require(caller, org, Role::Admin, "creating a workspace");
  auto& ws = *d.workspaces;
  const auto oc = kyv_core::org::client(ws.client(), org);
  std::string image = a.image ? std::string(kyv_core::text::trim(*a.image)) : "";
  if (image.empty()) image = images::default_for(oc);
  const std::string name = a.name.value_or("workspace");
  workspace::check_name(name);
  // The record's file would be the org's settings file.
  if (name == "settings") throw Error::invalid("workspace name \"settings\" is reserved");
  const std::string user = a.user.value_or("dev");
  workspace::check_user(user);
  const std::string home_size = a.home_size.value_or("20GiB");
  check_size("home_size", home_size);
  if (a.root_size) check_size("root_size", *a.root_size);
  check_fields(a.env, a.secrets, a.labels);
  if (a.home_bind) {
    if (!caller.get<Caller::Local>() && !caller.get<Caller::Superadmin>()) {
      throw Error::forbidden("home_bind (a host directory as the home) is for superadmins");
    }
    if (a.home_bind->empty() || a.home_bind->front() != '/') {
      throw Error::invalid("home_bind must be an absolute host path");
    }
  }
  const std::uint64_t now = kyv_core::stack::now_secs();
  const auto setup = check_setup(a.setup);

  workspace::Workspace w;
  w.name = name;
  w.id = random_hex(8);
  w.image = image;
  w.user = user;
  w.cpus = a.cpus;
  w.memory = a.memory;
  w.root_size = a.root_size;
  w.home_size = home_size;
  w.env = a.env;
  w.secrets = a.secrets;
  w.labels = a.labels;
  w.token_role = token_role(a.token_role);
  w.home_bind = a.home_bind;
  w.created_at = now;
  w.created_by = creator(caller);
  w.updated_at = now;
  w.setup = setup;
  w.setup_state = workspace::setup_next(setup.has_value(), std::nullopt, {}, now);

  std::vector<std::string> notes;
  {
    std::lock_guard lock(ws.record_lock());
    const auto settings = ws.store().settings(org);
    const auto existing = ws.store().list(org);
    for (const auto& e : existing) {
      if (e.name == name) throw exists(fmt::format("org {} already has workspace {}", org.str(), name));
    }
    if (existing.size() >= settings.max_workspaces) {
      std::string names;
      for (const auto& e : existing) names += (names.empty() ? "" : ", ") + e.name;
      throw Error::invalid(fmt::format(
          "org {} has its workspace ({}); an org has {} (a platform admin can raise max_workspaces with "
          "workspace_settings)",
          org.str(), names, settings.max_workspaces));
    }
    bool taken = false;
    try {
      kyv_core::sandbox::Sandbox::get(oc, name);
      taken = true;
    } catch (const Error&) {
      taken = false;
    }
    if (taken) {
      throw exists(fmt::format("an instance named {} exists in org {}; pick another workspace name", name, org.str()));
    }
    for (const auto& s : w.secrets) {
      try {
        ws.secrets()->inspect(org.str(), s);
      } catch (const Error& e) {
        throw Error::invalid(fmt::format("secret {}: {}", s, e.message()));
      }
    }
    place_home(ws, org, settings, w);
    check_host_home(ws, org, w);
    if (!w.root_size && project_has_disk_limit(ws.client(), org)) w.root_size = "20GiB";

    const bool existed = home_before(ws, org, w);
    ws.mint(org, w);
    try {
      ws.store().put(org, w);
    } catch (const Error&) {
      // Nothing of the call stays: the fresh token leaves the index and its
      // file goes.
      workspace::Workspace dropped = w;
      dropped.token.reset();
      ws.index(org, dropped);
      std::error_code ec;
      std::filesystem::remove(ws.store().token_path(org, w.name), ec);
      throw;
    }
    try {
      build(ws, org, w, notes);
    } catch (const Error&) {
      undo(ws, org, w, existed);
      throw;
    }
    schedule_home_snapshots(d, org, w, notes);
    ws.ensure_bridge(org);
    try {
      std::vector<std::string> again;
      ws.deliver(org, w, again);
    } catch (const Error&) {
      // The build delivered already; the upkeep tries again.
    }
    const std::string role(kyv_server::auth::role::name(w.token_role));
    ws.record(org, "workspace.created", w.name, w.created_by, fmt::format("workspace {} created from {}", w.name, w.image),
              {{"image", w.image}, {"token_role", role}});
    start_if_stopped(oc, w.name, notes);
  }
  ws.kick_setup(org, w);
  json out = view(d, org, w, false);
  out["log"] = notes;
  out["message"] = fmt::format(
      "Workspace {} is running. Its token (role {}) is at {} inside it and in $KYV_TOKEN for login shells; it is never "
      "shown here.",
      w.name, kyv_server::auth::role::name(w.token_role), "/run/kyv/token");
  return out;
}

}  // namespace kyv_daemon::daemon::workspaces::create
