// `kyv host setup`: the one-time, root-only preparation of a host for the
// daemon (firewall rules for the org bridges, the service-name and console
// directories, the local registry's CA, unprivileged low ports), or the
// commands that would do it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv/args.h"

namespace kyv::host {

args::Command host_command();

struct SetupOptions {
  std::optional<std::string> user;
  std::optional<std::string> uplink;
  bool dry_run = false;
  bool public_ingress = false;
  bool sandbox_egress = false;
};

int host_setup(const SetupOptions& options);

// Whether the group database has a line whose name (before the first ":")
// equals `name`; false when it cannot be read.
bool group_exists(std::string_view name, const std::filesystem::path& group_file = "/etc/group");

// The rules file's new text with kyv's block in place; none when the file
// needs no change (or has no line to insert before).
std::optional<std::string> with_before_rules(std::string_view text);

// The interface of the default route in /proc/net/route's text.
std::optional<std::string> default_route_interface(std::string_view route_table);

// The ufw rules for the uplink and switches: each a command line whose last
// word is the comment.
std::vector<std::vector<std::string>> ufw_rules(const std::string& uplink, bool public_ingress, bool sandbox_egress);

// A registry address fit to be a path component: HOST[:PORT] only.
bool registry_addr_ok(std::string_view addr);

// Both the DNS hosts directory and the console-log directory exist.
bool host_is_set_up();

// Host setup with default options as root, else through sudo.
void host_setup_with_sudo();

// KYV_DNS_DIR, else /var/lib/kyv/dns.
std::filesystem::path dns_root();

}  // namespace kyv::host
