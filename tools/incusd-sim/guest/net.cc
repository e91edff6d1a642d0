#include "guest/net.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <openssl/sha.h>

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace incusd_sim::guest::net {

namespace {

using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::fd::UniqueFd;

[[noreturn]] void throw_errno(const std::string& what) {
  IoError e = IoError::from_errno(errno);
  e.text = fmt::format("{}: {}", what, e.text);
  throw Error(std::move(e));
}

Error failure(const std::string& text) { return Error(IoError::custom(kyv_core::error::IoKind::Other, text)); }

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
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

void reset_sigpipe() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
}

// Writes a sysctl of the namespace the calling thread is in.
void sysctl(const std::string& key, const std::string& value) {
  std::string path = "/proc/sys/net/" + key;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) throw_errno("open " + path);
  if (::write(fd.get(), value.data(), value.size()) < 0) throw_errno("write " + path);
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

RunResult run_in(int netns, const std::vector<std::string>& args, const std::string& input, int extra) {
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  char env0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {env0, nullptr};
  int err[2], in[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw_errno("pipe");
  UniqueFd err_r(err[0]), err_w(err[1]);
  if (::pipe2(in, O_CLOEXEC) != 0) throw_errno("pipe");
  UniqueFd in_r(in[0]), in_w(in[1]);
  // After the fork only system calls: the simulator has other threads.
  pid_t pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (pid < 0) throw_errno("fork");
  if (pid == 0) {
    if (netns >= 0 && ::setns(netns, CLONE_NEWNET) != 0) _exit(126);
    if (::dup2(in[0], 0) < 0 || ::dup2(err[1], 1) < 0 || ::dup2(err[1], 2) < 0) _exit(126);
    if (extra >= 0) {
      if (extra == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else if (::dup2(extra, 3) < 0) {
        _exit(126);
      }
    }
    reset_sigpipe();
    ::execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  err_w.reset();
  in_r.reset();
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in_w.get(), input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  in_w.reset();
  RunResult r;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(err_r.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

Daemon::Daemon(Daemon&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
Daemon& Daemon::operator=(Daemon&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}
Daemon::~Daemon() { stop(); }

namespace {

// The parent-death signal follows the thread that made the child, so
// daemons are made by one thread that lives as long as the simulator.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner s;
    return s;
  }
  pid_t run(std::function<pid_t()> fn) {
    std::packaged_task<pid_t()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }
  ~Spawner() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  Spawner() : thread_([this] { loop(); }) {}
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      task();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<pid_t()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Daemon Daemon::start(int netns, const std::vector<std::string>& args, int log_fd) {
  pid_t pid = Spawner::get().run([&] { return spawn(netns, args, log_fd); });
  Daemon d;
  d.pid_ = pid;
  return d;
}

pid_t Daemon::spawn(int netns, const std::vector<std::string>& args, int log_fd) {
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  char env0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {env0, nullptr};
  // The first process of a new PID namespace: it dies with the simulator
  // (parent-death signal) and takes the program with it, which a program
  // that changes its user could not promise on its own.
  pid_t pid = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (pid < 0) throw_errno("start a PID namespace");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setns(netns, CLONE_NEWNET) != 0) _exit(126);
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) _exit(126);
    // It never execs: nothing of the simulator's (its clients' connections
    // above all) may stay open in it.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    pid_t child = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (child < 0) _exit(126);
    if (child == 0) {
      reset_sigpipe();
      ::execve(argv[0], argv.data(), envp);
      _exit(127);
    }
    for (;;) {
      int st = 0;
      pid_t w = ::waitpid(-1, &st, 0);
      if (w < 0 && errno == EINTR) continue;
      if (w == child || w < 0) _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
    }
  }
  return pid;
}

bool Daemon::running() {
  if (pid_ < 0) return false;
  int st = 0;
  pid_t w = ::waitpid(pid_, &st, WNOHANG);
  if (w == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Daemon::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Host& Host::shared() {
  static Host h;
  return h;
}

Host::Host() {
  try {
    ip_ = find_program("ip");
    if (ip_.empty()) throw failure("the ip program (iproute2) is not installed");
    ns_ = new_namespace();
    // The host side's address for NAT proxies, on its loopback device
    // (kernels without the dummy driver have nothing else to hold it).
    ip({"addr", "add", "203.0.113.7/32", "dev", "lo"});
    in_namespace(ns_.get(), [] {
      sysctl("ipv4/ip_forward", "1");
      // Guests are told nothing about shorter paths: every packet between
      // them passes the host side's filter.
      sysctl("ipv4/conf/all/send_redirects", "0");
      sysctl("ipv4/conf/default/send_redirects", "0");
    });
  } catch (const Error& e) {
    problem_ = e.message();
    ns_.reset();
    std::fprintf(stderr, "incusd-sim: guests get a loopback device only: %s\n", problem_.c_str());
  }
}

std::string Host::netns_path() const {
  if (!ns_) return {};
  return fmt::format("/proc/{}/fd/{}", ::getpid(), ns_.get());
}

void Host::ip_in(int netns, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {ip_};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_in(netns, argv, {}, netns == ns_.get() ? -1 : ns_.get());
  if (r.status != 0) {
    std::string cmd = "ip";
    for (const std::string& a : args) cmd += " " + a;
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) r.output.pop_back();
    throw failure(fmt::format("{}: {}", cmd, r.output.empty() ? fmt::format("exit status {}", r.status) : r.output));
  }
}

void Host::ip(const std::vector<std::string>& args) const { ip_in(ns_.get(), args); }

void Host::set_bridge(const std::string& name, const std::string& cidr, const std::string& hwaddr) {
  if (!problem_.empty()) throw failure(problem_);
  std::lock_guard lk(mu_);
  auto it = bridges_.find(name);
  if (it == bridges_.end()) {
    ip({"link", "add", name, "address", hwaddr, "type", "bridge"});
    in_namespace(ns_.get(), [&] {
      sysctl(fmt::format("ipv4/conf/{}/proxy_arp_pvlan", name), "1");
      sysctl(fmt::format("ipv4/conf/{}/send_redirects", name), "0");
      // The ports are isolated, so no guest can answer for another: the
      // bridge's answer goes at once, not after the kernel's random wait of
      // up to 0.8 s (two such waits, one each way, outlasted a 1.5 s connect).
      sysctl(fmt::format("ipv4/neigh/{}/proxy_delay", name), "0");
    });
    ip({"link", "set", name, "up"});
    it = bridges_.emplace(name, Bridge{"", hwaddr}).first;
  }
  if (it->second.hwaddr != hwaddr) {
    ip({"link", "set", "dev", name, "address", hwaddr});
    it->second.hwaddr = hwaddr;
  }
  if (it->second.cidr != cidr) {
    ip({"addr", "flush", "dev", name});
    if (!cidr.empty()) ip({"addr", "add", cidr, "dev", name});
    it->second.cidr = cidr;
  }
}

void Host::remove_bridge(const std::string& name) {
  std::lock_guard lk(mu_);
  if (!bridges_.erase(name)) return;
  try {
    ip({"link", "del", name});
  } catch (const Error&) {
  }
}

std::vector<std::string> Host::bridges() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : bridges_) out.push_back(name);
  return out;
}

Interface Host::connect(int netns, const std::string& name, const std::string& bridge, const std::string& hwaddr) {
  if (!problem_.empty()) throw failure(problem_);
  Interface iface;
  iface.name = name;
  iface.bridge = bridge;
  iface.hwaddr = hwaddr;
  {
    std::lock_guard lk(mu_);
    if (!bridges_.contains(bridge)) throw failure(fmt::format("no bridge {}", bridge));
    unsigned char d[SHA256_DIGEST_LENGTH];
    std::string key = fmt::format("{}/{}/{}", hwaddr, ++serial_, ::getpid());
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
    iface.host_name = fmt::format("veth{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
  }
  try {
    ip_in(netns, {"link", "add", name, "address", hwaddr, "type", "veth", "peer", "name", iface.host_name, "netns",
                  "/proc/self/fd/3"});
    ip({"link", "set", iface.host_name, "master", bridge, "up"});
    // Ports never talk to each other directly: their traffic is routed
    // (and filtered) by the host side.
    ip({"link", "set", "dev", iface.host_name, "type", "bridge_slave", "isolated", "on"});
    ip_in(netns, {"link", "set", name, "up"});
  } catch (...) {
    release(iface);
    throw;
  }
  return iface;
}

void Host::configure(int netns, Interface& iface, const std::string& address, int prefix, const std::string& gateway,
                     bool default_route) {
  ip_in(netns, {"addr", "add", fmt::format("{}/{}", address, prefix), "dev", iface.name});
  if (default_route && !gateway.empty()) {
    ip_in(netns, {"route", "replace", "default", "via", gateway, "dev", iface.name});
  }
  iface.address = address;
  iface.prefix = prefix;
  iface.gateway = gateway;
}

void Host::release(const Interface& iface) {
  if (!ns_) return;
  try {
    // Gone already when the guest's namespace went.
    ip({"link", "del", iface.host_name});
  } catch (const Error&) {
  }
}

std::string mac_for(const std::string& key) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  return fmt::format("00:16:3e:{:02x}:{:02x}:{:02x}", d[0], d[1], d[2]);
}

}  // namespace incusd_sim::guest::net
