/*
 * Opens a websocket on an agent over its TLS stream and serves it as a local pty. terminal and ssh
 * build the path and the target label, then websocket checks the headers, connects, shakes hands
 * and turns a refusal into an Error. RemotePty sends input as binary frames and resizes as JSON
 * text, and maps incoming frames to pty results. Its output and close share closed_: once it is
 * set, output answers exited and close does nothing.
 */
#include "kyv_server/servers/remote.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "kyv_core/client/socket.h"
#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/text.h"

namespace kyv_server::servers::client {

namespace {

namespace ws = kyv_core::client::websocket;
namespace term = server::terminal;
using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::error::IoKind;
using nlohmann::json;

// Bounds the connect, and is the receive timeout put on the socket before a send or a close.
constexpr std::chrono::seconds kLimit{10};

// The agent's mutual-TLS stream under a client websocket.
class TlsConn : public ws::Conn {
 public:
  explicit TlsConn(kyv_core::net::TlsStream s) : s_(std::move(s)) {}
  std::size_t read(char* buf, std::size_t n) override {
    // The stream returns its errors as values; this adapter throws them as Error, the type that
    // websocket and RemotePty catch.
    auto r = s_.read(buf, n);
    if (!r) throw Error(r.error());
    return *r;
  }
  void write_all(std::string_view bytes) override {
    if (auto w = kyv_core::net::write_all(s_, bytes); !w) throw Error(w.error());
  }
  int fd() const override { return s_.fd(); }
  bool pending() const override { return s_.pending(); }

 private:
  kyv_core::net::TlsStream s_;
};

// A line break in a value would start another header in the handshake request, so control
// characters other than tab are refused. The name must be a non-empty HTTP token. The error gives
// the header's name but not its value, which may be a credential.
void check_header(const std::string& name, const std::string& value) {
  const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
  const bool value_ok = std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 32 && c != '\t') || u == 127;
  });
  if (!name_ok || !value_ok) throw Error::invalid(fmt::format("header {}", name));
}

// Takes the message from the JSON body's `message` string, or else the raw body; if that is empty
// once trailing line breaks are cut, a text with the HTTP status stands in. A body that is not
// JSON becomes null, so member() finds nothing in it.
Error refusal(const std::string& server, const ws::Refused& r) {
  const std::string text = kyv_core::text::lossy_utf8(r.body);
  json body = kyv_core::json_parse::parse_or_discarded(text);
  if (body.is_discarded()) body = nullptr;
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::string message = member("message").value_or(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  if (message.empty()) message = fmt::format("server {} refused it (HTTP {})", server, r.status);
  auto forbidden = [&] {
    constexpr std::string_view kPrefix = "forbidden: ";
    // The prefix is cut before the error is made: "forbidden: no access" is passed on as "no
    // access".
    if (message.rfind(kPrefix, 0) == 0) message.erase(0, kPrefix.size());
    return Error::forbidden(message);
  };
  // A code in the body outranks the status: a 403 whose `error` is "not_found" stays a Remote
  // error with that code. The status decides only when there is no such string.
  if (auto code = member("error")) {
    if (*code == "forbidden") return forbidden();
    return Error(kyv_core::error::Remote{*code, message, nullptr});
  }
  if (r.status == 401 || r.status == 403) return forbidden();
  return Error(kyv_core::error::Remote{"server_error", message, nullptr});
}

// A zero SO_RCVTIMEO means wait without limit, so a positive wait below one microsecond is raised
// to one instead of being cut to zero. 1,500 ms becomes 1 s and 500,000 us. A zero `d` is passed
// on as zero, so callers must not use it for a poll.
void blocking_with(int fd, std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero() && d < std::chrono::microseconds(1)) d = std::chrono::microseconds(1);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

RemotePty websocket(const AgentClient& agent, const std::string& path, const wire::Assertion& assertion,
                    const std::optional<std::pair<std::string, std::string>>& extra, std::string target) {
  ws::Headers headers{{"authorization", assertion.header()}};
  if (extra) headers.push_back(*extra);
  // Checked before connecting, so a bad header costs no connection; this covers the extra header
  // too.
  for (const auto& [n, v] : headers) check_header(n, v);
  // Outside the try: connect errors pass through unchanged, and only handshake errors are
  // rewrapped with the server's name.
  auto stream = agent.connect(kLimit);
  std::variant<ws::WebSocket, ws::Refused> out = ws::Refused{};
  try {
    out = ws::WebSocket::handshake(std::make_unique<TlsConn>(std::move(stream)), agent.host_text(), path, headers);
  } catch (const Error& e) {
    throw Error::websocket(fmt::format("server {}: {}", agent.name(), e.message()));
  }
  if (auto* r = std::get_if<ws::Refused>(&out)) throw refusal(agent.name(), *r);
  return RemotePty(std::move(std::get<ws::WebSocket>(out)), std::move(target));
}

std::unique_ptr<term::Pty> terminal(const AgentClient& agent, const wire::Assertion& assertion,
                                    const kyv_core::org::OrgId& org, const term::TermRequest& request) {
  const std::string path = fmt::format("/orgs/{}/api/v1/terminal?{}", org.str(), request.query());
  std::string target = fmt::format("{}:{}", agent.name(), request.instance ? *request.instance : request.app);
  return std::make_unique<RemotePty>(websocket(agent, path, assertion, std::nullopt, std::move(target)));
}

std::unique_ptr<term::Pty> ssh(const AgentClient& agent, const wire::Assertion& assertion,
                               const kyv_core::org::OrgId& org, const server::ssh::SshRequest& request,
                               const std::vector<std::string>& keys) {
  // A fresh request carrying just the instance keeps the caller's other fields out of the agent's
  // query; the keys travel in a header instead.
  server::ssh::SshRequest only;
  only.instance = request.instance;
  const std::string path = fmt::format("/orgs/{}/api/v1/ssh?{}", org.str(), only.query());
  return std::make_unique<RemotePty>(websocket(agent, path, assertion,
                                               std::pair<std::string, std::string>{std::string(server::ssh::kKeysHeader),
                                                                                   server::ssh::keys_header(keys)},
                                               fmt::format("{}:{}", agent.name(), request.instance)));
}

void RemotePty::send(bool binary, std::string_view data) {
  // output leaves its own receive timeout on the socket, perhaps one microsecond, so the full
  // limit is put back before sending.
  blocking_with(socket_.fd(), kLimit);
  try {
    if (binary) {
      socket_.send_binary(data);
    } else {
      socket_.send_text(data);
    }
  } catch (const Error& e) {
    throw Error::websocket(e.message());
  }
}

void RemotePty::input(std::string_view bytes) { send(true, bytes); }

void RemotePty::resize(std::uint16_t cols, std::uint16_t rows) {
  try {
    // The doubled braces are literal ones to fmt: 80 by 24 sends
    // {"cols":80,"rows":24,"type":"resize"}.
    send(false, fmt::format(R"({{"cols":{},"rows":{},"type":"resize"}})", cols, rows));
  } catch (const Error&) {
    // A resize that cannot be sent is dropped; the next read tells.
  }
}

term::PtyOutput RemotePty::output(std::chrono::milliseconds wait) {
  if (closed_) return term::PtyExited{};
  // A wait of 0 asks for a poll, but a zero timeout would block, so it becomes 1000 ns, the
  // smallest value the socket option can hold.
  blocking_with(socket_.fd(), wait.count() == 0 ? std::chrono::nanoseconds(1000) : std::chrono::nanoseconds(wait));
  ws::Message m;
  try {
    m = socket_.read_message();
  } catch (const Error& e) {
    // A timeout only means that nothing came, so the session stays open. After another error the
    // session counts as closed: this call reports the failure and later ones answer exited.
    if (const auto* io = e.cause(); io && (io->kind == IoKind::WouldBlock || io->kind == IoKind::TimedOut)) {
      return term::PtyIdle{};
    }
    closed_ = true;
    return term::PtyFailed{fmt::format("the server's terminal broke: {}", e.message())};
  }
  switch (m.type) {
    case ws::MessageType::Binary:
      return term::PtyData{std::move(m.data)};
    case ws::MessageType::Close:
      closed_ = true;
      return term::PtyExited{};
    case ws::MessageType::Text:
      break;
  }
  // Text frames carry control messages. One that is not an object with a string `type`, or whose
  // type is not handled below, answers idle and leaves the session open.
  json v = kyv_core::json_parse::parse_or_discarded(m.data);
  if (!v.is_object() || !v.contains("type") || !v["type"].is_string()) return term::PtyIdle{};
  const std::string type = v["type"].get<std::string>();
  if (type == "exit") {
    closed_ = true;
    term::PtyExited out;
    // Without an integer `code` the result keeps PtyExited's default.
    if (auto it = v.find("code"); it != v.end() && it->is_number_integer()) {
      out.code = static_cast<std::int32_t>(it->get<std::int64_t>());
    }
    return out;
  }
  if (type == "error") {
    closed_ = true;
    auto it = v.find("message");
    return term::PtyFailed{it != v.end() && it->is_string() ? it->get<std::string>() : std::string("error")};
  }
  if (type == "accepted") return term::PtyControl{std::move(v)};
  return term::PtyIdle{};
}

void RemotePty::close() {
  if (closed_) return;
  // Set before sending, so the session counts as closed even if the close frame cannot be sent.
  closed_ = true;
  blocking_with(socket_.fd(), kLimit);
  try {
    socket_.send_close(1005);
  } catch (const Error&) {
    // The agent is gone already; dropping the connection ends it there.
  }
}

}  // namespace kyv_server::servers::client
