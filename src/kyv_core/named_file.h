// Files a user names (a compose file, an env file, a secret's source), read
// whole but bounded: enough for any such file, and never so much that a
// device like /dev/zero is read until memory runs out.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kyv_core::named_file {

inline constexpr std::size_t kLimit = std::size_t{8} << 20;

// The whole content of the file. Never holds more than `limit` bytes: a
// longer file fails with "larger than 8 MiB" (the limit), any other failure
// with the operating system's text.
std::expected<std::string, std::string> read(const std::filesystem::path& path, std::size_t limit = kLimit);

// The same for a file already open, read into place from its position on:
// `size`, what its status says it holds, sizes the first read, and a read
// that ends there is taken as the end.
std::expected<std::string, std::string> read_open(int fd, std::size_t limit, std::size_t size = 0);

}  // namespace kyv_core::named_file
