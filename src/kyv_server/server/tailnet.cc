#include "kyv_core/json_parse.h"
#include "kyv_server/server/tailnet.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"

namespace kyv_server::server::tailnet {

namespace {

using kyv_core::error::Error;
using kyv_core::text::quote;
using kyv_core::text::to_lower_ascii;

constexpr const char* kLocalApiHost = "local-tailscaled.sock";
constexpr const char* kMacApp = "/Applications/Tailscale.app/Contents/MacOS/Tailscale";

std::string urlencode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool has_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string strip_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::expected<nlohmann::json, std::string> localapi_get(const std::string& socket, std::string_view path) {
  auto sys = [&](int err) { return std::unexpected(fmt::format("{}: {}", socket, std::strerror(err))); };
  kyv_core::fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return sys(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) return sys(ENAMETOOLONG);
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return sys(errno);
  timeval tv{3, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req = fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\n\r\n", path, kLocalApiHost);
  std::string_view left = req;
  while (!left.empty()) {
    ssize_t n = ::send(s.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sys(n < 0 ? errno : EPIPE);
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string raw;
  char buf[8192];
  while (raw.size() < 4194304) {
    ssize_t n = ::recv(s.get(), buf, std::min<std::size_t>(sizeof buf, 4194304 - raw.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys(errno);
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  s.reset();
  std::string text = kyv_core::text::lossy_utf8(raw);
  std::size_t split = text.find("\r\n\r\n");
  if (split == std::string::npos) return std::unexpected(fmt::format("{}: a malformed answer", socket));
  std::string head = text.substr(0, split);
  std::string body = text.substr(split + 4);
  std::string status;
  {
    std::size_t a = head.find_first_not_of(" \t\r\n");
    std::size_t b = a == std::string::npos ? a : head.find_first_of(" \t\r\n", a);
    std::size_t c = b == std::string::npos ? b : head.find_first_not_of(" \t\r\n", b);
    std::size_t d = c == std::string::npos ? c : head.find_first_of(" \t\r\n", c);
    if (c != std::string::npos) status = head.substr(c, d == std::string::npos ? std::string::npos : d - c);
  }
  if (status == "200") {
    try {
      return kyv_core::json_parse::parse(body);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(fmt::format("{}: {}", socket, e.what()));
    }
  }
  std::string excerpt(kyv_core::text::trim(body));
  excerpt = kyv_core::text::lossy_prefix(excerpt, 200);
  return std::unexpected(fmt::format("{}: LocalAPI {} answered {}: {}", socket, path, status, excerpt));
}

std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The command's output, or why there is none. Output is drained while it
// runs so a chatty command cannot block on a full pipe.
std::expected<nlohmann::json, std::string> run_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"tailscale"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = kyv_core::process::spawn_piped(argv);
  std::string program = "tailscale";
  if (!child) {
    argv[0] = kMacApp;
    program = kMacApp;
    child = kyv_core::process::spawn_piped(argv);
    if (!child) return std::unexpected(fmt::format("{}: {}", kMacApp, std::strerror(child.error())));
  }
  const std::string joined = fmt::format("{} {} {}", args[0], args[1], args[2]);
  std::string out, err;
  std::thread out_reader([&] { out = read_all(child->out.get()); });
  std::thread err_reader([&] { err = read_all(child->err.get()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  bool done = false;
  while (!done) {
    pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid || (r < 0 && errno != EINTR)) {
      done = true;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child->pid, SIGKILL);
      while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
      }
      out_reader.join();
      err_reader.join();
      return std::unexpected(fmt::format("{} {}: timed out", program, joined));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  out_reader.join();
  err_reader.join();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    try {
      return kyv_core::json_parse::parse(out);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(fmt::format("{}: {}", program, e.what()));
    }
  }
  return std::unexpected(
      fmt::format("{} {}: {}", program, joined, kyv_core::text::trim(kyv_core::text::lossy_utf8(err))));
}

const nlohmann::json* member(const nlohmann::json& v, const char* a, const char* b) {
  if (!v.is_object()) return nullptr;
  auto i = v.find(a);
  if (i == v.end() || !i->is_object()) return nullptr;
  auto j = i->find(b);
  return j == i->end() ? nullptr : &*j;
}

}  // namespace

AllowList AllowList::parse(std::string_view text) {
  AllowList out;
  for (std::string_view piece : kyv_core::text::comma_list(text)) {
    if (piece.starts_with("tag:")) {
      std::string_view name = piece.substr(4);
      bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
      });
      if (!ok) throw Error::invalid(fmt::format("--superadmin-tailnet: bad tag {}", quote(piece)));
      out.tags.push_back(to_lower_ascii(piece));
    } else {
      if (piece.find('@') == std::string_view::npos || has_space(piece)) {
        throw Error::invalid(fmt::format(
            "--superadmin-tailnet: {} is neither a login name (alice@example.com) nor a tag (tag:name)", quote(piece)));
      }
      out.logins.push_back(to_lower_ascii(piece));
    }
  }
  if (out.logins.empty() && out.tags.empty()) {
    throw Error::invalid("--superadmin-tailnet needs at least one login name or tag");
  }
  return out;
}

bool AllowList::admits(const Whois& w) const {
  using kyv_core::text::iequals_ascii;
  if (!w.tags.empty()) {
    for (const auto& t : w.tags) {
      for (const auto& mine : tags) {
        if (iequals_ascii(t, mine)) return true;
      }
    }
    return false;
  }
  for (const auto& l : logins) {
    if (iequals_ascii(l, w.login)) return true;
  }
  return false;
}

Tailnet::Tailnet(AllowList allow, WhoisFetcher fetch, const std::vector<std::string>& hosts,
                 kyv_core::clock::Clock& clock)
    : allow_(std::move(allow)), fetch_(std::move(fetch)), clock_(clock) {
  for (const auto& h : hosts) {
    std::string n = host_only(h);
    if (!n.empty()) hosts_.push_back(std::move(n));
  }
  std::sort(hosts_.begin(), hosts_.end());
  hosts_.erase(std::unique(hosts_.begin(), hosts_.end()), hosts_.end());
}

std::optional<Whois> Tailnet::identify(const http::Request& req) {
  const auto* tcp = std::get_if<http::TcpPeer>(&req.peer);
  if (!tcp || !is_tailnet_ip(reinterpret_cast<const sockaddr*>(&tcp->addr.storage))) return std::nullopt;
  std::string host = host_only(req.header("host").value_or(""));
  if (!std::binary_search(hosts_.begin(), hosts_.end(), host)) {
    std::fprintf(stderr, "%s\n",
                 fmt::format("kyv serve: tailnet peer {} sent Host {}, not one of this server's names; not identified",
                             tcp->addr.str(), quote(host))
                     .c_str());
    return std::nullopt;
  }
  const std::string ip = tcp->addr.ip();
  const auto now = clock_.now();
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(ip);
    if (it != cache_.end()) {
      auto age = now - it->second.at;
      auto ttl = it->second.value ? std::chrono::seconds(60) : std::chrono::seconds(5);
      if (it->second.at > now || age < ttl) return it->second.value;
    }
  }
  std::optional<Whois> value;
  auto got = fetch_(tcp->addr);
  if (got) {
    value = std::move(*got);
  } else if (!warned_.exchange(true)) {
    std::fprintf(stderr, "%s\n",
                 fmt::format("kyv serve: tailnet identities are unavailable until tailscaled answers: {}", got.error())
                     .c_str());
  }
  std::lock_guard lock(mu_);
  if (cache_.size() >= 4096) cache_.clear();
  cache_[ip] = Entry{now, value};
  return value;
}

std::string host_only(std::string_view raw) {
  std::string s(kyv_core::text::trim(raw));
  s = strip_dots(std::move(s));
  if (s.empty()) return s;
  s = to_lower_ascii(s);
  if (s.front() == '[') {
    std::size_t close = s.find(']');
    return close == std::string::npos ? s : s.substr(0, close + 1);
  }
  if (std::count(s.begin(), s.end(), ':') >= 2) return "[" + s + "]";
  std::size_t colon = s.rfind(':');
  if (colon == std::string::npos) return s;
  std::string_view port = std::string_view(s).substr(colon + 1);
  if (std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return strip_dots(s.substr(0, colon));
  }
  return s;
}

namespace {

bool tailnet_v4(std::uint32_t host_order) {
  return (host_order >> 24) == 100 && ((host_order >> 16) & 0xff) >= 64 && ((host_order >> 16) & 0xff) <= 127;
}

bool tailnet_v6(const in6_addr& a) {
  static constexpr std::uint8_t prefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  if (std::memcmp(a.s6_addr, prefix, 6) == 0) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    std::uint32_t v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return tailnet_v4(ntohl(v4));
  }
  return false;
}

}  // namespace

bool is_tailnet_ip(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return tailnet_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  if (sa->sa_family == AF_INET6) return tailnet_v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return false;
}

bool is_tailnet_ip(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return tailnet_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return tailnet_v6(v6);
  return false;
}

std::expected<nlohmann::json, std::string> localapi_or_cli(std::string_view path, const std::string& a1,
                                                           const std::string& a2, const std::string& a3) {
  std::vector<std::string> problems;
  for (const char* sock : {"/var/run/tailscale/tailscaled.sock", "/run/tailscale/tailscaled.sock"}) {
    struct stat st{};
    if (::stat(sock, &st) != 0) continue;
    auto got = localapi_get(sock, path);
    if (got) return got;
    problems.push_back(std::move(got.error()));
  }
  auto got = run_cli({a1, a2, a3});
  if (got) return got;
  problems.push_back(std::move(got.error()));
  std::string joined;
  for (std::size_t i = 0; i < problems.size(); ++i) joined += (i ? "; " : "") + problems[i];
  return std::unexpected(joined);
}

std::expected<Whois, std::string> parse_whois(const nlohmann::json& v) {
  const nlohmann::json* login = member(v, "UserProfile", "LoginName");
  if (!login || !login->is_string() || login->get_ref<const std::string&>().empty()) {
    return std::unexpected("whois: no UserProfile.LoginName");
  }
  Whois w;
  w.login = login->get<std::string>();
  const nlohmann::json* name = member(v, "Node", "Name");
  const nlohmann::json* computed = member(v, "Node", "ComputedName");
  if (name && name->is_string()) {
    w.node = name->get<std::string>();
  } else if (computed && computed->is_string()) {
    w.node = computed->get<std::string>();
  }
  w.node = strip_dots(std::move(w.node));
  if (const nlohmann::json* tags = member(v, "Node", "Tags"); tags && tags->is_array()) {
    for (const auto& t : *tags) {
      if (t.is_string()) w.tags.push_back(to_lower_ascii(t.get<std::string>()));
    }
  }
  return w;
}

std::vector<std::string> self_names() {
  auto got = localapi_or_cli("/localapi/v0/status?peers=false", "status", "--json", "--peers=false");
  std::vector<std::string> out;
  if (!got) return out;
  if (const nlohmann::json* dns = member(*got, "Self", "DNSName"); dns && dns->is_string()) {
    std::string d = to_lower_ascii(strip_dots(dns->get<std::string>()));
    if (!d.empty()) {
      if (std::size_t dot = d.find('.'); dot != std::string::npos) out.push_back(d.substr(0, dot));
      out.push_back(d);
    }
  }
  if (const nlohmann::json* host = member(*got, "Self", "HostName"); host && host->is_string()) {
    out.push_back(to_lower_ascii(host->get<std::string>()));
  }
  return out;
}

WhoisFetcher system_fetcher() {
  return [](const http::SocketAddr& addr) -> std::expected<Whois, std::string> {
    const std::string text = addr.str();
    auto got = localapi_or_cli(fmt::format("/localapi/v0/whois?addr={}", urlencode(text)), "whois", "--json", text);
    if (!got) return std::unexpected(std::move(got.error()));
    return parse_whois(*got);
  };
}

}  // namespace kyv_server::server::tailnet
