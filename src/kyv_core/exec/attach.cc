// This process's terminal connected to a command in an instance: raw mode
// for interactive commands, the window size followed, and the signals that
// would stop this process passed to the command instead.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "kyv_core/exec.h"
#include "kyv_core/fd.h"

namespace kyv_core::exec {

namespace {

constexpr std::array<int, 7> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};

// Signal delivery to a thread: the handlers write each signal's number to
// the pipes of the registrations alive at the time.
constexpr std::size_t kMaxRegistrations = 8;
std::atomic<int> g_pipes[kMaxRegistrations] = {-1, -1, -1, -1, -1, -1, -1, -1};

extern "C" void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  for (auto& p : g_pipes) {
    int fd = p.load();
    if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

std::mutex g_registry_mu;
std::size_t g_registered = 0;
std::array<struct sigaction, kSignals.size()> g_previous{};

class Signals {
 public:
  Signals() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw error::Error::last_os_error();
    read_.reset(p[0]);
    write_.reset(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) throw error::Error::last_os_error();
    stop_read_.reset(p[0]);
    stop_write_.reset(p[1]);

    std::lock_guard l(g_registry_mu);
    for (std::size_t i = 0; i < kMaxRegistrations; ++i) {
      int expected = -1;
      if (g_pipes[i].compare_exchange_strong(expected, write_.get())) {
        slot_ = i;
        break;
      }
    }
    if (slot_ == kMaxRegistrations) {
      throw error::Error(error::IoError::custom(error::IoKind::Other, "too many signal handlers"));
    }
    if (g_registered++ == 0) {
      struct sigaction sa {};
      sa.sa_handler = on_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (::sigaction(kSignals[i], &sa, &g_previous[i]) != 0) {
          int err = errno;
          for (std::size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &g_previous[j], nullptr);
          g_registered = 0;
          g_pipes[slot_].store(-1);
          throw error::Error(error::IoError::from_errno(err));
        }
      }
    }
  }

  // Puts the previous dispositions back when the last registration goes.
  ~Signals() {
    std::lock_guard l(g_registry_mu);
    g_pipes[slot_].store(-1);
    if (--g_registered == 0) {
      for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
  }

  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // The next delivered signal; nothing once `close` was called.
  std::optional<int> next() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(read_.get(), &b, 1);
      if (n == 1) return b;
      struct pollfd p[2] = {{read_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) return std::nullopt;
      if (p[1].revents) return std::nullopt;
    }
  }

  void close() { stop_write_.reset(); }

 private:
  fd::UniqueFd read_, write_, stop_read_, stop_write_;
  std::size_t slot_ = kMaxRegistrations;
};

std::optional<std::pair<std::uint16_t, std::uint16_t>> window_size() {
  struct winsize ws {};
  if (::ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return std::pair{ws.ws_col, ws.ws_row};
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // output that cannot be written is dropped
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The terminal's attributes, restored when dropped.
class RawMode {
 public:
  explicit RawMode(bool wanted) {
    if (!wanted || ::tcgetattr(0, &saved_) != 0) return;
    struct termios raw = saved_;
    ::cfmakeraw(&raw);
    applied_ = ::tcsetattr(0, TCSANOW, &raw) == 0;
  }
  ~RawMode() { restore(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  void restore() {
    if (applied_) ::tcsetattr(0, TCSANOW, &saved_);
    applied_ = false;
  }

 private:
  struct termios saved_ {};
  bool applied_ = false;
};

}  // namespace

std::int32_t attach(const client::Client& client, std::string_view instance,
                    const Request& request, ExecStdin stdin, std::optional<Duration> timeout) {
  RawMode raw(request.interactive);
  // Output goes straight from the command's sockets to descriptors 1 and 2.
  ExecStream stream =
      detail::start_with_sinks(client, instance, request, std::move(stdin), timeout, detail::OutputSinks{1, 2});

  if (request.interactive) {
    if (auto size = window_size()) {
      try {
        stream.resize(size->first, size->second);
      } catch (const error::Error&) {
        // the command may already have ended
      }
    }
  }

  std::optional<Signals> signals;
  signals.emplace();
  // Signals only: no stdin sender, so the input still ends when the
  // stream's own senders go.
  ExecController control;
  control.control = stream.control;
  control.interactive = stream.interactive;
  std::thread forwarder([&signals, control = std::move(control)]() mutable {
    while (auto sig = signals->next()) {
      try {
        if (*sig == SIGWINCH) {
          if (!control.interactive) continue;
          if (auto size = window_size()) control.resize(size->first, size->second);
        } else {
          control.signal(*sig);
        }
      } catch (const error::Error&) {
        // after the command's end control messages fail; nothing to do
      }
    }
  });

  while (auto ev = stream.next_event()) {
    write_all(ev->kind == ExecEvent::Kind::Stdout ? 1 : 2, ev->bytes);
  }

  std::optional<std::int32_t> code;
  std::optional<error::Error> failure;
  try {
    code = stream.finish();
  } catch (const error::Error& e) {
    failure = e;
  }
  signals->close();
  forwarder.join();
  signals.reset();
  raw.restore();
  if (failure) throw *failure;
  return *code;
}

}  // namespace kyv_core::exec
