// The forge stand-in (tests/support/forge_standin.py) over bare repositories
// of the test's own: git smart HTTP on plain HTTP and HTTPS, the
// commit-status API and a webhook sender, all on loopback.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/paths.h"

namespace kyv_test {

class ForgeStandin {
 public:
  // Serves the bare repositories "<owner>/<repo>.git" under `repos`.
  explicit ForgeStandin(std::filesystem::path repos);
  ~ForgeStandin();
  ForgeStandin(const ForgeStandin&) = delete;
  ForgeStandin& operator=(const ForgeStandin&) = delete;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  // "http://127.0.0.1:PORT", "https://127.0.0.1:PORT".
  std::string http_base() const;
  std::string https_base() const;
  // The PEM of the certificate the HTTPS listener presents (its own CA).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::string ca_pem() const;

  // Merges settings into the stand-in's (see the script).
  void control(const nlohmann::json& settings);
  // Every request seen so far, oldest first.
  nlohmann::json requests();
  // Posts a signed delivery; {"status", "body"} of the answer.
  nlohmann::json send(const nlohmann::json& ask);

 private:
  nlohmann::json call(const std::string& path, const std::string& method, const std::string& body);
  TempDir dir_;
  std::filesystem::path ca_file_;
  pid_t pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

// Runs git with a fixed identity and no user configuration in `cwd`;
// throws with its error output when it fails. Returns standard output.
std::string run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// A bare repository "<root>/<owner>/<repo>.git" whose branch "main" holds
// the given files (path -> content) in one commit, those named in
// `executable` committed so; returns its commit id.
std::string make_bare_repo(const std::filesystem::path& root, const std::string& owner_repo,
                           const std::vector<std::pair<std::string, std::string>>& files,
                           const std::vector<std::string>& executable = {});

}  // namespace kyv_test
