// One pebble ACME directory for tests, started in the background on free
// ports and stopped by its process id. With `always_valid` it accepts every
// challenge; otherwise it validates, and its resolver answers nothing, so
// every order fails.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/fd.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace kyv_test {

// Whether something accepts connections on 127.0.0.1:port.
inline bool port_accepts(int port) {
  kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

class Pebble {
 public:
  Pebble(const std::filesystem::path& dir, const std::string& name, bool always_valid) {
    const std::filesystem::path config = dir / (name + ".json");
    std::ofstream(config) << nlohmann::json{{"pebble",
                                   {{"listenAddress", fmt::format("127.0.0.1:{}", port_)},
                                    {"managementListenAddress", fmt::format("127.0.0.1:{}", free_port())},
                                    {"certificate", (dir / "cert.pem").string()},
                                    {"privateKey", (dir / "key.pem").string()},
                                    {"httpPort", free_port()},
                                    {"tlsPort", free_port()},
                                    {"ocspResponderURL", ""},
                                    {"externalAccountBindingRequired", false}}}}
                                 .dump();
    // A resolver port where nothing answers: every lookup of the
    // validating pebble fails.
    const int dns = free_port(SOCK_DGRAM);
    auto r = run_command(fmt::format(
        "PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 {} pebble -config {} -dnsserver 127.0.0.1:{} "
        ">{} 2>&1 </dev/null & echo $!",
        always_valid ? "PEBBLE_VA_ALWAYS_VALID=1" : "PEBBLE_VA_ALWAYS_VALID=0", config.string(), dns,
        (dir / (name + ".log")).string()));
    pid_ = std::atoi(r.out.c_str());
  }
  ~Pebble() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool ready() const { return port_accepts(port_); }
  std::string directory() const { return fmt::format("https://127.0.0.1:{}/dir", port_); }

 private:
  int port_ = free_port();
  pid_t pid_ = -1;
};

// Writes the certificate and key pebble serves its directory with, for
// 127.0.0.1, into `dir` (cert.pem, key.pem): the file SSL_CERT_FILE names
// for caddy to trust it. Empty on success, else openssl's output.
inline std::string pebble_tls(const std::filesystem::path& dir) {
  auto made = run_command(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=pebble "
      "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem 2>&1",
      dir.string()));
  return made.status == 0 ? std::string() : made.out;
}

}  // namespace kyv_test
