#include "kyv_apps/volume_backup/hook.h"

#include <fmt/format.h>

#include "kyv_apps/volume_backup/incus.h"
#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/sandbox.h"

namespace kyv_apps::volume_backup::hook {

using kyv_core::error::Error;

std::string_view status_name(HookStatus s) {
  switch (s) {
    case HookStatus::Absent:
      return "absent";
    case HookStatus::Ok:
      return "ok";
    case HookStatus::Failed:
      return "failed";
    case HookStatus::TimedOut:
      break;
  }
  return "timed_out";
}

nlohmann::ordered_json to_json(const HookResult& r) {
  nlohmann::ordered_json j;
  j["instance"] = r.instance;
  j["status"] = status_name(r.status);
  if (r.error) j["error"] = *r.error;
  return j;
}

bool IncusHooks::present(const std::string& instance) {
  return client_.file_info(instance, kHookPath).has_value();
}

std::int32_t IncusHooks::run(const std::string& instance, const Env& env, std::chrono::nanoseconds limit,
                             RunLog& log) {
  const auto sandbox = kyv_core::sandbox::Sandbox::get(client_, instance);
  kyv_core::exec::ExecOptions options;
  options.user = "0";
  options.timeout = std::chrono::duration_cast<kyv_core::exec::Duration>(limit);
  for (const auto& [k, v] : env) options.env[k] = v;
  auto stream = sandbox.exec_stream(std::vector<std::string>{std::string(kHookPath)}, options);
  while (auto ev = stream.next_event()) log.write(ev->bytes);
  return stream.finish();
}

std::vector<HookResult> run_hooks(HookRunner& runner, const std::vector<std::string>& instances, const Env& env,
                                  std::chrono::nanoseconds limit, bool required, RunLog& log) {
  const std::string shown = kyv_core::error::format_duration(limit);
  std::vector<HookResult> out;
  for (const auto& instance : instances) {
    HookResult r{instance, HookStatus::Absent, std::nullopt};
    std::optional<bool> has;
    try {
      has = runner.present(instance);
    } catch (const Error& e) {
      r.status = HookStatus::Failed;
      r.error = fmt::format("looking for it: {}", e.message());
    }
    if (has && !*has) {
      // The hook is optional: its absence is no failure of the run.
      log.line(fmt::format("kyv: {} has no {}; skipped", instance, kHookPath));
    } else if (has) {
      log.line(fmt::format("kyv: running {} in {} (timeout {})", kHookPath, instance, shown));
      try {
        const std::int32_t code = runner.run(instance, env, limit, log);
        if (code == 0) {
          r.status = HookStatus::Ok;
          log.line(fmt::format("kyv: {} in {} done", kHookPath, instance));
        } else {
          r.status = HookStatus::Failed;
          r.error = code == 126 ? fmt::format("{} is not executable", kHookPath) : fmt::format("exited {}", code);
        }
      } catch (const Error& e) {
        if (e.kind() == kyv_core::error::Kind::ExecTimeout) {
          r.status = HookStatus::TimedOut;
          r.error = fmt::format("timed out after {} (killed)", shown);
        } else {
          r.status = HookStatus::Failed;
          r.error = e.message();
        }
      }
    }
    if (r.error) {
      log.line(fmt::format("kyv: pre-snapshot hook in {}: {}", instance, *r.error));
      if (required) {
        throw Error::invalid(fmt::format(
            "the pre-snapshot hook in {} failed ({}); hook_required is set, so no snapshot was taken", instance,
            *r.error));
      }
      log.line("kyv: continuing without it (hook_required is off)");
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<HookResult> pre_snapshot(const kyv_core::client::Client& client, const kyv_core::volume::VolumeInfo& volume,
                                     const model::VolumeSettings& settings, std::string_view reason,
                                     std::string_view snapshot, RunLog& log) {
  std::vector<std::string> running;
  for (const auto& instance : incus::instances_using(volume.used_by)) {
    try {
      if (incus::is_running(client, instance)) {
        running.push_back(instance);
      } else {
        log.line(fmt::format("kyv: {} is stopped; no hook needed", instance));
      }
    } catch (const Error& e) {
      log.line(fmt::format("kyv: {}: {}", instance, e.message()));
    }
  }
  const Env env{{"KYV_VOLUME", volume.name}, {"KYV_REASON", std::string(reason)}, {"KYV_SNAPSHOT", std::string(snapshot)}};
  const auto limit = settings.hook_time_limit();
  IncusHooks hooks(client);
  return run_hooks(hooks, running, env, limit, settings.hook_required, log);
}

}  // namespace kyv_apps::volume_backup::hook
