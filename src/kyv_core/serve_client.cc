#include "kyv_core/json_parse.h"
#include "kyv_core/serve_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include <fmt/format.h>

#include "kyv_core/client/http.h"
#include "kyv_core/client/socket.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"

namespace kyv_core::serve_client {

namespace {

using error::Error;
using error::IoError;
using error::IoKind;
using Json = nlohmann::json;
namespace http = client::http;

constexpr std::size_t kInitialBuffer = 8192;
constexpr std::size_t kMaxAnswer = 64u << 20;
constexpr std::size_t kExcerpt = 200;

timeval to_timeval(Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d + std::chrono::nanoseconds(999))
                .count();
  if (us < 1) us = 1;
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

void set_timeout(int fd, int opt, Duration d) {
  timeval tv = to_timeval(d);
  if (setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) throw Error(IoError::from_errno(errno));
}

Error timed_out(std::string_view description, Duration deadline) {
  return Error(IoError::custom(IoKind::TimedOut,
                               fmt::format("kyv serve did not answer {} within {}", description,
                                           error::format_duration(deadline))));
}

bool is_timeout(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT; }

// The daemon must run as this user (or root): tool arguments may carry
// secrets, and a socket path in a shared directory could be anyone's.
void check_peer(int fd, const std::filesystem::path& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    throw Error(IoError::from_errno(errno));
  }
  uid_t me = geteuid();
  if (cred.uid != me && cred.uid != 0) {
    throw Error(IoError::custom(
        IoKind::PermissionDenied,
        fmt::format("cannot connect to kyv serve at {}: the socket belongs to uid {}, not to uid {}",
                    socket.string(), cred.uid, me)));
  }
}

fd::UniqueFd connect_unix(const std::filesystem::path& socket) {
  auto fail = [&](int err) {
    IoError e = IoError::from_errno(err);
    return Error(IoError::custom(
        e.kind, fmt::format("cannot connect to kyv serve at {}: {}", socket.string(), e.text)));
  };
  const std::filesystem::path dir = socket.parent_path().empty() ? std::filesystem::path(".") : socket.parent_path();
  // A directory not made yet is a daemon not started yet: said with the
  // socket the caller looked for, not as a bare system error.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) throw fail(errno);
  check_socket_dir(dir);
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw fail(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = socket.string();
  if (path.size() >= sizeof addr.sun_path) throw fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  while (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    throw fail(errno);
  }
  check_peer(s.get(), socket);
  return s;
}

// A TCP connection to the first address within the deadline.
fd::UniqueFd connect_tcp(const sockaddr* sa, socklen_t len, Duration deadline) {
  fd::UniqueFd s(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) throw Error(IoError::from_errno(errno));
  if (::connect(s.get(), sa, len) != 0) {
    if (errno != EINPROGRESS) throw Error(IoError::from_errno(errno));
    auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw Error(IoError::from_errno(ETIMEDOUT));
      pollfd p{s.get(), POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) throw Error(IoError::from_errno(errno));
      if (rc == 0) continue;
      int err = 0;
      socklen_t elen = sizeof err;
      if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      if (err != 0) throw Error(IoError::from_errno(err));
      break;
    }
  }
  int flags = fcntl(s.get(), F_GETFL);
  if (flags < 0 || fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw Error(IoError::from_errno(errno));
  }
  return s;
}

std::string member_string(const Json& obj, const char* key, std::string fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

const Json* content_text(const Json& result) {
  static const Json::json_pointer kPointer("/content/0/text");
  if (!result.contains(kPointer)) return nullptr;
  const Json& t = result.at(kPointer);
  return t.is_string() ? &t : nullptr;
}

}  // namespace

std::filesystem::path default_socket_path() {
  if (auto v = process::env("KYV_SERVE_SOCKET"); v && !v->empty()) return *v;
  if (auto v = process::env("XDG_RUNTIME_DIR"); v && !v->empty()) {
    return std::filesystem::path(*v) / "kyv" / "serve.sock";
  }
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / fmt::format("kyv-{}", ::getuid()) / "serve.sock";
}

void check_socket_dir(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) throw Error(IoError::from_errno(errno));
  const uid_t me = geteuid();
  if (!S_ISDIR(st.st_mode)) {
    throw Error::invalid(fmt::format("{} is not a directory: kyv serve's socket must be in one", dir.string()));
  }
  if (st.st_uid != me && st.st_uid != 0) {
    throw Error::invalid(fmt::format("{} belongs to uid {}, not to uid {}: another user could replace kyv serve's socket there",
                                     dir.string(), st.st_uid, me));
  }
  if ((st.st_mode & 022) != 0) {
    throw Error::invalid(fmt::format("{} is writable by other users (mode {:04o}): they could replace kyv serve's socket there",
                                     dir.string(), st.st_mode & 07777));
  }
}

Answer exchange(int fd, std::string_view method, std::string_view path, std::string_view body,
                Duration deadline, std::string_view description) {
  return exchange_with(fd, method, path, "", body, deadline, description);
}

Answer exchange_with(int fd, std::string_view method, std::string_view path,
                     std::string_view extra_headers, std::string_view body, Duration deadline,
                     std::string_view description) {
  const auto start = std::chrono::steady_clock::now();
  if (deadline <= Duration::zero()) {
    throw Error(IoError::custom(IoKind::InvalidInput, "cannot set a 0 duration timeout"));
  }
  set_timeout(fd, SO_RCVTIMEO, deadline);
  set_timeout(fd, SO_SNDTIMEO, deadline);

  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: localhost\r\nUser-Agent: kyv/1.8.0\r\nContent-Type: "
      "application/json\r\nAccept: application/json, text/event-stream\r\nMCP-Protocol-Version: "
      "{}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
      method, path, kProtocolVersion, body.size(), extra_headers);
  request.append(body);
  std::string_view left = request;
  while (!left.empty()) {
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (is_timeout(errno)) throw timed_out(description, deadline);
      throw Error(IoError::from_errno(errno));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }

  // Read straight into the answer, which doubles as it fills: a large
  // answer takes a read for what the socket holds, not one per small chunk.
  // Once the head is in, the length it gives sizes the buffer at once (a
  // byte more, for the read that sees the end): a large answer is not
  // copied from buffer to buffer, and the reads take whatever the socket
  // holds from the start.
  std::string received;
  std::size_t got = 0;
  bool sized = false;
  while (true) {
    if (got == received.size()) {
      const std::size_t room = std::min(std::max(kInitialBuffer, received.size() * 2), kMaxAnswer + 1);
      received.resize_and_overwrite(room, [room](char*, std::size_t) { return room; });
    }
    Duration remaining = deadline - (std::chrono::steady_clock::now() - start);
    if (remaining <= Duration::zero()) throw timed_out(description, deadline);
    set_timeout(fd, SO_RCVTIMEO, remaining);
    ssize_t n = ::recv(fd, received.data() + got, received.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (is_timeout(errno)) throw timed_out(description, deadline);
      throw Error(IoError::from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > kMaxAnswer) {
      throw Error::protocol(fmt::format("{}: response too large", description));
    }
    if (!sized && std::string_view(received.data(), got).find("\r\n\r\n") != std::string_view::npos) {
      sized = true;
      std::optional<std::size_t> whole;
      try {
        if (auto head = http::parse_head(std::string_view(received.data(), got), http::kMaxHeaders)) {
          const http::Header* cl = head->find("content-length");
          auto len = cl ? http::parse_count(cl->value) : std::nullopt;
          if (len && *len < kMaxAnswer) whole = head->size + static_cast<std::size_t>(*len);
        }
      } catch (const Error&) {
        // A bad head is reported once the whole answer is in.
      }
      if (whole && *whole < kMaxAnswer && *whole + 1 > received.size()) {
        const std::size_t room = *whole + 1;
        received.resize_and_overwrite(room, [room](char*, std::size_t) { return room; });
      }
    }
  }
  received.resize(got);

  std::optional<http::Head> head;
  try {
    head = http::parse_head(received, http::kMaxHeaders);
  } catch (const Error& e) {
    const auto* p = e.get<error::Protocol>();
    if (!p) throw;
    std::string_view why = p->text;
    constexpr std::string_view kPrefix = "bad HTTP response: ";
    if (why.starts_with(kPrefix)) why.remove_prefix(kPrefix.size());
    throw Error::protocol(fmt::format("{}: bad response: {}", description, why));
  }
  if (!head) throw Error::protocol(fmt::format("{}: truncated response", description));

  Answer answer;
  answer.status = head->status;
  // The body is taken over, not copied: a listing's answer can be megabytes.
  received.erase(0, head->size);
  answer.body = std::move(received);
  if (const http::Header* cl = head->find("content-length")) {
    if (auto len = http::parse_count(cl->value)) {
      if (answer.body.size() < *len) {
        throw Error::protocol(fmt::format("{}: truncated response", description));
      }
      answer.body.resize(*len);
    }
  }
  return answer;
}

// The text form repeats what is read already, and for a large result (a
// service's logs) reading it would take as long again.
Json read_reply(const std::string& body) {
  std::string top;
  bool structured = false;
  auto stop = [&](std::size_t depth, const std::string& key) {
    if (depth == 1) top = key;
    if (depth != 2 || top != "result") return false;
    if (key == "structuredContent") structured = true;
    return key == "content" && structured;
  };
  json_parse::Prefix read = json_parse::parse_until(body, stop);
  if (read.stopped) {
    const Json& result = read.value["result"];
    const auto failed = result.find("isError");
    const Json& sc = result["structuredContent"];
    if (failed != result.end() && failed->is_boolean() && failed->get<bool>() &&
        !(sc.is_object() && sc.contains("message") && sc["message"].is_string())) {
      return json_parse::parse(body);
    }
  }
  return std::move(read.value);
}

Json call_tool(const std::filesystem::path& socket, const std::string& tool,
               const Json& arguments, Duration deadline, client::socket::Interrupt* cut) {
  Json request = {{"id", 1},
                  {"jsonrpc", "2.0"},
                  {"method", "tools/call"},
                  {"params", {{"arguments", arguments}, {"name", tool}}}};
  std::string body = request.dump(-1, ' ', false, Json::error_handler_t::replace);

  fd::UniqueFd conn = connect_unix(socket);
  const std::string description = fmt::format("tools/call on {}", socket.string());
  Answer answer;
  {
    client::socket::Interrupt::Watch watch(cut, conn.get());
    answer = exchange(conn.get(), "POST", "/mcp", body, deadline, description);
  }
  conn.reset();

  Json reply;
  try {
    reply = read_reply(answer.body);
  } catch (const nlohmann::json::exception& e) {
    throw Error::protocol(fmt::format("{}: HTTP {}, undecodable body ({}): {}", description,
                                      answer.status, error::JsonError::from_parse_error(e).message(),
                                      text::lossy_utf8(std::string_view(answer.body).substr(0, kExcerpt))));
  }
  // From here on only the parsed answer is read; the text goes, and the
  // parts returned are moved out of it rather than copied, so that a large
  // answer is held once.
  std::string().swap(answer.body);

  if (reply.is_object() && reply.contains("error")) {
    const Json& err = reply["error"];
    std::int64_t code = 0;
    if (err.is_object()) {
      auto it = err.find("code");
      if (it != err.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) {
          auto u = it->get<std::uint64_t>();
          if (u <= static_cast<std::uint64_t>(INT64_MAX)) code = static_cast<std::int64_t>(u);
        } else {
          code = it->get<std::int64_t>();
        }
      }
    }
    std::string message = member_string(err, "message", "error");
    if (code == -32602) throw Error::invalid(message);
    throw Error::protocol(fmt::format("{}: {} ({})", description, message, code));
  }
  if (answer.status != 200) {
    throw Error::protocol(fmt::format("{}: HTTP {}", description, answer.status));
  }
  if (!reply.is_object() || !reply.contains("result")) {
    throw Error::protocol(fmt::format("{}: response has no result", description));
  }

  Json& raw = reply["result"];
  Json result = raw.is_object() ? std::move(raw) : Json::object();
  auto is_error = result.find("isError");
  auto structured = result.find("structuredContent");
  bool has_structured = structured != result.end();
  if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>()) {
    Json sc = has_structured ? *structured : Json();
    std::string code = member_string(sc, "code", "tool_error");
    std::string message;
    if (sc.is_object() && sc.contains("message") && sc["message"].is_string()) {
      message = sc["message"].get<std::string>();
    } else if (const Json* t = content_text(result)) {
      message = t->get<std::string>();
    } else {
      message = "tool failed";
    }
    Json data = sc.is_object() && sc.contains("data") ? sc["data"] : Json();
    throw Error(error::Remote{std::move(code), std::move(message), std::move(data)});
  }
  if (has_structured) {
    if (structured->is_object() && structured->size() == 1 && structured->contains("result")) {
      return std::move((*structured)["result"]);
    }
    return std::move(*structured);
  }
  if (const Json* t = content_text(result)) {
    const std::string& s = t->get_ref<const std::string&>();
    Json parsed = json_parse::parse_or_discarded(s);
    if (!parsed.is_discarded()) return parsed;
    return s;
  }
  return nullptr;
}

Health healthz(const std::string& address, Duration deadline) {
  if (deadline <= Duration::zero()) {
    throw Error(IoError::custom(IoKind::InvalidInput, "cannot set a 0 duration timeout"));
  }
  std::size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = colon == std::string::npos ? EAI_NONAME
                                      : getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) throw Error(IoError::from_errno(errno));
    throw Error(IoError::custom(IoKind::Other, fmt::format("failed to lookup address information: {}",
                                                           gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  if (!res) throw Error::invalid(fmt::format("{} does not resolve", address));
  fd::UniqueFd conn = connect_tcp(res->ai_addr, res->ai_addrlen, deadline);
  Answer answer = exchange(conn.get(), "GET", "/healthz", "", deadline,
                           fmt::format("GET http://{}/healthz", address));
  Health h;
  h.status = answer.status;
  h.body = json_parse::parse_or_discarded(answer.body);
  if (h.body.is_discarded()) h.body = nullptr;
  return h;
}

bool listening(const std::filesystem::path& socket) {
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = socket.string();
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  while (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace kyv_core::serve_client
