#include "kyv/kube.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "kyv/apps.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/flex.h"
#include "kyv_core/os.h"
#include "kyv_core/text.h"
#include "kyv_daemon/kube/args.h"

namespace kyv::kube {

using args::Arg;
using kyv_core::error::Error;
using nlohmann::json;
namespace tool = kyv_daemon::daemon::kube::exec;

namespace {

std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_true(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

void write_all(FILE* f, const std::string& bytes) {
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
}

// The exit code as the answer gives it, limited to what a process can
// return; 1 when there is no usable whole number.
int exit_status(const json& answer) {
  if (!answer.is_object()) return 1;
  auto it = answer.find("exit_code");
  if (it == answer.end() || !it->is_number_integer()) return 1;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 1;
    return v > 255 ? 255 : static_cast<int>(v);
  }
  auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v);
}

constexpr auto kSlack = std::chrono::seconds(60);
// The daemon refuses a command limit over 15 minutes; one more covers the
// answer's way back.
constexpr auto kMostExec = std::chrono::minutes(16);

}  // namespace

args::Command& add_exec_args(args::Command& c, bool pick_replica) {
  if (pick_replica) {
    c.arg(Arg::option("replica")
              .alias("slot")
              .value_parser(args::whole<std::uint32_t>())
              .conflicts_with("instance")
              .help("Run in this replica (its slot); default: a healthy one"))
        .arg(Arg::option("instance").hidden().help("Run in this instance of the app (by name)"));
  }
  c.arg(Arg::option("user").short_name('u').help("Guest user (name, uid or uid:gid)"))
      .arg(Arg::option("cwd").short_name('w').help("Working directory"))
      .arg(Arg::option("env").short_name('e').list().help("`KEY=VALUE` (repeatable)"))
      .arg(Arg::flag("stdin")
               .short_name('i')
               .conflicts_with("no_stdin")
               .help("Feed this process's stdin to the command (at most 1 MiB)"))
      .arg(Arg::flag("no_stdin").short_name('n').help(
          "Never feed stdin, and say nothing about piped input left unread"))
      .arg(Arg::option("timeout").help("Kill the command after this long (default 60s, at most 15m)"))
      .arg(Arg::positional("argv").last().required().help(
          "The command and its arguments, passed as-is (no shell)"));
  return c;
}

ExecArgs read_exec_args(const args::Matches& m) {
  ExecArgs a;
  a.replica = args::number<std::uint32_t>(m.get("replica"));
  a.instance = m.get("instance");
  a.user = m.get("user");
  a.cwd = m.get("cwd");
  a.env = m.list("env");
  a.feed_stdin = m.flag("stdin");
  a.no_stdin = m.flag("no_stdin");
  a.timeout = m.get("timeout");
  a.argv = m.list("argv");
  return a;
}

std::optional<std::string> read_at_most(int fd, std::size_t limit) {
  auto got = kyv_core::os::read_all(fd, limit);
  if (!got && got.error() == EFBIG) return std::nullopt;
  if (!got) throw Error::io(kyv_core::error::IoError::from_errno(got.error()));
  return std::move(*got);
}

tool::ExecArgs exec_args(const Ctx& ctx, const std::string& name, const ExecArgs& a, int input) {
  std::map<std::string, std::string> env;
  for (const auto& e : a.env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) throw Error::invalid(fmt::format("--env {}: want KEY=VALUE", e));
    env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  tool::ExecArgs out{.name = name,
                     .org = ctx.org,
                     .argv = a.argv,
                     .replica = a.replica,
                     .instance = a.instance,
                     .cwd = a.cwd,
                     .user = a.user,
                     .env = std::move(env),
                     .timeout = a.timeout};
  if (a.feed_stdin) {
    std::optional<std::string> in;
    try {
      in = read_at_most(input, kMaxStdin);
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("stdin: {}", e.message()));
    }
    if (!in) throw Error::invalid("stdin: more than 1 MiB, the most the daemon feeds a command");
    if (!kyv_core::text::is_utf8(*in)) throw Error::invalid("stdin: not UTF-8 text");
    out.stdin = std::move(*in);
  } else if (!a.no_stdin && kyv_core::exec::stdin_has_input()) {
    note("kyv: stdin is not forwarded without -i (pass -i to feed it, -n to drop it quietly)");
  }
  return out;
}

Duration exec_deadline(const std::optional<std::string>& timeout) {
  if (timeout) {
    if (auto d = kyv_core::flex::parse_duration(*timeout)) {
      // Compared in seconds first, so no sum can overflow.
      auto most = std::chrono::duration_cast<std::chrono::seconds>(kMostExec - kSlack).count();
      if (d->secs >= static_cast<std::uint64_t>(most)) return kMostExec;
      return d->to_nanos() + kSlack;
    }
  }
  return std::chrono::seconds(120);
}

Relayed relay_text(const json& answer) {
  Relayed r;
  r.out = text_of(answer, "stdout");
  r.err = text_of(answer, "stderr");
  if (is_true(answer, "truncated")) r.err += "kyv: output was cut to its last 1 MiB per stream\n";
  if (is_true(answer, "timed_out")) {
    r.err += "kyv: timed out and was killed\n";
    r.status = 124;
    return r;
  }
  r.status = exit_status(answer);
  return r;
}

int relay(const json& answer) {
  Relayed r = relay_text(answer);
  write_all(stdout, r.out);
  std::fflush(stdout);
  write_all(stderr, r.err);
  std::fflush(stderr);
  return r.status;
}

int app_exec(const Ctx& ctx, const std::string& name, const ExecArgs& a) {
  return relay(call(tool::kAppExec, exec_args(ctx, name, a), exec_deadline(a.timeout)));
}

namespace {

// The command's part of app_exec's arguments (argv, cwd, user, env, stdin,
// timeout) on another exec tool's record.
template <class R>
R with_command(R r, const tool::ExecArgs& c) {
  r.argv = c.argv;
  r.cwd = c.cwd;
  r.user = c.user;
  r.env = c.env;
  r.stdin = c.stdin;
  r.timeout = c.timeout;
  return r;
}

}  // namespace

int stack_exec(const Ctx& ctx, const std::string& stack, const std::string& service, const ExecArgs& a) {
  tool::ExecArgs c = exec_args(ctx, stack, a);
  auto args = with_command(tool::StackExecArgs{.name = c.name,
                                               .org = c.org,
                                               .service = service,
                                               .replica = c.replica,
                                               .instance = c.instance},
                           c);
  return relay(call(tool::kStackExec, args, exec_deadline(a.timeout)));
}

int instance_exec(const Ctx& ctx, const std::string& name, const ExecArgs& a) {
  // No replica to pick: the command has no --replica or --instance.
  tool::ExecArgs c = exec_args(ctx, name, a);
  auto args = with_command(tool::InstanceExecArgs{.name = c.name, .org = c.org}, c);
  return relay(call(tool::kInstanceExec, args, exec_deadline(a.timeout)));
}

std::string failed_attempt_text(const json& v) {
  if (!v.is_object()) return {};
  auto output = v.find("output");
  if (output == v.end() || !output->is_string()) return {};
  std::string instance = v.contains("instance") && v["instance"].is_string() ? v["instance"].get<std::string>() : "?";
  std::string reason =
      v.contains("reason") && v["reason"].is_string() ? v["reason"].get<std::string>() : "it failed";
  if (v.contains("output_note") && v["output_note"].is_string()) {
    return note_line(fmt::format("kyv: the last replica that failed to start, {}, was deleted ({}); {}", instance,
                                 reason, v["output_note"].get<std::string>()));
  }
  std::string out = note_line(
      fmt::format("kyv: the last replica that failed to start, {}, was deleted ({}); its last output:", instance,
                  reason));
  // The output's lines stay as the replica wrote them.
  const std::string& text = output->get_ref<const std::string&>();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    if (nl != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += fmt::format("  {}\n", line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

void print_failed_attempt(const json& attempt) {
  std::string text = failed_attempt_text(attempt);
  std::fflush(stdout);
  write_all(stderr, text);
}

std::string cpu(const json& v) {
  if (!v.is_number()) return "-";
  return fmt::format("{:.1f}%", v.get<double>());
}

std::string mem(const json& v) {
  if (!v.is_number_integer()) return "-";
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else {
    auto s = v.get<std::int64_t>();
    if (s < 0) return "-";
    n = static_cast<std::uint64_t>(s);
  }
  if (n < (std::uint64_t{1} << 20)) return fmt::format("{}Ki", n >> 10);
  if (n < (std::uint64_t{1} << 30)) return fmt::format("{}Mi", n >> 20);
  return fmt::format("{:.1f}Gi", static_cast<double>(n) / 1073741824.0);
}

}  // namespace kyv::kube
