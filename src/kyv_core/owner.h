// Owner and mode of mount points inside a guest: names resolved against the
// image's /etc/passwd and /etc/group, changes made over SFTP.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_core/sftp.h"

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::owner {

// An octal mode such as 0770, 770 or 0o770, at most 7777; else the message
// "mode {} is not an octal mode like 0770".
std::expected<std::uint32_t, std::string> parse_mode(std::string_view text);

// (uid, gid) of an owner written purely in numbers: 1000 or 1000:100.
std::optional<std::pair<std::uint32_t, std::uint32_t>> numeric_ids(std::string_view text);

// The parent directory of a guest path; "/" at the top.
std::string parent(std::string_view path);

// What `apply` carries out on one mount point.
struct Fixup {
  std::string path;                  // absolute, in the guest
  std::optional<std::string> owner;  // USER or USER:GROUP, names or numbers
  std::optional<std::uint32_t> mode;
  // Change it only while it is as a new volume leaves it: root's, 0711.
  bool fresh_only = false;
};

struct Resolved {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::string> home;  // when the user has a passwd line
  bool operator==(const Resolved&) const = default;
};

// The SFTP operations `apply` uses, on one connection.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::optional<sftp::Stat> stat(std::string_view path) = 0;
  virtual void chown(std::string_view path, std::uint32_t uid, std::uint32_t gid) = 0;
  virtual void chmod(std::string_view path, std::uint32_t mode) = 0;
};

// What `apply` needs of an instance: its files and an SFTP connection.
class Guest {
 public:
  virtual ~Guest() = default;
  // The file's bytes; nothing when it does not exist; throws error::Error.
  virtual std::optional<std::string> read_file(std::string_view path) = 0;
  // A new connection, closed when dropped.
  virtual std::unique_ptr<Session> connect() = 0;
};

// The owner text as ids, from the guest's account files; the message when
// a name is not there or a file cannot be read.
std::expected<Resolved, std::string> resolve(Guest& guest, std::string_view owner);

// Gives the mount point its owner (and the directories between the user's
// home and it, while root still owns them), then its mode. False when
// `fresh_only` found it changed already. Errors: OperationFailed for an
// owner that does not resolve and a missing mount point; the connection's
// own errors as they come.
bool apply(Guest& guest, std::string_view instance, const Fixup& fixup);

// The same on an instance through incusd's file API and SFTP endpoint.
bool apply(const client::Client& client, std::string_view instance, const Fixup& fixup);

}  // namespace kyv_core::owner
