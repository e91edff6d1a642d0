// A simulated guest: an instance's root directory made into a small
// Debian-like system, and real processes run inside it.
//
// The host's /usr is shared read-only (with the merged-/usr links /bin,
// /lib, /lib64 and /sbin); everything else (/etc, /root, /home, /tmp, /run,
// /var) belongs to the guest and lives in its root directory. Mounts exist
// only in private mount namespaces (each command's own, or the one of the
// guest's running init), so nothing in the root directory ever refers back
// to the host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/fd.h"

namespace incusd_sim::guest {

class Runtime;
namespace detail {
struct Launcher;
}

// One account of the guest's /etc/passwd.
struct Account {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
};

// The host path of a guest path, with the links on the way resolved as the
// guest sees them: an absolute target starts again at the root, ".." stops
// there, so no link leads out. The last component is left as it is.
// Throws Error (invalid) for a loop of links.
std::filesystem::path resolve_in_root(const std::filesystem::path& root, const std::string& guest);

// The accounts every guest starts with: root, a few system accounts and
// the normal user "debian" (uid and gid 1000).
const std::vector<Account>& default_accounts();

// What to run and how.
struct Command {
  std::vector<std::string> argv;      // never empty
  std::vector<std::string> env;       // "NAME=value" entries, passed as they are
  std::string cwd;                    // empty: "/"; a directory that cannot be entered: "/"
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;              // supplementary groups are always empty
  bool pty = false;                   // one pseudo-terminal instead of three pipes
  std::uint16_t width = 80;           // terminal size, with pty
  std::uint16_t height = 24;
  // After starting the command, a second process of the guest keeps the
  // command's standard output and error open this long, so that they stay
  // open after the command itself has ended.
  std::chrono::milliseconds hold_output{0};
  // When set: stdin is /dev/null and stdout and stderr both go to this
  // descriptor (a log file); the process then has no stream ends.
  int output_fd = -1;
  // Set up, then held just before its program runs until Process::start:
  // the set-up overlaps with what the caller still waits for, and the
  // program itself runs no earlier than it is let go.
  bool gated = false;
};

// A running command. Dropping it ends the command as kill_all does.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // The command's process id on the host.
  pid_t pid() const { return pid_; }

  // The host ends of the command's standard streams. With a pty, stdin()
  // is the terminal's master side and stdout() and stderr() are empty.
  kyv_core::fd::UniqueFd& stdin_fd() { return stdin_; }
  kyv_core::fd::UniqueFd& stdout_fd() { return stdout_; }
  kyv_core::fd::UniqueFd& stderr_fd() { return stderr_; }

  // Sends a signal to the command; nothing once it has ended. Signal and
  // resize may be called while another thread waits.
  void signal(int sig);
  // Ends the command: with every process of its own namespace, or, in a
  // running guest, with its process group (daemons it started in sessions
  // of their own stay).
  void kill_all() { lifeline_.reset(); }
  // Changes the terminal size (pty only; otherwise nothing).
  void resize(std::uint16_t width, std::uint16_t height);
  // Lets a gated command's program run (nothing for one not gated).
  void start();

  // Readable once the command's end is known (for poll loops).
  int status_fd() const { return status_.get(); }
  // The exit code once the command has ended: its exit status, or 128 plus
  // the number of the signal that ended it.
  std::optional<int> try_wait();
  int wait();

 private:
  friend struct detail::Launcher;
  Process() = default;
  bool read_status(bool block);
  void release();

  // The namespace's first process (or the joining helper): a pidfd, as
  // the guest spawner is its parent.
  kyv_core::fd::UniqueFd init_;
  pid_t pid_ = -1;
  kyv_core::fd::UniqueFd pidfd_;
  kyv_core::fd::UniqueFd status_;
  kyv_core::fd::UniqueFd lifeline_;
  kyv_core::fd::UniqueFd stdin_, stdout_, stderr_;
  kyv_core::fd::UniqueFd pty_;
  std::optional<int> exit_code_;
  bool gated_ = false;  // held before its program until start()
};

// Starts the process guests' commands are cloned from, while the caller
// is small and has one thread; otherwise the first command starts it.
void start_spawner();

class Guest {
 public:
  Guest(std::filesystem::path root, std::string hostname);

  const std::filesystem::path& root() const { return root_; }
  const std::string& hostname() const { return hostname_; }

  // Creates the guest's layout under the root directory. Files already
  // there are kept, so preparing again (each start) loses nothing.
  void prepare() const;

  // Starts a command in the guest: inside the namespaces of the guest's
  // runtime when one is attached (the command may leave processes behind
  // that live on), else in a new mount, PID and UTS namespace that ends
  // with the command; hostname set, chrooted into the root, as the
  // requested user.
  Process run(const Command& cmd) const;

  // Commands from now on join this running guest.
  void attach(std::shared_ptr<Runtime> runtime) { runtime_ = std::move(runtime); }
  const std::shared_ptr<Runtime>& runtime() const { return runtime_; }

 private:
  friend class Runtime;
  std::filesystem::path root_;
  std::string hostname_;
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace incusd_sim::guest
