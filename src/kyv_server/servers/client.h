// The control plane's client of one agent: one TCP connection and one
// mutual-TLS handshake per request, one HTTP/1.1 request marked
// "Connection: close", the answer read until the agent closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/net.h"
#include "kyv_core/org.h"
#include "kyv_server/servers/wire.h"

namespace kyv_server::servers::client {

inline constexpr std::size_t kMaxAnswer = 67108864;
inline constexpr std::size_t kMaxHeaders = 64;

struct Answer {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint16_t status = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class AgentClient {
 public:
  AgentClient(std::string name, std::string address, std::uint16_t port, kyv_core::net::TlsConfigPtr tls)
      : name_(std::move(name)), address_(std::move(address)), port_(port), tls_(std::move(tls)) {}

  // A stream whose handshake is complete.
  // With `stop`, the TCP connect is waited for in 250 ms slices too.
  kyv_core::net::TlsStream connect(std::chrono::nanoseconds limit, const std::atomic<bool>* stop = nullptr) const;
  // With `stop`, the answer is waited for in slices of at most 250 ms and
  // a set flag ends the wait (as Interrupted).
  Answer request(std::string_view method, std::string_view path, const Headers& headers, std::string_view body,
                 std::chrono::nanoseconds limit, const std::atomic<bool>* stop = nullptr) const;
  nlohmann::json call(const std::string& tool, const nlohmann::json& arguments, const wire::Assertion& assertion,
                      const std::optional<kyv_core::org::OrgId>& org, const std::optional<std::string>& request_id,
                      std::chrono::nanoseconds limit, const std::atomic<bool>* stop = nullptr) const;
  // One of the agent's internal routes, as the control plane.
  nlohmann::json internal(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body,
                          std::chrono::nanoseconds limit, const std::atomic<bool>* stop = nullptr) const;
  nlohmann::json internal_bytes(std::string_view path, std::string_view body, std::chrono::nanoseconds limit) const;
  // The fingerprint of the certificate the agent presents now.
  std::string peer_fingerprint() const;

  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // "host:port", an IPv6 literal in brackets.
  std::string host_text() const;
  // The request head as sent (headers with CR, LF or a colon in the name
  // left out).
  std::string head(std::string_view method, std::string_view path, const Headers& headers,
                   std::size_t body_length) const;

 private:
  std::string name_;
  std::string address_;
  std::uint16_t port_;
  kyv_core::net::TlsConfigPtr tls_;
};

std::optional<Answer> parse_answer(std::string_view bytes);
nlohmann::json tool_answer(const std::string& server, const Answer& answer);
nlohmann::json internal_answer(const std::string& server, std::string_view path, const Answer& answer);
// "reach server {} ({}) failed: {}".
kyv_core::error::Error unreachable(const std::string& server, std::string_view stage, std::string cause);

}  // namespace kyv_server::servers::client
