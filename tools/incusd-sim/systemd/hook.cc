#include "systemd/hook.h"

#include <unistd.h>

#include <system_error>

namespace incusd_sim::systemd {

namespace fs = std::filesystem;

fs::path no_systemd_marker(const fs::path& root) { return root.parent_path() / "no-systemd"; }

bool guest_has_systemd(const fs::path& root) {
  std::error_code ec;
  return !fs::exists(no_systemd_marker(root), ec);
}

void prepare_root(const fs::path& root) {
  std::error_code ec;
  fs::path marker = root / "run/systemd/system";
  if (guest_has_systemd(root)) {
    fs::create_directories(marker, ec);
  } else {
    fs::remove(marker, ec);
  }
}

std::vector<std::pair<std::string, std::string>> stand_in_binds(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!guest_has_systemd(root)) return out;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return out;
  for (const char* name : {"systemctl", "journalctl"}) {
    fs::path program = self.parent_path() / (std::string("incusd-sim-") + name);
    fs::path target = fs::path("/usr/bin") / name;
    // A bind needs something to bind over; the host's /usr is read-only.
    if (::access(program.c_str(), X_OK) != 0 || !fs::exists(target, ec)) continue;
    out.emplace_back(program.string(), target.string());
  }
  return out;
}

}  // namespace incusd_sim::systemd
