#include "guest/net.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include <openssl/sha.h>

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace incusd_sim::guest::net {

namespace {

using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::fd::UniqueFd;

constexpr const char* kBridge = "incusbr0";
constexpr const char* kSubnet = "10.122.0";  // .1 is the bridge

[[noreturn]] void throw_errno(const std::string& what) {
  IoError e = IoError::from_errno(errno);
  e.text = fmt::format("{}: {}", what, e.text);
  throw Error(std::move(e));
}

Error failure(const std::string& text) { return Error(IoError::custom(kyv_core::error::IoKind::Other, text)); }

std::string find_ip() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Runs the ip program with fixed arguments inside `netns`, with `extra` as
// its descriptor 3 (to name another namespace as /proc/self/fd/3).
void run_ip(const std::string& ip, int netns, const std::vector<std::string>& args, int extra = -1) {
  std::vector<std::string> all = {ip};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  char env0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {env0, nullptr};
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw_errno("pipe");
  UniqueFd err_r(err[0]), err_w(err[1]);
  // After the fork only system calls: the simulator has other threads.
  pid_t pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (pid < 0) throw_errno("fork");
  if (pid == 0) {
    if (::setns(netns, CLONE_NEWNET) != 0) _exit(126);
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(err[1], 1) < 0 || ::dup2(err[1], 2) < 0) _exit(126);
    if (extra >= 0) {
      if (extra == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else if (::dup2(extra, 3) < 0) {
        _exit(126);
      }
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  err_w.reset();
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(err_r.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string cmd = "ip";
    for (const std::string& a : args) cmd += " " + a;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    throw failure(fmt::format("{}: {}", cmd, out.empty() ? fmt::format("exit status {}", st) : out));
  }
}

void loopback_up() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) throw_errno("socket");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, "lo", 3);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) throw_errno("read the loopback device");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) throw_errno("bring the loopback device up");
}

unsigned hash_of(const std::string& key) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  return (unsigned(d[0]) << 24) | (unsigned(d[1]) << 16) | (unsigned(d[2]) << 8) | d[3];
}

}  // namespace

void in_namespace(int netns, const std::function<void()>& fn) {
  std::exception_ptr failed;
  std::thread t([&] {
    try {
      if (::setns(netns, CLONE_NEWNET) != 0) throw_errno("enter the network namespace");
      fn();
    } catch (...) {
      failed = std::current_exception();
    }
  });
  t.join();
  if (failed) std::rethrow_exception(failed);
}

UniqueFd new_namespace() {
  UniqueFd out;
  std::exception_ptr failed;
  // Only this short-lived thread moves into the new namespace.
  std::thread t([&] {
    try {
      if (::unshare(CLONE_NEWNET) != 0) throw_errno("make a network namespace");
      out.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
      if (!out) throw_errno("open the network namespace");
      loopback_up();
    } catch (...) {
      failed = std::current_exception();
    }
  });
  t.join();
  if (failed) std::rethrow_exception(failed);
  return out;
}

Bridge& Bridge::shared() {
  static Bridge b;
  return b;
}

Bridge::Bridge() {
  try {
    ip_ = find_ip();
    if (ip_.empty()) throw failure("the ip program (iproute2) is not installed");
    ns_ = new_namespace();
    run_ip(ip_, ns_.get(), {"link", "add", kBridge, "type", "bridge"});
    run_ip(ip_, ns_.get(), {"addr", "add", fmt::format("{}.1/24", kSubnet), "dev", kBridge});
    run_ip(ip_, ns_.get(), {"link", "set", kBridge, "up"});
  } catch (const Error& e) {
    problem_ = e.message();
    ns_.reset();
    std::fprintf(stderr, "incusd-sim: guests get a loopback device only: %s\n", problem_.c_str());
  }
}

Interface Bridge::connect(int netns, const std::string& name, const std::string& key, bool default_route) {
  std::unique_lock lk(mu_);
  if (!problem_.empty()) throw failure(problem_);
  const unsigned h = hash_of(key);
  int host = -1;
  for (int i = 0; i < 253; ++i) {
    int candidate = 2 + static_cast<int>((h + static_cast<unsigned>(i)) % 253);
    if (!used_.contains(candidate)) {
      host = candidate;
      break;
    }
  }
  if (host < 0) throw failure("no free address left on the bridge");
  used_.insert(host);
  Interface iface;
  iface.name = name;
  iface.address = fmt::format("{}.{}", kSubnet, host);
  iface.gateway = fmt::format("{}.1", kSubnet);
  iface.hwaddr = fmt::format("00:16:3e:{:02x}:{:02x}:{:02x}", (h >> 16) & 0xff, (h >> 8) & 0xff, host);
  iface.host_name = fmt::format("veth{:08x}", h ^ (++serial_ * 0x9e3779b9u));
  lk.unlock();
  try {
    run_ip(ip_, netns,
           {"link", "add", name, "address", iface.hwaddr, "type", "veth", "peer", "name", iface.host_name, "netns",
            "/proc/self/fd/3"},
           ns_.get());
    run_ip(ip_, ns_.get(), {"link", "set", iface.host_name, "master", kBridge, "up"});
    run_ip(ip_, netns, {"addr", "add", fmt::format("{}/{}", iface.address, iface.prefix), "dev", name});
    run_ip(ip_, netns, {"link", "set", name, "up"});
    if (default_route) run_ip(ip_, netns, {"route", "add", "default", "via", iface.gateway, "dev", name});
  } catch (...) {
    release(iface);
    throw;
  }
  return iface;
}

void Bridge::release(const Interface& iface) {
  try {
    // Gone already when the guest's namespace went.
    run_ip(ip_, ns_.get(), {"link", "del", iface.host_name});
  } catch (const Error&) {
  }
  std::lock_guard lk(mu_);
  auto dot = iface.address.rfind('.');
  if (dot != std::string::npos) used_.erase(std::atoi(iface.address.c_str() + dot + 1));
}

}  // namespace incusd_sim::guest::net
