// How the stack model replaces a file: a private temporary sibling,
// flushed, renamed over the target, and the directory flushed after, so a
// crash leaves the old file or the new one.
#pragma once

#include <filesystem>
#include <string_view>

namespace kyv_core::stack::files {

// Writes `bytes` to `tmp` (mode 0600, never through a link planted there)
// and renames it over `target`. Io errors; the temporary file stays behind
// after a failure.
void replace(const std::filesystem::path& target, const std::filesystem::path& tmp, std::string_view bytes);

// Creates the directory and its missing parents with mode 0700 (the umask
// may narrow it); Io errors.
void make_dirs(const std::filesystem::path& dir);

// Sets the mode; Io errors.
void chmod(const std::filesystem::path& path, unsigned mode);

}  // namespace kyv_core::stack::files
