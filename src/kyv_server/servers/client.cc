#include "kyv_server/servers/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <expected>

#include <fmt/format.h>

#include "kyv_core/json_parse.h"
#include "kyv_core/text.h"
#include "kyv_server/servers/pki.h"

namespace kyv_server::servers::client {

namespace {

using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::error::IoKind;
namespace net = kyv_core::net;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kConnectCap{10};
constexpr std::size_t kReadChunk = 16384;

timeval as_timeval(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero() && d < std::chrono::microseconds(1)) d = std::chrono::microseconds(1);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

void set_timeout(int fd, int which, std::chrono::nanoseconds d) {
  timeval tv = as_timeval(d);
  if (::setsockopt(fd, SOL_SOCKET, which, &tv, sizeof tv) != 0) throw Error(IoError::from_errno(errno));
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string excerpt(std::string_view body) { return kyv_core::text::lossy_prefix(body, 200); }

}  // namespace

Error unreachable(const std::string& server, std::string_view stage, std::string cause) {
  return Error(kyv_core::error::OperationFailed{fmt::format("reach server {} ({})", server, stage), std::move(cause)});
}

std::string AgentClient::host_text() const {
  return address_.find(':') != std::string::npos ? fmt::format("[{}]:{}", address_, port_)
                                                 : fmt::format("{}:{}", address_, port_);
}

net::TlsStream AgentClient::connect(std::chrono::nanoseconds limit, const std::atomic<bool>* stop) const {
  std::vector<net::IpAddr> ips;
  if (auto ip = net::parse_ip(address_)) {
    ips.push_back(*ip);
  } else {
    auto found = net::system_resolver()(address_, port_);
    if (!found) throw unreachable(name_, "resolve", found.error());
    ips = std::move(*found);
  }
  if (ips.empty()) throw unreachable(name_, "resolve", "no address");
  const std::chrono::nanoseconds c = std::min<std::chrono::nanoseconds>(limit, kConnectCap);
  if (c <= std::chrono::nanoseconds::zero()) throw unreachable(name_, "connect", "no time left");
  std::expected<kyv_core::fd::UniqueFd, std::string> fd = std::unexpected(std::string("no time left"));
  if (!stop) {
    fd = net::system_connector()(net::SocketAddr{ips.front(), port_}, c);
  } else {
    // Short attempts until the limit, so a stopping daemon never waits out
    // a connect to a silent host.
    const auto until = Clock::now() + c;
    for (;;) {
      if (stop->load(std::memory_order_acquire)) throw unreachable(name_, "connect", "stopped");
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
      if (left <= std::chrono::nanoseconds::zero()) break;
      fd = net::system_connector()(net::SocketAddr{ips.front(), port_},
                                   std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(250)));
      if (fd || fd.error() != IoError::from_errno(ETIMEDOUT).text) break;
    }
  }
  if (!fd) throw unreachable(name_, "connect", fd.error());
  set_timeout(fd->get(), SO_RCVTIMEO, c);
  set_timeout(fd->get(), SO_SNDTIMEO, c);
  int one = 1;
  (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!net::parse_ip(address_) && address_.empty()) {
    throw Error::invalid(fmt::format("server address {}: not a TLS server name", address_));
  }
  auto stream = net::tls(tls_, address_, net::TcpStream(std::move(*fd)));
  if (!stream) {
    if (stream.error().message.find("is not a TLS server name") != std::string::npos) {
      throw Error::invalid(fmt::format("server address {}: {}", address_, stream.error().message));
    }
    throw unreachable(name_, "TLS", stream.error().message);
  }
  if (auto done = stream->flush(); !done) throw unreachable(name_, "TLS handshake", done.error().text);
  return std::move(*stream);
}

std::string AgentClient::head(std::string_view method, std::string_view path, const Headers& headers,
                              std::size_t body_length) const {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: kyv/1.8.0\r\nContent-Length: {}\r\n"
                                "Connection: close\r\n",
                                method, path, host_text(), body_length);
  for (const auto& [name, value] : headers) {
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += "\r\n";
  return out;
}

Answer AgentClient::request(std::string_view method, std::string_view path, const Headers& headers,
                            std::string_view body, std::chrono::nanoseconds limit,
                            const std::atomic<bool>* stop) const {
  const auto start = Clock::now();
  auto stream = connect(limit, stop);
  const std::string h = head(method, path, headers, body.size());
  if (auto w = net::write_all(stream, h); !w) throw unreachable(name_, "send", w.error().text);
  if (auto w = net::write_all(stream, body); !w) throw unreachable(name_, "send", w.error().text);
  if (auto f = stream.flush(); !f) throw unreachable(name_, "send", f.error().text);
  std::string buf;
  buf.reserve(8192);
  char chunk[kReadChunk];
  for (;;) {
    const auto spent = std::max(Clock::duration::zero(), Clock::now() - start);
    const auto left = limit - spent;
    if (left <= std::chrono::nanoseconds::zero()) {
      throw Error(IoError::custom(IoKind::TimedOut,
                                  fmt::format("server {} did not answer {} {} within {}", name_, method, path,
                                              kyv_core::error::format_duration(limit))));
    }
    if (stop && stop->load(std::memory_order_acquire)) {
      throw Error(IoError::custom(IoKind::Interrupted, fmt::format("server {}: {} {}: stopped", name_, method, path)));
    }
    auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    if (stop) slice = std::min<std::chrono::nanoseconds>(slice, std::chrono::milliseconds(250));
    set_timeout(stream.fd(), SO_RCVTIMEO, slice);
    auto n = stream.read(chunk, sizeof chunk);
    if (!n) {
      const IoKind k = n.error().kind;
      if (k == IoKind::Interrupted || k == IoKind::WouldBlock || k == IoKind::TimedOut) continue;
      if (k == IoKind::UnexpectedEof || k == IoKind::ConnectionReset) break;
      throw unreachable(name_, "read", n.error().text);
    }
    if (*n == 0) break;
    buf.append(chunk, *n);
    if (buf.size() > kMaxAnswer) throw Error::protocol(fmt::format("server {}: response over {} bytes", name_, kMaxAnswer));
  }
  auto parsed = parse_answer(buf);
  if (!parsed) throw Error::protocol(fmt::format("server {}: {} {}: an unreadable response", name_, method, path));
  return std::move(*parsed);
}

nlohmann::json AgentClient::call(const std::string& tool, const nlohmann::json& arguments,
                                 const wire::Assertion& assertion, const std::optional<kyv_core::org::OrgId>& org,
                                 const std::optional<std::string>& request_id, std::chrono::nanoseconds limit,
                                 const std::atomic<bool>* stop) const {
  const std::string path =
      org ? fmt::format("/orgs/{}/api/v1/tools/{}", org->str(), tool) : fmt::format("/api/v1/tools/{}", tool);
  Headers headers{{"Authorization", assertion.header()}, {"Content-Type", "application/json"}};
  if (request_id) headers.emplace_back("X-Request-Id", *request_id);
  std::string body;
  try {
    body = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw Error(kyv_core::error::JsonError{e.what(), std::nullopt, std::nullopt});
  }
  return tool_answer(name_, request("POST", path, headers, body, limit, stop));
}

nlohmann::json AgentClient::internal(std::string_view method, std::string_view path,
                                     const std::optional<nlohmann::json>& body, std::chrono::nanoseconds limit,
                                     const std::atomic<bool>* stop) const {
  Headers headers{{"Authorization", wire::Assertion::control_plane().header()}, {"Content-Type", "application/json"}};
  std::string text;
  if (body) {
    try {
      text = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
      throw Error(kyv_core::error::JsonError{e.what(), std::nullopt, std::nullopt});
    }
  }
  return internal_answer(name_, path, request(method, path, headers, text, limit, stop));
}

nlohmann::json AgentClient::internal_bytes(std::string_view path, std::string_view body,
                                           std::chrono::nanoseconds limit) const {
  Headers headers{{"Authorization", wire::Assertion::control_plane().header()},
                  {"Content-Type", "application/octet-stream"}};
  return internal_answer(name_, path, request("POST", path, headers, body, limit));
}

std::string AgentClient::peer_fingerprint() const {
  auto stream = connect(std::chrono::seconds(10));
  const std::string der = stream.peer_certificate_der();
  if (der.empty()) throw unreachable(name_, "TLS", "no server certificate");
  return pki::fingerprint_der(der);
}

std::optional<Answer> parse_answer(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = bytes.substr(0, end + 2);
  Answer a;
  // The status line: HTTP/1.x SP 3DIGIT [SP reason] CRLF.
  const auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(status_line[7])) || status_line[8] != ' ') {
    return std::nullopt;
  }
  std::string_view code = status_line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  if (status_line.size() > 12 && status_line[12] != ' ') return std::nullopt;
  a.status = static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  std::string_view rest = head.substr(eol + 2);
  while (!rest.empty()) {
    const auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest.remove_prefix(e + 2);
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_tchar)) return std::nullopt;
    if (a.headers.size() == kMaxHeaders) return std::nullopt;
    a.headers.emplace_back(std::string(name), trim(kyv_core::text::lossy_utf8(line.substr(colon + 1))));
  }
  a.body = std::string(bytes.substr(end + 4));
  for (const auto& [name, value] : a.headers) {
    if (!iequals(name, "Content-Length")) continue;
    std::string_view v = value;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) {
      if (n > a.body.size()) return std::nullopt;
      a.body.resize(n);
    }
    break;
  }
  return a;
}

nlohmann::json tool_answer(const std::string& server, const Answer& answer) {
  nlohmann::json body;
  try {
    body = kyv_core::json_parse::parse(answer.body);
  } catch (const std::exception& e) {
    throw Error::protocol(fmt::format("server {}: HTTP {}, undecodable body ({}): {}", server, answer.status, e.what(),
                                      excerpt(answer.body)));
  }
  if (answer.status == 200) {
    if (body.is_object()) {
      if (auto it = body.find("result"); it != body.end()) return *it;
    }
    return nullptr;
  }
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string code = member("error").value_or("server_error");
  std::string message = member("message").value_or(fmt::format("HTTP {}", answer.status));
  if (code == "forbidden") {
    constexpr std::string_view kPrefix = "forbidden: ";
    if (message.rfind(kPrefix, 0) == 0) message.erase(0, kPrefix.size());
    throw Error::forbidden(std::move(message));
  }
  nlohmann::json data = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("data"); it != body.end()) data = *it;
  }
  throw Error(kyv_core::error::Remote{code, std::move(message), std::move(data)});
}

nlohmann::json internal_answer(const std::string& server, std::string_view path, const Answer& answer) {
  nlohmann::json value = kyv_core::json_parse::parse_or_discarded(answer.body);
  if (value.is_discarded()) value = nullptr;
  if (answer.status == 200) return value;
  std::string code = "server_error";
  std::optional<std::string> message;
  if (value.is_object()) {
    if (auto it = value.find("error"); it != value.end() && it->is_string()) code = it->get<std::string>();
    if (auto it = value.find("message"); it != value.end() && it->is_string()) message = it->get<std::string>();
  }
  if (!message) message = kyv_core::text::is_utf8(answer.body) ? answer.body : std::string();
  throw Error(kyv_core::error::Remote{
      code, fmt::format("server {}: {}: HTTP {}: {}", server, path, answer.status, *message), nullptr});
}

}  // namespace kyv_server::servers::client
