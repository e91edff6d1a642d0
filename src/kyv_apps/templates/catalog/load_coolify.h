// Coolify catalogs: which compose files a local checkout or a remote
// raw-file base holds, GitHub's addresses rewritten to that base, and the
// bounded parallel reading of their headers.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyv_apps::templates::catalog {
struct CatalogConfig;
}

namespace kyv_apps::templates::catalog::load_coolify {

inline constexpr std::string_view kWebHost = "github.com";
inline constexpr std::string_view kRawHost = "raw.githubusercontent.com";
inline constexpr std::string_view kApiHost = "api.github.com";

// A GitHub repository address (owner/repo, or owner/repo/tree/ref) as its
// raw-file base; anything else unchanged.
std::string normalize_location(std::string_view location);
// The id of a compose file name (x.yaml, x.yml), when it is an acceptable id.
std::optional<std::string> template_id(std::string_view file_name);
// The contents listing of a raw-file base's templates (no trailing '/').
std::optional<std::string> github_listing(std::string_view location);
// (id, file) of a local checkout, sorted; Io when it cannot be listed.
// Only regular files inside the checkout are taken; `err` gets a line for
// each entry that leaves it.
std::vector<std::pair<std::string, std::string>> local_files(const CatalogConfig& c, std::FILE* err = stderr);

// The resolved path when `p` resolves inside the resolved `root` (root
// itself excluded); none otherwise or when it does not resolve.
std::optional<std::filesystem::path> within(const std::filesystem::path& root, const std::filesystem::path& p);
// Whether `p` is a regular file, links followed.
bool regular_file(const std::filesystem::path& p);

// The chunk size of n files over at most `workers` threads.
std::size_t chunk_size(std::size_t n, std::size_t workers);

}  // namespace kyv_apps::templates::catalog::load_coolify
