// incusd-sim-systemctl: the guest's /usr/bin/systemctl in the simulator.
// It implements the commands kyv runs against systemd, with systemd's
// answers and exit codes, on the unit files in /etc/systemd/system: a
// daemon-reload takes a snapshot of them, and start runs the snapshot's
// ExecStartPre= and ExecStart= as real processes under a supervisor
// process that restarts them by Restart= and writes their output to the
// unit's journal.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "systemd/state.h"
#include "systemd/unit_file.h"

// The supervisor lives as long as its unit; leak reports at its end would
// land in the unit's journal.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace fs = std::filesystem;
namespace sd = incusd_sim::systemd;
using namespace std::chrono_literals;

sd::Paths paths;

void say(FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// Exclusive use of the stand-in's state while a command changes it.
class StateLock {
 public:
  StateLock() {
    std::error_code ec;
    fs::create_directories(paths.state_dir(), ec);
    fd_ = ::open(paths.lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

std::string hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name = "root";
  std::string home = "/root";
  std::string shell = "/bin/sh";
};

// The ':'-separated fields of the first line of an account file's text
// (/etc/passwd, /etc/group) whose name (field 0) or number (field 2) is
// `who`; lines with fewer than `fields` fields do not count.
std::optional<std::vector<std::string>> find_entry(const std::string& text, const std::string& who,
                                                   std::size_t fields) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    std::vector<std::string> f;
    std::size_t s = 0;
    for (;;) {
      std::size_t c = line.find(':', s);
      f.push_back(line.substr(s, c == std::string::npos ? std::string::npos : c - s));
      if (c == std::string::npos) break;
      s = c + 1;
    }
    if (f.size() < fields) continue;
    if (f[0] == who || f[2] == who) return f;
  }
  return std::nullopt;
}

// The guest's /etc/passwd entry by name or number.
std::optional<Account> find_account(const std::string& who) {
  auto text = sd::read_file(paths.root / "etc/passwd");
  if (!text) return std::nullopt;
  auto f = find_entry(*text, who, 7);
  if (!f) return std::nullopt;
  Account a;
  a.name = (*f)[0];
  a.uid = static_cast<uid_t>(std::strtoul((*f)[2].c_str(), nullptr, 10));
  a.gid = static_cast<gid_t>(std::strtoul((*f)[3].c_str(), nullptr, 10));
  a.home = (*f)[5];
  a.shell = (*f)[6];
  return a;
}

std::optional<gid_t> find_group(const std::string& who) {
  auto text = sd::read_file(paths.root / "etc/group");
  if (!text) return std::nullopt;
  if (auto f = find_entry(*text, who, 4)) return static_cast<gid_t>(std::strtoul((*f)[2].c_str(), nullptr, 10));
  bool digits = !who.empty();
  for (char c : who) digits = digits && c >= '0' && c <= '9';
  if (digits) return static_cast<gid_t>(std::strtoul(who.c_str(), nullptr, 10));
  return std::nullopt;
}

// ---- the supervisor: one process per started unit ----

struct Supervisor {
  std::string unit;
  sd::Service svc;
  int signal_fd = -1;
  bool stopping = false;

  void log(const std::string& message) { sd::journal_append(paths, unit, "systemd", 1, message); }

  void set_state(const std::string& active, pid_t main_pid, std::uint32_t restarts) {
    sd::UnitState s;
    s.active = active;
    s.supervisor = ::getpid();
    s.supervisor_start = sd::process_start(::getpid());
    s.main_pid = main_pid;
    s.boot = sd::boot_id();
    s.restarts = restarts;
    sd::write_state(paths, unit, s);
  }

  // Takes a pending SIGTERM; true when one came.
  bool take_signal(int timeout_ms) {
    pollfd pf{signal_fd, POLLIN, 0};
    if (::poll(&pf, 1, timeout_ms) <= 0) return false;
    signalfd_siginfo si{};
    if (::read(signal_fd, &si, sizeof si) == sizeof si) stopping = true;
    return stopping;
  }

  std::string description() const { return svc.description.empty() ? unit : svc.description; }

  // The environment of the unit's processes: the manager's, then
  // Environment=, then the environment files.
  std::optional<std::map<std::string, std::string>> environment(const Account* acct, std::string* why) {
    std::map<std::string, std::string> env;
    env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    env["INVOCATION_ID"] = fmt::format("{:032x}", static_cast<unsigned long>(::getpid()));
    if (acct) {
      env["HOME"] = acct->home;
      env["USER"] = acct->name;
      env["LOGNAME"] = acct->name;
      env["SHELL"] = acct->shell;
    }
    for (const auto& [k, v] : svc.environment) env[k] = v;
    for (const auto& [path, optional] : svc.env_files) {
      auto text = sd::read_file(paths.root / fs::path(path).relative_path());
      if (!text) {
        if (optional) continue;
        *why = fmt::format("Failed to load environment files: {}", std::strerror(ENOENT));
        return std::nullopt;
      }
      sd::EnvFile parsed = sd::parse_env_file(*text);
      for (const auto& w : parsed.warnings) log(fmt::format("{}: {}", path, w));
      for (const auto& [k, v] : parsed.vars) env[k] = v;
    }
    return env;
  }

  // Runs one command of the unit, its output into the journal; gives the
  // wait status, or -1 when it could not be started (with the reason).
  int run(const sd::ExecCommand& cmd, bool main, std::uint32_t restarts, std::string* why) {
    std::optional<Account> acct;
    std::optional<gid_t> group;
    bool privileged = cmd.full_privileges;
    if (!privileged && svc.user) {
      acct = find_account(*svc.user);
      if (!acct) {
        *why = fmt::format("Failed to determine user credentials: {}", std::strerror(ESRCH));
        return -1;
      }
    }
    if (!privileged && svc.group) {
      group = find_group(*svc.group);
      if (!group) {
        *why = fmt::format("Failed to determine group credentials: {}", std::strerror(ESRCH));
        return -1;
      }
    }
    auto env = environment(acct ? &*acct : nullptr, why);
    if (!env) return -1;
    std::vector<std::string> argv = cmd.no_env_expand ? cmd.argv : sd::expand_env_argv(cmd.argv, *env);
    if (argv.empty()) {
      *why = "empty command line after variable expansion";
      return -1;
    }
    std::string path = cmd.path;
    if (path.find('/') == std::string::npos) {
      for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin"}) {
        std::string candidate = fmt::format("{}/{}", dir, path);
        if (::access(candidate.c_str(), X_OK) == 0) {
          path = candidate;
          break;
        }
      }
    }
    std::string cwd = "/";
    bool cwd_optional = svc.working_dir_optional;
    if (!privileged && svc.working_dir) {
      cwd = *svc.working_dir == "~" ? (acct ? acct->home : std::string("/root")) : *svc.working_dir;
    }

    std::vector<std::string> env_list;
    for (const auto& [k, v] : *env) env_list.push_back(k + "=" + v);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& e : env_list) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      *why = std::strerror(errno);
      return -1;
    }
    uid_t uid = acct ? acct->uid : 0;
    gid_t gid = group ? *group : acct ? acct->gid : 0;
    std::vector<gid_t> extra;
    if (!privileged) {
      for (const std::string& g : svc.supplementary_groups) {
        auto id = find_group(g);
        if (!id) {
          ::close(out[0]);
          ::close(out[1]);
          *why = fmt::format("Failed to determine supplementary groups: {}", std::strerror(ESRCH));
          return -1;
        }
        extra.push_back(*id);
      }
    }
    pid_t child = ::fork();
    if (child < 0) {
      *why = std::strerror(errno);
      return -1;
    }
    if (child == 0) {
      ::setsid();
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull >= 0 ? devnull : 0, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (::setgroups(extra.size(), extra.empty() ? nullptr : extra.data()) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        std::fputs("Failed to change user\n", stderr);
        _exit(216);
      }
      if (::chdir(cwd.c_str()) != 0) {
        if (!cwd_optional) {
          std::fprintf(stderr, "Changing to the requested working directory failed: %s\n", std::strerror(errno));
          _exit(200);
        }
        (void)!::chdir("/");
      }
      ::execve(path.c_str(), cargv.data(), cenv.data());
      std::fprintf(stderr, "Failed to execute %s: %s\n", path.c_str(), std::strerror(errno));
      _exit(203);
    }
    ::close(out[1]);
    if (main) {
      // A oneshot service is starting until its command ends.
      set_state(svc.type == "oneshot" ? "activating" : "active", child, restarts);
      log(fmt::format("Started {}.", description()));
    }
    std::string ident = fs::path(argv[0]).filename().string();
    std::string pending;
    bool term_sent = false;
    auto term_at = std::chrono::steady_clock::time_point::max();
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    int status = 0;
    bool exited = false;
    bool out_open = true;
    while (!exited || out_open) {
      pollfd pf[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {exited ? -1 : pidfd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
      int wait_ms = -1;
      if (term_sent && !exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(term_at - std::chrono::steady_clock::now());
        wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
      }
      if (exited && out_open) wait_ms = 1000;  // leftovers of the group may hold the pipe
      int r = ::poll(pf, 3, wait_ms);
      if (r < 0 && errno != EINTR) break;
      if (r == 0) {
        if (term_sent && !exited) ::kill(-child, SIGKILL);
        if (exited) {
          // What the main process left behind goes with it.
          ::kill(-child, SIGKILL);
          out_open = false;
        }
        continue;
      }
      if (pf[2].revents & POLLIN) {
        signalfd_siginfo si{};
        if (::read(signal_fd, &si, sizeof si) == sizeof si) stopping = true;
      }
      if (stopping && !term_sent && !exited) {
        log(fmt::format("Stopping {}...", description()));
        set_state("deactivating", child, restarts);
        // KillMode=mixed: SIGTERM to the main process, SIGKILL to the rest.
        ::kill(svc.kill_mode == "mixed" || svc.kill_mode == "process" ? child : -child, SIGTERM);
        term_sent = true;
        term_at = std::chrono::steady_clock::now() + std::chrono::microseconds(svc.timeout_stop_usec);
      }
      if (pf[0].revents & (POLLIN | POLLHUP)) {
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
          out_open = false;
        } else {
          pending.append(buf, static_cast<std::size_t>(n));
          std::size_t nl;
          while ((nl = pending.find('\n')) != std::string::npos) {
            sd::journal_append(paths, unit, ident, child, pending.substr(0, nl));
            pending.erase(0, nl + 1);
          }
        }
      }
      if (pf[1].revents & POLLIN) {
        if (::waitpid(child, &status, 0) == child) exited = true;
        if (svc.kill_mode != "process") ::kill(-child, SIGKILL);
      }
    }
    if (!pending.empty()) sd::journal_append(paths, unit, ident, child, pending);
    if (!exited) ::waitpid(child, &status, 0);
    ::close(out[0]);
    if (pidfd >= 0) ::close(pidfd);
    return status;
  }

  static std::string describe(int st) {
    if (WIFEXITED(st)) return fmt::format("code=exited, status={}", WEXITSTATUS(st));
    return fmt::format("code=killed, status={}/{}", WTERMSIG(st), sigabbrev_np(WTERMSIG(st)) ? sigabbrev_np(WTERMSIG(st)) : "?");
  }

  // RuntimeDirectory=: made afresh for each start, gone when the service
  // stops.
  void remove_runtime_dirs() {
    for (const std::string& d : svc.runtime_directories) {
      std::error_code ec;
      fs::remove_all(paths.root / "run" / d, ec);
    }
  }

  bool make_runtime_dirs(std::string* why) {
    remove_runtime_dirs();
    std::optional<Account> acct = svc.user ? find_account(*svc.user) : std::nullopt;
    std::optional<gid_t> group = svc.group ? find_group(*svc.group) : std::nullopt;
    const uid_t uid = acct ? acct->uid : 0;
    const gid_t gid = group ? *group : acct ? acct->gid : 0;
    for (const std::string& d : svc.runtime_directories) {
      const fs::path p = paths.root / "run" / d;
      std::error_code ec;
      fs::create_directories(p, ec);
      if (ec || ::lchown(p.c_str(), uid, gid) != 0 || ::chmod(p.c_str(), svc.runtime_directory_mode) != 0) {
        *why = fmt::format("Failed to set up special execution directory in /run: {}",
                           ec ? ec.message() : std::strerror(errno));
        return false;
      }
    }
    return true;
  }

  [[noreturn]] void finish() {
    remove_runtime_dirs();
    _exit(0);
  }

  [[noreturn]] void main_loop() {
    std::deque<std::chrono::steady_clock::time_point> starts;
    std::uint32_t restarts = 0;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (svc.start_limit_interval_usec > 0 && svc.start_limit_burst > 0) {
        auto window = std::chrono::microseconds(svc.start_limit_interval_usec);
        while (!starts.empty() && now - starts.front() > window) starts.pop_front();
        if (starts.size() >= svc.start_limit_burst) {
          log("Start request repeated too quickly.");
          log(fmt::format("Failed to start {}.", description()));
          set_state("failed", 0, restarts);
          finish();
        }
      }
      starts.push_back(now);
      set_state("activating", 0, restarts);
      log(fmt::format("Starting {}...", description()));
      bool failed = false;
      std::string why;
      if (!make_runtime_dirs(&why)) {
        log(why);
        failed = true;
      }
      for (const sd::ExecCommand& pre : svc.exec_start_pre) {
        if (failed) break;
        int st = run(pre, false, restarts, &why);
        if (st < 0) {
          log(why);
          failed = true;
          break;
        }
        if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0) && !pre.ignore_failure) {
          log(fmt::format("{}: Control process exited, {}", unit, describe(st)));
          failed = true;
          break;
        }
        if (stopping) break;
      }
      int st = 0;
      if (!failed && !stopping) {
        st = run(*svc.exec_start, true, restarts, &why);
        if (st < 0) {
          log(why);
          failed = true;
        } else {
          bool clean = WIFEXITED(st) && WEXITSTATUS(st) == 0;
          bool term = WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM;
          log(fmt::format("{}: Main process exited, {}", unit, describe(st)));
          failed = !clean && !(stopping && term);
        }
      }
      if (stopping) {
        log(fmt::format("Stopped {}.", description()));
        set_state(failed ? "failed" : "inactive", 0, restarts);
        finish();
      }
      if (failed) log(fmt::format("{}: Failed with result 'exit-code'.", unit));
      else log(fmt::format("{}: Deactivated successfully.", unit));
      bool again = svc.restart == "always" || (svc.restart == "on-failure" && failed) ||
                   (svc.restart == "on-success" && !failed) || (svc.restart == "on-abnormal" && failed && st > 0 && WIFSIGNALED(st));
      if (!again) {
        set_state(failed ? "failed" : "inactive", 0, restarts);
        finish();
      }
      set_state("activating", 0, restarts);
      std::uint64_t pause_ms = std::min<std::uint64_t>(svc.restart_usec / 1000, 24ULL * 3600 * 1000);
      if (take_signal(static_cast<int>(pause_ms))) {
        log(fmt::format("Stopped {}.", description()));
        set_state("inactive", 0, restarts);
        finish();
      }
      ++restarts;
      log(fmt::format("{}: Scheduled restart job, restart counter is at {}.", unit, restarts));
    }
  }
};

// Starts the unit's supervisor, detached from this command; waits until it
// has written its first state.
void launch(const std::string& unit, sd::Service svc) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(std::strerror(errno));
  if (child == 0) {
    ::setsid();
    pid_t sup = ::fork();
    if (sup != 0) _exit(sup < 0 ? 1 : 0);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(devnull, fd);
    Supervisor s;
    s.unit = unit;
    s.svc = std::move(svc);
    s.set_state("activating", 0, 0);
    (void)!::write(ready[1], "x", 1);
    // Nothing of the command that started it stays open (its output
    // pipes, the state lock).
    syscall(SYS_close_range, 3U, ~0U, 0);
    s.signal_fd = ::signalfd(-1, &term, SFD_CLOEXEC);
    s.main_loop();
  }
  ::close(ready[1]);
  int st = 0;
  ::waitpid(child, &st, 0);
  char c;
  while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
}

sd::SpecifierContext context_for(const std::string& unit);

// Starts a loaded service's supervisor unless one runs; false when the
// service cannot be loaded.
bool trigger(const std::string& service) {
  if (sd::supervisor_alive(sd::read_state(paths, service))) return true;
  auto text = sd::loaded_unit(paths, service);
  if (!text) return false;
  try {
    launch(service, sd::load_service(service, *text, context_for(service)));
  } catch (const sd::ParseError& e) {
    sd::journal_append(paths, service, "systemd", 1, e.what());
    return false;
  }
  return true;
}

// A path unit's watcher, detached like a supervisor: it starts the unit's
// service whenever a watched path exists and the service is not running,
// so again each time the path reappears.
void launch_path(const std::string& unit, sd::PathUnit pu) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(std::strerror(errno));
  if (child == 0) {
    ::setsid();
    pid_t w = ::fork();
    if (w != 0) _exit(w < 0 ? 1 : 0);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(devnull, fd);
    Supervisor s;
    s.unit = unit;
    s.set_state("active", 0, 0);
    s.log(fmt::format("Started {}.", pu.description.empty() ? unit : pu.description));
    (void)!::write(ready[1], "x", 1);
    syscall(SYS_close_range, 3U, ~0U, 0);
    s.signal_fd = ::signalfd(-1, &term, SFD_CLOEXEC);
    for (;;) {
      bool present = false;
      for (const std::string& p : pu.path_exists) {
        struct stat st {};
        present = present || ::lstat((paths.root / fs::path(p).relative_path()).c_str(), &st) == 0;
      }
      if (present && !trigger(pu.unit)) {
        s.log(fmt::format("{}: Failed to queue unit startup job: Unit {} not found.", unit, pu.unit));
        s.set_state("failed", 0, 0);
        _exit(0);
      }
      if (s.take_signal(200)) {
        s.log(fmt::format("Stopped {}.", pu.description.empty() ? unit : pu.description));
        s.set_state("inactive", 0, 0);
        _exit(0);
      }
    }
  }
  ::close(ready[1]);
  int st = 0;
  ::waitpid(child, &st, 0);
  char c;
  while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
}

// Stops the unit's supervisor and waits for it to go.
void stop_unit(const std::string& unit) {
  sd::UnitState s = sd::read_state(paths, unit);
  if (sd::supervisor_alive(s)) {
    ::kill(s.supervisor, SIGTERM);
    for (int i = 0; i < 1200 && sd::supervisor_alive(s); ++i) std::this_thread::sleep_for(50ms);
  }
  sd::UnitState now = sd::read_state(paths, unit);
  if (now.active != "inactive" && now.active != "failed") {
    now = sd::UnitState{};
    now.boot = sd::boot_id();
    sd::write_state(paths, unit, now);
  }
}

sd::SpecifierContext context_for(const std::string& unit) {
  sd::SpecifierContext ctx;
  ctx.unit = unit;
  ctx.hostname = hostname();
  return ctx;
}

int usage(const std::string& what) {
  say(stderr, what);
  return 1;
}

struct Args {
  std::string verb;
  std::vector<std::string> units;
  bool quiet = false;
  bool no_block = false;
  bool value = false;
  bool wait = false;
  bool now = false;
  std::vector<std::string> properties;
};

// A target stands for the units it wants (the links in its .wants
// directory); the stand-in has no units of its own for targets.
std::vector<std::string> expand_targets(const std::vector<std::string>& units) {
  std::vector<std::string> out;
  for (const std::string& u : units) {
    if (!u.ends_with(".target")) {
      out.push_back(u);
      continue;
    }
    std::error_code ec;
    std::vector<std::string> wanted;
    for (const auto& e : fs::directory_iterator(paths.unit_dir() / (u + ".wants"), ec)) {
      std::string name = e.path().filename().string();
      if (sd::valid_unit_name(name)) wanted.push_back(name);
    }
    std::sort(wanted.begin(), wanted.end());
    out.insert(out.end(), wanted.begin(), wanted.end());
  }
  return out;
}

int cmd_start(const Args& a, bool restart) {
  StateLock lock;
  for (const std::string& unit : expand_targets(a.units)) {
    auto text = sd::loaded_unit(paths, unit);
    if (!text) {
      say(stderr, fmt::format("Failed to {} {}: Unit {} not found.", restart ? "restart" : "start", unit, unit));
      return 5;
    }
    if (sd::need_daemon_reload(paths, unit)) {
      say(stderr, fmt::format("Warning: The unit file, source configuration file or drop-ins of {} changed on disk. "
                              "Run 'systemctl daemon-reload' to reload units.",
                              unit));
    }
    if (unit.ends_with(".path")) {
      sd::PathUnit pu;
      try {
        pu = sd::load_path(unit, *text, context_for(unit));
      } catch (const sd::ParseError& e) {
        sd::journal_append(paths, unit, "systemd", 1, e.what());
        say(stderr, fmt::format("Failed to {} {}: Unit {} has a bad unit file setting.", restart ? "restart" : "start",
                                unit, unit));
        return 1;
      }
      for (const auto& w : pu.warnings) sd::journal_append(paths, unit, "systemd", 1, fmt::format("{}: {}", unit, w));
      const bool watching = sd::supervisor_alive(sd::read_state(paths, unit));
      if (watching && !restart) continue;
      if (watching) stop_unit(unit);
      launch_path(unit, std::move(pu));
      continue;
    }
    sd::Service svc;
    try {
      svc = sd::load_service(unit, *text, context_for(unit));
    } catch (const sd::ParseError& e) {
      sd::journal_append(paths, unit, "systemd", 1, e.what());
      say(stderr, fmt::format("Failed to {} {}: Unit {} has a bad unit file setting.", restart ? "restart" : "start",
                              unit, unit));
      return 1;
    }
    for (const auto& w : svc.warnings) sd::journal_append(paths, unit, "systemd", 1, fmt::format("{}: {}", unit, w));
    sd::UnitState s = sd::read_state(paths, unit);
    bool running = sd::supervisor_alive(s);
    if (running && !restart) continue;
    if (running) stop_unit(unit);
    launch(unit, std::move(svc));
    if (!a.no_block) {
      for (int i = 0; i < 1800; ++i) {
        std::string st = sd::read_state(paths, unit).active;
        if (st == "active" || st == "failed" || st == "inactive") break;
        std::this_thread::sleep_for(50ms);
      }
      if (sd::read_state(paths, unit).active == "failed") {
        say(stderr, fmt::format("Job for {} failed because the control process exited with error code.", unit));
        return 1;
      }
    }
  }
  return 0;
}

int cmd_reset_failed(const Args& a) {
  StateLock lock;
  std::vector<std::string> units = a.units;
  if (units.empty()) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths.units_dir(), ec)) units.push_back(e.path().filename().string());
  }
  for (const std::string& unit : units) {
    if (!sd::valid_unit_name(unit)) continue;
    if (sd::read_state(paths, unit).active == "failed") {
      sd::UnitState s;
      s.boot = sd::boot_id();
      sd::write_state(paths, unit, s);
    }
  }
  return 0;
}

int cmd_stop(const Args& a) {
  StateLock lock;
  for (const std::string& unit : a.units) stop_unit(unit);
  return 0;
}

int cmd_enable(const Args& a) {
  for (const std::string& unit : a.units) {
    fs::path file = paths.unit_dir() / unit;
    auto text = sd::read_file(file);
    if (!text) {
      say(stderr, fmt::format("Failed to enable unit: Unit file {} does not exist.", unit));
      return 1;
    }
    std::vector<std::string> wanted;
    for (const auto& as : sd::parse_unit_text(*text).assignments) {
      if (as.section != "Install" || as.key != "WantedBy") continue;
      std::string_view rest = as.value;
      try {
        while (auto w = sd::extract_word(rest)) wanted.push_back(*w);
      } catch (const sd::ParseError&) {
      }
    }
    if (wanted.empty()) {
      say(stderr, "The unit files have no installation config (WantedBy=, RequiredBy=, Also=,\nAlias= settings in the "
                  "[Install] section, and DefaultInstance= for template\nunits). This means they are not meant to be "
                  "enabled or disabled using systemctl.");
      continue;
    }
    for (const std::string& target : wanted) {
      fs::path dir = paths.unit_dir() / (target + ".wants");
      std::error_code ec;
      fs::create_directories(dir, ec);
      fs::path link = dir / unit;
      fs::path to = fs::path("/etc/systemd/system") / unit;
      if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec) == to) continue;
      fs::remove(link, ec);
      fs::create_symlink(to, link, ec);
      if (ec) return usage(fmt::format("Failed to enable unit: {}", ec.message()));
      if (!a.quiet) say(stdout, fmt::format("Created symlink /etc/systemd/system/{}.wants/{} \u2192 {}.", target, unit, to.string()));
    }
  }
  return 0;
}

int cmd_show(const Args& a) {
  for (const std::string& unit : a.units) {
    sd::UnitState s = sd::read_state(paths, unit);
    for (const std::string& prop : a.properties) {
      std::string v;
      if (prop == "NeedDaemonReload") v = sd::need_daemon_reload(paths, unit) ? "yes" : "no";
      else if (prop == "ActiveState") v = s.active;
      else if (prop == "MainPID") v = std::to_string(s.active == "active" ? s.main_pid : 0);
      else if (prop == "NRestarts") v = std::to_string(s.restarts);
      else if (prop == "LoadState") v = sd::loaded_unit(paths, unit) ? "loaded" : "not-found";
      else if (prop == "UnitFileState") {
        v = fs::is_symlink(paths.unit_dir() / "multi-user.target.wants" / unit) ? "enabled" : "disabled";
      } else {
        continue;
      }
      say(stdout, a.value ? v : prop + "=" + v);
    }
  }
  return 0;
}

int cmd_is_active(const Args& a) {
  bool all = true;
  for (const std::string& unit : a.units) {
    std::string st = sd::read_state(paths, unit).active;
    say(stdout, st);
    all = all && st == "active";
  }
  return all ? 0 : 3;
}

int cmd_is_system_running() {
  std::error_code ec;
  if (!fs::is_directory(paths.booted_marker(), ec)) {
    say(stdout, "offline");
    return 1;
  }
  say(stdout, "running");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* root = std::getenv("INCUSD_SIM_SYSTEMD_ROOT")) paths.root = root;
  ::signal(SIGPIPE, SIG_IGN);
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quiet" || arg == "-q") a.quiet = true;
    else if (arg == "--no-block") a.no_block = true;
    else if (arg == "--value") a.value = true;
    else if (arg == "--wait") a.wait = true;
    else if (arg == "--now") a.now = true;
    else if (arg == "--no-pager") continue;
    else if (arg == "-p" || arg == "--property") {
      if (++i >= argc) return usage("Option requires an argument -- 'p'");
      std::string_view list = argv[i];
      while (!list.empty()) {
        auto c = list.find(',');
        a.properties.emplace_back(list.substr(0, c));
        list = c == std::string_view::npos ? std::string_view{} : list.substr(c + 1);
      }
    } else if (arg.starts_with("--property=")) {
      a.properties.push_back(arg.substr(11));
    } else if (arg.starts_with("-")) {
      return usage(fmt::format("systemctl: unrecognized option '{}'", arg));
    } else if (a.verb.empty()) {
      a.verb = arg;
    } else {
      a.units.push_back(arg.find('.') == std::string::npos ? arg + ".service" : arg);
    }
  }
  try {
    if (a.verb == "is-system-running") return cmd_is_system_running();
    std::error_code ec;
    bool booted = fs::is_directory(paths.booted_marker(), ec);
    if (!booted) {
      say(stderr, "System has not been booted with systemd as init system (PID 1). Can't operate.");
      say(stderr, "Failed to connect to bus: Host is down");
      return 1;
    }
    if (a.verb == "daemon-reload") {
      StateLock lock;
      sd::daemon_reload(paths);
      return 0;
    }
    if (a.verb == "reset-failed") return cmd_reset_failed(a);
    bool needs_unit = a.verb == "start" || a.verb == "restart" || a.verb == "stop" || a.verb == "enable" ||
                      a.verb == "is-active" || a.verb == "show";
    if (!needs_unit) return usage(fmt::format("Unknown command verb '{}'.", a.verb));
    if (a.units.empty()) return usage(fmt::format("Too few arguments."));
    for (const std::string& u : a.units) {
      bool target = a.verb == "start" && u.ends_with(".target") && u.size() > 7;
      if (!target && !sd::valid_unit_name(u)) return usage(fmt::format("Invalid unit name \"{}\".", u));
    }
    if (a.verb == "start") return cmd_start(a, false);
    if (a.verb == "restart") return cmd_start(a, true);
    if (a.verb == "stop") return cmd_stop(a);
    if (a.verb == "enable") {
      const int rc = cmd_enable(a);
      return rc != 0 || !a.now ? rc : cmd_start(a, false);
    }
    if (a.verb == "is-active") return cmd_is_active(a);
    return cmd_show(a);
  } catch (const std::exception& e) {
    say(stderr, fmt::format("Failed: {}", e.what()));
    return 1;
  }
}
