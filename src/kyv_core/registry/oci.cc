/*
 * Copies one built image from an OCI archive, a tar file, into a registry over its HTTP API, and
 * looks up, lists and deletes manifests there. Layout::open scans the tar headers once and keeps
 * only names, offsets and sizes; later reads reopen the archive by path, so the file must stay
 * unchanged until the push ends. Remote::push starts at the single entry of index.json and works
 * bottom up: blobs, then child manifests by digest, then the top manifest under the tag. Failures
 * are thrown as Error, while a 404 from get_manifest or resolve is an empty optional.
 */
#include "kyv_core/json_parse.h"
#include "kyv_core/registry/oci.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/net.h"
#include "kyv_core/registry.h"
#include "kyv_core/text.h"

namespace kyv_core::registry::oci {

using error::Error;
using Json = nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// Records

Error json_fault(std::string text) { return Error(error::JsonError{std::move(text), {}, {}}); }

// The record keys a document may not repeat.
const std::set<std::string, std::less<>> kRecordKeys = {"mediaType", "digest", "size",
                                                         "config",    "layers", "manifests"};

// Parses with a callback that keeps one set of keys per open object, as a stack. Objects in a list
// each get their own set, so two layers may both have a `digest`, but one descriptor with two is
// refused; a plain parse would silently keep just one of them.
Json parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  auto cb = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        std::string key = parsed.get<std::string>();
        // Only the keys in kRecordKeys are checked, so a repeated key of another name passes. The
        // insert runs last, and its false second value means the key was already seen in this
        // object.
        if (!seen.empty() && kRecordKeys.contains(key) && !seen.back().insert(key).second) {
          throw json_fault(fmt::format("duplicate field `{}`", key));
        }
        break;
      }
      default:
        break;
    }
    // Returning true keeps the value; false would drop it from the result.
    return true;
  };
  try {
    return json_parse::parse(text, cb);
  } catch (const Json::exception& e) {
    throw Error(error::JsonError::from_parse_error(e));
  }
}

const Json& need_object(const Json& j, std::string_view what) {
  if (!j.is_object()) throw json_fault(fmt::format("invalid type: {} is not an object", what));
  return j;
}

// Reads a descriptor strictly: `digest` and `size` are required, `mediaType` may be absent but not
// of another type, and other keys are ignored. The digest's form is not checked here; blob_name
// does that before it is used to find a blob.
Descriptor descriptor_from(const Json& j) {
  need_object(j, "a descriptor");
  Descriptor d;
  if (auto it = j.find("mediaType"); it != j.end()) {
    if (!it->is_string()) throw json_fault("invalid type for `mediaType`: want a string");
    d.media_type = it->get<std::string>();
  }
  auto digest = j.find("digest");
  if (digest == j.end()) throw json_fault("missing field `digest`");
  if (!digest->is_string()) throw json_fault("invalid type for `digest`: want a string");
  d.digest = digest->get<std::string>();
  auto size = j.find("size");
  if (size == j.end()) throw json_fault("missing field `size`");
  // The parser stores plain non-negative integers as unsigned. The second test lets through a
  // signed value that is not negative, such as -0, while -1, 5.0 and numbers too large for 64 bits
  // are refused.
  if (!size->is_number_unsigned() &&
      !(size->is_number_integer() && size->get<std::int64_t>() >= 0)) {
    throw json_fault("invalid type for `size`: want an unsigned 64-bit integer");
  }
  d.size = size->get<std::uint64_t>();
  return d;
}

// An absent key gives an empty list, but a key that is present with null or another type is an
// error. One bad element fails the whole list.
std::vector<Descriptor> descriptor_list(const Json& j, std::string_view key) {
  std::vector<Descriptor> out;
  auto it = j.find(key);
  if (it == j.end()) return out;
  if (!it->is_array()) throw json_fault(fmt::format("invalid type for `{}`: want a list", key));
  for (const Json& e : *it) out.push_back(descriptor_from(e));
  return out;
}

}  // namespace

bool valid_digest(std::string_view s) {
  // 71 is the 7 bytes of "sha256:" plus 64 hex digits. Upper-case hex is refused, so digests can
  // be compared as plain strings throughout.
  if (s.size() != 71 || !s.starts_with("sha256:")) return false;
  return std::all_of(s.begin() + 7, s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string digest_of(std::string_view bytes) { return "sha256:" + net::sha256_hex(bytes); }

Descriptor parse_descriptor(std::string_view json) { return descriptor_from(parse_strict(json)); }

// A manifest must have a `config`, while missing `layers` count as none. Faults in the JSON come
// out as errors of kind Json, which the callers in Layout and Remote catch and reword with their
// own context.
Manifest parse_manifest(std::string_view json) {
  Json j = parse_strict(json);
  need_object(j, "a manifest");
  auto config = j.find("config");
  if (config == j.end()) throw json_fault("missing field `config`");
  Manifest m;
  m.config = descriptor_from(*config);
  m.layers = descriptor_list(j, "layers");
  return m;
}

Index parse_index(std::string_view json) {
  Json j = parse_strict(json);
  need_object(j, "an index");
  return Index{descriptor_list(j, "manifests")};
}

// ---------------------------------------------------------------------------
// Layout

namespace {

// Bounds the buffer allocated for a long-name or extended header, since its size is read from the
// archive itself.
constexpr std::uint64_t kExtendedHeaderLimit = 65536;

Error archive_fault(const std::filesystem::path& path, std::string_view what) {
  return Error::invalid(fmt::format("image archive {}: {}", path.string(), what));
}

// A tar text field ends at its first NUL or, when the text fills it, at its full width with no NUL
// at all, so it can't be read as a C string.
std::string field_text(const char* p, std::size_t width) {
  std::size_t n = 0;
  while (n < width && p[n] != '\0') ++n;
  return text::lossy_utf8(std::string_view(p, n));
}

// Loops because pread may return fewer bytes than asked for. A read interrupted by a signal is
// retried, and reaching the end of the file early is an error, so on return the whole buffer is
// filled.
void read_exact_at(int fd, std::uint64_t offset, char* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::last_os_error();
    }
    if (n == 0) {
      throw Error::io(error::IoError::custom(error::IoKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
}

fd::UniqueFd open_read(const std::filesystem::path& path) {
  fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) throw Error::last_os_error();
  return f;
}

// Decodes the 12-byte size field of a tar header in either of its two forms, and gives nothing
// when it is malformed or does not fit in 64 bits.
std::optional<std::uint64_t> tar_size(const unsigned char* f) {
  // A set top bit marks the binary form. The value is big-endian in the last 8 bytes, so the other
  // bits of the first four must be zero; a field ending in the bytes 2 and 0 means 512.
  if (f[0] & 0x80) {
    if ((f[0] & 0x7f) != 0 || f[1] != 0 || f[2] != 0 || f[3] != 0) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 4; i < 12; ++i) v = (v << 8) | f[i];
    return v;
  }
  // Otherwise the field is octal text, ended by a NUL or the field's width and perhaps padded:
  // "00000001750" gives 1000. A blank field counts as 0, but a lone "+" is an error.
  std::size_t n = 0;
  while (n < 12 && f[n] != 0) ++n;
  std::string_view s = text::trim(std::string_view(reinterpret_cast<const char*>(f), n));
  if (s.empty()) return 0;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<unsigned>(c - '0');
  }
  return v;
}

// Parses the decimal length at the head of an extended header record. Empty text, a non-digit or a
// value near the 64-bit limit gives nothing; the limit is tested before the multiplication so that
// it can't wrap.
std::optional<std::uint64_t> record_length(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// The last "path" record of an extended header.
std::optional<std::string> pax_path(std::string_view data) {
  std::string text = text::lossy_utf8(data);
  std::string_view rest = text;
  std::optional<std::string> path;
  // Each record is "LENGTH KEY=VALUE\n", where LENGTH counts the whole record including its own
  // digits. For "14 path=a/b/c\n" the record is 14 bytes, the body starts after the space at
  // offset 2, and the result is "a/b/c". A length that can't be read ends the scan, keeping the
  // path found so far.
  while (!rest.empty()) {
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) break;
    auto len = record_length(rest.substr(0, space));
    if (!len || *len == 0 || *len > rest.size()) break;
    std::string_view record = rest.substr(0, static_cast<std::size_t>(*len));
    std::string_view body = record.substr(space + 1);
    if (body.size() >= 5 && body.starts_with("path=")) {
      std::string_view v = body.substr(5);
      while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
      path = std::string(v);
    }
    rest.remove_prefix(record.size());
  }
  return path;
}

// Archives may store "./index.json" or "/index.json"; both become "index.json", the form in which
// Layout::entry looks names up.
std::string normal_name(std::string name) {
  std::string_view v = name;
  while (v.starts_with("./")) v.remove_prefix(2);
  while (v.starts_with("/")) v.remove_prefix(1);
  return std::string(v);
}

// Streams one blob's byte range out of the archive. It owns its descriptor and tracks its own
// offset, so several readers can run in parallel on the same archive.
class BlobReader : public client::stream::ByteSource {
 public:
  BlobReader(fd::UniqueFd f, std::uint64_t offset, std::uint64_t size)
      : fd_(std::move(f)), offset_(offset), left_(size) {}
  std::size_t read(char* buf, std::size_t size) override {
    // Zero means the end of the blob to the caller, which is why a file that ends early throws
    // below instead of returning 0.
    if (left_ == 0 || size == 0) return 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
    while (true) {
      ssize_t n = ::pread(fd_.get(), buf, want, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error::last_os_error();
      if (n == 0) {
        throw Error::io(error::IoError::custom(error::IoKind::UnexpectedEof, "the archive ended inside a blob"));
      }
      offset_ += static_cast<std::uint64_t>(n);
      left_ -= static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }

 private:
  fd::UniqueFd fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

}  // namespace

// Walks the tar from header to header and records where each regular file's data lies, without
// reading that data. When a name occurs twice the later entry wins, as is usual for tar.
Layout Layout::open(const std::filesystem::path& path) {
  Layout out;
  out.path_ = path;
  fd::UniqueFd f = open_read(path);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) throw Error::last_os_error();
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // A file too short for one header gives a layout with no entries; the failure then shows up
  // later, when index.json is looked up.
  if (file_size < 512) return out;
  std::optional<std::string> pending;
  std::uint64_t h = 0;
  unsigned char block[512];
  while (true) {
    read_exact_at(f.get(), h, reinterpret_cast<char*>(block), 512);
    // An all-zero block marks the end of a tar, and one is enough here.
    if (std::all_of(block, block + 512, [](unsigned char c) { return c == 0; })) break;
    // Here h is the offset of the header and d that of the data right after it.
    const std::uint64_t d = h + 512;
    auto size = tar_size(block + 124);
    if (!size) throw archive_fault(path, "bad size field");
    // The first test keeps d + *size from wrapping around, so it must come before the second.
    // Entries recorded below therefore lie wholly within the file as it was when opened.
    if (*size > UINT64_MAX - d || d + *size > file_size) {
      throw archive_fault(path, "an entry runs past the end");
    }
    std::string name = field_text(reinterpret_cast<const char*>(block), 100);
    bool ustar = std::string_view(reinterpret_cast<const char*>(block + 257), 5) == "ustar";
    // A name over 100 bytes may be split over two fields in this format: prefix "blobs" and name
    // "sha256/ab" give "blobs/sha256/ab".
    if (ustar) {
      std::string prefix = field_text(reinterpret_cast<const char*>(block + 345), 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    char type = static_cast<char>(block[156]);
    // These two types carry the name of the entry that follows: 'L' holds the name as its whole
    // data, 'x' holds records of which `path` is used. The name waits in `pending` until that
    // entry is reached.
    if (type == 'L' || type == 'x') {
      if (*size > kExtendedHeaderLimit) throw archive_fault(path, "an oversized extended header");
      std::string data(static_cast<std::size_t>(*size), '\0');
      read_exact_at(f.get(), d, data.data(), data.size());
      if (type == 'L') {
        pending = field_text(data.data(), data.size());
      } else {
        pending = pax_path(data);
      }
    } else if (type == 'g') {
      // a global header leaves the pending name alone
    } else if (type == '\0' || type == '0') {
      // The pending name replaces the one in the header, which is cut short when the real name
      // does not fit.
      std::string entry = normal_name(pending ? *pending : name);
      out.entries_[entry] = {d, *size};
      pending.reset();
    } else {
      // Directories, links and other types are not recorded, but they still use up the pending
      // name; otherwise it would be given to the next regular file.
      pending.reset();
    }
    // Data is padded to whole 512-byte blocks. For a size of 700, (700 + 511) / 512 is 2, so the
    // next header is 1024 bytes after d; a size of 0 adds nothing.
    std::uint64_t blocks = (*size + 511) / 512;
    std::uint64_t next = d + 512 * blocks;
    // An archive that stops without its closing zero blocks is accepted: the walk ends when no
    // full header is left. The first comparison keeps the subtraction from wrapping.
    if (next > file_size || file_size - next < 512) break;
    h = next;
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> Layout::entry(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) {
    throw Error::invalid(fmt::format("image archive {}: no {}", path_.string(), name));
  }
  return it->second;
}

std::string Layout::read_at(const std::filesystem::path& path, std::uint64_t offset,
                            std::uint64_t size) {
  // The size is checked before the buffer is allocated. This path is for index.json and manifests,
  // which are held in memory; layers go through blob_reader.
  if (size > kWholeReadLimit) {
    throw Error::invalid(fmt::format("image archive {}: a {}-byte manifest is over the {}-byte limit",
                                     path.string(), size, kWholeReadLimit));
  }
  fd::UniqueFd f = open_read(path);
  std::string out(static_cast<std::size_t>(size), '\0');
  read_exact_at(f.get(), offset, out.data(), out.size());
  return out;
}

// Gives the descriptor of the one image in the archive. No entry or more than one is an error,
// because a push has a single tag to put it under.
Descriptor Layout::top() const {
  auto [offset, size] = entry("index.json");
  std::string bytes = read_at(path_, offset, size);
  Index index;
  try {
    index = parse_index(bytes);
  } catch (const Error& e) {
    // Only faults in the JSON are reworded; an error of another kind passes through unchanged.
    if (e.kind() != error::Kind::Json) throw;
    throw Error::invalid(fmt::format("image archive: index.json: {}", e.message()));
  }
  if (index.manifests.empty()) throw Error::invalid("image archive: index.json lists no image");
  if (index.manifests.size() > 1) {
    throw Error::invalid(fmt::format("image archive: index.json lists {} images; a build exports one",
                                     index.manifests.size()));
  }
  return index.manifests.front();
}

// Maps a digest to its entry name by dropping the 7 bytes of "sha256:". The digest comes from JSON
// in the archive, so its form is checked before it becomes part of a name.
std::string Layout::blob_name(std::string_view digest) {
  if (!valid_digest(digest)) {
    throw Error::invalid(fmt::format("image archive: unsupported digest {}", text::quote(digest)));
  }
  return fmt::format("blobs/sha256/{}", digest.substr(7));
}

// Hashes the bytes against the descriptor's digest before anyone parses or pushes them. The
// descriptor's `size` is not compared here.
std::string Layout::read_blob(const Descriptor& descriptor) const {
  auto [offset, size] = entry(blob_name(descriptor.digest));
  std::string bytes = read_at(path_, offset, size);
  if (digest_of(bytes) != descriptor.digest) {
    throw Error::invalid(
        fmt::format("image archive: blob {} does not match its digest", descriptor.digest));
  }
  return bytes;
}

// Unlike read_blob this does not hash the content. It returns the size found in the archive so
// that the caller can compare it with the descriptor.
std::pair<std::uint64_t, std::unique_ptr<client::stream::ByteSource>> Layout::blob_reader(
    std::string_view digest) const {
  auto [offset, size] = entry(blob_name(digest));
  return {size, std::make_unique<BlobReader>(open_read(path_), offset, size)};
}

// ---------------------------------------------------------------------------
// Repository names

void check_repo(std::string_view repo) {
  auto fail = [&] {
    return Error::invalid(fmt::format("invalid repository name {}", text::quote(repo)));
  };
  // Names go into request URLs unescaped, so every request method that takes a repository calls
  // this first.
  if (repo.empty() || repo.size() > 255) throw fail();
  std::size_t start = 0;
  while (true) {
    std::size_t slash = repo.find('/', start);
    std::string_view part = repo.substr(start, slash == std::string_view::npos ? repo.npos : slash - start);
    // Catches a leading, trailing or doubled slash: "a//b" has an empty middle part, "a/" an empty
    // last one.
    if (part.empty()) throw fail();
    auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The first character must be a lower-case letter or a digit, which also rules out "." and
    // ".." as parts of the path.
    if (!lower_digit(part[0])) throw fail();
    for (char c : part) {
      if (!(lower_digit(c) || c == '.' || c == '_' || c == '-')) throw fail();
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

// ---------------------------------------------------------------------------
// Remote

namespace {

// The default limit for a reply body, also applied in status_err to replies that were requested
// with a larger one.
constexpr std::size_t kErrorBodyCap = 65536;
constexpr std::size_t kManifestCap = 4194304;
constexpr std::size_t kPageCap = 16777216;
constexpr std::size_t kPageSize = 1000;
constexpr std::size_t kListCap = 1000000;

// Accepts printable ASCII and tabs. Header values from the registry are tested with it before they
// are used or shown in an error.
bool visible_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

bool valid_reference(std::string_view r) { return valid_digest(r) || valid_tag(r); }

void check_reference(std::string_view r) {
  if (!valid_reference(r)) {
    throw Error::invalid(fmt::format("invalid tag or digest {}", text::quote(r)));
  }
}

bool is_manifest_type(std::string_view t) { return t == kOciManifest || t == kDockerManifest; }
bool is_index_type(std::string_view t) { return t == kOciIndex || t == kDockerIndex; }

}  // namespace

// The request counter sits behind a pointer because an atomic can't be moved, while a Remote can.
// A moved-from Remote has neither counter nor client and must not be used for requests.
Remote::Remote(std::string base, std::unique_ptr<net::HttpClient> client)
    : base_(std::move(base)),
      client_(std::move(client)),
      requests_(std::make_unique<std::atomic<std::uint64_t>>(0)) {}
Remote::Remote(Remote&&) noexcept = default;
Remote& Remote::operator=(Remote&&) noexcept = default;
Remote::~Remote() = default;

Remote Remote::create(std::string_view base, const std::optional<std::string>& ca_pem,
                      std::chrono::nanoseconds timeout) {
  net::HttpOptions options;
  if (ca_pem) {
    auto roots = net::RootStore::from_pem(*ca_pem);
    // Without a CA the default TLS options stay in place; with one, a PEM that does not load is an
    // error rather than a fallback to the defaults.
    if (!roots) throw Error::invalid(fmt::format("registry CA: {}", roots.error()));
    options.tls = net::tls_with_roots(*roots);
  }
  // The registry is on this host; nothing but its own base is ever dialled
  // (uploads elsewhere are refused by `location`).
  options.allow_private = true;
  options.timeout = timeout;
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return Remote(std::move(b), std::make_unique<net::HttpClient>(std::move(options)));
}

std::uint64_t Remote::requests() const { return requests_->load(); }
std::uint64_t Remote::dials() const { return client_->dials(); }

// This never returns normally. The callers rely on that: after `if (!answer) err(...)` they use
// the answer without another check.
void Remote::err(std::string_view label, std::string_view cause) const {
  throw Error::invalid(fmt::format("registry {}: {}: {}", base_, label, cause));
}

void Remote::status_err(std::string_view label, const net::HttpReply& answer) const {
  std::string body;
  // The body is quoted only if it arrived whole, is within the cap and is valid UTF-8, which is
  // tested by checking that the lossy conversion changes nothing.
  if (!answer.body_error && answer.body.size() <= kErrorBodyCap &&
      text::lossy_utf8(answer.body) == answer.body) {
    body = answer.body;
  }
  std::string detail = body;
  // A registry's JSON error list is shortened to its codes and messages, so a 400 with code
  // NAME_INVALID and message "bad name" ends as "HTTP 400 NAME_INVALID bad name". A body that is
  // not JSON, or has no such list, is shown as it is.
  try {
    Json j = json_parse::parse(body);
    if (j.is_object() && j.contains("errors") && j["errors"].is_array()) {
      std::vector<std::string> parts;
      for (const Json& e : j["errors"]) {
        auto str = [&](const char* key) -> std::string {
          if (e.is_object() && e.contains(key) && e[key].is_string()) return e[key].get<std::string>();
          return "";
        };
        parts.push_back(fmt::format("{} {}", str("code"), str("message")));
      }
      detail = fmt::format("{}", fmt::join(parts, "; "));
    }
  } catch (const Json::exception&) {
  }
  err(label, fmt::format("HTTP {} {}", answer.status, text::trim(detail)));
}

namespace {

net::HttpRequest make(std::string method, std::string url, std::size_t cap = kErrorBodyCap) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body_cap = cap;
  return r;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> Remote::get_manifest(std::string_view repo,
                                                                        std::string_view digest) const {
  check_repo(repo);
  std::string label = fmt::format("get {}@{}", repo, digest);
  if (!valid_digest(digest)) err("get manifest", fmt::format("not a digest: {}", text::quote(digest)));
  auto req = make("GET", fmt::format("{}/v2/{}/manifests/{}", base_, repo, digest), kManifestCap);
  req.headers.emplace_back("Accept", std::string(kAccept));
  requests_->fetch_add(1);
  auto answer = client_->send(req);
  if (!answer) err(label, answer.error().message);
  if (answer->status == 404) return std::nullopt;
  if (answer->status != 200) status_err(label, *answer);
  // A missing or unprintable Content-Type falls back to the OCI manifest type.
  std::string type(kOciManifest);
  if (const std::string* ct = answer->header("content-type"); ct && visible_text(*ct)) type = *ct;
  if (answer->body_error) err(label, *answer->body_error);
  // The bytes are hashed here, so a caller gets exactly the content the digest names or an error.
  if (digest_of(answer->body) != digest) err(label, "the manifest does not match its digest");
  return std::pair{type, std::move(answer->body)};
}

std::string Remote::put_manifest(std::string_view repo, std::string_view reference,
                                 std::string_view media_type, std::string_view bytes) const {
  check_repo(repo);
  check_reference(reference);
  std::string label = fmt::format("put manifest {}:{}", repo, reference);
  auto req = make("PUT", fmt::format("{}/v2/{}/manifests/{}", base_, repo, reference));
  req.headers.emplace_back("Content-Type", std::string(media_type));
  req.body = std::string(bytes);
  requests_->fetch_add(1);
  auto answer = client_->send(req);
  if (!answer) err(label, answer.error().message);
  if (answer->status != 201) status_err(label, *answer);
  std::string digest = digest_of(bytes);
  // The header is optional: when it is missing, empty or unprintable, the locally computed digest
  // stands. When it is present it must agree with that digest.
  if (const std::string* stored = answer->header("docker-content-digest");
      stored && !stored->empty() && visible_text(*stored) && *stored != digest) {
    err(label, fmt::format("the registry stored {}, but the manifest is {}", *stored, digest));
  }
  return digest;
}

// Uses HEAD, so there is no body to hash and the digest has to come from the header. A missing or
// malformed header is an error, while an unknown tag gives nothing.
std::optional<std::string> Remote::resolve(std::string_view repo, std::string_view reference) const {
  check_repo(repo);
  check_reference(reference);
  std::string label = fmt::format("resolve {}:{}", repo, reference);
  auto req = make("HEAD", fmt::format("{}/v2/{}/manifests/{}", base_, repo, reference));
  req.headers.emplace_back("Accept", std::string(kAccept));
  requests_->fetch_add(1);
  auto answer = client_->send(req);
  if (!answer) err(label, answer.error().message);
  if (answer->status == 404) return std::nullopt;
  if (answer->status != 200) status_err(label, *answer);
  const std::string* digest = answer->header("docker-content-digest");
  if (!digest || !valid_digest(*digest)) err(label, "no Docker-Content-Digest");
  return *digest;
}

void Remote::delete_manifest(std::string_view repo, std::string_view digest) const {
  check_repo(repo);
  std::string label = fmt::format("delete {}@{}", repo, digest);
  if (!valid_digest(digest)) err("delete", fmt::format("not a digest: {}", text::quote(digest)));
  auto req = make("DELETE", fmt::format("{}/v2/{}/manifests/{}", base_, repo, digest));
  requests_->fetch_add(1);
  auto answer = client_->send(req);
  if (!answer) err(label, answer.error().message);
  // A 404 counts as success, so deleting a manifest that is already gone does no harm and a delete
  // can be repeated.
  if (answer->status == 200 || answer->status == 202 || answer->status == 404) return;
  status_err(label, *answer);
}

// Collects a list over several requests, asking for up to kPageSize items and naming the last item
// received as the point to continue from. With 1500 tags the first page has 1000, the second
// starts after the 1000th and brings 500, and the short page ends the loop.
std::vector<std::string> Remote::paged(std::string_view path, std::string_view key,
                                       std::string_view label) const {
  std::vector<std::string> out;
  while (true) {
    std::string url = fmt::format("{}{}?n={}", base_, path, kPageSize);
    if (!out.empty()) url += "&last=" + client::encode_query(out.back());
    requests_->fetch_add(1);
    auto answer = client_->send(make("GET", url, kPageCap));
    if (!answer) err(label, answer.error().message);
    std::size_t page = 0;
    if (answer->status == 200) {
      if (answer->body_error) err(label, *answer->body_error);
      Json j;
      try {
        j = json_parse::parse(answer->body);
      } catch (const Json::exception& e) {
        err(label, error::JsonError::from_parse_error(e).message());
      }
      // A null or absent list counts as an empty page, which ends the loop.
      if (j.is_object() && j.contains(key) && j[std::string(key)].is_array()) {
        for (const Json& item : j[std::string(key)]) {
          // Items that are not strings are skipped but still counted, so that the page length
          // compared below is what the registry sent.
          ++page;
          if (item.is_string()) out.push_back(item.get<std::string>());
        }
      }
    } else if (answer->status != 404) {
      status_err(label, *answer);
    }
    // A page longer than asked for is the whole list from a registry that
    // does not page (docker-registry 2.8 answers every tag at once); asking
    // again would only repeat it.
    if (page != kPageSize || out.size() > kListCap || out.empty()) break;
  }
  return out;
}

std::vector<std::string> Remote::tags(std::string_view repo) const {
  check_repo(repo);
  auto out = paged(fmt::format("/v2/{}/tags/list", repo), "tags", fmt::format("list tags of {}", repo));
  std::sort(out.begin(), out.end());
  return out;
}

// Turns the registry's Location answer into the upload URL, either a path on the base or a full
// URL under it.
std::string Remote::location(const net::HttpReply& answer, std::string_view label) const {
  const std::string* loc = answer.header("location");
  if (!loc || loc->empty() || !visible_text(*loc)) err(label, "no Location");
  if (loc->starts_with("/")) return base_ + *loc;
  // The added slash matters: without it a base ending in port 500 would also match a URL on port
  // 5000.
  if (loc->starts_with(base_ + "/")) return *loc;
  err(label, fmt::format("refusing to upload to {}", *loc));
}

// Uploads a blob in three steps: HEAD to see whether it is there, POST to open an upload, PUT to
// send the bytes. It returns false, with the reader untouched, when the registry already has the
// blob. The content is not hashed on this side.
bool Remote::put_blob(std::string_view repo, std::string_view digest, std::uint64_t size,
                      client::stream::ByteSource& reader) const {
  check_repo(repo);
  if (!valid_digest(digest)) err("upload", fmt::format("unsupported digest {}", text::quote(digest)));
  std::string label = fmt::format("check blob {}", digest);
  requests_->fetch_add(1);
  auto head = client_->send(make("HEAD", fmt::format("{}/v2/{}/blobs/{}", base_, repo, digest)));
  if (!head) err(label, head.error().message);
  if (head->status == 200) return false;
  if (head->status != 404) status_err(label, *head);

  label = fmt::format("start upload of {}", digest);
  auto start = make("POST", fmt::format("{}/v2/{}/blobs/uploads/", base_, repo));
  requests_->fetch_add(1);
  auto started = client_->send(start);
  if (!started) err(label, started.error().message);
  if (started->status != 202) status_err(label, *started);
  std::string url = location(*started, label);

  label = fmt::format("upload {} ({} bytes)", digest, size);
  // The Location may already carry a query, for instance with upload state, in which case the
  // digest is appended with "&" instead of "?".
  auto put = make("PUT", fmt::format("{}{}digest={}", url, url.find('?') != std::string::npos ? "&" : "?", digest));
  put.headers.emplace_back("Content-Type", "application/octet-stream");
  put.source = &reader;
  put.source_size = size;
  requests_->fetch_add(1);
  auto uploaded = client_->send(put);
  if (!uploaded) err(label, uploaded.error().message);
  if (uploaded->status != 201) status_err(label, *uploaded);
  return true;
}

void Remote::put_blobs(const Layout& layout, std::string_view repo, std::vector<Descriptor> blobs,
                       const Progress& progress) const {
  // A digest named twice (a config reused as a layer) is uploaded once:
  // two uploads of one blob at once would race in the registry.
  std::set<std::string> seen;
  // insert reports false for a digest seen before, so the first descriptor stays and later ones
  // are dropped.
  std::erase_if(blobs, [&](const Descriptor& d) { return !seen.insert(d.digest).second; });

  std::mutex m;
  std::exception_ptr failure;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // Comparing the sizes first means a descriptor that disagrees with the archive fails before any
  // request is made for that blob.
  auto one = [&](const Descriptor& blob) {
    auto [size, reader] = layout.blob_reader(blob.digest);
    if (size != blob.size) {
      err("push", fmt::format("blob {} is {} bytes, not {}", blob.digest, size, blob.size));
    }
    // put_blob has to stay on the left: with the operands swapped, a push without a progress
    // callback would upload nothing. The lock makes the callback run in one thread at a time.
    if (put_blob(repo, blob.digest, size, *reader) && progress) {
      std::lock_guard lock(m);
      // 19 characters are "sha256:" and the first 12 hex digits.
      progress(fmt::format("pushed blob {} ({} bytes)", blob.digest.substr(0, 19), size));
    }
  };
  auto work = [&] {
    // Workers draw indexes from one shared counter, so no blob is taken twice. After a failure no
    // worker starts another blob, but uploads already under way run to their end.
    for (std::size_t i; !failed && (i = next++) < blobs.size();) {
      try {
        one(blobs[i]);
      } catch (...) {
        // An exception must not leave a thread's function, as that would end the process. The
        // first one is kept for the caller and later ones are dropped.
        std::lock_guard lock(m);
        if (!failure) failure = std::current_exception();
        failed = true;
      }
    }
  };
  // Each upload streams from the layout on a connection of its own; a few
  // at once fill the link where one after another waits on each round trip.
  const std::size_t workers = std::min<std::size_t>(kParallelUploads, blobs.size());
  // With one blob or none no thread is started, and an exception goes straight to the caller.
  if (workers <= 1) {
    for (const Descriptor& blob : blobs) one(blob);
    return;
  }
  {
    std::vector<std::jthread> threads;
    // The calling thread is a worker too, so three workers need only two extra threads.
    threads.reserve(workers - 1);
    for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
  }
  // Read without the lock because the block above has ended, and the jthread destructors have
  // joined every worker by then.
  if (failure) std::rethrow_exception(failure);
}

// Uploads everything the descriptor's manifest or index refers to, but not that document itself.
// It returns the type and bytes so that the caller stores it: by digest for a child, by tag for
// the top one.
std::pair<std::string, std::string> Remote::push_children(const Layout& layout, std::string_view repo,
                                                          const Descriptor& descriptor, int depth,
                                                          const Progress& progress) const {
  std::string bytes = layout.read_blob(descriptor);
  std::string type = descriptor.media_type;
  // The descriptor's type takes precedence, and the document's own `mediaType` is looked at only
  // without one. If neither gives a type, it ends as unsupported below.
  if (type.empty()) {
    try {
      Json j = json_parse::parse(bytes);
      if (j.is_object() && j.contains("mediaType") && j["mediaType"].is_string()) {
        type = j["mediaType"].get<std::string>();
      }
    } catch (const Json::exception&) {
    }
  }
  if (is_manifest_type(type)) {
    Manifest m;
    try {
      m = parse_manifest(bytes);
    } catch (const Error& e) {
      if (e.kind() != error::Kind::Json) throw;
      err("push", fmt::format("manifest {}: {}", descriptor.digest, e.message()));
    }
    std::vector<Descriptor> blobs{m.config};
    blobs.insert(blobs.end(), m.layers.begin(), m.layers.end());
    // The blobs go first because a registry may refuse a manifest that refers to blobs it does not
    // have.
    put_blobs(layout, repo, blobs, progress);
  } else if (is_index_type(type)) {
    // The top document has depth 0, so indexes are accepted at depths 0, 1 and 2, and manifests
    // down to depth 3. The limit bounds the recursion.
    if (depth == 3) err("push", "image indexes nest too deeply");
    Index index;
    try {
      index = parse_index(bytes);
    } catch (const Error& e) {
      if (e.kind() != error::Kind::Json) throw;
      err("push", fmt::format("index {}: {}", descriptor.digest, e.message()));
    }
    for (const Descriptor& child : index.manifests) {
      auto [child_type, child_bytes] = push_children(layout, repo, child, depth + 1, progress);
      // The registry refuses a manifest without its type, so a child is
      // stored under the type its descriptor or its own JSON names.
      put_manifest(repo, child.digest, child_type, child_bytes);
    }
  } else {
    err("push", fmt::format("unsupported media type {}", text::quote(type)));
  }
  return {type, bytes};
}

std::string Remote::push(const Layout& layout, std::string_view repo, std::string_view tag,
                         const Progress& progress) const {
  check_repo(repo);
  check_reference(tag);
  Descriptor top = layout.top();
  auto [type, bytes] = push_children(layout, repo, top, 0, progress);
  // The tag is written last, so a push that fails while uploading blobs or children leaves the tag
  // as it was.
  std::string digest = put_manifest(repo, tag, type, bytes);
  if (digest != top.digest) err("push", "the top manifest does not match index.json");
  if (progress) progress(fmt::format("pushed {}:{} ({})", repo, tag, digest));
  return digest;
}

}  // namespace kyv_core::registry::oci
