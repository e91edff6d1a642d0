// Where the tests find the binaries and files they drive.
#pragma once

#include <filesystem>
#include <string>

namespace kyv_test {

std::filesystem::path sim_binary();
std::filesystem::path kyv_binary();
// A kyv of this tree small enough for an agent to stage (a build without
// the sanitizers); a test that installs it fails when it is missing.
std::filesystem::path stageable_kyv_binary();
std::filesystem::path source_dir();
std::filesystem::path reference_dir();  // incusd's published API documentation
std::filesystem::path python();

// The output of a shell command line and its exit status (-1 when it did
// not exit normally).
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult run_command(const std::string& command_line);

// The kyv binary run through the shell: `env` (variable assignments, may be
// empty) before it, `args` after; its stdout and stderr apart.
struct KyvRun {
  int status = -1;
  std::string out;
  std::string err;
};
KyvRun run_kyv(const std::string& env, const std::string& args);

// A fresh private temporary directory, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kyv_test
