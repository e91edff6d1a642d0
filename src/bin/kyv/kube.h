// The remote-exec client the stack, app and instance commands share: one
// command run in an instance by a daemon tool, its output and exit status
// relayed as if it had run here; and the cell formatters of their tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/args.h"
#include "kyv/ctx.h"
#include "kyv_daemon/kube/args.h"

namespace kyv::kube {

// What the daemon feeds a command on its standard input, at most.
inline constexpr std::size_t kMaxStdin = std::size_t{1} << 20;

// The options of a remote exec, flattened into the command that runs one.
struct ExecArgs {
  std::optional<std::uint32_t> replica;
  std::optional<std::string> instance;
  std::optional<std::string> user;
  std::optional<std::string> cwd;
  std::vector<std::string> env;
  bool feed_stdin = false;  // -i
  bool no_stdin = false;    // -n
  std::optional<std::string> timeout;
  std::vector<std::string> argv;
};

// Adds the exec options and the command after "--" to a command.
// Without `pick_replica` (an instance is one already) no --replica or
// --instance.
args::Command& add_exec_args(args::Command& c, bool pick_replica = true);
ExecArgs read_exec_args(const args::Matches& m);

// Reads the descriptor to its end, or stops once it has read more than
// `limit` bytes (nothing is then returned). An Io error when a read fails.
std::optional<std::string> read_at_most(int fd, std::size_t limit);

// app_exec's arguments, "org" included; Invalid for a malformed --env or an
// unusable standard input, before anything is sent. `input` is standard
// input's descriptor.
kyv_daemon::daemon::kube::exec::ExecArgs exec_args(const Ctx& ctx, const std::string& name, const ExecArgs& a,
                                                   int input = 0);

// How long the call may take: the command's own limit plus 60 s (at most
// 16 minutes), or 120 s when none is given or it is no duration (the
// daemon judges the text).
Duration exec_deadline(const std::optional<std::string>& timeout);

// Runs the command through app_exec; the exit status to leave with.
int app_exec(const Ctx& ctx, const std::string& name, const ExecArgs& a);
// The same through instance_exec, in one instance.
int instance_exec(const Ctx& ctx, const std::string& name, const ExecArgs& a);
// The same through stack_exec, in one of a stack's services.
int stack_exec(const Ctx& ctx, const std::string& stack, const std::string& service, const ExecArgs& a);

// What relaying an answer writes, and the status it gives.
struct Relayed {
  std::string out;
  std::string err;
  int status = 1;
};
Relayed relay_text(const nlohmann::json& answer);
// Writes the command's streams as they came, then the notices; the status.
int relay(const nlohmann::json& answer);

// The notice about the last replica that failed to start ("" for none).
std::string failed_attempt_text(const nlohmann::json& attempt);
void print_failed_attempt(const nlohmann::json& attempt);

// Table cells: a CPU share ("12.3%") and a memory size ("512Ki", "3Mi",
// "1.5Gi"); "-" for a value that is not one.
std::string cpu(const nlohmann::json& v);
std::string mem(const nlohmann::json& v);

}  // namespace kyv::kube
