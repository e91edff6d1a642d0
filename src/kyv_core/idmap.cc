#include "kyv_core/idmap.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kyv_core/text.h"

namespace kyv_core::idmap {

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return text::is_utf8(s) ? s : std::string();
}

}  // namespace

SubIds SubIds::read_files(const std::string& subuid_path, const std::string& subgid_path) {
  SubIds out;
  out.subuid = read_text(subuid_path);
  out.subgid = read_text(subgid_path);
  const char* flag = std::getenv("KYV_BIND_CALLER_OWNED");
  out.bind_caller_owned = flag && std::string_view(flag) == "1";
  return out;
}

SubIds SubIds::read_host() { return read_files("/etc/subuid", "/etc/subgid"); }

}  // namespace kyv_core::idmap
