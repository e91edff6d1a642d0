#include "kyv_apps/app/git.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <thread>
#include <vector>

#include "kyv_apps/app.h"
#include "kyv_core/fd.h"
#include "kyv_core/os.h"
#include "kyv_core/process.h"

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_apps::app::git {

namespace {

using kyv_core::error::Error;
namespace record = kyv_core::record;

// Unicode white space, or a C0 or C1 control character, anywhere.
bool has_white_or_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
    if ((c & 0xC0) == 0x80) continue;  // inside a sequence
    std::string_view rest = s.substr(i);
    if (kyv_core::flex::trim_white(rest).data() != rest.data()) return true;
  }
  return false;
}

[[noreturn]] void bad_url(std::string_view url, std::string_view why) {
  throw Error::invalid(fmt::format("git URL {}: {}", kyv_core::text::quote(url), why));
}

struct TokenForm {
  std::string token_secret;
  std::optional<std::string> username;
  static const record::Table<TokenForm>& table() {
    static const record::Table<TokenForm> t("TokenForm", record::Unknown::Skip,
                                            {
                                                record::field("token_secret", &TokenForm::token_secret).require(),
                                                record::field("username", &TokenForm::username),
                                            });
    return t;
  }
};

struct KeyForm {
  std::string ssh_key_secret;
  static const record::Table<KeyForm>& table() {
    static const record::Table<KeyForm> t("KeyForm", record::Unknown::Skip,
                                          {record::field("ssh_key_secret", &KeyForm::ssh_key_secret).require()});
    return t;
  }
};

}  // namespace

const record::Table<GitSource>& GitSource::table() {
  static const record::Table<GitSource> t(
      "GitSource", {
                       record::field("url", &GitSource::url).require(),
                       record::field("ref", &GitSource::ref),
                       record::field("subdir", &GitSource::subdir),
                       record::field("auth", &GitSource::auth),
                       record::field("submodules", &GitSource::submodules).omit_if([](const GitSource& g) {
                         return !g.submodules;
                       }),
                   });
  return t;
}

std::string_view default_ref() { return "main"; }

bool is_sha(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

GitTransport transport(std::string_view url) {
  if (url.empty() || url.size() > 2048) bad_url(url, "empty or too long");
  if (url[0] == '-' || has_white_or_control(url)) bad_url(url, "must not start with '-' or contain whitespace");
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = url.substr(0, sep);
    std::string_view after = url.substr(sep + 3);
    std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
    if (host.empty() || host[0] == '-') bad_url(url, "no host");
    bool creds = authority.find('@') != std::string_view::npos;
    if (creds && (scheme == "https" || scheme == "http")) {
      bad_url(url, "credentials in the URL; store a token as an org secret instead");
    }
    if (scheme == "https") return GitTransport::Https;
    if (scheme == "http") return GitTransport::Http;
    if (scheme == "ssh" || scheme == "git+ssh") return GitTransport::Ssh;
    if (scheme == "git") return GitTransport::Git;
    bad_url(url, "only https, http, ssh and git URLs");
  }
  if (url.find("::") != std::string_view::npos) bad_url(url, "transport helpers (ext::, fd::) are not allowed");
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size() ||
      url.substr(0, colon).find('/') != std::string_view::npos) {
    bad_url(url, "a local path; only remote repositories can be fetched");
  }
  std::string_view host = url.substr(0, colon);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty() || host[0] == '-') bad_url(url, "no host");
  return GitTransport::Ssh;
}

void validate_ref(std::string_view ref) {
  auto bad = [&] { throw Error::invalid(fmt::format("git ref {}", kyv_core::text::quote(ref))); };
  if (ref.empty() || ref.size() > 255) bad();
  if (ref[0] == '-' || ref[0] == '/' || ref[0] == '.') bad();
  if (ref.back() == '.' || ref.back() == '/') bad();
  if (ref.ends_with(".lock")) bad();
  for (std::string_view no : {"..", "@{", "//"}) {
    if (ref.find(no) != std::string_view::npos) bad();
  }
  for (unsigned char c : ref) {
    if (c < 0x21 || c == 0x7F) bad();
    for (char no : std::string_view("*:?[\\^~")) {
      if (c == static_cast<unsigned char>(no)) bad();
    }
  }
}

GitTransport GitSource::validate() const {
  GitTransport t = transport(url);
  validate_ref(ref);
  if (subdir && !app::relative_inside(*subdir)) {
    throw Error::invalid(fmt::format("subdir {}: a relative path inside the repository", kyv_core::text::quote(*subdir)));
  }
  if (auth && auth->kind == GitAuth::Kind::Token) {
    if (t != GitTransport::Https) throw Error::invalid("token auth needs an https:// URL (a token is never sent in clear)");
    kyv_core::secrets::validate_name(auth->secret);
    if (auth->username) {
      const std::string& u = *auth->username;
      if (u.empty() || u.find_first_of("\r\n:") != std::string::npos) {
        throw Error::invalid(fmt::format("git username {}", kyv_core::text::quote(u)));
      }
    }
  } else if (auth) {
    if (t != GitTransport::Ssh) {
      throw Error::invalid("a deploy key needs an SSH URL (ssh://... or git@host:owner/repo)");
    }
    kyv_core::secrets::validate_name(auth->secret);
  }
  return t;
}

bool GitSource::matches_push(std::string_view pushed) const {
  if (is_sha(ref)) return false;
  if (ref.starts_with("refs/")) return pushed == ref;
  return pushed == "refs/heads/" + ref || pushed == "refs/tags/" + ref;
}

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Error::io(kyv_core::error::IoError::from_errno(errno));
    }
    if (r == 0) {
      throw Error::io(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other, "the kernel gave no random bytes"));
    }
    got += static_cast<std::size_t>(r);
  }
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

namespace {

// Reads a pipe to its end, keeping the first `cap` bytes (or, with
// `keep_tail`, the last `cap`), so a flood costs no memory.
std::string drain(int fd, std::size_t cap, bool keep_tail) {
  std::string kept;
  bool truncated = false;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto len = static_cast<std::size_t>(n);
    if (!keep_tail) {
      if (kept.size() < cap) kept.append(buf, std::min(len, cap - kept.size()));
      continue;
    }
    kept.append(buf, len);
    // Trim only once well past the cap, so the copy is amortised.
    if (kept.size() > 2 * cap) {
      kept.erase(0, kept.size() - cap);
      truncated = true;
    }
  }
  if (keep_tail && kept.size() > cap) {
    kept.erase(0, kept.size() - cap);
    truncated = true;
  }
  // A tail cut mid-line starts at the next whole line.
  if (truncated) {
    std::size_t nl = kept.find('\n');
    kept.erase(0, nl == std::string::npos ? 0 : nl + 1);
  }
  return kept;
}

std::string_view trim_ascii(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\f' ||
                        s.back() == '\v' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Child {
  pid_t pid = -1;
  kyv_core::fd::UniqueFd out;
  kyv_core::fd::UniqueFd err;
};

// Starts git in a process group of its own with input from the null
// device, output and error on pipes and no other descriptor.
Child spawn_git(const std::filesystem::path& cwd, const std::vector<std::string>& argv,
                const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw Error::io(kyv_core::error::IoError::from_errno(errno));
  kyv_core::fd::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw Error::io(kyv_core::error::IoError::from_errno(errno));
  kyv_core::fd::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  kyv_core::os::Spawn s;
  s.argv = argv;
  s.env = &env;
  s.out = out_w.get();
  s.err = err_w.get();
  s.cwd = cwd;
  s.close_others = true;
  s.own_group = true;
  Child c;
  auto pid = kyv_core::os::spawn(s);
  if (!pid) throw Error::invalid(fmt::format("cannot run git: {}", std::strerror(pid.error())));
  c.pid = *pid;
  c.out = std::move(out_r);
  c.err = std::move(err_r);
  return c;
}

}  // namespace

const std::vector<std::string>& hardened_args() {
  static const std::vector<std::string> args = [] {
    const char* settings[] = {
        "core.hooksPath=/dev/null",   "protocol.file.allow=never",   "protocol.ext.allow=never",
        "protocol.allow=never",       "protocol.https.allow=always", "protocol.http.allow=always",
        "protocol.ssh.allow=always",  "protocol.git.allow=always",   "submodule.recurse=false",
        "core.fsmonitor=false",       "credential.helper=",          "advice.detachedHead=false",
    };
    std::vector<std::string> out;
    for (const char* s : settings) {
      out.emplace_back("-c");
      out.emplace_back(s);
    }
    return out;
  }();
  return args;
}

std::string git(const std::filesystem::path& cwd, const std::vector<std::string>& args, const EnvPairs& env,
                const std::filesystem::path& home, const Progress& progress, kyv_core::clock::Clock& clock) {
  // The run is named by its subcommand, past any leading "-c" settings.
  std::size_t first = 0;
  while (first + 1 < args.size() && args[first] == "-c") first += 2;
  const std::string name = first < args.size() ? args[first] : std::string();
  std::vector<std::string> argv;
  const char* bin = std::getenv("KYV_GIT_BIN");
  argv.emplace_back(bin ? bin : "git");
  argv.insert(argv.end(), hardened_args().begin(), hardened_args().end());
  argv.insert(argv.end(), args.begin(), args.end());

  EnvPairs table = {{"HOME", home.string()},         {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_ASKPASS", "/bin/false"}, {"SSH_ASKPASS", "/bin/false"},
                    {"LC_ALL", "C"}};
  if (const char* path = std::getenv("PATH")) table.emplace_back("PATH", path);
  for (const auto& [k, v] : env) {
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.first == k; });
    if (it != table.end()) {
      it->second = v;
    } else {
      table.emplace_back(k, v);
    }
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : table) envs.push_back(k + "=" + v);

  Child child = spawn_git(cwd, argv, envs);
  std::string out_bytes;
  std::string err_bytes;
  std::thread out_reader([&out_bytes, fd = child.out.get()] { out_bytes = drain(fd, kept_stdout, false); });
  std::thread err_reader([&err_bytes, fd = child.err.get()] { err_bytes = drain(fd, kept_stderr, true); });

  // Ends every process of the run and both readers: the group is killed
  // while git is still unreaped (so its id cannot be reused), which closes
  // the pipes any helper held.
  auto finish = [&](bool reap) {
    ::kill(-child.pid, SIGKILL);
    int st = 0;
    if (reap) {
      while (::waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    out_reader.join();
    err_reader.join();
    return st;
  };

  // On the real clock the wait wakes the moment git exits (its pidfd turns
  // readable) instead of at the next 50 ms step: a fetch is several runs in
  // a row, and every step would add to it.
  kyv_core::fd::UniqueFd exited;
  if (&clock == &kyv_core::clock::system()) {
    exited = kyv_core::fd::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  }
  const auto start = clock.now();
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      finish(true);
      throw Error::io(kyv_core::error::IoError::from_errno(e));
    }
    if (info.si_pid == child.pid) break;
    if (over_limit(clock.now() - start)) {
      finish(true);
      throw Error::invalid(fmt::format("git {} took longer than {}s", name, run_limit.count()));
    }
    if (exited) {
      pollfd p{exited.get(), POLLIN, 0};
      (void)::poll(&p, 1, 50);
    } else {
      clock.sleep_for(std::chrono::milliseconds(50));
    }
  }
  const int status = finish(true);

  const std::string err = kyv_core::text::lossy_utf8(err_bytes);
  std::string_view last;
  std::string_view rest = err;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_ascii(line).empty()) continue;
    last = line;
    if (progress) progress("git: " + std::string(trim_end(line)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = last.empty() ? std::string("no output") : std::string(trim_ascii(last));
    throw Error::invalid(fmt::format("git {} failed: {}", name, why));
  }
  return kyv_core::text::lossy_utf8(out_bytes);
}

std::string redact(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::string_view scheme = url.substr(0, sep);
  std::string_view after = url.substr(sep + 3);
  std::size_t slash = after.find('/');
  std::string_view authority = after.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos || !scheme.starts_with("http")) return std::string(url);
  return fmt::format("{}://{}{}", scheme, authority.substr(at + 1), path);
}

TempDir TempDir::make(const std::filesystem::path& parent) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  for (int i = 0; i < 16; ++i) {
    std::filesystem::path p = parent / (".tmp-" + random_hex(8));
    if (::mkdir(p.c_str(), 0777) == 0) {
      if (::chmod(p.c_str(), 0700) != 0) {
        int e = errno;
        ::rmdir(p.c_str());
        throw Error::io(kyv_core::error::IoError::from_errno(e));
      }
      return TempDir(std::move(p));
    }
    if (errno != EEXIST) throw Error::io(kyv_core::error::IoError::from_errno(errno));
  }
  throw Error::invalid("cannot make a temporary directory");
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

std::string single_quote(const std::filesystem::path& p) {
  return kyv_core::os::shell_word(kyv_core::text::lossy_utf8(p.string()));
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// The host and port a URL that passed `transport` names.
HostPort host_of(std::string_view url, GitTransport t) {
  std::uint16_t port = t == GitTransport::Https ? 443 : t == GitTransport::Http ? 80 : t == GitTransport::Ssh ? 22 : 9418;
  std::string_view authority;
  std::size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    std::string_view after = url.substr(sep + 3);
    authority = after.substr(0, after.find_first_of("/?#"));
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  } else {
    authority = url.substr(0, url.find(':'));
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    return {std::string(authority), port};
  }
  std::string host;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    authority.remove_prefix(close == std::string_view::npos ? authority.size() : close + 1);
    if (authority.starts_with(':')) authority.remove_prefix(1);
  } else {
    std::size_t colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    authority = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  }
  if (!authority.empty()) {
    unsigned v = 0;
    for (char c : authority) v = v * 10 + static_cast<unsigned>(c - '0');
    port = static_cast<std::uint16_t>(v);
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {host, port};
}

// Resolves the URL's host through the address guard; for HTTP(S) the
// options that pin git to the checked addresses and keep it from
// following redirects. `what` names the URL in a refusal.
std::vector<std::string> guard(std::string_view url, GitTransport t, const FetchOptions& o, std::string_view what) {
  HostPort hp = host_of(url, t);
  auto addrs = kyv_core::net::resolve(hp.host, hp.port, o.allow_private, o.dialer);
  if (!addrs) {
    throw Error::invalid(fmt::format("{} {}: {}", what, kyv_core::text::quote(url), addrs.error().message));
  }
  std::vector<std::string> args;
  if (t != GitTransport::Https && t != GitTransport::Http) return args;
  std::string list;
  for (const auto& a : *addrs) {
    if (!list.empty()) list += ',';
    std::string ip = kyv_core::net::to_string(a.ip);
    list += std::holds_alternative<kyv_core::net::Ipv6Addr>(a.ip) ? "[" + ip + "]" : ip;
  }
  std::string host = hp.host.find(':') != std::string::npos ? "[" + hp.host + "]" : hp.host;
  args.push_back("-c");
  args.push_back(fmt::format("http.curloptResolve={}:{}:{}", host, hp.port, list));
  if (!o.allow_private) {
    args.push_back("-c");
    args.push_back("http.followRedirects=false");
  }
  return args;
}

// A relative submodule URL resolved against the superproject's, as git
// resolves it.
std::string resolve_relative(std::string base, std::string_view rel) {
  while (base.ends_with('/')) base.pop_back();
  for (;;) {
    if (rel.starts_with("./")) {
      rel.remove_prefix(2);
    } else if (rel.starts_with("../")) {
      rel.remove_prefix(3);
      std::size_t cut = base.find_last_of("/:");
      if (cut != std::string::npos && cut > base.find("://") + 2) base.resize(cut);
    } else {
      break;
    }
  }
  return base + "/" + std::string(rel);
}

bool has_lock_file(const std::filesystem::path& git_dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(git_dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().ends_with(".lock")) return true;
  }
  return false;
}

bool is_time_limit(const Error& e) { return e.message().find(" took longer than ") != std::string::npos; }

std::string trimmed(std::string s) { return std::string(trim_ascii(s)); }

}  // namespace

std::string ssh_command(const std::optional<std::filesystem::path>& key, const std::filesystem::path& known_hosts) {
  std::string identity = key ? "-i " + single_quote(*key) : std::string("-o IdentityFile=none");
  return fmt::format(
      "ssh -F /dev/null {} -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes "
      "-o StrictHostKeyChecking=accept-new -o UserKnownHostsFile={} -o ConnectTimeout=30",
      identity, single_quote(known_hosts));
}

EnvPairs Credentials::env(std::string_view url, const std::filesystem::path& tmp,
                          const std::filesystem::path& known_hosts) const {
  if (const auto* key = std::get_if<SshKey>(&value)) {
    const std::filesystem::path path = tmp / "key";
    kyv_core::fd::UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!f) throw Error::io(kyv_core::error::IoError::from_errno(errno));
    std::string bytes = key->key;
    if (bytes.empty() || bytes.back() != '\n') bytes += '\n';
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error::io(kyv_core::error::IoError::from_errno(n < 0 ? errno : EIO));
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(f.get()) != 0) throw Error::io(kyv_core::error::IoError::from_errno(errno));
    return {{"GIT_SSH_COMMAND", ssh_command(path, known_hosts)}};
  }
  if (const auto* tok = std::get_if<Token>(&value)) {
    if (!url.starts_with("https://")) throw Error::invalid("token auth needs an https:// URL");
    std::string_view rest = url.substr(8);
    std::string scope = fmt::format("https://{}/", rest.substr(0, rest.find_first_of("/?#")));
    if (tok->token.find_first_of("\r\n") != std::string::npos) {
      throw Error::invalid("the git token holds a line break");
    }
    std::string basic = kyv_core::text::base64_encode(tok->username + ":" + tok->token, false, true);
    return {{"GIT_CONFIG_COUNT", "1"},
            {"GIT_CONFIG_KEY_0", fmt::format("http.{}.extraHeader", scope)},
            {"GIT_CONFIG_VALUE_0", "Authorization: Basic " + basic}};
  }
  // Without a key, ssh would otherwise offer the daemon user's own.
  if (transport(url) == GitTransport::Ssh) return {{"GIT_SSH_COMMAND", ssh_command(std::nullopt, known_hosts)}};
  return {};
}

Fetched fetch(const GitSource& src, const Credentials& creds, const std::filesystem::path& dir, const Progress& progress,
              const FetchOptions& options) {
  namespace fs = std::filesystem;
  const GitTransport t = src.validate();
  kyv_core::clock::Clock& clock = options.clock ? *options.clock : kyv_core::clock::system();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  TempDir tmp = TempDir::make(dir);
  const fs::path home = tmp.path() / "home";
  fs::create_directory(home, ec);
  if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  const fs::path known_hosts = options.known_hosts.empty() ? dir / "known_hosts" : options.known_hosts;
  EnvPairs env = creds.env(src.url, tmp.path(), known_hosts);
  // Every network run gets an ssh that offers no identity of the host's,
  // submodules included.
  const EnvPairs keyless = {{"GIT_SSH_COMMAND", ssh_command(std::nullopt, known_hosts)}};
  if (std::none_of(env.begin(), env.end(), [](const auto& p) { return p.first == "GIT_SSH_COMMAND"; })) {
    env.insert(env.end(), keyless.begin(), keyless.end());
  }

  const std::vector<std::string> pinned = guard(src.url, t, options, "git URL");
  std::vector<std::string> net_opts = pinned;
  if (!options.ca_file.empty()) {
    net_opts.push_back("-c");
    net_opts.push_back("http.sslCAInfo=" + options.ca_file.string());
  }

  const fs::path repo = dir / "repo";
  auto run = [&](std::vector<std::string> args, const EnvPairs& e) {
    try {
      return git(repo, args, e, home, progress, clock);
    } catch (const Error& err) {
      // A run killed mid-way may leave locks behind: start afresh next time.
      if (is_time_limit(err)) fs::remove_all(repo, ec);
      throw;
    }
  };
  auto with_net = [&](std::vector<std::string> args) {
    std::vector<std::string> out = net_opts;
    out.insert(out.end(), args.begin(), args.end());
    return out;
  };

  // A checkout left with a lock by a killed run would refuse every later
  // fetch; only one fetch per checkout runs at a time, so any lock is stale.
  bool fresh = false;
  if (!fs::is_directory(repo / ".git") || has_lock_file(repo / ".git")) {
    fs::remove_all(repo, ec);
    fs::create_directories(repo, ec);
    if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
    // Only a tree known empty skips the clean: the removal may have failed.
    fresh = fs::is_empty(repo, ec) && !ec;
    run({"init", "-q"}, {});
  }
  if (progress) progress(fmt::format("fetching {} {}", redact(src.url), src.ref));
  auto fetch_args = [&](const std::string& refspec) {
    return with_net({"fetch", "--quiet", "--depth=1", "--no-tags", "--no-recurse-submodules", "--no-write-fetch-head",
                     "--", src.url, refspec});
  };
  try {
    run(fetch_args(fmt::format("+{}:refs/kyv/source", src.ref)), env);
  } catch (const Error& first) {
    if (is_sha(src.ref) || src.ref.starts_with("refs/") || is_time_limit(first)) throw;
    try {
      run(fetch_args(fmt::format("+refs/tags/{}:refs/kyv/source", src.ref)), env);
    } catch (const Error& second) {
      if (is_time_limit(second)) throw;
      throw first;
    }
  }
  run({"checkout", "--quiet", "--force", "--detach", "refs/kyv/source"}, {});
  // A tree made empty above holds only what the checkout wrote, so a clean
  // would scan every file to find nothing.
  if (!fresh) run({"clean", "-ffdxq"}, {});
  if (src.submodules) {
    if (fs::exists(repo / ".gitmodules")) {
      std::string urls;
      try {
        urls = run({"config", "--file", ".gitmodules", "--get-regexp", "^submodule\\..*\\.url$"}, {});
      } catch (const Error&) {
        urls.clear();  // no URL entries: git exits 1
      }
      std::string_view rest = urls;
      while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) continue;
        std::string sub(line.substr(sp + 1));
        if (sub.starts_with("./") || sub.starts_with("../")) sub = resolve_relative(src.url, sub);
        GitTransport st;
        try {
          st = transport(sub);
        } catch (const Error& e) {
          throw Error::invalid(fmt::format("submodule {}: {}", kyv_core::text::quote(sub), e.message()));
        }
        guard(sub, st, options, "submodule");
      }
    }
    // Relative submodule URLs resolve against the remote's URL; without
    // one git would take them as paths on this host.
    run({"config", "remote.origin.url", src.url}, {});
    if (progress) progress("updating submodules");
    std::vector<std::string> args = net_opts;
    // The pinned addresses are the superproject's; submodule hosts were
    // checked above.
    args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pinned.size()));
    if (!options.allow_private) {
      args.push_back("-c");
      args.push_back("http.followRedirects=false");
    }
    for (const char* a : {"submodule", "update", "--init", "--recursive", "--depth=1", "--force"}) args.push_back(a);
    run(args, options.submodule_credentials ? env : keyless);
  }
  // The commit id and subject in one run: a subject is always one line.
  const std::string head = run({"log", "-1", "--format=%H%n%s", "HEAD"}, {});
  const std::size_t nl = head.find('\n');
  const std::string sha = trimmed(head.substr(0, nl));
  const std::string subject = nl == std::string::npos ? std::string() : trimmed(head.substr(nl + 1));
  if (is_sha(src.ref)) {
    std::string want = src.ref;
    for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (sha != want) throw Error::invalid(fmt::format("fetched {}, not the pinned {}", sha, src.ref));
  }
  if (src.subdir) {
    fs::path sub = fs::canonical(repo / *src.subdir, ec);
    if (ec) throw Error::invalid(fmt::format("subdir {} is not in the repository", kyv_core::text::quote(*src.subdir)));
    fs::path root = fs::canonical(repo, ec);
    if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
    auto [r, s] = std::mismatch(root.begin(), root.end(), sub.begin(), sub.end());
    if (r != root.end() || !fs::is_directory(sub)) {
      throw Error::invalid(
          fmt::format("subdir {} is not a directory in the repository", kyv_core::text::quote(*src.subdir)));
    }
  }
  if (progress) progress(fmt::format("checked out {}: {}", sha, subject));
  return Fetched{sha, subject, repo};
}

DeployKey generate_deploy_key(const std::filesystem::path& work, const std::string& comment) {
  TempDir tmp = TempDir::make(work);
  const std::filesystem::path key = tmp.path() / "key";
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", key.string()};
  const std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  auto started = kyv_core::process::spawn_piped(argv, &env);
  if (!started) throw Error::invalid(fmt::format("cannot run ssh-keygen: {}", std::strerror(started.error())));
  kyv_core::fd::UniqueFd out = std::move(started->out);
  kyv_core::fd::UniqueFd err_fd = std::move(started->err);
  std::string err;
  std::thread reader([&] { err = drain(err_fd.get(), kept_stderr, true); });
  std::thread out_reader([&] { drain(out.get(), 0, false); });
  const auto start = kyv_core::clock::system().now();
  int status = 0;
  bool late = false;
  for (;;) {
    pid_t r = ::waitpid(started->pid, &status, WNOHANG);
    if (r == started->pid) break;
    if (r < 0 && errno != EINTR) break;
    if (kyv_core::clock::system().now() - start > std::chrono::seconds(30)) {
      ::kill(started->pid, SIGKILL);
      while (::waitpid(started->pid, &status, 0) < 0 && errno == EINTR) {
      }
      late = true;
      break;
    }
    kyv_core::clock::system().sleep_for(std::chrono::milliseconds(20));
  }
  reader.join();
  out_reader.join();
  if (late) throw Error::invalid("ssh-keygen took longer than 30s");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Error::invalid(fmt::format("ssh-keygen: {}", trim_ascii(kyv_core::text::lossy_utf8(err))));
  }
  auto read_all = [](const std::filesystem::path& p) {
    kyv_core::fd::UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) throw Error::io(kyv_core::error::IoError::from_errno(errno));
    return drain(f.get(), std::size_t(1) << 20, false);
  };
  DeployKey k;
  k.private_key = read_all(key);
  k.public_key = std::string(trim_ascii(read_all(std::filesystem::path(key.string() + ".pub"))));
  return k;
}

}  // namespace kyv_apps::app::git

namespace kyv_core::record {

using kyv_apps::app::git::GitAuth;

GitAuth Codec<GitAuth>::read(const Node& n, Reader& r) {
  using kyv_apps::app::git::KeyForm;
  using kyv_apps::app::git::TokenForm;
  return untagged<GitAuth>(
      n, r, "GitAuth",
      [](const Node& v, Reader& in) {
        TokenForm t = TokenForm::table().read(v, in);
        return GitAuth{.kind = GitAuth::Kind::Token, .secret = std::move(t.token_secret), .username = std::move(t.username)};
      },
      [](const Node& v, Reader& in) {
        KeyForm k = KeyForm::table().read(v, in);
        return GitAuth{.kind = GitAuth::Kind::SshKey, .secret = std::move(k.ssh_key_secret)};
      });
}

Node Codec<GitAuth>::write(const GitAuth& a) {
  Node n = Node::map();
  if (a.kind == GitAuth::Kind::Token) {
    n.add("token_secret", Node::string(a.secret));
    if (a.username) n.add("username", Node::string(*a.username));
  } else {
    n.add("ssh_key_secret", Node::string(a.secret));
  }
  return n;
}

Json Codec<GitAuth>::schema(Schema& s) {
  return s.ref("GitAuth", [](Schema&) {
    return Json{{"description", "Credentials by org secret name: a token (https) or an SSH deploy key."},
                {"anyOf",
                 {Json{{"type", "object"},
                       {"properties", {{"token_secret", {{"type", "string"}}}, {"username", {{"type", "string"}}}}},
                       {"required", {"token_secret"}}},
                  Json{{"type", "object"},
                       {"properties", {{"ssh_key_secret", {{"type", "string"}}}}},
                       {"required", {"ssh_key_secret"}}}}}};
  });
}

}  // namespace kyv_core::record
