// Test peers of the image registry: the Debian docker-registry run on a
// free loopback port with TLS from our own certificate files, and helpers
// that make real image layouts with umoci and drive skopeo.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.h"

namespace kyv_test::registry {

// A running docker-registry serving https://127.0.0.1:PORT with a
// certificate of a CA made by the program's own certificate code, deletes
// enabled, its storage in a temporary root. Stopped when dropped.
class DebianRegistry {
 public:
  DebianRegistry();
  ~DebianRegistry();
  DebianRegistry(const DebianRegistry&) = delete;
  DebianRegistry& operator=(const DebianRegistry&) = delete;

  std::string addr() const;  // 127.0.0.1:PORT
  std::string base() const { return "https://" + addr(); }
  const std::string& ca() const { return ca_; }
  // A directory holding ca.crt, for skopeo's --cert-dir options.
  std::filesystem::path cert_dir() const { return dir_.path() / "certs"; }
  std::filesystem::path tls_dir() const { return dir_.path() / "tls"; }
  std::filesystem::path root() const { return dir_.path() / "data"; }
  std::filesystem::path config() const { return dir_.path() / "config.yml"; }

  // "METHOD PATH" of every request in the access log so far, in order.
  std::vector<std::string> requests() const;
  // Marks the log: requests() then only gives later requests.
  void mark();
  // Runs the real collector on the storage (the registry is stopped around it).
  CommandResult garbage_collect(bool delete_untagged);
  void start();
  void stop();

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string ca_;
  std::size_t mark_ = 0;
};

// Runs a shell command, failing the test when it exits non-zero; gives its output.
std::string must(const std::string& command);

// An OCI layout made by umoci with `layers` layers of `layer_bytes` random
// bytes each (one file per layer), under the tag "t", in `dir`.
void make_umoci_layout(const std::filesystem::path& dir, int layers, std::size_t layer_bytes,
                       const std::string& tag = "t");
// The layout directory archived by GNU tar (entries "./index.json", ...).
void archive(const std::filesystem::path& layout, const std::filesystem::path& tar);
// A layout whose index.json holds one index of two umoci images (two
// platforms), archived into `tar`.
void make_two_platform_archive(const std::filesystem::path& work, const std::filesystem::path& tar);

std::string sh_quote(const std::string& s);

}  // namespace kyv_test::registry
