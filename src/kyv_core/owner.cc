#include "kyv_core/owner.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::owner {

namespace {

// Decimal digits after an optional '+', within 32 bits.
std::optional<std::uint32_t> u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> lines(std::string_view s) {
  auto out = split(s, '\n');
  for (auto& l : out) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  }
  return out;
}

std::expected<std::string, std::string> account_file(Guest& guest, std::string_view path) {
  try {
    auto bytes = guest.read_file(path);
    return bytes ? text::lossy_utf8(*bytes) : std::string();
  } catch (const error::Error& e) {
    return std::unexpected(fmt::format("read {}: {}", path, e.message()));
  }
}

std::string without_trailing_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

class SftpSession final : public Session {
 public:
  explicit SftpSession(sftp::Sftp s) : s_(std::move(s)) {}
  std::optional<sftp::Stat> stat(std::string_view path) override { return s_.stat(path); }
  void chown(std::string_view path, std::uint32_t uid, std::uint32_t gid) override { s_.chown(path, uid, gid); }
  void chmod(std::string_view path, std::uint32_t mode) override { s_.chmod(path, mode); }

 private:
  sftp::Sftp s_;
};

class ClientGuest final : public Guest {
 public:
  ClientGuest(const client::Client& c, std::string_view instance) : c_(c), instance_(instance) {}
  std::optional<std::string> read_file(std::string_view path) override { return c_.read_file(instance_, path); }
  std::unique_ptr<Session> connect() override {
    return std::make_unique<SftpSession>(sftp::Sftp::open(c_, instance_, std::chrono::seconds(30)));
  }

 private:
  const client::Client& c_;
  std::string instance_;
};

}  // namespace

std::expected<std::uint32_t, std::string> parse_mode(std::string_view text) {
  std::string_view t = text::trim(text);
  while (t.starts_with("0o")) t.remove_prefix(2);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  bool ok = !t.empty();
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '7' || v > 07777) {
      ok = false;
      break;
    }
    v = v * 8 + static_cast<std::uint32_t>(c - '0');
  }
  if (!ok || v > 07777) return std::unexpected(fmt::format("mode {} is not an octal mode like 0770", text::quote(text)));
  return v;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> numeric_ids(std::string_view text) {
  auto colon = text.find(':');
  std::string_view user = text.substr(0, colon);
  std::string_view group = colon == std::string_view::npos ? user : text.substr(colon + 1);
  auto u = u32(user);
  auto g = u32(group);
  if (!u || !g) return std::nullopt;
  return std::pair{*u, *g};
}

std::string parent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::expected<Resolved, std::string> resolve(Guest& guest, std::string_view owner) {
  auto colon = owner.find(':');
  std::string_view user = owner.substr(0, colon);
  std::optional<std::string_view> group;
  if (colon != std::string_view::npos) group = owner.substr(colon + 1);

  auto passwd = account_file(guest, "/etc/passwd");
  if (!passwd) return std::unexpected(passwd.error());
  std::string groups;
  if (group && !u32(*group)) {
    auto g = account_file(guest, "/etc/group");
    if (!g) return std::unexpected(g.error());
    groups = std::move(*g);
  }

  const auto user_number = u32(user);
  Resolved out;
  std::uint32_t primary = 0;
  bool found = false;
  for (auto line : lines(*passwd)) {
    auto f = split(line, ':');
    if (f.size() < 6) continue;
    if (f[0] != user && !(user_number && f[2] == user)) continue;
    auto uid = u32(f[2]);
    if (!uid) return std::unexpected(fmt::format("bad uid for {} in /etc/passwd", user));
    auto gid = u32(f[3]);
    if (!gid) return std::unexpected(fmt::format("bad gid for {} in /etc/passwd", user));
    out.uid = *uid;
    primary = *gid;
    out.home = std::string(f[5]);
    found = true;
    break;
  }
  if (!found) {
    if (!user_number) return std::unexpected(fmt::format("no such user in the image's /etc/passwd: {}", user));
    out.uid = *user_number;
    primary = *user_number;
  }

  if (!group || group->empty()) {
    out.gid = primary;
  } else if (auto n = u32(*group)) {
    out.gid = *n;
  } else {
    bool named = false;
    for (auto line : lines(groups)) {
      auto f = split(line, ':');
      if (f.size() < 3 || f[0] != *group) continue;
      if (auto gid = u32(f[2])) {
        out.gid = *gid;
        named = true;
      }
      break;
    }
    if (!named) return std::unexpected(fmt::format("no such group in the image's /etc/group: {}", *group));
  }
  return out;
}

bool apply(Guest& guest, std::string_view instance, const Fixup& fixup) {
  const std::string& path = fixup.path;
  std::optional<Resolved> who;
  if (fixup.owner) {
    auto r = resolve(guest, *fixup.owner);
    if (!r) {
      throw error::Error(
          error::OperationFailed{fmt::format("chown {} {} in {}", *fixup.owner, path, instance), r.error()});
    }
    who = std::move(*r);
  }

  auto session = guest.connect();
  auto st = session->stat(path);
  if (!st) {
    throw error::Error(
        error::OperationFailed{fmt::format("stat {} in {}", path, instance), "the mount point does not exist"});
  }
  if (fixup.fresh_only) {
    const bool fresh = st->uid == 0 && (st->mode == 0711 || (fixup.mode && st->mode == *fixup.mode));
    if (!fresh) return false;
  }

  if (who) {
    session->chown(path, who->uid, who->gid);
    // Directories a new volume created between the user's home and the
    // mount point belong to root; give them to the user too, so the home
    // stays walkable.
    if (who->home && !who->home->empty() && *who->home != "/") {
      const std::string home = without_trailing_slashes(*who->home);
      if (!home.empty() && path.starts_with(home + "/")) {
        for (std::string dir = parent(path); dir != home && dir != "/"; dir = parent(dir)) {
          auto ds = session->stat(dir);
          if (!ds || ds->uid != 0) break;
          session->chown(dir, who->uid, who->gid);
        }
      }
    }
  }
  if (fixup.mode) session->chmod(path, *fixup.mode);
  return true;
}

bool apply(const client::Client& client, std::string_view instance, const Fixup& fixup) {
  ClientGuest guest(client, instance);
  return apply(guest, instance, fixup);
}

}  // namespace kyv_core::owner
