// What one egress proxy's threads share: the daemon's environment, the
// proxy's policy and CA, its caches, the refusal log that speaks at most
// once per 30 s per refusal, and the guest-side TLS stream that replays the
// bytes sniffing already read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_core/clock.h"
#include "kyv_core/egress/ca.h"
#include "kyv_core/egress/policy.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/net.h"
#include "kyv_egress/upstream.h"

struct ssl_st;

namespace kyv_egress {

namespace net = kyv_core::net;
using kyv_core::egress::ca::Ca;
using kyv_core::egress::policy::Policy;
using kyv_core::error::IoError;

// Where secret values come from: the sandbox's incus project and the
// secret's name give its bytes or an error text.
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  virtual std::expected<std::string, std::string> get(const std::string& project, const std::string& name) = 0;
};

using LogFn = std::function<void(const std::string&)>;

struct Env {
  std::shared_ptr<const upstream::Settings> settings;
  std::shared_ptr<SecretSource> secrets;
  LogFn log;
  kyv_core::clock::Clock* clock = &kyv_core::clock::system();
};

inline constexpr std::size_t kDeniedMax = 513;
inline constexpr auto kDenyQuiet = std::chrono::seconds(30);

struct Shared {
  struct State {
    std::shared_ptr<const Policy> policy;
    std::shared_ptr<const Ca> ca;
  };
  struct TlsEntry {
    kyv_core::clock::TimePoint made;
    net::TlsConfigPtr config;
  };
  struct SecretEntry {
    kyv_core::clock::TimePoint fetched;
    std::string value;
  };

  Shared(std::shared_ptr<const Env> env, std::string project, std::string instance, Policy policy,
         std::uint32_t address, int prefix);

  std::string project;
  std::string instance;
  std::shared_ptr<const Env> env;
  upstream::Upstream upstream;
  net::TlsConfigPtr client_tls;

  mutable std::shared_mutex state_mu;
  State state;

  std::atomic<unsigned> in_flight{0};

  std::mutex tls_mu;
  std::map<std::string, TlsEntry> tls_cache;
  std::mutex secret_mu;
  std::map<std::string, SecretEntry> secret_cache;
  std::mutex denied_mu;
  std::map<std::string, kyv_core::clock::TimePoint> denied;

  std::uint32_t address;  // the bridge's IPv4 address, host byte order
  int prefix;             // its prefix length; peers must be inside it
  // Off only where a test serves from the host's own addresses.
  bool refuse_host_peers = true;
  std::atomic<bool> stopped{false};

  kyv_core::clock::Clock& clock() const { return *env->clock; }
  std::shared_ptr<const Policy> policy() const;
  std::shared_ptr<const Ca> ca() const;
  void log(std::string_view message) const;
  // One refusal: logged unless the same one was within 30 s.
  void deny(std::string_view host, std::uint16_t port, std::string_view reason);
};

// A host for a log line: plain names as they are, anything holding bytes
// outside the hostname set in quoted form, so guest text cannot forge lines.
std::string log_host(std::string_view host);

// The guest's side of an intercepted connection: a TLS server over the
// client socket that first replays the sniffed bytes.
class GuestTls : public net::Stream {
 public:
  // Nothing when the TLS library refuses to make the connection.
  static std::unique_ptr<GuestTls> make(const net::TlsConfigPtr& config, kyv_core::fd::UniqueFd fd,
                                        std::string sniffed);
  ~GuestTls() override;
  GuestTls(const GuestTls&) = delete;
  GuestTls& operator=(const GuestTls&) = delete;

  std::expected<void, IoError> handshake();
  std::expected<std::size_t, IoError> read(char* buf, std::size_t len) override;
  std::expected<std::size_t, IoError> write(const char* buf, std::size_t len) override;
  std::expected<void, IoError> flush() override { return {}; }
  int fd() const { return fd_.get(); }
  // Close notice (once), then the sending side shut; errors ignored.
  void end();

 private:
  GuestTls(ssl_st* ssl, kyv_core::fd::UniqueFd fd) : ssl_(ssl), fd_(std::move(fd)) {}
  ssl_st* ssl_;
  kyv_core::fd::UniqueFd fd_;
  bool ended_ = false;
};

// "HTTP/1.1 502 Bad Gateway" with "kyv egress: MESSAGE\n".
std::expected<void, IoError> fail(net::Stream& stream, std::string_view message);
// A plain-text error answer with that status.
std::expected<void, IoError> reply(net::Stream& stream, std::string_view status, std::string_view message);

// A server configuration for intercepting `host`: the leaf issued by the CA,
// ALPN http/1.1; an error text otherwise.
std::expected<net::TlsConfigPtr, std::string> server_config(const Ca& ca, const std::string& host);

void set_timeout(int fd, std::chrono::nanoseconds d);

}  // namespace kyv_egress
