#include "kyv_core/ingress/caddy/binary.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "kyv_core/error.h"
#include "kyv_core/process.h"
#include "kyv_core/self_update.h"
#include "kyv_core/text.h"

// KYV_CADDY_RELEASES and KYV_CADDY_SHA512: the build's settings.
#include "kyv_core/caddy_release.h"

namespace kyv_core::ingress::caddy {

namespace fs = std::filesystem;
using error::Error;
using error::IoError;

namespace {

Error io_at(const fs::path& path, int err) {
  IoError e = IoError::from_errno(err);
  e.text = fmt::format("{}: {}", path.string(), e.text);
  return Error::io(std::move(e));
}

std::string sha512_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_Q_digest(nullptr, "SHA512", nullptr, bytes.data(), bytes.size(), md, &len) != 1) {
    throw Error::io(IoError::custom(error::IoKind::Other, "sha512 is unavailable"));
  }
  return self_update::hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

ReleaseSource built_in_source() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return ReleaseSource{KYV_CADDY_RELEASES, arch, KYV_CADDY_SHA512};
}

std::string archive_name(const ReleaseSource& source) {
  return fmt::format("caddy_{}_linux_{}.tar.gz", kVersion, source.arch);
}

std::string checksums_name() { return fmt::format("caddy_{}_checksums.txt", kVersion); }

std::optional<std::string> listed_digest(std::string_view sums, std::string_view name) {
  auto is_hex = [](std::string_view w) {
    return w.size() == 128 &&
           std::all_of(w.begin(), w.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  };
  while (!sums.empty()) {
    const auto nl = sums.find('\n');
    std::string_view line = sums.substr(0, nl);
    sums = nl == std::string_view::npos ? std::string_view{} : sums.substr(nl + 1);
    line = text::trim(line);
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    const std::string_view hex = line.substr(0, gap);
    std::string_view listed = text::trim(line.substr(gap));
    if (listed.starts_with('*')) listed.remove_prefix(1);
    if (listed.starts_with("./")) listed.remove_prefix(2);
    if (!is_hex(hex) || listed != name) continue;
    std::string out(hex);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  return std::nullopt;
}

fs::path tempdir_in(const fs::path& bin_dir) {
  fs::path dir = bin_dir / fmt::format(".caddy-dl-{}", ::getpid());
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) throw io_at(dir, ec.value());
  return dir;
}

fs::path ensure_binary(const fs::path& bin_dir, const std::optional<fs::path>& caddy_bin, const ReleaseSource& source,
                       const log::Print& print) {
  if (caddy_bin) {
    if (is_file(*caddy_bin)) return *caddy_bin;
    throw Error::invalid(fmt::format("--caddy-bin {}: no such file", caddy_bin->string()));
  }
  const fs::path kept = bin_dir / fmt::format("caddy-{}", kVersion);
  if (is_file(kept)) return kept;
  const std::string archive = archive_name(source);
  std::error_code ec;
  fs::create_directories(bin_dir, ec);
  if (ec) throw io_at(bin_dir, ec.value());

  const std::string release = fmt::format("{}/v{}", source.base, kVersion);
  const std::string url = fmt::format("{}/{}", release, archive);
  if (print) print(fmt::format("kyv serve: downloading Caddy {} ({})\n", kVersion, url));
  std::string bytes = self_update::fetch(url, kDownloadLimit, source.tls);
  const std::string got = sha512_hex(bytes);
  // The build's pin, else what the release itself lists beside the archive
  // (or why there is nothing to compare with, which never matches).
  std::string want = source.digest;
  if (want.empty()) {
    const std::string sums_url = fmt::format("{}/{}", release, checksums_name());
    try {
      const std::string sums = self_update::fetch(sums_url, kChecksumsLimit, source.tls);
      want = listed_digest(sums, archive).value_or(fmt::format("no entry for {} in {}", archive, sums_url));
    } catch (const Error&) {
      want = fmt::format("no checksum file at {}", sums_url);
    }
  }
  if (!text::iequals_ascii(got, want)) {
    throw Error::invalid(
        fmt::format("checksum of {} does not match its release's (expected {}, got {})", archive, want, got));
  }

  fs::path work = tempdir_in(bin_dir);
  fs::path archive_path = work / archive;
  {
    std::ofstream out(archive_path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw Error::io(IoError::custom(error::IoKind::Other, fmt::format("{}: write failed", archive_path.string())));
  }
  auto ran = process::run_collected({"tar", "-xzf", archive_path.string(), "-C", work.string(), "caddy"});
  if (!ran) throw Error::io(IoError::from_errno(ran.error()));
  if (!WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) {
    fs::remove_all(work, ec);
    throw Error(error::OperationFailed{fmt::format("unpack {}", archive),
                                       std::string(text::trim(text::lossy_utf8(ran->err)))});
  }
  fs::path unpacked = work / "caddy";
  fs::permissions(unpacked, fs::perms(0755), ec);
  if (ec) throw io_at(unpacked, ec.value());
  fs::rename(unpacked, kept, ec);
  if (ec) throw io_at(kept, ec.value());
  fs::remove_all(work, ec);
  return kept;
}

std::optional<std::string> version_in(std::string_view out) {
  out = text::trim(out.substr(0, out.find('\n')));
  out = out.substr(0, out.find_first_of(" \t"));
  if (out.starts_with('v')) out.remove_prefix(1);
  if (out.empty() || out.front() < '0' || out.front() > '9') return std::nullopt;
  return std::string(out);
}

std::optional<std::string> reported_version(const fs::path& binary) {
  auto r = process::run_collected({binary.string(), "version"});
  if (!r || !WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0) return std::nullopt;
  return version_in(r->out);
}

}  // namespace kyv_core::ingress::caddy
