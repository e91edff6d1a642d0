// A minimal SFTP (version 3) client on incusd's per-instance SFTP upgrade:
// it reads and changes the owner and permission bits of guest paths, one
// request and its reply at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::sftp {

inline constexpr std::uint8_t kInit = 1;
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::uint8_t kSetstat = 9;
inline constexpr std::uint8_t kStat = 17;
inline constexpr std::uint8_t kStatus = 101;
inline constexpr std::uint8_t kAttrs = 105;

inline constexpr std::uint32_t kAttrSize = 0x1;
inline constexpr std::uint32_t kAttrUidGid = 0x2;
inline constexpr std::uint32_t kAttrPermissions = 0x4;

inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusNoSuchFile = 2;

// The largest packet accepted, after its length field.
inline constexpr std::uint32_t kMaxPacket = 1'048'576;

// A cursor over a received payload; big-endian. Reading past the end fails
// with Protocol "sftp: short packet".
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::uint32_t u32();
  std::uint64_t u64();
  // A length-prefixed string, or nothing (and nothing consumed) when the
  // payload is too short for it.
  std::optional<std::string_view> string();
  std::size_t remaining() const { return data_.size(); }

 private:
  std::string_view take(std::size_t n);
  std::string_view data_;
};

// Owner and permission bits of a path.
struct Stat {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // the low 12 bits
  bool operator==(const Stat&) const = default;
};

class Sftp {
 public:
  // Upgrades a connection to incusd's SFTP for the instance, then
  // handshakes.
  static Sftp open(const client::Client& client, std::string_view instance,
                   std::chrono::nanoseconds limit);
  // The version handshake on an already connected SFTP stream.
  static Sftp handshake(fd::UniqueFd stream, std::string_view instance);

  // Nothing when the path does not exist.
  std::optional<Stat> stat(std::string_view path);
  void chown(std::string_view path, std::uint32_t uid, std::uint32_t gid);
  // The mode is masked to 0o7777.
  void chmod(std::string_view path, std::uint32_t mode);

 private:
  Sftp(fd::UniqueFd stream, std::string context);

  void send(std::uint8_t type, std::string_view payload);
  std::pair<std::uint8_t, std::string> recv();
  std::uint32_t request(std::uint8_t type, std::string_view path, std::string_view rest);
  void setstat(std::string_view path, std::string_view attrs, const std::string& label);
  error::Error failed(const std::string& label, std::uint32_t code, Reader& rest) const;
  error::Error protocol(std::string_view message) const;

  fd::UniqueFd stream_;
  std::uint32_t next_id_ = 1;
  std::string context_;
};

}  // namespace kyv_core::sftp
