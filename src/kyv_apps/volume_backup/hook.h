// The pre-snapshot hook: "/etc/kyv/pre-snapshot" run as root in every
// running instance that uses a volume, one after another, before the
// volume is snapshotted or exported.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/jobs/runs.h"
#include "kyv_apps/volume_backup/model.h"
#include "kyv_core/client.h"
#include "kyv_core/volume.h"

namespace kyv_apps::volume_backup::hook {

inline constexpr std::string_view kHookPath = "/etc/kyv/pre-snapshot";

using Env = std::vector<std::pair<std::string, std::string>>;
using kyv_apps::jobs::runs::RunLog;

enum class HookStatus { Absent, Ok, Failed, TimedOut };
std::string_view status_name(HookStatus s);

struct HookResult {
  std::string instance;
  HookStatus status = HookStatus::Absent;
  std::optional<std::string> error;
  bool operator==(const HookResult&) const = default;
};
// instance, status, error (when there is one).
nlohmann::ordered_json to_json(const HookResult& r);

class HookRunner {
 public:
  virtual ~HookRunner() = default;
  virtual bool present(const std::string& instance) = 0;
  // The hook's exit code; ExecTimeout when it outlived the limit.
  virtual std::int32_t run(const std::string& instance, const Env& env, std::chrono::nanoseconds limit,
                           RunLog& log) = 0;
};

// Over incusd: a HEAD of the hook's path (nothing is read from the guest),
// then an exec whose output goes to the log as it comes.
class IncusHooks : public HookRunner {
 public:
  explicit IncusHooks(kyv_core::client::Client client) : client_(std::move(client)) {}
  bool present(const std::string& instance) override;
  std::int32_t run(const std::string& instance, const Env& env, std::chrono::nanoseconds limit,
                   RunLog& log) override;

 private:
  kyv_core::client::Client client_;
};

// Each instance in turn; with `required`, the first failure stops with
// Invalid and the later instances are not visited.
std::vector<HookResult> run_hooks(HookRunner& runner, const std::vector<std::string>& instances, const Env& env,
                                  std::chrono::nanoseconds limit, bool required, RunLog& log);

// The hooks of the running instances using the volume.
std::vector<HookResult> pre_snapshot(const kyv_core::client::Client& client, const kyv_core::volume::VolumeInfo& volume,
                                     const model::VolumeSettings& settings, std::string_view reason,
                                     std::string_view snapshot, RunLog& log);

}  // namespace kyv_apps::volume_backup::hook
