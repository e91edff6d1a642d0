/*
 * Runs a real `docker-registry` with TLS on loopback and prepares this process so that container
 * tools can reach it by name. `start` finds the programs, makes a certificate and config, forks
 * the registry and waits for its port. It then enters a private mount namespace, maps the host
 * name in `/etc/hosts`, and installs the certificate under a new `HOME`. The destructor stops the
 * registry.
 */
#include "support/oci_registry.h"

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/local_server.h"
#include "support/paths.h"

namespace kyv_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The directories are searched in this fixed order and `PATH` is not consulted. Empty when no
// executable file is found.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// A completed connect is the proof; the connection is closed at once without sending anything.
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

// SIGTERM lets the registry shut down by itself, and the wait lasts until it has.
OciRegistry::~OciRegistry() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string OciRegistry::addr() const { return std::string(kHost) + ":" + std::to_string(port_); }
std::string OciRegistry::image(const std::string& path) const { return "oci:" + addr() + "/" + path; }

// Makes no lookup: whatever the name or port, the answer is the same fixed address.
kyv_core::net::Resolver OciRegistry::public_resolver() {
  return [](const std::string&, std::uint16_t) {
    return std::expected<std::vector<kyv_core::net::IpAddr>, std::string>(
        std::vector<kyv_core::net::IpAddr>{*kyv_core::net::parse_ip("93.184.216.34")});
  };
}

// Returns an empty string on success, else the reason. `failed` sorts the reasons: false for what
// the machine lacks, such as a program or the right to mount, and true for a step that should have
// worked. It is set ahead of each group of steps, so a new early return must go in the matching
// group.
std::string OciRegistry::start(const fs::path& dir, ScopedEnv& env, const Options& options, bool& failed) {
  failed = false;
  dir_ = dir;
  std::string registry_bin = find_program("docker-registry");
  skopeo_ = find_program("skopeo");
  if (registry_bin.empty()) return "docker-registry is not installed (scripts/install-deps)";
  if (skopeo_.empty()) return "skopeo is not installed (scripts/install-deps)";
  failed = true;

  port_ = free_port();
  fs::create_directories(dir / "storage");
  fs::path cert = dir / "registry.crt", key = dir / "registry.key";
  // The name is given as a subject alternative name too, because current TLS clients check that
  // and not the common name.
  auto made = run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=" +
                          std::string(kHost) + " -addext subjectAltName=DNS:" + std::string(kHost) + " -keyout " +
                          key.string() + " -out " + cert.string() + " 2>&1");
  if (made.status != 0) return "openssl: " + made.out;
  std::string config = "version: 0.1\nlog:\n  level: " + options.log_level +
                       "\nstorage:\n  filesystem:\n    rootdirectory: " + (dir / "storage").string() +
                       "\nhttp:\n  addr: 127.0.0.1:" + std::to_string(port_) + "\n  tls:\n    certificate: " +
                       cert.string() + "\n    key: " + key.string() + "\n";
  if (!options.htpasswd.empty()) {
    write(dir / "htpasswd", options.htpasswd);
    config += "auth:\n  htpasswd:\n    realm: kyv-test\n    path: " + (dir / "htpasswd").string() + "\n";
  }
  write(dir / "config.yml", config);
  pid_ = ::fork();
  if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
  // The child sends stdout and stderr to `registry.log`. If `execl` fails, `_exit` leaves without
  // running the test process's exit handlers or flushing its copied buffers.
  if (pid_ == 0) {
    std::string log_path = (dir / "registry.log").string();
    FILE* f = std::freopen(log_path.c_str(), "w", stdout);
    (void)f;
    ::dup2(1, 2);
    ::execl(registry_bin.c_str(), registry_bin.c_str(), "serve", (dir / "config.yml").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 400 pauses of 25 ms give the registry about ten seconds to open its port.
  for (int i = 0; i < 400 && !listening(port_); ++i) std::this_thread::sleep_for(25ms);
  if (!listening(port_)) return "docker-registry did not listen";

  failed = false;
  // The registry was forked earlier and keeps the old mounts. Programs started from this thread
  // afterwards inherit the new namespace and see the private hosts file.
  if (::unshare(CLONE_NEWNS) != 0) return std::string("needs a private mount namespace: ") + std::strerror(errno);
  // Without this, on a system with shared mounts, the unmount and bind below would spread back to
  // the host's `/etc/hosts`.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  }
  // A bind left by an earlier start in this process points at a file that
  // is gone; it is taken off before this one's is put in place.
  while (::umount2("/etc/hosts", MNT_DETACH) == 0) {
  }
  write(dir / "hosts", "127.0.0.1 localhost\n127.0.0.1 " + std::string(kHost) + "\n");
  if (::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("cannot bind a private /etc/hosts: ") + std::strerror(errno);
  }
  failed = true;
  // Container tools look for a registry's own CA in a directory named after host and port under
  // `HOME`, so the port must be settled before this.
  fs::path certs = dir / ".config" / "containers" / "certs.d" / addr();
  fs::create_directories(certs);
  fs::copy_file(cert, certs / "ca.crt");
  env.set("HOME", dir.string());
  failed = false;
  return {};
}

}  // namespace kyv_test
