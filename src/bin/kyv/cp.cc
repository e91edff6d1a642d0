#include "kyv/cp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "kyv/kube.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/rpc.h"
#include "kyv_core/text.h"

namespace kyv::kube {

using kyv_core::error::Error;
using kyv_core::error::IoError;
using nlohmann::json;
namespace files = kyv_daemon::daemon::kube::files;

namespace {

constexpr auto kFileDeadline = std::chrono::seconds(60);

std::string os_text(int err) { return IoError::from_errno(err).text; }

// The local file, refused unread past what the daemon would take, so a
// device or a huge file never fills memory on its way to a refusal.
std::string read_local(const std::string& src) {
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::invalid(fmt::format("cannot read {}: {}", src, os_text(errno)));
  std::optional<std::string> bytes;
  try {
    bytes = read_at_most(fd, kMaxUpload);
  } catch (const Error& e) {
    ::close(fd);
    throw Error::invalid(fmt::format("cannot read {}: {}", src, e.message()));
  }
  ::close(fd);
  if (!bytes) {
    throw Error::invalid(
        fmt::format("cannot read {}: larger than 2 MiB, the most instance_file_write takes", src));
  }
  return std::move(*bytes);
}

void write_local(const std::string& target, const std::string& bytes) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Error::invalid(fmt::format("cannot write {}: {}", target, os_text(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw Error::invalid(fmt::format("cannot write {}: {}", target, os_text(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw Error::invalid(fmt::format("cannot write {}: {}", target, os_text(errno)));
}

}  // namespace

args::Command cp_command() {
  return args::Command("cp", "Copy a small file to or from an instance: `kyv cp ./f web-1:/etc/f`")
      .arg(args::Arg::positional("src").required())
      .arg(args::Arg::positional("dst").required());
}

std::optional<std::pair<std::string, std::string>> cp_remote(const std::string& text) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  if (text.find('/') < colon) return std::nullopt;
  if (colon + 1 >= text.size() || text[colon + 1] != '/') return std::nullopt;
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

std::string upload_path(const std::string& path, const std::string& src) {
  if (!path.ends_with('/')) return path;
  std::string_view s = src;
  while (s.size() > 1 && s.ends_with('/')) s.remove_suffix(1);
  std::size_t slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !kyv_core::text::is_utf8(name)) return path + "file";
  return path + std::string(name);
}

std::string download_target(const std::string& dst, const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dst, ec)) return dst;
  std::string name = path.substr(path.rfind('/') + 1);
  return dst.ends_with('/') ? dst + name : dst + "/" + name;
}

int cp(const Ctx& ctx, const std::string& src, const std::string& dst, const apps::Call& call) {
  auto from = cp_remote(src);
  auto to = cp_remote(dst);
  if (from && to) throw Error::invalid("copy between two instances: copy to a local file first");
  if (!from && !to) throw Error::invalid("one side is INSTANCE:/path in an instance of the org");
  if (from) {
    const auto& [name, path] = *from;
    json answer = call_via(call, files::kInstanceFileRead,
                           {.name = name, .org = ctx.org, .path = path, .encoding = "base64"}, kFileDeadline);
    const json& content = member(answer, "content");
    std::string bytes = kyv_core::rpc::b64_decode(content.is_string() ? content.get<std::string>() : "");
    std::string target = download_target(dst, path);
    write_local(target, bytes);
    note(fmt::format("{} bytes to {}", bytes.size(), target));
    return 0;
  }
  const auto& [name, path] = *to;
  std::string bytes = read_local(src);
  files::WriteArgs a{.name = name,
                     .org = ctx.org,
                     .path = upload_path(path, src),
                     .encoding = "base64",
                     .content = kyv_core::rpc::b64_encode(bytes)};
  if (struct stat st{}; ::stat(src.c_str(), &st) == 0) a.mode = st.st_mode & 07777;
  json answer = call_via(call, files::kInstanceFileWrite, a, kFileDeadline);
  const json& written = member(answer, "path");
  note(fmt::format("{} bytes to {}:{}", member(answer, "bytes").dump(), name,
                   written.is_string() ? written.get<std::string>() : std::string()));
  return 0;
}

}  // namespace kyv::kube
