// The instance files API: read and write files and directories inside the
// instance's root directory. Owners are kept as metadata (no real chown);
// modes are set on the real files.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "envelope.h"
#include "guest/guest.h"
#include "kyv_core/error.h"
#include "handlers.h"
#include "kyv_core/fd.h"
#include "kyv_core/text.h"

namespace incusd_sim {

namespace fs = std::filesystem;

namespace {

// The guest path in normal form ("/a/b"), ".." clamped at the root as a
// chroot would.
std::string normalize(const std::string& path) {
  // The result is also the key into `inst.owners`, so different spellings of one path must come
  // out the same here. "/a/../../b/./c" gives "/b/c": "a" is pushed and popped, the second ".."
  // finds nothing left to pop, "." is skipped.
  if (path.empty() || path.front() != '/') throw HttpError{400, "Path must be absolute"};
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    // After the last segment j is `path.size()`, so this steps past the end and ends the loop.
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Turns a failed resolution into a 400 carrying the resolver's message, so the handlers report a
// bad path like their other refusals.
fs::path host_path(const fs::path& root, const std::string& guest) {
  try {
    return guest::resolve_in_root(root, guest);
  } catch (const kyv_core::error::Error& e) {
    throw HttpError{400, e.message()};
  }
}

// A missing or blank header gives `fallback`; otherwise the whole trimmed text must be a number in
// `base`. In base 8 "0755" becomes 493.
std::uint32_t parse_num(const std::optional<std::string>& v, int base, std::uint32_t fallback) {
  if (!v || kyv_core::text::trim(*v).empty()) return fallback;
  try {
    std::size_t used = 0;
    std::string s(kyv_core::text::trim(*v));
    unsigned long n = std::stoul(s, &used, base);
    // `stoul` stops at the first character it can't use, so "12x" would pass as 12. The exception
    // is caught just below and becomes the same 400.
    if (used != s.size()) throw std::invalid_argument("trailing");
    return static_cast<std::uint32_t>(n);
  } catch (const std::exception&) {
    throw HttpError{400, fmt::format("Invalid header value {}", kyv_core::text::quote(*v))};
  }
}

// Serves GET and HEAD. Regular files and HEAD answers leave through a `takeover` that holds copies
// and shared pointers only, so it needs neither `c` nor the state lock when it runs; directories
// and links are answered from memory.
Response files_get(Ctx& c, bool head) {
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  Instance& inst = c.state.instance(project, c.param("name"));
  std::string guest = normalize(c.req.query_or("path"));
  fs::path p = host_path(c.state.rootfs(project, inst.name), guest);
  struct stat st {};
  // `lstat` describes a link itself instead of its target, which is how "symlink" can be reported
  // below.
  if (::lstat(p.c_str(), &st) != 0) throw HttpError{404, "Path not found"};
  Owner owner{st.st_uid, st.st_gid};
  // An owner recorded by a push goes before the one on disk, because pushes never chown the real
  // file.
  if (auto it = inst.owners.find(guest); it != inst.owners.end()) owner = it->second;
  Response r;
  std::string type = S_ISDIR(st.st_mode) ? "directory" : S_ISLNK(st.st_mode) ? "symlink" : "file";
  // The mask drops the file type bits from the mode: 0100644 is sent as "0644".
  auto info_headers = [&](Response& out) {
    out.headers.emplace_back("X-Incus-uid", std::to_string(owner.uid));
    out.headers.emplace_back("X-Incus-gid", std::to_string(owner.gid));
    out.headers.emplace_back("X-Incus-mode", fmt::format("{:04o}", st.st_mode & 07777));
    out.headers.emplace_back("X-Incus-type", type);
    out.headers.emplace_back("X-Incus-modified", fmt::format("{}", st.st_mtim.tv_sec));
  };
  // Returns before the lifecycle calls, so a HEAD raises no "instance-file-retrieved" event.
  if (head) {
    // HEAD: what the file is, without its content.
    if (type == "file" && !S_ISREG(st.st_mode)) throw HttpError{400, "Unsupported file type"};
    info_headers(r);
    auto head_bytes = std::make_shared<std::string>();
    // The head is rendered from a copy and written out by hand, so it can carry the file's size
    // although no body follows. Directories and links get size 0.
    Response shown = r;
    shown.headers.emplace_back("Content-Type", type == "directory" ? "application/json" : "application/octet-stream");
    std::size_t size = type == "file" ? static_cast<std::size_t>(st.st_size) : 0;
    *head_bytes = response_head(shown, size);
    Response out;
    out.takeover = [head_bytes](int fd) { write_all(fd, *head_bytes); };
    return out;
  }
  if (type == "directory") {
    Json names = Json::array();
    // The directory iterator gives no set order. Names are sorted by their raw bytes first and
    // only then made valid UTF-8 for the JSON.
    std::vector<std::string> sorted;
    for (const auto& e : fs::directory_iterator(p)) sorted.push_back(e.path().filename().string());
    std::sort(sorted.begin(), sorted.end());
    for (auto& n : sorted) names.push_back(kyv_core::text::lossy_utf8(n));
    r = sync_response(names);
  } else if (type == "symlink") {
    r.body = fs::read_symlink(p).string();
    r.headers.emplace_back("Content-Type", "application/octet-stream");
  } else if (!S_ISREG(st.st_mode)) {
    throw HttpError{400, "Unsupported file type"};
  } else {
    // The content streams from the file: a large file is never held in memory.
    auto file = std::make_shared<kyv_core::fd::UniqueFd>(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // Covers a file that cannot be read as well as one removed, or replaced by a link, since the
    // `lstat`; `O_NOFOLLOW` refuses a link as the last component.
    if (!*file) throw HttpError{403, "Permission denied"};
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.headers.emplace_back("Content-Disposition", "inline;filename=" + p.filename().string());
    // These headers must be added before `response_head` turns `r` into bytes; later ones would
    // not be sent.
    info_headers(r);
    auto head_bytes = std::make_shared<std::string>(response_head(r, static_cast<std::size_t>(st.st_size)));
    // The size is fixed here for both the head and the copy loop, so a file that grows meanwhile
    // is still sent only up to the announced length.
    std::size_t size = static_cast<std::size_t>(st.st_size);
    c.state.lifecycle("instance-file-retrieved", State::url("/1.0/instances/" + inst.name, project), project,
                      Json{{"file-source", guest}});
    Response out;
    out.takeover = [head_bytes, file, size](int fd) {
      if (!write_all(fd, *head_bytes)) return;
      // `sendfile` advances `off` itself, by what it really sent. Each call asks for at most 1
      // MiB, so a file of 2.5 MiB takes at least three rounds.
      off_t off = 0;
      while (static_cast<std::size_t>(off) < size) {
        ssize_t n = ::sendfile(fd, file->get(), &off, std::min<std::size_t>(size - static_cast<std::size_t>(off), 1 << 20));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file became shorter than `size`; without this exit the loop would never
        // end.
        if (n <= 0) return;
      }
    };
    return out;
  }
  info_headers(r);
  c.state.lifecycle("instance-file-retrieved", State::url("/1.0/instances/" + inst.name, project), project,
                    Json{{"file-source", guest}});
  return r;
}

// Checks the headers and the parent before touching the target, then creates it with a narrow mode
// and sets the final mode at the end.
Response files_post(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  Instance& inst = c.state.instance(project, c.param("name"));
  std::string guest = normalize(c.req.query_or("path"));
  if (guest == "/") throw HttpError{400, "Cannot write to the root directory"};
  fs::path p = host_path(c.state.rootfs(project, inst.name), guest);
  std::string type = c.req.header("X-Incus-type").value_or("file");
  std::string write = c.req.header("X-Incus-write").value_or("overwrite");
  // Remembered apart from `mode`, because a push without the header must not reset the mode of an
  // existing path.
  bool default_mode = !c.req.header("X-Incus-mode");
  std::uint32_t uid = parse_num(c.req.header("X-Incus-uid"), 10, 0);
  std::uint32_t gid = parse_num(c.req.header("X-Incus-gid"), 10, 0);
  std::uint32_t mode = parse_num(c.req.header("X-Incus-mode"), 8, type == "directory" ? 0755 : 0644);
  if (mode > 07777) throw HttpError{400, "Invalid mode"};
  if (write != "overwrite" && write != "append") throw HttpError{400, "Invalid write mode"};
  struct stat parent {};
  if (::stat(p.parent_path().c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
    throw HttpError{404, "Parent directory not found"};
  }
  struct stat st {};
  bool exists = ::lstat(p.c_str(), &st) == 0;
  if (type == "directory") {
    // An existing directory is accepted, so pushing the same directory twice succeeds.
    if (exists && !S_ISDIR(st.st_mode)) throw HttpError{400, "File exists"};
    if (!exists && ::mkdir(p.c_str(), 0700) != 0) throw HttpError{500, std::strerror(errno)};
  } else if (type == "file") {
    if (exists && S_ISDIR(st.st_mode)) throw HttpError{400, "Path is a directory"};
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (write == "append" ? O_APPEND : O_TRUNC);
    int fd = ::open(p.c_str(), flags, 0600);
    if (fd < 0) throw HttpError{500, std::strerror(errno)};
    if (c.req.body_file) {
      // A long push, spooled as it came: copied in the kernel.
      loff_t in = 0;
      std::uint64_t left = c.req.body_file_size;
      while (left > 0) {
        const ssize_t n = ::copy_file_range(*c.req.body_file, &in, fd, nullptr,
                                            static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // Zero bytes before `left` reaches 0 means the spooled body is shorter than its stated
          // size. `errno` says nothing then, so EIO stands in for it.
          int err = n == 0 ? EIO : errno;
          ::close(fd);
          throw HttpError{500, std::strerror(err)};
        }
        left -= static_cast<std::uint64_t>(n);
      }
    }
    std::string_view data = c.req.body;
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Kept before `close`, which may change `errno`.
        int err = errno;
        ::close(fd);
        throw HttpError{500, std::strerror(err)};
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  } else if (type == "symlink") {
    if (c.req.body_file) throw HttpError{400, "Bad symlink target"};
    // Creating a link fails on a name that exists, so the old entry goes first.
    if (exists) fs::remove(p);
    fs::create_symlink(c.req.body, p);
  } else {
    throw HttpError{400, fmt::format("Bad file type {}", type)};
  }
  // `chmod` follows links and would change the target's mode, so links are left out. New paths
  // need it because they were made with 0700 or 0600, and the umask applied to those too.
  if (type != "symlink" && (!exists || !default_mode)) ::chmod(p.c_str(), mode);
  // An existing path pushed without either header keeps the owner recorded for it.
  if (!exists || c.req.header("X-Incus-uid") || c.req.header("X-Incus-gid")) {
    inst.owners[guest] = Owner{uid, gid};
  }
  c.state.lifecycle("instance-file-pushed", State::url("/1.0/instances/" + inst.name, project), project,
                    Json{{"file-destination", guest}});
  return sync_response(Json::object());
}

Response files_delete(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  Instance& inst = c.state.instance(project, c.param("name"));
  std::string guest = normalize(c.req.query_or("path"));
  if (guest == "/") throw HttpError{400, "Cannot delete the root directory"};
  fs::path p = host_path(c.state.rootfs(project, inst.name), guest);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw HttpError{404, "Path not found"};
  std::error_code ec;
  // `remove` is not recursive: a directory with entries fails and its error text is the answer.
  if (!fs::remove(p, ec)) throw HttpError{400, ec ? ec.message() : "Directory not empty"};
  // Without this, a file later made at the same path by other means would show the deleted one's
  // owner.
  inst.owners.erase(guest);
  c.state.lifecycle("instance-file-deleted", State::url("/1.0/instances/" + inst.name, project), project,
                    Json{{"file", guest}});
  return sync_response(Json::object());
}

}  // namespace

// GET and HEAD share one function, so both report the same metadata headers.
void register_files(Router& r) {
  r.add("GET", "/1.0/instances/{name}/files", [](Ctx& c) { return files_get(c, false); });
  r.add("HEAD", "/1.0/instances/{name}/files", [](Ctx& c) { return files_get(c, true); });
  r.add("POST", "/1.0/instances/{name}/files", files_post);
  r.add("DELETE", "/1.0/instances/{name}/files", files_delete);
}

}  // namespace incusd_sim
