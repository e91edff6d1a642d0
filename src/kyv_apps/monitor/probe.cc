/*
 * Runs one HTTP check over blocking sockets against a single absolute deadline. http loops over
 * the redirects: it builds the request, gets a connection from dial or connect and hands it to
 * once, which adds TLS when the target needs it. exchange then writes the request and reads until
 * complete recognises a whole answer, the cap is reached or the stream ends, and parse turns the
 * bytes into an HttpAnswer. The time left is worked out again before dialling, the handshake, the
 * write and each read, so slow steps eat into the time of later ones.
 */
#include "kyv_apps/monitor/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "kyv_apps/monitor.h"
#include "kyv_core/client/http.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_apps::monitor::probe {

namespace net = kyv_core::net;
namespace hp = kyv_core::client::http;
using kyv_core::error::IoError;
using kyv_core::error::IoKind;
using kyv_core::text::quote;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kUserAgent = std::string("kyv-monitor/") + KYV_VERSION;

// Time left to the deadline; nothing when none is left; at least 1 ms.
std::optional<std::chrono::milliseconds> remaining(Instant deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  // The cast rounds down, so 0.4 ms left would become 0, and a zero timeval tells the socket to
  // wait without limit.
  return std::max(ms, std::chrono::milliseconds(1));
}

void set_timeout(int fd, int which, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  // The remainder goes to microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  (void)setsockopt(fd, SOL_SOCKET, which, &tv, sizeof tv);
}

// A read or write that outlives the socket's SO_RCVTIMEO or SO_SNDTIMEO fails with EAGAIN, so
// WouldBlock means a timeout here as well.
bool timed_out(const IoError& e) { return e.kind == IoKind::WouldBlock || e.kind == IoKind::TimedOut; }

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Searches for the word anywhere in the value, so "gzip, chunked" counts too. A value that is not
// UTF-8 counts as not chunked.
bool chunked(const hp::Head& head) {
  const auto* te = head.find("transfer-encoding");
  if (!te || !kyv_core::text::is_utf8(te->value)) return false;
  return lower(kyv_core::text::trim(te->value)).find("chunked") != std::string::npos;
}

// Asks the kernel which address the socket is connected to, for connect to check. Empty when the
// call fails or the family is neither IPv4 nor IPv6.
std::optional<net::IpAddr> peer_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  } else {
    return std::nullopt;
  }
  return net::parse_ip(buf);
}

// Writes the request and reads the answer over either kind of stream.
std::expected<HttpAnswer, std::string> exchange(net::Stream& s, int fd, const std::string& host,
                                                std::string_view request, bool head_request, Instant deadline) {
  auto left = remaining(deadline);
  if (!left) return std::unexpected("timed out");
  // Set once for the whole write; the receive timeout is renewed before each read, because every
  // read leaves less time.
  set_timeout(fd, SO_SNDTIMEO, *left);
  auto io_text = [&](const IoError& e) {
    if (timed_out(e)) return fmt::format("{}: timed out waiting for an answer", host);
    return fmt::format("{}: {}", host, e.text);
  };
  if (auto w = net::write_all(s, request); !w) return std::unexpected(io_text(w.error()));
  std::string buf;
  char chunk[kReadChunk];
  while (true) {
    left = remaining(deadline);
    if (!left) return std::unexpected(fmt::format("{}: timed out waiting for an answer", host));
    set_timeout(fd, SO_RCVTIMEO, *left);
    auto n = s.read(chunk, sizeof chunk);
    if (!n) {
      // Once the header block is in, a failed read or a timeout ends the body early instead of
      // failing the check: the status is already known.
      if (buf.size() >= 4 && buf.find("\r\n\r\n") != std::string::npos) break;
      // A stream that breaks off after some bytes is treated like a normal close, and parse
      // decides whether they are enough.
      if (n.error().kind == IoKind::UnexpectedEof && !buf.empty()) break;
      return std::unexpected(io_text(n.error()));
    }
    if (*n == 0) {
      if (buf.empty()) return std::unexpected(fmt::format("{}: closed the connection without answering", host));
      break;
    }
    buf.append(chunk, *n);
    // The size is tested after the append, so buf may pass kReadCap by less than one chunk.
    // complete looks at the whole buffer each time, since the end of the header may be split
    // between two reads.
    if (buf.size() >= kReadCap || complete(buf)) break;
  }
  return parse(buf, head_request);
}

// One request and its answer.
std::expected<HttpAnswer, std::string> once(net::TcpStream tcp, const net::Target& target, const HttpProbe& probe,
                                            std::string_view request, Instant deadline) {
  bool head_request = probe.method == "HEAD";
  (void)probe;
  if (!target.tls) {
    int fd = tcp.fd();
    return exchange(tcp, fd, target.host, request, head_request, deadline);
  }
  // Without a configuration of its own the probe uses the operator's.
  auto config = probe.tls ? probe.tls : net::operator_tls();
  auto tls = net::tls(config, target.host, std::move(tcp));
  if (!tls) return std::unexpected(tls.error().message);
  int fd = tls->fd();
  auto left = remaining(deadline);
  if (!left) return std::unexpected("timed out");
  // Both directions need the limit, as a handshake reads and writes.
  set_timeout(fd, SO_RCVTIMEO, *left);
  set_timeout(fd, SO_SNDTIMEO, *left);
  // Completes the handshake before any request byte, so its failures get a message of their own
  // and the certificate can be read next.
  if (auto hs = tls->flush(); !hs) {
    if (timed_out(hs.error())) return std::unexpected(fmt::format("{}: timed out in the TLS handshake", target.host));
    return std::unexpected(fmt::format("TLS to {}: {}", target.host, hs.error().text));
  }
  std::optional<std::int64_t> not_after;
  // The expiry is taken before the exchange but is attached only to a successful answer. A
  // certificate that cannot be decoded leaves it empty without failing the check.
  if (auto der = tls->peer_certificate_der(); !der.empty()) not_after = cert_not_after(der);
  auto answer = exchange(*tls, fd, target.host, request, head_request, deadline);
  if (answer) answer->cert_not_after = not_after;
  return answer;
}

// A colon would end the name early, and a CR or LF would end the line and begin another header.
bool bad_header_name(std::string_view n) { return n.find_first_of(":\r\n") != std::string_view::npos; }
bool bad_header_value(std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; }

// Scheme, host and port must all match, so a redirect from http to https on the same host is
// already another origin.
bool same_origin(const net::Target& a, const net::Target& b) {
  return a.tls == b.tls && a.host == b.host && a.port == b.port;
}

}  // namespace

std::expected<net::TcpStream, std::string> dial(const net::SocketAddr& addr, Instant deadline,
                                                const net::Dialer& dialer) {
  auto left = remaining(deadline);
  if (!left) return std::unexpected("timed out");
  auto connector = dialer.connector ? dialer.connector : net::system_connector();
  auto s = connector(addr, *left);
  if (!s) {
    // The connector reports failures as text, so a timeout is recognised by comparing with the
    // texts IoError gives for these two errno values. They are built once, on the first failure.
    static const std::string kTimedOut = IoError::from_errno(ETIMEDOUT).text;
    static const std::string kWouldBlock = IoError::from_errno(EAGAIN).text;
    if (s.error() == kTimedOut || s.error() == kWouldBlock) return std::unexpected("timed out connecting");
    return std::unexpected(s.error());
  }
  // Sends small writes at once instead of holding them back to be merged.
  int one = 1;
  (void)setsockopt(s->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return net::TcpStream(std::move(*s));
}

std::expected<net::TcpStream, std::string> connect(const std::string& host, std::uint16_t port, bool allow_private,
                                                   Instant deadline, const net::Dialer& dialer) {
  auto addrs = net::resolve(host, port, allow_private, dialer);
  if (!addrs) return std::unexpected(addrs.error().message);
  // Keeps the failure of the latest address tried; it is the one reported when none of them
  // connects.
  std::string last;
  for (const auto& addr : *addrs) {
    auto s = dial(addr, deadline, dialer);
    if (!s) {
      last = s.error();
      continue;
    }
    auto peer = peer_of(s->fd());
    if (!peer) return std::unexpected(fmt::format("{}: {}", host, IoError::from_errno(errno).text));
    // The check on the resolved addresses does not cover where the connector really ended up, so
    // the peer is tested too. A refusal ends the call; the remaining addresses are not tried.
    if (auto refusal = net::check_ip(*peer, allow_private)) {
      return std::unexpected(fmt::format("refusing {}: {}", host, *refusal));
    }
    return s;
  }
  return std::unexpected(fmt::format("cannot connect to {}:{}: {}", host, port, last));
}

std::expected<HttpAnswer, std::string> http(const HttpProbe& probe) {
  auto start = Clock::now();
  // Fixed once, before the loop: the redirects share the probe's timeout and do not get a fresh
  // one each.
  auto deadline = start + probe.timeout;
  std::string current = probe.url;
  std::optional<net::Target> origin;
  int redirects = 0;
  while (true) {
    auto target = net::parse_url(current);
    if (!target) return std::unexpected(fmt::format("URL: {}", target.error()));
    // The first URL stays the reference for the whole chain, so a redirect back to it gets the
    // extra headers again.
    if (!origin) origin = *target;
    // Extra headers (secrets among them) never leave the first URL's origin.
    bool extra = same_origin(*origin, *target);
    std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept: */*\r\n"
                                      "Connection: close\r\n",
                                      probe.method, target->path, net::host_header(*target), kUserAgent);
    for (const auto& [name, value] : probe.headers) {
      // The headers are checked even when this request leaves them out, so a bad one fails the
      // probe on every path.
      if (bad_header_name(name) || bad_header_value(value)) {
        return std::unexpected(fmt::format("a bad header {}", quote(name)));
      }
      if (extra) request += fmt::format("{}: {}\r\n", name, value);
    }
    request += "\r\n";
    std::expected<net::TcpStream, std::string> tcp = std::unexpected(std::string());
    // The fixed address serves the first request only; a redirect may name another host and goes
    // through connect and its checks.
    if (redirects == 0 && probe.via) {
      tcp = dial(*probe.via, deadline, probe.dialer);
      if (!tcp) {
        return std::unexpected(fmt::format("cannot connect to {}: {}", net::to_string(*probe.via), tcp.error()));
      }
    } else {
      tcp = connect(target->host, target->port, probe.allow_private, deadline, probe.dialer);
      if (!tcp) return std::unexpected(tcp.error());
    }
    auto answer = once(std::move(*tcp), *target, probe, request, deadline);
    if (!answer) return answer;
    answer->url = display_url(current);
    // 304 is in the 3xx range but means "not modified", not "go elsewhere".
    bool redirect = answer->status >= 300 && answer->status <= 399 && answer->status != 304;
    // Reaching the limit is not an error: after five followed redirects, the sixth 3xx answer is
    // returned as it is. The same holds for a redirect without a usable Location.
    if (!redirect || redirects >= kMaxRedirects || !answer->location || !probe.follow) {
      auto took = Clock::now() - start;
      // Measured from the start of the probe, so it includes the earlier redirects, connecting and
      // TLS.
      answer->elapsed = took.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(took)
                                         : std::chrono::milliseconds(0);
      return answer;
    }
    current = join(*target, *answer->location);
    ++redirects;
  }
}

// Lets exchange stop without waiting for the peer to close. False means only "not known to be
// whole": with neither chunked coding nor a Content-Length, reading goes on to the end of the
// stream, the cap or the deadline.
bool complete(std::string_view bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (bytes.size() < 4 || end == std::string_view::npos) return false;
  std::optional<hp::Head> head;
  try {
    head = hp::parse_head(bytes.substr(0, end + 4));
  } catch (const kyv_core::error::Error&) {
    return false;
  }
  if (!head || head->headers.empty()) return false;
  auto body = bytes.substr(end + 4);
  // Five bytes is the length of "0\r\n\r\n", the closing chunk; the size test keeps the header's
  // own end from being counted as part of it.
  if (chunked(*head)) return body.size() >= 5 && bytes.ends_with(std::string_view("0\r\n\r\n"));
  const auto* cl = head->find("content-length");
  if (!cl) return false;
  auto t = kyv_core::text::trim(cl->value);
  // The largest 64-bit number, 18446744073709551615, has 20 digits.
  if (t.empty() || t.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    std::uint64_t next = n * 10 + static_cast<std::uint64_t>(c - '0');
    // If the multiplication or addition wrapped, dividing by ten no longer gives back the old
    // value.
    if (next / 10 != n) return false;
    n = next;
  }
  return body.size() >= n;
}

// Takes whatever exchange collected, which may be cut short. An unfinished header is an error,
// while a short body is kept.
std::expected<HttpAnswer, std::string> parse(std::string_view bytes, bool head_request) {
  std::optional<hp::Head> head;
  try {
    head = hp::parse_head(bytes);
  } catch (const kyv_core::error::Error& e) {
    std::string why = e.message();
    constexpr std::string_view kPrefix = "bad HTTP response: ";
    // The prefix would only repeat what the new message says.
    if (why.starts_with(kPrefix)) why.erase(0, kPrefix.size());
    return std::unexpected(fmt::format("not an HTTP answer: {}", why));
  }
  if (!head) return std::unexpected("an incomplete HTTP answer");
  HttpAnswer a;
  a.status = head->status;
  if (!head_request) {
    auto rest = bytes.substr(head->size);
    a.body = chunked(*head) ? dechunk(rest) : std::string(rest);
    // Cut silently: a longer body is still a good answer, with its first 262144 bytes.
    if (a.body.size() > kBodyKept) a.body.resize(kBodyKept);
  }
  // Treats a header whose value is not UTF-8 as absent, so such bytes do not get into location or
  // the access test.
  auto utf8 = [&](std::string_view name) -> const hp::Header* {
    const auto* h = head->find(name);
    return h && kyv_core::text::is_utf8(h->value) ? h : nullptr;
  };
  // Only a refusal can come from the access gateway; the same headers on another status leave
  // access false.
  if (a.status == 401 || a.status == 403) {
    const auto* www = utf8("www-authenticate");
    a.access = utf8("cf-access-domain") || utf8("cf-access-aud") ||
               (www && kyv_core::text::trim(www->value).find("cloudflare-access-protected-resource") !=
                           std::string_view::npos);
  }
  if (const auto* loc = utf8("location")) a.location = std::string(kyv_core::text::trim(loc->value));
  return a;
}

// Joins the chunks' data: "5;x\r\nhello\r\n0\r\n\r\n" gives "hello". It stops at the first
// malformed size line and returns what it has so far, because the read may have been cut at the
// cap.
std::string dechunk(std::string_view data) {
  std::string out;
  while (data.size() > 1) {
    auto eol = data.find("\r\n");
    if (eol == std::string_view::npos) break;
    auto line = data.substr(0, eol);
    if (!kyv_core::text::is_utf8(line)) break;
    // Drops a chunk extension after the semicolon. Without one, find returns npos and substr takes
    // the whole line.
    line = kyv_core::text::trim(line.substr(0, line.find(';')));
    // Sixteen hex digits are exactly 64 bits, so the loop below cannot overflow size.
    if (line.empty() || line.size() > 16) break;
    std::uint64_t size = 0;
    bool ok = true;
    for (char c : line) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) {
        ok = false;
        break;
      }
      size = size * 16 + static_cast<std::uint64_t>(d);
    }
    if (!ok || size == 0) break;
    auto rest = data.substr(eol + 2);
    // A chunk cut off by the end of the data contributes the part that arrived.
    out.append(rest.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, rest.size()))));
    if (rest.size() < size + 2) break;
    data = rest.substr(static_cast<std::size_t>(size + 2));
  }
  return out;
}

std::string join(const net::Target& current, std::string_view location) {
  location = kyv_core::text::trim(location);
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  std::string_view scheme = current.tls ? "https" : "http";
  std::string authority = net::host_header(current);
  if (location.starts_with("//")) return fmt::format("{}://{}", scheme, location.substr(2));
  if (location.starts_with("/")) return fmt::format("{}://{}{}", scheme, authority, location);
  std::string_view path = current.path;
  // The query goes first, as a slash inside it would be taken for the last one of the path:
  // "/a?x=/b" must shorten to "/".
  path = path.substr(0, path.find('?'));
  path = path.substr(0, path.rfind('/') + 1);
  return fmt::format("{}://{}{}{}", scheme, authority, path, location);
}

// utc selects the form with two-digit years, otherwise the four-digit one is expected:
// "700101000010Z" with utc gives 10. Text that does not parse and times before 1970 give nothing.
std::optional<std::int64_t> asn1_time(std::string_view text, bool utc) {
  // The C functions need a terminating NUL, which a string_view does not promise.
  std::string t(text);
  ASN1_TIME* a = ASN1_TIME_new();
  if (!a) return std::nullopt;
  int ok = utc ? ASN1_UTCTIME_set_string(a, t.c_str()) : ASN1_GENERALIZEDTIME_set_string(a, t.c_str());
  std::optional<std::int64_t> out;
  std::tm tm{};
  if (ok == 1 && ASN1_TIME_to_tm(a, &tm) == 1) {
    std::int64_t secs = timegm(&tm);
    if (secs >= 0) out = secs;
  }
  ASN1_TIME_free(a);
  return out;
}

std::optional<std::int64_t> cert_not_after(std::string_view der) {
  // d2i_X509 moves the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return std::nullopt;
  std::optional<std::int64_t> out;
  std::tm tm{};
  // The time belongs to the certificate and must be read before X509_free.
  if (const ASN1_TIME* t = X509_get0_notAfter(cert); t && ASN1_TIME_to_tm(t, &tm) == 1) {
    std::int64_t secs = timegm(&tm);
    if (secs >= 0) out = secs;
  }
  X509_free(cert);
  return out;
}

}  // namespace kyv_apps::monitor::probe
