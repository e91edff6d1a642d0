// How a simulated guest gets its systemd stand-ins: the programs bound
// over /usr/bin/systemctl and /usr/bin/journalctl inside the guest's mount
// namespace, and /run/systemd/system, the directory by which programs know
// that systemd runs. A guest switched "without systemd" (a "no-systemd"
// file beside its root directory) has neither.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace incusd_sim::guest {
class Runtime;
}

namespace incusd_sim::systemd {

// The file beside an instance's root directory that switches systemd off.
std::filesystem::path no_systemd_marker(const std::filesystem::path& root);

// Whether the guest has systemd.
bool guest_has_systemd(const std::filesystem::path& root);

// Makes /run/systemd/system present or absent, as the switch says.
void prepare_root(const std::filesystem::path& root);

// The stand-in programs (host paths, found beside the simulator's own
// executable) and the guest paths they are bound over; empty for a guest
// without systemd or when the programs are not there.
std::vector<std::pair<std::string, std::string>> stand_in_binds(const std::filesystem::path& root);

// What systemd does when the guest boots: it loads the unit files afresh
// and starts the units enabled for multi-user.target. Run once the guest's
// init is up; nothing for a guest without systemd.
void boot(const std::filesystem::path& root, const guest::Runtime& runtime);

}  // namespace incusd_sim::systemd
