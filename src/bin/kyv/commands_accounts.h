// The host-side account commands: `kyv user`, `kyv invite` and `kyv token`
// open the daemon's identity database kyv.db directly, without the daemon,
// and leave one audit row per change. Also what the superadmin, audit and
// history commands share with them: the state root, the opening of its
// databases and the password reader.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kyv/args.h"
#include "kyv_server/auth/store.h"

namespace kyv::auth {

// The `--state-dir` group (environment KYV_SERVE_STATE_DIR).
struct AuthDb {
  std::optional<std::filesystem::path> state_dir;
  // Why the kyv serve that seems to run (its socket is there, or KYV_URL
  // names one) did not say where its stores are; empty when it did, or
  // when none runs.
  std::string daemon_unknown;
  // The state root of the kyv serve answering on this machine's socket
  // when one does (Invalid, naming both, when --state-dir or
  // KYV_SERVE_STATE_DIR names another), else the one given.
  static AuthDb read(const args::Matches& m);
};

// --state-dir when given, else the default state root.
std::filesystem::path state_root(const std::optional<std::filesystem::path>& state_dir);

// Run as root, a file or directory that a command creates would stay
// root's, and the daemon (which owns the state root) could no longer open
// it. Creates the missing directories up to `file`'s parent (0700) and the
// file itself (0600), giving each new one the owner of the nearest
// directory that existed. Does nothing unless the effective uid is 0;
// failures are left for the opener to report.
void precreate_owned(const std::filesystem::path& file);

// The store over <root>/kyv.db; Invalid "open {path}: {why}".
std::unique_ptr<kyv_server::auth::AuthStore> open_auth(const AuthDb& db);

// One password: from the terminal (echo off, with a confirmation), else
// the first line of standard input.
std::string read_password(std::string_view prompt);

// One line of standard input without its line end. On a terminal the
// prompt goes to standard error first, and a hidden line is typed with
// echo off (put back on SIGINT, SIGTERM, SIGHUP and SIGTSTP); otherwise
// nothing is printed. Nothing is returned for a line longer than `limit`
// bytes.
std::optional<std::string> read_line(std::string_view prompt, std::size_t limit, bool hidden);

// Writes a freshly minted secret alone on a line of standard output and
// flushes it; on failure throws Invalid "writing stdout: {why}; {what}".
void print_secret(std::string_view line, std::string_view what);

// The `--state-dir` option of every host-side command.
args::Arg auth_db_arg();

// Grammars.
args::Command user_command();
args::Command token_command();

// Handlers; each returns the exit status.
int user_cmd(const std::string& sub, const args::Matches& m);
int invite_cmd(const std::string& org, const std::string& email, const std::string& role, const AuthDb& db);
int token_cmd(const std::string& sub, const args::Matches& m);

}  // namespace kyv::auth
