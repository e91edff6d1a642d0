#include "kyv_core/self_update.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"

extern char** environ;

namespace kyv_core::self_update {

namespace {

using error::Error;
using error::IoError;

constexpr std::uint64_t kSumsLimit = 1 << 20;
constexpr std::uint64_t kSigLimit = 1024;
constexpr std::uint64_t kArchiveLimit = 256ull << 20;
constexpr long kFetchSeconds = 300;

Error download_failed(const std::string& url, std::string message) {
  return Error(error::OperationFailed{fmt::format("download {}", url), std::move(message)});
}

struct Body {
  std::string data;
  std::uint64_t limit;
  bool too_large = false;
};

std::size_t on_data(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t len = size * n;
  if (body->data.size() + len > body->limit) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, len);
  return len;
}

std::optional<std::string> unhex(std::string_view h) {
  if (h.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    int a = digit(h[i]), b = digit(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw Error::protocol("sha256 failed");
  }
  return hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

struct Finished {
  int status = 0;  // waitpid status
  std::string out;
  std::string err;
};

// Runs a program with input from the null device, collecting its output.
Finished run(const std::vector<std::string>& argv) {
  auto started = process::spawn_piped(argv);
  if (!started) throw Error(IoError::from_errno(started.error()));
  const pid_t pid = started->pid;
  fd::UniqueFd out_r = std::move(started->out);
  fd::UniqueFd err_r = std::move(started->err);

  Finished f;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&f.out, &f.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  while (waitpid(pid, &f.status, 0) < 0 && errno == EINTR) {
  }
  return f;
}

// The digest SHA256SUMS lists for a file name.
std::optional<std::string> listed_digest(std::string_view sums, std::string_view name) {
  std::string text = text::lossy_utf8(sums);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t ws = line.find_first_of(" \t\n\v\f\r");
    if (ws == std::string_view::npos) continue;
    std::string_view file = text::trim(line.substr(ws + 1));
    while (file.starts_with('*')) file.remove_prefix(1);
    if (file == name) return std::string(line.substr(0, ws));
  }
  return std::nullopt;
}

}  // namespace

ReleaseSite built_in_site() {
  return ReleaseSite{std::string(KYV_RELEASE_DOWNLOAD_HOST) + "/vexmoor/kyv/releases/download",
                     KYV_RELEASE_SIGNING_KEY};
}

std::string hex(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string fetch(const std::string& url, std::uint64_t limit) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw download_failed(url, "cannot create an HTTP client");
  Body body{{}, limit};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, fmt::format("kyv/{}", kVersion).c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kFetchSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  if (body.too_large) throw download_failed(url, fmt::format("the body exceeds {} bytes", limit));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    throw download_failed(url, why);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) throw download_failed(url, fmt::format("HTTP status {}", status));
  return std::move(body.data);
}

std::optional<std::string> verify_sums(std::string_view sums, std::string_view sig,
                                       std::string_view key_hex) {
  const std::string bad = "SHA256SUMS.sig is not a valid signature by an kyv release key";
  auto key = unhex(key_hex);
  if (!key || key->size() != 32) return bad;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), 32);
  if (!pkey) return bad;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(sums.data()),
                             sums.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) return bad;
  return std::nullopt;
}

void download_asset(const std::string& version, const std::string& asset,
                    const std::string& hint, const std::filesystem::path& dir,
                    const std::filesystem::path& dest) {
  download_asset(built_in_site(), version, asset, hint, dir, dest);
}

void download_asset(const ReleaseSite& site, const std::string& version, const std::string& asset,
                    const std::string& hint, const std::filesystem::path& dir,
                    const std::filesystem::path& dest) {
  namespace fs = std::filesystem;
  const std::string release = fmt::format("{}/v{}", site.download_base, version);
  std::string sums = fetch(release + "/SHA256SUMS", kSumsLimit);
  std::string sig;
  try {
    sig = fetch(release + "/SHA256SUMS.sig", kSigLimit);
  } catch (const Error& e) {
    throw Error::invalid(
        fmt::format("release v{} is not signed ({}); kyv installs only signed releases, {} and later",
                    version, e.message(), kFirstSignedRelease));
  }
  if (auto bad = verify_sums(sums, sig, site.signing_key_hex)) {
    throw Error::invalid(fmt::format("release v{}: {}", version, *bad));
  }
  const std::string archive_name = asset + ".tar.gz";
  auto expected = listed_digest(sums, archive_name);
  if (!expected) {
    throw Error::invalid(fmt::format("release v{} has no {}; {}", version, archive_name, hint));
  }
  std::string archive = fetch(release + "/" + archive_name, kArchiveLimit);
  std::string actual = sha256_hex(archive);
  if (actual.size() != expected->size() || !text::iequals_ascii(actual, *expected)) {
    throw Error::invalid(
        fmt::format("{}: sha256 {} does not match SHA256SUMS ({})", archive_name, actual, *expected));
  }

  const fs::path archive_path = dir / archive_name;
  {
    fd::UniqueFd f(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!f) throw Error(IoError::from_errno(errno));
    std::string_view left = archive;
    while (!left.empty()) {
      ssize_t n = ::write(f.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error(IoError::from_errno(errno));
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(f.release()) != 0) throw Error(IoError::from_errno(errno));
  }
  Finished tar = run({"tar", "-xzf", archive_path.string(), "-C", dir.string(), asset + "/kyv"});
  std::error_code ignored;
  fs::remove(archive_path, ignored);
  if (!WIFEXITED(tar.status) || WEXITSTATUS(tar.status) != 0) {
    throw Error(error::OperationFailed{fmt::format("unpack {}", archive_name),
                                       std::string(text::trim(text::lossy_utf8(tar.err)))});
  }
  if (::rename((dir / asset / "kyv").c_str(), dest.c_str()) != 0) {
    throw Error(IoError::from_errno(errno));
  }
  fs::remove_all(dir / asset, ignored);
  if (::chmod(dest.c_str(), 0755) != 0) throw Error(IoError::from_errno(errno));
}

}  // namespace kyv_core::self_update
