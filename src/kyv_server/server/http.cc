/*
 * Turns HTTP messages into text and back for one connection: it splits targets, queries and form
 * text, builds responses, and writes them to a byte sink. A handler's Response passes through the
 * same header filter whichever head is built, so the connection, length and transfer lines come
 * from here alone. Streamed bodies and upgrades wait as callbacks in shared slots; a stream's
 * callback runs only after its head is flushed, while an upgrade needs its own head builder
 * because the ordinary writer does not look at it. I/O failures travel as error codes, stopping at
 * the first one.
 */
#include "kyv_server/server/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_server::server::http {

namespace {

// A colon is refused in names only, since it would end the name early; values may hold one.
bool bad_name(std::string_view s) { return s.find_first_of("\r\n:") != std::string_view::npos; }
bool bad_value(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Names the headers that decide where a message ends and whether the connection stays open. The
// match ignores case, so "content-LENGTH" is caught too.
bool framing(std::string_view name) {
  using kyv_core::text::iequals_ascii;
  return iequals_ascii(name, "connection") || iequals_ascii(name, "content-length") ||
         iequals_ascii(name, "transfer-encoding");
}

}  // namespace

SocketAddr SocketAddr::of(const sockaddr* sa, socklen_t len) {
  SocketAddr a;
  // Clamped so that the copy cannot run past the storage, whatever length the caller reports.
  if (len > sizeof a.storage) len = sizeof a.storage;
  std::memcpy(&a.storage, sa, len);
  a.len = len;
  return a;
}

std::uint16_t SocketAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddr::ip() const {
  // Zero-filled, so a family other than IPv4 or IPv6 gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
  } else if (family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string SocketAddr::str() const {
  if (family() == AF_INET6) return fmt::format("[{}]:{}", ip(), port());
  return fmt::format("{}:{}", ip(), port());
}

std::string peer_text(const Peer& p) {
  if (const auto* u = std::get_if<UnixPeer>(&p)) {
    // The doubled braces are fmt's escape for single ones; the plain literal beside it needs none.
    // Uid 1000 gives "Unix { uid: Some(1000) }".
    return u->uid ? fmt::format("Unix {{ uid: Some({}) }}", *u->uid) : "Unix { uid: None }";
  }
  return fmt::format("Tcp({})", std::get<TcpPeer>(p).addr.str());
}

// The first match wins when a name is repeated. The view points into `h`, so it must not outlive
// or be kept across changes to those headers.
std::optional<std::string_view> find_header(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (kyv_core::text::iequals_ascii(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::error_code Sink::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    std::error_code ec;
    std::size_t n = write(bytes.data(), bytes.size(), ec);
    if (ec) return ec;
    // A write that takes nothing yet reports no error would otherwise loop for ever.
    if (n == 0) return std::make_error_code(std::errc::broken_pipe);
    bytes.remove_prefix(n);
  }
  return {};
}

// The plain fallback: two writes in order, the second skipped if the first fails. A sink that can
// send both parts together overrides it.
std::error_code Sink::write_all(std::string_view first, std::string_view second) {
  if (auto ec = write_all(first)) return ec;
  return write_all(second);
}

// Fills exactly `n` bytes over as many reads as it takes. An end of input before that is an error,
// and bytes already read stay in `data`; with `n` zero nothing is read.
std::error_code Duplex::read_exact(char* data, std::size_t n) {
  while (n > 0) {
    std::error_code ec;
    std::size_t got = read(data, n, ec);
    if (ec) return ec;
    if (got == 0) return std::make_error_code(std::errc::connection_aborted);
    data += got;
    n -= got;
  }
  return {};
}

// Appends to `out` without clearing it. End of input is the success case here, and after an error
// `out` keeps what had arrived.
std::error_code Duplex::read_to_end(std::string& out) {
  char buf[8192];
  for (;;) {
    std::error_code ec;
    std::size_t got = read(buf, sizeof buf, ec);
    if (ec) return ec;
    if (got == 0) return {};
    out.append(buf, got);
  }
}

Response Response::json(std::uint16_t status, const nlohmann::json& value) {
  Response r;
  try {
    // Compact output, with invalid UTF-8 replaced instead of throwing. The status is set only once
    // the dump has succeeded.
    r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    r.status = status;
  } catch (const nlohmann::json::exception& e) {
    // Only a value the writer cannot take at all reaches here; a success
    // without its body would be read as a null result.
    r.status = 500;
    r.body = nlohmann::json{{"error", "internal"}, {"message", fmt::format("the answer cannot be written: {}", e.what())}}
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
             "\n";
  }
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Response Response::text(std::uint16_t status, std::string_view message) {
  Response r;
  r.status = status;
  r.body = fmt::format("{}\n", message);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// The body stays empty; `write_response` takes the writer from the slot and runs it. Copies of the
// response share that one slot.
Response Response::streamed(std::uint16_t status, std::string content_type, StreamFn writer) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.stream = std::make_shared<Slot<StreamFn>>(std::move(writer));
  return r;
}

// Only the Upgrade header is stored here; `upgrade_head` adds the matching Connection line.
Response Response::upgraded(std::string protocol, UpgradeFn callback) {
  Response r;
  r.status = 101;
  r.headers.emplace_back("Upgrade", std::move(protocol));
  r.upgrade = std::make_shared<Slot<UpgradeFn>>(std::move(callback));
  return r;
}

// For chaining on a temporary: the response is moved out, whereas `add_header` changes a named one
// in place.
Response Response::header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

Response& Response::add_header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<Target> split_target(std::string_view t) {
  if (t.empty()) return std::nullopt;
  if (t.front() != '/') {
    if (t.size() < 7) return std::nullopt;
    if (t.starts_with("http://")) {
      t.remove_prefix(7);
    } else if (t.size() > 7 && t.starts_with("https://")) {
      t.remove_prefix(8);
    } else {
      return std::nullopt;
    }
    std::size_t slash = t.find('/');
    // An absolute URL with no slash after the host means the root path.
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  std::size_t q = t.find('?');
  // No question mark gives no query, while "/a?" gives an empty one; callers can tell them apart.
  if (q == std::string_view::npos) return Target{std::string(t), std::nullopt};
  return Target{std::string(t.substr(0, q)), std::string(t.substr(q + 1))};
}

std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    // A code without a registered phrase goes out with an empty one, as
    // the status line allows.
    default: return "";
  }
}

// An offending header is dropped whole, not repaired: a value such as "a\r\nX: 1" would otherwise
// add a header line of its own.
std::string filtered_headers(const Headers& h) {
  std::string out;
  for (const auto& [k, v] : h) {
    if (framing(k) || bad_name(k) || bad_value(v)) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  return out;
}

std::string upgrade_head(const Response& r) {
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n" + filtered_headers(r.headers) + "\r\n";
}

namespace {

std::string head_of(const Response& r) {
  std::string_view phrase = reason(r.status);
  // The space after the code stays even when the phrase is empty.
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, phrase);
  head += filtered_headers(r.headers);
  if (r.stream) {
    // A stream's length is unknown in advance, so no Content-Length is sent and closing the
    // connection marks its end.
    head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  } else {
    head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", r.body.size());
  }
  return head;
}

}  // namespace

// Sends no body, though Content-Length still gives the size of `r.body` for a response that is not
// streamed.
std::error_code write_head(Sink& conn, const Response& r) {
  if (auto ec = conn.write_all(head_of(r))) return ec;
  return conn.flush();
}

std::error_code write_response(Sink& conn, Response& r, const std::function<void()>& streaming) {
  const std::string head = head_of(r);
  if (r.stream) {
    if (auto ec = conn.write_all(head)) return ec;
    // The head must be out before the writer runs, as the writer may hand the socket to another
    // thread.
    if (auto ec = conn.flush()) return ec;
    auto fn = r.stream->take();
    // An already emptied slot ends the answer after its head, as a success, and `streaming` is not
    // called.
    if (!fn) return {};
    if (streaming) streaming();
    if (auto ec = (*fn)(conn)) return ec;
    return conn.flush();
  }
  // Head and body go down in one call so that a sink able to join them can do so.
  if (auto ec = r.body.empty() ? conn.write_all(head) : conn.write_all(head, r.body)) return ec;
  return conn.flush();
}

// Returns the raw value of the first match, still encoded. In "a=1&b&a=2", "a" gives "1" and "b"
// gives an empty string. Decoding must come after this split, or an encoded "&" would cut a value
// in two.
std::optional<std::string> query_param(const Request& req, std::string_view name) {
  if (!req.query) return std::nullopt;
  std::string_view rest = *req.query;
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    std::size_t eq = piece.find('=');
    if (piece.substr(0, eq) == name) {
      // Only the first equals sign separates, so "x=a=b" gives "a=b".
      return std::string(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

// Decodes "a%2Fb+c" to "a/b c". One malformed escape rejects the whole input.
std::optional<std::string> form_decode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: in "%4", i is 0 and 2 >= 2, so it is refused, while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. The result is raw bytes, not checked as
      // UTF-8, and "%00" yields a zero byte.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace kyv_server::server::http
