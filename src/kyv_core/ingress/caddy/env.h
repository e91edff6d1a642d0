// What the edge process gets from the daemon: its environment, with the
// daemon's own settings and credentials left out, and the private place of
// its admin socket.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_core::ingress::caddy::env {

// Whether the daemon passes a variable on to the edge: PATH, TZ, TMPDIR,
// the locale, SSL_CERT_* and the proxy settings. Everything else (KYV_*,
// CREDENTIALS_DIRECTORY, tokens, keys) stays in the daemon.
bool passed_on(std::string_view name);

// The edge's environment as "NAME=value" entries: the passed-on part of
// `from` (this process's environment when null), with HOME, XDG_DATA_HOME
// and XDG_CONFIG_HOME pointing below the ingress directory's "caddy-home".
std::vector<std::string> child_env(const std::filesystem::path& ingress_dir,
                                   const std::vector<std::string>* from = nullptr);

// The 32-bit FNV-1a hash of the bytes.
std::uint32_t fnv1a(std::string_view bytes);

// The admin socket of the edge of this ingress directory: "run/admin.sock"
// below it while that path fits in 100 bytes, else
// "{base}/kyv/caddy-{hash}/admin.sock" with `runtime_dir` (XDG_RUNTIME_DIR)
// or "{temp_dir}/kyv-{uid}" as the base.
std::filesystem::path admin_socket(const std::filesystem::path& ingress_dir,
                                   const std::optional<std::string>& runtime_dir,
                                   const std::filesystem::path& temp_dir, uid_t uid);
// The same with this process's settings.
std::filesystem::path admin_socket(const std::filesystem::path& ingress_dir);

// Creates the directories from `base` (which must exist, and is not
// checked) down to `dir`, each missing one with mode 0700, and checks every
// one of them: not a symbolic link, owned by this user, not writable by the
// group or others. Io error (PermissionDenied for a refused level).
void private_dirs(const std::filesystem::path& base, const std::filesystem::path& dir);

// Prepares the directory of an admin socket path made by admin_socket:
// private from the ingress directory down, or from the temporary or
// runtime directory down for the fallback.
void prepare_socket_dir(const std::filesystem::path& ingress_dir, const std::filesystem::path& socket);

}  // namespace kyv_core::ingress::caddy::env
