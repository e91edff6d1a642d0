// The SSH bootstrap of a fleet server: the checks of an add's names and
// addresses, the `ssh` client, the checks of the box, the choice and upload
// of the kyv executable, and the install script that makes the box an agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyv_core/self_update.h"
#include "kyv_server/servers/pki.h"
#include "kyv_server/servers/provision.h"

namespace kyv_server::servers::bootstrap {

struct AddOptions {
  std::string name;
  std::string ssh;
  std::string key;
  std::optional<std::string> address;
  std::vector<std::string> allow_from;
  std::optional<std::filesystem::path> kyv_binary;
  std::optional<std::string> version;
  std::uint16_t ssh_port = 22;
  std::uint16_t agent_port = 7443;
  bool self_binary = false;
  bool public_ingress = false;
  // Where releases come from; none: the site built into the program.
  std::optional<kyv_core::self_update::ReleaseSite> site;
};

void validate_name(const std::string& name);
std::pair<std::string, std::string> ssh_host(const std::string& ssh);
void check_cidr(const std::string& entry);
void check_address(const std::string& address);
// A release number: 1 to 32 of [0-9A-Za-z.+-], starting with a digit.
void check_version(const std::string& version);

std::string sha256_hex(std::string_view bytes);
std::string shell_quote(std::string_view text);

// This program's own executable, checked for the box's architecture.
std::string own_binary(const std::string& arch);
// Invalid unless `bytes` is a Linux executable for `arch`.
void check_binary(std::string_view bytes, const std::string& arch);
std::string binary(const AddOptions& options, const std::string& arch, const std::filesystem::path& scratch,
                   const provision::Provision& run);

struct ScriptParams {
  std::string upload_path;
  std::string sha256;
  std::string ca_pem;
  pki::Pair pair;
  std::uint16_t agent_port = 7443;
  std::vector<std::string> allow_from;
  bool open_ssh = true;
  std::uint16_t ssh_port = 22;
  bool public_ingress = false;
};
std::string render_script(const ScriptParams& p);
// The agent's unit for a port.
std::string render_unit(std::uint16_t agent_port, bool public_ingress);

// The install's limit: 1800 s, or KYV_SERVER_INSTALL_LIMIT_MS (decimal
// milliseconds) for a `kyv serve` under test, which has no other way to be
// told.
std::chrono::milliseconds install_limit();

// The per-command time limits; tests shorten them.
struct Limits {
  std::chrono::milliseconds check{std::chrono::seconds(600)};
  std::chrono::milliseconds install{install_limit()};
};

struct Ssh {
  std::string target;
  std::string key;
  std::string known_hosts;
  std::uint16_t port = 22;
  // Tests run a wrapper in front of `ssh`; none: `ssh` itself.
  std::string program = "ssh";

  static Ssh make(std::string target, std::uint16_t port, std::string key, std::string known_hosts) {
    return Ssh{std::move(target), std::move(key), std::move(known_hosts), port};
  }
  std::vector<std::string> argv(const std::string& command) const;
  // The command's standard output; OperationFailed under `label` on a
  // failure or when `limit` passes (ssh is killed then).
  std::string run(const std::string& label, const std::string& command, std::string_view input,
                  std::chrono::milliseconds limit) const;
};

// The whole bootstrap; the last line the install script printed.
std::string run(const AddOptions& options, const Ssh& ssh, const std::string& ca_pem, const pki::Pair& pair,
                const std::filesystem::path& scratch, const provision::Provision& prov, const Limits& limits = {});

}  // namespace kyv_server::servers::bootstrap
