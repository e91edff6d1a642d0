// Converging one sandbox: read what incusd has and plan the difference,
// execute the plan's steps in order, and optionally wait until ready, all
// under the instance's name lock. Configuration and device changes are
// batched into one guarded write; a failed creation is cleaned up only when
// the instance carries this attempt's own creation token.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/lock.h"
#include "kyv_core/plan/action.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/sandbox/images.h"
#include "kyv_core/sandbox/progress.h"

namespace kyv_core::sandbox {

// The configuration key that holds an instance's creation token.
inline constexpr std::string_view kCreateTokenKey = "user.kyv.create-token";

// What one convergence did.
struct ApplyReport {
  std::string name;
  bool created = false;
  std::vector<plan::Action> applied;         // in execution order
  std::map<std::string, std::string> ports;  // device -> listen address, searched ports
  std::vector<std::string> restart_needed;   // keys whose change waits for a restart

  // {"name", "created", "applied", "ports", "restart_needed"}
  nlohmann::ordered_json to_json() const;
  bool operator==(const ApplyReport&) const = default;
};

struct EnsureOptions {
  std::chrono::nanoseconds lock_wait = std::chrono::seconds(900);
  bool prune_devices = false;
  bool wait_ready = false;  // wait until ready, then the egress step
  // Called under the name lock before anything is planned or changed, with
  // the instance as incusd shows it then (none when there is none); a
  // throw ends the convergence with the instance untouched.
  std::function<void(const std::optional<nlohmann::json>&)> before_apply;
  // The instance as a listing of its project showed it before this call
  // (null: the listing had none); unset: read it. A listing that asks for
  // no change stands, and spares the reads of the instance; anything to
  // change is planned again from a read under the lock.
  std::optional<nlohmann::json> listed;
  // The run's reads of image aliases, shared by its instances; unset: each
  // plan reads its own.
  std::shared_ptr<ImageFingerprints> images;
};

// The egress part's steps around a sandbox's life, for a sandbox whose
// wanted state carries an egress record: before any action (network
// plumbing, certificate authority), after the sandbox is ready (installing
// the authority in the guest) and after its removal (dropping what it had).
// Set by the egress part at start; until then a wanted state with an egress
// record is refused.
struct EgressSteps {
  std::function<void(const client::Client&, const egress::plumb::Plumbing&, const Progress&)> before_apply;
  std::function<void(const client::Client&, const egress::plumb::Plumbing&)> after_ready;
  std::function<void(const client::Client&, std::string_view name)> teardown;
};
void set_egress_steps(EgressSteps steps);
// The egress step after readiness, for a wanted state with an egress
// record; nothing otherwise.
void run_after_ready(const client::Client& client, const plan::Desired& desired);

// The egress teardown after a removal, when the egress part is present;
// its failure is dropped (the sandbox is gone either way).
void run_teardown(const client::Client& client, std::string_view name);

// The per-name lock the handle's changes take: at most 900 seconds, no
// notice while waiting.
lock::NameLock take_lock(const client::Client& client, std::string_view name);

// A fresh creation token: 24 lower-case hex digits of random bytes, then
// the low 16 bits of the current time in nanoseconds, in hex. Throws Io when
// the system's random source cannot be read (never a token of zero bytes).
std::string creation_token();

// Reads incusd (instance, volumes, a local image's alias) and plans.
plan::SandboxPlan plan_desired(const client::Client& client, const plan::Desired& desired, bool prune_devices);
// The same against the instance as a listing showed it (null: none), which
// is not read again; image aliases through `images` when given.
plan::SandboxPlan plan_desired(const client::Client& client, const plan::Desired& desired, bool prune_devices,
                               const nlohmann::json& listed, ImageFingerprints* images = nullptr);

// Executes the plan; callers hold the per-name lock.
ApplyReport apply(const client::Client& client, const plan::Desired& desired, const plan::SandboxPlan& plan,
                  const Progress& progress, clock::Clock& clk = clock::system());

// Takes the lock (waiting at most `lock_wait`, with one notice), plans,
// applies, fills searched ports' listen addresses, reports keys that need a
// restart and, when asked, waits until ready.
ApplyReport ensure(const client::Client& client, const plan::Desired& desired, const EnsureOptions& options,
                   const Progress& progress, clock::Clock& clk = clock::system());

// Writes the pending configuration and device changes in one guarded
// update (one retry after a timeout), then records them in the report and
// empties the list. On failure the report is left as it was.
void flush_updates(const client::Client& client, const plan::Desired& desired, std::vector<plan::Action>& pending,
                   ApplyReport& report, const Progress& progress);

// Deletes the instance only when it carries `token`; an instance without it
// is left alone (AlreadyExists). An absent instance is nothing to clean.
void cleanup_half_created(const client::Client& client, std::string_view name, std::string_view token,
                          const Progress& progress, clock::Clock& clk = clock::system());

}  // namespace kyv_core::sandbox
