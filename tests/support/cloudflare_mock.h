// The edge provider's API stand-in (tests/support/cloudflare_mock.py) on a
// loopback port, for the tunnel client and its synchronisation.
#pragma once

#include <sys/types.h>

#include <string>

#include <nlohmann/json.hpp>

namespace kyv_test {

class CloudflareMock {
 public:
  // Starts the script and waits for the port it announces.
  CloudflareMock();
  ~CloudflareMock();
  CloudflareMock(const CloudflareMock&) = delete;
  CloudflareMock& operator=(const CloudflareMock&) = delete;

  // The API base, "http://127.0.0.1:PORT/client/v4".
  std::string base() const;
  // Merges the object into the mock's state (see the script).
  void control(const nlohmann::json& settings);
  // Every API request seen so far: method, path, body, headers.
  nlohmann::json requests();
  // The records and tunnel configurations held now.
  nlohmann::json state();

 private:
  nlohmann::json get(const std::string& path, const std::string& method, const std::string& body);
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kyv_test
