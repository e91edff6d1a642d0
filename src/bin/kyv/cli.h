// The kyv command line: the root command with its global options and the
// table of top-level commands.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyv/args.h"

namespace kyv {

// The global options, as the entry point reads them.
struct Global {
  std::optional<std::string> socket;
  std::optional<std::string> project;
  std::optional<std::string> org;
  std::vector<std::string> files;
  std::vector<std::string> env_files;
  std::optional<std::string> project_name;
  std::optional<std::string> create_timeout;
  bool quiet = false;
};

struct Cli {
  // The complete root command definition.
  static const args::Command& command();
};

// The subcommand typed under `top` and its matches; the root command's
// usage error when none was typed.
std::pair<const std::string&, const args::Matches&> subcommand(const args::Matches& top);

// The value of an argument the grammar requires; the root command's usage
// error when it is missing.
std::string required_value(const args::Matches& m, const std::string& id);

// The value reader of every duration option.
std::optional<std::string> dur(std::string_view value);

// The global options out of the root matches.
Global read_global(const args::Matches& m);

// The compose-aware commands, whose own -f paths follow the root's.
bool takes_files(const std::string& command);

// Parses and runs one command line; returns the process exit status.
int main(const std::vector<std::string>& argv);

}  // namespace kyv
