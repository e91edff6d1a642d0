// Streamed transfers on incusd's socket: downloads read through a
// BodyReader that decodes the framing while the caller reads, uploads
// written in chunked encoding from a ByteSource. Bodies never sit in memory
// whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kyv_core/client/http.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace kyv_core::client::stream {

// Where an upload's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to size bytes into buf: the count, 0 at the end. A failure throws
  // error::Error carrying the I/O error (an Interrupted one is retried).
  virtual std::size_t read(char* buf, std::size_t size) = 0;
};

// Reads a borrowed file descriptor (a file, a pipe).
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::size_t read(char* buf, std::size_t size) override;

 private:
  int fd_;
};

// The body of a streamed answer. Owns the connection; used by one thread
// at a time, movable to another.
class BodyReader {
 public:
  static constexpr std::size_t kBufferSize = 256 * 1024;

  BodyReader(fd::UniqueFd socket, http::Framing framing, std::string initial);
  BodyReader(BodyReader&&) noexcept = default;
  BodyReader& operator=(BodyReader&&) noexcept = default;

  // Up to size bytes of the body: the count, 0 at its end (and after). A
  // failure throws error::Error carrying the I/O error: "unexpected end of
  // file" when the connection ends inside a length or a chunk, "bad chunked
  // body: {}" for an unreadable size line, the socket's own errors.
  std::size_t read(char* buf, std::size_t size);

 private:
  std::size_t source_read(char* buf, std::size_t size);
  void source_read_exact(char* buf, std::size_t size);
  // A line up to and including "\n" (without it at the end of the
  // source); false when the source had ended.
  bool source_read_line(std::string& line);

  fd::UniqueFd socket_;
  http::Framing framing_;
  std::string initial_;
  std::size_t initial_pos_ = 0;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t chunk_left_ = 0;
  bool last_chunk_ = false;
};

// The head of a streamed answer.
struct Head {
  std::uint16_t status = 0;
  http::Framing framing;
  std::vector<http::Header> headers;
  std::string rest;  // the bytes received after the head
};

// Reads the head of an answer: Protocol "incusd closed before a response"
// when the connection ends first, "bad HTTP response: {}" for a malformed
// head, Io for receive failures.
Head read_head(int fd);

}  // namespace kyv_core::client::stream
