// The daemon-backed `kyv volume` commands: snapshots now or on a schedule,
// their runs and logs, a volume's whole view, and staged restores beside
// the live volume, listed and discarded. The command line keeps no state:
// each command builds tool arguments, calls the daemon and prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv/args.h"
#include "kyv_core/clock.h"

namespace kyv::volumes {

// `kyv volume snapshot ...`, one record per subcommand.
struct SnapshotCreate {
  std::string name;
  std::optional<std::string> snapshot;
  bool detach = false;
};
struct SnapshotLs {
  std::string name;
  bool json = false;
};
struct SnapshotRm {
  std::string name;
  std::string snapshot;
};
struct SnapshotSchedule {
  std::string name;
  std::optional<std::string> schedule;
  bool off = false;
  std::optional<std::string> timezone;
  std::optional<std::uint32_t> keep;
  std::optional<std::string> hook_timeout;
  bool hook_required = false;
  bool hook_optional = false;
};
struct SnapshotRuns {
  std::string name;
  bool json = false;
};
struct SnapshotLogs {
  std::string name;
  std::optional<std::uint64_t> run;
};
using SnapshotCmd = std::variant<SnapshotCreate, SnapshotLs, SnapshotRm, SnapshotSchedule, SnapshotRuns, SnapshotLogs>;

// `kyv volume restore NAME ...`: the source is the daemon's to choose and
// check; the grammar only keeps the options apart.
struct RestoreArgs {
  std::string name;
  std::optional<std::string> snapshot;
  std::optional<std::string> backup;
  std::optional<std::string> destination;
  std::optional<std::string> key;
  std::optional<std::string> instance;
  bool detach = false;
};
struct Show {
  std::string name;
};
struct Restores {
  std::optional<std::string> name;
  bool json = false;
};
struct Discard {
  std::string name;
  std::string stamp;
};
using VolumeCmd = std::variant<SnapshotCmd, Show, RestoreArgs, Restores, Discard>;

// The grammar of `kyv volume snapshot` and of `kyv volume restore`.
args::Command snapshot_command();
args::Command restore_command();

// Whether the `kyv volume` subcommand is one of the daemon's.
bool is_daemon_command(const std::string& sub);
// The parsed daemon-backed subcommand.
VolumeCmd read(const std::string& sub, const args::Matches& m);

// Runs one command; 0, or 1 for a followed run that did not succeed.
int run(const std::optional<std::string>& org, const VolumeCmd& cmd, const apps::Call& call = kyv::call,
        kyv_core::clock::Clock& clock = kyv_core::clock::system());
int snapshot(const std::optional<std::string>& org, const SnapshotCmd& cmd, const apps::Call& call = kyv::call,
             kyv_core::clock::Clock& clock = kyv_core::clock::system());
// The argument object of `volume_restore`: the name and the options given.
nlohmann::json restore(const RestoreArgs& a);
// Polls a run-log tool from offset 0 until the run has finished, the log on
// standard output, "run N: STATUS" on standard error; 0 for "succeeded".
int follow(const std::optional<std::string>& org, const std::string& tool, nlohmann::json start, std::uint64_t run,
           const apps::Call& call = kyv::call, kyv_core::clock::Clock& clock = kyv_core::clock::system());

}  // namespace kyv::volumes
