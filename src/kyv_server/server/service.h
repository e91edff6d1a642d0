// `kyv serve install`: the daemon as a systemd user service, its settings
// in a small environment file beside it, and its secrets key as a systemd
// credential encrypted for this machine and user where systemd can do it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_server::server::service {

struct InstallOptions {
  std::optional<std::string> listen;
  std::optional<std::chrono::milliseconds> wait;  // absent: 30 s
  // The daemon's state root, where its plain key file age.txt lives.
  std::filesystem::path state_dir;
};

struct InstalledService {
  std::filesystem::path exe;
  std::filesystem::path unit;
  std::filesystem::path env_file;
  std::string listen;
  std::string health_url;
  std::vector<std::string> notes;
  std::optional<std::filesystem::path> credential;
};

// The settings file as first written.
std::string render_env(std::string_view address);
// The address the settings give KYV_SERVE_LISTEN (the last assignment).
std::optional<std::string> env_value(std::string_view text);
// The settings with every KYV_SERVE_LISTEN assignment set to the address.
std::string set_env_value(std::string_view text, std::string_view address);
// A path as systemd reads it in EnvironmentFile= and credential lines.
std::string escape_env_path(std::string_view path);
// The credential's path for the unit: "%h/..." under the home directory.
std::string credential_path(const std::filesystem::path& path, const std::optional<std::string>& home);
// An executable path quoted for ExecStart=.
std::string quote_exec_path(std::string_view path);
std::string render_unit(const std::filesystem::path& exe, const std::filesystem::path& env_file,
                        const std::optional<std::string>& credential);
// Writes through a temporary file and a rename; nothing when the file
// already holds the bytes.
void write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode);
// The version systemd-creds reports, if it runs.
std::optional<unsigned> systemd_version();
// The note for an executable of a mise install, if it is one.
std::optional<std::string> mise_note(const std::filesystem::path& exe);

// Decides where the key lives, writes the settings and the unit, (re)starts
// the service and waits for its health answer. A credential that holds
// another key than the one found is never replaced.
InstalledService install_user_service(const InstallOptions& options);

}  // namespace kyv_server::server::service
