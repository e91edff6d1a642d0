// What the systemctl and journalctl stand-ins keep inside a guest: the
// unit files as of the last daemon-reload, each unit's state, and each
// unit's journal. All of it lives in the guest's own file system, so it is
// read and written from inside the guest only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace incusd_sim::systemd {

// Where things are, inside the guest (or under `root` for tests).
struct Paths {
  std::filesystem::path root = "/";

  std::filesystem::path unit_dir() const { return root / "etc/systemd/system"; }
  std::filesystem::path booted_marker() const { return root / "run/systemd/system"; }
  std::filesystem::path state_dir() const { return root / "var/lib/incusd-sim-systemd"; }
  std::filesystem::path loaded_dir() const { return state_dir() / "loaded"; }
  std::filesystem::path units_dir() const { return state_dir() / "units"; }
  std::filesystem::path journal_dir() const { return state_dir() / "journal"; }
  std::filesystem::path lock_file() const { return state_dir() / "lock"; }
};

// Whether a text is a unit name the stand-ins take ("NAME.service",
// "NAME.path").
bool valid_unit_name(std::string_view name);

// A file's bytes, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Writes the file through a temporary name, so readers never see half.
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

// --- loaded units ---

// Copies every unit file into the loaded set and drops loaded units whose
// file is gone.
void daemon_reload(const Paths& p);
// The unit's text as loaded, nothing when it was never loaded.
std::optional<std::string> loaded_unit(const Paths& p, std::string_view unit);
// Whether the file on disk differs from what was loaded (either missing
// counts as a difference, unless both are).
bool need_daemon_reload(const Paths& p, std::string_view unit);

// --- unit state ---

// The running state of one unit. A state written during another boot of
// the guest (its processes are gone) reads as inactive.
struct UnitState {
  std::string active = "inactive";  // active, activating, deactivating, inactive, failed
  pid_t supervisor = 0;
  std::uint64_t supervisor_start = 0;
  pid_t main_pid = 0;
  std::string boot;
  std::uint32_t restarts = 0;
};

// An identity of this boot of the guest: the start time of its first process.
std::string boot_id();
// The start time of a process (field 22 of /proc/PID/stat), 0 when it is gone.
std::uint64_t process_start(pid_t pid);

UnitState read_state(const Paths& p, std::string_view unit);
void write_state(const Paths& p, std::string_view unit, const UnitState& s);
// Whether the state's supervisor is still running in this boot.
bool supervisor_alive(const UnitState& s);

// --- journal ---

struct JournalEntry {
  std::uint64_t usec = 0;  // wall clock, microseconds since the epoch
  std::string ident;
  pid_t pid = 0;
  std::string message;
};

// Appends one entry to the unit's journal (one write, so writers do not
// interleave within an entry).
void journal_append(const Paths& p, std::string_view unit, std::string_view ident, pid_t pid,
                    std::string_view message);
// Every entry of the unit's journal, oldest first, starting at byte
// `offset`; `offset` is moved past what was read (whole lines only).
std::vector<JournalEntry> journal_read(const Paths& p, std::string_view unit, std::uint64_t* offset = nullptr);
// The entry as `-o short-iso` prints it.
std::string format_short_iso(const JournalEntry& e, std::string_view hostname);

}  // namespace incusd_sim::systemd
