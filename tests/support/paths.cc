#include "support/paths.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kyv_test {

std::filesystem::path sim_binary() { return KYV_SIM_BINARY; }
std::filesystem::path kyv_binary() { return KYV_BINARY; }
std::filesystem::path stageable_kyv_binary() { return KYV_STAGEABLE_BINARY; }
std::filesystem::path source_dir() { return KYV_SOURCE_DIR; }
std::filesystem::path reference_dir() { return KYV_REFERENCE_DIR; }
std::filesystem::path python() { return KYV_PYTHON; }

CommandResult run_command(const std::string& command_line) {
  CommandResult r;
  FILE* p = ::popen(command_line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kyv-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

KyvRun run_kyv(const std::string& env, const std::string& args) {
  TempDir dir;
  auto err_file = dir.path() / "err";
  auto r = run_command(env + " " + kyv_binary().string() + " " + args + " 2>" + err_file.string());
  std::ifstream in(err_file);
  std::stringstream ss;
  ss << in.rdbuf();
  return {r.status, r.out, ss.str()};
}

}  // namespace kyv_test
