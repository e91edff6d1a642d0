// claims.json: who holds each host and path, kept across restarts so the
// oldest claimant keeps its host.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/ingress/domain.h"

namespace kyv_core::ingress::claims {

using Warn = std::function<void(std::string_view)>;

// The file's text: a pretty-printed array of objects with the keys "host",
// "path", "org", "stack", "service", "since" in that order; "[]" when empty;
// no final newline.
std::string format(const std::vector<domain::Claim>& claims);
// Objects with each of the six keys exactly once (others ignored), or
// arrays of the six values in order. Invalid on anything else.
std::vector<domain::Claim> parse(std::string_view text);

// The claims in the file; none when it is missing or unreadable. A malformed
// file gives one warning and is copied to "<file>.bad" for inspection.
// `warn` defaults to a "kyv serve: ingress: " line on standard error.
std::vector<domain::Claim> load(const std::filesystem::path& file, const Warn& warn = {});
// Replaces the file atomically. On failure warns "cannot save FILE" and
// returns false; the caller keeps its claims in memory all the same.
bool save(const std::filesystem::path& file, const std::vector<domain::Claim>& claims, const Warn& warn = {});

}  // namespace kyv_core::ingress::claims
