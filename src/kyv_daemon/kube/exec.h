// Commands run in an instance of an org (kubectl exec without a terminal):
// the capped run every exec tool shares (validated arguments, a replica
// chosen, the last 1 MiB of each output stream kept) and the three tools
// app_exec, stack_exec and instance_exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/stack/controller/status.h"
#include "kyv_daemon/kube.h"
#include "kyv_daemon/kube/args.h"

namespace kyv_daemon::daemon::kube::exec {

inline constexpr std::size_t kOutputCap = 1'048'576;  // per stream
inline constexpr std::size_t kMaxArgs = 1024;
inline constexpr std::size_t kMaxEnv = 128;
inline constexpr std::size_t kMaxStdin = 1'048'576;

// One validated command run.
struct Run {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin;
  std::chrono::nanoseconds timeout{std::chrono::seconds(60)};

  // Invalid with the message of the first bound broken.
  static Run make(std::vector<std::string> argv, std::optional<std::string> cwd, std::optional<std::string> user,
                  std::map<std::string, std::string> env, std::optional<std::string> stdin,
                  const std::optional<std::string>& timeout);
};

// 60s without a text; otherwise at least 1s and at most 15m.
std::chrono::nanoseconds exec_timeout(const std::optional<std::string>& text);

// The replica a command runs in: the slot or instance asked for, else a
// running one (in rotation first, then healthy, then the lower slot).
const kyv_core::stack::controller::InstanceStatus& pick_replica(
    std::string_view subject, const std::vector<kyv_core::stack::controller::InstanceStatus>& replicas,
    std::optional<std::uint32_t> slot, const std::optional<std::string>& instance);

// What a stream kept: its last bytes (at most twice the cap while running)
// and how many it delivered.
struct Kept {
  std::string bytes;
  std::uint64_t count = 0;
  void add(std::string_view chunk, std::size_t cap = kOutputCap);
  // Cut to the last `cap` bytes.
  void finish(std::size_t cap = kOutputCap);
};

// Runs the command to its end; the answer carries its exit code (null when
// it timed out) and the kept output.
nlohmann::json run_capped(const kyv_core::client::Client& client, const std::string& instance, Run run);

nlohmann::json app_exec(const DaemonRef& d, const ExecArgs& args, const Caller& caller);
nlohmann::json stack_exec(const DaemonRef& d, const StackExecArgs& args, const Caller& caller);
nlohmann::json instance_exec(const DaemonRef& d, const InstanceExecArgs& args, const Caller& caller);

// app_exec, stack_exec, instance_exec.
void register_tools(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const tools::Ann& ann);

}  // namespace kyv_daemon::daemon::kube::exec
