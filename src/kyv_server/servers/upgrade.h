// An agent's half of in-place upgrades: what it reports of its build (the
// build id, protocol level, architecture and upgrade helper), the staging of
// an uploaded binary for its root helper, and the helper's text; and the
// control plane's check of an agent's protocol against what an operation
// needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <optional>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_server/servers/client.h"
#include "kyv_server/servers/store.h"

namespace kyv_server::servers::upgrade {

// The fleet protocol this program speaks.
inline constexpr std::uint64_t kProtocol = 2;
inline constexpr const char* kVersion = "1.8.0";

// SHA-256 of the running executable, computed once; empty when unreadable.
const std::string& build_id();
// Lower-case hex SHA-256 of a file; Io on failure.
std::string file_sha256(const std::filesystem::path& path);
// {"helper", "last"} of a staging directory; never fails.
nlohmann::json status(const std::filesystem::path& staging);
// {"protocol", "build", "arch", "upgrade"} for an agent's state directory.
nlohmann::json heartbeat_fields(const std::filesystem::path& state_dir);
// Invalid when the agent's last heartbeat says a protocol this control
// plane cannot use for the operation; a null heartbeat passes.
void compatible(const std::string& server, const nlohmann::json& heartbeat, std::uint64_t needed);

// The architecture this program was built for ("x86_64" or "aarch64").
const char* own_arch();
// The architecture of an ELF machine number (62, 183); none for others.
const char* elf_arch(std::string_view head);

inline constexpr std::uint64_t kMaxStaged = 536870912;
inline constexpr const char* kStagingDir = "/var/lib/kyv/state/upgrade";
inline constexpr const char* kHelperPathUnit = "/etc/systemd/system/kyv-agent-upgrade.path";

// Appends an upload chunk at `offset` (0 starts over); the total staged.
std::uint64_t stage_chunk(const std::filesystem::path& staging, std::uint64_t offset, std::string_view bytes);
// Checks the whole upload and hands it to the helper (request last).
void stage_apply(const std::filesystem::path& staging, const std::string& sha256, std::uint64_t size);
// Only the process running `build` may confirm it.
void confirm(const std::filesystem::path& staging, const std::string& build);

// The root helper the path unit starts, and the root shell text that
// installs it with its units.
const std::string& helper_script();
std::string helper_install();

// The control plane's side.
// Sends the binary in 3 MiB chunks, then applies it.
void stage_mtls(const client::AgentClient& c, std::string_view bytes, const std::string& sha256);
// A dedicated VM's agent is staged through incusd instead: the binary
// pushed into the VM, then a root script there that refreshes the helper
// and hands the binary to it as the agent's apply would.
inline constexpr const char* kVmUpload = "/root/kyv-agent.upgrade";
void stage_vm(const kyv_core::client::Client& incus, const store::VmRecord& vm, std::string_view bytes,
              const std::string& sha256);
// That script, for a binary of this digest (lower-case hex).
std::string stage_vm_script(const std::string& sha256);
// The heartbeat of the new build, or why it did not come.
std::variant<nlohmann::json, std::string> come_back(const client::AgentClient& c, const std::string& build,
                                                    kyv_core::clock::Clock& clock, std::chrono::seconds limit);
// The upgrade's error after `reason`, with the heartbeat that showed a
// rollback when there was one.
std::pair<kyv_core::error::Error, std::optional<nlohmann::json>> rollback_error(
    const client::AgentClient& c, const std::string& name, const std::string& sha256, const std::string& reason,
    kyv_core::clock::Clock& clock, std::chrono::seconds limit);

}  // namespace kyv_server::servers::upgrade
