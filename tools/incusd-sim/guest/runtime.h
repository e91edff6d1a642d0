// A running guest: a first process (the guest's init) in new mount, PID and
// UTS namespaces and a network namespace, over the chrooted root, living
// until it is stopped. Commands join its namespaces, so whatever they leave
// running (a daemon that called setsid) stays, and later commands see it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "guest/guest.h"
#include "kyv_core/fd.h"

namespace incusd_sim::guest {

// A host directory bound at a path of the guest.
struct Mount {
  std::filesystem::path source;  // on the host
  std::string path;              // absolute, inside the guest
  bool readonly = false;
};

struct RuntimeOptions {
  std::vector<Mount> mounts;
  // The network namespace the guest lives in; empty: a new one of its own
  // with nothing but a loopback device.
  kyv_core::fd::UniqueFd netns;
  // Control group directories (each with a cgroup.procs) the init and
  // every command join, so that the guest's usage is counted there.
  std::vector<std::filesystem::path> cgroups;
  // Host device nodes shown in the guest's /dev: {host node, absolute path
  // under /dev}, as a virtual machine sees its block disks.
  std::vector<std::pair<std::filesystem::path, std::string>> devices;
};

// The words of an OCI command line ("oci.entrypoint"): separated by white
// space, each bare or (in parts) wrapped in quotes; inside single quotes
// nothing is special, inside double quotes a backslash escapes only \ " $
// and `, outside quotes it escapes any character. Throws Error (invalid)
// for an unterminated quote.
std::vector<std::string> split_command_line(const std::string& line);

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Prepares the root and starts the init. Throws Error when the set-up
  // fails (the step and the reason in the message).
  static std::shared_ptr<Runtime> start(const Guest& guest, RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The init's process id on the host; -1 once stopped.
  pid_t pid() const;
  // False once stopped, or once the init has died some other way.
  bool running() const;
  // The guest's network namespace (for sockets opened on its side), opened
  // again from the init for each caller: a host of thousands of guests
  // keeps no descriptor of it. Throws Error once the guest is not running.
  kyv_core::fd::UniqueFd netns() const;

  // A command inside the guest's namespaces. Dropping the Process ends the
  // command and its process group, not what it started in a session of
  // its own.
  Process run(const Command& cmd) const;

  // Ends every process of the guest; commands still running end as killed
  // (137). Idempotent.
  void stop();

  // A disk added to or taken from the running guest, as incusd hot-plugs
  // one into a container: the host directory bound at its path (made
  // inside the guest, links resolved there), or the bind at the path gone.
  // Throws Error naming the step that failed (guest/hotplug.cc).
  void attach(const Mount& mount) const;
  void detach(const std::string& path) const;

 private:
  explicit Runtime(Guest guest) : guest_(std::move(guest)) {}

  void join_cgroups(pid_t pid) const;

  Guest guest_;  // without a runtime attached
  std::vector<std::filesystem::path> cgroups_;
  mutable std::mutex mu_;
  pid_t init_ = -1;
  // The one descriptor a running guest holds.
  kyv_core::fd::UniqueFd pidfd_;
};

}  // namespace incusd_sim::guest
