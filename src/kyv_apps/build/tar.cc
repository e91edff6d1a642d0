#include "kyv_apps/build/tar.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_apps::build {

using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::error::IoKind;
using kyv_core::fd::UniqueFd;

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kBlock = 512;

Error os_error(int err, std::string_view path) {
  IoError e = IoError::from_errno(err);
  e.text = fmt::format("{}: {}", path, e.text);
  return Error::io(std::move(e));
}

void write_all(ChunkWriter& w, std::string_view bytes) {
  while (!bytes.empty()) bytes.remove_prefix(w.write(bytes));
}

void zeros(ChunkWriter& w, std::uint64_t n) {
  static const std::string kZeros(8192, '\0');
  while (n > 0) {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, kZeros.size()));
    write_all(w, std::string_view(kZeros).substr(0, k));
    n -= k;
  }
}

std::uint64_t padding(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

bool plain(std::string_view s) {
  return s.size() <= 100 && std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The last `width` digits of n in octal, with leading zeros.
void octal(std::string& block, std::size_t at, std::size_t width, std::uint64_t n) {
  std::string digits = fmt::format("{:0{}o}", n, width);
  digits = digits.substr(digits.size() - width);
  block.replace(at, width, digits);
}

std::uint64_t seconds(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec); }

UniqueFd open_dir_at(int at, const char* name, int flags) {
  return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
}

// The entries of the open directory, sorted bytewise; unreadable ones are left out.
std::vector<std::string> names_in(int dir, std::string_view shown) {
  UniqueFd copy = open_dir_at(dir, ".", 0);
  if (!copy) throw os_error(errno, shown);
  DIR* d = ::fdopendir(copy.get());
  if (d == nullptr) throw os_error(errno, shown);
  copy.release();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void send_file(ChunkWriter& w, int dir, const std::string& name, const std::string& path) {
  // No link is followed and nothing but a regular file is read, whatever
  // the name turned into since it was listed; O_NONBLOCK keeps a FIFO put
  // in its place from stalling the open.
  UniqueFd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f) {
    if (errno == ELOOP || errno == ENXIO || errno == ENOENT) return;
    throw os_error(errno, path);
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) throw os_error(errno, path);
  if (!S_ISREG(st.st_mode)) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  tar::entry(w, path, size, static_cast<std::uint32_t>(st.st_mode & 07777), seconds(st), tar::kFile, {});
  std::uint64_t left = size;
  while (left > 0) {
    const ssize_t n = w.read_from(f.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error(errno, path);
    if (n == 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  zeros(w, left);  // a file that shrank keeps its recorded size
  zeros(w, padding(size));
}

}  // namespace

ChunkWriter::ChunkWriter(Send send, std::uint64_t limit) : send_(std::move(send)), limit_(limit) {
  buffer_.reserve(kChunk);
}

std::size_t ChunkWriter::write(std::string_view bytes) {
  if (bytes.size() > limit_ - std::min(written_, limit_))
    throw Error::io(IoError::custom(IoKind::Other, fmt::format("the source is over {} (KYV build limit)", human(limit_))));
  written_ += bytes.size();
  buffer_.append(bytes);
  if (buffer_.size() >= kChunk) flush();
  return bytes.size();
}

ssize_t ChunkWriter::read_from(int fd, std::size_t n) {
  const std::size_t at = buffer_.size();
  // Grown without filling; the read's count is what stays. (The size is
  // given back as asked: g++ 12's resize_and_overwrite hands the operation
  // the capacity it allocated instead.)
  buffer_.resize_and_overwrite(at + n, [&](char*, std::size_t) { return at + n; });
  const ssize_t got = ::read(fd, buffer_.data() + at, n);
  const int err = errno;
  buffer_.resize(at + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got <= 0) {
    errno = err;
    return got;
  }
  const auto k = static_cast<std::uint64_t>(got);
  if (k > limit_ - std::min(written_, limit_)) {
    buffer_.resize(at);
    throw Error::io(IoError::custom(IoKind::Other, fmt::format("the source is over {} (KYV build limit)", human(limit_))));
  }
  written_ += k;
  if (buffer_.size() >= kChunk) flush();
  return got;
}

void ChunkWriter::flush() {
  if (buffer_.empty()) return;
  try {
    send_(buffer_);
  } catch (const Error& e) {
    throw Error::io(IoError::custom(IoKind::BrokenPipe, e.message()));
  }
  // The sender may have taken the buffer along.
  buffer_.clear();
  buffer_.reserve(kChunk);
}

UniqueFd open_build_dir(const std::filesystem::path& context, std::string_view subdir) {
  UniqueFd dir = open_dir_at(AT_FDCWD, context.c_str(), 0);
  if (!dir) throw os_error(errno, context.string());
  std::string_view rest = subdir;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..")
      throw Error::invalid(fmt::format("subdir {}: a relative path inside the context", kyv_core::text::quote(subdir)));
    UniqueFd next = open_dir_at(dir.get(), part.c_str(), O_NOFOLLOW);
    if (!next) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw Error::invalid(fmt::format("subdir {}: a symbolic link; the build directory must lie inside the context",
                                         kyv_core::text::quote(subdir)));
      throw os_error(err, (context / subdir).string());
    }
    dir = std::move(next);
  }
  return dir;
}

namespace tar {

std::string pax_record(std::string_view key, std::string_view value) {
  const std::string body = fmt::format(" {}={}\n", key, value);
  std::size_t n = body.size() + 1;
  for (;;) {
    std::string record = fmt::format("{}{}", n, body);
    if (record.size() == n) return record;
    n = record.size();
  }
}

std::string header(std::string_view path, std::uint64_t size, std::uint32_t mode, std::uint64_t mtime, char type,
                   std::string_view link) {
  std::string b(kBlock, '\0');
  b.replace(0, std::min<std::size_t>(path.size(), 100), path.substr(0, 100));
  octal(b, 100, 7, mode & 07777);
  octal(b, 108, 7, 0);
  octal(b, 116, 7, 0);
  octal(b, 124, 11, size);
  octal(b, 136, 11, mtime);
  b[156] = type;
  b.replace(157, std::min<std::size_t>(link.size(), 100), link.substr(0, 100));
  b.replace(257, 6, std::string_view("ustar\0", 6));
  b.replace(263, 2, "00");
  b.replace(148, 8, "        ");
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  octal(b, 148, 6, sum);
  b[154] = '\0';
  b[155] = ' ';
  return b;
}

void entry(ChunkWriter& w, std::string_view path, std::uint64_t size, std::uint32_t mode, std::uint64_t mtime,
           char type, std::string_view link) {
  if (!plain(path) || !plain(link)) {
    std::string records = pax_record("path", path);
    if (!link.empty()) records += pax_record("linkpath", link);
    write_all(w, header("././@PaxHeader", records.size(), 0644, mtime, kPax, {}));
    write_all(w, records);
    zeros(w, padding(records.size()));
  }
  write_all(w, header(path, size, mode, mtime, type, link));
}

void walk(ChunkWriter& w, int dir, const std::string& prefix) {
  for (const auto& name : names_in(dir, prefix.empty() ? "." : prefix)) {
    if (!kyv_core::text::is_utf8(name)) continue;
    const std::string path = prefix + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      throw os_error(errno, path);
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub = open_dir_at(dir, name.c_str(), O_NOFOLLOW);
      if (!sub) {
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;  // replaced since
        throw os_error(errno, path);
      }
      if (::fstat(sub.get(), &st) != 0) throw os_error(errno, path);
      entry(w, path + "/", 0, static_cast<std::uint32_t>(st.st_mode & 07777), seconds(st), kDirectory, {});
      walk(w, sub.get(), path + "/");
    } else if (S_ISREG(st.st_mode)) {
      send_file(w, dir, name, path);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
      for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (n < 0) {
          if (errno == EINVAL || errno == ENOENT) { target.clear(); break; }  // no longer a link
          throw os_error(errno, path);
        }
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      if (target.empty() || !kyv_core::text::is_utf8(target)) continue;
      entry(w, path, 0, 0777, seconds(st), kLink, target);
    }
  }
}

}  // namespace tar

std::uint64_t send_context(const kyv_core::sandbox::Sandbox& sandbox, int dir, std::uint64_t limit,
                           Deadline deadline, std::string_view subdir) {
  // The names below /build/src: the subdir's plain components, then the tree's.
  std::string prefix;
  for (std::string_view rest = subdir; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (!part.empty() && part != ".") prefix += fmt::format("{}/", part);
  }
  const Duration left = remaining(deadline, "copying the source");
  kyv_core::exec::ExecOptions opts;
  opts.stdin = kyv_core::exec::ExecStdin::piped();
  opts.timeout = left;
  auto stream = sandbox.exec_stream(
      std::vector<std::string>{"/bin/sh", "-c", "mkdir -p /build/src && tar -x --no-same-owner -C /build/src"}, opts);
  // Each chunk goes to the stream's input as it is, not copied again.
  ChunkWriter writer(
      [&](std::string& bytes) {
        if (!stream.stdin || !stream.stdin->send(std::move(bytes))) {
          throw Error::websocket("stdin is closed");
        }
      },
      limit);
  std::optional<Error> kept;
  try {
    tar::walk(writer, dir, prefix);
    zeros(writer, 2 * kBlock);
    writer.flush();
  } catch (const Error& e) {
    kept = e;
  }
  if (stream.stdin) stream.stdin->send(std::nullopt);
  stream.stdin.reset();
  auto out = std::move(stream).collect_output();
  if (kept) throw *kept;
  if (out.exit_code != 0)
    throw Error::invalid(fmt::format("copying the source in failed (exit {}): {}", out.exit_code,
                                     kyv_core::text::trim(kyv_core::text::lossy_utf8(out.stderr))));
  return writer.written();
}

std::uint64_t send_context(const kyv_core::sandbox::Sandbox& sandbox, const std::filesystem::path& dir,
                           std::uint64_t limit, Deadline deadline) {
  UniqueFd fd = open_dir_at(AT_FDCWD, dir.c_str(), 0);
  if (!fd) throw os_error(errno, dir.string());
  return send_context(sandbox, fd.get(), limit, deadline);
}

}  // namespace kyv_apps::build
