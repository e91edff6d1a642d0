// `kyv host setup`: the one-time, root-only preparation of a host for the
// daemon (firewall rules for the org bridges, the service-name and console
// directories, the local registry's CA, unprivileged low ports), or the
// commands that would do it.
#pragma once

#include <filesystem>
#include <functional>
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

// Where host setup reads and writes and how it runs commands. The defaults
// are the host's own; only tests point them elsewhere.
struct HostEnv {
  std::filesystem::path route_file = "/proc/net/route";
  std::filesystem::path group_file = "/etc/group";
  std::filesystem::path rules_file = "/etc/ufw/before.rules";
  std::filesystem::path ingress_sysctl = "/etc/sysctl.d/60-kyv-ingress.conf";
  std::filesystem::path egress_sysctl = "/etc/sysctl.d/61-kyv-egress.conf";
  std::filesystem::path trust_dir = "/etc/containers/certs.d";
  // Runs a command with this process's output; its exit status. Empty: spawn it.
  std::function<int(const std::vector<std::string>&)> run;
  // The output of `ufw status`. Empty: run ufw.
  std::function<std::string()> ufw_status;
  // Whether this process may change the host. Empty: the effective uid is 0.
  std::optional<bool> root;
};

int host_setup(const SetupOptions& options, const HostEnv& env = {});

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
