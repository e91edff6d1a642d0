/*
 * Maintains a tree of DNS hosts files: a root, a directory for each org in it and a file for each
 * stack service. Preparing an org yields the directory in which publishing swaps files in and
 * pruning removes those no longer wanted. Both build file names with the same helper, so a kept
 * pair matches the file it was published under. Preparing and publishing throw on failure, while
 * the clean-up functions pass over filesystem errors.
 */
#include "kyv_core/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_core::discovery {

namespace fs = std::filesystem;
using error::Error;

namespace {

std::string sys(int err) { return error::IoError::from_errno(err).text; }

std::string file_name(std::string_view stack, std::string_view service) {
  return fmt::format("{}.{}", stack, compose::sanitize_name(service));
}

}  // namespace

fs::path root() {
  if (auto dir = process::env("KYV_DNS_DIR"); dir && text::is_utf8(*dir)) return *dir;
  return "/var/lib/kyv/dns";
}

std::optional<fs::path> prepare_org(const org::OrgId& org) { return prepare_org_in(root(), org); }

std::optional<fs::path> prepare_org_in(const fs::path& base, const org::OrgId& org) {
  struct stat rs {};
  if (::stat(base.c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode) || ::access(base.c_str(), W_OK) != 0) return std::nullopt;
  fs::path dir = base / org.str();
  // Made owner-only, then given its exact mode: the umask never narrows it.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // A root of 0755 gives 02755 and one of 02750 gives 02750, so others get no more access than
    // the root grants them.
    mode_t mode = 02750 | (rs.st_mode & (S_IROTH | S_IXOTH));
    if (::chmod(dir.c_str(), mode) != 0) throw Error::invalid(fmt::format("chmod {}: {}", dir.string(), sys(errno)));
  } else if (errno != EEXIST) {
    throw Error::invalid(fmt::format("create {}: {}", dir.string(), sys(errno)));
  }
  struct stat ds {};
  if (::stat(base.c_str(), &rs) != 0 || ::stat(dir.c_str(), &ds) != 0) throw Error::last_os_error();
  if (rs.st_mode & S_ISGID) {
    // A set-group-ID root hands its group to new entries, and dnsmasq reads through that group.
    // chmod can drop the set-group-ID bit without an error when the caller is not in the group, so
    // a directory made just above is checked too.
    bool ok = (ds.st_mode & S_ISGID) && (ds.st_mode & S_IRGRP) && (ds.st_mode & S_IXGRP) && ds.st_gid == rs.st_gid;
    if (!ok) {
      throw Error::invalid(
          fmt::format("{} is not readable by dnsmasq (want group {}, setgid, g+rx); delete it and run this again",
                      dir.string(), "incus"));
    }
  }
  return dir;
}

namespace {

// Sorts IPv4 before IPv6, each by its bytes.
struct Addr {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  std::string text;
  // Leaves text out, so two spellings of one address are equal in a std::set. The unused bytes of
  // an IPv4 address stay zero and do not affect the order.
  bool operator<(const Addr& o) const {
    if (family != o.family) return family == AF_INET;
    return bytes < o.bytes;
  }
};

std::optional<Addr> parse_ip(std::string_view text) {
  std::string t(text);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  Addr a;
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    ::inet_ntop(AF_INET, a.bytes.data(), buf, sizeof buf);
  } else if (::inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    ::inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
  } else {
    return std::nullopt;
  }
  // The text comes from inet_ntop, so "[0:0:0:0:0:0:0:1]" ends up as "::1".
  a.text = buf;
  return a;
}

}  // namespace

std::string render(const org::OrgId& org, std::string_view stack, std::string_view service,
                   const std::vector<std::string>& addresses, const std::optional<std::string>& scope) {
  std::set<Addr> sorted;
  for (const auto& a : addresses) {
    // Text that is no address is skipped; if nothing is left the result is empty, and publish then
    // removes the file.
    if (auto p = parse_ip(a)) sorted.insert(*p);
  }
  std::string svc = compose::sanitize_name(service);
  std::string names = fmt::format("{}.{}.{}.kyv {}.{}", svc, stack, org.str(), svc, stack);
  if (scope) names += fmt::format(" {}.{}.{}.kyv {}.{}", svc, *scope, org.str(), svc, *scope);
  std::string out;
  for (const auto& a : sorted) out += fmt::format("{} {}\n", a.text, names);
  return out;
}

void publish(const fs::path& dir, const org::OrgId& org, std::string_view stack, std::string_view service,
             const std::vector<std::string>& addresses, const std::optional<std::string>& scope) {
  // Runs first, as the stack name becomes part of the file name unaltered, while the service name
  // is sanitized.
  stack::validate_stack_name(stack);
  fs::path file = dir / file_name(stack, service);
  std::string text = render(org, stack, service, addresses, scope);
  if (text.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      throw Error::invalid(fmt::format("remove {}: {}", file.string(), sys(errno)));
    }
    return;
  }
  // The temporary file is in the same directory because rename replaces a file in one step only
  // within one filesystem.
  fs::path tmp = dir / fmt::format(".{}.tmp", file.filename().string());
  mode_t mode = 0640;
  struct stat ds {};
  if (::stat(dir.c_str(), &ds) == 0 && (ds.st_mode & S_IROTH)) mode |= S_IROTH;
  {
    // O_TRUNC reuses a file left by an interrupted run; O_NOFOLLOW makes open fail if the name is
    // a symbolic link.
    fd::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!f) throw Error::invalid(fmt::format("write {}: {}", tmp.string(), sys(errno)));
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(f.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error::invalid(fmt::format("write {}: {}", tmp.string(), sys(n < 0 ? errno : EIO)));
      done += static_cast<std::size_t>(n);
    }
    // open applies the umask and leaves the mode of an existing file alone, so the mode is set
    // here, before the rename puts the file in place.
    if (::fchmod(f.get(), mode) != 0) throw Error::invalid(fmt::format("chmod {}: {}", tmp.string(), sys(errno)));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    throw Error::invalid(fmt::format("rename to {}: {}", file.string(), sys(errno)));
  }
}

void prune(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& keep) {
  std::set<std::string> kept;
  for (const auto& [stack, service] : keep) kept.insert(file_name(stack, service));
  std::error_code ec;
  // An error ends the walk quietly, so a directory that cannot be opened loses nothing.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (kept.contains(text::lossy_utf8(it->path().filename().string()))) continue;
    ::unlink(it->path().c_str());  // a sub-directory stays
  }
}

std::vector<std::string> prune_orgs(const std::vector<org::OrgId>& known, std::chrono::seconds min_age) {
  return prune_orgs_in(root(), known, min_age);
}

std::vector<std::string> prune_orgs_in(const fs::path& base, const std::vector<org::OrgId>& known,
                                       std::chrono::seconds min_age) {
  std::vector<std::string> out;
  if (known.empty()) return out;
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!org::OrgId::valid(name)) continue;
    if (std::find(known.begin(), known.end(), org::OrgId::parse(name)) != known.end()) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory is skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // A directory's mtime moves when entries are added, renamed or removed, so a recent publish
    // keeps the org's directory from being removed. A time in the future counts as too young.
    if (mtime > now || now - mtime < min_age) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (!rm) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void remove_org(const org::OrgId& org) {
  std::error_code ec;
  fs::remove_all(root() / org.str(), ec);
}

}  // namespace kyv_core::discovery
