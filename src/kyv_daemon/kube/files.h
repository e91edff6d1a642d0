// One small file copied out of or into an instance (kubectl cp): one path
// rule for both tools, a size cap for each, places always refused (the
// kernel's pseudo files, a workspace's token) and, for writes, the places
// kyv delivers secrets and files into. Paths are resolved inside the guest
// (its links followed) before they are checked, so a link cannot lead
// round a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_daemon/kube.h"
#include "kyv_daemon/kube/args.h"

namespace kyv_daemon::daemon::kube::files {

inline constexpr std::size_t kMaxPath = 4096;
inline constexpr std::uint64_t kMaxRead = 4'194'304;
inline constexpr std::uint64_t kMaxWrite = 2'097'152;
inline constexpr int kMaxLinks = 40;

// "/" and the kept components: no empty or "." component; Invalid for a
// relative path, a NUL, more than 4096 bytes, a ".." or the root.
std::string clean_path(std::string_view path);
// The refusal message of a cleaned path, nothing when it may be used.
std::optional<std::string> refuse_path(const std::string& path, bool write, const std::vector<std::string>& managed);
// The permission bits of a `mode` value: an octal string or a number whose
// decimal digits are read as octal, at most 07777.
std::uint32_t parse_mode(const nlohmann::json& mode);
// The path with every link in it followed inside the guest: absolute
// targets from "/", relative ones from the link's directory, ".." stopping
// at the root; a missing component ends the walk with the rest appended.
// `given` names the path in the too-many-links refusal.
std::string resolve(const kyv_core::client::Client& client, const std::string& instance, const std::string& path,
                    std::string_view given);
// The instance's managed files (its app's and its stack service's); never
// fails.
std::vector<std::string> managed_for(const Daemon& d, const OrgId& org, const kyv_core::sandbox::SandboxInfo& info);
// Makes the missing parents of the path, outermost first, 0755.
void make_parents(const kyv_core::client::Client& client, const std::string& instance, const std::string& path,
                  std::uint32_t uid, std::uint32_t gid);

nlohmann::json instance_file_read(const DaemonRef& d, const ReadArgs& args, const Caller& caller);
nlohmann::json instance_file_write(const DaemonRef& d, const WriteArgs& args, const Caller& caller);

// instance_file_read, instance_file_write.
void register_tools(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const tools::Ann& ann);

}  // namespace kyv_daemon::daemon::kube::files
