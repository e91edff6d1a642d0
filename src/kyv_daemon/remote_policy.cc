#include "kyv_daemon/remote_policy.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/plan.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/text.h"

namespace kyv_daemon::daemon {

bool is_remote(const kyv_server::server::mcp::Caller& caller) { return !caller.superadmin_source().has_value(); }

}  // namespace kyv_daemon::daemon

namespace kyv_daemon::daemon::policy {

namespace {

using kyv_core::error::Error;
using kyv_core::text::quote;

[[noreturn]] void refuse(std::string_view reason) {
  throw Error::invalid(
      fmt::format("refused for a remote caller: {} (see `kyv serve --help` for the flag that allows it)", reason));
}

std::optional<std::string> canonical(const std::string& path, int& err) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) {
    err = errno;
    return std::nullopt;
  }
  return std::string(buf);
}

bool at_or_below(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with("/");
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

bool loopback_host(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The host of a normalised "PROTO:HOST:PORTS", brackets removed.
std::string host_part(std::string_view normalized) {
  std::string_view rest = normalized.substr(normalized.find(':') + 1);
  rest = rest.substr(0, rest.rfind(':'));
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
  return std::string(rest);
}

bool root_size_only(const std::string& name, const std::map<std::string, std::string>& keys) {
  if (name != "root") return false;
  for (const auto& [k, v] : keys) {
    if (k != "size") return false;
  }
  return true;
}

void check_labels(const std::map<std::string, std::string>& labels) {
  for (const auto& [k, v] : labels) {
    if (k.starts_with("kyv.")) refuse(fmt::format("label {} (kyv.* labels are kyv's own)", quote(k)));
  }
}

}  // namespace

std::string check_bind(const std::vector<std::string>& bind_roots, std::string_view source,
                       const std::filesystem::path& base) {
  if (bind_roots.empty()) refuse(fmt::format("bind mount {} (no --bind-root is set)", quote(source)));
  std::string resolved = kyv_core::plan::resolve_host_path(source, base);
  int err = 0;
  auto path = canonical(resolved, err);
  if (!path) throw Error::invalid(fmt::format("bind mount {}: {}", resolved, std::strerror(err)));
  for (const auto& root : bind_roots) {
    int root_err = 0;
    auto r = canonical(root, root_err);
    if (r && at_or_below(*path, *r)) return *path;
  }
  refuse(fmt::format("bind mount {} (outside every --bind-root)", *path));
}

std::filesystem::path check_base_dir(const RemotePolicy& policy, const std::filesystem::path& base) {
  return check_bind(policy.bind_roots, kyv_core::text::lossy_utf8(base.string()), "/");
}

void check_spec(const RemotePolicy& policy, kyv_core::spec::SandboxSpec& spec, const std::filesystem::path& base) {
  if (spec.privileged.value_or(false) && !policy.allow_privileged) refuse("privileged");
  if (!policy.allow_raw) {
    if (!spec.raw_config.empty()) refuse("raw_config");
    for (const auto& [name, keys] : spec.raw_devices) {
      if (!root_size_only(name, keys)) refuse("raw_devices");
    }
    if (spec.incus_profiles) refuse("incus_profiles");
    if (spec.idmap) {
      const auto* mode = std::get_if<kyv_core::spec::IdmapMode>(&spec.idmap->value);
      if (!mode || *mode == kyv_core::spec::IdmapMode::Always) refuse("an idmap other than auto or none");
    }
  }
  check_labels(spec.labels);
  if (spec.deploy) check_labels(spec.deploy->labels);

  // Checked into a copy first: a refusal leaves the spec as it came.
  std::vector<std::string> sources;
  for (const auto& m : spec.volumes) {
    sources.push_back(m.type == kyv_core::spec::mount::MountType::Bind ? check_bind(policy.bind_roots, m.source, base)
                                                                        : m.source);
  }

  for (const auto& p : spec.ports) {
    if (p.bind == kyv_core::spec::PortBind::Guest) {
      if (!policy.allow_raw) refuse("a guest-bound port (bind: guest) reaching into the host");
      continue;
    }
    auto addr = kyv_core::plan::normalize_addr(p.listen, "127.0.0.1");
    if (!addr) throw Error::invalid(addr.error());
    if (addr->starts_with("unix:")) refuse("a unix-socket listener on the host");
    std::string host = host_part(*addr);
    if (loopback_host(host)) continue;
    bool listed = false;
    for (const auto& a : policy.publish_addresses) listed = listed || a == host;
    if (!listed) refuse(fmt::format("publishing on {}", host));
  }

  for (std::size_t i = 0; i < spec.volumes.size(); ++i) spec.volumes[i].source = sources[i];
}

void check_file(const RemotePolicy& policy, kyv_core::spec::ComposeFile& file, const std::filesystem::path& base) {
  if (file.incus_project) refuse("incus_project");
  for (const auto& [name, def] : file.secrets) {
    if (def.file) refuse(fmt::format("secret {} from a host file; pass its value in `secrets`", quote(name)));
  }
  for (auto& [name, svc] : file.services) {
    try {
      check_spec(policy, svc, base);
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("service {}: {}", quote(name), e.message()));
    }
  }
}

}  // namespace kyv_daemon::daemon::policy
