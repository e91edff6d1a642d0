// Commands that a sandbox supervises inside its guest run as systemd units.
// This module turns one service into the text of its unit file and its
// environment file, and names the commands that follow its journal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/spec/exec.h"
#include "kyv_core/spec/restart.h"

namespace kyv_core::supervise {

// The fields of a service's record that its unit is built from.
struct ServiceUnit {
  std::optional<std::vector<std::string>> command;
  std::optional<std::string> user;  // NAME or NUMBER, optionally ":GROUP"
  std::optional<std::string> working_dir;
  std::optional<spec::RestartMode> restart;
  std::optional<spec::RestartPolicy> restart_policy;  // the restart policy of `deploy`
  std::map<std::string, std::string> environment;     // the plain variables
  spec::ExecSpec exec;
};

// The unit and environment file texts of one service.
struct Rendered {
  std::string unit;
  std::string env;
  bool operator==(const Rendered&) const = default;
};

// Where the guest keeps the secret restore script run before every start.
inline constexpr std::string_view restore_script = "/var/lib/kyv/secrets/restore";

// "kyv-NAME.service" with the sanitised service name.
std::string unit_name(std::string_view service);

// "/etc/kyv/NAME.env" with the sanitised service name.
std::string env_path(std::string_view service);

// One word quoted for an ExecStart= command line. Throws Invalid for a word
// holding a NUL byte, which no argument can carry.
std::string unit_word(std::string_view word);

// The argument vector the unit runs, or none without a command. The shell
// path is the login shell of the service's user, when one was found.
std::optional<std::vector<std::string>> effective_argv(const ServiceUnit& s,
                                                        std::optional<std::string_view> login_shell);

// The unit text and the environment text. Throws Invalid without a command,
// for a restart delay or window that is not a duration, and for values that
// would change the unit's meaning (control characters, bad user, group or
// variable names).
Rendered render(std::string_view service, const ServiceUnit& s, std::optional<std::string_view> login_shell,
                bool has_secret_files, const std::map<std::string, std::string>& extra);

// The command that follows the unit's journal, to be run in the guest.
std::vector<std::string> follow_argv(std::string_view service);

}  // namespace kyv_core::supervise
