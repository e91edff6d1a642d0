#include "kyv_egress/sniff.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>

#include "kyv_core/text.h"
#include "kyv_egress/http1.h"

namespace kyv_egress::sniff {

namespace text = kyv_core::text;
using kyv_core::error::IoError;

namespace {

constexpr std::size_t kMaxRecord = 16'640;
constexpr std::size_t kSniffHeaders = 64;

std::uint32_t be16(std::string_view s, std::size_t at) {
  return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}

std::optional<std::string> server_name(std::string_view h) {
  if (h.size() < 39) return std::nullopt;
  std::size_t p = 38;
  std::size_t sid = static_cast<unsigned char>(h[p]);
  p += 1;
  if (h.size() - p < sid) return std::nullopt;
  p += sid;
  if (h.size() - p < 2) return std::nullopt;
  std::size_t suites = be16(h, p);
  p += 2;
  if (h.size() - p < suites) return std::nullopt;
  p += suites;
  if (h.size() - p < 1) return std::nullopt;
  std::size_t comp = static_cast<unsigned char>(h[p]);
  p += 1;
  if (h.size() - p < comp) return std::nullopt;
  p += comp;
  if (h.size() - p < 2) return std::nullopt;
  std::size_t ext_len = be16(h, p);
  p += 2;
  if (ext_len < 2 || h.size() - p < ext_len) return std::nullopt;
  std::string_view ext = h.substr(p, ext_len);
  std::size_t q = 0;
  while (ext.size() - q >= 4) {
    std::uint32_t type = be16(ext, q);
    std::size_t len = be16(ext, q + 2);
    q += 4;
    if (ext.size() - q < len) return std::nullopt;
    std::string_view data = ext.substr(q, len);
    q += len;
    if (type != 0) continue;
    if (data.size() < 2) continue;
    std::size_t list = be16(data, 0);
    std::string_view entries = data.substr(2, std::min(list, data.size() - 2));
    std::size_t e = 0;
    while (entries.size() - e >= 3) {
      unsigned char name_type = static_cast<unsigned char>(entries[e]);
      std::size_t nlen = be16(entries, e + 1);
      e += 3;
      if (entries.size() - e < nlen) return std::nullopt;
      std::string_view name = entries.substr(e, nlen);
      e += nlen;
      if (name_type != 0) continue;
      if (!text::is_utf8(name)) return std::nullopt;
      while (!name.empty() && name.back() == '.') name.remove_suffix(1);
      if (name.empty()) return std::nullopt;
      return text::to_lower_ascii(name);
    }
  }
  return std::nullopt;
}

std::optional<Kind> classify_tls(std::string_view bytes) {
  if (bytes.size() < 5) return std::nullopt;
  std::string hs;
  std::size_t off = 0;
  while (true) {
    unsigned char type = static_cast<unsigned char>(bytes[off]);
    unsigned char major = static_cast<unsigned char>(bytes[off + 1]);
    std::size_t len = be16(bytes, off + 3);
    if (type != 22 || major != 3 || len > kMaxRecord) break;
    if (bytes.size() - off - 5 < len) return std::nullopt;
    hs.append(bytes.substr(off + 5, len));
    off += 5 + len;
    if (hs.size() >= 4) {
      std::size_t mlen = (static_cast<unsigned char>(hs[1]) << 16) | (static_cast<unsigned char>(hs[2]) << 8) |
                         static_cast<unsigned char>(hs[3]);
      if (hs.size() >= 4 + mlen) break;
    }
    if (bytes.size() - off < 5) return std::nullopt;
  }
  if (hs.size() > 3 && hs[0] == 1) return Kind::tls(server_name(hs));
  return Kind::other();
}

}  // namespace

std::optional<Kind> classify(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  unsigned char first = static_cast<unsigned char>(bytes[0]);
  if (first == 0x16) return classify_tls(bytes);
  if (first >= 'A' && first <= 'Z') {
    auto r = http1::parse_request_with(bytes, kSniffHeaders);
    if (!r) {
      if (r.error().empty()) return std::nullopt;
      return Kind::other();
    }
    for (const auto& [k, v] : r->head.headers) {
      if (!text::iequals_ascii(k, "host")) continue;
      if (!text::is_utf8(v)) return Kind::http(std::nullopt);
      return Kind::http(host_only(v));
    }
    return Kind::http(std::nullopt);
  }
  return Kind::other();
}

std::string host_only(std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (!t.empty() && t.front() == '[') {
    std::size_t close = t.find(']');
    if (close != std::string_view::npos) {
      // Built piece by piece: g++ 12 at -O3 misreads "[" + s + "]".
      std::string out(1, '[');
      out.append(t.substr(1, close - 1));
      out.push_back(']');
      return out;
    }
    return text::to_lower_ascii(t);
  }
  std::size_t colon = t.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < t.size()) {
    std::string_view port = t.substr(colon + 1);
    bool digits = true;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (digits) t = t.substr(0, colon);
  }
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return text::to_lower_ascii(t);
}

std::expected<Sniffed, IoError> read_kind(int fd, std::chrono::nanoseconds first, std::chrono::nanoseconds total,
                                          kyv_core::clock::Clock& clock) {
  auto start = clock.now();
  Sniffed out;
  out.bytes.reserve(2048);
  char chunk[4096];
  while (true) {
    if (auto k = classify(out.bytes)) {
      out.kind = std::move(*k);
      return out;
    }
    out.kind = Kind::other();
    if (out.bytes.size() > kMaxSniff) return out;
    auto budget = out.bytes.empty() ? first : total;
    auto elapsed = clock.now() - start;
    if (elapsed >= budget) return out;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(budget - elapsed);
    if (left.count() < 1) left = std::chrono::microseconds(1);
    timeval tv{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(IoError::from_errno(errno));
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return out;
    if (n < 0) {
      // A signal only interrupts the wait; the budget still holds.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return out;
      return std::unexpected(IoError::from_errno(errno));
    }
    out.bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace kyv_egress::sniff
