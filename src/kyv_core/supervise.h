// Commands that a sandbox supervises inside its guest run as systemd units.
// This module turns one service into the text of its unit file and its
// environment file, and names the commands that follow its journal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/clock.h"
#include "kyv_core/exec.h"
#include "kyv_core/spec/exec.h"
#include "kyv_core/spec/healthcheck.h"
#include "kyv_core/spec/restart.h"

namespace kyv_core::client {
struct Client;
}
namespace kyv_core::sandbox {
class Sandbox;
}
namespace kyv_core::spec {
struct SandboxSpec;
struct ComposeFile;
}  // namespace kyv_core::spec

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

// The fields of a specification that its unit is built from.
ServiceUnit unit_of(const spec::SandboxSpec& spec);

// --- acting in the guest ---

// Runs argv in the guest as root in "/", without a terminal and never
// through a login shell (profile output would corrupt what is parsed), the
// sandbox's other exec defaults applying, within `seconds`. The exit code
// is not looked at.
exec::ExecOutput root_exec(const sandbox::Sandbox& sandbox, const std::vector<std::string>& argv,
                           std::uint64_t seconds);

// The same command, started; its output is the caller's to collect.
exec::ExecStream root_stream(const sandbox::Sandbox& sandbox, const std::vector<std::string>& argv,
                             std::uint64_t seconds);

// The output when the exit code is 0; otherwise OperationFailed "{what}
// failed: exit N: OUTPUT".
exec::ExecOutput check(exec::ExecOutput output, std::string_view what);

// Creates the directory and its missing parents (uid 0, gid 0, mode
// 0755); components that exist are left as they are.
void make_dirs(const client::Client& client, std::string_view instance, std::string_view path);

// Installs the unit and environment file, reloads systemd when needed,
// enables the unit and starts it, or restarts it when its unit changed (or
// its environment changed and `restart_on_env_change`). True when it was
// restarted.
bool install_with(const sandbox::Sandbox& sandbox, std::string_view service, const spec::SandboxSpec& spec,
                  bool has_secret_files, const std::map<std::string, std::string>& extra,
                  bool restart_on_env_change, clock::Clock& clk = clock::system());
bool install_unit(const sandbox::Sandbox& sandbox, std::string_view service, const ServiceUnit& unit,
                  bool has_secret_files, const std::map<std::string, std::string>& extra,
                  bool restart_on_env_change, clock::Clock& clk = clock::system());

// Writes the variables into an OCI container's configuration as
// environment.NAME keys; nothing for an empty map.
void set_oci_env(const sandbox::Sandbox& sandbox, const std::map<std::string, std::string>& vars);

// --- secrets ---

// Secret name to its bytes.
using SecretValues = std::map<std::string, std::string>;

// What a push found in the guest before writing. What was delivered
// before is the delivered file, or its kept copy when the file is gone (a
// start empties /run).
struct Pushed {
  std::set<std::string> changed;  // secrets delivered before with other bytes
  bool fresh = false;             // a secret never delivered before
  bool operator==(const Pushed&) const = default;
};

// Where the guest keeps the root-only copies of delivered secrets.
inline constexpr std::string_view secrets_dir = "/var/lib/kyv/secrets";

// The values of the secrets the compose file's services use, read from
// host files (relative to `base`) or from the caller's variables.
SecretValues resolve_secret_values(const spec::ComposeFile& file, const std::filesystem::path& base,
                                   const std::function<std::optional<std::string>(std::string_view)>& lookup);

// The service's secrets delivered as variables: variable name to text.
std::map<std::string, std::string> secret_env(const spec::SandboxSpec& spec, const SecretValues& values);

// USER or USER:GROUP as two numbers, or nothing when either is not one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> numeric_user(std::string_view user);

// Whether the service gets secret files (its `secrets` list or variables
// delivered as files), so its unit runs the restore script first. A
// service whose secrets are all plain variables has none.
bool has_secret_files(const spec::SandboxSpec& spec);

// Delivers the service's secret files, keeps a copy of each and the
// script that restores them before every start (copies no longer used are
// deleted). Refuses delivery paths with "..".
Pushed push_secret_files(const client::Client& client, std::string_view instance, const spec::SandboxSpec& spec,
                         const SecretValues& values);
// Where the guest keeps the list of delivered files (copy, path, owner and
// mode), for putting them back through the files API where no script can
// run (an OCI guest).
inline constexpr std::string_view secrets_manifest = "/var/lib/kyv/secrets/manifest.json";

// Writes every delivered file of the last push again from its kept copy;
// false when nothing was delivered there. Called after a start, which
// empties /run.
bool restore_secret_files(const client::Client& client, std::string_view instance);

// push_secret_files on the sandbox; true when anything changed or was new.
bool push_secrets(const sandbox::Sandbox& sandbox, const spec::SandboxSpec& spec, const SecretValues& values);

// --- status and logs ---

// The result of one health probe.
struct ProbeReport {
  std::string output;  // at most the last 512 bytes, trimmed
  std::optional<std::int32_t> exit_code;
  std::chrono::nanoseconds duration{};
  bool ok = false;
};

// How much of a probe's output is kept.
inline constexpr std::size_t probe_output_limit = 512;

// The sanitised names of the services with a unit file in the guest.
std::vector<std::string> supervised(const sandbox::Sandbox& sandbox);

// The unit's state as `systemctl is-active` prints it.
std::string unit_state(const sandbox::Sandbox& sandbox, std::string_view service);

// How much of a unit's journal a log read keeps: its last bytes, from a
// line start, whatever one line's length.
inline constexpr std::size_t journal_tail_limit = std::size_t{4} << 20;  // 4 MiB

// The last `lines` lines of the console (from_console) or of the unit's
// journal (at most its last journal_tail_limit bytes).
std::string logs(const sandbox::Sandbox& sandbox, std::string_view service, bool from_console, std::uint64_t lines);

// The command that follows the unit's journal, to be run in the guest.
std::vector<std::string> follow_argv(std::string_view service);

// Restarts the unit, or the whole instance.
void restart_app(const sandbox::Sandbox& sandbox, std::string_view service, bool whole_instance);

// Runs the probe's command; never throws.
ProbeReport probe(const sandbox::Sandbox& sandbox, const spec::HealthProbe& health);

// The last lines of a text: lines end at newlines (a carriage return before
// one is dropped), joined with single newlines.
std::string last_lines(std::string_view text, std::uint64_t n);

// A journal's kept tail from its first whole line; when it was `cut` and
// holds no line start, the piece of its one line from a character start.
std::string_view journal_tail(std::string_view text, bool cut);

// At most the last `limit` bytes of a text, cut at a character boundary.
std::string tail_bytes(std::string_view text, std::size_t limit);

}  // namespace kyv_core::supervise
