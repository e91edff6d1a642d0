// The rules a service's domain entries follow: host names, path prefixes,
// redirects and the entry list as a whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/spec/domain.h"

namespace kyv_core::ingress::domain {

// The bare message of the first broken host rule, nothing when it holds.
std::optional<std::string> check_host(std::string_view host);
// The normalised prefix ("/" for none), or the bare message of the rule.
// Returns the message through `error` and an empty path when it fails.
std::string normalize_path(const std::optional<std::string>& path, std::optional<std::string>* error);
// Invalid "service {}: domain {}: {}" at the first entry that breaks a rule.
void validate(std::string_view service, const std::vector<spec::DomainSpec>& domains);

}  // namespace kyv_core::ingress::domain
