// libFuzzer target for OCI images: manifests, indexes and descriptors as a
// registry or an archive gives them (the first byte's low bit 0), and
// image-layout archives as a push reads them (bit 1): the tar index, the
// top manifest index.json names and the blobs it points at. Anything is
// read or refused with the error type, never a crash; an entry never lies
// past the archive's end, and a blob read matches its digest.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kyv_core/error.h"
#include "kyv_core/registry/oci.h"
#include "support.h"

namespace oci = kyv_core::registry::oci;
using kyv_core::error::Error;

namespace {

void blobs(const oci::Layout& layout, const oci::Descriptor& d) {
  try {
    const std::string bytes = layout.read_blob(d);
    if (oci::digest_of(bytes) != d.digest) std::abort();
    (void)oci::parse_manifest(bytes);
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes = kyv_fuzz::bytes_of(data + 1, size - 1);
  if (!(data[0] & 1)) {
    try {
      for (const auto& l : oci::parse_manifest(bytes).layers) (void)oci::valid_digest(l.digest);
    } catch (const Error& e) {
      if (e.kind() != kyv_core::error::Kind::Json) std::abort();
    }
    try {
      (void)oci::parse_index(bytes);
    } catch (const Error& e) {
      if (e.kind() != kyv_core::error::Kind::Json) std::abort();
    }
    try {
      (void)oci::parse_descriptor(bytes);
    } catch (const Error& e) {
      if (e.kind() != kyv_core::error::Kind::Json) std::abort();
    }
    return 0;
  }
  static const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    const oci::Layout layout = oci::Layout::open(path);
    for (std::string_view name : {"index.json", "oci-layout"}) {
      if (!layout.has(name)) continue;
      auto [offset, length] = layout.entry(name);
      if (offset + length > bytes.size()) std::abort();
    }
    const oci::Descriptor top = layout.top();
    blobs(layout, top);
    if (oci::valid_digest(top.digest)) {
      auto [length, reader] = layout.blob_reader(top.digest);
      char buf[4096];
      std::uint64_t got = 0;
      for (std::size_t n; (n = reader->read(buf, sizeof buf)) > 0;) got += n;
      if (got != length) std::abort();
    }
  } catch (const Error&) {
  }
  return 0;
}
