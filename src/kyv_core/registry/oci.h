// OCI images as the host's registry sees them: the records of the image
// format, the image-layout archive a build leaves on disk, and the client
// of the distribution API that pushes such archives and reads, tags,
// resolves and deletes manifests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kyv_core/client/stream.h"

namespace kyv_core::net {
class HttpClient;
struct HttpReply;
}  // namespace kyv_core::net

namespace kyv_core::registry::oci {

inline constexpr std::string_view kOciManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kOciIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kDockerIndex =
    "application/vnd.docker.distribution.manifest.list.v2+json";
// What manifest reads and resolves accept, index types first.
inline constexpr std::string_view kAccept =
    "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.docker.distribution.manifest.v2+json";

// "sha256:" and 64 lower-case hex digits.
bool valid_digest(std::string_view digest);
// The digest of the bytes in that form.
std::string digest_of(std::string_view bytes);

struct Descriptor {
  std::string media_type;  // "mediaType"; empty when missing
  std::string digest;
  std::uint64_t size = 0;
  bool operator==(const Descriptor&) const = default;
};

struct Manifest {
  Descriptor config;
  std::vector<Descriptor> layers;
};

struct Index {
  std::vector<Descriptor> manifests;
};

// The records read from JSON text: keys are case-sensitive, unknown keys
// ignored, a key of the record given twice is an error. Failures throw the
// Json error, whose message names the key or the syntax fault.
Descriptor parse_descriptor(std::string_view json);
Manifest parse_manifest(std::string_view json);
Index parse_index(std::string_view json);

// An image-layout archive (a tar file), indexed once by reading its
// headers; reads open the file afresh, so a layout may be read from several
// threads.
class Layout {
 public:
  static constexpr std::uint64_t kWholeReadLimit = 4194304;

  static Layout open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  // (data offset, size) of a regular file; "image archive {}: no {}" when absent.
  std::pair<std::uint64_t, std::uint64_t> entry(std::string_view name) const;
  bool has(std::string_view name) const { return entries_.contains(std::string(name)); }
  std::size_t size() const { return entries_.size(); }
  // `size` bytes at `offset`, at most the whole-read limit.
  static std::string read_at(const std::filesystem::path& path, std::uint64_t offset,
                             std::uint64_t size);
  // The one image index.json lists.
  Descriptor top() const;
  // "blobs/sha256/HEX" of a well-formed digest.
  static std::string blob_name(std::string_view digest);
  // The whole blob, checked against the descriptor's digest.
  std::string read_blob(const Descriptor& descriptor) const;
  // A stream over one blob (unchecked: the receiver checks it) and its size.
  std::pair<std::uint64_t, std::unique_ptr<client::stream::ByteSource>> blob_reader(
      std::string_view digest) const;

 private:
  std::filesystem::path path_;
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> entries_;
};

using Progress = std::function<void(const std::string&)>;

// The client of the host's one distribution registry. Failures throw the
// shared error, kind Invalid, as "registry BASE: LABEL: CAUSE".
class Remote {
 public:
  // `base` is scheme, host and port; with a CA that one certificate is the
  // only trusted root. The time limit holds for each request. (Stands for
  // the constructor the registry service calls once.)
  static Remote create(std::string_view base, const std::optional<std::string>& ca_pem,
                       std::chrono::nanoseconds timeout);
  Remote(Remote&&) noexcept;
  Remote& operator=(Remote&&) noexcept;
  ~Remote();

  const std::string& base() const { return base_; }

  // (media type, bytes), or nothing when the registry has no such manifest.
  std::optional<std::pair<std::string, std::string>> get_manifest(std::string_view repo,
                                                                  std::string_view digest) const;
  // Stores the bytes under a tag or digest; gives their digest.
  std::string put_manifest(std::string_view repo, std::string_view reference,
                           std::string_view media_type, std::string_view bytes) const;
  std::optional<std::string> resolve(std::string_view repo, std::string_view reference) const;
  void delete_manifest(std::string_view repo, std::string_view digest) const;
  std::vector<std::string> tags(std::string_view repo) const;
  std::vector<std::string> paged(std::string_view path, std::string_view key,
                                 std::string_view label) const;
  // Whether the blob was uploaded (false: the registry had it).
  bool put_blob(std::string_view repo, std::string_view digest, std::uint64_t size,
                client::stream::ByteSource& reader) const;
  std::string location(const net::HttpReply& answer, std::string_view label) const;
  // Uploads the blobs a manifest names, up to kParallelUploads at once; the
  // first failure is thrown once all have stopped.
  static constexpr std::size_t kParallelUploads = 4;
  void put_blobs(const Layout& layout, std::string_view repo, std::vector<Descriptor> blobs,
                 const Progress& progress) const;
  // Pushes what a descriptor names (blobs, child manifests) and gives its
  // bytes with the media type to store them under.
  std::pair<std::string, std::string> push_children(const Layout& layout, std::string_view repo,
                                                    const Descriptor& descriptor, int depth,
                                                    const Progress& progress) const;
  std::string push(const Layout& layout, std::string_view repo, std::string_view tag,
                   const Progress& progress) const;

  // The distribution client's request count (every request, any method).
  std::uint64_t requests() const;
  std::uint64_t dials() const;

 private:
  Remote(std::string base, std::unique_ptr<net::HttpClient> client);
  [[noreturn]] void err(std::string_view label, std::string_view cause) const;
  [[noreturn]] void status_err(std::string_view label, const net::HttpReply& answer) const;

  std::string base_;
  std::unique_ptr<net::HttpClient> client_;
  std::unique_ptr<std::atomic<std::uint64_t>> requests_;
};

// 1 to 255 bytes of "/"-separated components [a-z0-9][a-z0-9._-]*; else
// Invalid "invalid repository name {}".
void check_repo(std::string_view repo);

}  // namespace kyv_core::registry::oci
