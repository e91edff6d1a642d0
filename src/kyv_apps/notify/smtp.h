// The e-mail channels' own SMTP client: one connection per message, TLS
// from the start or through STARTTLS, AUTH PLAIN or LOGIN, one plain-text
// message to a list of recipients, then QUIT. No pooling, no pipelining and
// no retry here; the notifier retries what is marked retryable. The
// connection goes through the outbound guard like every webhook.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/net.h"
#include "kyv_core/record.h"

namespace kyv_apps::notify::smtp {

using kyv_core::net::SendError;

enum class SmtpTls { Starttls, Tls, None };

std::string_view tls_name(SmtpTls t);
// 587, 465 or 25.
std::uint16_t default_port(SmtpTls t);

struct Request {
  std::string host;
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string body;
  std::string message_id;  // without angle brackets
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint64_t date = 0;  // seconds since the epoch
  std::uint16_t port = 587;
  SmtpTls tls = SmtpTls::Starttls;
};

// How the client reaches the server.
struct Options {
  kyv_core::net::TlsConfigPtr tls;  // null: operator_tls()
  bool allow_private = false;
  kyv_core::net::Dialer dialer;
  // The whole session, greeting to QUIT: a server that trickles its replies
  // cannot hold a sender longer than this.
  std::chrono::nanoseconds session_limit = std::chrono::seconds(60);
};

inline constexpr std::size_t kMaxLine = 4096;
inline constexpr std::size_t kMaxLines = 100;

// Delivers one message.
std::expected<void, SendError> send(const Options& options, const Request& request);

// The message data, dot-stuffed, ending with the terminating line.
std::string message(const Request& request);
// "Thu, 01 Jan 1970 00:00:00 +0000".
std::string rfc2822(std::uint64_t seconds);
// "{} is not an email address", not retryable.
std::expected<void, SendError> check_address(std::string_view address);
// Whether an EHLO reply offers STARTTLS.
bool ehlo_has(const std::vector<std::string>& lines);
// The AUTH mechanisms an EHLO reply offers, upper case, in order.
std::vector<std::string> auth_mechs(const std::vector<std::string>& lines);

}  // namespace kyv_apps::notify::smtp

namespace kyv_core::record {

// A string, or an object whose one key names the value.
template <>
struct Codec<kyv_apps::notify::smtp::SmtpTls> {
  static kyv_apps::notify::smtp::SmtpTls read(const Node& n, Reader& r);
  static Node write(kyv_apps::notify::smtp::SmtpTls v);
  static Json schema(Schema&);
};

}  // namespace kyv_core::record
