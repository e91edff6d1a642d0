/*
 * Compresses a byte stream into an Upload and turns a compressed ByteSource back into plain bytes;
 * the factory functions at the end pick the class. Gzip output reaches the Upload inside the
 * caller's own call. For zstd, write() queues a copy of the bytes in Shared and a thread running
 * encode() compresses and uploads them, so a failed upload write shows up on a later write() or in
 * finish(). Calls go write(), then one finish(), which moves the Upload out. Given a non-empty
 * buffer, the readers return 0 only when the data ends between gzip members or zstd frames.
 */
#include "kyv_apps/backup/compress.h"

#include <fmt/format.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // the frame header reader
#include <zstd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kyv_apps::backup::compress {

using kyv_core::error::Error;
using kyv_core::error::IoKind;
using kyv_core::client::stream::ByteSource;

namespace {

constexpr std::size_t kGzipBuffer = 32 * 1024;
constexpr std::size_t kQueuedChunks = 8;

IoError other(std::string text) { return IoError::custom(IoKind::Other, std::move(text)); }

// ---- gzip ----

class Gzip : public Compressor {
 public:
  explicit Gzip(Upload upload) : upload_(std::move(upload)) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw Error::invalid("gzip: cannot start the encoder");
    }
    // zlib keeps the pointer to this header and reads it when output starts, so it is a member and
    // not a local. Zeroed fields leave out the file name and the modification time.
    std::memset(&header_, 0, sizeof header_);
    header_.os = 255;
    deflateSetHeader(&z_, &header_);
    out_.resize(kGzipBuffer);
  }
  ~Gzip() override {
    // A stream that was not finished is ended here with its errors dropped; after finish() the
    // Upload may have been moved away, and done_ keeps this from touching it.
    if (!done_) (void)run(nullptr, 0, Z_FINISH);
    deflateEnd(&z_);
  }

  std::expected<std::size_t, IoError> write(const char* data, std::size_t len) override {
    if (done_) return std::unexpected(other("finished"));
    auto r = run(data, len, Z_NO_FLUSH);
    if (!r) return std::unexpected(r.error());
    return len;
  }
  std::expected<void, IoError> flush() override {
    if (done_) return {};
    return run(nullptr, 0, Z_SYNC_FLUSH);
  }
  std::expected<Upload, IoError> finish() override {
    if (done_) return std::unexpected(other("finished twice"));
    auto r = run(nullptr, 0, Z_FINISH);
    // Set before the result is looked at: after a failed end too, a second finish() is refused and
    // the destructor does not run the encoder again.
    done_ = true;
    if (!r) return std::unexpected(r.error());
    return std::move(upload_);
  }

 private:
  std::expected<void, IoError> run(const char* data, std::size_t len, int mode) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(len);
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&z_, mode);
      if (rc == Z_STREAM_ERROR) return std::unexpected(other("gzip: the encoder failed"));
      const std::size_t have = out_.size() - z_.avail_out;
      if (have > 0) {
        auto w = upload_.write_all(std::string_view(out_.data(), have));
        if (!w) return std::unexpected(w.error());
      }
      if (mode == Z_FINISH) {
        // One call may not have room for the rest of the data and the trailer, so Z_FINISH is
        // repeated with an emptied buffer until Z_STREAM_END.
        if (rc == Z_STREAM_END) return {};
        continue;
      }
      // A full buffer may mean more output is waiting. When exactly 32768 bytes came out,
      // avail_out is 0 and deflate runs once more; if it then has nothing, have is 0, avail_out
      // stays 32768 and the loop ends.
      if (z_.avail_in == 0 && z_.avail_out != 0) return {};
    }
  }

  Upload upload_;
  z_stream z_;
  gz_header header_;
  std::string out_;
  bool done_ = false;
};

// ---- plain ----

class Plain : public Compressor {
 public:
  explicit Plain(Upload upload) : upload_(std::move(upload)) {}
  std::expected<std::size_t, IoError> write(const char* data, std::size_t len) override {
    if (done_) return std::unexpected(other("finished"));
    return upload_.write(data, len);
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::expected<Upload, IoError> finish() override {
    if (done_) return std::unexpected(other("finished twice"));
    done_ = true;
    return std::move(upload_);
  }

 private:
  Upload upload_;
  bool done_ = false;
};

// ---- zstd ----

// What the producer and the encoder thread share.
struct Shared {
  std::mutex mu;  // the channel
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool closed = false;         // the sending end is gone
  bool receiver_gone = false;  // the encoder thread ended
  std::mutex error_mu;         // the error slot; held while the encoder writes the upload
  std::optional<std::string> error;
  std::optional<Upload> result;  // what the thread yields
  bool panicked = false;
};

// Reads the channel: waits for a chunk; a closed and empty channel is the end.
bool next_chunk(Shared& s, std::string& chunk) {
  std::unique_lock lock(s.mu);
  while (true) {
    s.cv.wait(lock, [&] { return !s.chunks.empty() || s.closed; });
    if (s.chunks.empty()) return false;
    chunk = std::move(s.chunks.front());
    s.chunks.pop_front();
    s.cv.notify_all();
    if (!chunk.empty()) return true;
  }
}

// Writes encoder output into the upload under the error slot; a failure is
// kept and later output dropped unsent, so the encoder runs to its end.
void sink(Shared& s, Upload& upload, std::string_view data) {
  if (data.empty()) return;
  // Held through the whole write, which makes write() on the producer's side wait at its own error
  // check until the upload has taken these bytes.
  std::lock_guard lock(s.error_mu);
  if (s.error) return;
  auto w = upload.write_all(data);
  if (!w) s.error = w.error().text;
}

void encode(const std::shared_ptr<Shared>& s, Upload upload) {
  ZSTD_CStream* z = ZSTD_createCStream();
  if (!z) throw std::runtime_error("no memory for the encoder");
  ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, 1);
  std::vector<char> out(ZSTD_CStreamOutSize());
  std::string chunk;
  auto drain = [&](ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    // Each round offers an empty output buffer. While continuing, the loop ends when the chunk is
    // used up, even if zstd still holds data back; at the end it goes on until zstd reports 0
    // bytes left, which means the frame is complete.
    while (true) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t left = ZSTD_compressStream2(z, &o, &in, mode);
      if (ZSTD_isError(left)) {
        ZSTD_freeCStream(z);
        throw std::runtime_error(ZSTD_getErrorName(left));
      }
      sink(*s, upload, std::string_view(out.data(), o.pos));
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
  };
  while (next_chunk(*s, chunk)) {
    ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
    drain(in, ZSTD_e_continue);
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  // Runs even if no chunk came, which yields a valid frame with no content; ZstdReader accepts
  // that, while it refuses data of zero bytes.
  drain(none, ZSTD_e_end);
  ZSTD_freeCStream(z);
  std::lock_guard lock(s->mu);
  s->result.emplace(std::move(upload));
}

class Zstd : public Compressor {
 public:
  explicit Zstd(Upload upload) : shared_(std::make_shared<Shared>()) {
    // The thread gets its own reference to Shared, since the destructor detaches it and it can
    // outlive this object.
    auto s = shared_;
    try {
      encoder_ = std::thread([s, u = std::make_shared<std::optional<Upload>>(std::move(upload))]() mutable {
        try {
          encode(s, std::move(**u));
        } catch (const std::exception&) {
          std::lock_guard lock(s->mu);
          s->panicked = true;
        }
        std::lock_guard lock(s->mu);
        // Lets a write() that waits on a full queue return with an error instead of waiting for
        // room that nobody will make.
        s->receiver_gone = true;
        s->chunks.clear();
        s->cv.notify_all();
      });
    } catch (const std::system_error& e) {
      throw Error::invalid(fmt::format("zstd: cannot start the encoder: {}", e.what()));
    }
  }
  ~Zstd() override {
    close();
    // The thread encodes what was queued, ends the frame and drops its
    // upload (which aborts it); nobody waits for it.
    if (encoder_.joinable()) encoder_.detach();
  }

  std::expected<std::size_t, IoError> write(const char* data, std::size_t len) override {
    {
      // Checked before sending_, so that a failed upload is reported as such even after finish().
      // The lock is released before mu is taken; no path here holds both.
      std::lock_guard lock(shared_->error_mu);
      if (shared_->error) return std::unexpected(other(*shared_->error));
    }
    if (!sending_) return std::unexpected(other("finished"));
    std::unique_lock lock(shared_->mu);
    // With 8 chunks queued, the ninth write() blocks here until next_chunk() takes one out. The
    // bound counts chunks, not bytes.
    shared_->cv.wait(lock, [&] { return shared_->chunks.size() < kQueuedChunks || shared_->receiver_gone; });
    if (shared_->receiver_gone) return std::unexpected(other("the zstd encoder stopped"));
    shared_->chunks.emplace_back(data, len);
    shared_->cv.notify_all();
    return len;
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::expected<Upload, IoError> finish() override {
    // The close comes before the join: without it the thread would wait in next_chunk() forever.
    close();
    if (!encoder_.joinable()) return std::unexpected(other("finished twice"));
    encoder_.join();
    std::optional<Upload> upload;
    {
      std::lock_guard lock(shared_->mu);
      // Without a panic encode() has stored a result, which is why the Upload can be dereferenced
      // at the end.
      if (shared_->panicked) return std::unexpected(other("the zstd encoder panicked"));
      if (shared_->result) upload.emplace(std::move(*shared_->result));
      shared_->result.reset();
    }
    std::lock_guard lock(shared_->error_mu);
    if (shared_->error) return std::unexpected(other(*shared_->error));
    return std::move(*upload);
  }

 private:
  void close() {
    if (!sending_) return;
    // Read and changed without a lock, so write(), finish() and the destructor belong to one
    // thread at a time.
    sending_ = false;
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    shared_->cv.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  std::thread encoder_;
  bool sending_ = true;
};

// ---- decompressors ----

Error damaged(std::string text) { return Error::io(IoError::custom(IoKind::InvalidData, std::move(text))); }

class GzipReader : public ByteSource {
 public:
  explicit GzipReader(std::unique_ptr<ByteSource> src) : src_(std::move(src)) {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, 15 + 16) != Z_OK) throw Error::invalid("gzip: cannot start the decoder");
    in_.resize(kGzipBuffer);
  }
  ~GzipReader() override { inflateEnd(&z_); }

  std::size_t read(char* buf, std::size_t size) override {
    if (size == 0 || ended_) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    // zlib counts output in 32 bits, so one call is capped at 1 GiB and a larger request is
    // answered short.
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    // Goes on until at least one byte has come out, as inflate can use up input, a header for
    // instance, without producing output, and a return of 0 would read as the end.
    while (z_.avail_out == static_cast<uInt>(std::min<std::size_t>(size, 1u << 30))) {
      if (z_.avail_in == 0) {
        const std::size_t n = src_->read(in_.data(), in_.size());
        if (n == 0) {
          // Between members the stream may end; inside one it may not.
          if (!in_member_) {
            ended_ = true;
            return 0;
          }
          throw damaged("gzip: the data ends inside a member");
        }
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(n);
      }
      // At this point input is there, so a byte after a finished member counts as the start of the
      // next one.
      in_member_ = true;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        in_member_ = false;
        // Resets the decoder but keeps next_in and avail_in, so a member that follows in the same
        // buffer is read on from the right byte.
        inflateReset(&z_);
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw damaged(fmt::format("gzip: {}", z_.msg ? z_.msg : "damaged data"));
      }
    }
    return std::min<std::size_t>(size, 1u << 30) - z_.avail_out;
  }

 private:
  std::unique_ptr<ByteSource> src_;
  z_stream z_;
  std::string in_;
  bool in_member_ = false;
  bool ended_ = false;
};

class ZstdReader : public ByteSource {
 public:
  explicit ZstdReader(std::unique_ptr<ByteSource> src) : src_(std::move(src)) {
    z_ = ZSTD_createDStream();
    if (!z_) throw Error::invalid("zstd: cannot start the decoder");
    in_.resize(ZSTD_DStreamInSize());
    // The frame header, read now, so that what is not zstd fails at once.
    while (true) {
      ZSTD_frameHeader h;
      // Returns 0 once the header is whole, and otherwise how many bytes it wants or an error. A
      // header is at most 18 bytes, far below the buffer size, so the read below never asks for 0
      // bytes.
      const std::size_t rc = ZSTD_getFrameHeader(&h, in_.data(), have_);
      if (ZSTD_isError(rc)) {
        ZSTD_freeDStream(z_);
        throw Error::invalid(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
      }
      if (rc == 0) break;
      const std::size_t n = src_->read(in_.data() + have_, in_.size() - have_);
      if (n == 0) {
        ZSTD_freeDStream(z_);
        throw Error::invalid(have_ == 0 ? std::string("zstd: no frame (the data is empty)")
                                        : std::string("zstd: the data ends inside a frame header"));
      }
      have_ += n;
    }
    // Parsing the header consumed nothing: the decoder gets the same bytes again from position 0.
    in_buf_ = ZSTD_inBuffer{in_.data(), have_, 0};
  }
  ~ZstdReader() override { ZSTD_freeDStream(z_); }

  std::size_t read(char* buf, std::size_t size) override {
    if (size == 0 || ended_) return 0;
    ZSTD_outBuffer out{buf, size, 0};
    while (out.pos == 0) {
      if (in_buf_.pos == in_buf_.size) {
        const std::size_t n = src_->read(in_.data(), in_.size());
        if (n == 0) {
          // Every concatenated frame is read; the data may end only between
          // frames.
          if (!in_frame_) {
            ended_ = true;
            return 0;
          }
          throw damaged("zstd: the data ends inside a frame");
        }
        in_buf_ = ZSTD_inBuffer{in_.data(), n, 0};
      }
      const std::size_t rc = ZSTD_decompressStream(z_, &out, &in_buf_);
      if (ZSTD_isError(rc)) throw damaged(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
      in_frame_ = rc != 0;
    }
    return out.pos;
  }

 private:
  std::unique_ptr<ByteSource> src_;
  ZSTD_DStream* z_ = nullptr;
  std::string in_;
  std::size_t have_ = 0;
  ZSTD_inBuffer in_buf_{};
  // Starts true because the constructor has already seen a frame header, so data that stops right
  // after it is damaged.
  bool in_frame_ = true;
  bool ended_ = false;
};

}  // namespace

std::string_view name(Compression c) {
  switch (c) {
    case Compression::Gzip: return "gzip";
    case Compression::Zstd: return "zstd";
    case Compression::None: return "none";
  }
  return "none";
}

std::string_view suffix(Compression c) {
  switch (c) {
    case Compression::Gzip: return ".gz";
    case Compression::Zstd: return ".zst";
    case Compression::None: return "";
  }
  return "";
}

std::string_view content_type(Compression c) {
  switch (c) {
    case Compression::Gzip: return "application/gzip";
    case Compression::Zstd: return "application/zstd";
    case Compression::None: return "application/octet-stream";
  }
  return "application/octet-stream";
}

// Looks at the last ending alone and is case-sensitive: a.tar.gz gives Gzip, while a.gz.tmp and
// A.GZ give None.
Compression from_suffix(std::string_view n) {
  if (n.ends_with(".gz")) return Compression::Gzip;
  if (n.ends_with(".zst")) return Compression::Zstd;
  return Compression::None;
}

std::expected<void, IoError> Compressor::write_all(std::string_view data) {
  while (!data.empty()) {
    auto n = write(data.data(), data.size());
    if (!n) return std::unexpected(n.error());
    // A count of 0 would leave data unchanged and repeat the same call forever. Of 10 bytes, a
    // write() that takes 4 leaves 6 for the next round; empty data never calls write().
    if (*n == 0) return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    data.remove_prefix(*n);
  }
  return {};
}

std::unique_ptr<Compressor> compressor(Compression c, Upload upload) {
  switch (c) {
    case Compression::Gzip: return std::make_unique<Gzip>(std::move(upload));
    case Compression::Zstd: return std::make_unique<Zstd>(std::move(upload));
    case Compression::None: break;
  }
  return std::make_unique<Plain>(std::move(upload));
}

std::unique_ptr<ByteSource> decompressor(Compression c, std::unique_ptr<ByteSource> source) {
  switch (c) {
    case Compression::Gzip: return std::make_unique<GzipReader>(std::move(source));
    case Compression::Zstd: return std::make_unique<ZstdReader>(std::move(source));
    case Compression::None: break;
  }
  return source;
}

}  // namespace kyv_apps::backup::compress
