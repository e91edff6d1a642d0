/*
 * Talks to a kyv daemon over its unix socket or an http(s) URL, either for one HTTP exchange or to
 * open a websocket. An exchange sends one request, reads until the server closes, removes the
 * body's framing and parses it as JSON. The websocket path dials under the same token rules and
 * hands the stream to the handshake. An exchange returns error statuses to its caller as they are;
 * tool calls and refused handshakes turn them into exceptions through one shared mapping.
 */
#include "kyv_core/json_parse.h"
#include "kyv_server/server/ssh/remote.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/fd.h"
#include "kyv_core/net.h"
#include "kyv_core/text.h"

namespace kyv_server::server::ssh {

using kyv_core::error::Error;
namespace net = kyv_core::net;
namespace text = kyv_core::text;

namespace {

// 16 MiB for a body; read_answer allows 64 KiB more on the wire for the head and the chunk
// framing.
constexpr std::size_t kAnswerLimit = 16u << 20;
constexpr auto kExchange = std::chrono::seconds(60);

// Used for answers that broke off, are too large or cannot be decoded; a failed connect or send is
// reported through Error::invalid instead.
Error io_failure(std::string text) {
  return Error::io(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other, std::move(text)));
}

// The host of "scheme://[userinfo@]host[:port]/...", brackets removed.
std::string host_of(std::string_view url) {
  auto start = url.find("://");
  std::string_view rest = start == std::string_view::npos ? url : url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // "[::1]:8080" gives "::1": the closing bracket is at index 4, so three characters are taken
  // from index 1.
  if (rest.starts_with("[")) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// Dialling and TLS take the bare "::1", while the Host header keeps the brackets that split_base
// leaves in place.
std::string strip_brackets(std::string_view host) {
  while (host.starts_with("[")) host.remove_prefix(1);
  while (host.ends_with("]")) host.remove_suffix(1);
  return std::string(host);
}

// These limits hold for a single read or write and start afresh with the next one; the deadline in
// read_answer covers the answer as a whole.
void set_timeouts(int fd, std::chrono::seconds d) {
  timeval tv{};
  tv.tv_sec = d.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connection to the daemon's unix socket.
kyv_core::fd::UniqueFd connect_socket(const std::filesystem::path& path) {
  kyv_core::fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw Error::last_os_error();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = path.string();
  // The comparison is >= because the path needs a zero byte after it; the zeroed struct supplies
  // that byte as long as one is left over.
  if (p.size() >= sizeof a.sun_path) {
    throw Error::invalid(fmt::format("cannot connect to kyv serve at {}: the path is too long", p));
  }
  std::memcpy(a.sun_path, p.data(), p.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    throw Error::invalid(
        fmt::format("cannot connect to kyv serve at {}: {}", p, kyv_core::error::IoError::from_errno(errno).text));
  }
  return fd;
}

// Decodes a chunked body; none when it is malformed or unfinished.
std::optional<std::string> unchunk(std::string_view in) {
  // For "5;x\r\nhello\r\n0\r\n\r\n" the size text is "5", "hello" is appended, 7 bytes are
  // skipped, and the zero size ends the body. Whatever follows the zero chunk is ignored.
  std::string out;
  while (true) {
    std::size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_text = in.substr(0, in.find_first_of(";\r"));
    std::size_t size = 0;
    auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    // The whole size text must be hexadecimal; an empty one fails too, since from_chars finds no
    // digit in it.
    if (ec != std::errc() || p != size_text.data() + size_text.size()) return std::nullopt;
    in.remove_prefix(eol + 2);
    if (size == 0) return out;
    // The chunk and its closing line break must both be present, and the limit is checked before
    // the body grows.
    if (in.size() < size + 2 || out.size() + size > kAnswerLimit) return std::nullopt;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

// An answer split but not yet parsed as JSON. The head excludes the blank line, and the body has
// its framing removed by the time read_answer returns it.
struct Raw {
  std::uint16_t status = 0;
  std::string head;
  std::string body;
};

// Reads one answer to its end: the server closes after each one.
Raw read_answer(net::Stream& s, std::string_view what, std::chrono::nanoseconds limit) {
  std::string data;
  // Without a deadline a server that sends a byte now and then could hold the caller for as long
  // as it liked, as each read would stay within its own time-out. It is checked between reads, so
  // a read in progress can overrun it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  while (true) {
    if (std::chrono::steady_clock::now() > deadline) throw Error::invalid(fmt::format("{}: timed out", what));
    auto n = s.read(buf, sizeof buf);
    if (!n) {
      // Before the head is complete this counts as a failed request; after it, as an answer that
      // broke off.
      if (data.find("\r\n\r\n") == std::string::npos) throw Error::invalid(fmt::format("{}: {}", what, n.error().text));
      throw io_failure(fmt::format("{}: cannot read the answer: {}", what, n.error().text));
    }
    // Only the server's close ends the loop, not Content-Length, which is why request_text asks
    // for "Connection: close".
    if (*n == 0) break;
    data.append(buf, *n);
    if (data.size() > kAnswerLimit + 65536) throw io_failure(fmt::format("{}: answer too large", what));
  }
  std::size_t end = data.find("\r\n\r\n");
  // "HTTP/1.1 200" is exactly 12 bytes, with the status at offsets 9 to 11, so a shorter answer
  // cannot hold one.
  if (end == std::string::npos || !data.starts_with("HTTP/1.") || data.size() < 12) {
    throw Error::invalid(fmt::format("{}: malformed answer", what));
  }
  Raw r;
  r.head = data.substr(0, end);
  int status = 0;
  auto [p, ec] = std::from_chars(data.data() + 9, data.data() + 12, status);
  // All three characters must be consumed, so a status such as "20 " is refused.
  if (ec != std::errc() || p != data.data() + 12) throw Error::invalid(fmt::format("{}: malformed answer", what));
  r.status = static_cast<std::uint16_t>(status);
  r.body = data.substr(end + 4);
  // Header names ignore case, so the search runs on a lowered copy. The leading line break in the
  // patterns ties a match to the start of a header line. Chunked is tried first because it
  // overrides Content-Length in HTTP.
  std::string lower = text::to_lower_ascii(r.head);
  if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    auto body = unchunk(r.body);
    if (!body) throw io_failure(fmt::format("{}: cannot read the answer", what));
    r.body = std::move(*body);
  } else if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
    // 17 is the length of the line break and "content-length:". When this is the last header, stop
    // is npos and substr simply runs to the end of the head.
    std::size_t start = cl + 17;
    std::size_t stop = lower.find("\r\n", start);
    std::string_view v = text::trim(std::string_view(lower).substr(start, stop - start));
    std::size_t len = 0;
    auto [q, e2] = std::from_chars(v.data(), v.data() + v.size(), len);
    // Fewer bytes than announced mean the connection was cut, so a partial body is refused; bytes
    // beyond the length are dropped below. With neither header, the body is all that came before
    // the close.
    if (e2 != std::errc() || q != v.data() + v.size() || r.body.size() < len) {
      throw io_failure(fmt::format("{}: cannot read the answer", what));
    }
    r.body.resize(len);
  }
  // Checked again because the read loop's limit includes the 64 KiB allowance, which a body could
  // otherwise use up.
  if (r.body.size() > kAnswerLimit) throw io_failure(fmt::format("{}: answer too large", what));
  return r;
}

// The stream may take only part of the bytes, so it loops, then flushes so that nothing of the
// request stays behind while the caller waits for the answer.
void write_all(net::Stream& s, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    auto n = s.write(bytes.data(), bytes.size());
    if (!n) throw Error::invalid(fmt::format("{}: {}", what, n.error().text));
    bytes.remove_prefix(*n);
  }
  if (auto f = s.flush(); !f) throw Error::invalid(fmt::format("{}: {}", what, f.error().text));
}

// Expects its arguments to be fit for a header already; it escapes nothing. An empty but present
// body still gives "Content-Length: 0", which tells the server not to wait for more.
std::string request_text(std::string_view method, std::string_view target, std::string_view host,
                         const std::optional<std::string>& token, const std::optional<std::string>& body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nX-Kyv-Csrf: 1\r\nConnection: close\r\n",
                                method, target, host, kyv_core::client::kUserAgent);
  if (token) out += fmt::format("Authorization: Bearer {}\r\n", *token);
  if (method == "POST") out += "Content-Type: application/json\r\n";
  if (body) out += fmt::format("Content-Length: {}\r\n", body->size());
  out += "\r\n";
  if (body) out += *body;
  return out;
}

// A line break inside the token would end its header and start another, so control characters are
// refused. Tabs and bytes from 0x80 up pass.
bool header_safe(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A body that is not JSON is no error here: it becomes null with is_json false, so the caller can
// look at the status first.
Answer to_answer(Raw raw) {
  Answer a;
  a.status = raw.status;
  a.body = kyv_core::json_parse::parse_or_discarded(raw.body);
  a.is_json = !a.body.is_discarded();
  if (!a.is_json) a.body = nullptr;
  return a;
}

}  // namespace

bool url_is_loopback(std::string_view url) {
  std::string host = text::to_lower_ascii(host_of(url));
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

Base split_base(std::string_view url) {
  Base b;
  std::string_view rest;
  if (url.size() > 7 && url.starts_with("https://")) {
    b.tls = true;
    b.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    b.port = 80;
    rest = url.substr(7);
  } else {
    throw Error::invalid(fmt::format("{}: want an http:// or https:// URL", text::quote(url)));
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  while (path.ends_with("/")) path.remove_suffix(1);
  b.path = std::string(path);
  b.host = std::string(authority);
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < authority.size() &&
      !(colon > 0 && authority[colon - 1] == ']' && !authority.starts_with("["))) {
    std::string_view port_text = authority.substr(colon + 1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Text after the last colon that is no port stays part of the host. For "[::1]" that text is
    // "1]", which does not parse to its end, so the host stays "[::1]" with the scheme's default
    // port; "[::1]:8080" does split.
    if (ec == std::errc() && p == port_text.data() + port_text.size() && port <= 65535) {
      b.host = std::string(authority.substr(0, colon));
      b.port = static_cast<std::uint16_t>(port);
    }
  }
  if (b.host.empty()) throw Error::invalid(fmt::format("{}: no host", text::quote(url)));
  return b;
}

// Makes one error out of a status and a body that may be null or come from another program, hence
// the type check before each text is read. A 502 with a null body becomes a Remote error with code
// "server_error" and message "HTTP 502".
Error answer_error(std::uint16_t status, const nlohmann::json& answer) {
  std::string message = answer.is_object() && answer.contains("message") && answer["message"].is_string()
                            ? answer["message"].get<std::string>()
                            : fmt::format("HTTP {}", status);
  // A daemon's refusal already reads as the error it was ("forbidden: …",
  // "… not found"); rebuilding that error must not say it twice.
  if (status == 401 || status == 403) {
    std::string_view text = message;
    if (text.starts_with("forbidden: ")) text.remove_prefix(std::string_view("forbidden: ").size());
    return Error::forbidden(std::string(text));
  }
  if (status == 404) return Error::not_found_message(std::move(message));
  std::string code = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                         ? answer["error"].get<std::string>()
                         : "server_error";
  nlohmann::json data = answer.is_object() && answer.contains("data") ? answer["data"] : nlohmann::json(nullptr);
  return Error(kyv_core::error::Remote{code, message, data});
}

// Refuses the socket form before anything is sent. call_tool goes to exchange directly and so
// works with both forms.
Answer Remote::http(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body) const {
  if (std::holds_alternative<Socket>(form)) {
    throw Error::invalid("this needs kyv serve's URL: pass --url or set KYV_URL");
  }
  return exchange(method, path, body);
}

Answer Remote::exchange(std::string_view method, std::string_view path,
                        const std::optional<nlohmann::json>& body) const {
  std::optional<std::string> payload;
  // With the default handler, dump throws on a string that is not valid UTF-8; here the bad bytes
  // are replaced and the request still goes out.
  if (body) payload = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A POST without a body gets an empty one, so that its length is announced as 0.
  if (method == "POST" && !payload) payload = std::string();
  if (method != "GET" && method != "POST" && method != "DELETE") {
    throw Error::invalid(fmt::format("unsupported method {}", method));
  }
  // A body passed with GET or DELETE is dropped, not sent.
  if (method != "POST") payload.reset();
  // One value serves twice: as the time-out of single reads and writes and as the deadline for the
  // whole answer.
  const std::chrono::nanoseconds bound = limit.value_or(std::chrono::nanoseconds(kExchange));

  if (const auto* s = std::get_if<Socket>(&form)) {
    std::string what = fmt::format("{} {}", method, path);
    kyv_core::fd::UniqueFd fd = connect_socket(s->path);
    set_timeouts(fd.get(), std::chrono::duration_cast<std::chrono::seconds>(bound));
    net::TcpStream stream(std::move(fd));
    write_all(stream, request_text(method, path, "localhost", std::nullopt, payload), what);
    return to_answer(read_answer(stream, what, bound));
  }

  const auto& u = std::get<Url>(form);
  std::string base = u.url;
  while (base.ends_with("/")) base.pop_back();
  // Used only in error messages; the request line is built from the path that split_base returns.
  std::string target_url = base + std::string(path);
  std::string what = fmt::format("{} {}", method, target_url);
  Base b = split_base(u.url);
  std::optional<std::string> token;
  if (u.token) token = std::string(text::trim(*u.token));
  if (token && !header_safe(*token)) throw Error::invalid("the token is not a valid header value");
  // A bearer token in clear text is only safe on this machine.
  if (token && !b.tls && !url_is_loopback(u.url)) {
    throw Error::invalid(fmt::format(
        "KYV_URL {}: the API token is sent only over https:// (or plain http:// to loopback)", text::quote(u.url)));
  }
  std::string host = strip_brackets(b.host);
  // The daemon's URL is the user's own: loopback and private addresses are
  // where daemons live.
  net::Dialer dialer;
  dialer.io_timeout = bound;
  dialer.connect_timeout = std::chrono::seconds(15);
  auto tcp = net::connect(host, b.port, true, dialer);
  if (!tcp) throw Error::invalid(fmt::format("{}: {}", what, tcp.error().message));
  // The port is left out when it is the scheme's default: https on 443 sends "h", on 8443
  // "h:8443".
  std::string host_header = (b.tls ? b.port == 443 : b.port == 80) ? b.host : fmt::format("{}:{}", b.host, b.port);
  std::string req = request_text(method, b.path + std::string(path), host_header, token, payload);
  if (b.tls) {
    auto tls = net::tls(net::default_tls(), host, std::move(*tcp));
    if (!tls) throw Error::invalid(fmt::format("{}: {}", what, tls.error().message));
    write_all(*tls, req, what);
    return to_answer(read_answer(*tls, what, bound));
  }
  write_all(*tcp, req, what);
  return to_answer(read_answer(*tcp, what, bound));
}

namespace {

namespace ws = kyv_core::client::websocket;

// A stream of the guarded client under a websocket.
template <class S>
class StreamConn : public ws::Conn {
 public:
  explicit StreamConn(S stream) : stream_(std::move(stream)) {}
  // The stream returns its errors as values, while the websocket layer expects exceptions. The I/O
  // error is passed on as it is, so a caller can still tell a time-out from a dropped connection.
  std::size_t read(char* buf, std::size_t n) override {
    auto got = stream_.read(buf, n);
    if (!got) throw Error::io(got.error());
    return *got;
  }
  void write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      auto put = stream_.write(bytes.data(), bytes.size());
      if (!put) throw Error::io(put.error());
      bytes.remove_prefix(*put);
    }
  }
  void flush() override {
    if (auto f = stream_.flush(); !f) throw Error::io(f.error());
  }
  int fd() const override { return stream_.fd(); }
  // A TLS stream can hold decrypted bytes that a poll on its descriptor does not show. Streams
  // without a pending method are found at compile time and report nothing held.
  bool pending() const override {
    if constexpr (requires { stream_.pending(); }) {
      return stream_.pending();
    } else {
      return false;
    }
  }

 private:
  S stream_;
};

// The wording for a refusal whose body is blank; a body with text of its own takes precedence.
std::string_view default_refusal(std::uint16_t status) {
  switch (status) {
    case 401:
      return "the API token was refused (unknown, expired or revoked)";
    case 403:
      return "refused: SSH needs exec in the org (members and up; not viewers, and not read- or deploy-scoped "
             "tokens), from this site";
    case 404:
      return "no SSH here: no such org, or SSH is off on this server (--deny-tools sandbox_exec)";
    default:
      return "the server refused the connection";
  }
}

}  // namespace

// A JSON body is used as it stands, and plain text becomes the message. An empty body does not
// parse, so a bare 401 ends as a forbidden error with the default text about the token.
Error refusal_error(std::uint16_t status, std::string_view body) {
  nlohmann::json value = kyv_core::json_parse::parse_or_discarded(body);
  if (value.is_discarded()) {
    std::string shown(text::trim(text::lossy_utf8(body)));
    value = nlohmann::json{{"message", shown.empty() ? std::string(default_refusal(status)) : shown}};
  }
  return answer_error(status, value);
}

// Returns a socket whose handshake is done, or throws. Connecting and single reads and writes get
// 15 seconds here whatever limit says, as that field applies to exchanges.
ws::WebSocket Remote::websocket(std::string_view path) const {
  constexpr auto kTimeout = std::chrono::seconds(15);
  std::unique_ptr<ws::Conn> conn;
  std::string host_header = "localhost";
  std::string resource(path);
  ws::Headers extra;
  if (const auto* u = std::get_if<Url>(&form)) {
    Base b = split_base(u->url);
    std::optional<std::string> token;
    if (u->token) token = std::string(text::trim(*u->token));
    if (token && !header_safe(*token)) throw Error::invalid("the token is not a valid header value");
    // A bearer token in clear text is only safe on this machine.
    if (token && !b.tls && !url_is_loopback(u->url)) {
      throw Error::invalid(fmt::format(
          "KYV_URL {}: the API token is sent only over https:// (or plain http:// to loopback)", text::quote(u->url)));
    }
    std::string host = strip_brackets(b.host);
    // The daemon's URL is the user's own: loopback and private addresses
    // are where daemons live.
    net::Dialer dialer;
    dialer.connect_timeout = kTimeout;
    dialer.io_timeout = kTimeout;
    // Resolved and checked by the guard first, so that a name that does not
    // resolve says so; then the first address is dialled (and checked again).
    auto addrs = net::resolve(host, b.port, true, dialer);
    if (!addrs) throw Error::invalid(addrs.error().message);
    if (addrs->empty()) throw Error::invalid(fmt::format("{} does not resolve", host));
    // Dialling the numeric address spares a second lookup, which could give a different answer.
    // Other addresses of the name are not tried if this one fails.
    auto tcp = net::connect(net::to_string(addrs->front().ip), b.port, true, dialer);
    if (!tcp) throw Error::invalid(fmt::format("cannot connect to {}: {}", u->url, tcp.error().message));
    // Terminal traffic is many small messages, which the kernel would otherwise hold back to
    // merge. Failure costs only some delay, so it is ignored.
    int one = 1;
    (void)::setsockopt(tcp->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (b.tls) {
      // TLS gets the name from the URL, not the numeric address just dialled, because a
      // certificate is normally issued for the name.
      auto tls = net::tls(net::default_tls(), host, std::move(*tcp));
      if (!tls) throw Error::invalid(fmt::format("TLS: {}", tls.error().message));
      conn = std::make_unique<StreamConn<net::TlsStream>>(std::move(*tls));
    } else {
      conn = std::make_unique<StreamConn<net::TcpStream>>(std::move(*tcp));
    }
    host_header = (b.tls ? b.port == 443 : b.port == 80) ? b.host : fmt::format("{}:{}", b.host, b.port);
    // Keeps a daemon reachable below a path: base "/kyv" and "/x" give "/kyv/x". The socket form
    // has no base path and sends no token.
    resource = b.path + resource;
    if (token) extra.emplace_back("Authorization", fmt::format("Bearer {}", *token));
  } else {
    kyv_core::fd::UniqueFd fd = connect_socket(std::get<Socket>(form).path);
    set_timeouts(fd.get(), kTimeout);
    conn = std::make_unique<ws::FdConn>(std::move(fd));
  }
  conn->set_timeout(kTimeout);
  extra.emplace_back("X-Kyv-Csrf", "1");
  // The handshake takes over the connection. It yields either an open socket or the server's HTTP
  // refusal, whose status and body become the exception.
  auto out = ws::WebSocket::handshake(std::move(conn), host_header, resource, extra);
  if (auto* r = std::get_if<ws::Refused>(&out)) throw refusal_error(r->status, r->body);
  return std::move(std::get<ws::WebSocket>(out));
}

// With an org the path starts with "/orgs/<org>", without one at "/api". The arguments are taken
// by value, so adding the org below leaves the caller's copy alone.
nlohmann::json Remote::call_tool(std::string_view org, std::string_view tool, nlohmann::json arguments) const {
  std::string path = org.empty() ? fmt::format("/api/v1/tools/{}", kyv_core::client::encode_query(tool))
                                 : fmt::format("/orgs/{}/api/v1/tools/{}", kyv_core::client::encode_query(org),
                                               kyv_core::client::encode_query(tool));
  // Over the socket the org travels in the arguments as well.
  if (!org.empty() && std::holds_alternative<Socket>(form) && arguments.is_object()) {
    // Replaces an "org" the caller may have put there, so the path and the arguments agree.
    // Arguments that are not an object are sent unchanged.
    arguments["org"] = std::string(org);
  }
  Answer a = exchange("POST", path, arguments);
  // The status comes before the JSON check, so a proxy's 502 page is reported as "HTTP 502" and
  // not as a body that fails to parse.
  if (a.status != 200) throw answer_error(a.status, a.body);
  // A proxy's or captive portal's page is no result.
  if (!a.is_json) throw io_failure(fmt::format("kyv serve: POST {}: the answer is not JSON", path));
  // A successful answer without a "result" gives null, which the caller cannot tell from a result
  // that is null itself.
  if (!a.body.is_object() || !a.body.contains("result")) return nullptr;
  return a.body["result"];
}

}  // namespace kyv_server::server::ssh
