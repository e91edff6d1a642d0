#include "kyv_apps/build/releases.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_apps::build {

using kyv_core::error::Error;

namespace {

constexpr std::array<std::string_view, 10> kTools = {"buildkit", "railpack", "nixpacks", "mise", "node",
                                                     "bun",      "uv",       "claude",   "omp",  "herdr"};

constexpr unsigned char kDownloadScript[] = {
#include "kyv_apps/build/scripts/kyv-download.sh.inc"
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}

Releases& settings() {
  static Releases r;
  return r;
}

// What a value may hold: it reaches the recipe's environment and a file of
// lines, so no white space or control character.
bool one_word(std::string_view s) {
  return !s.empty() && kyv_core::text::is_utf8(s) &&
         std::none_of(s.begin(), s.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u <= 0x20 || u == 0x7f;
         });
}

std::pair<std::string_view, std::string_view> split(std::string_view setting, const char* flag, const char* form) {
  const auto eq = setting.find('=');
  if (eq == std::string_view::npos)
    throw Error::invalid(fmt::format("{} {}: want {}", flag, kyv_core::text::quote(setting), form));
  return {setting.substr(0, eq), setting.substr(eq + 1)};
}

}  // namespace

std::span<const std::string_view> release_tools() { return kTools; }

Releases Releases::parse(const std::vector<std::string>& urls, const std::vector<std::string>& pins) {
  Releases r;
  for (const auto& setting : urls) {
    auto [tool, url] = split(setting, "--release-url", "TOOL=https://HOST/PATH");
    const std::string name = kyv_core::text::to_lower_ascii(tool);
    if (std::find(kTools.begin(), kTools.end(), name) == kTools.end())
      throw Error::invalid(fmt::format("--release-url {}: no tool {} (buildkit, railpack, nixpacks, mise, node, bun, "
                                       "uv, claude, omp, herdr)",
                                       kyv_core::text::quote(setting), kyv_core::text::quote(tool)));
    while (url.ends_with('/')) url.remove_suffix(1);
    if (!url.starts_with("https://") || url.size() == 8 || !one_word(url))
      throw Error::invalid(fmt::format("--release-url {}: the URL is https://HOST[/PATH], without spaces",
                                       kyv_core::text::quote(setting)));
    r.urls[name] = std::string(url);
  }
  for (const auto& setting : pins) {
    auto [file, sum] = split(setting, "--release-pin", "FILE=SHA256");
    if (!one_word(file))
      throw Error::invalid(fmt::format("--release-pin {}: no file name", kyv_core::text::quote(setting)));
    const std::string hex = kyv_core::text::to_lower_ascii(sum);
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
      throw Error::invalid(
          fmt::format("--release-pin {}: the SHA-256 is 64 hex digits", kyv_core::text::quote(setting)));
    r.pins[std::string(file)] = hex;
  }
  return r;
}

std::map<std::string, std::string> Releases::env() const {
  std::map<std::string, std::string> out;
  for (const auto& [tool, url] : urls) {
    std::string key = tool;
    std::transform(key.begin(), key.end(), key.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    out[key + "_RELEASES"] = url;
  }
  return out;
}

std::string Releases::pin_file() const {
  std::string out;
  for (const auto& [file, sum] : pins) out += fmt::format("{}  {}\n", sum, file);
  return out;
}

void Releases::set(Releases releases) {
  std::lock_guard lock(mu());
  settings() = std::move(releases);
}

Releases Releases::current() {
  std::lock_guard lock(mu());
  return settings();
}

std::string pins_path(std::string_view recipe_path) {
  if (recipe_path.ends_with(".sh")) recipe_path.remove_suffix(3);
  return fmt::format("{}.sha256", recipe_path);
}

std::string_view download_script() {
  return {reinterpret_cast<const char*>(kDownloadScript), sizeof kDownloadScript};
}

std::string download_script_path(std::string_view recipe_path) {
  const auto slash = recipe_path.rfind('/');
  return fmt::format("{}kyv-download.sh", slash == std::string_view::npos ? "" : recipe_path.substr(0, slash + 1));
}

void stage_beside(const kyv_core::client::Client& client, const std::string& instance, std::string_view recipe_path,
                  const Releases& releases, std::uint32_t pins_mode) {
  client.file_request(instance, download_script_path(recipe_path), download_script(), 0, 0, 0644, "file");
  if (const std::string pins = releases.pin_file(); !pins.empty())
    client.file_request(instance, pins_path(recipe_path), pins, 0, 0, pins_mode, "file");
}

}  // namespace kyv_apps::build
