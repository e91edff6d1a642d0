// `kyv secret`: an org's secrets on the daemon, and the roll report every
// command that gives a secret a new version prints.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/args.h"
#include "kyv/stack.h"

namespace kyv::secret {

struct Create {
  std::string name;
  std::optional<std::filesystem::path> file;
  std::string driver = "local";
  std::vector<std::string> labels;
};
struct Set {
  std::string name;
  std::optional<std::filesystem::path> file;
};
struct Get {
  std::string name;
};
struct Ls {
  bool json = false;
};
struct Inspect {
  std::string name;
  bool json = false;
};
struct Rm {
  std::vector<std::string> names;
};
struct Encrypt {
  std::optional<std::filesystem::path> file;
  std::vector<std::string> recipients;
};
struct Reencrypt {
  bool all = false;
};
struct Refresh {
  std::string name;
};
using SecretCmd = std::variant<Create, Set, Get, Ls, Inspect, Rm, Encrypt, Reencrypt, Refresh>;

args::Command secret_command();
// The record of the parsed subcommand. `org_on_command_line` is whether
// --org was typed (not taken from KYV_ORG): with --all a usage error.
SecretCmd read(const std::string& sub, const args::Matches& m, bool org_on_command_line);

// The value from the file, or standard input for none or "-", as is.
std::string read_value(const std::optional<std::filesystem::path>& file);

// Labels k=v into an object (a later key wins); Invalid for one without "=".
nlohmann::json labels_object(const std::vector<std::string>& labels);

// What `ls` and `inspect` print.
std::string list_text(const nlohmann::json& answer);
std::string inspect_text(const nlohmann::json& answer);

// Runs one subcommand in the org (none: "default").
int secret(const std::optional<std::string>& org, const SecretCmd& cmd);

}  // namespace kyv::secret
