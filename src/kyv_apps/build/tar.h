// The build context carried into a sandbox as a streamed tar archive
// (POSIX ustar, PAX records where a name needs them), never held whole in
// memory or written to disk, and cut off once it passes the build's limit.
//
// The walk works from directory descriptors and never follows a link below
// its top, so nothing outside the build directory reaches the sandbox,
// even when the tree changes while it is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "kyv_apps/build.h"
#include "kyv_core/fd.h"

namespace kyv_apps::build {

// The bytes between the tar writer and the unpacking command: buffered up
// to 256 KiB, refused (an Io error, nothing accepted) once the total would
// pass the limit. The sender is handed the buffer itself and may move it
// away; the writer starts a fresh one.
class ChunkWriter {
 public:
  using Send = std::function<void(std::string&)>;
  ChunkWriter(Send send, std::uint64_t limit);

  // Gives the count accepted (all of it).
  std::size_t write(std::string_view bytes);
  // Reads at most `n` bytes of the descriptor straight into the buffer:
  // the count read, 0 at its end, -1 with errno set on a failed read.
  ssize_t read_from(int fd, std::size_t n);
  void flush();
  std::uint64_t written() const { return written_; }

 private:
  Send send_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t limit_;
};

// The build directory: `subdir` below `context`, opened one component at a
// time without following links (the context itself may be one). A link on
// the way is refused; no subdir opens the context.
kyv_core::fd::UniqueFd open_build_dir(const std::filesystem::path& context, std::string_view subdir);

// Streams the directory into /build/src of the sandbox, below `subdir`
// when one is given (so that the build finds it where the build context
// names it); gives the archive's size in bytes.
std::uint64_t send_context(const kyv_core::sandbox::Sandbox& sandbox, int dir, std::uint64_t limit,
                           Deadline deadline, std::string_view subdir = {});
// The same for a host path (a link at the path itself is followed).
std::uint64_t send_context(const kyv_core::sandbox::Sandbox& sandbox, const std::filesystem::path& dir,
                           std::uint64_t limit, Deadline deadline);

namespace tar {

inline constexpr char kFile = '0';
inline constexpr char kLink = '2';
inline constexpr char kDirectory = '5';
inline constexpr char kPax = 'x';

// Writes the tree under the open directory, its names beginning with
// `prefix` (empty, or ending in "/").
void walk(ChunkWriter& writer, int dir, const std::string& prefix);
// A PAX entry when the path or link needs one, then the entry's header.
void entry(ChunkWriter& writer, std::string_view path, std::uint64_t size, std::uint32_t mode, std::uint64_t mtime,
           char type, std::string_view link);
// The 512-byte header block.
std::string header(std::string_view path, std::uint64_t size, std::uint32_t mode, std::uint64_t mtime, char type,
                   std::string_view link);
// "LEN key=value\n", LEN counting itself.
std::string pax_record(std::string_view key, std::string_view value);

}  // namespace tar
}  // namespace kyv_apps::build
