/*
 * Works out where a Coolify catalog's compose files are, on GitHub's raw-file host or in a local
 * directory. For a remote catalog, normalize_location turns a repository page address into a
 * raw-file base, and github_listing turns such a base into the API address that lists its
 * templates. For a local one, local_files walks the directory, picks names with template_id and
 * vets each entry with regular_file and within.
 */
#include "kyv_apps/templates/catalog/load_coolify.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "kyv_apps/templates/catalog.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_apps::templates::catalog::load_coolify {

namespace fs = std::filesystem;
using kyv_core::error::Error;

namespace {

// Empty pieces are kept, so "a//b" gives three parts and an empty string gives one; callers can
// rely on the part count to recognise an address shape.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string normalize_location(std::string_view location) {
  std::string_view trimmed = location;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string prefix = fmt::format("https://{}/", kWebHost);
  if (trimmed.empty() || !trimmed.starts_with(prefix)) return std::string(location);
  auto parts = split(trimmed.substr(prefix.size()), '/');
  if (parts.size() == 2) return fmt::format("https://{}/{}/{}/HEAD", kRawHost, parts[0], parts[1]);
  // A ref with a slash in it, as in owner/repo/tree/a/b, gives five parts and falls through to the
  // unchanged address.
  if (parts.size() == 4 && parts[2] == "tree")
    return fmt::format("https://{}/{}/{}/{}", kRawHost, parts[0], parts[1], parts[3]);
  return std::string(location);
}

std::optional<std::string> template_id(std::string_view name) {
  std::string_view id;
  if (name.size() > 4 && name.ends_with(".yaml"))
    id = name.substr(0, name.size() - 5);
  else if (name.ends_with(".yml"))
    id = name.substr(0, name.size() - 4);
  else
    return std::nullopt;
  if (!dokploy_id_ok(id)) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> github_listing(std::string_view location) {
  std::string prefix = fmt::format("https://{}/", kRawHost);
  if (location.size() <= 33 || !location.starts_with(prefix)) return std::nullopt;
  auto parts = split(location.substr(prefix.size()), '/');
  if (parts.size() < 3) return std::nullopt;
  std::string sub;
  // Whatever follows the ref is a directory inside the repository: a base ending in o/r/main/sub
  // asks for repos/o/r/contents/sub/templates/compose?ref=main.
  for (std::size_t i = 3; i < parts.size(); ++i) sub += fmt::format("{}/", parts[i]);
  return fmt::format("https://{}/repos/{}/{}/contents/{}templates/compose?ref={}", kApiHost, parts[0], parts[1], sub,
                     parts[2]);
}

std::optional<fs::path> within(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  // Both paths are resolved through their links before they are compared, so a link inside root
  // that points elsewhere is judged by its target.
  fs::path r = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path q = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  auto rel = q.lexically_relative(r);
  // The comparison goes by path component, not by string prefix: /a/bc against /a/b gives ../bc
  // and is refused.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return q;
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::pair<std::string, std::string>> local_files(const CatalogConfig& c, std::FILE* err) {
  fs::path root(c.location);
  std::string sub;
  if (is_dir(root / "templates/compose"))
    sub = "templates/compose";
  else if (is_dir(root / "compose"))
    sub = "compose";
  fs::path dir = sub.empty() ? root : root / sub;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error::io(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other,
                                                           fmt::format("{}: {}", dir.string(), ec.message())));
  std::vector<std::pair<std::string, std::string>> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = kyv_core::text::lossy_utf8(it->path().filename().native());
    auto id = template_id(name);
    if (!id) continue;
    // This comes before within, so a dangling link is passed over silently instead of being
    // reported as leaving the catalog.
    if (!regular_file(it->path())) continue;
    if (!within(root, it->path())) {
      fmt::print(err, "kyv serve: catalog {}: {}: leaves the catalog directory\n", c.name, it->path().string());
      continue;
    }
    out.emplace_back(*id, sub.empty() ? name : fmt::format("{}/{}", sub, name));
  }
  // Directory order is unspecified, so sorting makes the result repeatable. If x.yaml and x.yml
  // both exist, both stay under id x, x.yaml first.
  std::sort(out.begin(), out.end());
  return out;
}

// Rounds up, so 10 files over 4 workers give chunks of 3, 3, 3 and 1. No files still give 1, so a
// loop stepping by the result advances. workers must not be zero.
std::size_t chunk_size(std::size_t n, std::size_t workers) {
  return std::max<std::size_t>(1, (n + workers - 1) / workers);
}

}  // namespace kyv_apps::templates::catalog::load_coolify
