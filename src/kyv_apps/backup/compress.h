// The compression of a backup object: a stream written into a Compressor is
// compressed into an Upload (finishing the compressor hands the Upload
// back), and a downloaded object is read back through the matching
// decompressor. gzip runs on the caller's thread; zstd encodes on a thread
// of its own beside the producer. A stream that ends early is always an
// error, never a short success.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "kyv_apps/s3/upload.h"
#include "kyv_core/client/stream.h"
#include "kyv_core/error.h"

namespace kyv_apps::backup::compress {

enum class Compression { Gzip, Zstd, None };

// "gzip", "zstd", "none".
std::string_view name(Compression c);
// ".gz", ".zst" or nothing.
std::string_view suffix(Compression c);
// The content type a database backup's upload is created with.
std::string_view content_type(Compression c);
// What a name's ending says: ".gz" gzip, ".zst" zstd, anything else none.
Compression from_suffix(std::string_view name);

using kyv_apps::s3::upload::Upload;
using kyv_core::error::IoError;

class Compressor {
 public:
  virtual ~Compressor() = default;
  // May take fewer bytes than offered; callers loop.
  virtual std::expected<std::size_t, IoError> write(const char* data, std::size_t len) = 0;
  virtual std::expected<void, IoError> flush() = 0;
  // Ends the stream and gives the Upload back; call once.
  virtual std::expected<Upload, IoError> finish() = 0;

  std::expected<void, IoError> write_all(std::string_view data);
};

// Throws Invalid when the zstd encoder thread cannot start.
std::unique_ptr<Compressor> compressor(Compression c, Upload upload);

// The decompressed bytes of `source`. For zstd the frame header is read at
// once: a stream that is not zstd fails here with Invalid "zstd: {}". Later
// damage, and data that ends inside a gzip member or a zstd frame, fails a
// read.
std::unique_ptr<kyv_core::client::stream::ByteSource> decompressor(
    Compression c, std::unique_ptr<kyv_core::client::stream::ByteSource> source);

}  // namespace kyv_apps::backup::compress
