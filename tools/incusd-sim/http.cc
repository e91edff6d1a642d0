/*
 * Reads HTTP/1.x requests from a socket and builds the head of answers. Bytes received go into one
 * buffer per connection, from which lines and counted runs are cut, so whatever arrives beyond one
 * request stays there for the next. A request is taken apart in wire order: request line, headers,
 * the keep-alive decision, path and query, then the body, held in memory or spooled to a temporary
 * file. Broken framing is thrown as an HttpError with status 400, a failing spool file as 500.
 */
#include "http.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "kyv_core/client/http.h"
#include "kyv_core/text.h"

namespace incusd_sim {

namespace text = kyv_core::text;

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 256 * 1024 * 1024;

// A write to the spool file; a full disk is the simulator's fault.
void write_file(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw HttpError{500, fmt::format("spooling the request body: {}", std::strerror(errno))};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// O_TMPFILE gives a file without a name in `dir`, so nothing has to be deleted later: the space is
// freed once the last descriptor closes. The shared pointer's deleter does that closing, so copies
// of a Request can share the file.
std::shared_ptr<const int> spool_file(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) throw HttpError{500, fmt::format("spooling the request body: {}", std::strerror(errno))};
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

// The whole trimmed text must be digits of the base: "1a" in base 16 gives 26, while "12x", "-1",
// an empty text or a value past 64 bits gives nothing.
std::optional<std::uint64_t> parse_uint(std::string_view s, int base) {
  s = text::trim(s);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits before decoding, so an encoded "%26" or "%3D" stays part of its key or value. For
// "a=1&&b&a=2" the empty part is skipped, "b" gets an empty value and "a" ends as "2".
void parse_query(std::string_view q, std::map<std::string, std::string>& out) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = percent_decode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percent_decode(part.substr(eq + 1));
    out[key] = value;
  }
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text and be hexadecimal, which also keeps std::stoi from
    // throwing. "a%2Fb" becomes "a/b"; a lone "%" or "%zz" is copied unchanged. The casts matter
    // because isxdigit is undefined for negative char values.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::iequals_ascii(k, name)) return v;
  }
  return std::nullopt;
}

// The fallback is for an absent key only; a key sent without a value yields an empty string.
std::string Request::query_or(const std::string& key, std::string fallback) const {
  auto it = query.find(key);
  return it == query.end() ? fallback : it->second;
}

std::string Request::project() const {
  std::string p = query_or("project");
  return p.empty() ? "default" : p;
}

int Request::recursion() const {
  auto v = parse_uint(query_or("recursion", "0"), 10);
  return v ? static_cast<int>(*v) : 0;
}

Json Request::json_body() const {
  // A blank body counts as an empty object, so handlers can read optional fields without a special
  // case. A spooled body leaves `body` empty and therefore reads the same way here.
  if (text::trim(body).empty()) return Json::object();
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    throw HttpError{400, fmt::format("failed to parse the request: {}", e.what())};
  }
}

bool Connection::fill() {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's orderly shutdown; errors other than an interruption are treated as the
    // end of the stream too.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> Connection::line() {
  for (;;) {
    auto pos = buf_.find('\n', scan_);
    if (pos != std::string::npos) {
      std::string l = buf_.substr(0, pos);
      buf_.erase(0, pos + 1);
      scan_ = 0;
      if (!l.empty() && l.back() == '\r') l.pop_back();
      return l;
    }
    // The bytes searched so far hold no LF, so the next search starts behind them instead of going
    // over a long partial line again. Taking a line out shifts the buffer, which is why `scan_`
    // goes back to 0 there.
    scan_ = buf_.size();
    if (buf_.size() > kMaxHead) throw HttpError{400, "request line too long"};
    if (!fill()) return std::nullopt;
  }
}

std::string Connection::exact(std::size_t n) {
  while (buf_.size() < n) {
    if (!fill()) throw HttpError{400, "request body ended early"};
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

void Connection::exact_to(int out, std::uint64_t n) {
  while (n > 0) {
    if (buf_.empty() && !fill()) throw HttpError{400, "request body ended early"};
    // Takes no more than this body still needs, since the buffer may already hold the start of the
    // next request.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.size()));
    write_file(out, std::string_view(buf_).substr(0, take));
    buf_.erase(0, take);
    n -= take;
  }
}

std::optional<Request> Connection::read_request(const std::filesystem::path& spool) {
  auto first = line();
  if (!first) return std::nullopt;
  Request req;
  {
    auto sp1 = first->find(' ');
    auto sp2 = sp1 == std::string::npos ? std::string::npos : first->find(' ', sp1 + 1);
    if (sp2 == std::string::npos) throw HttpError{400, "malformed request line"};
    req.method = first->substr(0, sp1);
    req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = first->substr(sp2 + 1);
    if (!version.starts_with("HTTP/1.")) throw HttpError{400, "unsupported HTTP version"};
    // For the moment this only records that the version is 1.0; the final value needs the
    // Connection header and is worked out once the headers are read.
    req.close = version == "HTTP/1.0";
  }
  std::size_t head_bytes = first->size();
  for (;;) {
    auto l = line();
    if (!l) throw HttpError{400, "request head ended early"};
    if (l->empty()) break;
    head_bytes += l->size();
    if (head_bytes > kMaxHead) throw HttpError{400, "request head too large"};
    auto colon = l->find(':');
    if (colon == std::string::npos || colon == 0) throw HttpError{400, "malformed header line"};
    req.headers.emplace_back(l->substr(0, colon), std::string(text::trim(std::string_view(*l).substr(colon + 1))));
  }
  // As Go's server decides: HTTP/1.1 carries on unless the first
  // Connection header says "close", HTTP/1.0 only when it says "keep-alive".
  const std::string connection = req.header("Connection").value_or("");
  req.close = req.close ? !kyv_core::client::http::has_token(connection, "keep-alive")
                        : kyv_core::client::http::has_token(connection, "close");
  auto q = req.target.find('?');
  req.raw_path = req.target.substr(0, q);
  // The "?" is looked for in the undecoded target, so a "%3F" in the path decodes to a question
  // mark without starting a query.
  req.path = percent_decode(req.raw_path);
  if (q != std::string::npos) parse_query(std::string_view(req.target).substr(q + 1), req.query);

  // Only a file push may be longer than what is kept in memory.
  const bool pushed = !spool.empty() && req.method == "POST" && req.raw_path.ends_with("/files");
  // Moves what has been read so far into a new spool file. From then on `body_file` is set and
  // `body` stays empty; with a Content-Length it runs before anything is read, so it just creates
  // the file.
  auto spill = [&] {
    req.body_file = spool_file(spool);
    write_file(*req.body_file, req.body);
    req.body_file_size = req.body.size();
    req.body.clear();
  };
  auto te = req.header("Transfer-Encoding");
  // Chunked framing is tested first, so a Content-Length beside it is ignored. With neither header
  // the body is empty.
  if (te && text::to_lower_ascii(*te).find("chunked") != std::string::npos) {
    for (;;) {
      auto size_line = line();
      if (!size_line) throw HttpError{400, "chunked body ended early"};
      std::string_view sl = *size_line;
      // Drops a chunk extension: "1a;x=y" leaves "1a", a chunk of 26 bytes.
      sl = sl.substr(0, sl.find(';'));
      auto n = parse_uint(sl, 16);
      if (!n) throw HttpError{400, "bad chunk size"};
      if (*n == 0) {
        // Trailer lines up to the empty one.
        for (;;) {
          auto t = line();
          if (!t || t->empty()) break;
        }
        break;
      }
      // Decided before the chunk is read: with 10 MiB held and 8 MiB announced, 18 MiB exceeds the
      // 16 MiB limit and the body moves to the file. Exactly 16 MiB stays in memory.
      if (pushed && !req.body_file && req.body.size() + *n > kMemoryBody) spill();
      if (req.body_file) {
        exact_to(*req.body_file, *n);
        req.body_file_size += *n;
      } else {
        if (req.body.size() + *n > kMaxBody) throw HttpError{400, "request body too large"};
        req.body += exact(*n);
      }
      // The CRLF after the chunk's data is not counted in its size. Left in the buffer, it would
      // be read as an empty size line and rejected.
      exact(2);
    }
  } else if (auto cl = req.header("Content-Length")) {
    auto n = parse_uint(*cl, 10);
    if (!n) throw HttpError{400, "bad Content-Length"};
    if (pushed && *n > kMemoryBody) {
      spill();
      exact_to(*req.body_file, *n);
      req.body_file_size = *n;
    } else {
      if (*n > kMaxBody) throw HttpError{400, "request body too large"};
      req.body = exact(*n);
    }
  }
  return req;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL a write to a closed connection would raise SIGPIPE, which ends the
    // process by default; here it comes back as an error and returns false.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Only the head is built, ending in the blank line; the body has to be sent after it. The
// handler's headers come first, followed by the length and close lines.
std::string response_head(const Response& r, std::optional<std::size_t> content_length, bool close) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason_phrase(r.status));
  for (const auto& [k, v] : r.headers) head += fmt::format("{}: {}\r\n", k, v);
  if (content_length) head += fmt::format("Content-Length: {}\r\n", *content_length);
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace incusd_sim
