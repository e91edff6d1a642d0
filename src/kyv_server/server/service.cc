#include "kyv_server/server/service.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <pthread.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <expected>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/os.h"
#include "kyv_core/process.h"
#include "kyv_core/secrets/age.h"
#include "kyv_core/secrets/keys.h"
#include "kyv_core/self_update.h"
#include "kyv_core/serve_client.h"
#include "kyv_core/text.h"

namespace kyv_server::server::service {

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

namespace keys = kyv_core::secrets::keys;
namespace age = kyv_core::secrets::age;

std::string cleaned_err(const std::string& err) {
  return std::string(kyv_core::text::trim(kyv_core::text::lossy_utf8(err)));
}

// Runs argv with the input on its standard input (a pipe), its output
// discarded and its errors collected. Fails with the errno of the start.
std::expected<kyv_core::process::Finished, int> run_with_input(const std::vector<std::string>& argv,
                                                              std::string_view input) {
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(e);
  }
  kyv_core::fd::UniqueFd in_r(in[0]), in_w(in[1]), err_r(err[0]), err_w(err[1]);
  kyv_core::os::Spawn s;
  s.argv = argv;
  s.in = in_r.get();
  s.out = kyv_core::os::kNullDevice;
  s.err = err_w.get();
  auto spawned = kyv_core::os::spawn(s);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  in_r.reset();
  err_w.reset();
  kyv_core::process::Finished done;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_r.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done.err.append(buf, static_cast<std::size_t>(n));
    }
  });
  int write_err = 0;
  {
    // A child that exits before reading must not end this process with
    // SIGPIPE: the signal is held for this thread and a pending one dropped.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    std::string_view left = input;
    while (!left.empty()) {
      ssize_t n = ::write(in_w.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_err = n < 0 ? errno : EPIPE;
        break;
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    in_w.reset();
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  // The child's exit says more than the broken pipe of one that stopped early.
  if (write_err == EPIPE) write_err = 0;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      write_err = errno;
      break;
    }
  }
  reader.join();
  if (write_err != 0) return std::unexpected(write_err);
  done.status = status;
  return done;
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The key a credential holds, or why it cannot be read. systemd-creds
// hands the plaintext back on a pipe; it never touches the disk.
std::expected<age::Identity, std::string> decrypt_credential(const fs::path& cred) {
  auto done = kyv_core::process::run_collected(
      {"systemd-creds", "decrypt", "--user", fmt::format("--name={}", keys::kCredentialName), cred.string(), "-"});
  if (!done) return std::unexpected(IoError::from_errno(done.error()).text);
  if (!exited_ok(done->status)) {
    OPENSSL_cleanse(done->out.data(), done->out.size());
    std::string why = cleaned_err(done->err);
    return std::unexpected(why.empty() ? std::string("systemd-creds decrypt failed") : why);
  }
  try {
    auto ids = age::parse_identities(done->out);
    OPENSSL_cleanse(done->out.data(), done->out.size());
    return std::move(ids.front());
  } catch (const Error& e) {
    OPENSSL_cleanse(done->out.data(), done->out.size());
    return std::unexpected(e.message());
  }
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Encrypts the key into the credential; its notes are added.
void encrypt_credential(const keys::Lookup& found, const fs::path& cred, const fs::path& plain_key,
                        std::vector<std::string>& notes) {
  notes.insert(notes.end(), found.notes.begin(), found.notes.end());
  std::string text = keys::identity_file_text(found.key);
  make_dirs(cred.parent_path(), 0700);
  const fs::path tmp = cred.parent_path() / fmt::format(".{}.cred.{}.tmp", keys::kCredentialName, ::getpid());
  ::unlink(tmp.c_str());
  auto done = run_with_input(
      {"systemd-creds", "encrypt", "--user", fmt::format("--name={}", keys::kCredentialName), "-", tmp.string()},
      text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!done) throw Error(IoError::from_errno(done.error()));
  if (!exited_ok(done->status)) {
    ::unlink(tmp.c_str());
    throw Error(kyv_core::error::OperationFailed{"systemd-creds encrypt --user", cleaned_err(done->err)});
  }
  if (::chmod(tmp.c_str(), 0600) != 0 || ::rename(tmp.c_str(), cred.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error(IoError::from_errno(err));
  }
  notes.push_back(fmt::format(
      "the daemon's secrets key ({}) is now an encrypted systemd credential, {}, bound to this machine and user",
      found.key.recipient().str(), cred.string()));
  std::error_code ec;
  if (fs::exists(plain_key, ec)) {
    notes.push_back(fmt::format(
        "the daemon no longer needs the plaintext key; to remove it: `shred -u {}`. Before you do, add a break-glass "
        "recipient (recipients = [...] in {}) and `kyv secret reencrypt --all`: the credential cannot be decrypted "
        "on another machine, so without one, losing this host loses every secret. `kyv up` without a running daemon "
        "also reads that file",
        plain_key.string(), keys::SecretsConfig::default_path().string()));
  }
}

// Where the daemon's key comes from; the credential's path when the unit
// loads one.
std::optional<fs::path> settle_key(const fs::path& state_dir, const fs::path& cred, std::vector<std::string>& notes) {
  const auto sources = keys::KeySources::from_env();
  const fs::path plain_key = state_dir / keys::kStateKeyFile;
  const auto version = systemd_version();
  if (!version || *version < 256) {
    auto found = keys::lookup_identity(sources, state_dir, true);
    notes.insert(notes.end(), found.notes.begin(), found.notes.end());
    notes.push_back(fmt::format(
        "systemd-creds here cannot encrypt user credentials ({}; needs systemd 256+), so the daemon reads its "
        "secrets key from {}: keep that file out of unencrypted backups, and add a break-glass recipient "
        "(docs/guides/secrets.md)",
        version ? fmt::format("systemd {}", *version) : std::string("not found"), plain_key.string()));
    return std::nullopt;
  }
  std::optional<keys::Lookup> found;
  try {
    found = keys::lookup_identity(sources, state_dir, false);
  } catch (const Error&) {
  }
  std::error_code ec;
  const bool have_cred = fs::exists(cred, ec);
  if (!found) {
    if (have_cred) {
      notes.push_back(fmt::format("kept the daemon's secrets key in the systemd credential {}", cred.string()));
      return cred;
    }
    encrypt_credential(keys::lookup_identity(sources, state_dir, true), cred, plain_key, notes);
    return cred;
  }
  if (have_cred) {
    // Every stored secret may depend on the key in the credential: a key
    // found elsewhere never silently replaces it.
    auto held = decrypt_credential(cred);
    if (held && held->recipient() != found->key.recipient()) {
      notes.insert(notes.end(), found->notes.begin(), found->notes.end());
      notes.push_back(fmt::format(
          "the systemd credential {} holds the secrets key {}, not the key {} found now: kept the credential and "
          "encrypted nothing, so the daemon goes on with {}; to change keys, re-encrypt the secrets first",
          cred.string(), held->recipient().str(), found->key.recipient().str(), held->recipient().str()));
      return cred;
    }
    if (!held) {
      const fs::path aside = cred.string() + "." + utc_stamp() + ".unreadable";
      if (::rename(cred.c_str(), aside.c_str()) != 0) throw Error(IoError::from_errno(errno));
      notes.push_back(fmt::format("the systemd credential {} cannot be decrypted ({}): moved it to {}",
                                  cred.string(), held.error(), aside.string()));
    }
  }
  encrypt_credential(*found, cred, plain_key, notes);
  return cred;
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

std::string credential_path(const fs::path& path, const std::optional<std::string>& home) {
  if (home && !home->empty()) {
    const fs::path h(*home);
    auto rel = path.lexically_relative(h);
    if (!rel.empty() && *rel.begin() != ".." && path.native().starts_with(h.native())) {
      return "%h/" + escape_env_path(rel.native());
    }
  }
  return escape_env_path(path.native());
}

std::optional<unsigned> systemd_version() {
  auto done = kyv_core::process::run_collected({"systemd-creds", "--version"});
  if (!done || !exited_ok(done->status)) return std::nullopt;
  std::string_view first(done->out);
  first = first.substr(0, first.find('\n'));
  std::istringstream words{std::string(first)};
  std::string name, number;
  words >> name >> number;
  if (name != "systemd" || number.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : number) {
    if (c < '0' || c > '9' || v > 100000) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::optional<std::string> mise_note(const fs::path& exe) {
  const std::string text = kyv_core::text::lossy_utf8(exe.native());
  if (text.find("/mise/installs/") == std::string::npos) return std::nullopt;
  return fmt::format(
      "the unit runs the mise install {}; mise installs are deprecated (mise does not check the release "
      "signature): install with `{}`, then run `~/.local/bin/kyv serve install`",
      text, kyv_core::self_update::install_script_command());
}

InstalledService install_user_service(const InstallOptions& options) {
  fs::path config;
  if (auto xdg = env("XDG_CONFIG_HOME")) {
    config = *xdg;
  } else if (auto home = env("HOME")) {
    config = fs::path(*home) / ".config";
  } else {
    throw Error::invalid("HOME is not set");
  }
  InstalledService r;
  r.env_file = config / "kyv" / "serve.env";
  r.unit = config / "systemd" / "user" / kUnit;
  r.exe = kyv_core::self_update::current_exe();
  const fs::path cred = config / "kyv" / (std::string(kyv_core::secrets::keys::kCredentialName) + ".cred");

  r.credential = settle_key(options.state_dir, cred, r.notes);

  std::optional<std::string> existing;
  {
    std::ifstream in(r.env_file, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      existing = ss.str();
    } else if (std::error_code ec; fs::exists(r.env_file, ec) || (ec && ec != std::errc::no_such_file_or_directory)) {
      throw Error(IoError::from_errno(errno ? errno : EIO));
    }
  }
  r.listen = options.listen ? *options.listen
             : existing    ? env_value(*existing).value_or("127.0.0.1:8092")
                           : "127.0.0.1:8092";
  check_loopback(r.listen);
  if (!existing || (options.listen && env_value(*existing) != *options.listen)) {
    make_dirs(r.env_file.parent_path(), 0700);
    write_atomic(r.env_file, existing ? set_env_value(*existing, r.listen) : render_env(r.listen), 0600);
  }
  std::optional<std::string> unit_cred;
  if (r.credential) unit_cred = credential_path(*r.credential, env("HOME"));
  write_atomic(r.unit, render_unit(r.exe, r.env_file, unit_cred), 0644);
  systemctl({"daemon-reload"});
  systemctl({"enable", kUnit});
  systemctl({"restart", kUnit});

  r.health_url = fmt::format("http://{}/healthz", r.listen);
  if (auto problem = wait_healthy(r.listen, options.wait.value_or(std::chrono::seconds(30)))) {
    throw Error(kyv_core::error::OperationFailed{
        fmt::format("start {}", kUnit),
        fmt::format("{} did not answer 200: {}; inspect with `journalctl --user -u {}`", r.health_url, *problem,
                    kUnit)});
  }
  std::optional<std::string> user = env("USER");
  if (!user || !kyv_core::text::is_utf8(*user)) user = env("LOGNAME");
  if (user && kyv_core::text::is_utf8(*user) && !user->empty() &&
      !fs::exists(fs::path("/var/lib/systemd/linger") / *user)) {
    r.notes.push_back(fmt::format(
        "lingering is off for {}, so the service stops when you log out; run `loginctl enable-linger {}` to keep it "
        "running",
        *user, *user));
  }
  if (auto note = mise_note(r.exe)) r.notes.push_back(std::move(*note));
  return r;
}

}  // namespace kyv_server::server::service
