#include "kyv_daemon/workspaces/deliver.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_core/org/client.h"
#include "kyv_daemon/workspaces.h"

namespace kyv_daemon::daemon::workspaces {

using kyv_core::error::Error;
using kyv_core::org::OrgId;

namespace {

constexpr std::string_view kSecrets = "/run/kyv/secrets";

// The init pid of a running instance, none when it is missing or stopped.
std::optional<std::int64_t> running_pid(const kyv_core::client::Client& oc, std::string_view name) {
  nlohmann::json state;
  try {
    state = oc.get(fmt::format("/1.0/instances/{}/state", kyv_core::client::encode_query(name)));
  } catch (const Error& e) {
    if (e.is_not_found()) return std::nullopt;
    throw;
  }
  if (!state.is_object() || !state.contains("pid") || !state["pid"].is_number_integer()) return std::nullopt;
  const std::int64_t pid = state["pid"].get<std::int64_t>();
  if (pid < 1) return std::nullopt;
  return pid;
}

// The secrets directory and the parents of a nested name: root's, with the
// user's group, 0750.
void secret_dirs(const kyv_core::client::Client& oc, std::string_view instance, std::string_view name,
                 std::uint32_t gid) {
  oc.make_dir(instance, kSecrets, 0, gid, 0750);
  std::string path(kSecrets);
  std::size_t start = 0;
  for (auto slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', start)) {
    path += "/";
    path += name.substr(start, slash - start);
    oc.make_dir(instance, path, 0, gid, 0750);
    start = slash + 1;
  }
}

void write_secret(const kyv_core::client::Client& oc, std::string_view instance, std::string_view name,
                  std::string_view value, const kyv_core::exec::GuestUser& user) {
  secret_dirs(oc, instance, name, user.gid);
  oc.file_request(instance, fmt::format("{}/{}", kSecrets, name), value, user.uid, user.gid, 0400, "file");
}

}  // namespace

namespace secrets {

std::string outcome(std::string_view secret, const Pushed& result) {
  if (std::holds_alternative<Delivered>(result)) {
    return fmt::format(
        "delivered {}/{}; not restarted (a workspace restarts only with confirm): processes that read the old value keep it",
        kSecrets, secret);
  }
  if (std::holds_alternative<NotRunning>(result)) return "not running: gets the new value when it starts";
  return fmt::format("not delivered: {}; it gets the value when it next starts", std::get<Error>(result).message());
}

}  // namespace secrets

void Workspaces::deliver(const OrgId& org, const workspace::Workspace& w, std::vector<std::string>& /*notes*/) {
  const auto oc = kyv_core::org::client(client_, org);
  const auto pid = running_pid(oc, w.name);
  if (!pid) return;
  const auto user = kyv_core::exec::user::resolve_user(oc, w.name, w.user);
  oc.make_dir(w.name, "/run/kyv", 0, 0, 0755);
  if (auto token = read_token(org, w.name)) {
    oc.file_request(w.name, "/run/kyv/token", *token, user.uid, user.gid, 0400, "file");
  }
  if (!w.secrets.empty()) {
    oc.make_dir(w.name, kSecrets, 0, user.gid, 0750);
    for (const auto& name : w.secrets) {
      kyv_core::secrets::Secret s;
      try {
        s = secrets_->get(org.str(), name);
      } catch (const Error& e) {
        std::fputs(fmt::format("kyv serve: workspace {}/{}: secret {} not delivered: {}\n", org.str(), w.name, name,
                               e.message())
                       .c_str(),
                   stderr);
        continue;
      }
      write_secret(oc, w.name, name, s.value, user);
      saw(org, w.name, name, s.meta.version);
    }
  }
  oc.make_dir(w.name, "/etc/profile.d", 0, 0, 0755);
  oc.file_request(w.name, "/etc/profile.d/kyv.sh", workspace::profile(bridge_url(org), org, w), 0, 0, 0644, "file");
  std::lock_guard lock(delivered_mu_);
  delivered_.insert_or_assign(key("kyv-" + org.str(), w.name), *pid);
}

std::optional<std::int64_t> Workspaces::delivered(std::string_view k) const {
  std::lock_guard lock(delivered_mu_);
  if (auto it = delivered_.find(k); it != delivered_.end()) return it->second;
  return std::nullopt;
}

secrets::Pushed Workspaces::push_secret(const OrgId& org, const workspace::Workspace& w, std::string_view secret) {
  try {
    const auto oc = kyv_core::org::client(client_, org);
    if (!running_pid(oc, w.name)) return secrets::NotRunning{};
    auto s = secrets_->get(org.str(), secret);
    const auto user = kyv_core::exec::user::resolve_user(oc, w.name, w.user);
    write_secret(oc, w.name, secret, s.value, user);
    saw(org, w.name, secret, s.meta.version);
    return secrets::Delivered{s.meta.version};
  } catch (const Error& e) {
    return e;
  }
}

void Workspaces::saw(const OrgId& org, std::string_view workspace, std::string_view secret, std::uint64_t version) {
  std::lock_guard lock(poll_mu_);
  seen_.insert_or_assign({org.str(), std::string(workspace), std::string(secret)}, version);
}

std::vector<std::pair<std::string, std::string>> Workspaces::secret_changed(const OrgId& org, std::string_view secret) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<workspace::Workspace> all;
  try {
    all = store_.list(org);
  } catch (const Error&) {
    return out;
  }
  for (const auto& w : all) {
    if (std::find(w.secrets.begin(), w.secrets.end(), secret) == w.secrets.end()) continue;
    out.emplace_back(w.name, secrets::outcome(secret, push_secret(org, w, secret)));
  }
  return out;
}

namespace secrets {

std::vector<Moved> moved(const OrgId& org, const std::vector<workspace::Workspace>& workspaces,
                         const std::map<std::string, std::uint64_t>& current, Seen& seen) {
  std::vector<Moved> out;
  if (current.empty()) return out;
  for (const auto& w : workspaces) {
    for (const auto& name : w.secrets) {
      if (name.find('/') == std::string::npos) continue;
      auto now = current.find(name);
      if (now == current.end()) continue;
      auto [it, first] = seen.try_emplace({org.str(), w.name, name}, now->second);
      if (first || it->second == now->second) continue;
      out.push_back(Moved{name, w, it->second, now->second});
    }
  }
  return out;
}

}  // namespace secrets

bool Workspaces::uses(const OrgId& org, std::string_view secret) const {
  try {
    for (const auto& w : store_.list(org)) {
      if (std::find(w.secrets.begin(), w.secrets.end(), secret) != w.secrets.end()) return true;
    }
  } catch (const Error&) {
    return false;
  }
  return false;
}

}  // namespace kyv_daemon::daemon::workspaces
