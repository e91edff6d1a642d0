// What OpenSSH needs to reach instances through the SSH gateway: one Host
// block per instance whose ProxyCommand runs `kyv ssh-proxy`, and a
// known_hosts file pinning their host keys under per-instance aliases.
// Users and keys come from the daemon and the guests: nothing they hold may
// add a line, a directive or a pin of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_server::server::ssh_config {

struct HostEntry {
  std::string org;
  std::string name;
  std::string user;
  std::vector<std::string> host_keys;
};

struct ProxyOptions {
  std::string exe;
  std::string known_hosts;
  std::optional<std::string> url;
  std::optional<std::string> token_file;
  std::optional<std::string> as_email;
  std::optional<std::string> identity_file;
};

// "web.acme.kyv".
std::string alias(const HostEntry& e);

// One configuration argument, bare or double-quoted.
std::string word(std::string_view text);
// One argument for the POSIX shell that runs ProxyCommand: single-quoted
// unless plainly safe.
std::string sh_word(std::string_view text);

// "<known key type> <base64>" and nothing else.
bool valid_host_key(std::string_view key);

struct Rendered {
  std::string text;                   // empty when the entry was skipped
  std::vector<std::string> warnings;  // why an entry or key was left out
};

// One block, or nothing with a warning for an entry whose names or user
// could break out of it. Invalid when an option holds a control character.
Rendered render(const HostEntry& entry, const ProxyOptions& opts);

std::string herdr_line(const HostEntry& entry);

// The text with the entries' old lines dropped and their valid keys added.
std::string update_known_hosts(std::string_view current, const std::vector<HostEntry>& entries);
// Throws kyv_core::error::Error for the first failure; the file is replaced
// whole or left as it was.
void write_known_hosts(const std::filesystem::path& path, const std::vector<HostEntry>& entries);

}  // namespace kyv_server::server::ssh_config
