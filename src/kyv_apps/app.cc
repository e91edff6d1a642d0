#include "kyv_apps/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kyv_apps/app/git.h"
#include "kyv_apps/app/preview.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_apps::app {

using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::error::IoKind;
namespace text = kyv_core::text;

namespace {

// Length, first character, last character, then every character.
bool lower_name(std::string_view name, std::size_t max) {
  if (name.empty() || name.size() > max) return false;
  if (name.front() < 'a' || name.front() > 'z') return false;
  if (name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

[[noreturn]] void os_error() { throw Error::io(IoError::from_errno(errno)); }

constexpr std::size_t kPatchDepth = 128;

// The deepest nesting of arrays and objects in the value, counted without
// recursion so that any depth can be measured; stops once past `limit`.
std::size_t depth_of(const nlohmann::json& v, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&v, 1}};
  std::size_t deepest = 0;
  while (!todo.empty()) {
    auto [node, d] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, d);
    if (deepest > limit) return deepest;
    for (const auto& child : *node) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

void merge(nlohmann::json& target, const nlohmann::json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = nlohmann::json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null()) {
      target.erase(it.key());
    } else {
      merge(target[it.key()], it.value());
    }
  }
}

}  // namespace

std::filesystem::path org_root(const std::filesystem::path& data_root, const kyv_core::org::OrgId& org) {
  if (org == kyv_core::org::OrgId::default_org()) return data_root;
  return data_root / "orgs" / org.str();
}

std::optional<std::string> read_file(const std::filesystem::path& path, int* err) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) {
    *err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f);
  *err = failed ? EIO : 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return out;
}

void write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  write_atomic(path, bytes, &git::random_hex);
}

void write_atomic(const std::filesystem::path& path, std::string_view bytes, std::string (*random_hex)(std::size_t)) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    throw Error::io(IoError::custom(IoKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw Error::io(IoError::from_errno(ec.value()));
  }
  // A fresh name each time: O_EXCL and O_NOFOLLOW never truncate or follow
  // whatever a crash or someone else left at a name.
  std::filesystem::path tmp;
  kyv_core::fd::UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    tmp = path;
    tmp.replace_extension("tmp-" + random_hex(4));
    int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw >= 0) {
      fd = kyv_core::fd::UniqueFd(raw);
      break;
    }
    if (errno != EEXIST || attempt >= 64) os_error();
  }
  auto fail = [&](IoError e) {
    ::unlink(tmp.c_str());
    throw Error::io(std::move(e));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(IoError::from_errno(errno));
    }
    if (n == 0) fail(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) fail(IoError::from_errno(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(IoError::from_errno(errno));
  fd.reset();
  // The rename lives in the directory: flush it too, or a power loss can
  // bring back the old file.
  const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
  kyv_core::fd::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) os_error();
  while (::fsync(d.get()) != 0) {
    if (errno != EINTR) os_error();
  }
}

void merge_patch(nlohmann::json& target, const nlohmann::json& patch) {
  if (depth_of(patch, kPatchDepth) > kPatchDepth) {
    throw Error::invalid("patch nested too deeply (more than 128 levels)");
  }
  merge(target, patch);
}

void validate_app_name(std::string_view name) {
  if (!lower_name(name, 30)) {
    throw Error::invalid(
        fmt::format("app name {}: up to 30 characters of [a-z0-9-], starting with a letter", text::quote(name)));
  }
  if (name == "projects") {
    throw Error::invalid("app name \"projects\": reserved (the directory of project records)");
  }
}

void validate_part(std::string_view kind, std::string_view name) {
  if (!lower_name(name, 24)) {
    throw Error::invalid(fmt::format("{} name {}: up to 24 characters of [a-z0-9-], starting with a letter", kind,
                                     text::quote(name)));
  }
  if (kind == "environment" && preview::is_pr_suffix(name)) {
    throw Error::invalid(fmt::format("environment name {}: names ending in pr-<number> are kept for previews",
                                     text::quote(name)));
  }
}

std::string stack_name(std::string_view project, std::string_view environment) {
  std::string name = fmt::format("{}-{}", project, environment);
  try {
    kyv_core::stack::validate_stack_name(name);
  } catch (const Error&) {
    // The parts are valid names, so only the length can fail.
    throw Error::invalid(fmt::format("{} + {}: the stack name {} is over 30 characters; shorten one", project,
                                     environment, text::quote(name)));
  }
  return name;
}

std::string default_env() { return "production"; }

bool relative_inside(std::string_view p) {
  if (p.empty() || p[0] == '/') return false;
  bool first = true;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty()) {
      if (c == "..") return false;
      if (c == "." && first) return false;
      first = false;
    }
    i = j + 1;
  }
  return true;
}

}  // namespace kyv_apps::app
