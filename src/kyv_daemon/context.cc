#include "kyv_daemon/context.h"
#include "kyv_daemon/authorize.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kyv_core/org/client.h"
#include "kyv_core/org/info.h"
#include "kyv_core/text.h"

namespace kyv_daemon::daemon {

using kyv_core::error::Error;
namespace mcp = kyv_server::server::mcp;

Seams Seams::standard() {
  Seams s;
  s.superadmin = [](const kyv_server::server::http::Request&, const kyv_server::server::access::Identity*) {
    return mcp::Authenticated{mcp::NoCredentials{}};
  };
  s.agent = [](const kyv_server::server::http::Request&,
               const kyv_server::server::access::Identity*) -> std::optional<kyv_server::auth::Principal> {
    return std::nullopt;
  };
  s.authorize = [](const Caller& caller, const mcp::Tool& tool, Json args, const std::optional<OrgId>& org,
                   bool allow_unauthenticated) {
    return authorize_call(caller, tool, std::move(args), org, allow_unauthenticated);
  };
  s.tool_listed = [](const Caller& caller, std::string_view tool, const std::optional<OrgId>& org) {
    return kyv_daemon::daemon::tool_listed(caller, tool, org);
  };
  s.event_visible = [](const Caller& caller, std::string_view stack_key) {
    return kyv_daemon::daemon::event_visible(visible_orgs(caller), stack_key);
  };
  return s;
}

std::shared_ptr<std::recursive_mutex> Daemon::settings_lock(const OrgId& org, std::string_view stack) const {
  std::lock_guard<std::mutex> g(settings_locks_->mutex);
  auto& slot = settings_locks_->locks[org.str() + "/" + std::string(stack)];
  if (!slot) slot = std::make_shared<std::recursive_mutex>();
  return slot;
}

kyv_core::client::Client Daemon::oc(const std::optional<std::string>& org) const {
  OrgId id = OrgId::parse(org.value_or("default"));
  kyv_core::org::check_exists(client, id);
  return kyv_core::org::client(client, id);
}

std::pair<kyv_core::sandbox::Sandbox, kyv_core::sandbox::SandboxInfo> Daemon::reach(
    const Caller& caller, const kyv_core::client::Client& c, std::string_view name) const {
  auto sandbox = kyv_core::sandbox::Sandbox::get(c, name);
  auto info = sandbox.info();
  if (!reachable(caller, info)) throw Error::not_found(fmt::format("sandbox {}", name));
  return {std::move(sandbox), std::move(info)};
}

bool Daemon::reachable(const Caller& caller, const kyv_core::sandbox::SandboxInfo& info) const {
  if (caller.get<Caller::Local>() || caller.get<Caller::Superadmin>() || caller.get<Caller::Principal>()) return true;
  if (policy.any_instance) return true;
  return info.config.contains("user.kyv.stack") || info.config.contains("user.kyv.owner");
}

std::filesystem::path Daemon::files_dir(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw Error::invalid(fmt::format("files directory {}: one plain name", kyv_core::text::quote(name)));
  }
  std::filesystem::path files = state_dir / "files";
  std::filesystem::path dir = files / std::string(name);
  // Made one level at a time so every level is 0700 from its creation.
  for (const auto& p : {state_dir, files, dir}) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
      throw Error::io(kyv_core::error::IoError::from_errno(errno));
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw Error::io(kyv_core::error::IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) {
    throw Error::invalid(fmt::format("files directory {} is not a directory", dir.string()));
  }
  return dir;
}

}  // namespace kyv_daemon::daemon
