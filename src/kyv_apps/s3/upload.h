// An object of open-ended length written as a stream: bytes gather into
// 16 MiB parts; the first full part starts a multipart upload, and an object
// smaller than one part is stored with one PUT. A part that fails in
// transport or with 500, 502, 503 or 504 is sent again, signed anew, up to
// three times after 1, 2 and 4 s. An upload dropped unfinished (or failed)
// aborts its multipart upload, so the store keeps no parts and no object.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyv_apps/s3.h"
#include "kyv_core/error.h"

namespace kyv_apps::s3::upload {

constexpr std::size_t kPartSize = 16 * 1024 * 1024;
constexpr std::size_t kMaxParts = 10000;

class Upload {
 public:
  Upload(Client client, std::string key, std::string content_type);
  ~Upload();
  Upload(Upload&& o) noexcept;
  Upload& operator=(Upload&&) = delete;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Takes at most the room left in the current part (callers loop); once a
  // part has failed, every write fails with that part's message.
  std::expected<std::size_t, kyv_core::error::IoError> write(const char* data, std::size_t len);
  // Everything, looping over write.
  std::expected<void, kyv_core::error::IoError> write_all(std::string_view data);
  // Completes the object and gives the byte count; throws Invalid. The
  // upload is spent either way.
  std::uint64_t finish();

  const std::string& key() const { return key_; }
  std::uint64_t total() const { return total_; }
  const std::optional<std::string>& upload_id() const { return upload_id_; }
  const std::vector<std::pair<std::uint32_t, std::string>>& parts() const { return parts_; }

 private:
  void flush_part();
  void create();
  void abort() noexcept;

  std::optional<Client> client_;
  std::string key_;
  std::string content_type_;
  std::string buffer_;
  std::vector<std::pair<std::uint32_t, std::string>> parts_;
  std::optional<std::string> upload_id_;
  std::optional<std::string> failure_;
  std::uint64_t total_ = 0;
  bool spent_ = false;
};

// The CompleteMultipartUpload body of the parts, ETags escaped.
std::string complete_body(const std::vector<std::pair<std::uint32_t, std::string>>& parts);

}  // namespace kyv_apps::s3::upload
