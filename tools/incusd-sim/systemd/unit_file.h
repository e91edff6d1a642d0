// How systemd reads what a service unit is made of: unit files (sections,
// continuation lines, comments), specifiers, command lines (quotes, C
// escapes, "$" variables), environment files, time spans. The stand-ins for
// systemctl and journalctl read units with these rules, so that a unit
// written with the wrong quoting runs with the wrong words or variables, as
// it would under systemd.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace incusd_sim::systemd {

// A setting systemd refuses; the text is what it would log.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One Key=Value line of a unit file.
struct Assignment {
  std::string section;
  std::string key;
  std::string value;
  int line = 0;
};

struct UnitText {
  std::vector<Assignment> assignments;
  std::vector<std::string> warnings;  // lines systemd would log and skip
};

// Splits a unit file into its assignments: blank lines and lines starting
// with '#' or ';' are skipped, a line ending in a backslash continues on the
// next one (joined with a blank; comment lines inside are skipped),
// "[Section]" headers, keys and values trimmed.
UnitText parse_unit_text(std::string_view text);

// What specifiers expand to.
struct SpecifierContext {
  std::string unit;          // "kyv-web.service"
  std::string hostname;
  std::string user = "root";
  std::string home = "/root";
  std::uint32_t uid = 0;
};

// The value with its "%" specifiers expanded; unknown ones are refused.
std::string expand_specifiers(std::string_view value, const SpecifierContext& ctx);

// One word of a command line or list: blanks separate words, single or
// double quotes group, backslash escapes are C escapes. Nothing at the end
// of the text; throws on an unfinished quote or a bad escape.
std::optional<std::string> extract_word(std::string_view& rest);

// A C escape sequence at the start of `s` (after the backslash): the bytes
// it stands for and how many characters it used.
std::pair<std::string, std::size_t> c_unescape_one(std::string_view s);

// ExecStart= and ExecStartPre=: the prefixes and the words.
struct ExecCommand {
  bool ignore_failure = false;  // "-"
  bool full_privileges = false; // "+": run as root, outside User=/Group=
  bool argv0_given = false;     // "@": the second word is argv[0]
  bool no_env_expand = false;   // ":"
  std::string path;
  std::vector<std::string> argv;
};

// One command line, specifiers already expanded. Throws ParseError.
ExecCommand parse_exec(std::string_view value);

// The words with "$$", "${NAME}" and "$NAME" replaced from `env`: a word
// that is only "$NAME" becomes the value's blank-separated words.
std::vector<std::string> expand_env_argv(const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& env);

// An environment file: NAME=VALUE lines with shell-like quoting.
struct EnvFile {
  std::vector<std::pair<std::string, std::string>> vars;
  std::vector<std::string> warnings;  // assignments that were ignored
};
EnvFile parse_env_file(std::string_view text);

// Whether a text is an environment variable name systemd takes.
bool valid_env_name(std::string_view name);

// A time span ("5000ms", "10", "1min 30s") in microseconds; "infinity" is
// the largest value. Throws ParseError.
std::uint64_t parse_timespan_usec(std::string_view text, std::string_view default_unit = "s");

// Whether a user or group name (or number) is one systemd accepts.
bool valid_user_group(std::string_view name);

// The service settings the stand-ins act on.
struct Service {
  std::string name;
  std::string description;
  std::string type = "simple";
  std::optional<std::string> user;
  std::optional<std::string> group;
  std::optional<std::string> working_dir;  // "~" for the user's home
  bool working_dir_optional = false;       // "-" prefix
  std::vector<std::pair<std::string, bool>> env_files;  // path, optional ("-")
  std::vector<std::pair<std::string, std::string>> environment;  // Environment=
  std::vector<ExecCommand> exec_start_pre;
  std::optional<ExecCommand> exec_start;
  std::string restart = "no";
  std::uint64_t restart_usec = 100'000;
  std::uint64_t start_limit_interval_usec = 10'000'000;
  std::uint32_t start_limit_burst = 5;
  std::string kill_mode = "control-group";
  std::uint64_t timeout_stop_usec = 90'000'000;
  std::uint64_t timeout_start_usec = 90'000'000;
  std::vector<std::string> supplementary_groups;
  // Under /run, made for each start (owned by User=/Group=, with
  // RuntimeDirectoryMode=) and removed when the service stops.
  std::vector<std::string> runtime_directories;
  std::uint32_t runtime_directory_mode = 0755;
  std::vector<std::string> wanted_by;
  std::vector<std::string> warnings;
};

// Reads a unit file as systemd loads a service: settings it cannot parse
// are logged (in `warnings`) and ignored, as systemd does; a service left
// without ExecStart= is refused with ParseError, as systemd refuses to load
// it.
Service load_service(std::string_view name, std::string_view text, const SpecifierContext& ctx);

// A path unit: starts its service whenever one of its PathExists= paths
// exists while the service is not running.
struct PathUnit {
  std::string name;
  std::string description;
  std::vector<std::string> path_exists;
  std::string unit;  // Unit=, else the service of the same name
  std::vector<std::string> wanted_by;
  std::vector<std::string> warnings;
};

// Reads a path unit as systemd loads one; a unit without a path to watch
// is refused with ParseError.
PathUnit load_path(std::string_view name, std::string_view text, const SpecifierContext& ctx);

}  // namespace incusd_sim::systemd
