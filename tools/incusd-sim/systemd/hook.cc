#include "systemd/hook.h"

#include <unistd.h>

#include <system_error>

#include "guest/runtime.h"
#include "kyv_core/error.h"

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

void boot(const fs::path& root, const guest::Runtime& runtime) {
  if (stand_in_binds(root).empty()) return;
  // Nothing enabled: nothing to start (most guests), so no command at all.
  std::error_code ec;
  if (fs::is_empty(root / "etc/systemd/system/multi-user.target.wants", ec) || ec) return;
  guest::Command cmd;
  cmd.argv = {"/bin/sh", "-c", "systemctl daemon-reload && systemctl start --no-block multi-user.target"};
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  try {
    guest::Process p = runtime.run(cmd);
    p.wait();
  } catch (const kyv_core::error::Error&) {
    // A guest whose units cannot be started still boots, as with systemd.
  }
}

}  // namespace incusd_sim::systemd
