// A simulated fleet for tests: a fresh control-plane CA, agent identities
// issued by it, and a raw TLS server with an agent's certificate that
// answers each request with bytes the test chooses (or never answers).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kyv_core/fd.h"
#include "kyv_server/servers/pki.h"
#include "support/paths.h"

namespace kyv_test {

class RawTlsServer {
 public:
  // The answer to one request (its raw head and body); none: never answer
  // and hold the connection until the server stops.
  using Responder = std::function<std::optional<std::string>(const std::string& request)>;

  // Listens on `host` (127.0.0.1 or ::1) at a free port with the identity.
  RawTlsServer(const std::string& ca_pem, const kyv_server::servers::pki::Pair& identity, Responder responder,
               const std::string& host = "127.0.0.1");
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every request received, in order.
  std::vector<std::string> requests() const;
  void set_responder(Responder r);

 private:
  void run();
  void serve(int fd);

  kyv_server::server::conn::TlsConfig ctx_;
  Responder responder_;
  kyv_core::fd::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

// An HTTP answer with a Content-Length and "Connection: close".
std::string http_answer(int status, const std::string& body, const std::string& extra_headers = "");

}  // namespace kyv_test
