// The real peers of the notification tests: aiosmtpd, the misbehaving SMTP
// script, the webhook receiver and the chat stand-ins (tests/support), with
// the test CA and the network seam that reaches them on loopback.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/net.h"
#include "kyv_core/secrets.h"
#include "support/paths.h"
#include "support/test_tls.h"

namespace kyv_test::notify {

// A Python script of tests/support, started with its arguments; it is
// ready once it printed "ready".
class Script {
 public:
  Script(const std::string& name, const std::vector<std::string>& args);
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

 private:
  pid_t pid_ = -1;
};

// One certificate for the chat services' real names, the mail host and
// 127.0.0.1, trusted by `tls()` alone.
struct TestCa {
  TestCa();
  kyv_test::TestCert cert;
  kyv_test::TempDir dir;
  std::filesystem::path cert_file, key_file;
  kyv_core::net::TlsConfigPtr tls() const;
};
const TestCa& test_ca();

// Every name resolves to 127.0.0.1; a connection to port 443 goes to
// `https_port` (the chat stand-ins).
kyv_core::net::Dialer loopback_dialer(int https_port = 0);

class Smtp {
 public:
  // mode: starttls, tls or plain; auth: any, login or none.
  Smtp(const std::string& mode, const std::string& auth);
  int port() const { return port_; }
  std::vector<nlohmann::json> records() const;
  std::vector<nlohmann::json> messages() const;

 private:
  kyv_test::TempDir dir_;
  int port_;
  std::unique_ptr<Script> script_;
};

class SmtpEdge {
 public:
  explicit SmtpEdge(const std::string& scenario);
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<Script> script_;
};

class Http {
 public:
  // With `https` it stands in for the chat services.
  explicit Http(const std::string& signing_key = "-", bool https = false);
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  nlohmann::json records() const;

 private:
  int port_;
  bool https_;
  std::unique_ptr<Script> script_;
};

// A secret store of its own in a fresh state root.
struct State {
  State();
  kyv_test::TempDir dir;
  std::filesystem::path root;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  void secret(const std::string& org, const std::string& name, const std::string& value) const;
};

}  // namespace kyv_test::notify
