// Files of the secret store's own ("local") side that live beside its
// database: key material and certificate authorities.
#pragma once

#include <filesystem>
#include <string_view>

namespace kyv_core::secrets::local {

// Replaces `path` with `bytes` through "<path>.tmp" (mode 0600, flushed to
// disk, then renamed over it), so a reader sees the old or the new content,
// never part of either. A failure leaves the target as it was (`Io`).
void write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kyv_core::secrets::local
