// `kyv backup`: an org's database and volume backups on the daemon, their
// S3-compatible destinations, runs, bucket files, logs and restores.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv/args.h"
#include "kyv_core/clock.h"

namespace kyv::data {

struct DestCreate {
  std::string name;
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string prefix;
  bool path_style = false;
  std::optional<std::string> access_key;
  std::optional<std::string> access_key_secret;
  std::optional<std::string> secret_key_secret;
  bool no_test = false;
  bool create_bucket = false;
};
struct DestLs {
  bool json = false;
};
struct DestRm {
  std::string name;
};
struct DestTest {
  std::string name;
};
using BackupDestCmd = std::variant<DestCreate, DestLs, DestRm, DestTest>;

struct BackupCreate {
  std::string name;
  std::optional<std::string> database;
  std::optional<std::string> volume;
  std::string destination;
  std::string schedule;
  std::optional<std::string> timezone;
  std::optional<std::uint32_t> keep;
  std::optional<std::string> compression;
};
struct BackupUpdate {
  std::string name;
  std::optional<std::string> schedule;
  std::optional<std::uint32_t> keep;
  std::optional<std::string> destination;
  bool enable = false;
  bool disable = false;
};
struct BackupLs {
  bool json = false;
};
struct BackupFiles {
  std::string name;
  bool json = false;
};
struct BackupRun {
  std::string name;
  bool detach = false;
};
struct BackupRuns {
  std::optional<std::string> name;
  bool restores = false;
  bool json = false;
};
struct BackupLogs {
  std::optional<std::string> name;
  std::optional<std::uint64_t> run;
  bool restore = false;
  bool follow = false;
};
struct RestoreArgs {
  std::optional<std::string> backup;
  std::optional<std::string> destination;
  std::optional<std::string> key;
  std::optional<std::string> into;
  std::optional<std::string> new_;  // --new
  std::optional<std::string> project;
  std::optional<std::string> environment;
  bool yes = false;
  bool detach = false;
};
struct BackupRm {
  std::string name;
};
using BackupCmd = std::variant<BackupDestCmd, BackupCreate, BackupUpdate, BackupLs, BackupFiles, BackupRun, BackupRuns,
                               BackupLogs, RestoreArgs, BackupRm>;

args::Command backup_command();
BackupCmd read_backup(const args::Matches& top);

// What the command reads from the user: the environment, and one line of
// standard input (a prompt first on a terminal, typed unseen when hidden;
// nothing for a line over the bound). Tests give their own.
struct Input {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<bool()> is_terminal;
  std::function<std::optional<std::string>(const std::string& prompt, bool hidden)> line;
  static Input standard();
};

// A line is read no further than this.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// The secret key of a new destination: $KYV_S3_SECRET_KEY when set and not
// empty, else the first line of standard input, blanks stripped.
std::string secret_key(const Input& in);
// A yes/no question; refused without a terminal.
bool confirm(const std::string& question, const Input& in);
// backup_create's and backup_update's arguments: the name and each setting
// given.
nlohmann::json backup_create_args(const BackupCreate& c);
nlohmann::json backup_update_args(const BackupUpdate& c);

int backup(const std::optional<std::string>& org, const BackupCmd& cmd, const apps::Call& call = kyv::call_named,
           kyv_core::clock::Clock& clock = kyv_core::clock::system(), const Input& in = Input::standard());

}  // namespace kyv::data
