#include "kyv/serve_install.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv/ctx.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_core/secrets/keys.h"
#include "kyv_core/self_update.h"
#include "kyv_core/serve_client.h"
#include "kyv_core/text.h"

namespace kyv::serve::service {

namespace {

using kyv_core::error::Error;
using kyv_core::error::IoError;
namespace fs = std::filesystem;

constexpr const char* kUnit = "kyv.service";

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// The KYV_SERVE_LISTEN value a settings line assigns, if it does.
std::optional<std::string> assigned(std::string_view line) {
  line = kyv_core::text::trim(line);
  if (line.starts_with("export ")) line.remove_prefix(7);
  if (line.starts_with('#')) return std::nullopt;
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos || kyv_core::text::trim(line.substr(0, eq)) != "KYV_SERVE_LISTEN") {
    return std::nullopt;
  }
  return std::string(line.substr(eq + 1));
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return out;
}

using kyv_core::process::env;

void make_dirs(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(IoError::from_errno(ec.value()));
  if (mode != 0777 && ::chmod(dir.c_str(), mode) != 0) throw Error(IoError::from_errno(errno));
}

void systemctl(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto done = kyv_core::process::run_collected(argv);
  if (!done) throw Error(IoError::from_errno(done.error()));
  if (!WIFEXITED(done->status) || WEXITSTATUS(done->status) != 0) {
    std::string op = "systemctl --user";
    for (const auto& w : words) op += " " + w;
    throw Error(kyv_core::error::OperationFailed{
        op, std::string(kyv_core::text::trim(kyv_core::text::lossy_utf8(done->err)))});
  }
}

void check_loopback(const std::string& address) {
  std::size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = colon == std::string::npos ? EAI_NONAME : ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    throw Error::invalid(
        fmt::format("listen address {}: {}", kyv_core::text::quote(address), gai_strerror(rc)));
  }
  bool any = false, all_loopback = true;
  for (addrinfo* a = res; a; a = a->ai_next) {
    any = true;
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      all_loopback = all_loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      all_loopback = all_loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    } else {
      all_loopback = false;
    }
  }
  ::freeaddrinfo(res);
  if (!any || !all_loopback) {
    throw Error::invalid(fmt::format("listen address {} is not loopback; expose it through a Cloudflare Tunnel instead",
                                     kyv_core::text::quote(address)));
  }
}

// The secrets key encrypted by the user's service manager into a file
// beside the settings, which only it can open again (the host's key, and
// the TPM where there is one); the unit then hands the key to the daemon
// as a credential. The key itself goes to systemd-creds as a file name
// only, never on its command line or in its environment. Nothing when no
// key file exists, or when systemd-creds is missing or refuses.
struct StoredKey {
  std::optional<fs::path> file;
  std::optional<std::string> problem;  // why a key file that exists was not stored
};

StoredKey store_key_credential(const fs::path& settings_dir) {
  auto key = kyv_core::secrets::keys::KeySources::from_env().key_file_in(serve_state_dir());
  if (!key) return {};
  const std::string name = kyv_core::secrets::keys::kCredentialName;
  const fs::path out = settings_dir / (name + ".cred");
  const fs::path tmp = settings_dir / fmt::format(".{}.cred.{}.tmp", name, ::getpid());
  ::unlink(tmp.c_str());
  auto done = kyv_core::process::run_collected(
      {"systemd-creds", "encrypt", "--user", "--name=" + name, key->string(), tmp.string()});
  std::optional<std::string> problem;
  if (!done) {
    problem = fmt::format("systemd-creds: {}", IoError::from_errno(done.error()).text);
  } else if (!WIFEXITED(done->status) || WEXITSTATUS(done->status) != 0) {
    problem = fmt::format("systemd-creds encrypt failed: {}",
                          kyv_core::text::trim(kyv_core::text::lossy_utf8(done->err)));
  } else if (::chmod(tmp.c_str(), 0600) != 0 || ::rename(tmp.c_str(), out.c_str()) != 0) {
    problem = fmt::format("{}: {}", out.string(), IoError::from_errno(errno).text);
  }
  if (problem) {
    ::unlink(tmp.c_str());
    return {std::nullopt, problem};
  }
  return {out, std::nullopt};
}

std::optional<std::string> wait_healthy(const std::string& address, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  std::string problem = "no answer";
  while (std::chrono::steady_clock::now() - start < limit) {
    try {
      auto h = kyv_core::serve_client::healthz(address, std::chrono::seconds(2));
      if (h.status == 200) return std::nullopt;
      problem = fmt::format("HTTP {}", h.status);
    } catch (const Error& e) {
      problem = e.message();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return problem;
}

}  // namespace

std::string render_env(std::string_view address) {
  return fmt::format(
      "# kyv serve settings, read by the kyv.service user unit.\n"
      "\n"
      "# Loopback address for /mcp and /healthz; point cloudflared here.\n"
      "KYV_SERVE_LISTEN={}\n"
      "\n"
      "# The Cloudflare Access application in front of the tunnel hostname. Every\n"
      "# /mcp request on KYV_SERVE_LISTEN must then carry a valid Access assertion.\n"
      "#CF_ACCESS_TEAM_DOMAIN=https://TEAM.cloudflareaccess.com\n"
      "#CF_ACCESS_AUD=\n",
      address);
}

std::optional<std::string> env_value(std::string_view text) {
  std::optional<std::string> last;
  for (auto line : lines_of(text)) {
    if (auto v = assigned(line)) last = std::move(v);
  }
  if (!last) return std::nullopt;
  std::string_view v = kyv_core::text::trim(*last);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

std::string set_env_value(std::string_view text, std::string_view address) {
  const std::string assignment = fmt::format("KYV_SERVE_LISTEN={}", address);
  std::string out;
  bool replaced = false;
  for (auto line : lines_of(text)) {
    if (assigned(line)) {
      out += assignment;
      replaced = true;
    } else {
      out += line;
    }
    out += "\n";
  }
  if (!replaced) out += assignment + "\n";
  return out;
}

std::string escape_env_path(std::string_view path) {
  std::string s = kyv_core::text::lossy_utf8(path);
  s = replace_all(s, "\\", "\\x5c");
  s = replace_all(s, " ", "\\x20");
  s = replace_all(s, "\t", "\\x09");
  return replace_all(s, "%", "%%");
}

std::string quote_exec_path(std::string_view path) {
  std::string s = kyv_core::text::lossy_utf8(path);
  s = replace_all(s, "\\", "\\\\");
  s = replace_all(s, "\"", "\\\"");
  s = replace_all(s, "%", "%%");
  s = replace_all(s, "$", "$$");
  return "\"" + s + "\"";
}

std::string render_unit(const fs::path& exe, const fs::path& env_file, const std::optional<std::string>& credential) {
  std::string out =
      "[Unit]\n"
      "Description=kyv serve: incus app stacks and MCP server\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n";
  out += "EnvironmentFile=-" + escape_env_path(env_file.native()) + "\n";
  if (credential) out += fmt::format("LoadCredentialEncrypted=kyv-age-key:{}\n", *credential);
  out += "ExecStart=" + quote_exec_path(exe.native()) + " serve\n";
  out +=
      "Restart=always\n"
      "RestartSec=2\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return out;
}

void write_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str() == bytes) return;
    }
  }
  if (!path.has_parent_path()) throw Error::invalid(fmt::format("{} has no parent", path.string()));
  const fs::path dir = path.parent_path();
  make_dirs(dir, 0777);
  const fs::path tmp =
      dir / fmt::format(".{}.{}.tmp", kyv_core::text::lossy_utf8(path.filename().native()), ::getpid());
  {
    kyv_core::fd::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) throw Error(IoError::from_errno(errno));
    std::string_view left = bytes;
    while (!left.empty()) {
      ssize_t n = ::write(f.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error(IoError::from_errno(errno));
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(f.get()) != 0 || ::fchmod(f.get(), mode) != 0) throw Error(IoError::from_errno(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error(IoError::from_errno(err));
  }
}

InstalledService install_user_service(const std::optional<std::string>& listen, std::chrono::milliseconds wait) {
  fs::path config;
  if (auto xdg = env("XDG_CONFIG_HOME")) {
    config = *xdg;
  } else if (auto home = env("HOME")) {
    config = fs::path(*home) / ".config";
  } else {
    throw Error::invalid("HOME is not set");
  }
  const fs::path env_file = config / "kyv" / "serve.env";
  const fs::path unit = config / "systemd" / "user" / kUnit;
  const fs::path exe = kyv_core::self_update::current_exe();

  std::optional<std::string> existing;
  {
    std::ifstream in(env_file, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      existing = ss.str();
    } else if (errno != ENOENT && fs::exists(env_file)) {
      throw Error(IoError::from_errno(errno));
    }
  }
  std::string address = listen ? *listen : existing ? env_value(*existing).value_or("127.0.0.1:8092") : "127.0.0.1:8092";
  check_loopback(address);
  if (!existing || (listen && env_value(*existing) != *listen)) {
    make_dirs(env_file.parent_path(), 0700);
    write_atomic(env_file, existing ? set_env_value(*existing, address) : render_env(address), 0600);
  }
  make_dirs(env_file.parent_path(), 0700);
  StoredKey key = store_key_credential(env_file.parent_path());
  std::optional<std::string> credential;
  if (key.file) credential = escape_env_path(key.file->native());
  write_atomic(unit, render_unit(exe, env_file, credential), 0644);
  systemctl({"daemon-reload"});
  systemctl({"enable", kUnit});
  systemctl({"restart", kUnit});

  InstalledService r;
  r.program = exe.string();
  r.unit = unit.string();
  r.settings = env_file.string();
  r.health = fmt::format("http://{}/healthz", address);
  if (key.file) r.credential = kyv_core::secrets::keys::kCredentialName;
  if (auto problem = wait_healthy(address, wait)) {
    throw Error(kyv_core::error::OperationFailed{
        fmt::format("start {}", kUnit),
        fmt::format("{} did not answer 200: {}; inspect with `journalctl --user -u {}`", r.health, *problem, kUnit)});
  }
  std::optional<std::string> user = env("USER");
  if (!user) user = env("LOGNAME");
  if (user && kyv_core::text::is_utf8(*user) && !fs::exists(fs::path("/var/lib/systemd/linger") / *user)) {
    r.notes.push_back(fmt::format(
        "lingering is off for {}, so the service stops when you log out; run `loginctl enable-linger {}` to keep it "
        "running",
        *user, *user));
  }
  if (key.problem) {
    r.notes.push_back(fmt::format("the secrets key was not stored as a systemd credential ({})", *key.problem));
  }
  if (r.program.find("/mise/installs/") != std::string::npos) {
    r.notes.push_back(fmt::format(
        "the unit runs the mise install {}; mise installs are deprecated (mise does not check the release "
        "signature): install with `{}`, then run `~/.local/bin/kyv serve install`",
        r.program, kyv_core::self_update::install_script_command()));
  }
  return r;
}

}  // namespace kyv::serve::service
