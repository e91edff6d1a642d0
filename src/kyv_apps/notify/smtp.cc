/*
 * Delivers one plain-text mail over SMTP and maps the TLS mode to and from its config word. The
 * sending function checks the addresses, connects, then drives a session object through greeting,
 * EHLO, optional STARTTLS, optional login, envelope and data; a step that fails before the mail is
 * accepted ends the attempt. The session keeps one receive buffer and one deadline across its
 * plain and TLS phases. Errors carry a retry flag: within a session, timeouts, closed connections
 * and 4xx replies set it, while refused input and other unwanted codes do not.
 */
#include "kyv_apps/notify/smtp.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/record/message.h"
#include "kyv_core/text.h"

namespace kyv_apps::notify::smtp {

namespace net = kyv_core::net;
namespace text = kyv_core::text;
using Clock = std::chrono::steady_clock;

std::string_view tls_name(SmtpTls t) {
  switch (t) {
    case SmtpTls::Starttls: return "starttls";
    case SmtpTls::Tls: return "tls";
    case SmtpTls::None: return "none";
  }
  return "starttls";
}

std::uint16_t default_port(SmtpTls t) {
  switch (t) {
    case SmtpTls::Starttls: return 587;
    case SmtpTls::Tls: return 465;
    case SmtpTls::None: return 25;
  }
  return 587;
}

namespace {

// The next code point of valid UTF-8 at i (advanced); U+FFFD for a bad byte.
char32_t next_cp(std::string_view s, std::size_t& i) {
  // The caller keeps i below s.size(). The top bits of the lead byte give the length: 0xC3 shifted
  // right by 5 is 6, so two bytes, and C3 A9 becomes 0xE9. A stray or cut-off lead still advances
  // i by one, so loops over the text end.
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Covers the C1 range as well as ASCII controls and DEL; CR and LF fall under the first test.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The second member is the retry flag: false here, true for the transient errors below.
SendError fatal(std::string m) { return SendError{std::move(m), false}; }
SendError transient(std::string m) { return SendError{std::move(m), true}; }

struct Reply {
  std::vector<std::string> lines;
  std::uint16_t code = 0;
};

// One SMTP conversation. It owns the socket, first as a plain stream and after wrap as a TLS one;
// when wrap fails neither is left, so the session must not be used again.
class Session {
 public:
  Session(std::string host, net::TcpStream tcp, Clock::time_point deadline, std::chrono::nanoseconds limit,
          std::chrono::nanoseconds io)
      : host_(std::move(host)), tcp_(std::move(tcp)), deadline_(deadline), limit_(limit), io_(io) {
    // Taken once and kept after wrap, because the socket timeouts are set on the descriptor
    // whichever stream is in use.
    fd_ = tcp_->fd();
  }

  std::expected<void, SendError> wrap(const net::TlsConfigPtr& config) {
    auto t = net::tls(config, host_, std::move(*tcp_));
    tcp_.reset();
    if (!t) return std::unexpected(t.error());
    tls_.emplace(std::move(*t));
    return {};
  }

  std::expected<void, SendError> send(std::string_view bytes) {
    if (auto e = arm(SO_SNDTIMEO); !e) return e;
    auto w = net::write_all(stream(), bytes);
    if (w) w = stream().flush();
    if (!w) return std::unexpected(io_failure(w.error()));
    return {};
  }

  // Adds the line end itself, so the command must hold no CR or LF. The label replaces the command
  // in error texts, which keeps encoded credentials out of them.
  std::expected<Reply, SendError> cmd(std::string_view command, std::initializer_list<std::uint16_t> want,
                                      std::optional<std::string_view> label = std::nullopt) {
    if (auto s = send(std::string(command) + "\r\n"); !s) return std::unexpected(s.error());
    return expect(want, label ? *label : command);
  }

  // Collects a whole reply, which may span lines: "250-host" then "250 AUTH PLAIN" gives two
  // texts, and the code is that of the last line.
  std::expected<Reply, SendError> expect(std::initializer_list<std::uint16_t> want, std::string_view label) {
    Reply reply;
    while (true) {
      auto line = read_line(label);
      if (!line) return std::unexpected(line.error());
      if (line->size() < 3) return std::unexpected(transient(fmt::format("SMTP {}: a bad reply line", host_)));
      std::string_view digits(line->data(), 3);
      // from_chars accepts no plus sign, so one is taken off first; "+25" reads as 25.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      unsigned code = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
      // Comparing p with the end refuses a partly numeric code such as "25x", where parsing stops
      // early without an error.
      if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || code > 65535) {
        return std::unexpected(transient(fmt::format("SMTP {}: a bad reply line", host_)));
      }
      // A hyphen right after the code announces another line; a space, or nothing, marks the last
      // one.
      bool more = line->size() > 3 && (*line)[3] == '-';
      reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
      // Bounds what a server can make the session store by never ending its reply.
      if (reply.lines.size() > kMaxLines) {
        return std::unexpected(transient(fmt::format("SMTP {}: an overlong reply", host_)));
      }
      if (more) continue;
      reply.code = static_cast<std::uint16_t>(code);
      break;
    }
    if (std::find(want.begin(), want.end(), reply.code) != want.end()) return reply;
    std::string joined;
    for (const auto& l : reply.lines) {
      if (!joined.empty()) joined += ' ';
      joined += l;
    }
    // The first 200 characters, not bytes.
    std::size_t i = 0, n = 0;
    while (i < joined.size() && n < 200) {
      next_cp(joined, i);
      ++n;
    }
    joined.resize(i);
    // Only 4xx asks for a later try: 450 is retried, 550 is not, and neither is a success code
    // that this step did not want.
    bool retry = reply.code >= 400 && reply.code <= 499;
    return std::unexpected(
        SendError{fmt::format("SMTP {}: {}: {} {}", host_, label, reply.code, joined), retry});
  }

  // True when bytes arrived beyond the last line consumed.
  bool pending() const { return !buf_.empty(); }

 private:
  net::Stream& stream() { return tls_ ? static_cast<net::Stream&>(*tls_) : static_cast<net::Stream&>(*tcp_); }

  // Each read and write has the socket limit, cut to what is left of the
  // session's.
  std::expected<void, SendError> arm(int which) {
    auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) {
      return std::unexpected(transient(
          fmt::format("SMTP {}: no answer within {}", host_, kyv_core::error::format_duration(limit_))));
    }
    auto d = std::min<std::chrono::nanoseconds>(io_, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    // A zero timeval would switch the socket timeout off, so the limit is never below one
    // millisecond.
    auto us = std::max<long long>(1000, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    ::setsockopt(fd_, SOL_SOCKET, which, &tv, sizeof tv);
    return {};
  }

  // `waiting_for`: the reply a read waited for ("greeting", a command),
  // named when the socket's limit ran out; none for a write.
  SendError io_failure(const kyv_core::error::IoError& e, std::optional<std::string_view> waiting_for = std::nullopt) {
    // Tested first because arm may have shortened the socket timeout to the session's remainder;
    // the error then names the session limit.
    if (Clock::now() >= deadline_) {
      return transient(
          fmt::format("SMTP {}: no answer within {}", host_, kyv_core::error::format_duration(limit_)));
    }
    using kyv_core::error::IoKind;
    if (waiting_for && (e.kind == IoKind::WouldBlock || e.kind == IoKind::TimedOut)) {
      const std::string io = kyv_core::error::format_duration(io_);
      if (*waiting_for == "greeting") return transient(fmt::format("SMTP {}: no greeting within {}", host_, io));
      return transient(fmt::format("SMTP {}: no reply to {} within {}", host_, *waiting_for, io));
    }
    return transient(fmt::format("SMTP {}: {}", host_, e.text));
  }

  // One read may bring several lines or part of one. The first complete line is returned without
  // its CR LF and the rest stays in buf_ for the next call.
  std::expected<std::string, SendError> read_line(std::string_view waiting_for) {
    while (true) {
      auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        std::string line = text::lossy_utf8(std::string_view(buf_).substr(0, at));
        buf_.erase(0, at + 2);
        return line;
      }
      // Checked before reading on, so an unfinished line grows the buffer to at most kMaxLine plus
      // one chunk.
      if (buf_.size() > kMaxLine) {
        return std::unexpected(transient(fmt::format("SMTP {}: an overlong reply line", host_)));
      }
      // Armed again for each read, so a server that trickles single bytes still runs into the
      // session deadline.
      if (auto e = arm(SO_RCVTIMEO); !e) return std::unexpected(e.error());
      char chunk[1024];
      auto n = stream().read(chunk, sizeof chunk);
      if (!n) return std::unexpected(io_failure(n.error(), waiting_for));
      if (*n == 0) return std::unexpected(transient(fmt::format("SMTP {}: the server closed the connection", host_)));
      buf_.append(chunk, *n);
    }
  }

  std::string host_;
  std::optional<net::TcpStream> tcp_;
  std::optional<net::TlsStream> tls_;
  int fd_ = -1;
  // Received bytes not yet returned as lines; wrap does not clear them.
  std::string buf_;
  // On the steady clock, so a change of the system time does not move it.
  Clock::time_point deadline_;
  std::chrono::nanoseconds limit_;
  std::chrono::nanoseconds io_;
};

std::string b64(std::string_view s) { return text::base64_encode(s, false, true); }

// Empty for a blank line, which auth_mechs uses as its stop sign.
std::string first_word(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  std::size_t j = i;
  while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
  return std::string(line.substr(i, j - i));
}

}  // namespace

// Requires exactly one '@' with text on both sides, so "a@b" passes and "a@b@c" does not. The
// address later goes unescaped into MAIL FROM, RCPT TO and the headers, hence the ban on controls,
// spaces, brackets and separators; non-ASCII letters pass.
std::expected<void, SendError> check_address(std::string_view a) {
  auto refuse = [&] { return std::unexpected(fatal(fmt::format("{} is not an email address", text::quote(a)))); };
  if (a.size() > 254) return refuse();
  auto at = a.find('@');
  if (at == std::string_view::npos || at == 0) return refuse();
  auto rest = a.substr(at + 1);
  if (rest.empty() || rest.find('@') != std::string_view::npos) return refuse();
  for (std::size_t i = 0; i < a.size();) {
    char32_t c = next_cp(a, i);
    if (is_control(c) || is_unicode_space(c)) return refuse();
    switch (c) {
      case '<': case '>': case ',': case ';': case '"': case '(': case ')': case '[': case ']': case '\\':
        return refuse();
      default: break;
    }
  }
  return {};
}

// Only the first word of a line counts, in any letter case.
bool ehlo_has(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(),
                     [](const std::string& l) { return text::iequals_ascii(first_word(l), "STARTTLS"); });
}

// "AUTH PLAIN login" yields PLAIN and LOGIN, upper-cased so that send can compare exactly.
// "AUTH=PLAIN" is a single word and does not match.
std::vector<std::string> auth_mechs(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string_view rest = l;
    std::string w = first_word(rest);
    if (!text::iequals_ascii(w, "AUTH")) continue;
    // Only whitespace precedes the word, so find hits the word itself and the cut lands just after
    // it.
    rest.remove_prefix(rest.find(w) + w.size());
    while (true) {
      std::string m = first_word(rest);
      if (m.empty()) break;
      rest.remove_prefix(rest.find(m) + m.size());
      std::string up;
      for (char c : m) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.push_back(std::move(up));
    }
  }
  return out;
}

std::string rfc2822(std::uint64_t secs) {
  // Starts at Thursday because day 0, 1 January 1970, was one.
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t days = static_cast<std::int64_t>(secs / 86400);
  std::uint64_t sod = secs % 86400;
  // Days to the civil date (proleptic Gregorian).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[days % 7], d, kMonths[m - 1], y, sod / 3600,
                     (sod / 60) % 60, sod % 60);
}

// Builds headers and body including the closing dot line. Addresses and message id are written as
// they are; send has checked the addresses by then.
std::string message(const Request& r) {
  std::string out;
  out += fmt::format("From: {}\r\n", r.from);
  std::string to;
  for (const auto& t : r.to) {
    if (!to.empty()) to += ", ";
    to += t;
  }
  out += fmt::format("To: {}\r\n", to);
  std::string subject;
  bool ascii = true;
  for (std::size_t i = 0; i < r.subject.size();) {
    std::size_t from = i;
    char32_t c = next_cp(r.subject, i);
    // A line break in the subject would start a new header, so "a\nb" becomes "a b".
    if (is_control(c)) {
      subject += ' ';
      continue;
    }
    if (c >= 0x80) ascii = false;
    subject.append(r.subject, from, i - from);
  }
  // Headers are kept ASCII: a subject with any code point from 0x80 up is sent as a base64 encoded
  // word.
  if (!ascii) subject = "=?utf-8?B?" + b64(subject) + "?=";
  out += fmt::format("Subject: {}\r\n", subject);
  out += fmt::format("Date: {}\r\n", rfc2822(r.date));
  out += fmt::format("Message-ID: <{}>\r\n", r.message_id);
  out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
         "Auto-Submitted: auto-generated\r\n\r\n";
  // CR LF, a lone LF and a lone CR each end a line: no bare CR or LF ever
  // reaches the server, where a lone CR could end the data early.
  std::string current;
  auto flush = [&] {
    // A line holding only a dot ends the data, so a leading dot is doubled; the receiving server
    // takes one off again.
    if (!current.empty() && current.front() == '.') out += '.';
    out += current;
    out += "\r\n";
    current.clear();
  };
  const std::string& b = r.body;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\r') {
      if (i + 1 < b.size() && b[i + 1] == '\n') ++i;
      flush();
    } else if (b[i] == '\n') {
      flush();
    } else {
      current += b[i];
    }
  }
  // Ends the last line even without a line break in the body, so the closing dot stands on its own
  // line.
  flush();
  out += ".\r\n";
  return out;
}

std::expected<void, SendError> send(const Options& o, const Request& r) {
  if (auto c = check_address(r.from); !c) return c;
  if (r.to.empty()) return std::unexpected(fatal("no recipients"));
  for (const auto& t : r.to) {
    if (auto c = check_address(t); !c) return c;
  }
  // Set before connecting, so time spent on the connection counts against the session.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(o.session_limit);
  auto tcp = net::connect(r.host, r.port, o.allow_private, o.dialer);
  if (!tcp) return std::unexpected(tcp.error());
  net::TlsConfigPtr config = o.tls ? o.tls : net::operator_tls();
  Session s(r.host, std::move(*tcp), deadline, o.session_limit, o.dialer.io_timeout);
  // In this mode the server speaks TLS from the first byte, so the handshake comes before the
  // greeting is read.
  if (r.tls == SmtpTls::Tls) {
    if (auto w = s.wrap(config); !w) return w;
  }
  if (auto g = s.expect({220}, "greeting"); !g) return std::unexpected(g.error());
  auto ehlo = s.cmd("EHLO kyv", {250});
  if (!ehlo) return std::unexpected(ehlo.error());
  if (r.tls == SmtpTls::Starttls) {
    // Stops here instead of carrying on in plain text.
    if (!ehlo_has(ehlo->lines)) {
      return std::unexpected(fatal(fmt::format("SMTP {}: the server does not offer STARTTLS", r.host)));
    }
    if (auto st = s.cmd("STARTTLS", {220}); !st) return std::unexpected(st.error());
    // Such bytes came unencrypted, yet would be read from the buffer as if they were replies
    // inside TLS.
    if (s.pending()) return std::unexpected(fatal(fmt::format("SMTP {}: data after STARTTLS's reply", r.host)));
    if (auto w = s.wrap(config); !w) return w;
    // What the server announced before TLS no longer counts; the AUTH list below comes from this
    // second reply.
    ehlo = s.cmd("EHLO kyv", {250});
    if (!ehlo) return std::unexpected(ehlo.error());
  }
  // Without both a name and a password the mail is sent with no login.
  if (r.username && r.password) {
    if (r.tls == SmtpTls::None) {
      return std::unexpected(fatal(
          fmt::format("SMTP {}: refusing to send a password without TLS (use starttls or tls)", r.host)));
    }
    auto mechs = auth_mechs(ehlo->lines);
    auto has = [&](std::string_view m) { return std::find(mechs.begin(), mechs.end(), m) != mechs.end(); };
    if (has("PLAIN")) {
      // The layout is an empty authorization identity, NUL, user, NUL, password. The NULs are
      // built by count because a "\0" literal would convert to an empty string.
      std::string token = b64(std::string(1, '\0') + *r.username + std::string(1, '\0') + *r.password);
      if (auto a = s.cmd("AUTH PLAIN " + token, {235}, "AUTH PLAIN"); !a) return std::unexpected(a.error());
    } else if (has("LOGIN")) {
      if (auto a = s.cmd("AUTH LOGIN", {334}); !a) return std::unexpected(a.error());
      if (auto a = s.cmd(b64(*r.username), {334}, "AUTH LOGIN user"); !a) return std::unexpected(a.error());
      if (auto a = s.cmd(b64(*r.password), {235}, "AUTH LOGIN password"); !a) return std::unexpected(a.error());
    } else {
      return std::unexpected(
          fatal(fmt::format("SMTP {}: no supported AUTH mechanism (PLAIN, LOGIN) offered", r.host)));
    }
  }
  if (auto m = s.cmd(fmt::format("MAIL FROM:<{}>", r.from), {250}); !m) return std::unexpected(m.error());
  // One refused recipient ends the attempt before DATA, so no recipient gets the mail.
  for (const auto& t : r.to) {
    if (auto m = s.cmd(fmt::format("RCPT TO:<{}>", t), {250, 251}); !m) return std::unexpected(m.error());
  }
  if (auto d = s.cmd("DATA", {354}); !d) return std::unexpected(d.error());
  // The text already ends with its dot line, so it goes through send rather than cmd, which would
  // add another CR LF.
  if (auto w = s.send(message(r)); !w) return w;
  if (auto a = s.expect({250}, "message"); !a) return std::unexpected(a.error());
  (void)s.cmd("QUIT", {221});
  // The 250 above already accepted the mail, so QUIT's result is dropped; reporting a failure
  // could lead to a second delivery.
  return {};
}

}  // namespace kyv_apps::notify::smtp

namespace kyv_core::record {

using kyv_apps::notify::smtp::SmtpTls;

// Takes a bare word or a map with that word as its one key and a null value, such as {"tls":
// null}. Words match in lower case only.
SmtpTls Codec<SmtpTls>::read(const Node& n, Reader& r) {
  static const std::vector<std::string_view> kWords = {"starttls", "tls", "none"};
  auto word = [&](const Node& at, const std::string& w) {
    if (w == "starttls") return SmtpTls::Starttls;
    if (w == "tls") return SmtpTls::Tls;
    if (w == "none") return SmtpTls::None;
    r.fail(at, message::unknown_variant(w, kWords));
  };
  if (n.is_string()) return word(n, n.text);
  if (n.is_map() && n.entries.size() == 1 && n.entries[0].key.is_string() && n.entries[0].value.is_null()) {
    return word(n.entries[0].key, n.entries[0].key.text);
  }
  r.invalid_type(n, "string or map");
}

// Uses tls_name, so its words must stay the ones read accepts and the schema lists.
Node Codec<SmtpTls>::write(SmtpTls v) { return Node::string(std::string(kyv_apps::notify::smtp::tls_name(v))); }

Json Codec<SmtpTls>::schema(Schema&) { return Json{{"type", "string"}, {"enum", {"starttls", "tls", "none"}}}; }

}  // namespace kyv_core::record
