// Commands run inside an instance: incusd's exec API, the websockets it
// opens for the command's input, output and control channel, and the
// threads that move the bytes and wait for the command's end under an
// optional deadline.
//
// exec.cc runs commands; exec/users.cc resolves guest accounts;
// exec/options.cc builds requests from a caller's options; exec/attach.cc
// connects this process's terminal to a command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/exec/channel.h"
#include "kyv_core/spec/exec_defaults.h"

namespace kyv_core::client {
struct Client;
}


namespace kyv_core::exec {

using Duration = std::chrono::nanoseconds;

// The command as it is sent to incusd.
struct Request {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::uint16_t> width;   // interactive only; 80 when absent
  std::optional<std::uint16_t> height;  // interactive only; 24 when absent
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool interactive = false;

  bool operator==(const Request&) const = default;
};

// What feeds the command's standard input.
class ExecStdin {
 public:
  enum class Kind {
    Null,     // end of input at once
    Data,     // these bytes, then end of input
    Inherit,  // this process's descriptor 0, until its end or the command's
    Piped,    // the caller writes and ends it
  };

  ExecStdin() = default;
  static ExecStdin null() { return ExecStdin(); }
  static ExecStdin data(std::string bytes) { return ExecStdin(Kind::Data, std::move(bytes)); }
  static ExecStdin inherit() { return ExecStdin(Kind::Inherit, {}); }
  static ExecStdin piped() { return ExecStdin(Kind::Piped, {}); }

  Kind kind() const { return kind_; }
  const std::string& bytes() const { return bytes_; }
  bool operator==(const ExecStdin&) const = default;

 private:
  ExecStdin(Kind k, std::string b) : kind_(k), bytes_(std::move(b)) {}
  Kind kind_ = Kind::Null;
  std::string bytes_;
};

// One chunk of output.
struct ExecEvent {
  enum class Kind { Stdout, Stderr };
  Kind kind = Kind::Stdout;
  std::string bytes;

  static ExecEvent out(std::string b) { return {Kind::Stdout, std::move(b)}; }
  static ExecEvent err(std::string b) { return {Kind::Stderr, std::move(b)}; }
  bool operator==(const ExecEvent&) const = default;
};

// Everything a finished command printed, with its exit code.
struct ExecOutput {
  std::string stdout;
  std::string stderr;
  std::int32_t exit_code = 0;

  std::string stdout_text() const;
  std::string stderr_text() const;
};

// The end of each stream of a finished command, with whether more came.
struct ExecTail {
  std::string stdout;
  std::string stderr;
  bool stdout_cut = false;
  bool stderr_cut = false;
  std::int32_t exit_code = 0;
};

// How much output `collect_output` keeps (standard output and standard
// error together) before it gives up on the command.
inline constexpr std::size_t kDefaultOutputLimit = std::size_t{1} << 30;  // 1 GiB

// One allowance of collected output shared by collections that run at the
// same time, so that their sum stays bounded too. A collection takes its
// bytes as they arrive; whoever holds the output gives them back.
class OutputBudget {
 public:
  explicit OutputBudget(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  // False, taking nothing, when `n` more bytes would pass the limit.
  bool take(std::size_t n) {
    std::size_t used = used_.load();
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give_back(std::size_t n) { used_.fetch_sub(n); }
  bool exhausted() const { return used_.load() >= limit_; }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// An item on the stdin channel: bytes, or the end marker (nothing).
using StdinItem = std::optional<std::string>;

class ExecStream;

namespace detail {
struct ControlSlot;
struct Waiter;
struct Cut;

// Descriptors a command's output is written to as it arrives, instead of
// coming as events.
struct OutputSinks {
  int out = 1;
  int err = 2;
};

// start_with_timeout, with the output of a non-interactive command written
// to `sinks` (when given) by its readers, stdout's and stderr's chunks never
// mixed; next_event then only tells the end of the output. An interactive
// command's output comes as events all the same.
ExecStream start_with_sinks(const client::Client& client, std::string_view instance, const Request& request,
                            ExecStdin stdin, std::optional<Duration> timeout, std::optional<OutputSinks> sinks,
                            clock::Clock& clk = clock::system());
}  // namespace detail

// A handle on a running command that may move to another thread.
class ExecController {
 public:
  void write_stdin(std::string_view bytes);
  // A no-op for a non-interactive command.
  void resize(std::uint16_t width, std::uint16_t height);
  void signal(std::int32_t signal);
  // As ExecStream::cancel.
  void cancel();

  std::optional<channel::Sender<StdinItem>> stdin;  // present for Piped input
  std::shared_ptr<detail::ControlSlot> control;
  std::shared_ptr<detail::Cut> cut;
  bool interactive = false;
};

// A running command, owned by one caller.
class ExecStream {
 public:
  ExecStream(ExecStream&&) noexcept;
  ExecStream& operator=(ExecStream&&) noexcept;
  // Without `finish`, the waiter keeps running until the command ends or
  // the deadline logic gives up; its result is discarded.
  ~ExecStream();
  ExecStream(const ExecStream&) = delete;
  ExecStream& operator=(const ExecStream&) = delete;

  // The next output chunk; nothing once every output pump has ended.
  std::optional<ExecEvent> next_event() { return events.recv(); }

  void write_stdin(std::string_view bytes);
  void resize(std::uint16_t width, std::uint16_t height);
  void signal(std::int32_t signal);
  // Gives up on the command from any thread: its output streams are shut
  // down (next_event ends), the wait for its end is cut, and `finish` fails
  // at once unless the command had already ended; the command is sent
  // SIGKILL. For a command that outlives the reason it ran, or a stalled
  // incusd. Harmless once the command has ended.
  void cancel();

  // Reads every event to the end, then `finish`. Output beyond `limit`
  // bytes kills the command and fails.
  ExecOutput collect_output(std::size_t limit = kDefaultOutputLimit) &&;
  // The same within a shared allowance: the bytes kept are added to
  // `taken`, for the caller to give back once it is done with the output
  // (on failure as well).
  ExecOutput collect_output(OutputBudget& budget, std::size_t& taken) &&;
  // Reads every event to the end keeping only the last `keep` bytes of
  // each stream, so memory stays bounded whatever the command prints, then
  // `finish`.
  ExecTail collect_tail(std::size_t keep) &&;
  // Discards every event to the end, then `finish`.
  std::int32_t wait() &&;
  // The waiter's result, the exit code. Callable once.
  std::int32_t finish();

  ExecController controller() const;

  channel::Receiver<ExecEvent> events;
  std::optional<channel::Sender<StdinItem>> stdin;  // present for Piped input
  std::shared_ptr<detail::ControlSlot> control;
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<detail::Waiter> waiter;
  std::shared_ptr<detail::Cut> cut;
  bool interactive = false;
  std::string argv_text;  // the argv joined with blanks, for messages

 private:
  friend ExecStream detail::start_with_sinks(const client::Client&, std::string_view, const Request&, ExecStdin,
                                             std::optional<Duration>, std::optional<detail::OutputSinks>,
                                             clock::Clock&);
  ExecStream();
};

// Starts the command. The deadline is counted from the moment every
// websocket of the command is connected; without one the command may run
// for ever.
ExecStream start_with_timeout(const client::Client& client, std::string_view instance,
                              const Request& request, ExecStdin stdin,
                              std::optional<Duration> timeout,
                              clock::Clock& clk = clock::system());

// Runs argv with every other field of `base` (but never interactively) and
// collects its output.
ExecOutput run_captured(const client::Client& client, std::string_view instance,
                        std::vector<std::string> argv, const Request& base, ExecStdin stdin,
                        std::optional<Duration> timeout,
                        std::size_t limit = kDefaultOutputLimit);

// Whether this process's standard input has data waiting.
bool stdin_has_input();

// Connects this process's terminal to the command until it ends; gives its
// exit code.
std::int32_t attach(const client::Client& client, std::string_view instance,
                    const Request& request, ExecStdin stdin, std::optional<Duration> timeout);

// --- guest accounts ---

struct GuestUser {
  std::optional<std::string> name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::string> home;
  std::optional<std::string> shell;

  bool operator==(const GuestUser&) const = default;
};

// One /etc/passwd line, or nothing when it is not a valid entry.
std::optional<GuestUser> parse_passwd(std::string_view line);

namespace user {

// A decimal unsigned 32-bit number, optionally preceded by "+"; anything
// else is a name.
std::optional<std::uint32_t> parse_id(std::string_view part);

// Where accounts are looked up.
class Guest {
 public:
  virtual ~Guest() = default;
  // The first line `getent DATABASE KEY` prints, or nothing.
  virtual std::optional<std::string> getent(std::string_view database, std::string_view key) = 0;
  // A file's text, nothing when it does not exist.
  virtual std::optional<std::string> read_file(std::string_view path) = 0;
};

// A running instance.
class Instance : public Guest {
 public:
  Instance(const client::Client& client, std::string name);
  ~Instance() override;
  std::optional<std::string> getent(std::string_view database, std::string_view key) override;
  std::optional<std::string> read_file(std::string_view path) override;

 private:
  std::unique_ptr<client::Client> client_;
  std::string name_;
};

// Whether an answer of `getent DATABASE KEY` is the entry asked for: its
// name (first field) is the key, or, for a numeric key, its id (third
// field) is that number. getent answers with other entries when the key
// looks like one of its options.
bool getent_answer_matches(std::string_view answer, std::string_view key);

// The /etc/passwd entry whose uid (numeric key) or name is the key.
std::optional<GuestUser> file_entry(Guest& guest, std::string_view key);

// A group's id by name: getent, else /etc/group; nothing when unknown.
std::optional<std::uint32_t> group_id(Guest& guest, std::string_view name);

// USER or USER:GROUP, each a name or a number, resolved in the guest.
// `instance` names the guest in messages.
GuestUser resolve_user(Guest& guest, std::string_view instance, std::string_view spec);
GuestUser resolve_user(const client::Client& client, std::string_view instance,
                       std::string_view spec);

}  // namespace user

// --- options and requests ---

// A caller's description of a command; every field may be left unset.
// (The fields `env` and `cwd` are set directly or through the chaining
// `with_env` and `with_cwd`.)
struct ExecOptions {
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  ExecStdin stdin;
  std::optional<Duration> timeout;
  std::map<std::string, std::string> env;
  std::optional<std::uint16_t> width;
  std::optional<std::uint16_t> height;
  bool tty = false;
  std::optional<bool> login;

  ExecOptions with_env(std::string_view key, std::string_view value) &&;
  ExecOptions with_cwd(std::string_view path) &&;
};

// Merges the options over the defaults, resolving the user in the guest.
Request build_request(const client::Client& client, std::string_view instance,
                      const std::vector<std::string>& argv, const spec::ExecDefaults& defaults,
                      const ExecOptions& options);

namespace detail {

// build_request with the guest, the defaults and this process's TERM
// given: nothing here reads the environment or talks to incusd.
Request merge_request(user::Guest& guest, std::string_view instance,
                      const std::vector<std::string>& argv, const spec::ExecDefaults& defaults,
                      const ExecOptions& options, const std::optional<std::string>& own_term);

// This process's TERM when it is set and valid UTF-8.
std::optional<std::string> own_term();

}  // namespace detail

}  // namespace kyv_core::exec
