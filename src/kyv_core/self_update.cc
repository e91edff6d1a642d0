#include "kyv_core/self_update.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/net.h"
#include "kyv_core/process.h"
#include "kyv_core/release_config.h"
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

using process::Finished;

// Runs a program with input from the null device, collecting its output.
Finished run(const std::vector<std::string>& argv) {
  auto done = process::run_collected(argv);
  if (!done) throw Error(IoError::from_errno(done.error()));
  return std::move(*done);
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

const char* const kTargetTriple = KYV_TARGET_TRIPLE;

ReleaseSite built_in_site() {
  return ReleaseSite{std::string(KYV_RELEASE_DOWNLOAD_HOST) + "/vexmoor/kyv/releases/download",
                     KYV_RELEASE_API_HOST};
}

std::string install_script_command() {
  return fmt::format("curl -fsSL {}/vexmoor/kyv/releases/latest/download/install.sh | sh",
                     KYV_RELEASE_DOWNLOAD_HOST);
}

std::optional<Manager> detect(const std::filesystem::path& exe) {
  const std::string path = text::lossy_utf8(exe.native());
  const std::pair<const char*, Manager> fragments[] = {
      {"/mise/installs/", Manager::Mise},
      {KYV_LANG_PM_FRAGMENT, Manager::LanguagePackageManager},
      {"/node_modules/", Manager::Npm},
      {"/site-packages/", Manager::Pip},
      {"/dist-packages/", Manager::Pip},
  };
  for (const auto& [fragment, manager] : fragments) {
    if (*fragment && path.find(fragment) != std::string::npos) return manager;
  }
  return std::nullopt;
}

std::string manager_name(Manager m) {
  switch (m) {
    case Manager::Mise: return "mise";
    case Manager::LanguagePackageManager: return KYV_LANG_PM_NAME;
    case Manager::Npm: return "npm";
    case Manager::Pip: return "pip";
  }
  return "";
}

std::string manager_update_command(Manager m) {
  switch (m) {
    case Manager::Mise: return install_script_command();
    case Manager::LanguagePackageManager: return KYV_LANG_PM_COMMAND;
    case Manager::Npm: return "npm install @vexmoor/kyv@latest";
    case Manager::Pip: return "pip install -U kyv-sdk";
  }
  return "";
}

std::filesystem::path current_exe() {
  std::error_code ec;
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) throw Error(IoError::from_errno(ec.value()));
  return p;
}

std::optional<Version> parse(std::string_view t) {
  t = text::trim(t);
  while (t.starts_with('v')) t.remove_prefix(1);
  t = t.substr(0, t.find_first_of("-+"));
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = t.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    std::string_view piece = t.substr(0, dot);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    t = i < 2 ? t.substr(dot + 1) : std::string_view{};
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::string latest_version() { return latest_version(built_in_site()); }

std::string latest_version(const ReleaseSite& site) {
  if (site.api_base.empty()) {
    throw Error::invalid("this kyv was built without a release site (KYV_RELEASE_API_HOST): it cannot look up releases");
  }
  const std::string url = site.api_base + "/repos/vexmoor/kyv/releases/latest";
  std::string body = fetch(url, kSumsLimit);
  nlohmann::json doc;
  try {
    doc = json_parse::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw Error(error::Json{error::JsonError::from_parse_error(e)});
  }
  if (!doc.is_object() || !doc.contains("tag_name") || !doc["tag_name"].is_string()) {
    throw Error(error::OperationFailed{"find the latest kyv release",
                                       fmt::format("{} answered without a tag_name", url)});
  }
  std::string_view tag = text::trim(doc["tag_name"].get_ref<const std::string&>());
  while (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(tag);
}

std::optional<std::string> resolve_location(const std::string& from, std::string_view location) {
  location = text::trim(location);
  if (location.starts_with("https://") || location.starts_with("http://")) return std::string(location);
  auto target = net::parse_url(from);
  if (!target) return std::nullopt;
  std::string scheme = target->tls ? "https:" : "http:";
  if (location.starts_with("//")) return scheme + std::string(location);
  std::string origin = fmt::format("{}//{}", scheme, net::host_header(*target));
  if (location.starts_with("/")) return origin + std::string(location);
  if (location.find("://") != std::string_view::npos) return std::nullopt;  // another scheme
  std::string path = target->path.substr(0, target->path.find('?'));
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

namespace {

net::TlsConfigPtr release_tls() {
  // The web roots built into the program, as every outbound TLS connection
  // trusts them; a build without its own list uses the shared default.
  static constexpr std::string_view kAnchors =
#include "kyv_core/trust_anchors.inc"
      ;
  static const net::TlsConfigPtr config = [] {
    if (kAnchors.empty()) return net::default_tls();
    auto roots = net::RootStore::from_pem(kAnchors);
    if (!roots) throw Error::invalid(fmt::format("the built-in web roots: {}", roots.error()));
    return net::tls_with_roots(*roots);
  }();
  return config;
}

}  // namespace

std::string fetch(const std::string& url, std::uint64_t limit, net::TlsConfigPtr tls) {
  constexpr int kMaxRedirects = 10;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kFetchSeconds);
  auto first = net::parse_url(url);
  if (!first) throw download_failed(url, first.error());
  std::string at = url;
  for (int hop = 0;; ++hop) {
    auto target = net::parse_url(at);
    if (!target) throw download_failed(url, target.error());
    net::HttpOptions options;
    options.tls = tls ? tls : release_tls();
    // The release site is the build's own setting and may be private (a
    // mirror, a test site); a redirect elsewhere must pass the guard.
    options.allow_private = target->host == first->host && target->port == first->port;
    options.timeout = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1));
    options.user_agent = fmt::format("kyv/{}", kVersion);
    net::HttpClient client(options);
    net::HttpRequest request;
    request.method = "GET";
    request.url = at;
    request.body_cap = static_cast<std::size_t>(limit);
    auto reply = client.send(request);
    if (!reply) throw download_failed(url, reply.error().message);
    std::uint16_t status = reply->status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      const std::string* location = reply->header("Location");
      if (!location) throw download_failed(url, fmt::format("HTTP status {} without a Location", status));
      if (hop == kMaxRedirects) throw download_failed(url, fmt::format("more than {} redirects", kMaxRedirects));
      auto next = resolve_location(at, *location);
      if (!next) throw download_failed(url, fmt::format("a redirect to {}", text::quote(*location)));
      at = std::move(*next);
      continue;
    }
    if (reply->body_error) {
      if (reply->body_error->find("limit") != std::string::npos) {
        throw download_failed(url, fmt::format("the body exceeds {} bytes", limit));
      }
      throw download_failed(url, *reply->body_error);
    }
    if (status < 200 || status > 299) throw download_failed(url, fmt::format("HTTP status {}", status));
    return std::move(reply->body);
  }
}

std::optional<std::string> verify_sums(std::string_view sums, std::string_view sig) {
  const std::string bad = "SHA256SUMS.sig is not a valid signature by a kyv release key";
  auto key = unhex(KYV_RELEASE_SIGNING_KEY);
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
  if (site.download_base.starts_with("/")) {
    throw Error::invalid(
        "this kyv was built without a release site (KYV_RELEASE_DOWNLOAD_HOST): it cannot download releases");
  }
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
  if (auto bad = verify_sums(sums, sig)) {
    throw Error::invalid(fmt::format("release v{}: {}", version, *bad));
  }
  const std::string archive_name = asset + ".tar.gz";
  auto expected = listed_digest(sums, archive_name);
  if (!expected) {
    throw Error::invalid(fmt::format("release v{} has no {}; {}", version, archive_name, hint));
  }
  std::string archive = fetch(release + "/" + archive_name, kArchiveLimit);
  std::string actual = net::sha256_hex(archive);
  if (actual.size() != expected->size() || !text::iequals_ascii(actual, *expected)) {
    throw Error::invalid(
        fmt::format("{}: sha256 {} does not match SHA256SUMS ({})", archive_name, actual, *expected));
  }

  const fs::path archive_path = dir / archive_name;
  {
    // Replaced, never written through: whatever lies at that name goes first.
    if (::unlink(archive_path.c_str()) != 0 && errno != ENOENT) throw Error(IoError::from_errno(errno));
    fd::UniqueFd f(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
  // The member must be the program itself, never a link to something else.
  const fs::path member = dir / asset / "kyv";
  struct stat st;
  if (::lstat(member.c_str(), &st) != 0) throw Error(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    throw Error::invalid(fmt::format("{}: {}/kyv is not a regular file", archive_name, asset));
  }
  if (::rename(member.c_str(), dest.c_str()) != 0) {
    throw Error(IoError::from_errno(errno));
  }
  fs::remove_all(dir / asset, ignored);
  if (::chmod(dest.c_str(), 0755) != 0) throw Error(IoError::from_errno(errno));
}

namespace {

std::string exit_words(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

}  // namespace

void install(const std::string& version, const std::string& target, const std::filesystem::path& exe) {
  install(built_in_site(), version, target, exe);
}

void install(const ReleaseSite& site, const std::string& version, const std::string& target,
             const std::filesystem::path& exe) {
  namespace fs = std::filesystem;
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    throw Error::invalid(fmt::format("{}: no parent directory", exe.string()));
  }
  const fs::path dir = exe.parent_path();
  const fs::path staging = dir / fmt::format(".kyv-update-{}", ::getpid());
  // Private to this user: nobody else may swap the files it holds.
  if (::mkdir(staging.c_str(), 0700) != 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      throw Error::invalid(fmt::format(
          "cannot write to {}: rerun with the permissions that installed kyv there (sudo)", dir.string()));
    }
    throw Error(IoError::from_errno(errno));
  }
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{staging};

  const fs::path fresh = staging / "kyv";
  download_asset(site, version, fmt::format("kyv-v{}-{}", version, target),
                 "no build for this platform in that release", staging, fresh);
  if (::chmod(fresh.c_str(), 0755) != 0) throw Error(IoError::from_errno(errno));
  const std::string step = fmt::format("run the downloaded kyv {}", version);
  Finished ran;
  try {
    ran = run({fresh.string(), "--version"});
  } catch (const Error& e) {
    throw Error(error::OperationFailed{step, e.message()});
  }
  const std::string said(text::trim(text::lossy_utf8(ran.out)));
  if (!WIFEXITED(ran.status) || WEXITSTATUS(ran.status) != 0 || said != fmt::format("kyv {}", version)) {
    throw Error(error::OperationFailed{
        step, fmt::format("`kyv --version` said {} ({})", text::quote(said), exit_words(ran.status))});
  }
  if (::rename(fresh.c_str(), exe.c_str()) != 0) throw Error(IoError::from_errno(errno));
}

}  // namespace kyv_core::self_update
