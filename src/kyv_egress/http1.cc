#include "kyv_egress/http1.h"

#include <charconv>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_egress::http1 {

namespace text = kyv_core::text;

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_field_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }
bool is_target_byte(unsigned char c) { return c > 0x20 && c != 0x7f; }

// A cursor over a head; `Incomplete` means the bytes ended first.
struct Incomplete {};

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  std::size_t pos() const { return i_; }
  void next() { ++i_; }
  std::string_view slice(std::size_t from) const { return s_.substr(from, i_ - from); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Results: a value, an error text, or incomplete (the empty error text).
template <class T>
using Parse = std::expected<T, std::string>;
const std::string kIncomplete;

// A line end: CR LF or a lone LF.
Parse<bool> line_end(Cursor& c) {
  if (c.done()) return std::unexpected(kIncomplete);
  if (c.peek() == '\r') {
    c.next();
    if (c.done()) return std::unexpected(kIncomplete);
    if (c.peek() != '\n') return std::unexpected(std::string("invalid new line"));
    c.next();
    return true;
  }
  if (c.peek() == '\n') {
    c.next();
    return true;
  }
  return false;
}

Parse<std::uint8_t> version(Cursor& c) {
  static constexpr std::string_view kPrefix = "HTTP/1.";
  for (char want : kPrefix) {
    if (c.done()) return std::unexpected(kIncomplete);
    if (c.peek() != static_cast<unsigned char>(want)) return std::unexpected(std::string("invalid HTTP version"));
    c.next();
  }
  if (c.done()) return std::unexpected(kIncomplete);
  unsigned char v = c.peek();
  if (v != '0' && v != '1') return std::unexpected(std::string("invalid HTTP version"));
  c.next();
  return static_cast<std::uint8_t>(v - '0');
}

Parse<std::vector<std::pair<std::string, std::string>>> fields(Cursor& c, std::size_t max) {
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto end = line_end(c);
    if (!end) return std::unexpected(end.error());
    if (*end) return out;
    std::size_t start = c.pos();
    while (!c.done() && is_tchar(c.peek())) c.next();
    if (c.done()) return std::unexpected(kIncomplete);
    if (c.pos() == start || c.peek() != ':') return std::unexpected(std::string("invalid header name"));
    std::string name(c.slice(start));
    c.next();
    while (!c.done() && (c.peek() == ' ' || c.peek() == '\t')) c.next();
    std::size_t vstart = c.pos();
    while (!c.done() && c.peek() != '\r' && c.peek() != '\n') {
      if (!is_field_byte(c.peek())) return std::unexpected(std::string("invalid header value"));
      c.next();
    }
    std::string_view value = c.slice(vstart);
    auto vend = line_end(c);
    if (!vend) return std::unexpected(vend.error());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (out.size() >= max) return std::unexpected(std::string("too many headers"));
    out.emplace_back(std::move(name), std::string(value));
  }
}

bool split_list_has(std::string_view value, std::string_view token) {
  while (true) {
    std::size_t comma = value.find(',');
    if (text::iequals_ascii(text::trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::optional<std::uint64_t> parse_u64(std::string_view s, int base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<Request, std::string> parse_request_with(std::string_view bytes, std::size_t max_headers) {
  Cursor c(bytes);
  Request r;
  std::size_t start = c.pos();
  while (!c.done() && is_tchar(c.peek())) c.next();
  if (c.done()) return std::unexpected(kIncomplete);
  if (c.pos() == start || c.peek() != ' ') return std::unexpected(std::string("invalid token"));
  r.method = std::string(c.slice(start));
  c.next();
  start = c.pos();
  while (!c.done() && is_target_byte(c.peek())) c.next();
  if (c.done()) return std::unexpected(kIncomplete);
  if (c.pos() == start || c.peek() != ' ') return std::unexpected(std::string("invalid token"));
  r.target = std::string(c.slice(start));
  c.next();
  auto v = version(c);
  if (!v) return std::unexpected(v.error());
  r.version = *v;
  auto end = line_end(c);
  if (!end) return std::unexpected(end.error());
  if (!*end) return std::unexpected(std::string("invalid HTTP version"));
  auto f = fields(c, max_headers);
  if (!f) return std::unexpected(f.error());
  r.head.headers = std::move(*f);
  r.rebuild_first();
  return r;
}

std::expected<Request, std::string> parse_request(std::string_view bytes) {
  auto r = parse_request_with(bytes, kMaxHeaders);
  if (!r) {
    if (r.error().empty()) return std::unexpected(std::string("incomplete request head"));
    return std::unexpected("bad request head: " + r.error());
  }
  return r;
}

std::expected<Response, std::string> parse_response(std::string_view bytes) {
  auto bad = [](std::string why) -> std::expected<Response, std::string> {
    if (why.empty()) return std::unexpected(std::string("incomplete response head"));
    return std::unexpected("bad response head: " + why);
  };
  Cursor c(bytes);
  auto v = version(c);
  if (!v) return bad(v.error());
  if (c.done()) return bad(kIncomplete);
  if (c.peek() != ' ') return bad("invalid HTTP version");
  c.next();
  std::uint16_t status = 0;
  for (int i = 0; i < 3; ++i) {
    if (c.done()) return bad(kIncomplete);
    if (c.peek() < '0' || c.peek() > '9') return bad("invalid response status");
    status = static_cast<std::uint16_t>(status * 10 + (c.peek() - '0'));
    c.next();
  }
  std::string_view reason;
  if (c.done()) return bad(kIncomplete);
  if (c.peek() == ' ') {
    c.next();
    std::size_t start = c.pos();
    while (!c.done() && c.peek() != '\r' && c.peek() != '\n') {
      if (!is_field_byte(c.peek())) return bad("invalid response status");
      c.next();
    }
    reason = c.slice(start);
  }
  auto end = line_end(c);
  if (!end) return bad(end.error());
  if (!*end) return bad("invalid response status");
  auto f = fields(c, kMaxHeaders);
  if (!f) return bad(f.error());
  Response r;
  r.status = status;
  r.head.headers = std::move(*f);
  r.head.first = fmt::format("HTTP/1.{} {:03} {}", *v, status, reason);
  return r;
}

void Request::rebuild_first() { head.first = fmt::format("{} {} HTTP/1.{}", method, target, version); }

std::string Head::to_bytes() const {
  std::string out;
  std::size_t n = first.size() + 4;
  for (const auto& [k, v] : headers) n += k.size() + v.size() + 4;
  out.reserve(n);
  out += first;
  out += "\r\n";
  for (const auto& [k, v] : headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

void Head::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return text::iequals_ascii(h.first, name); });
}

void Head::set(std::string_view name, std::string_view value) {
  remove(name);
  headers.emplace_back(std::string(name), std::string(value));
}

const std::string* Head::find(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::iequals_ascii(k, name)) return &v;
  }
  return nullptr;
}

bool Head::has_token(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : headers) {
    if (text::iequals_ascii(k, name) && text::is_utf8(v) && split_list_has(v, token)) return true;
  }
  return false;
}

std::expected<Framing, std::string> framing(const Head& head, bool response) {
  // A request whose codings do not end in chunked has no length a server
  // can agree on with every intermediary: refused rather than guessed.
  bool chunked = false;
  bool coded = false;
  for (const auto& [k, v] : head.headers) {
    if (!text::iequals_ascii(k, "transfer-encoding")) continue;
    coded = true;
    if (text::is_utf8(v) && split_list_has(v, "chunked")) chunked = true;
  }
  if (!response && coded) {
    std::string_view last;
    for (const auto& [k, v] : head.headers) {
      if (!text::iequals_ascii(k, "transfer-encoding")) continue;
      std::string_view s = v;
      std::size_t comma = s.rfind(',');
      last = text::trim(comma == std::string_view::npos ? s : s.substr(comma + 1));
    }
    if (!text::iequals_ascii(last, "chunked")) {
      return std::unexpected(std::string("Transfer-Encoding does not end in chunked"));
    }
  }
  std::vector<std::string_view> lengths;
  for (const auto& [k, v] : head.headers) {
    if (!text::iequals_ascii(k, "content-length") || !text::is_utf8(v)) continue;
    std::string_view s = v;
    while (true) {
      std::size_t comma = s.find(',');
      lengths.push_back(text::trim(s.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  if (chunked && !lengths.empty()) return std::unexpected(std::string("both Transfer-Encoding and Content-Length"));
  if (chunked) return Chunked{};
  if (!lengths.empty()) {
    std::optional<std::uint64_t> common;
    for (auto e : lengths) {
      auto n = parse_u64(e, 10);
      if (!n) return std::unexpected(fmt::format("bad Content-Length {}", text::quote(e)));
      if (common && *common != *n) return std::unexpected(std::string("conflicting Content-Length headers"));
      common = n;
    }
    return Length{*common};
  }
  if (response) return Close{};
  return None{};
}

IoResult<std::uint64_t> chunk_size(std::string_view line) {
  auto bad = std::unexpected(IoError::custom(IoKind::InvalidData, "bad chunk size"));
  if (!text::is_utf8(line)) return bad;
  auto n = parse_u64(text::trim(line.substr(0, line.find(';'))), 16);
  if (!n) return bad;
  return *n;
}

std::string chunk(std::string_view data) {
  std::string out = fmt::format("{:x}\r\n", data.size());
  out.reserve(out.size() + data.size() + 2);
  out += data;
  out += "\r\n";
  return out;
}

IoResult<std::size_t> Conn::fill() {
  char tmp[kReadSize];
  auto n = stream_.read(tmp, sizeof tmp);
  if (!n) return std::unexpected(n.error());
  buf_.append(tmp, *n);
  return *n;
}

IoResult<std::string> Conn::read_head() {
  while (true) {
    std::size_t from = searched_ >= 3 ? searched_ - 3 : 0;
    std::size_t at = buf_.find("\r\n\r\n", from);
    if (at != std::string::npos) {
      std::string head = buf_.substr(0, at + 4);
      buf_.erase(0, at + 4);
      searched_ = 0;
      return head;
    }
    searched_ = buf_.size();
    if (buf_.size() > kMaxHead) return std::unexpected(IoError::custom(IoKind::InvalidData, "head too large"));
    auto n = fill();
    // Between messages a TLS peer that closes without its close notice has
    // still closed cleanly: nothing of a message was lost.
    if (!n && n.error().kind == IoKind::UnexpectedEof && buf_.empty()) return std::string();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (buf_.empty()) return std::string();
      return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "the stream ended inside a head"));
    }
  }
}

IoResult<std::string> Conn::read_line() {
  std::size_t searched = 0;
  while (true) {
    std::size_t lf = buf_.find('\n', searched);
    if (lf != std::string::npos) {
      std::string line = buf_.substr(0, lf + 1);
      buf_.erase(0, lf + 1);
      searched_ = 0;
      return line;
    }
    searched = buf_.size();
    if (buf_.size() > kMaxLine) return std::unexpected(IoError::custom(IoKind::InvalidData, "line too long"));
    auto n = fill();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "the stream ended inside a line"));
  }
}

IoResult<std::string> Conn::read_some(std::size_t max) {
  if (buf_.empty()) {
    auto n = fill();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::string();
  }
  std::size_t take = std::min(max, buf_.size());
  std::string out = buf_.substr(0, take);
  buf_.erase(0, take);
  searched_ = 0;
  return out;
}

IoResult<std::string> Conn::read_exact_vec(std::uint64_t n) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxPiece)));
  while (out.size() < n) {
    auto piece = read_some(static_cast<std::size_t>(std::min<std::uint64_t>(n - out.size(), kMaxPiece)));
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "the stream ended inside a body"));
    out += *piece;
  }
  return out;
}

IoResult<void> Conn::copy_exact(std::uint64_t n, kyv_core::net::Stream& to) {
  while (n > 0) {
    auto piece = read_some(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxPiece)));
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "the stream ended inside a body"));
    if (auto w = write_all(to, *piece); !w) return w;
    n -= piece->size();
  }
  return {};
}

}  // namespace kyv_egress::http1
