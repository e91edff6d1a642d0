// `kyv registry` and `kyv build`: the org's local image registry from a
// terminal. `setup` works on the host through incusd; `ls`, `gc` and the
// build itself are clients of the daemon's tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/args.h"
#include "kyv/ctx.h"
#include "kyv_core/clock.h"
#include "kyv_daemon/build_args.h"

namespace kyv::registry {

// The parsed `kyv build`.
struct BuildArgs {
  std::string dir;
  std::string app;
  std::optional<std::string> builder;
  std::optional<std::string> dockerfile;
  std::optional<std::string> target;
  std::vector<std::string> args;  // KEY=VALUE, in command-line order
  std::optional<std::string> tag;
  std::optional<std::string> subdir;
  bool untrusted = false;
  std::optional<std::string> timeout;
  bool detach = false;
};

// The parsed `kyv registry`.
struct Setup {
  std::uint16_t port = 5480;
  bool renew = false;
  std::optional<std::string> state_dir;
};
struct Ls {
  bool json = false;
};
struct Gc {
  std::size_t keep = 10;
  bool dry_run = false;
};
using RegistryCmd = std::variant<Setup, Ls, Gc>;

// The grammars.
args::Command build_command();
args::Command registry_command();

// The records read from a parse (`m` is the command's own matches).
BuildArgs read_build(const args::Matches& m);
RegistryCmd read_registry(const args::Matches& m);

// One tool call, as `kyv::call` makes it; tests give scripted answers.
using Call = std::function<nlohmann::json(const std::string& tool, const nlohmann::json& args, Duration deadline)>;

// The build_run arguments: Invalid for an unusable DIR or a malformed
// --arg, before anything is sent.
kyv_daemon::daemon::builds::BuildRunArgs build_run_args(const BuildArgs& b, const std::optional<std::string>& org);

// Follows a started build's log to its end: the log lines on standard
// error (unless `quiet`), the image on standard output; the exit status.
int follow_build(const std::string& org, const std::string& id, bool quiet, const Call& call = kyv::call_named,
                 kyv_core::clock::Clock& clock = kyv_core::clock::system());

int build_cmd(const Ctx& ctx, const BuildArgs& b);
int registry_cmd(const Ctx& ctx, const RegistryCmd& cmd);

// What `registry ls` and `registry gc` print.
std::string ls_text(const nlohmann::json& answer, long long now);
std::string gc_summary(const nlohmann::json& answer, bool dry_run);
// The line about incus' trust in the registry's CA ("" when the file at
// `trust_file` already holds exactly `ca`).
std::string trust_line(const std::filesystem::path& trust_file, const std::string& ca);

}  // namespace kyv::registry
