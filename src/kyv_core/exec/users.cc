// Guest accounts: user specifications (USER or USER:GROUP) resolved through
// the guest's getent, falling back to its /etc/passwd and /etc/group.
#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "kyv_core/exec.h"
#include "kyv_core/text.h"

namespace kyv_core::exec {

namespace {

// Yields one piece more than there are separators, empty ones included: "a::b" gives "a", "", "b",
// and "" gives one empty piece. Callers rely on that when they read fields[0] unchecked. The
// pieces are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The lines of a file, without their "\n" terminators.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out = split(s, '\n');
  // A closing newline leaves an empty last piece, which is no line.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

error::Error no_such(std::string_view what, std::string_view name, std::string_view instance) {
  return error::Error::invalid(fmt::format("no such {} {} in {}", what, name, instance));
}

}  // namespace

// Needs all seven passwd fields, with the ids at index 2 and 3. An empty home or shell stays
// unset, so that merge_request adds no HOME and login_shell picks /bin/sh.
std::optional<GuestUser> parse_passwd(std::string_view line) {
  auto fields = split(text::trim(line), ':');
  if (fields.size() < 7) return std::nullopt;
  auto uid = user::parse_id(fields[2]);
  auto gid = user::parse_id(fields[3]);
  if (!uid || !gid) return std::nullopt;
  GuestUser u;
  u.name = std::string(fields[0]);
  u.uid = *uid;
  u.gid = *gid;
  if (!fields[5].empty()) u.home = std::string(fields[5]);
  if (!fields[6].empty()) u.shell = std::string(fields[6]);
  return u;
}

namespace user {

// Decimal digits after at most one plus sign: "+10" is 10, while "", "+" and "-1" are no id.
// 4294967296 does not fit 32 bits and fails in from_chars.
std::optional<std::uint32_t> parse_id(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Keeps an answer about some other entry from being used. Key "1000" fits by name or by the id in
// the third field, a place that passwd and group lines share.
bool getent_answer_matches(std::string_view answer, std::string_view key) {
  auto fields = split(answer, ':');
  if (fields[0] == key) return true;
  auto id = parse_id(key);
  if (!id || fields.size() < 3) return false;
  auto found = parse_id(fields[2]);
  return found && *found == *id;
}

std::optional<GuestUser> file_entry(Guest& guest, std::string_view key) {
  auto passwd = guest.read_file("/etc/passwd");
  if (!passwd) return std::nullopt;
  auto id = parse_id(key);
  for (std::string_view line : lines(*passwd)) {
    auto entry = parse_passwd(line);
    if (!entry) continue;
    // A numeric key is compared with the uid alone, not with the name; the first entry that fits
    // wins.
    if (id ? entry->uid == *id : entry->name == key) return entry;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> group_id(Guest& guest, std::string_view name) {
  if (auto answer = guest.getent("group", name); answer && getent_answer_matches(*answer, name)) {
    auto fields = split(*answer, ':');
    if (fields.size() >= 3) {
      if (auto gid = parse_id(fields[2])) return gid;
    }
  }
  auto group = guest.read_file("/etc/group");
  if (!group) return std::nullopt;
  for (std::string_view line : lines(*group)) {
    auto fields = split(line, ':');
    // The first line with this name decides, even if its id turns out malformed.
    if (fields[0] != name) continue;
    if (fields.size() < 3) return std::nullopt;
    return parse_id(fields[2]);
  }
  return std::nullopt;
}

GuestUser resolve_user(Guest& guest, std::string_view instance, std::string_view spec) {
  std::string_view user_part = spec;
  std::optional<std::string_view> group_part;
  if (auto colon = spec.find(':'); colon != std::string_view::npos) {
    user_part = spec.substr(0, colon);
    group_part = spec.substr(colon + 1);
  }

  GuestUser result;
  // A numeric user need not exist: "1234" without an entry gives uid 1234 and gid 1234, with no
  // name, home or shell.
  if (auto uid = parse_id(user_part)) {
    if (auto entry = file_entry(guest, user_part)) {
      result = *entry;
      result.uid = *uid;
    } else {
      result.uid = *uid;
      result.gid = *uid;
    }
  } else {
    std::optional<GuestUser> found;
    if (auto answer = guest.getent("passwd", user_part);
        answer && getent_answer_matches(*answer, user_part)) {
      found = parse_passwd(*answer);
    }
    // Reached when getent gave no answer, a mismatch or a line that does not parse.
    if (!found) found = file_entry(guest, user_part);
    if (!found) throw no_such("user", user_part, instance);
    result = *found;
  }

  if (group_part) {
    if (auto gid = parse_id(*group_part)) {
      result.gid = *gid;
    } else if (auto named = group_id(guest, *group_part)) {
      result.gid = *named;
    } else {
      throw no_such("group", *group_part, instance);
    }
  }
  return result;
}

}  // namespace user

}  // namespace kyv_core::exec
