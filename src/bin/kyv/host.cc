#include "kyv/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/client/console.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/os.h"
#include "kyv_core/process.h"
#include "kyv_core/registry.h"
#include "kyv_core/text.h"

namespace kyv::host {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
using kyv_core::error::IoError;

namespace {

constexpr const char* kBridges = "kyvbr+";
constexpr const char* kEgressBridges = "kyvbrx+";
constexpr const char* kBuildBridge = "incusbr0";
constexpr int kTunnelPort = 8480;
constexpr int kWorkspacePort = 8481;
constexpr const char* kSystemProject = "kyv-system";

constexpr const char* kBlock =
    "# kyv org bridges: begin\n"
    "-A ufw-before-input -i kyvbr+ -p udp --dport 67 -j ACCEPT\n"
    "-A ufw-before-forward -i kyvbr+ -o kyvbr+ -m physdev --physdev-is-bridged -j ACCEPT\n"
    "-A ufw-before-input -i incusbr0 -p udp --dport 67 -j ACCEPT\n"
    "-A ufw-before-forward -i incusbr0 -o incusbr0 -m physdev --physdev-is-bridged -j ACCEPT\n"
    "# kyv org bridges: end\n";
constexpr const char* kBegin = "# kyv org bridges: begin";
constexpr const char* kEnd = "# kyv org bridges: end\n";

constexpr const char* kIngressText =
    "# kyv serve's ingress binds 80 and 443 as an ordinary user.\nnet.ipv4.ip_unprivileged_port_start = 80\n";
constexpr const char* kEgressText =
    "# kyv serve's sandbox egress proxy listens on ports 80 and up as an ordinary user.\n"
    "net.ipv4.ip_unprivileged_port_start = 80\n";

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !kyv_core::text::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string read_or_throw(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::last_os_error();
  kyv_core::fd::UniqueFd owned(fd);
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::last_os_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::last_os_error();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_file(const std::filesystem::path& p, std::string_view text, mode_t mode = 0644) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw Error::last_os_error();
  kyv_core::fd::UniqueFd owned(fd);
  write_all(fd, text);
}

// A temporary file beside the target, synced, then renamed over it, so a
// crash leaves either the old rules or the new ones, never half a file.
void write_atomic(const std::filesystem::path& p, std::string_view text) {
  struct stat st{};
  mode_t mode = ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0640;
  std::string tmp = p.string() + ".kyv-tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw Error::last_os_error();
  {
    kyv_core::fd::UniqueFd owned(fd);
    try {
      write_all(fd, text);
      if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) throw Error::last_os_error();
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    Error e = Error::last_os_error();
    ::unlink(tmp.c_str());
    throw e;
  }
  int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Runs argv with this process's standard output and error (standard input
// from the null device); its exit status, or -1 when it did not exit.
int run(const std::vector<std::string>& argv) {
  std::fflush(stdout);
  std::fflush(stderr);
  kyv_core::os::Spawn s;
  s.argv = argv;
  auto spawned = kyv_core::os::spawn(s);
  if (!spawned) throw Error(IoError::from_errno(spawned.error()));
  const pid_t pid = *spawned;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error::last_os_error();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string joined(const std::vector<std::string>& words, bool quote_spaces) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += quote_spaces && w.find(' ') != std::string::npos ? "'" + w + "'" : w;
  }
  return out;
}



std::string ufw_status_output() {
  auto piped = kyv_core::process::spawn_piped({"ufw", "status"});
  if (!piped) return {};
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(piped->out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  piped->out.reset();
  piped->err.reset();
  int status = 0;
  while (::waitpid(piped->pid, &status, 0) < 0 && errno == EINTR) {
  }
  return kyv_core::text::lossy_utf8(out);
}

void warn(const std::string& text) { std::fprintf(stderr, "kyv host setup: WARNING: %s\n", text.c_str()); }

void say(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

Command host_command() {
  Command c("host", "One-time host preparation (needs root)");
  c.subcommand_required();
  c.subcommand(Command("setup",
                       "Let org bridges through a default-deny host firewall (ufw): DHCP and DNS to the host, and "
                       "egress through the uplink. Also makes the directory service names are published in. Run "
                       "once, as root")
                   .arg(Arg::option("uplink").help("The uplink interface (default: the default route's)"))
                   .arg(Arg::option("user").help(
                       "The user kyv serve and kyv org run as, who writes service names (default: the user who ran "
                       "sudo)"))
                   .arg(Arg::flag("dry_run").help("Print the firewall commands instead of running them"))
                   .arg(Arg::flag("public_ingress").help(
                       "Also open 80 and 443 in ufw and let unprivileged users bind ports from 80 up"))
                   .arg(Arg::flag("sandbox_egress").help(
                       "Also let the sandbox egress bridges (kyvbrx*) reach the proxy on the host and let "
                       "unprivileged users bind ports from 80 up")));
  return c;
}

std::filesystem::path dns_root() {
  const char* v = std::getenv("KYV_DNS_DIR");
  if (v && *v) return v;
  return "/var/lib/kyv/dns";
}

bool group_exists(std::string_view name, const std::filesystem::path& group_file) {
  auto text = read_text(group_file);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.substr(0, line.find(':')) == name) return true;
  }
  return false;
}

std::optional<std::string> with_before_rules(std::string_view text) {
  if (text.find(kBlock) != std::string_view::npos) return std::nullopt;
  if (auto b = text.find(kBegin); b != std::string_view::npos) {
    if (auto e = text.find(kEnd, b); e != std::string_view::npos) {
      return std::string(text.substr(0, b)) + kBlock + std::string(text.substr(e + std::string_view(kEnd).size()));
    }
  }
  std::string out;
  bool inserted = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (!inserted && line.starts_with("-A ufw-before-input")) {
      out += kBlock;
      inserted = true;
    }
    out += line;
    pos = end;
  }
  if (!inserted) return std::nullopt;
  return out;
}

std::optional<std::string> default_route_interface(std::string_view table) {
  auto nl = table.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::istringstream lines{std::string(table.substr(nl + 1))};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, dest;
    if (!(fields >> iface >> dest)) continue;
    if (dest == "00000000") return iface;
  }
  return std::nullopt;
}

std::vector<std::vector<std::string>> ufw_rules(const std::string& uplink, bool public_ingress, bool sandbox_egress) {
  auto rule = [](const std::string& words, const char* comment) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
      auto sp = words.find(' ', start);
      out.push_back(words.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
      if (sp == std::string::npos) break;
      start = sp + 1;
    }
    out.emplace_back(comment);
    return out;
  };
  std::vector<std::vector<std::string>> rules{
      rule(fmt::format("ufw allow in on {} to any port 53 comment", kBridges), "kyv org bridges: DNS"),
      rule(fmt::format("ufw route allow in on {} out on {} comment", kBridges, uplink), "kyv org bridges: egress"),
      rule(fmt::format("ufw allow in on {} to any port {} proto tcp comment", kBridges, kTunnelPort),
           "kyv org bridges: tunnel ingress"),
      rule(fmt::format("ufw allow in on {} to any port {} proto tcp comment", kBridges, kWorkspacePort),
           "kyv org bridges: workspace MCP"),
      rule(fmt::format("ufw allow in on {} to any port 53 comment", kBuildBridge), "kyv image builds: DNS"),
      rule(fmt::format("ufw route allow in on {} out on {} comment", kBuildBridge, uplink), "kyv image builds: egress"),
  };
  if (public_ingress) {
    rules.push_back(rule("ufw allow 80/tcp comment", "kyv ingress: http"));
    rules.push_back(rule("ufw allow 443/tcp comment", "kyv ingress: https"));
  }
  if (sandbox_egress) rules.push_back(rule(fmt::format("ufw allow in on {} comment", kEgressBridges), "kyv sandbox egress: proxy"));
  return rules;
}

bool registry_addr_ok(std::string_view addr) {
  if (addr.empty()) return false;
  std::string_view host = addr;
  std::string_view port;
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : addr.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    if (port.empty()) return false;
  } else {
    if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
    if (host == "." || host == ".." || host.find("..") != std::string_view::npos) return false;
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (std::stoul(std::string(port)) > 65535) return false;
  }
  return true;
}

int host_setup(const SetupOptions& o, const HostEnv& env) {
  auto exec = [&](const std::vector<std::string>& argv) { return env.run ? env.run(argv) : run(argv); };
  auto must_run = [&](const std::vector<std::string>& argv) {
    if (exec(argv) != 0) throw Error::invalid(fmt::format("{} failed", joined(argv, false)));
  };
  kyv_core::client::Client client;
  client.socket = kyv_core::client::Client::default_socket();
  if (auto msg = client.oci_unsupported()) warn(*msg);

  std::string uplink;
  if (o.uplink) {
    uplink = *o.uplink;
  } else {
    auto table = read_text(env.route_file);
    auto iface = table ? default_route_interface(*table) : std::nullopt;
    if (!iface) throw Error::invalid("no default route; pass --uplink");
    uplink = *iface;
  }
  std::string user;
  if (o.user) {
    user = *o.user;
  } else if (auto v = env_text("SUDO_USER")) {
    user = *v;
  } else if (auto u = env_text("USER")) {
    user = *u;
  } else {
    throw Error::invalid("cannot tell who runs kyv; pass --user");
  }

  std::filesystem::path dns = dns_root();
  std::vector<std::string> dns_cmd = group_exists("incus", env.group_file)
                                         ? std::vector<std::string>{"install", "-d", "-m", "2750", "-o", user, "-g", "incus", dns.string()}
                                         : std::vector<std::string>{"install", "-d", "-m", "0755", "-o", user, "-g", user, dns.string()};
  std::filesystem::path console = kyv_core::client::console::dir();
  std::vector<std::string> console_cmd =
      group_exists("incus-admin", env.group_file)
          ? std::vector<std::string>{"install", "-d", "-m", "2770", "-o", "root", "-g", "incus-admin", console.string()}
          : std::vector<std::string>{"install", "-d", "-m", "0700", "-o", user, "-g", user, console.string()};

  std::string ufw_out = env.ufw_status ? env.ufw_status() : ufw_status_output();
  bool active = ufw_out.find("Status: active") != std::string::npos;
  auto rules = ufw_rules(uplink, o.public_ingress, o.sandbox_egress);

  std::optional<kyv_core::registry::Info> registry = [&]() -> std::optional<kyv_core::registry::Info> {
    try {
      return kyv_core::registry::info(client);
    } catch (const Error& e) {
      std::fprintf(stderr, "kyv: cannot read the local registry's settings: %s\n", e.message().c_str());
      return std::nullopt;
    }
  }();
  if (registry && (registry->ca.empty() || registry->addr.empty())) registry.reset();
  // The address becomes a directory name under the trust directory.
  if (registry && !registry_addr_ok(registry->addr)) {
    warn(fmt::format("the local registry's address {} is not HOST[:PORT]; its CA is not installed",
                     kyv_core::text::quote(registry->addr)));
    registry.reset();
  }
  std::filesystem::path ca_path;
  bool ca_installed = false;
  if (registry) {
    ca_path = env.trust_dir / registry->addr / "ca.crt";
    auto have = read_text(ca_path);
    ca_installed = have && *have == registry->ca;
  }

  int status = -1;
  if (o.dry_run) {
    status = 0;
  } else if (!env.root.value_or(::geteuid() == 0)) {
    std::fputs("kyv host setup needs root to change the firewall; run it with sudo, or do this:\n", stderr);
    status = 1;
  }
  if (status >= 0) {
    say("# the directory service names are published in:");
    say(joined(dns_cmd, false));
    say("# the console log every kyv process shares:");
    say(joined(console_cmd, false));
    if (!registry) {
      say("# no local registry yet (kyv registry setup); its CA comes later");
    } else if (ca_installed) {
      say(fmt::format("# the local registry's CA is installed at {}", ca_path.string()));
    } else {
      say(fmt::format("# trust the local registry (its CA, from incus project {}):", kSystemProject));
      say(fmt::format("install -d -m 0755 {}", ca_path.parent_path().string()));
      say(fmt::format("incus project get {} user.kyv.registry.ca > {} && chmod 0644 {}", kSystemProject,
                      ca_path.string(), ca_path.string()));
    }
    say(fmt::format("# in {}, before the first -A ufw-before-input line:", env.rules_file.string()));
    std::fputs(kBlock, stdout);
    for (const auto& r : rules) say(joined(r, true));
    say("ufw reload");
    auto sysctl_form = [](const std::filesystem::path& file, const char* text) {
      say(fmt::format("# {}:", file.string()));
      std::fputs(text, stdout);
      say("");
      say(fmt::format("sysctl -p {}", file.string()));
    };
    if (o.public_ingress) sysctl_form(env.ingress_sysctl, kIngressText);
    if (o.sandbox_egress) sysctl_form(env.egress_sysctl, kEgressText);
    std::fflush(stdout);
    return status;
  }

  auto sysctl = [&](const std::filesystem::path& file, const char* text) {
    write_file(file, text);
    if (exec({"sysctl", "-p", file.string()}) != 0) {
      throw Error::invalid(fmt::format("sysctl -p {} failed", file.string()));
    }
    say(fmt::format("{}: ordinary users may bind ports 80 and up", file.string()));
  };
  if (o.public_ingress) sysctl(env.ingress_sysctl, kIngressText);
  if (o.sandbox_egress) sysctl(env.egress_sysctl, kEgressText);
  must_run(dns_cmd);
  say(fmt::format("{}: service names for org stacks, written by {}", dns.string(), user));
  must_run(console_cmd);
  say(fmt::format("{}: the console log of OCI instances, shared by every kyv process", console.string()));
  if (registry && !ca_installed) {
    std::filesystem::create_directories(ca_path.parent_path());
    std::filesystem::permissions(ca_path.parent_path(), static_cast<std::filesystem::perms>(0755));
    write_file(ca_path, registry->ca);
    std::filesystem::permissions(ca_path, static_cast<std::filesystem::perms>(0644));
    say(fmt::format("{}: the local registry's CA (incus pulls trust it)", ca_path.string()));
  }
  if (!active) {
    say("no active ufw: incus' own firewall rules already let org bridges through");
    std::fflush(stdout);
    return 0;
  }
  const std::string rules_file = env.rules_file.string();
  std::string old = read_or_throw(rules_file);
  if (auto text = with_before_rules(old)) {
    write_atomic(rules_file + ".kyv-backup", old);
    write_atomic(rules_file, *text);
    say(fmt::format("{}: wrote kyv's DHCP and same-org rules (backup at {}.kyv-backup)", rules_file, rules_file));
  }
  for (const auto& r : rules) must_run(r);
  if (exec({"ufw", "reload"}) != 0) throw Error::invalid("ufw reload failed");
  say(fmt::format(
      "org bridges (kyvbr*) and {} (image builds, dedicated VMs) may now reach DHCP and DNS on this host and egress "
      "through {}",
      kBuildBridge, uplink));
  std::fflush(stdout);
  return 0;
}

bool host_is_set_up() {
  std::error_code ec1, ec2;
  bool a = std::filesystem::is_directory(dns_root(), ec1);
  bool b = std::filesystem::is_directory(kyv_core::client::console::dir(), ec2);
  return a && !ec1 && b && !ec2;
}

void host_setup_with_sudo() {
  auto sentence = [](const std::string& reason) {
    return Error::invalid(fmt::format(
        "kyv host setup {}; fix that and run `kyv serve install` again, or install the daemon without it "
        "(`--no-host-setup`) and run `sudo \"$(command -v kyv)\" host setup` yourself",
        reason));
  };
  if (::geteuid() == 0) {
    int status = host_setup({});
    if (status != 0) throw sentence(fmt::format("exited {}", status));
    return;
  }
  auto user = env_text("USER");
  if (!user) throw sentence("cannot tell who runs kyv ($USER is unset)");
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(IoError::from_errno(ec.value()));
  say("host setup: firewall rules, service names and the console log need root; running it with sudo");
  std::fflush(stdout);
  int status = 0;
  try {
    status = run({"sudo", "--", self.string(), "host", "setup", "--user", *user});
  } catch (const Error& e) {
    throw sentence(fmt::format("could not run sudo: {}", e.message()));
  }
  if (status != 0) {
    throw sentence(status < 0 ? std::string("failed (killed by a signal)") : fmt::format("failed (exit status: {})", status));
  }
}

}  // namespace kyv::host
