#include "kyv_core/ingress/caddy/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"

extern char** environ;

namespace kyv_core::ingress::caddy::env {

namespace fs = std::filesystem;
using error::Error;
using error::IoError;
using error::IoKind;

bool passed_on(std::string_view name) {
  static constexpr std::string_view kExact[] = {"PATH", "TZ", "TMPDIR", "LANG", "LANGUAGE"};
  for (auto e : kExact) {
    if (name == e) return true;
  }
  if (name.starts_with("LC_") || name.starts_with("SSL_CERT_")) return true;
  std::string lower = text::to_lower_ascii(name);
  return lower == "http_proxy" || lower == "https_proxy" || lower == "no_proxy" || lower == "all_proxy";
}

std::vector<std::string> child_env(const fs::path& ingress_dir, const std::vector<std::string>* from) {
  std::error_code ec;
  fs::path dir = fs::absolute(ingress_dir, ec);
  if (ec) dir = ingress_dir;
  fs::path home = dir / "caddy-home";
  std::vector<std::string> own;
  if (!from) {
    for (char** e = environ; e && *e; ++e) own.emplace_back(*e);
    from = &own;
  }
  std::vector<std::string> out;
  for (const auto& entry : *from) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "HOME" || name == "XDG_DATA_HOME" || name == "XDG_CONFIG_HOME") continue;
    if (passed_on(name)) out.push_back(entry);
  }
  out.push_back("HOME=" + home.string());
  out.push_back("XDG_DATA_HOME=" + (home / "data").string());
  out.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  return out;
}

std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

fs::path admin_socket(const fs::path& ingress_dir, const std::optional<std::string>& runtime_dir,
                      const fs::path& temp_dir, uid_t uid) {
  fs::path primary = ingress_dir / "run" / "admin.sock";
  if (primary.native().size() <= 100) return primary;
  fs::path base = runtime_dir ? fs::path(*runtime_dir) : temp_dir / fmt::format("kyv-{}", uid);
  return base / "kyv" / fmt::format("caddy-{:08x}", fnv1a(ingress_dir.native())) / "admin.sock";
}

fs::path admin_socket(const fs::path& ingress_dir) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return admin_socket(ingress_dir, process::env("XDG_RUNTIME_DIR"), tmp, ::geteuid());
}

namespace {

Error refused(const fs::path& dir, std::string_view why) {
  return Error::io(IoError::custom(
      IoKind::PermissionDenied, fmt::format("admin socket directory {}: {}", text::quote(dir.string()), why)));
}

Error os_failure(const fs::path& dir, int err) {
  IoError e = IoError::from_errno(err);
  e.text = fmt::format("admin socket directory {}: {}", text::quote(dir.string()), e.text);
  return Error::io(std::move(e));
}

}  // namespace

void private_dirs(const fs::path& base, const fs::path& dir) {
  fs::path rel = dir.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") {
    throw Error::invalid(fmt::format("{} is not below {}", text::quote(dir.string()), text::quote(base.string())));
  }
  if (rel == ".") return;
  fd::UniqueFd at(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) throw os_failure(base, errno);
  fs::path here = base;
  const uid_t me = ::geteuid();
  for (const auto& part : rel) {
    here /= part;
    bool made = ::mkdirat(at.get(), part.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) throw os_failure(here, errno);
    // O_NOFOLLOW: a link in place of a level is refused, never followed.
    fd::UniqueFd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      struct stat st{};
      if ((errno == ELOOP || errno == ENOTDIR) && ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        throw refused(here, "is a symbolic link");
      }
      throw os_failure(here, errno);
    }
    struct stat st{};
    if (::fstat(next.get(), &st) != 0) throw os_failure(here, errno);
    if (st.st_uid != me) throw refused(here, fmt::format("is owned by uid {}, not {}", st.st_uid, me));
    if (made && ::fchmod(next.get(), 0700) != 0) throw os_failure(here, errno);
    if (!made && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw refused(here, "is writable by its group or others");
    at = std::move(next);
  }
}

void prepare_socket_dir(const fs::path& ingress_dir, const fs::path& socket) {
  fs::path dir = socket.parent_path();
  if (dir.empty()) return;
  fs::path rel = dir.lexically_relative(ingress_dir);
  if (!rel.empty() && *rel.begin() != "..") {
    private_dirs(ingress_dir, dir);
    return;
  }
  // The fallback lies below the runtime or temporary directory: each of
  // its own levels is checked, the shared directory above them is not.
  fs::path base = dir.parent_path().parent_path().parent_path();
  if (auto runtime = process::env("XDG_RUNTIME_DIR"); runtime && dir.parent_path().parent_path() == fs::path(*runtime)) {
    base = *runtime;
  }
  std::error_code ec;
  fs::create_directories(base, ec);
  private_dirs(base, dir);
}

}  // namespace kyv_core::ingress::caddy::env
