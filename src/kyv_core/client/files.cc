// Single files and directories inside an instance, through incusd's file
// API.
#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/client/http.h"
#include "kyv_core/client/socket.h"
#include "kyv_core/client/stream.h"
#include "kyv_core/text.h"

namespace kyv_core::client {

namespace {

using error::Error;

// Both parts are encoded, so a character such as & or # in a file name stays inside the path
// value.
std::string files_path(std::string_view instance, std::string_view path) {
  return fmt::format("/1.0/instances/{}/files?path={}", encode_query(instance), encode_query(path));
}

// incusd's "error" text, when the body is an envelope that has one.
std::string error_text(std::string_view body) {
  // An empty result stands both for a body that does not parse and for an envelope without error
  // text; file_request tests for it to fall back to the status.
  try {
    return Envelope::parse(body).error;
  } catch (const Error&) {
    return {};
  }
}

// The first header of that name decides. A missing, empty, non-numeric or too large value gives
// nullopt, and a sign or prefix is not accepted. In base 8, "0644" goes 0, 6, 52, 420.
std::optional<std::uint32_t> header_num(const std::vector<http::Header>& headers, std::string_view name, int base) {
  for (const auto& h : headers) {
    if (!text::iequals_ascii(h.name, name)) continue;
    std::string v(text::trim(h.value));
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
      // 99 is above both bases in use, so the one test below rejects non-digits as well as 8 and 9
      // in an octal value.
      const int digit = c >= '0' && c <= '9' ? c - '0' : 99;
      if (digit >= base) return std::nullopt;
      n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
      // Testing after each digit keeps n within 32 bits before the next multiplication, so the
      // 64-bit arithmetic cannot wrap however long the value is.
      if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

// Learns about a path from the headers of a HEAD answer alone, on a connection of its own that
// closes on return. A 404 becomes nullopt.
std::optional<FileInfo> Client::file_info(std::string_view instance, std::string_view path) const {
  const std::string full = with_project(files_path(instance, path));
  fd::UniqueFd fd = open(request_timeout);
  socket::write_all(fd.get(), fmt::format("HEAD {} HTTP/1.1\r\nHost: incus\r\nUser-Agent: {}\r\nConnection: "
                                          "close\r\nContent-Length: 0\r\n\r\n",
                                          full, kUserAgent));
  stream::Head head = stream::read_head(fd.get());
  if (head.status == 404) return std::nullopt;
  // An answer to HEAD carries no body, so there is no envelope to take a message from and the
  // status has to serve.
  if (head.status >= 400) throw Error(error::Api{"HEAD", full, head.status, fmt::format("HTTP {}", head.status)});
  FileInfo info;
  info.type = "file";
  for (const auto& h : head.headers) {
    if (text::iequals_ascii(h.name, "X-Incus-type")) info.type = text::lossy_utf8(text::trim(h.value));
  }
  // Only a declared length says anything about the size; with other framing the field keeps its
  // default.
  if (head.framing.kind == http::Framing::Kind::Length) info.size = head.framing.length;
  info.uid = header_num(head.headers, "X-Incus-uid", 10).value_or(0);
  info.gid = header_num(head.headers, "X-Incus-gid", 10).value_or(0);
  // The mode travels as octal text, the form file_request sends.
  info.mode = header_num(head.headers, "X-Incus-mode", 8).value_or(0);
  return info;
}

// Returns at most cap bytes together with the full size, so a caller can tell that content was
// cut. For a declared length of 200000 and a cap of 1000, it keeps 1000 bytes, stops early and
// reports 200000.
std::optional<CappedFile> Client::read_file_capped(std::string_view instance, std::string_view path,
                                                   std::size_t cap) const {
  const std::string full = with_project(files_path(instance, path));
  fd::UniqueFd fd = open(request_timeout);
  socket::write_all(fd.get(), fmt::format("GET {} HTTP/1.1\r\nHost: incus\r\nUser-Agent: {}\r\nConnection: "
                                          "close\r\nContent-Length: 0\r\n\r\n",
                                          full, kUserAgent));
  stream::Head head = stream::read_head(fd.get());
  const http::Framing framing = head.framing;
  stream::BodyReader reader(std::move(fd), framing, std::move(head.rest));
  std::vector<char> buf(64 * 1024);
  if (head.status >= 400) {
    std::string body;
    try {
      // At most 64 KiB of an error body is kept. An envelope cut short there no longer parses,
      // which leaves the message empty.
      while (body.size() < 64 * 1024) {
        std::size_t n = reader.read(buf.data(), std::min(buf.size(), 64 * 1024 - body.size()));
        if (n == 0) break;
        body.append(buf.data(), n);
      }
    } catch (const Error&) {
      // a broken error body only ends the read
    }
    if (head.status == 404) return std::nullopt;
    throw Error(error::Api{"GET", full, head.status, error_text(body)});
  }
  CappedFile out;
  std::uint64_t total = 0;
  const bool known = framing.kind == http::Framing::Kind::Length;
  for (;;) {
    std::size_t n = reader.read(buf.data(), buf.size());
    if (n == 0) break;
    total += n;
    if (out.bytes.size() < cap) out.bytes.append(buf.data(), std::min(n, cap - out.bytes.size()));
    // With a length the rest need not be read; without one it is counted
    // and dropped.
    if (known && total > cap) break;
  }
  // The declared length covers the part left unread after an early stop; without one, the loop ran
  // to the end and total is the size.
  out.size = known ? std::max<std::uint64_t>(framing.length, total) : total;
  return out;
}

// Sends content, owner, mode and type in one POST and throws an Api error for any status from 400
// up. The mode is written as at least four octal digits, so 420 is sent as "0644".
void Client::file_request(std::string_view instance, std::string_view path,
                          std::string_view content, std::uint32_t uid, std::uint32_t gid,
                          std::uint32_t mode, std::string_view type) const {
  std::string target = files_path(instance, path);
  Headers headers = {
      {"Content-Type", "application/octet-stream"}, {"X-Incus-uid", std::to_string(uid)},
      {"X-Incus-gid", std::to_string(gid)},         {"X-Incus-mode", fmt::format("{:04o}", mode)},
      {"X-Incus-type", std::string(type)},          {"X-Incus-write", "overwrite"},
  };
  RawResponse raw = raw_bytes("POST", target, content, headers, request_timeout);
  if (raw.status < 400) return;
  std::string message = error_text(raw.body);
  if (message.empty()) message = fmt::format("HTTP {}", raw.status);
  throw Error(error::Api{"POST", target, raw.status, message});
}

// Creates a directory and treats one that already exists as success. In that case no further
// request is made, so uid, gid and mode are not applied to it here.
void Client::make_dir(std::string_view instance, std::string_view path, std::uint32_t uid,
                      std::uint32_t gid, std::uint32_t mode) const {
  try {
    file_request(instance, path, {}, uid, gid, mode, "directory");
  } catch (const Error& e) {
    // Only an answer that says the directory exists counts: "does not
    // exist" is a failure like any other.
    const auto* api = e.get<error::Api>();
    // Errors that are not an answer from incusd say nothing about the directory and go on to the
    // caller.
    if (!api) throw;
    std::string lower = text::to_lower_ascii(api->message);
    // A 409 counts whatever its text says; for other statuses the lower-cased message has to
    // contain one of the two phrases.
    if (api->status == 409 || lower.find("already exists") != std::string::npos ||
        lower.find("file exists") != std::string::npos) {
      return;
    }
    throw;
  }
}

// Reads the whole file into memory, with no cap. An empty file gives an empty string, while a 404
// gives nullopt, and any status other than these two is thrown, even one below 400.
std::optional<std::string> Client::read_file(std::string_view instance,
                                             std::string_view path) const {
  std::string target = files_path(instance, path);
  RawResponse raw = raw_bytes("GET", target, {}, {}, request_timeout);
  if (raw.status == 200) return std::move(raw.body);
  if (raw.status == 404) return std::nullopt;
  throw Error(error::Api{"GET", target, raw.status, error_text(raw.body)});
}

}  // namespace kyv_core::client
