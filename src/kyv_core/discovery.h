// The DNS hosts directory: one directory per org, read by the org
// bridge's dnsmasq through the group "incus", and one hosts file per
// published stack service in it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/org.h"

namespace kyv_core::discovery {

// $KYV_DNS_DIR when set to text, else /var/lib/kyv/dns.
std::filesystem::path root();

// The org's directory, made when missing (mode 2750 plus the root's read
// and search bits for others). Nothing when the root is missing, no
// directory or not writable; Invalid when an existing directory cannot be
// read by dnsmasq under a set-group-id root.
std::optional<std::filesystem::path> prepare_org(const org::OrgId& org);
std::optional<std::filesystem::path> prepare_org_in(const std::filesystem::path& root, const org::OrgId& org);

// One line per distinct address (IPv4 first, each family in numeric order):
// ADDR SVC.STACK.ORG.kyv SVC.STACK [SVC.SCOPE.ORG.kyv SVC.SCOPE].
std::string render(const org::OrgId& org, std::string_view stack, std::string_view service,
                   const std::vector<std::string>& addresses, const std::optional<std::string>& scope);

// Replaces the service's file atomically; an empty list removes it.
void publish(const std::filesystem::path& dir, const org::OrgId& org, std::string_view stack, std::string_view service,
             const std::vector<std::string>& addresses, const std::optional<std::string>& scope);

// Removes every file of the directory but those of the (stack, service)
// pairs kept. Never fails.
void prune(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& keep);

// Removes the directories of orgs not in `known` that are at least
// `min_age` old; the removed orgs, sorted. Pass `known` only after the
// orgs were read successfully: a list from a failed read would remove
// live orgs' names. An empty list removes nothing.
std::vector<std::string> prune_orgs(const std::vector<org::OrgId>& known, std::chrono::seconds min_age);
std::vector<std::string> prune_orgs_in(const std::filesystem::path& root, const std::vector<org::OrgId>& known,
                                       std::chrono::seconds min_age);

// Removes the org's directory with everything in it; errors are ignored.
void remove_org(const org::OrgId& org);

}  // namespace kyv_core::discovery
