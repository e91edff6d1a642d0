#include "kyv_core/client/http.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::client::http {

namespace {

[[noreturn]] void bad(std::string_view what) {
  throw error::Error::protocol(fmt::format("bad HTTP response: {}", what));
}

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                       std::string_view::npos;
}

// Visible characters, blanks and obs-text may appear in a value or reason.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// A cursor over the head; every step reports Partial by returning false
// when the bytes run out.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool more() const { return i < s.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s[i]); }
};

enum class Eol { Partial, Ok, None };

// At a line end: consumes "\r\n" or "\n". A CR not followed by LF is a
// fault of the given kind.
Eol eat_eol(Cursor& c, std::string_view fault) {
  if (!c.more()) return Eol::Partial;
  if (c.peek() == '\n') {
    ++c.i;
    return Eol::Ok;
  }
  if (c.peek() == '\r') {
    if (c.i + 1 >= c.s.size()) return Eol::Partial;
    if (c.s[c.i + 1] != '\n') bad(fault);
    c.i += 2;
    return Eol::Ok;
  }
  return Eol::None;
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && is_blank(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && is_blank(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

std::optional<std::uint64_t> parse_number(std::string_view t, unsigned base) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : t) {
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (v > (UINT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

}  // namespace

const Header* Head::find(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::iequals_ascii(h.name, name)) return &h;
  }
  return nullptr;
}

std::optional<Head> parse_head(std::string_view bytes, std::size_t max_headers) {
  Cursor c{bytes};
  // Empty lines before the status line are tolerated.
  for (;;) {
    Eol e = eat_eol(c, "invalid new line");
    if (e == Eol::Partial) return std::nullopt;
    if (e == Eol::None) break;
  }
  Head head;
  static constexpr std::string_view kVersion = "HTTP/1.";
  for (std::size_t k = 0; k < kVersion.size(); ++k) {
    if (!c.more()) return std::nullopt;
    if (c.peek() != static_cast<unsigned char>(kVersion[k])) bad("invalid HTTP version");
    ++c.i;
  }
  if (!c.more()) return std::nullopt;
  if (c.peek() != '0' && c.peek() != '1') bad("invalid HTTP version");
  head.minor_version = c.peek() - '0';
  ++c.i;
  if (!c.more()) return std::nullopt;
  if (c.peek() != ' ') bad("invalid token");
  ++c.i;
  unsigned status = 0;
  for (int k = 0; k < 3; ++k) {
    if (!c.more()) return std::nullopt;
    unsigned char d = c.peek();
    if (d < '0' || d > '9') bad("invalid response status");
    status = status * 10 + (d - '0');
    ++c.i;
  }
  head.status = static_cast<std::uint16_t>(status);
  Eol e = eat_eol(c, "invalid response status");
  if (e == Eol::Partial) return std::nullopt;
  if (e == Eol::None) {
    if (c.peek() != ' ') bad("invalid response status");
    ++c.i;
    std::size_t start = c.i;
    for (;;) {
      if (!c.more()) return std::nullopt;
      unsigned char ch = c.peek();
      if (ch == '\r' || ch == '\n') break;
      if (!is_value_char(ch)) bad("invalid response status");
      ++c.i;
    }
    head.reason = std::string(bytes.substr(start, c.i - start));
    if (eat_eol(c, "invalid response status") == Eol::Partial) return std::nullopt;
  }
  for (;;) {
    Eol end = eat_eol(c, "invalid new line");
    if (end == Eol::Partial) return std::nullopt;
    if (end == Eol::Ok) break;
    if (head.headers.size() >= max_headers) bad("too many headers");
    std::size_t name_start = c.i;
    for (;;) {
      if (!c.more()) return std::nullopt;
      unsigned char ch = c.peek();
      if (ch == ':') break;
      if (!is_tchar(ch)) bad("invalid header name");
      ++c.i;
    }
    if (c.i == name_start) bad("invalid header name");
    std::string_view name = bytes.substr(name_start, c.i - name_start);
    ++c.i;  // the colon
    std::size_t value_start = c.i;
    for (;;) {
      if (!c.more()) return std::nullopt;
      unsigned char ch = c.peek();
      if (ch == '\r' || ch == '\n') break;
      if (!is_value_char(ch)) bad("invalid header value");
      ++c.i;
    }
    std::string_view value = bytes.substr(value_start, c.i - value_start);
    Eol line = eat_eol(c, "invalid header value");
    if (line == Eol::Partial) return std::nullopt;
    head.headers.push_back(Header{std::string(name), std::string(trim_blanks(value))});
  }
  head.size = c.i;
  return head;
}

std::optional<Head> HeadReader::add(std::string_view bytes) {
  const bool first = received_.empty();
  received_.append(bytes);
  // The head ends at the first empty line after the status line: a line
  // feed, an optional carriage return, a line feed. Empty lines before the
  // status line do not count (the parser skips them).
  bool ended = false;
  for (; scanned_ < received_.size() && !ended; ++scanned_) {
    const char c = received_[scanned_];
    if (c == '\n') {
      if (started_ && line_end_ > 0) {
        const std::size_t blank = scanned_ - line_end_;
        ended = blank == 0 || (blank == 1 && received_[line_end_] == '\r');
      }
      line_end_ = scanned_ + 1;
    } else if (c != '\r') {
      started_ = true;
    }
  }
  if (ended && scanned_ <= limit_) {
    if (auto head = parse_head(received_)) return head;
  } else if (first) {
    (void)parse_head(received_);
  }
  if (scanned_ > limit_ || (!ended && received_.size() > limit_)) {
    (void)parse_head(std::string_view(received_).substr(0, limit_));
    bad(fmt::format("head longer than {} bytes", limit_));
  }
  return std::nullopt;
}

void HeadReader::end() const { (void)parse_head(received_); }

std::optional<std::uint64_t> parse_count(std::string_view t) {
  return parse_number(text::trim(t), 10);
}

Framing framing_of(const Head& head) {
  bool chunked = false;
  std::optional<std::uint64_t> length;
  for (const auto& h : head.headers) {
    if (text::iequals_ascii(h.name, "transfer-encoding")) {
      if (text::to_lower_ascii(text::lossy_utf8(h.value)).find("chunked") != std::string::npos) {
        chunked = true;
      }
    } else if (text::iequals_ascii(h.name, "content-length")) {
      length = parse_count(text::lossy_utf8(h.value));
    }
  }
  if (chunked) return Framing{Framing::Kind::Chunked, 0};
  if (length) return Framing{Framing::Kind::Length, *length};
  return Framing{};
}

bool names_file(std::string_view value) {
  std::string v = text::lossy_utf8(value);
  auto at = v.find("filename=");
  if (at == std::string::npos) return false;
  std::string_view rest = text::trim(std::string_view(v).substr(at + 9));
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return !rest.empty();
}

namespace {

// decode_chunked, also telling where the line of the last chunk ends.
ChunkedResult decode_chunks(std::string_view s, std::string* out, std::size_t* last_end) {
  std::size_t i = 0;
  for (;;) {
    if (s.size() - i < 2) return ChunkedResult::Partial;
    auto eol = s.find("\r\n", i);
    if (eol == std::string_view::npos) return ChunkedResult::Partial;
    std::string_view line = s.substr(i, eol - i);
    if (!text::is_utf8(line)) return ChunkedResult::Partial;
    line = line.substr(0, line.find(';'));
    auto size = parse_number(text::trim(line), 16);
    if (!size) return ChunkedResult::Partial;
    if (*size == 0) {
      if (last_end) *last_end = eol + 2;
      return ChunkedResult::Complete;
    }
    std::size_t data = eol + 2;
    if (s.size() - data < 2 || s.size() - data - 2 < *size) return ChunkedResult::Partial;
    if (out) out->append(s.substr(data, *size));
    i = data + *size + 2;
  }
}

// Where the trailer starting at `at` ends (past its empty line), or 0 while
// it has not all come.
std::size_t trailer_end(std::string_view s, std::size_t at) {
  for (;;) {
    auto eol = s.find("\r\n", at);
    if (eol == std::string_view::npos) return 0;
    if (eol == at) return eol + 2;
    at = eol + 2;
  }
}

}  // namespace

ChunkedResult decode_chunked(std::string_view s, std::string* out) { return decode_chunks(s, out, nullptr); }

bool has_token(std::string_view value, std::string_view token) {
  for (std::string_view rest = value; !rest.empty();) {
    const auto comma = rest.find(',');
    if (text::iequals_ascii(trim_blanks(rest.substr(0, comma)), token)) return true;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return false;
}

bool keeps_alive(const Head& head) {
  auto says = [&](std::string_view token) {
    return std::any_of(head.headers.begin(), head.headers.end(), [&](const Header& h) {
      return text::iequals_ascii(h.name, "connection") && has_token(h.value, token);
    });
  };
  return head.minor_version >= 1 ? !says("close") : says("keep-alive");
}

std::optional<Response> complete_response(std::string_view bytes, bool head_request) {
  auto head = parse_head(bytes);
  if (!head) return std::nullopt;
  std::string_view rest = bytes.substr(head->size);
  Response r;
  // These never carry a body: waiting for the one a length announces, or
  // for the close, would hold a kept connection until the server's idle
  // limit.
  if (head_request || head->status / 100 == 1 || head->status == 204 || head->status == 304) {
    r.size = head->size;
    r.head = std::move(*head);
    return r;
  }
  Framing f = framing_of(*head);
  switch (f.kind) {
    case Framing::Kind::Chunked: {
      std::size_t last = 0;
      if (decode_chunks(rest, nullptr, &last) != ChunkedResult::Complete) return std::nullopt;
      decode_chunks(rest, &r.body, nullptr);
      if (std::size_t end = trailer_end(rest, last)) r.size = head->size + end;
      break;
    }
    case Framing::Kind::Length:
      if (rest.size() < f.length) return std::nullopt;
      r.body = std::string(rest.substr(0, f.length));
      r.size = head->size + static_cast<std::size_t>(f.length);
      break;
    case Framing::Kind::ToClose:
      return std::nullopt;
  }
  r.head = std::move(*head);
  return r;
}

std::optional<Response> eof_body(std::string_view bytes) {
  auto head = parse_head(bytes);
  if (!head) return std::nullopt;
  if (framing_of(*head).kind != Framing::Kind::ToClose) return std::nullopt;
  Response r;
  r.body = std::string(bytes.substr(head->size));
  r.head = std::move(*head);
  return r;
}

}  // namespace kyv_core::client::http
