#include "kyv_core/client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "kyv_core/client/connections.h"
#include "kyv_core/client/http.h"
#include "kyv_core/client/socket.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/org/limits.h"
#include "kyv_core/text.h"

namespace kyv_core::client {

namespace {

using error::Error;

std::string excerpt(std::string_view body) { return text::lossy_prefix(body, 200); }

RawResponse to_raw(const http::Response& r, bool at_close) {
  RawResponse out;
  out.status = r.head.status;
  out.body = r.body;
  bool seen_disposition = false;
  for (const auto& h : r.head.headers) {
    if (!at_close && text::iequals_ascii(h.name, "etag")) {
      out.etag = std::string(text::trim(text::lossy_utf8(h.value)));
    } else if (text::iequals_ascii(h.name, "content-disposition")) {
      if (at_close && seen_disposition) continue;
      seen_disposition = true;
      out.names_file = http::names_file(h.value);
    }
  }
  return out;
}

}  // namespace

std::string encode_query(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::filesystem::path Client::default_socket() {
  if (const char* s = std::getenv("INCUS_SOCKET"); s && *s) return s;
  if (const char* d = std::getenv("INCUS_DIR"); d && *d) {
    return std::filesystem::path(d) / "unix.socket";
  }
  return "/var/lib/incus/unix.socket";
}

namespace connections {
std::shared_ptr<Pool> new_pool() { return std::make_shared<Pool>(); }
}  // namespace connections

Client Client::in_project(std::string_view name) const {
  Client c = *this;
  if (name.empty() || name == "default") {
    c.project.reset();
  } else {
    c.project = std::string(name);
  }
  return c;
}

std::string Client::with_project(std::string_view path) const {
  if (!project) return std::string(path);
  char sep = path.find('?') == std::string_view::npos ? '?' : '&';
  return fmt::format("{}{}project={}", path, sep, encode_query(*project));
}

// --- the raw exchange ---

fd::UniqueFd Client::open(Duration deadline) const {
  std::string where = socket.string();
  fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw Error(error::Connect{where, error::IoError::from_errno(errno)});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (where.size() >= sizeof addr.sun_path) {
    throw Error(error::Connect{where, error::IoError::custom(error::IoKind::InvalidInput,
                                                             "path must be shorter than SUN_LEN")});
  }
  std::memcpy(addr.sun_path, where.data(), where.size());
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    throw Error(error::Connect{where, error::IoError::from_errno(errno)});
  }
  if (deadline <= Duration::zero()) {
    throw Error(
        error::IoError::custom(error::IoKind::InvalidInput, "cannot set a 0 duration timeout"));
  }
  socket::set_receive_limit(fd.get(), deadline);
  socket::set_send_limit(fd.get(), deadline);
  return fd;
}

namespace {

// The failure of a send or receive on a connection whose peer closed it
// without reading what was sent: the send failed (EPIPE, ECONNRESET), or a
// receive found the reset a unix socket's peer leaves when it closes with
// bytes unread.
bool unread(const Error& e) {
  const auto* io = e.get<error::Io>();
  return io && (io->error.os_errno == EPIPE || io->error.os_errno == ECONNRESET);
}

}  // namespace

RawResponse Client::raw_bytes(std::string_view method, std::string_view path, std::string_view body,
                              const Headers& headers, Duration deadline) const {
  const std::string full = with_project(path);
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = [&] {
    return Error(error::RequestTimeout{std::string(method), full, deadline});
  };
  // Time limits expiring on a send or receive mean the deadline passed.
  auto classify = [&](const Error& e) -> Error {
    if (auto* io = e.get<error::Io>(); io && socket::is_timeout(io->error)) return timed_out();
    return e;
  };

  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: incus\r\nUser-Agent: {}\r\n", method, full, kUserAgent);
  for (const auto& [name, value] : headers) request += fmt::format("{}: {}\r\n", name, value);
  request += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  request.append(body);
  const bool repeatable = method == "GET" || method == "HEAD";
  const bool head_request = method == "HEAD";

  // One try on the connection: the answer, or nothing when a pooled
  // connection failed in a way that lets the request go again on a new one.
  // `keep` says whether the answer left the connection ready for another.
  auto attempt = [&](int fd, bool pooled, bool& keep) -> std::optional<RawResponse> {
    socket::Interrupt::Watch watch(interrupt.get(), fd);
    auto again = [&] { return pooled && !(interrupt && interrupt->raised()); };
    try {
      if (pooled) socket::set_send_limit(fd, deadline);
      socket::write_all(fd, request);
    } catch (const Error& e) {
      if (again() && unread(e)) return std::nullopt;
      throw classify(e);
    }
    std::string received;
    received.reserve(8 * 1024);
    char chunk[16 * 1024];
    for (;;) {
      auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed >= deadline) throw timed_out();
      std::size_t n;
      try {
        socket::set_receive_limit(fd, deadline - elapsed);
        n = socket::receive(fd, chunk, sizeof chunk);
      } catch (const Error& e) {
        if (received.empty() && again() && unread(e)) return std::nullopt;
        throw classify(e);
      }
      if (n == 0) {
        // Closed after reading the request: only a request that does
        // nothing twice may go again.
        if (received.empty() && again() && repeatable) return std::nullopt;
        if (auto r = http::complete_response(received, head_request)) return to_raw(*r, false);
        if (auto r = http::eof_body(received)) return to_raw(*r, true);
        throw Error::protocol(fmt::format("truncated response to {} {}", method, full));
      }
      received.append(chunk, n);
      if (auto r = http::complete_response(received, head_request)) {
        keep = r->size == received.size() && r->head.status != 101 && http::keeps_alive(r->head);
        return to_raw(*r, false);
      }
    }
  };

  const std::string where = socket.string();
  // A deadline that open refuses is refused as open does, pool or not.
  fd::UniqueFd fd = pool && deadline > Duration::zero() ? pool->take(where) : fd::UniqueFd();
  bool pooled = static_cast<bool>(fd);
  if (!pooled) fd = open(deadline);
  for (;;) {
    bool keep = false;
    std::optional<RawResponse> answer = attempt(fd.get(), pooled, keep);
    if (answer) {
      if (keep && pool) pool->give(where, std::move(fd));
      return std::move(*answer);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= deadline) throw timed_out();
    fd = open(deadline - elapsed);
    pooled = false;
  }
}

// --- requests and responses ---

namespace {

// The answer of an exchange read as an envelope, as request_etag gives it.
Reply reply_of(const Client& client, std::string_view method, std::string_view path, const Json* body,
               const RawResponse& raw) {
  Envelope env;
  try {
    env = Envelope::parse(raw.body);
  } catch (const Error& e) {
    throw Error::protocol(fmt::format("{} {}: HTTP {}, undecodable body ({}): {}", method, path,
                                      raw.status, e.message(), excerpt(raw.body)));
  }
  if (env.type == "error" || raw.status >= 400) {
    org::limits::Request request;
    if (body) request = org::limits::Request{std::string(path), *body};
    if (auto quota = org::limits::translate(client, env.error, body ? &request : nullptr)) {
      throw *quota;
    }
    std::string message =
        env.error.empty() ? fmt::format("HTTP {}", raw.status) : std::move(env.error);
    throw Error(error::Api{std::string(method), std::string(path), raw.status, message});
  }
  Reply reply;
  reply.metadata = std::move(env.metadata);
  if (env.type == "async") {
    reply.async = true;
    reply.operation = std::move(env.operation);
  }
  return reply;
}

// An envelope read as events: its metadata's are handed on, and the rest
// is looked at only as far as telling whether reply_of would read it
// otherwise (an envelope written as an array, a text member that is no
// text, an error).
class EnvelopeEvents final : public json_parse::Events {
 public:
  explicit EnvelopeEvents(json_parse::Events& metadata) : metadata_(metadata) {}
  // The envelope was a plain answer: the metadata handed on is all of it.
  bool plain() const { return type_ != "error"; }

  void restart() override {}
  bool null() override { return scalar() && (!forwarding() || metadata_.null()); }
  bool boolean(bool v) override { return scalar() && (!forwarding() || metadata_.boolean(v)); }
  bool number_integer(number_integer_t v) override {
    return scalar() && (!forwarding() || metadata_.number_integer(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar() && (!forwarding() || metadata_.number_unsigned(v));
  }
  bool number_float(number_float_t v, const string_t& s) override {
    return scalar() && (!forwarding() || metadata_.number_float(v, s));
  }
  bool string(string_t& v) override {
    if (depth_ == 0) return false;
    if (depth_ == 1 && member_ == Member::Type) type_ = v;
    if (depth_ == 1 && member_ == Member::Text) return true;
    return !forwarding() || metadata_.string(v);
  }
  bool start_object(std::size_t n) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return open() && (!forwarding() || metadata_.start_object(n));
  }
  bool start_array(std::size_t n) override { return depth_ > 0 && open() && (!forwarding() || metadata_.start_array(n)); }
  bool end_object() override { return close() && (!forwarding() || metadata_.end_object()); }
  bool end_array() override { return close() && (!forwarding() || metadata_.end_array()); }
  bool key(string_t& k) override {
    if (depth_ > 1) return !forwarding() || metadata_.key(k);
    member_ = k == "metadata" ? Member::Metadata
              : k == "type"   ? Member::Type
              : k == "error" || k == "operation" ? Member::Text
                                                  : Member::Other;
    // A repeated member counts once, as the tree keeps it: the last.
    if (member_ == Member::Type) type_.clear();
    if (member_ == Member::Metadata && std::exchange(seen_metadata_, true)) metadata_.restart();
    return true;
  }

 private:
  enum class Member { Other, Type, Text, Metadata };
  // Inside the metadata: the envelope's own members are at depth 1.
  bool forwarding() const { return member_ == Member::Metadata && depth_ >= 1; }
  // A value that is no container nor text: no envelope, and no text member.
  bool scalar() const { return depth_ > 1 || (depth_ == 1 && member_ != Member::Type && member_ != Member::Text); }
  bool open() {
    if (depth_ == 1 && (member_ == Member::Type || member_ == Member::Text)) return false;
    ++depth_;
    return true;
  }
  // The envelope's own end is not handed on.
  bool close() {
    if (--depth_ == 0) member_ = Member::Other;
    return true;
  }

  json_parse::Events& metadata_;
  std::size_t depth_ = 0;
  Member member_ = Member::Other;
  bool seen_metadata_ = false;
  std::string type_;
};

}  // namespace

std::pair<Reply, std::optional<std::string>> Client::request_etag(std::string_view method,
                                                                  std::string_view path,
                                                                  const Json* body,
                                                                  const std::string* if_match,
                                                                  Duration deadline) const {
  Headers headers;
  std::string payload;
  if (body) {
    payload = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    headers.emplace_back("Content-Type", "application/json");
  }
  if (if_match) headers.emplace_back("If-Match", *if_match);
  RawResponse raw = raw_bytes(method, path, payload, headers, deadline);
  return {reply_of(*this, method, path, body, raw), std::move(raw.etag)};
}

void Client::get_events(std::string_view path, json_parse::Events& metadata) const {
  RawResponse raw = raw_bytes("GET", path, {}, {}, request_timeout);
  if (raw.status < 400) {
    EnvelopeEvents envelope(metadata);
    if (json_parse::read_events(raw.body, envelope) && envelope.plain()) return;
  }
  metadata.restart();
  json_parse::replay(reply_of(*this, "GET", path, nullptr, raw).metadata, metadata);
}

Json Client::get(std::string_view path) const {
  return request_etag("GET", path, nullptr, nullptr, request_timeout).first.metadata;
}

std::optional<Json> Client::get_opt(std::string_view path) const {
  try {
    return get(path);
  } catch (const Error& e) {
    if (e.is_not_found()) return std::nullopt;
    throw;
  }
}

std::string Client::get_raw(std::string_view path) const {
  RawResponse raw = raw_bytes("GET", path, {}, {}, request_timeout);
  if (raw.status != 200) {
    throw Error(error::Api{"GET", std::string(path), raw.status, excerpt(raw.body)});
  }
  return std::move(raw.body);
}

namespace {

std::optional<std::string> version_of(const Json& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto env = meta.find("environment");
  if (env == meta.end() || !env->is_object()) return std::nullopt;
  auto v = env->find("server_version");
  if (v == env->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::optional<std::string> Client::server_version() const { return version_of(get("/1.0")); }

std::optional<std::string> Client::oci_unsupported() const {
  Json meta;
  try {
    meta = get("/1.0");
  } catch (const Error&) {
    return std::nullopt;  // only asked to warn
  }
  if (!meta.is_object()) return std::nullopt;
  auto ext = meta.find("api_extensions");
  if (ext == meta.end() || !ext->is_array()) return std::nullopt;
  for (const auto& e : *ext) {
    if (e.is_string() && e.get<std::string>() == "instance_oci") return std::nullopt;
  }
  return fmt::format(
      "incus {} is too old for OCI images (`docker:`, `ghcr:`, `registry:`), which need incus "
      "6.3 or later; on Ubuntu 24.04 the distro package is 6.0, so install incus from the "
      "Zabbly stable repository instead (the install guide, step 1: incus)",
      version_of(meta).value_or("this version"));
}

}  // namespace kyv_core::client
