// `kyv serve install` on Linux: the daemon as a systemd user service, its
// settings in a small environment file beside it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv/serve.h"

namespace kyv::serve::service {

// The settings file as first written.
std::string render_env(std::string_view address);
// The address the settings give KYV_SERVE_LISTEN (the last assignment).
std::optional<std::string> env_value(std::string_view text);
// The settings with every KYV_SERVE_LISTEN assignment set to the address.
std::string set_env_value(std::string_view text, std::string_view address);
// A path as systemd reads it in EnvironmentFile= and credential lines.
std::string escape_env_path(std::string_view path);
// An executable path quoted for ExecStart=.
std::string quote_exec_path(std::string_view path);
std::string render_unit(const std::filesystem::path& exe, const std::filesystem::path& env_file,
                        const std::optional<std::string>& credential);
// Writes through a temporary file and a rename; nothing when the file
// already holds the bytes.
void write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Writes the settings and the unit, (re)starts the service and waits for
// its health answer.
InstalledService install_user_service(const std::optional<std::string>& listen,
                                      std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace kyv::serve::service
