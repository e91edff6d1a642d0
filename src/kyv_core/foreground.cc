#include "kyv_core/foreground.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/client/console.h"
#include "kyv_core/client/socket.h"
#include "kyv_core/fd.h"

namespace kyv_core::foreground {

namespace {

using namespace std::chrono_literals;

// Writes every byte, retrying interrupted and partial writes.
std::optional<error::IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::IoError::from_errno(errno);
    }
    if (n == 0) return error::IoError::custom(error::IoKind::WriteZero, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// --- signals ---

// The three signals become bytes on a pipe that a thread reads, so they
// never act on the process however its threads mask them. The pipe lives as
// long as the process, so a handler never writes to a closed descriptor.
constexpr std::array<int, 3> kSignals = {SIGHUP, SIGINT, SIGTERM};

int g_signal_pipe[2] = {-1, -1};

void on_signal(int number) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void ensure_signal_pipe() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (g_signal_pipe[0] >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw error::Error::last_os_error();
  g_signal_pipe[0] = fds[0];
  g_signal_pipe[1] = fds[1];
}

class SignalRegistration {
 public:
  // Installs the handlers; throws the Io error, leaving the process as it
  // was, when it cannot.
  SignalRegistration() {
    ensure_signal_pipe();
    char stale[64];
    while (::read(g_signal_pipe[0], stale, sizeof stale) > 0) {
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) throw error::Error::last_os_error();
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);

    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (::sigaction(kSignals[i], &action, &previous_[i]) != 0) {
        error::Error e = error::Error::last_os_error();
        for (std::size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &previous_[j], nullptr);
        throw e;
      }
    }
    installed_ = true;
  }

  SignalRegistration(const SignalRegistration&) = delete;
  SignalRegistration& operator=(const SignalRegistration&) = delete;
  ~SignalRegistration() { close(); }

  // The signal thread: each delivered signal becomes a Signal message.
  void start(Sender tx) {
    thread_ = std::thread([tx = std::move(tx), wake = wake_read_.get()]() mutable {
      for (;;) {
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) {
          if (fds[0].revents != 0) return;
          continue;
        }
        unsigned char got[64];
        ssize_t n = ::read(g_signal_pipe[0], got, sizeof got);
        for (ssize_t i = 0; i < n; ++i) {
          if (!tx.send(Msg{Msg::Signal{got[i]}})) return;
        }
      }
    });
  }

  // Gives the signals back their previous handling and ends the thread.
  void close() {
    if (installed_) {
      for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
      installed_ = false;
    }
    if (thread_.joinable()) {
      char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
      thread_.join();
    }
  }

 private:
  fd::UniqueFd wake_read_, wake_write_;
  std::array<struct sigaction, kSignals.size()> previous_{};
  bool installed_ = false;
  std::thread thread_;
};

// --- the run's threads ---

// Every thread of one run and what ends them. `finish` (also reached from
// the destructor when the run throws) ends and joins each, so nothing the
// run started outlives it.
class Crew {
 public:
  explicit Crew(clock::Clock& clk) : clk_(clk) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() { finish(Duration::zero()); }

  // Raised when the run ends: the sleeping threads wake at once.
  const clock::Cancel& ending() const { return ending_; }
  // Cuts the followers' requests to incusd when the run ends.
  const std::shared_ptr<client::socket::Interrupt>& cut() const { return cut_; }
  // Set once a second interrupt forces the stops: the stopper leaves the
  // rest to the run.
  std::atomic<bool> forced{false};

  void add(std::thread t) { threads_.push_back(std::move(t)); }

  // An output thread of this stream is about to start.
  void output_starting(const exec::ExecController& stream) {
    std::lock_guard l(mu_);
    streams_.push_back(stream);
    ++outputs_;
  }
  // Its stream has ended and it is about to return.
  void output_ended() {
    std::lock_guard l(mu_);
    if (--outputs_ == 0 && draining_) drained_.raise();
  }

  // Ends every thread: sleepers and followers at once, output threads when
  // their streams end, giving them `grace` to end by themselves before the
  // streams still open are cut.
  void finish(Duration grace) {
    if (finished_) return;
    finished_ = true;
    ending_.raise();
    cut_->raise();
    {
      std::lock_guard l(mu_);
      draining_ = true;
      if (outputs_ == 0) drained_.raise();
    }
    if (grace > Duration::zero()) clk_.sleep_unless(grace, drained_);
    {
      std::lock_guard l(mu_);
      for (exec::ExecController& s : streams_) s.cancel();
    }
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  clock::Clock& clk_;
  clock::Cancel ending_;
  std::shared_ptr<client::socket::Interrupt> cut_ = std::make_shared<client::socket::Interrupt>();
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<exec::ExecController> streams_;
  std::size_t outputs_ = 0;
  bool draining_ = false;
  clock::Cancel drained_;
  bool finished_ = false;
};

// How long command output may still end by itself once every sandbox has
// been stopped, before the streams still open are cut.
constexpr auto kOutputGrace = 250ms;

// --- ancestors ---

struct Ancestor {
  std::uint32_t pid;
  std::uint64_t start_time;
};

constexpr std::size_t kMaxAncestors = 64;

std::vector<Ancestor> ancestor_list() {
  std::vector<Ancestor> list;
  auto self = stat(static_cast<std::uint32_t>(::getpid()));
  if (!self) return list;
  std::uint32_t p = self->parent;
  while (p >= 2 && list.size() < kMaxAncestors) {
    auto s = stat(p);
    if (!s) break;
    list.push_back({p, s->start_time});
    p = s->parent;
  }
  return list;
}

void start_watch(Crew& crew, std::vector<Ancestor> ancestors, Duration interval, Sender tx,
                 clock::Clock& clk) {
  // With nobody to watch the thread would only sleep.
  if (ancestors.empty()) return;
  crew.add(std::thread([ancestors = std::move(ancestors), interval, tx = std::move(tx), &clk,
                        &ending = crew.ending()]() mutable {
    for (;;) {
      if (interval > Duration::zero() ? clk.sleep_unless(interval, ending) : ending.raised()) return;
      for (const Ancestor& a : ancestors) {
        auto s = stat(a.pid);
        if (!s || s->start_time != a.start_time) {
          tx.send(Msg{Msg::ParentGone{a.pid}});
          return;
        }
      }
    }
  }));
}

// --- output ---

void start_output(Crew& crew, exec::ExecStream stream, std::size_t index,
                  std::optional<std::string> prefix, Sender tx, bool report_end) {
  crew.output_starting(stream.controller());
  crew.add(std::thread([&crew, stream = std::move(stream), index, prefix = std::move(prefix),
                        tx = std::move(tx), report_end]() mutable {
    LineWriter out(prefix);
    LineWriter err(prefix);
    bool failed = false;
    auto check = [&](const std::optional<error::IoError>& e, bool is_stderr) {
      // Standard error being closed is no reason to stop anything.
      if (!e || (is_stderr && e->os_errno == EBADF)) return;
      if (!failed) {
        failed = true;
        tx.send(Msg{Msg::OutputClosed{}});
      }
    };
    while (auto ev = stream.next_event()) {
      if (ev->kind == exec::ExecEvent::Kind::Stdout) {
        std::lock_guard lock(stdout_lock());
        check(out.write(STDOUT_FILENO, ev->bytes), false);
      } else {
        std::lock_guard lock(stderr_lock());
        check(err.write(STDERR_FILENO, ev->bytes), true);
      }
    }
    if (out.prefix && !out.at_line_start) {
      std::lock_guard lock(stdout_lock());
      check(out.write(STDOUT_FILENO, "\n"), false);
    }
    if (err.prefix && !err.at_line_start) {
      std::lock_guard lock(stderr_lock());
      check(err.write(STDERR_FILENO, "\n"), true);
    }
    Msg::Exited exited{index, std::int32_t{0}};
    try {
      exited.result = stream.finish();
    } catch (const error::Error& e) {
      exited.result = e;
    }
    if (report_end) tx.send(Msg{std::move(exited)});
    crew.output_ended();
  }));
}

// --- stopping ---

using Failures = std::vector<std::optional<error::Error>>;

void start_stopper(Crew& crew, std::vector<std::unique_ptr<sandbox::Sandbox>> sandboxes,
                   Duration timeout, Sender tx) {
  crew.add(std::thread([sandboxes = std::move(sandboxes), timeout, tx = std::move(tx),
                        &forced = crew.forced]() mutable {
    Failures failures(sandboxes.size());
    for (std::size_t i = 0; i < sandboxes.size(); ++i) {
      // Once the stops are forced the run does the rest itself; a clean
      // stop under way ends with the instance's forced one.
      if (forced.load()) break;
      try {
        sandboxes[i]->stop(false, timeout);
      } catch (const error::Error&) {
        if (forced.load()) break;
        try {
          sandboxes[i]->stop(true, timeout);
        } catch (const error::Error& e) {
          failures[i] = e;
        }
      }
    }
    tx.send(Msg{Msg::Stopped{std::move(failures)}});
  }));
}

std::string join_names(std::span<const Service> services) {
  std::string out;
  for (const Service& s : services) {
    if (!out.empty()) out += ", ";
    out += s.name;
  }
  return out;
}

}  // namespace

std::mutex& stdout_lock() {
  static std::mutex mu;
  return mu;
}

std::mutex& stderr_lock() {
  static std::mutex mu;
  return mu;
}

std::optional<error::IoError> LineWriter::write(int fd, std::string_view bytes) {
  if (!prefix) return write_all(fd, bytes);
  // Pieces end just after a newline; each piece that begins a line gets
  // the prefix. The chunk goes out in one write.
  std::string buffer;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t nl = bytes.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (at_line_start) buffer += *prefix;
    buffer.append(bytes.substr(start, end - start));
    at_line_start = bytes[end - 1] == '\n';
    start = end;
  }
  return write_all(fd, buffer);
}

std::optional<ProcStat> parse_stat(std::string_view text) {
  // The command name, in parentheses, may itself hold ") " and blanks.
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    std::size_t start = i;
    while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  if (fields.size() < 20) return std::nullopt;
  if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  auto parent = parse_decimal<std::uint32_t>(fields[1]);
  auto start_time = parse_decimal<std::uint64_t>(fields[19]);
  if (!parent || !start_time) return std::nullopt;
  return ProcStat{*parent, *start_time};
}

std::optional<ProcStat> stat(std::uint32_t pid) {
  fd::UniqueFd file(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return parse_stat(text);
}

int exit_status(std::optional<std::int64_t> first_failure) {
  if (!first_failure) return 0;
  return static_cast<int>(std::clamp<std::int64_t>(*first_failure, 1, 255));
}

std::thread follow_console(std::unique_ptr<sandbox::Sandbox> sandbox,
                           std::optional<std::string> prefix, Sender sender,
                           const clock::Cancel& ending,
                           std::shared_ptr<client::socket::Interrupt> cut, clock::Clock& clk) {
  return std::thread([sandbox = std::move(sandbox), prefix = std::move(prefix),
                      tx = std::move(sender), &ending, cut = std::move(cut), &clk]() mutable {
    client::Client c = sandbox->client();
    if (cut) c.interrupt = std::move(cut);
    const std::string& name = sandbox->instance_name();
    // Start at the end of what is cached: only new output is shown.
    std::uint64_t position = 0;
    try {
      position = c.console_since(name, std::numeric_limits<std::uint64_t>::max()).second;
    } catch (const error::Error&) {
      position = 0;
    }
    LineWriter writer(prefix);
    while (!clk.sleep_unless(1s, ending)) {
      std::string bytes;
      try {
        auto [got, end] = client::console::read_through(
            c.project_or_default(), name, position, [&] { return client::console::fetch(c, name); },
            clk);
        position = end;
        bytes = std::move(got);
      } catch (const error::Error&) {
        continue;  // tried again a second later
      }
      if (bytes.empty()) continue;
      std::lock_guard lock(stdout_lock());
      if (writer.write(STDOUT_FILENO, bytes)) {
        tx.send(Msg{Msg::OutputClosed{}});
        return;
      }
    }
  });
}

int run(std::span<const Service> services, const ForegroundOptions& options,
        const std::function<void(const std::string&)>& report, clock::Clock& clk) {
  auto [tx, rx] = exec::channel::bounded<Msg>(std::numeric_limits<std::size_t>::max());
  SignalRegistration signals;
  signals.start(tx);
  Crew crew(clk);
  start_watch(crew, ancestor_list(), options.watch_interval, tx, clk);

  std::size_t running = 0;
  bool following = false;
  for (std::size_t i = 0; i < services.size(); ++i) {
    const Service& s = services[i];
    std::optional<std::string> prefix;
    if (options.log_prefix) prefix = fmt::format("{} | ", s.name);
    switch (s.run.kind) {
      case Run::Kind::Nothing:
        break;
      case Run::Kind::Command:
        ++running;
        try {
          start_output(crew, s.sandbox->exec_stream(s.run.argv, exec::ExecOptions{}), i, prefix,
                       tx, true);
        } catch (const error::Error& e) {
          report(fmt::format("{}: command failed to start: {}", s.name, e.message()));
          tx.send(Msg{Msg::Exited{i, e}});
        }
        break;
      case Run::Kind::Supervised:
        try {
          exec::ExecOptions o;
          o.user = "root";
          o.cwd = "/";
          start_output(crew, s.sandbox->exec_stream(s.run.argv, o), i, prefix, tx, false);
          following = true;
        } catch (const error::Error& e) {
          report(fmt::format("{}: cannot follow its log: {}", s.name, e.message()));
        }
        break;
      case Run::Kind::Console:
        crew.add(follow_console(s.sandbox->clone(), prefix, tx, crew.ending(), crew.cut(), clk));
        following = true;
        break;
    }
  }
  if (running == 0) {
    report(fmt::format("{}: up; Ctrl-C stops ({})", join_names(services),
                       following ? "supervised, so only Ctrl-C ends this"
                                 : "no command, so nothing else will"));
  }

  std::optional<int> status;
  std::optional<std::int64_t> failure;
  std::size_t exited = 0;
  while (!status) {
    if (running > 0 && exited == running) {
      status = exit_status(failure);
      break;
    }
    std::optional<Msg> m = rx.recv();
    if (!m) {
      status = 1;
      break;
    }
    if (auto* e = std::get_if<Msg::Exited>(&m->value)) {
      ++exited;
      const std::string& name = services[e->index].name;
      if (auto* code = std::get_if<std::int32_t>(&e->result)) {
        report(fmt::format("{}: command exited with code {}", name, *code));
        if (*code != 0 && !failure) failure = *code;
      } else {
        report(fmt::format("{}: command failed: {}", name, std::get<error::Error>(e->result).message()));
        if (!failure) failure = 1;
      }
    } else if (auto* sig = std::get_if<Msg::Signal>(&m->value)) {
      status = 128 + sig->number;
    } else if (auto* gone = std::get_if<Msg::ParentGone>(&m->value)) {
      report(fmt::format("process {}, which started kyv, has exited", gone->pid));
      status = 129;  // as for a hang-up
    } else if (std::holds_alternative<Msg::OutputClosed>(m->value)) {
      status = 141;  // as for a death by SIGPIPE
    }
  }

  std::vector<std::unique_ptr<sandbox::Sandbox>> copies;
  for (const Service& s : services) {
    report(fmt::format("{}: stopping", s.name));
    copies.push_back(s.sandbox->clone());
  }
  start_stopper(crew, std::move(copies), options.stop_timeout, tx);

  Failures failures(services.size());
  while (std::optional<Msg> m = rx.recv()) {
    if (auto* stopped = std::get_if<Msg::Stopped>(&m->value)) {
      failures = std::move(stopped->failures);
      break;
    }
    if (std::holds_alternative<Msg::Signal>(m->value)) {
      // A second interrupt: force every stop here, without waiting for
      // the stopper, which is joined below once its stop in flight has
      // ended with the forced one.
      crew.forced.store(true);
      report("forcing stop");
      for (std::size_t i = 0; i < services.size(); ++i) {
        try {
          services[i].sandbox->stop(true, options.stop_timeout);
        } catch (const error::Error& e) {
          failures[i] = e;
        }
      }
      break;
    }
  }

  // Every sandbox has been stopped: what is still running of the run's
  // threads ends now, before the last lines.
  crew.finish(kOutputGrace);

  // A sandbox that may still be running is never reported as stopped.
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (failures[i]) {
      report(fmt::format("{}: stop failed: {}", services[i].name, failures[i]->message()));
      if (*status == 0) status = 1;
    } else {
      report(fmt::format("{}: stopped", services[i].name));
    }
  }

  signals.close();
  return *status;
}

}  // namespace kyv_core::foreground
