#include "kyv_core/client/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/client/socket.h"
#include "kyv_core/text.h"

namespace kyv_core::client::stream {

namespace {

using error::Error;
using error::IoError;
using error::IoKind;

Error unexpected_eof() {
  return Error(IoError::custom(IoKind::UnexpectedEof, "unexpected end of file"));
}

Error bad_chunked(std::string_view why) {
  return Error(IoError::custom(IoKind::Other, fmt::format("bad chunked body: {}", why)));
}

std::uint64_t chunk_size(std::string_view line) {
  line = text::trim(line.substr(0, line.find(';')));
  if (line.empty()) throw bad_chunked("cannot parse integer from empty string");
  std::string_view digits = line;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) throw bad_chunked("invalid digit found in string");
  std::uint64_t v = 0;
  bool overflow = false;
  for (char ch : digits) {
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      throw bad_chunked("invalid digit found in string");
    }
    if (v > (UINT64_MAX - d) / 16) overflow = true;
    if (!overflow) v = v * 16 + d;
  }
  if (overflow) throw bad_chunked("number too large to fit in target type");
  return v;
}

}  // namespace

std::size_t FdSource::read(char* buf, std::size_t size) {
  ssize_t n = ::read(fd_, buf, size);
  if (n < 0) throw Error::last_os_error();
  return static_cast<std::size_t>(n);
}

BodyReader::BodyReader(fd::UniqueFd socket, http::Framing framing, std::string initial)
    : socket_(std::move(socket)), framing_(framing), initial_(std::move(initial)) {}

std::size_t BodyReader::source_read(char* buf, std::size_t size) {
  if (size == 0) return 0;
  if (initial_pos_ < initial_.size()) {
    std::size_t n = std::min(size, initial_.size() - initial_pos_);
    std::memcpy(buf, initial_.data() + initial_pos_, n);
    initial_pos_ += n;
    return n;
  }
  if (pos_ == end_) {
    if (size >= kBufferSize) return socket::receive(socket_.get(), buf, size);
    if (buf_.empty()) buf_.resize(kBufferSize);
    end_ = socket::receive(socket_.get(), buf_.data(), buf_.size());
    pos_ = 0;
    if (end_ == 0) return 0;
  }
  std::size_t n = std::min(size, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

void BodyReader::source_read_exact(char* buf, std::size_t size) {
  while (size > 0) {
    std::size_t n = source_read(buf, size);
    if (n == 0) throw unexpected_eof();
    buf += n;
    size -= n;
  }
}

bool BodyReader::source_read_line(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    if (source_read(&c, 1) == 0) return !line.empty();
    line += c;
    if (c == '\n') return true;
  }
}

std::size_t BodyReader::read(char* buf, std::size_t size) {
  if (size == 0) return 0;
  switch (framing_.kind) {
    case http::Framing::Kind::ToClose:
      return source_read(buf, size);
    case http::Framing::Kind::Length: {
      if (framing_.length == 0) return 0;
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(framing_.length, size));
      std::size_t n = source_read(buf, want);
      if (n == 0) throw unexpected_eof();
      framing_.length -= n;
      return n;
    }
    case http::Framing::Kind::Chunked:
      break;
  }
  for (;;) {
    if (last_chunk_) return 0;
    if (chunk_left_ > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, size));
      std::size_t n = source_read(buf, want);
      if (n == 0) throw unexpected_eof();
      chunk_left_ -= n;
      if (chunk_left_ == 0) {
        char crlf[2];
        source_read_exact(crlf, 2);
      }
      return n;
    }
    std::string line;
    if (!source_read_line(line)) throw unexpected_eof();
    if (!text::is_utf8(line)) {
      throw Error(IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8"));
    }
    std::uint64_t n = chunk_size(line);
    if (n == 0) {
      // The trailer runs to an empty line, or to the end of the source.
      while (source_read_line(line) && !text::trim(line).empty()) {
      }
      last_chunk_ = true;
      return 0;
    }
    chunk_left_ = n;
  }
}

Head read_head(int fd) {
  http::HeadReader reader;
  reader.received().reserve(8 * 1024);
  char chunk[16 * 1024];
  for (;;) {
    std::size_t n = socket::receive(fd, chunk, sizeof chunk);
    if (n == 0) {
      reader.end();
      throw Error::protocol("incusd closed before a response");
    }
    auto head = reader.add(std::string_view(chunk, n));
    if (!head) continue;
    const std::string& received = reader.received();
    Head out;
    out.status = head->status;
    for (const auto& h : head->headers) {
      std::string value = text::to_lower_ascii(text::trim(text::lossy_utf8(h.value)));
      if (text::iequals_ascii(h.name, "transfer-encoding") &&
          value.find("chunked") != std::string::npos) {
        out.framing = http::Framing{http::Framing::Kind::Chunked, 0};
        break;
      }
      if (text::iequals_ascii(h.name, "content-length")) {
        if (auto len = http::parse_count(value)) {
          out.framing = http::Framing{http::Framing::Kind::Length, *len};
        }
      }
    }
    out.headers = std::move(head->headers);
    out.rest = received.substr(head->size);
    return out;
  }
}

}  // namespace kyv_core::client::stream

namespace kyv_core::client {

namespace {

using error::Error;
using stream::BodyReader;

Error api_error(std::string_view method, std::string_view path, std::uint16_t status,
                std::string_view body) {
  std::string message;
  try {
    message = Envelope::parse(body).error;
  } catch (const Error&) {
    // not an envelope: the status stands in
  }
  if (message.empty()) message = fmt::format("HTTP {}", status);
  return Error(error::Api{std::string(method), std::string(path), status, message});
}

Reply decode(std::string_view method, std::string_view path, const http::Response& answer) {
  Envelope env;
  try {
    env = Envelope::parse(answer.body);
  } catch (const Error& e) {
    throw Error::protocol(fmt::format("{} {}: HTTP {}, undecodable body ({})", method, path,
                                      answer.head.status, e.message()));
  }
  if (env.type == "error" || answer.head.status >= 400) {
    throw api_error(method, path, answer.head.status, answer.body);
  }
  Reply reply;
  reply.metadata = std::move(env.metadata);
  if (env.type == "async") {
    reply.async = true;
    reply.operation = std::move(env.operation);
  }
  return reply;
}

// Sends the head and the body. A failure of the source is answered (the
// body is left unfinished); one of the socket is thrown.
std::optional<Error> send_chunked(int fd, std::string_view head, stream::ByteSource& source) {
  socket::write_all(fd, head);
  std::vector<char> buf(BodyReader::kBufferSize);
  for (;;) {
    std::size_t n;
    try {
      n = source.read(buf.data(), buf.size());
    } catch (const Error& e) {
      const error::IoError* io = e.cause();
      if (io && io->kind == error::IoKind::Interrupted) continue;
      return Error::invalid(fmt::format("reading the body: {}", io ? io->text : e.message()));
    }
    if (n == 0) {
      socket::write_all(fd, "0\r\n\r\n");
      return std::nullopt;
    }
    socket::write_all(fd, fmt::format("{:x}\r\n", n));
    socket::write_all(fd, std::string_view(buf.data(), n));
    socket::write_all(fd, "\r\n");
  }
}

http::Response read_all(int fd) {
  std::string received;
  received.reserve(8 * 1024);
  char chunk[16 * 1024];
  for (;;) {
    std::size_t n = socket::receive(fd, chunk, sizeof chunk);
    if (n == 0) {
      if (auto r = http::complete_response(received)) return std::move(*r);
      if (auto r = http::eof_body(received)) return std::move(*r);
      throw Error::protocol("truncated response from incusd");
    }
    received.append(chunk, n);
    if (auto r = http::complete_response(received)) return std::move(*r);
  }
}

}  // namespace

BodyReader Client::get_stream(std::string_view path, Duration deadline) const {
  std::string full = with_project(path);
  fd::UniqueFd fd = open(deadline);
  socket::write_all(fd.get(),
                    fmt::format("GET {} HTTP/1.1\r\nHost: incus\r\nUser-Agent: {}\r\nConnection: "
                                "close\r\nContent-Length: 0\r\n\r\n",
                                full, kUserAgent));
  stream::Head head = stream::read_head(fd.get());
  BodyReader reader(std::move(fd), head.framing, std::move(head.rest));
  if (head.status < 400) return reader;
  std::string body;
  char buf[16 * 1024];
  try {
    while (body.size() < 64 * 1024) {
      std::size_t n = reader.read(buf, std::min(sizeof buf, 64 * 1024 - body.size()));
      if (n == 0) break;
      body.append(buf, n);
    }
  } catch (const Error&) {
    // a broken error body only ends the read
  }
  throw api_error("GET", full, head.status, body);
}

Reply Client::post_stream(std::string_view path, const Headers& headers, stream::ByteSource& source,
                          Duration deadline) const {
  std::string full = with_project(path);
  fd::UniqueFd fd = open(deadline);
  std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: incus\r\nUser-Agent: {}\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n",
      full, kUserAgent);
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";

  std::optional<Error> send_failure;
  std::optional<Error> source_failure;
  try {
    source_failure = send_chunked(fd.get(), head, source);
  } catch (const Error& e) {
    send_failure = e;
  }
  if (source_failure) {
    // The body can never be finished: the connection ends now, so incusd
    // drops the upload, and nothing waits for an answer to it.
    ::shutdown(fd.get(), SHUT_RDWR);
    throw *source_failure;
  }
  // incusd may have answered and closed while the body was being sent.
  std::optional<http::Response> answer;
  std::optional<Error> read_failure;
  try {
    answer = read_all(fd.get());
  } catch (const Error& e) {
    read_failure = e;
  }
  if (answer && answer->head.status >= 400) {
    throw api_error("POST", full, answer->head.status, answer->body);
  }
  if (send_failure) throw *send_failure;
  if (answer) return decode("POST", full, *answer);
  throw *read_failure;
}

}  // namespace kyv_core::client
