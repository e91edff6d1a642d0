/*
 * Streams an object of unknown length to the store, holding at most one part in memory. write
 * fills buffer_ and flush_part sends it whenever it is full; the first flush also creates the
 * multipart upload. finish sends the remainder and completes the upload, or makes a single PUT if
 * no part was ever flushed. While upload_id_ is set the store holds an open upload, which abort,
 * also called by the destructor, discards.
 */
#include "kyv_apps/s3/upload.h"

#include <fmt/format.h>

#include <chrono>

#include "kyv_apps/s3/xml.h"

namespace kyv_apps::s3::upload {

using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::error::IoKind;

namespace {

constexpr std::size_t kReplyCap = 1024 * 1024;
// Resends after the first try, so a part is sent up to four times, with waits of 1, 2 and 4
// seconds between them.
constexpr int kPartResends = 3;

bool ok(std::uint16_t status) { return status >= 200 && status < 300; }
bool transient(std::uint16_t status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

// The ETag is echoed in the completion XML, so a value with control or non-ASCII bytes is refused
// when the part is stored.
bool usable_etag(const std::string& v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!((u >= 0x20 && u < 0x7f) || c == '\t')) return false;
  }
  return true;
}

}  // namespace

// Parts must be in ascending order; flush_part ensures this by numbering them as it appends.
std::string complete_body(const std::vector<std::pair<std::uint32_t, std::string>>& parts) {
  std::string out = "<CompleteMultipartUpload>";
  for (const auto& [n, etag] : parts) {
    out += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n, xml::xml_escape(etag));
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

Upload::Upload(Client client, std::string key, std::string content_type)
    : client_(std::move(client)), key_(std::move(key)), content_type_(std::move(content_type)) {}

Upload::Upload(Upload&& o) noexcept
    : client_(std::move(o.client_)),
      key_(std::move(o.key_)),
      content_type_(std::move(o.content_type_)),
      buffer_(std::move(o.buffer_)),
      parts_(std::move(o.parts_)),
      upload_id_(std::move(o.upload_id_)),
      failure_(std::move(o.failure_)),
      total_(o.total_),
      spent_(o.spent_) {
  // A moved-from optional still holds a value, so without the reset the source's destructor would
  // abort the upload that now belongs to this object. Marking it spent refuses further use.
  o.upload_id_.reset();
  o.spent_ = true;
}

Upload::~Upload() { abort(); }

void Upload::abort() noexcept {
  if (!upload_id_ || !client_) return;
  const std::string id = *upload_id_;
  // Cleared before the request, so a second call or the destructor does not send another DELETE.
  upload_id_.reset();
  try {
    (void)client_->send("DELETE", key_, {{"uploadId", id}}, std::nullopt, {});
  } catch (const Error&) {
    // The store discards abandoned parts on its own schedule; nothing more
    // can be done from here.
  } catch (const std::exception&) {
  }
}

// May take fewer bytes than offered. With 10 bytes of room and len 100 it takes 10, flushes and
// returns 10; the caller offers the other 90 again. A failed flush is remembered in failure_, and
// later writes repeat its message.
std::expected<std::size_t, IoError> Upload::write(const char* data, std::size_t len) {
  if (failure_) return std::unexpected(IoError::custom(IoKind::Other, *failure_));
  if (spent_) return std::unexpected(IoError::custom(IoKind::Other, "the upload is finished"));
  if (buffer_.capacity() < kPartSize) buffer_.reserve(kPartSize);
  const std::size_t n = std::min(len, kPartSize - buffer_.size());
  buffer_.append(data, n);
  total_ += n;
  if (buffer_.size() == kPartSize) {
    try {
      flush_part();
    } catch (const Error& e) {
      failure_ = e.message();
      return std::unexpected(IoError::custom(IoKind::Other, *failure_));
    }
  }
  return n;
}

std::expected<void, IoError> Upload::write_all(std::string_view data) {
  // Each successful write makes progress: a full buffer is flushed at once, so the next call has
  // room.
  while (!data.empty()) {
    auto n = write(data.data(), data.size());
    if (!n) return std::unexpected(n.error());
    data.remove_prefix(*n);
  }
  return {};
}

void Upload::create() {
  Response r = client_->send("POST", key_, {{"uploads", ""}}, std::make_pair(std::string("content-type"), content_type_), {});
  if (!ok(r.status)) throw client_->fail("create multipart upload", key_, r);
  const std::string body = r.text(kReplyCap).value_or("");
  auto id = xml::xml_text(body, "UploadId");
  if (!id) {
    throw Error::invalid(fmt::format("s3 create multipart upload {}: no UploadId in the reply",
                                     xml::printable(client_->address(key_))));
  }
  // Set only once the reply is understood, so a failed create leaves nothing for abort to discard.
  upload_id_ = std::move(*id);
}

void Upload::flush_part() {
  if (!upload_id_) create();
  if (parts_.size() >= kMaxParts) throw Error::invalid("s3: more than 10,000 parts");
  // Counts stored parts only, so numbering starts at 1 and each attempt below reuses the same
  // number.
  const auto number = static_cast<std::uint32_t>(parts_.size() + 1);
  const std::string operation = fmt::format("upload part {}", number);
  const Pairs query = {{"partNumber", std::to_string(number)}, {"uploadId", *upload_id_}};
  // Stores ask for a retry with 503 SlowDown or 500 InternalError; the same
  // part number with the same bytes replaces an earlier copy.
  std::optional<Error> last;
  for (int attempt = 0; attempt <= kPartResends; ++attempt) {
    if (attempt > 0) client_->clock().sleep_for(std::chrono::seconds(1 << (attempt - 1)));
    std::optional<Response> r;
    try {
      // buffer_ is handed back even on a throw, which leaves the bytes intact for the next
      // attempt. A request without a reply is retried like a transient status; other refusals are
      // thrown at once.
      r.emplace(client_->send_owned("PUT", key_, query, std::nullopt, buffer_));
    } catch (const Error& e) {
      last = e;
      continue;
    }
    if (!ok(r->status)) {
      Error e = client_->fail(operation, key_, *r);
      if (!transient(r->status)) throw e;
      last = std::move(e);
      continue;
    }
    const std::string* etag = r->header("etag");
    if (!etag || !usable_etag(*etag)) {
      throw Error::invalid(fmt::format("s3 upload part {} {}: no ETag", number,
                                       xml::printable(client_->address(key_))));
    }
    parts_.emplace_back(number, *etag);
    // Cleared only after the part is recorded; the capacity stays for the next part.
    buffer_.clear();
    return;
  }
  throw *last;
}

std::uint64_t Upload::finish() {
  if (spent_) throw Error::invalid("the upload is finished");
  // Set before any request, so a failed finish cannot be repeated either. upload_id_ stays set on
  // failure, and the destructor then aborts the upload.
  spent_ = true;
  if (failure_) throw Error::invalid(*failure_);
  // No part was ever full, so the object fits in one PUT, including an empty one.
  if (!upload_id_) {
    client_->put(key_, buffer_);
    buffer_.clear();
    return total_;
  }
  // When the data ended exactly on a part boundary the buffer is empty and no empty part is sent.
  if (!buffer_.empty()) flush_part();
  Response r = client_->send("POST", key_, {{"uploadId", *upload_id_}},
                             std::make_pair(std::string("content-type"), std::string("application/xml")),
                             complete_body(parts_));
  if (!ok(r.status)) throw client_->fail("complete multipart upload", key_, r);
  const std::string body = r.text(kReplyCap).value_or("");
  // S3 may answer 200 and report the failure in the body, so the status alone does not prove
  // completion.
  if (body.find("<Error>") != std::string::npos) {
    throw Error::invalid(fmt::format("s3 complete multipart upload {}: {}",
                                     xml::printable(client_->address(key_)), xml::s3_error(body)));
  }
  upload_id_.reset();
  return total_;
}

}  // namespace kyv_apps::s3::upload
