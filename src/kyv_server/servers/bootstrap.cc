#include "kyv_server/servers/bootstrap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/net.h"
#include "kyv_core/os.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"
#include "kyv_server/servers/upgrade.h"

namespace kyv_server::servers::bootstrap {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::text::quote;

namespace {

const unsigned char kInstallBytes[] = {
#include "kyv_server/servers/scripts/install.sh.inc"
};
const unsigned char kUnitBytes[] = {
#include "kyv_server/servers/scripts/kyv-agent.service.inc"
};

Error failed(const std::string& step, std::string message) {
  return Error(kyv_core::error::OperationFailed{step, std::move(message)});
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool login_part(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '-') return false;
  for (char c : s) {
    if (!host_char(c) && c != ':' && c != '_') return false;
  }
  return true;
}

// One pass over the template: values are never expanded again.
std::string fill(std::string_view tmpl, const std::map<std::string, std::string>& values) {
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t open = tmpl.find("{{", i);
    if (open == std::string_view::npos) break;
    const std::size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    const std::string key(tmpl.substr(open + 2, close - open - 2));
    auto it = values.find(key);
    if (it == values.end()) {
      out.append(tmpl.substr(open, close + 2 - open));
    } else {
      out += it->second;
    }
    i = close + 2;
  }
  out.append(tmpl.substr(i));
  return out;
}

std::string with_newline(std::string s) {
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

std::string read_file(const fs::path& p, int& err) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    err = errno ? errno : ENOENT;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  err = 0;
  return ss.str();
}

std::string last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

void validate_name(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 40 && name.front() >= 'a' && name.front() <= 'z' && name != "local";
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) {
    throw Error::invalid(fmt::format(
        "server name {}: [a-z0-9-], starting with a letter, at most 40 characters, not \"local\"", quote(name)));
  }
}

std::pair<std::string, std::string> ssh_host(const std::string& ssh) {
  const auto at = ssh.find('@');
  if (at == std::string::npos) throw Error::invalid(fmt::format("--ssh {}: expected user@host", quote(ssh)));
  std::string user = ssh.substr(0, at);
  std::string host = ssh.substr(at + 1);
  if (!login_part(user) || !login_part(host)) {
    throw Error::invalid(fmt::format("--ssh {}: not a user@host", quote(ssh)));
  }
  return {std::move(user), std::move(host)};
}

void check_cidr(const std::string& entry) {
  const auto slash = entry.find('/');
  const std::string addr = entry.substr(0, slash);
  unsigned char buf[16];
  bool ok = ::inet_pton(AF_INET, addr.c_str(), buf) == 1 || ::inet_pton(AF_INET6, addr.c_str(), buf) == 1;
  if (ok && slash != std::string::npos) {
    std::string_view bits = std::string_view(entry).substr(slash + 1);
    if (!bits.empty()) {
      if (bits.front() == '+') bits.remove_prefix(1);
      ok = !bits.empty() && bits.size() <= 3;
      unsigned n = 0;
      for (char c : bits) {
        if (c < '0' || c > '9') ok = false;
        n = n * 10 + static_cast<unsigned>(c - '0');
      }
      ok = ok && n <= 128;
    }
  }
  if (!ok) throw Error::invalid(fmt::format("--allow-from {}: an address or CIDR", quote(entry)));
}

void check_address(const std::string& address) {
  bool ok = !address.empty() && address.size() <= 253 && address.front() != '-';
  for (char c : address) ok = ok && (host_char(c) || c == ':');
  if (!ok) throw Error::invalid(fmt::format("--address {}: a host name or an IP address", quote(address)));
}

void check_version(const std::string& version) {
  bool ok = !version.empty() && version.size() <= 32 && version.front() >= '0' && version.front() <= '9';
  for (char c : version) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                c == '+' || c == '-');
  }
  if (!ok) throw Error::invalid(fmt::format("version {}: a release number such as 1.8.0", quote(version)));
}

std::string sha256_hex(std::string_view bytes) { return kyv_core::net::sha256_hex(bytes); }

std::string shell_quote(std::string_view text) { return kyv_core::os::shell_word(text); }

void check_binary(std::string_view bytes, const std::string& arch) {
  const char* got = upgrade::elf_arch(bytes.substr(0, 20));
  if (!got) throw Error::invalid("the kyv binary is not a Linux executable");
  if (got != arch) throw Error::invalid(fmt::format("the kyv binary is for {}; the box is {}", got, arch));
}

std::chrono::milliseconds install_limit() {
  static const std::chrono::milliseconds limit = [] {
    std::chrono::milliseconds ms = std::chrono::seconds(1800);
    if (const char* v = std::getenv("KYV_SERVER_INSTALL_LIMIT_MS")) {
      char* end = nullptr;
      const long long n = std::strtoll(v, &end, 10);
      if (end != v && *end == '\0' && n > 0) ms = std::chrono::milliseconds(n);
    }
    return ms;
  }();
  return limit;
}

std::string own_binary(const std::string& arch) {
  int err = 0;
  std::string bytes = read_file("/proc/self/exe", err);
  if (err) throw Error::invalid(fmt::format("this control plane's own binary: {}", std::strerror(err)));
  const char* got = upgrade::elf_arch(std::string_view(bytes).substr(0, 20));
  if (!got) throw Error::invalid("this control plane's binary is not a Linux executable");
  if (got != arch) throw Error::invalid(fmt::format("this control plane's binary is for {}; the box is {}", got, arch));
  return bytes;
}

std::string binary(const AddOptions& o, const std::string& arch, const fs::path& scratch,
                   const provision::Provision& run) {
  if (o.self_binary) {
    run.log(fmt::format("using this control plane's own binary (kyv {})", upgrade::kVersion));
    return own_binary(arch);
  }
  std::string bytes;
  if (o.kyv_binary) {
    run.log(fmt::format("using {}", o.kyv_binary->string()));
    int err = 0;
    bytes = read_file(*o.kyv_binary, err);
    if (err) throw Error::invalid(fmt::format("{}: {}", o.kyv_binary->string(), std::strerror(err)));
  } else {
    const std::string version = o.version.value_or(upgrade::kVersion);
    check_version(version);
    run.log(fmt::format("downloading kyv v{} for {}", version, arch));
    const std::string asset = fmt::format("kyv-v{}-{}-unknown-linux-musl", version, arch);
    const fs::path dest = scratch / "kyv";
    const std::string hint = "pass a Linux build with --kyv-binary";
    if (o.site) {
      kyv_core::self_update::download_asset(*o.site, version, asset, hint, scratch, dest);
    } else {
      kyv_core::self_update::download_asset(version, asset, hint, scratch, dest);
    }
    int err = 0;
    bytes = read_file(dest, err);
    if (err) {
      IoError e = IoError::from_errno(err);
      e.text = fmt::format("{}: {}", dest.string(), e.text);
      throw Error::io(std::move(e));
    }
  }
  check_binary(bytes, arch);
  return bytes;
}

std::string render_unit(std::uint16_t agent_port, bool public_ingress) {
  const std::string tmpl(reinterpret_cast<const char*>(kUnitBytes), sizeof kUnitBytes);
  return fill(tmpl, {{"AGENT_PORT", std::to_string(agent_port)},
                     {"INGRESS", public_ingress ? " --ingress-http 0.0.0.0:80 --ingress-https 0.0.0.0:443" : ""}});
}

std::string render_script(const ScriptParams& p) {
  std::string firewall;
  if (!p.allow_from.empty()) {
    firewall += "command -v ufw >/dev/null 2>&1 || { apt-get update; apt-get install -y --no-install-recommends ufw; }\n";
    if (p.open_ssh) firewall += fmt::format("ufw allow {}/tcp\n", p.ssh_port);
    for (const auto& entry : p.allow_from) {
      firewall += fmt::format("ufw allow proto tcp from {} to any port {}\n", shell_quote(entry), p.agent_port);
    }
    firewall += "ufw --force enable\n";
  }
  const std::string tmpl(reinterpret_cast<const char*>(kInstallBytes), sizeof kInstallBytes);
  return fill(tmpl, {{"SHA256", p.sha256},
                     {"UPLOAD", p.upload_path},
                     {"UPLOAD_Q", shell_quote(p.upload_path)},
                     {"INCUS_REPO", KYV_INCUS_REPOSITORY},
                     {"FIREWALL", firewall},
                     {"HOST_SETUP_FLAGS", p.public_ingress ? " --public-ingress" : ""},
                     {"CA", with_newline(p.ca_pem)},
                     {"CERT", with_newline(p.pair.first)},
                     {"KEY", with_newline(p.pair.second)},
                     {"UNIT", render_unit(p.agent_port, p.public_ingress)},
                     {"HELPER_INSTALL", upgrade::helper_install()}});
}

std::vector<std::string> Ssh::argv(const std::string& command) const {
  return {program,
          "-F",
          "/dev/null",
          "-i",
          key,
          "-o",
          "IdentitiesOnly=yes",
          "-o",
          "IdentityAgent=none",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=accept-new",
          "-o",
          "ConnectTimeout=15",
          "-o",
          "ServerAliveInterval=15",
          "-o",
          "ServerAliveCountMax=4",
          "-o",
          "UserKnownHostsFile=" + known_hosts,
          "-p",
          std::to_string(port),
          target,
          "--",
          command};
}

std::string Ssh::run(const std::string& label, const std::string& command, std::string_view input,
                     std::chrono::milliseconds limit) const {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw failed(label, fmt::format("ssh: {}", std::strerror(errno)));
  kyv_core::fd::UniqueFd in_r(in_pipe[0]), in_w(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw failed(label, fmt::format("ssh: {}", std::strerror(errno)));
  kyv_core::fd::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw failed(label, fmt::format("ssh: {}", std::strerror(errno)));
  kyv_core::fd::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  const auto args = argv(command);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "SSH_AUTH_SOCK=", 14) != 0) env.emplace_back(*e);
  }
  std::vector<char*> cargs, cenv;
  for (const auto& a : args) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) throw failed(label, fmt::format("ssh: {}", std::strerror(errno)));
  kyv_core::fd::UniqueFd exec_r(exec_pipe[0]), exec_w(exec_pipe[1]);
  const pid_t pid = ::fork();
  if (pid < 0) throw failed(label, fmt::format("ssh: {}", std::strerror(errno)));
  if (pid == 0) {
    ::dup2(in_r.get(), 0);
    ::dup2(out_w.get(), 1);
    ::dup2(err_w.get(), 2);
    kyv_core::process::reset_signals_in_child();
    ::execvpe(cargs[0], cargs.data(), cenv.data());
    const int e = errno;
    (void)!::write(exec_w.get(), &e, sizeof e);
    ::_exit(127);
  }
  exec_w.reset();
  in_r.reset();
  out_w.reset();
  err_w.reset();
  int exec_errno = 0;
  if (::read(exec_r.get(), &exec_errno, sizeof exec_errno) == static_cast<ssize_t>(sizeof exec_errno)) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    throw failed(label, fmt::format("ssh: {}", std::strerror(exec_errno)));
  }

  // The input goes in from its own thread while the outputs are read here.
  const int in_fd = in_w.release();
  std::thread writer([in_fd, input] {
    // A child that exits early makes the write fail instead of raising
    // SIGPIPE in a process that did not ignore it.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(in_fd, input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in_fd);
  });

  std::string out, err;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int st = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  // A dead child's input pipe has no reader: the writer's write fails.
  writer.join();
  if (timed_out) {
    throw failed(label, fmt::format("timed out after {}", kyv_core::error::format_duration(limit)));
  }
  if (w < 0) throw Error::io(IoError::from_errno(errno));
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    throw failed(label, fmt::format("exit {}: {}", code, last_lines(kyv_core::text::lossy_utf8(err), 15)));
  }
  return kyv_core::text::lossy_utf8(out);
}

std::string run(const AddOptions& o, const Ssh& ssh, const std::string& ca_pem, const pki::Pair& pair,
                const fs::path& scratch, const provision::Provision& prov, const Limits& limits) {
  const auto [user, host] = ssh_host(o.ssh);
  if (o.version) check_version(*o.version);

  prov.step("check");
  prov.log(fmt::format("checking the box: ssh {}:{}", o.ssh, o.ssh_port));
  const std::string uname = ssh.run("check the box", "uname -sm", {}, limits.check);
  std::vector<std::string> words;
  {
    std::istringstream ss(uname);
    std::string w;
    while (ss >> w) words.push_back(w);
  }
  if (words.size() != 2 || words[0] != "Linux" || (words[1] != "x86_64" && words[1] != "aarch64")) {
    std::string trimmed = uname;
    const auto b = trimmed.find_first_not_of(" \t\r\n");
    const auto e = trimmed.find_last_not_of(" \t\r\n");
    trimmed = b == std::string::npos ? "" : trimmed.substr(b, e - b + 1);
    throw Error::invalid(
        fmt::format("server {}: kyv agents run on Linux x86_64 or aarch64, not {}", o.name, trimmed));
  }
  const std::string arch = words[1];
  prov.log(fmt::format("{} {}", words[0], arch));

  std::string prefix;
  if (user != "root") {
    try {
      ssh.run("check sudo", "sudo -n true", {}, limits.check);
    } catch (const Error&) {
      throw Error::invalid(fmt::format("{}: the user needs passwordless sudo (or connect as root)", o.ssh));
    }
    prefix = "sudo -n ";
  }

  prov.step("binary");
  const std::string bytes = binary(o, arch, scratch, prov);
  const std::string digest = sha256_hex(bytes);
  prov.step("upload");
  prov.log(fmt::format("uploading kyv ({} MiB, sha256 {})", bytes.size() / 1048576, digest.substr(0, 16)));
  std::string path = ssh.run("upload kyv", R"(f=$(mktemp /tmp/kyv-agent.XXXXXX) && cat > "$f" && echo "$f")", bytes,
                             limits.check);
  {
    const auto b = path.find_first_not_of(" \t\r\n");
    const auto e = path.find_last_not_of(" \t\r\n");
    path = b == std::string::npos ? "" : path.substr(b, e - b + 1);
  }
  bool path_ok = path.size() >= 15 && path.rfind("/tmp/kyv-agent.", 0) == 0;
  for (char c : path) path_ok = path_ok && (host_char(c) || c == '/' || c == '_');
  if (!path_ok) throw Error::invalid(fmt::format("upload kyv: unexpected path {}", quote(path)));

  prov.step("install");
  prov.log("installing incus, the agent and its unit (this takes a few minutes on a fresh box)");
  ScriptParams params;
  params.upload_path = path;
  params.sha256 = digest;
  params.ca_pem = ca_pem;
  params.pair = pair;
  params.agent_port = o.agent_port;
  params.allow_from = o.allow_from;
  params.open_ssh = true;
  params.ssh_port = o.ssh_port;
  params.public_ingress = o.public_ingress;
  const std::string out = ssh.run("install the agent", prefix + "bash -s", render_script(params), limits.install);
  std::string last;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    last = line;
    start = end + 1;
  }
  return last;
}

}  // namespace kyv_server::servers::bootstrap
