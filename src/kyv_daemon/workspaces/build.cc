/*
 * Turns a workspace record into a running machine. For a new record place_home settles where the
 * home lives, a host folder or a pool volume; build then prepares that home, describes the machine
 * as a JSON document, reads it into a sandbox spec and has it created or converged. The user is
 * made inside only once the machine is ready, and the credentials are delivered last. Progress
 * goes into the caller's notes, and a failing step throws, leaving what earlier steps made in
 * place.
 */
#include "kyv_daemon/workspaces/build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/org/homes.h"
#include "kyv_core/org/info.h"
#include "kyv_core/record.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/text.h"
#include "kyv_core/volume.h"
#include "kyv_daemon/workspaces.h"

namespace kyv_daemon::daemon::workspaces {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;

// Can run again on a prepared machine: an existing user is left alone, and /etc/skel is copied
// only into an empty home, so a kept home is not overwritten. An empty third argument makes
// ${id:+...} vanish, and the system picks the uid. adduser serves images without useradd. The last
// chown covers the home folder itself, not the files in it.
const char* const kUserScript =
    "set -e\n"
    "u=\"$1\"; h=\"$2\"; id=\"$3\"\n"
    "if ! id -u \"$u\" >/dev/null 2>&1; then\n"
    "  if command -v useradd >/dev/null 2>&1; then\n"
    "    useradd ${id:+-u \"$id\"} -M -d \"$h\" -s /bin/bash \"$u\" 2>/dev/null || useradd ${id:+-u \"$id\"} -M -d \"$h\" \"$u\"\n"
    "  else\n"
    "    adduser ${id:+-u \"$id\"} -D -H -h \"$h\" \"$u\"\n"
    "  fi\n"
    "fi\n"
    "mkdir -p \"$h\"\n"
    "if [ -z \"$(ls -A \"$h\" 2>/dev/null)\" ] && [ -d /etc/skel ]; then\n"
    "  cp -rT /etc/skel \"$h\"\n"
    "  chown -R \"$u\": \"$h\"\n"
    "fi\n"
    "chown \"$u\": \"$h\"\n";

namespace {

// Whether `path` lies under `dir`, whole components compared.
bool under(const std::filesystem::path& path, const std::filesystem::path& dir) {
  // Both paths are normalized as text before the walk. Comparing components rather than characters
  // keeps /srv/acme2/dev from counting as under /srv/acme.
  auto p = path.lexically_normal();
  auto d = dir.lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (di->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

std::string inside_default_message(const std::filesystem::path& root, const OrgId& org) {
  return fmt::format(
      "workspace home cannot have a host-folder home: {} lies inside the default workspace's home; pick another name",
      workspace::host_home(root, org, "home").string());
}

}  // namespace

std::string pool(const kyv_core::client::Client& oc) {
  try {
    auto profile = oc.get("/1.0/profiles/default");
    const json* p = &profile;
    // Walks devices, root, pool one key at a time. A level that is missing or not an object ends
    // the walk with null, and the host's choice is used.
    for (const char* k : {"devices", "root", "pool"}) {
      if (!p->is_object() || !p->contains(k)) {
        p = nullptr;
        break;
      }
      p = &(*p)[k];
    }
    if (p && p->is_string()) return p->get<std::string>();
  } catch (const Error&) {
    // The host's choice below.
  }
  return kyv_core::sandbox::host_facts(oc).pick_pool(std::nullopt);
}

// A record without a pool follows the org's default as it is now, which may differ between calls.
std::string home_pool_of(const workspace::Workspace& w, const kyv_core::client::Client& oc) {
  return w.pool ? *w.pool : pool(oc);
}

std::string pool_driver(const kyv_core::client::Client& client, std::string_view name) {
  json p;
  try {
    p = client.get(fmt::format("/1.0/storage-pools/{}", kyv_core::client::encode_query(name)));
  } catch (const Error& e) {
    if (e.is_not_found()) throw Error::not_found(fmt::format("storage pool {}", name));
    throw;
  }
  // An empty string means the pool exists but names no driver; a missing pool has thrown above.
  return p.is_object() && p.contains("driver") && p["driver"].is_string() ? p["driver"].get<std::string>() : "";
}

void check_host_home(const Workspaces& ws, const OrgId& org, const workspace::Workspace& w) {
  if (!w.home_bind) return;
  // Only the default folder for the name "home" is refused. A workspace of that name may still use
  // a folder elsewhere.
  if (ws.home_root() && w.name == "home" &&
      std::filesystem::path(*w.home_bind).lexically_normal() == workspace::host_home(*ws.home_root(), org, "home")) {
    throw Error::invalid(inside_default_message(*ws.home_root(), org));
  }
  if (::getuid() == 0) {
    throw Error::invalid(fmt::format(
        "home {}: kyv serve runs as root, so a host folder would be mapped to root inside the workspace; run kyv "
        "serve as an ordinary user, or use a volume home",
        *w.home_bind));
  }
}

void build(Workspaces& ws, const OrgId& org, const workspace::Workspace& record, std::vector<std::string>& notes) {
  // Checked before anything is created, so a refused record leaves no volume or folder behind.
  check_host_home(ws, org, record);
  // oc is the org's own client, used for its volumes and machine. The org's record and its allowed
  // home folders go through the daemon's client instead.
  const auto oc = kyv_core::org::client(ws.client(), org);
  const std::string the_pool = record.pool ? *record.pool : pool(oc);
  const std::string home = record.home_dir();
  if (!record.home_bind) {
    const std::string volume = record.home_volume(org);
    // The note is added only when ensure reports true, so a later build over the same volume says
    // nothing of it.
    if (kyv_core::volume::ensure(oc, the_pool, volume, {{"size", record.home_size}})) {
      notes.push_back(fmt::format("home volume {} ({}) created", volume, record.home_size));
    }
  } else {
    const std::string& path = *record.home_bind;
    if (path.empty() || path.front() != '/') throw Error::invalid(fmt::format("home {}: an absolute host path", path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      std::error_code ec;
      std::filesystem::create_directories(path, ec);
      if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
      // create_directories leaves the mode to the umask, so the new folder is set to 0750
      // outright: full for the owner, read and enter for the group, nothing for others. A folder
      // that was already there keeps its mode.
      if (::chmod(path.c_str(), 0750) != 0) throw Error::io(kyv_core::error::IoError::from_errno(errno));
      notes.push_back(fmt::format("home folder {} created", path));
    }
    std::string allowed = path;
    if (ws.home_root()) {
      const auto org_dir = *ws.home_root() / org.str();
      // A home below the org's own directory widens the permission to that directory. With root
      // /srv/homes and org acme, /srv/homes/acme/dev allows /srv/homes/acme, which covers the
      // org's other homes there too. A folder elsewhere is allowed by itself.
      if (under(path, org_dir)) allowed = org_dir.lexically_normal().string();
    }
    kyv_core::org::homes::allow_home(ws.client(), org, allowed);
  }

  workspace::Workspace w = record;
  // In a project with a disk limit incus wants a size on the root disk, so a missing one becomes
  // 20GiB. It is set on the copy alone: the caller's record still shows that no size was chosen.
  if (!w.root_size && project_has_disk_limit(ws.client(), org)) w.root_size = "20GiB";

  json labels = {{"kyv.workspace", w.name}, {"kyv.owner", w.created_by}};
  for (const auto& [k, v] : w.labels) labels[k] = v;
  json doc = {{"container_name", w.name},
              {"image", w.image},
              {"user", w.user},
              {"working_dir", home},
              {"labels", labels},
              {"raw_config", {{"boot.autostart", "true"}}}};
  if (w.cpus) doc["cpus"] = std::to_string(*w.cpus);
  if (w.memory) doc["mem_limit"] = *w.memory;
  if (w.root_size) doc["raw_devices"] = {{"root", {{"size", *w.root_size}}}};
  if (w.home_bind) {
    // The daemon's own ids on both sides: the user owns its folder on the
    // host and in the guest alike, whatever uid the daemon runs as.
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    doc["idmap"] = {{"mode", "auto"}, {"host_uid", uid}, {"host_gid", gid}, {"guest_uid", uid}, {"guest_gid", gid}};
    doc["volumes"] = json::array({{{"type", "bind"}, {"source", *w.home_bind}, {"target", home}}});
  } else {
    // Names the pool resolved at the top, the same one the volume was ensured in. Resolving it
    // again here could give another answer if the profile changed in between.
    doc["volumes"] = json::array(
        {{{"type", "volume"}, {"source", w.home_volume(org)}, {"target", home}, {"pool", the_pool}}});
  }
  kyv_core::spec::SandboxSpec spec;
  try {
    // Reading the document through the record table applies the spec's own checks, and a failure
    // is reported as invalid input with a prefix that says where it came from.
    spec = kyv_core::record::from_json_value<kyv_core::spec::SandboxSpec>(doc);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("workspace spec: {}", e.message()));
  }
  spec.allow_kyv_labels = true;
  try {
    if (kyv_core::org::get(ws.client(), org).allow_nesting) {
      for (const char* k :
           {"security.nesting", "security.syscalls.intercept.mknod", "security.syscalls.intercept.setxattr"}) {
        spec.raw_config[k] = "true";
      }
      spec.allow_nesting = true;
    }
  } catch (const Error&) {
    // An org that cannot be read gets no nesting.
  }

  kyv_core::sandbox::EnsureOptions options;
  options.lock_wait = std::chrono::seconds(900);
  options.prune_devices = false;
  // The user script below runs inside the machine, so the call has to wait until it is ready.
  options.wait_ready = true;
  kyv_core::sandbox::Sandbox::connect_or_create_with_base(oc, spec, {}, std::filesystem::temp_directory_path(),
                                                          options,
                                                          [&notes](std::string_view line) { notes.emplace_back(line); });

  // root exists in the guest already and needs no account or home made for it.
  if (w.user != "root") {
    auto box = kyv_core::sandbox::Sandbox::get(oc, w.name);
    kyv_core::exec::ExecOptions opts;
    opts.timeout = std::chrono::seconds(120);
    // With a host folder the new user gets the daemon's uid, the one the idmap above ties to the
    // folder's owner. A volume home has no host owner to match, so the uid stays empty.
    const std::string uid = w.home_bind ? std::to_string(::getuid()) : "";
    // The second "sh" fills $0, so the user, home and uid arrive as $1, $2 and $3. They travel as
    // arguments and are not pasted into the script text.
    auto out = box.exec_with(std::vector<std::string>{"sh", "-c", kUserScript, "sh", w.user, home, uid}, opts);
    if (out.exit_code != 0) {
      throw Error::invalid(fmt::format("could not prepare user {} in {}: {}", w.user, w.name,
                                       kyv_core::text::trim(kyv_core::text::lossy_utf8(out.stderr))));
    }
  }
  ws.deliver(org, w, notes);
}

}  // namespace kyv_daemon::daemon::workspaces

namespace kyv_daemon::daemon::workspaces::create {

// Leaves the record with either home_bind or pool set. A folder the caller already chose is kept
// as it is, and neither the settings nor the pools are looked at.
void place_home(const Workspaces& ws, const OrgId& org, const workspace::Settings& settings, workspace::Workspace& w) {
  if (w.home_bind) return;
  // Without an org setting, a daemon that has a home root uses host folders and one without uses
  // volumes.
  const bool host = settings.home_kind ? *settings.home_kind == "host" : ws.home_root().has_value();
  if (host) {
    if (!ws.home_root()) {
      throw Error::invalid("org setting home_kind is host, but kyv serve has no --workspace-home-root");
    }
    if (w.name == "home") throw Error::invalid(inside_default_message(*ws.home_root(), org));
    w.home_bind = workspace::host_home(*ws.home_root(), org, w.name).string();
    return;
  }
  // The pool setting is read from the store here, not taken from the settings passed in.
  const auto fresh = ws.store().settings(org);
  const auto oc = kyv_core::org::client(ws.client(), org);
  std::optional<std::string> named = fresh.home_pool ? fresh.home_pool : ws.workspace_pool();
  if (named) {
    try {
      // Called only for its errors: a pool that is missing or cannot be read is refused now,
      // before the record names it. The driver itself is not used.
      pool_driver(oc, *named);
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("workspace home pool {}: {}", *named, e.message()));
    }
    w.pool = *named;
  } else {
    // Even the default is written into the record, so home_pool_of keeps finding this pool if the
    // org's default changes later.
    w.pool = pool(oc);
  }
}

}  // namespace kyv_daemon::daemon::workspaces::create
