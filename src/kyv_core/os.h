// What kyv asks of the operating system in more than one place, written
// once: a whole read of a descriptor or a file, starting a child with the
// signal set-up every child gets, a text as one shell word, and the TLS
// library's text for its last error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_core::os {

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// `fd` read from its position to its end (EINTR retried). Fails with the
// errno; with EFBIG when it holds more than `limit` bytes, of which no more
// than one past the limit is read, so an endless pipe stops there.
std::expected<std::string, int> read_all(int fd, std::size_t limit = kNoLimit);

// The whole file, opened close-on-exec with `flags` added (O_NOFOLLOW,
// O_NONBLOCK...), bounded as `read_all`. Fails with the errno.
std::expected<std::string, int> try_read_file(const std::filesystem::path& path, int flags = 0,
                                              std::size_t limit = kNoLimit);
// The same; a failure is thrown as an Io error.
std::string read_file(const std::filesystem::path& path, int flags = 0);
// The same; nothing when the file does not exist.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path, int flags = 0);

// A child to start. Each standard descriptor is one of ours duplicated
// there, `kInherit` or `kNullDevice`.
inline constexpr int kInherit = -1;
inline constexpr int kNullDevice = -2;
struct Spawn {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  const std::vector<std::string>* env = nullptr;  // null: this process's environment
  int in = kNullDevice;
  int out = kInherit;
  int err = kInherit;
  std::optional<std::filesystem::path> cwd;
  bool close_others = false;  // every other descriptor closed, close-on-exec or not
  bool own_group = false;     // the child leads a process group of its own
};

// Starts the child with an empty signal mask and SIGPIPE at its default
// (this process ignores it); its pid, or the errno of the start.
std::expected<pid_t, int> spawn(const Spawn& s);

// `text` as one single-quoted word of a POSIX shell.
std::string shell_word(std::string_view text);

// The TLS library's text for the oldest error it queued on this thread,
// `if_none` when there is none; the queue is emptied. `openssl_reason` is the
// reason part alone.
std::string openssl_error(std::string_view if_none = "unknown error");
std::string openssl_reason(std::string_view if_none);

}  // namespace kyv_core::os
