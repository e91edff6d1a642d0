// The steps of one job run that talk to incusd: finding a running replica,
// building a one-off instance's specification, and running a command with
// its output streamed into the run's log. Backup runs use the first and the
// last too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kyv_apps/jobs/runs.h"
#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_core/org.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/stack/def.h"

namespace kyv_apps::jobs::run {

// The label that marks a one-off instance, with the job's name.
inline constexpr std::string_view kJobLabel = "kyv.job";

// The name of the first running replica of the service (qualified stack
// name or bare); Invalid "service {} of stack {} has no running replica".
std::string running_instance(const kyv_core::client::Client& client, const kyv_core::org::OrgId& org,
                             const std::string& stack, const std::string& service);

// The one-off instance of a "run" job: the service's image, environment,
// secrets, limits, user, working directory and type, named
// "job-<job>-<6 hex>" and labelled kyv.job; an OCI image gets an empty
// entrypoint and `sleep` for the timeout plus 300 s.
kyv_core::spec::SandboxSpec one_off_spec(const kyv_core::stack::StackDef& def, const std::string& service,
                                         const std::string& job, std::uint64_t timeout_secs);

// Runs argv in the instance, every output chunk written into the log as it
// comes; gives the exit code. A passed time limit is Invalid "timed out
// after {} and was killed".
std::int32_t exec_logged(const kyv_core::client::Client& client, const kyv_core::org::OrgId& org,
                         const std::string& instance, const std::vector<std::string>& argv,
                         const kyv_core::exec::ExecOptions& options, runs::RunLog& log);

}  // namespace kyv_apps::jobs::run
