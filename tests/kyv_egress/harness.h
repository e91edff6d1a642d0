// A proxy on 127.0.0.1 in front of the python TLS upstream, with the
// sandbox CA in a private state root, a secret source the test fills and
// the log lines kept.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kyv_core/clock.h"
#include "kyv_core/egress/ca.h"
#include "kyv_core/egress/policy.h"
#include "kyv_egress/proxy.h"
#include "support/paths.h"
#include "support/test_tls.h"

namespace egress_test {

using kyv_core::egress::policy::Entry;
using kyv_core::egress::policy::Policy;
using kyv_core::egress::policy::SecretBinding;

// The process's egress state root (the CA store takes only the first one).
const std::filesystem::path& state_root();

class FakeSecrets : public kyv_egress::SecretSource {
 public:
  std::expected<std::string, std::string> get(const std::string& project, const std::string& name) override;
  void set(const std::string& name, const std::string& value);
  int calls() const { return calls_.load(); }
  std::string last_project() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::string last_project_;
  std::atomic<int> calls_{0};
};

class Log {
 public:
  void add(const std::string& line);
  std::vector<std::string> lines() const;
  int count(const std::string& needle) const;
  // Waits (on the log's own condition) up to 10 s for a line holding it.
  bool wait_for(const std::string& needle, int times = 1) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The python upstream, killed when dropped.
class PyUpstream {
 public:
  // On 127.0.0.1, or on `address` with the command run behind `prefix`
  // (such as nsenter into another network namespace).
  explicit PyUpstream(const std::vector<std::string>& prefix = {}, const std::string& address = "127.0.0.1");
  ~PyUpstream();
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& cert() const { return cert_path_; }

 private:
  kyv_test::TempDir dir_;
  std::filesystem::path cert_path_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

inline const std::string kHost = "api.example.test";
inline const std::string kSecret = "s3cr3t/value+1";

class Harness {
 public:
  // A policy admitting kHost on the proxy's port with the secret bound.
  explicit Harness(bool with_ca = true, std::vector<std::string> extra_hosts = {},
                   kyv_core::clock::Clock* clock = &kyv_core::clock::system());
  ~Harness();

  std::uint16_t port() const { return port_; }
  std::string placeholder() const { return binding_.placeholder; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  kyv_egress::proxy::Proxy& proxy() { return *proxy_; }
  PyUpstream& upstream() { return upstream_; }
  FakeSecrets& secrets() { return *secrets_; }
  Log& log() { return *log_; }
  Policy policy() const { return policy_; }

  // curl against the proxy for kHost; its stdout (and status).
  struct Curl {
    int status = -1;
    std::string out;
    std::string err;
  };
  Curl curl(const std::vector<std::string>& args, const std::string& path, bool trust = true) const;
  // Raw bytes over TLS to the proxy (trusting the sandbox CA, SNI kHost);
  // everything read until the proxy closes or `max` bytes came.
  std::string raw(const std::string& bytes, std::size_t max = 1 << 20) const;

 private:
  kyv_test::TempDir dir_;
  PyUpstream upstream_;
  std::shared_ptr<FakeSecrets> secrets_;
  std::shared_ptr<Log> log_;
  std::shared_ptr<kyv_egress::Env> env_;
  SecretBinding binding_;
  Policy policy_;
  std::filesystem::path ca_file_;
  std::uint16_t port_ = 0;
  std::unique_ptr<kyv_egress::proxy::Proxy> proxy_;
};

}  // namespace egress_test
