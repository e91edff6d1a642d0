// The foreground runner of `kyv up`: holds a set of started sandboxes in
// the terminal's foreground, streams each service's command output (or a
// supervised command's log, or the instance's console), reports what
// happens in short status lines, and stops every sandbox when the commands
// have ended, on an interrupt, when a process that started this program has
// gone, or when output can no longer be written.
//
// One function on the calling thread plus helper threads (signals, the
// ancestor watch, output, console followers, the stopper) that talk to it
// through one channel. The run owns them: each has ended and been joined
// before it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kyv_core/client/socket.h"
#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/exec/channel.h"
#include "kyv_core/sandbox.h"

namespace kyv_core::foreground {

using Duration = std::chrono::nanoseconds;

// What the runner does for one service.
struct Run {
  enum class Kind {
    Nothing,     // only held, and stopped at the end
    Command,     // run argv now; its end counts towards ending the run
    Supervised,  // argv follows the log of a command the guest supervises
    Console,     // follow the instance's console log
  };
  Kind kind = Kind::Nothing;
  std::vector<std::string> argv;  // Command and Supervised

  static Run nothing() { return {}; }
  static Run command(std::vector<std::string> argv) { return {Kind::Command, std::move(argv)}; }
  static Run supervised(std::vector<std::string> argv) {
    return {Kind::Supervised, std::move(argv)};
  }
  static Run console() { return {Kind::Console, {}}; }
};

// One sandbox held in the foreground.
struct Service {
  Run run;
  std::string name;  // in prefixes and status lines
  std::unique_ptr<sandbox::Sandbox> sandbox;
};

struct ForegroundOptions {
  Duration stop_timeout = std::chrono::seconds(10);  // clean-shutdown time of every stop
  Duration watch_interval = std::chrono::seconds(1);  // period of the ancestor check
  bool log_prefix = true;  // prefix every output line with "NAME | "
};

// The messages of the runner's channel.
struct Msg {
  struct Signal { int number = 0; };
  struct ParentGone { std::uint32_t pid = 0; };
  struct OutputClosed {};
  struct Exited {
    std::size_t index = 0;  // position in the service list
    std::variant<std::int32_t, error::Error> result;
  };
  // Every sandbox has been stopped; a sandbox whose stop (and forced
  // retry) failed has the last error at its position.
  struct Stopped { std::vector<std::optional<error::Error>> failures; };

  std::variant<Signal, ParentGone, OutputClosed, Exited, Stopped> value;
};

using Sender = exec::channel::Sender<Msg>;

// Writes one service's output stream, prefixing every line.
struct LineWriter {
  std::optional<std::string> prefix;  // "NAME | ", or absent
  bool at_line_start = true;

  explicit LineWriter(std::optional<std::string> prefix = std::nullopt)
      : prefix(std::move(prefix)) {}

  // Writes the bytes to the descriptor with prefixes, each piece written
  // completely; the caller holds that stream's lock (below). Descriptors
  // are written directly, so nothing is left to flush. Gives the error of
  // the first failed write, if any.
  std::optional<error::IoError> write(int fd, std::string_view bytes);
};

// The process-wide locks of standard output and standard error: a chunk
// written under them is never mixed with another thread's.
std::mutex& stdout_lock();
std::mutex& stderr_lock();

// The parent and the start time of a process, from /proc/PID/stat.
struct ProcStat {
  std::uint32_t parent = 0;
  std::uint64_t start_time = 0;
  bool operator==(const ProcStat&) const = default;
};

// Nothing when the process does not exist, cannot be read, or is a zombie
// or dead.
std::optional<ProcStat> stat(std::uint32_t pid);

// The same from the text of a stat file.
std::optional<ProcStat> parse_stat(std::string_view text);

// The exit status of a run whose commands all ended: 0, or the first
// failure's code raised to at least 1 and capped at 255.
int exit_status(std::optional<std::int64_t> first_failure);

// Follows the console of the sandbox's instance on the thread it gives,
// reading once a second and writing new output through a LineWriter with
// the prefix; a failed write sends OutputClosed and ends the thread, and so
// does `ending` at once. Raising `cut` (when given) cuts a read waiting on
// incusd. The cancel and the clock must outlive the thread, which the
// caller joins.
std::thread follow_console(std::unique_ptr<sandbox::Sandbox> sandbox,
                           std::optional<std::string> prefix, Sender sender,
                           const clock::Cancel& ending,
                           std::shared_ptr<client::socket::Interrupt> cut = nullptr,
                           clock::Clock& clk = clock::system());

// Holds the services until they end and gives the exit status (0 to 255).
// Every status line goes through `report`, from the calling thread; command
// output goes to standard output and standard error. Throws the Io error
// when the signals cannot be registered, before any sandbox is touched.
// The clock paces the ancestor watch and the console followers. Every
// thread the run starts has ended when it returns (or throws): once the
// sandboxes are stopped, command streams still open are cut.
int run(std::span<const Service> services, const ForegroundOptions& options,
        const std::function<void(const std::string&)>& report,
        clock::Clock& clk = clock::system());

}  // namespace kyv_core::foreground
