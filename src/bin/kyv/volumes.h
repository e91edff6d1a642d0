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
#include "kyv/data.h"
#include "kyv_core/clock.h"
#include "kyv_daemon/volume_args.h"

namespace kyv::volumes {

// The tools' argument records.
namespace tools = kyv_daemon::daemon::volumes;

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
int run(const std::optional<std::string>& org, const VolumeCmd& cmd, const apps::Call& call = kyv::call_named,
        kyv_core::clock::Clock& clock = kyv_core::clock::system());
int snapshot(const std::optional<std::string>& org, const SnapshotCmd& cmd, const apps::Call& call = kyv::call_named,
             kyv_core::clock::Clock& clock = kyv_core::clock::system());
// The arguments of `volume_restore`: the name and the options given.
tools::VolumeRestoreArgs restore(const RestoreArgs& a);
// The arguments of `volume_snapshot_schedule`: the name and the settings
// given.
nlohmann::json schedule_args(const SnapshotSchedule& c);
// Polls a run's log from offset 0 until the run has finished, the log on
// standard output, "run N: STATUS" on standard error; 0 for "succeeded".
int follow(std::uint64_t run, const data::RunLogPoll& poll, kyv_core::clock::Clock& clock = kyv_core::clock::system());

}  // namespace kyv::volumes
