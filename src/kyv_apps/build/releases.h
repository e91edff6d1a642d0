// Where the image recipes fetch their tools' releases from, and the pins
// that win over a release's own checksum file: settings of the host's
// builds (kyv serve's --release-url and --release-pin), handed to each
// recipe run as its environment and a pins file beside it, so that the
// recipe's bytes, which name its image, never change with them.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/client.h"

namespace kyv_apps::build {

struct Releases {
  std::map<std::string, std::string> urls;  // tool -> release base URL
  std::map<std::string, std::string> pins;  // release file name -> SHA-256 (lower-case hex)

  // From "TOOL=URL" and "FILE=SHA256" texts; Invalid naming the first bad
  // one. A URL is https, its trailing "/" dropped.
  static Releases parse(const std::vector<std::string>& urls, const std::vector<std::string>& pins);
  // The recipe's environment: TOOL_RELEASES (upper case) for each URL set.
  std::map<std::string, std::string> env() const;
  // The pins as sha256sum writes them ("SHA256  FILE" lines); empty when
  // there are none.
  std::string pin_file() const;

  // The host's settings: set once by kyv serve at start-up, read by every
  // recipe run (nothing set: every tool from its publisher, no pins).
  static void set(Releases releases);
  static Releases current();
  bool operator==(const Releases&) const = default;
};

// The tools whose release base URL can be set, as the recipes name them.
std::span<const std::string_view> release_tools();

// Where the pins go for a recipe at PATH: PATH with ".sha256" in place of
// ".sh", which is where the recipe looks.
std::string pins_path(std::string_view recipe_path);

// The checked downloads every recipe sources from beside it (download,
// listed, expected, fetch), byte for byte.
std::string_view download_script();
// Where it goes for a recipe at PATH: kyv-download.sh in PATH's directory.
std::string download_script_path(std::string_view recipe_path);
// Writes what a recipe at RECIPE_PATH in INSTANCE reads beside it: the
// download script (0644) and, when there are any, the pins (PINS_MODE).
void stage_beside(const kyv_core::client::Client& client, const std::string& instance, std::string_view recipe_path,
                  const Releases& releases, std::uint32_t pins_mode);

}  // namespace kyv_apps::build
