/*
 * Turns size text into bytes, makes the sparse file behind a block volume and puts such a file on
 * a loop device. parse_size and create report failures as HttpError, attach as kyv_core's Error,
 * so callers meet both kinds. create has to run before attach, which opens the file without
 * O_CREAT.
 */
#include "block_disks.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "http.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace incusd_sim::block_disks {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::fd::UniqueFd;

std::uint64_t parse_size(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // "10GiB" has two digits and the unit "GiB", so it gives 10 * 2^30 = 10737418240. A bare number
  // leaves an empty unit, whose factor is 1. Units match exactly: "10gib" and "10 GiB" both end in
  // the 400 below.
  const std::string unit = text.substr(digits);
  static const std::pair<const char*, std::uint64_t> units[] = {
      {"", 1},          {"B", 1},           {"kB", 1000},       {"MB", 1000000},     {"GB", 1000000000},
      {"TB", 1000000000000}, {"KiB", 1 << 10}, {"MiB", 1 << 20}, {"GiB", std::uint64_t{1} << 30},
      {"TiB", std::uint64_t{1} << 40}};
  // At most twelve digits, so the number itself fits 64 bits and stoull cannot throw.
  if (digits == 0 || digits > 12) throw HttpError{400, fmt::format("Invalid size {}", kyv_core::text::quote(text))};
  const std::uint64_t n = std::stoull(text.substr(0, digits));
  for (const auto& [name, factor] : units) {
    if (unit == name) return n * factor;
  }
  throw HttpError{400, fmt::format("Invalid size {}", kyv_core::text::quote(text))};
}

void create(const fs::path& dir, std::uint64_t size) {
  const fs::path file = dir / kBackingFile;
  // Without O_TRUNC an existing file opens with its content intact; O_NOFOLLOW makes a symlink
  // under this name an error.
  UniqueFd f(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!f) throw HttpError{500, fmt::format("Failed creating the block volume: {}", std::strerror(errno))};
  struct stat st {};
  // Any length above zero counts as already made, and `size` is then ignored.
  if (::fstat(f.get(), &st) == 0 && st.st_size > 0) return;
  if (::ftruncate(f.get(), static_cast<off_t>(size)) != 0) {
    throw HttpError{500, fmt::format("Failed sizing the block volume: {}", std::strerror(errno))};
  }
}

std::string guest_path(const std::string& device) {
  return "/dev/disk/by-id/scsi-0QEMU_QEMU_HARDDISK_incus_" + device;
}

Loop attach(const fs::path& file) {
  UniqueFd backing(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!backing) throw Error::invalid(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) throw Error::invalid(fmt::format("no loop devices on this host: {}", std::strerror(errno)));
  // Another program may take the free device first: ask again.
  for (int attempt = 0; attempt < 32; ++attempt) {
    const int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (n < 0) throw Error::invalid(fmt::format("no free loop device: {}", std::strerror(errno)));
    Loop loop{UniqueFd(::open(fmt::format("/dev/loop{}", n).c_str(), O_RDWR | O_CLOEXEC)), fmt::format("/dev/loop{}", n)};
    if (!loop.fd) continue;
    loop_config config{};
    // The kernel takes its own reference to the backing file, so `backing` may close when this
    // function returns.
    config.fd = static_cast<__u32>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    // `config` starts zeroed, so copying one byte less than the field keeps the final NUL; a
    // longer path is cut.
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), file.c_str(), LO_NAME_SIZE - 1);
    if (::ioctl(loop.fd.get(), LOOP_CONFIGURE, &config) == 0) return loop;
    // EBUSY means the device was taken between the query and this call, so the next one is tried;
    // other errors would only repeat.
    if (errno != EBUSY) throw Error::invalid(fmt::format("cannot attach {}: {}", file.string(), std::strerror(errno)));
  }
  throw Error::invalid("no free loop device");
}

}  // namespace incusd_sim::block_disks
