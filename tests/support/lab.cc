/*
 * Builds a small network out of kernel namespaces, each kept alive by a sleeping child process
 * whose pid stands for it. Commands reach a namespace through `nsenter` on the holder's `/proc`
 * entry, and C++ code reaches the lab's through `setns` on a separate thread. The constructor
 * makes the bridge that `box` then plugs veth pairs into, so the lab must be up before any box.
 * Link, delay and loss changes all act inside the lab namespace on the box's veth or address.
 */
#include "support/lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/paths.h"

extern char** environ;

namespace kyv_test {

namespace {

// The link's text identifies the namespace, so two processes share one exactly when the texts
// match. Empty when the link cannot be read, for instance because the process is gone.
std::string ns_of(pid_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink(fmt::format("/proc/{}/ns/net", pid), ec);
  return ec ? std::string() : p.string();
}

// A process that holds a new network namespace until it is killed.
pid_t hold_namespace() {
  const char* argv[] = {"/usr/bin/unshare", "--net", "/bin/sleep", "infinity", nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  // `posix_spawn` can return before `unshare` has done its work, and until then the child is still
  // in our namespace. Its link must differ from ours before the pid is usable.
  const std::string own = ns_of(::getpid());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // The child has already exited, and this call has reaped it, so there is nothing left to kill.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    const std::string ns = ns_of(pid);
    if (!ns.empty() && ns != own) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// The guard matters: `kill` with 0 or -1 would signal our process group or every process we may
// signal.
void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Joins with single spaces and adds no quoting, so no word may hold spaces or shell characters.
std::string quoted(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

Lab::Lab() {
  holder_ = hold_namespace();
  if (holder_ < 0) {
    ADD_FAILURE() << "no network namespace for the lab (root and util-linux's unshare are needed)";
    return;
  }
  ok_ = in_lab(fmt::format("ip link set lo up && ip link add labbr type bridge && ip addr add {}/24 dev labbr && "
                           "ip link set labbr up",
                           kGateway));
  if (!ok_) ADD_FAILURE() << "the lab's bridge could not be made";
}

Lab::~Lab() {
  for (auto& b : boxes_) end(b->holder);
  end(holder_);
}

Lab::Box& Lab::box(const std::string& name) {
  auto b = std::make_unique<Box>();
  b->name = name;
  // Numbers come from the boxes made so far: the first gets host 11 and `lab1`, the third 13 and
  // `lab3`.
  b->address = fmt::format("10.99.0.{}", 11 + boxes_.size());
  b->veth = fmt::format("lab{}", boxes_.size() + 1);
  b->holder = hold_namespace();
  if (b->holder < 0) {
    ADD_FAILURE() << "no network namespace for box " << name;
  } else {
    // The peer end is created directly in the box's namespace, so every box can call its own end
    // `eth0`.
    const bool made =
        in_lab(fmt::format("ip link add {} type veth peer name eth0 netns {} && ip link set {} master labbr up",
                           b->veth, b->holder, b->veth)) &&
        run_command(fmt::format("{} sh -c 'ip link set lo up && ip addr add {}/24 dev eth0 && ip link set eth0 up' 2>&1",
                                quoted(enter(*b)), b->address))
                .status == 0;
    if (!made) ADD_FAILURE() << "box " << name << " could not be joined to the lab";
  }
  // Stored even after a failure, so the returned reference is valid and the destructor ends the
  // holder. The `unique_ptr` keeps earlier references valid as the vector grows.
  boxes_.push_back(std::move(b));
  return *boxes_.back();
}

const Lab::Box& Lab::box_named(const std::string& name) const {
  for (const auto& b : boxes_) {
    if (b->name == name) return *b;
  }
  throw std::out_of_range("no box " + name);
}

std::vector<std::string> Lab::enter() const {
  return {"/usr/bin/nsenter", fmt::format("--net=/proc/{}/ns/net", holder_)};
}

std::vector<std::string> Lab::enter(const Box& b) const {
  return {"/usr/bin/nsenter", fmt::format("--net=/proc/{}/ns/net", b.holder)};
}

void Lab::run_in(const std::function<void()>& fn) const {
  // `setns` moves only the calling thread, so a throwaway thread leaves the caller in its own
  // namespace. An exception escaping `fn` here would terminate the process.
  std::thread t([&] {
    const int fd = ::open(fmt::format("/proc/{}/ns/net", holder_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!joined) {
      ADD_FAILURE() << "could not join the lab's namespace";
      return;
    }
    fn();
  });
  t.join();
}

bool Lab::link(const Box& b, const std::string& state) const {
  return in_lab(fmt::format("ip link set {} {}", b.veth, state));
}

bool Lab::netem(const Box& b, const std::string& spec) const {
  if (spec.empty()) return in_lab(fmt::format("tc qdisc del dev {} root", b.veth));
  return in_lab(fmt::format("tc qdisc replace dev {} root netem {}", b.veth, spec));
}

// Deleting the box's table first makes a repeated call replace the old rate; the result is ignored
// because the first call finds no table. With 30, a random number from 0 to 99 is below 30 in 30
// cases of 100. The input and output hooks cover traffic between the lab namespace itself and the
// box.
bool Lab::drop(const Box& b, int percent) const {
  const std::string table = "lab_" + b.veth;
  (void)run_command(fmt::format("{} nft delete table ip {} 2>&1", quoted(enter()), table));
  if (percent <= 0) return true;
  return in_lab(fmt::format(
      "nft add table ip {0} && "
      "nft add chain ip {0} out \"{{ type filter hook output priority 0; }}\" && "
      "nft add chain ip {0} in \"{{ type filter hook input priority 0; }}\" && "
      "nft add rule ip {0} out ip daddr {1} numgen random mod 100 \"<\" {2} drop && "
      "nft add rule ip {0} in ip saddr {1} numgen random mod 100 \"<\" {2} drop",
      table, b.address, percent));
}

// The command is wrapped in single quotes, so it must not contain any; double quotes protect `;`
// and `<`.
bool Lab::in_lab(const std::string& command) const {
  auto r = run_command(fmt::format("{} sh -c '{}' 2>&1", quoted(enter()), command));
  if (r.status != 0) ADD_FAILURE() << command << ": " << r.out;
  return r.status == 0;
}

}  // namespace kyv_test
