// Block custom volumes: a sparse backing file of the volume's size, shown
// to a running virtual machine that attaches the volume without a path as
// /dev/disk/by-id/scsi-0QEMU_QEMU_HARDDISK_incus_<device>, on a loop
// device of the host (where the host allows loop devices).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kyv_core/fd.h"

namespace incusd_sim::block_disks {

// The backing file inside a block volume's directory.
inline constexpr const char* kBackingFile = "root.img";
// incusd's default size of a block volume.
inline constexpr std::uint64_t kDefaultSize = std::uint64_t{10} << 30;

// A size as incusd reads one ("10GiB", "500MB", "1073741824"); throws
// HttpError 400 for anything else.
std::uint64_t parse_size(const std::string& text);

// Makes the sparse backing file in `dir` (kept when it exists: a volume's
// content is never reset).
void create(const std::filesystem::path& dir, std::uint64_t size);

// The path a virtual machine sees the disk of device `device` at.
std::string guest_path(const std::string& device);

// A backing file attached to a free loop device. The device is detached by
// the kernel once `fd` is closed and no mount uses it any more, so it goes
// with the instance's guest, or with the simulator.
struct Loop {
  kyv_core::fd::UniqueFd fd;
  std::string node;  // "/dev/loopN"
};
// Throws kyv_core::error::Error when the host has no loop devices.
Loop attach(const std::filesystem::path& file);

}  // namespace incusd_sim::block_disks
