/*
 * Turns an id map setting and facts about the host into the text for `raw.idmap`, along one path
 * for containers and another for VMs. For a container, the two subordinate id files are read into
 * a SubIds, resolve tests each host id against root's ranges, and render builds the text from the
 * pairs that are left. For a VM those ranges play no part: the pairs come from the service user or
 * an explicit map, and the incus version decides between returning the plan and throwing. Nothing
 * is kept between calls.
 */
#include "kyv_core/idmap.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::idmap {

using spec::IdmapMode;

namespace {

// The whole file as text; empty when it cannot be read or is not UTF-8.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  std::string s = std::move(buf).str();
  // A lossy conversion that changes the text marks it as invalid UTF-8. The file is then dropped
  // whole, so none of its ranges count.
  if (text::lossy_utf8(s) != s) return {};
  return s;
}

// Decimal digits after an optional '+'.
template <class U>
std::optional<U> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  U v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const U d = static_cast<U>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // 32 bits and v = 429496729, the digit 5 passes and gives 4294967295, while 6 lowers the bound
    // to 429496728 and is refused.
    if (v > (static_cast<U>(-1) - d) / 10) return std::nullopt;
    v = static_cast<U>(v * 10 + d);
  }
  return v;
}

}  // namespace

SubIds SubIds::read_files(const std::string& subuid_path, const std::string& subgid_path) {
  SubIds out;
  out.subuid = read_text(subuid_path);
  out.subgid = read_text(subgid_path);
  const char* v = std::getenv("KYV_BIND_CALLER_OWNED");
  out.bind_caller_owned = v != nullptr && std::string_view(v) == "1";
  return out;
}

SubIds SubIds::read_host() { return read_files("/etc/subuid", "/etc/subgid"); }

bool in_subid_range(std::string_view text, std::string_view owner, std::uint32_t id) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Moves past the line before any `continue` below, so a malformed line cannot stall the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    auto c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    auto c3 = line.find(':', c2 + 1);
    std::string_view who = line.substr(0, c1);
    // Root may be listed by name or by number, so "0" also matches when the owner asked for is
    // "root".
    if (who != owner && !(owner == "root" && who == "0")) continue;
    auto start = decimal<std::uint64_t>(text::trim(line.substr(c1 + 1, c2 - c1 - 1)));
    auto count = decimal<std::uint64_t>(
        text::trim(c3 == std::string_view::npos ? line.substr(c2 + 1) : line.substr(c2 + 1, c3 - c2 - 1)));
    if (!start || !count) continue;
    // Subtracting avoids start + count, which could wrap for huge values; testing start first
    // keeps the subtraction from going below zero. "root:100000:65536" contains 165535 (65535 <
    // 65536) but not 165536.
    if (*count >= 2 && *start <= id && id - *start < *count) return true;
  }
  return false;
}

std::optional<std::string> render(std::optional<Pair> uid, std::optional<Pair> gid) {
  if (!uid && !gid) return std::nullopt;
  if (uid && gid && *uid == *gid) return fmt::format("both {} {}", uid->first, uid->second);
  std::string out;
  if (uid) out = fmt::format("uid {} {}", uid->first, uid->second);
  if (gid) {
    if (!out.empty()) out += '\n';
    out += fmt::format("gid {} {}", gid->first, gid->second);
  }
  return out;
}

std::optional<std::string> resolve(const spec::IdmapSpec& setting, const SubIds& host) {
  if (const auto* raw = std::get_if<spec::IdmapRaw>(&setting.value)) return raw->raw;
  spec::IdmapMap ids;
  if (const auto* mode = std::get_if<IdmapMode>(&setting.value)) {
    // A bare mode replaces just the mode; the ids stay those of a default IdmapMap.
    ids.mode = *mode;
  } else {
    ids = std::get<spec::IdmapMap>(setting.value);
  }
  const Pair uid{ids.host_uid, ids.guest_uid};
  const Pair gid{ids.host_gid, ids.guest_gid};
  switch (ids.mode) {
    // Leaves before the caller-owned switch and the range tests, so both pairs are rendered
    // whatever the host says.
    case IdmapMode::Always: return render(uid, gid);
    case IdmapMode::None: return std::nullopt;
    case IdmapMode::Auto: break;
  }
  if (host.bind_caller_owned) return std::nullopt;
  // An id inside root's range is already mapped; incus refuses to map it again.
  std::optional<Pair> u, g;
  // Each id is decided alone. If root's ranges contain the uid but not the gid, the result is a
  // single "gid H G" line; if they contain both, render gives nothing.
  if (!in_subid_range(host.subuid, "root", ids.host_uid)) u = uid;
  if (!in_subid_range(host.subgid, "root", ids.host_gid)) g = gid;
  return render(u, g);
}

namespace {

std::optional<IdmapMode> mode_of(const spec::IdmapSpec& s) {
  if (const auto* m = std::get_if<IdmapMode>(&s.value)) return *m;
  if (const auto* m = std::get_if<spec::IdmapMap>(&s.value)) return m->mode;
  return std::nullopt;
}

}  // namespace

Plan plan_container(const std::optional<spec::IdmapSpec>& setting, const SubIds& host) {
  if (!setting) return {};
  return Plan{mode_of(*setting), resolve(*setting, host)};
}

Pair vm_service_ids(const std::optional<std::string>& user) {
  if (!user) return {0, 0};
  std::string_view t = text::trim(*user);
  if (t.empty()) return {0, 0};
  auto colon = t.find(':');
  std::string_view u = t.substr(0, colon);
  // Stands for any user that is neither "root" nor a number that fits 32 bits.
  std::uint32_t uid = 1000;
  if (u == "root") {
    uid = 0;
  } else if (auto n = decimal<std::uint32_t>(u)) {
    uid = *n;
  }
  // The group follows the user unless a usable one is given: "33" gives {33, 33}, "app:50" gives
  // {1000, 50}, and "app:staff" gives {1000, 1000} because the group name is not looked up.
  std::uint32_t gid = uid;
  if (colon != std::string_view::npos) {
    std::string_view g = t.substr(colon + 1);
    if (g == "root") {
      gid = 0;
    } else if (auto n = decimal<std::uint32_t>(g)) {
      gid = *n;
    }
  }
  return {uid, gid};
}

bool incus_translates_vm_shares(const std::optional<std::string>& version) {
  if (!version) return false;
  std::vector<std::string_view> runs;
  std::string_view v = *version;
  // Collects the first two runs of digits and skips what lies around them, so "6.0.3" yields 6 and
  // 0.
  for (std::size_t i = 0; i < v.size() && runs.size() < 2;) {
    if (v[i] < '0' || v[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < v.size() && v[j] >= '0' && v[j] <= '9') ++j;
    runs.push_back(v.substr(i, j - i));
    i = j;
  }
  if (runs.size() < 2) return false;
  auto major = decimal<std::uint32_t>(runs[0]);
  auto minor = decimal<std::uint32_t>(runs[1]);
  if (!major || !minor) return false;
  // Compares numbers, not text, so 7.12 passes although "12" sorts before "5" as a string.
  return *major > 7 || (*major == 7 && *minor >= 5);
}

bool has_bind_mount(const std::vector<spec::mount::VolumeSpec>& volumes) {
  for (const auto& v : volumes) {
    if (v.type == spec::mount::MountType::Bind) return true;
  }
  return false;
}

Plan plan_vm(std::string_view name, const std::optional<spec::IdmapSpec>& setting,
             const std::optional<std::string>& user, bool bind_mounts, const std::optional<std::string>& version,
             std::uint32_t host_uid, std::uint32_t host_gid, std::ostream& warn) {
  // Without bind mounts the setting and the version are not looked at, so such a VM is not refused
  // here.
  if (!bind_mounts) return {};
  Plan out;
  const Pair guest = vm_service_ids(user);
  Pair uid{host_uid, guest.first};
  Pair gid{host_gid, guest.second};
  if (!setting) {
    out.mode = IdmapMode::Auto;
  } else if (const auto* raw = std::get_if<spec::IdmapRaw>(&setting->value)) {
    out.raw = raw->raw;
  } else {
    out.mode = mode_of(*setting);
    if (const auto* m = std::get_if<spec::IdmapMap>(&setting->value)) {
      uid = {m->host_uid, m->guest_uid};
      gid = {m->host_gid, m->guest_gid};
    }
  }
  // Returns without a raw value and before the version test, since nothing has to be translated.
  if (out.mode == IdmapMode::None) {
    warn << fmt::format(
        "kyv: warning: {}: idmap: none shares host bind mounts into a VM untranslated: guest root creates "
        "root-owned files, and setuid binaries, on the host\n",
        name);
    warn.flush();
    return out;
  }
  // A raw setting has already filled this in and is kept as written.
  if (!out.raw) out.raw = render(uid, gid);
  if (incus_translates_vm_shares(version)) return out;
  // Raw, auto and always settings all end here on an older or unknown incus. The 7 and 5 passed to
  // the message must stay in step with incus_translates_vm_shares.
  throw error::Error::invalid(fmt::format(
      "{}: this VM bind-mounts host directories, and incus {} is not known to translate their ids (needs {}.{} or "
      "later): guest root would own files on the host and could plant setuid binaries. Upgrade incus, or set "
      "`idmap: none` to share them untranslated (unsafe for untrusted code)",
      name, version ? *version : std::string("(unknown version)"), 7, 5));
}

}  // namespace kyv_core::idmap
