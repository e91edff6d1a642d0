// Assertions of the edge access service in front of the daemon: checked
// against the signing keys published under the team domain (RS256), and
// turned into an identity or a refusal. The keys are cached for an hour and
// fetched at most once every 10 seconds.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/clock.h"

namespace kyv_server::server::access {

struct Identity {
  std::string subject;
  std::optional<std::string> email;
  std::optional<std::string> common_name;
};

struct Denied {
  std::string message;
};

struct RsaKey {
  std::string n;  // big-endian modulus
  std::string e;  // big-endian exponent, 1 to 4 bytes
};

using CertsFetcher = std::function<std::expected<std::string, std::string>(const std::string& url)>;

class AccessValidator {
 public:
  // Invalid when the team domain or audience is unusable; no network access.
  AccessValidator(std::string_view team_domain, std::string_view audience);
  // The same with another fetcher and clock (tests).
  AccessValidator(std::string_view team_domain, std::string_view audience, CertsFetcher fetch,
                  kyv_core::clock::Clock& clock);

  std::expected<Identity, Denied> validate(std::string_view assertion);
  std::expected<Identity, Denied> validate_at(std::string_view assertion, double now);
  std::expected<RsaKey, std::string> key(const std::string& kid);

  const std::string& team_domain() const { return team_domain_; }
  const std::string& audience() const { return audience_; }
  const std::string& certs_url() const { return certs_url_; }

 private:
  std::string team_domain_;
  std::string audience_;
  std::string certs_url_;
  CertsFetcher fetch_;
  kyv_core::clock::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, RsaKey> keys_;
  std::optional<kyv_core::clock::TimePoint> fresh_until_;
  std::optional<kyv_core::clock::TimePoint> last_attempt_;
};

std::string normalize_team_domain(std::string_view team_domain);
// One GET within 5 s, at most 1 MiB of body; errors as text.
std::expected<std::string, std::string> fetch_https(const std::string& url);
// URL-safe base64 without padding; nothing for any other text.
std::optional<std::string> b64url_decode(std::string_view s);
Denied deny(std::string message);

}  // namespace kyv_server::server::access
