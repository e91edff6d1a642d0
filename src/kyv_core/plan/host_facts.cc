/*
 * Answers two questions about the host: which storage pool to use, and under which path incusd
 * sees a host path. The path map comes from the environment or a workspace file, and translate
 * then applies it as a prefix change.
 */
#include "kyv_core/plan/host_facts.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_core/error.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/text.h"

namespace kyv_core::plan {

namespace {

// Unlike trim_slashes in the planner, this turns "/" into an empty text, which the file branch
// below rejects.
std::string_view drop_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string HostFacts::pick_pool(const std::optional<std::string>& wanted) const {
  if (wanted && !wanted->empty() && *wanted != "auto") {
    // With no pool list to check against, the wanted name is taken as given.
    if (pools.empty()) return *wanted;
    for (const auto& p : pools) {
      if (p == *wanted) return p;
    }
    throw error::Error::invalid(
        fmt::format("storage pool {} does not exist (have: {})", text::quote(*wanted), fmt::join(pools, ", ")));
  }
  if (pools.empty()) throw error::Error::invalid("no storage pools exist");
  // The outer loop runs over the preferences, so "incus-zfs" wins even when "default" is listed
  // first.
  for (std::string_view choice : {"incus-zfs", "default"}) {
    for (const auto& p : pools) {
      if (p == choice) return p;
    }
  }
  return pools.front();
}

std::optional<PathMap> HostFacts::detect_path_map() { return detect_path_map_from("/etc/workspace/guest-home"); }

std::optional<PathMap> HostFacts::detect_path_map_from(const std::string& guest_home_file) {
  if (const char* env = std::getenv("KYV_HOST_PATH_MAP"); env && text::is_utf8(env)) {
    std::string_view v(env);
    std::size_t eq = v.find('=');
    // A malformed value gives no map and does not fall back to the file. The split is at the first
    // "=", so TO may contain more of them.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == v.size()) return std::nullopt;
    return PathMap{std::string(drop_trailing_slashes(v.substr(0, eq))),
                   std::string(drop_trailing_slashes(v.substr(eq + 1)))};
  }
  std::ifstream in(guest_home_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  std::string file = ss.str();
  if (!text::is_utf8(file)) return std::nullopt;
  std::string_view to = drop_trailing_slashes(trim_white_space(file));
  if (to.empty()) return std::nullopt;
  const char* home = std::getenv("HOME");
  if (!home || !text::is_utf8(home)) return std::nullopt;
  std::string_view from = drop_trailing_slashes(home);
  if (from.empty()) return std::nullopt;
  return PathMap{std::string(from), std::string(to)};
}

std::string HostFacts::translate(std::string_view path) const {
  if (!path_map) return std::string(path);
  const std::string& from = path_map->from;
  if (path == from) return path_map->to;
  // The match must end at a path separator: with FROM "/home/u", "/home/u/x" is translated but
  // "/home/user" is not.
  if (path.starts_with(from) && path.size() > from.size() && path[from.size()] == '/') {
    return path_map->to + std::string(path.substr(from.size()));
  }
  return std::string(path);
}

}  // namespace kyv_core::plan
