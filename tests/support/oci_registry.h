// Debian's docker-registry over TLS on loopback, under a name of its own.
//
// Images on a loopback registry are the host's own and never checked, so the
// registry goes by the name registry.kyv-test: the test process gets a
// private mount namespace whose /etc/hosts maps that name to loopback, and
// skopeo trusts the registry's certificate through the per-user certs.d
// directory of $HOME (set for the test's scope). The outbound guard refuses
// loopback; `public_resolver` stands in for a public DNS answer, as the
// guard's seam allows.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "kyv_core/net.h"
#include "support/scoped_env.h"

namespace kyv_test {

class OciRegistry {
 public:
  struct Options {
    std::string htpasswd;              // a bcrypt htpasswd file's text: the registry asks for a login
    std::string log_level = "error";   // "info" logs every request
  };

  OciRegistry() = default;
  OciRegistry(const OciRegistry&) = delete;
  OciRegistry& operator=(const OciRegistry&) = delete;
  ~OciRegistry();

  // Starts the registry in `dir` and points $HOME there through `env`.
  // Empty when it runs; otherwise why the test must be skipped or failed
  // (`failed` tells which).
  std::string start(const std::filesystem::path& dir, ScopedEnv& env, const Options& options, bool& failed);

  static constexpr const char* kHost = "registry.kyv-test";
  std::string addr() const;                            // registry.kyv-test:PORT
  std::string image(const std::string& path) const;    // oci:registry.kyv-test:PORT/PATH
  std::filesystem::path log() const { return dir_ / "registry.log"; }
  const std::string& skopeo() const { return skopeo_; }
  // A resolver that answers a public address for every name.
  static kyv_core::net::Resolver public_resolver();

 private:
  std::filesystem::path dir_;
  std::string skopeo_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kyv_test
