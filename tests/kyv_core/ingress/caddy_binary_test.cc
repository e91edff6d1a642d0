#include "kyv_core/ingress/caddy/binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kyv_core/error.h"
#include "kyv_core/self_update.h"
#include "kyv_core/text.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/release_mirror.h"

namespace kyv_core::ingress::caddy {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha512(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  EVP_Q_digest(nullptr, "SHA512", nullptr, bytes.data(), bytes.size(), md, &len);
  return self_update::hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

TEST(CaddyVersion, TheFirstWordOfWhatTheBinaryReports) {
  struct Row {
    std::string out;
    std::optional<std::string> want;
  } rows[] = {
      {"v2.11.6 h1:abc=\n", "2.11.6"},
      {"2.6.2\n", "2.6.2"},
      {"  v2.7.0-beta.1 h1:x\nmore\n", "2.7.0-beta.1"},
      {"", std::nullopt},
      {"unknown\n", std::nullopt},
      {"\n2.6.2\n", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(version_in(r.out), r.want) << r.out;

  kyv_test::TempDir tmp;
  const fs::path fake = tmp.path() / "caddy";
  std::ofstream(fake) << "#!/bin/sh\n[ \"$1\" = version ] && echo 'v9.1.0 h1:x=' && exit 0\nexit 2\n";
  fs::permissions(fake, fs::perms::owner_all);
  EXPECT_EQ(reported_version(fake), "9.1.0");
  std::ofstream(fake) << "#!/bin/sh\necho 'v9.1.0'\nexit 1\n";
  EXPECT_EQ(reported_version(fake), std::nullopt);
  EXPECT_EQ(reported_version(tmp.path() / "nosuch"), std::nullopt);
}

// A release site on loopback serving one archive at the pinned path.
struct Site {
  std::string archive;
  std::vector<std::string> paths;
  std::mutex mu;
  kyv_test::LocalServer server{[this](int fd) {
    std::string req = kyv_test::read_http_request(fd);
    {
      std::lock_guard lk(mu);
      paths.push_back(req.substr(0, req.find("\r\n")));
    }
    kyv_test::write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                        archive.size()) +
                                archive);
  }};
  ReleaseSource source(std::string digest) {
    return {fmt::format("http://127.0.0.1:{}/dl", server.port()), "amd64", std::move(digest)};
  }
};

// A gzip tarball of the files in `dir`, made by tar.
std::string tarball(const fs::path& dir, const std::string& members) {
  fs::path out = dir.parent_path() / "archive.tar.gz";
  auto r = kyv_test::run_command(fmt::format("tar -czf {} -C {} {} 2>&1", out.string(), dir.string(), members));
  EXPECT_EQ(r.status, 0) << r.out;
  return read_file(out);
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const error::Error& e) {
    return e.message();
  }
  return "";
}

TEST(CaddyBinary, OperatorChoiceIsUsedUnchecked) {
  kyv_test::TempDir tmp;
  const fs::path file = tmp.path() / "my-caddy";
  std::ofstream(file) << "not even executable";
  EXPECT_EQ(ensure_binary(tmp.path() / "bin", file), file);
  for (const fs::path& bad : {tmp.path(), tmp.path() / "missing"}) {
    EXPECT_EQ(message_of([&] { ensure_binary(tmp.path() / "bin", bad); }),
              fmt::format("--caddy-bin {}: no such file", bad.string()));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "bin"));
}

TEST(CaddyBinary, DownloadsVerifiesAndKeepsThePinnedRelease) {
  if (!fs::exists("/usr/bin/caddy")) GTEST_SKIP() << "caddy is not installed (scripts/install-deps)";
  kyv_test::TempDir tmp;
  fs::create_directories(tmp.path() / "pack");
  fs::copy_file("/usr/bin/caddy", tmp.path() / "pack/caddy");
  fs::permissions(tmp.path() / "pack/caddy", fs::perms(0600));
  Site site;
  site.archive = tarball(tmp.path() / "pack", "caddy");
  const fs::path bin = tmp.path() / "ingress" / "bin";
  std::vector<std::string> printed;
  auto print = [&](std::string_view l) { printed.emplace_back(l); };
  // The digest is compared without regard to letter case.
  std::string upper = sha512(site.archive);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const ReleaseSource source = site.source(upper);
  fs::path got = ensure_binary(bin, std::nullopt, source, print);
  EXPECT_EQ(got, bin / "caddy-2.11.6");
  const std::string url = source.base + "/v2.11.6/caddy_2.11.6_linux_amd64.tar.gz";
  EXPECT_EQ(printed, std::vector<std::string>{"kyv serve: downloading Caddy 2.11.6 (" + url + ")\n"});
  EXPECT_EQ(site.paths, std::vector<std::string>{"GET /dl/v2.11.6/caddy_2.11.6_linux_amd64.tar.gz HTTP/1.1"});
  struct stat st{};
  ASSERT_EQ(::stat(got.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(listing(bin), std::vector<std::string>{"caddy-2.11.6"}) << "the work directory is gone";
  auto version = kyv_test::run_command(got.string() + " version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("v2.") || version.out.starts_with("2.")) << version.out;

  // Kept: no download and no line, even with a digest that would not match.
  printed.clear();
  EXPECT_EQ(ensure_binary(bin, std::nullopt, site.source("00"), print), got);
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(site.paths.size(), 1u);
}

TEST(CaddyBinary, FailedDownloadsLeaveNothing) {
  kyv_test::TempDir tmp;
  fs::create_directories(tmp.path() / "pack");
  std::ofstream(tmp.path() / "pack/README") << "no executable here";
  Site site;
  site.archive = tarball(tmp.path() / "pack", "README");
  const fs::path bin = tmp.path() / "bin";
  auto quiet = [](std::string_view) {};

  const std::string wrong(128, 'a');
  EXPECT_EQ(message_of([&] { ensure_binary(bin, std::nullopt, site.source(wrong), quiet); }),
            fmt::format("checksum of caddy_2.11.6_linux_amd64.tar.gz does not match its release's (expected {}, got {})",
                        wrong, sha512(site.archive)));
  EXPECT_EQ(listing(bin), std::vector<std::string>{});

  try {
    ensure_binary(bin, std::nullopt, site.source(sha512(site.archive)), quiet);
    ADD_FAILURE() << "an archive without caddy was taken";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::OperationFailed);
    EXPECT_TRUE(e.message().starts_with("unpack caddy_2.11.6_linux_amd64.tar.gz failed: tar: caddy: Not found in archive"))
        << e.message();
    EXPECT_FALSE(e.message().ends_with("\n"));
  }
  EXPECT_EQ(listing(bin), std::vector<std::string>{}) << "no work directory is left";

  // A site that does not answer: the download's own error, nothing kept.
  ReleaseSource closed{fmt::format("http://127.0.0.1:{}/dl", kyv_test::free_port()), "amd64", wrong};
  std::string down = message_of([&] { ensure_binary(bin, std::nullopt, closed, quiet); });
  EXPECT_TRUE(down.starts_with("download " + closed.base + "/v2.11.6/caddy_2.11.6_linux_amd64.tar.gz failed: "))
      << down;
  EXPECT_EQ(listing(bin), std::vector<std::string>{});
}

// The release's checksum file over HTTPS, as a build without a pinned
// digest takes it, and a pin, which wins over it: only an archive the
// expected digest names is unpacked, run and kept.
TEST(CaddyBinary, ChecksTheDownloadAgainstItsReleaseBeforeKeepingIt) {
  if (!fs::exists("/usr/bin/caddy")) GTEST_SKIP() << "caddy is not installed (scripts/install-deps)";
  kyv_test::TempDir tmp;
  // The real release where it must start; a small stand-in where only the
  // digest is judged (a download under the sanitizers takes seconds).
  fs::create_directories(tmp.path() / "pack");
  fs::copy_file("/usr/bin/caddy", tmp.path() / "pack/caddy");
  const std::string right = tarball(tmp.path() / "pack", "caddy");
  std::ofstream(tmp.path() / "pack/caddy", std::ios::trunc) << "#!/bin/sh\necho v2.11.6\n";
  const std::string small = tarball(tmp.path() / "pack", "caddy");
  std::string tampered = small;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);

  kyv_test::ReleaseMirror mirror{kyv_test::ReleaseMirror::Loopback{}};
  auto roots = net::RootStore::from_pem(mirror.ca_pem());
  ASSERT_TRUE(roots) << roots.error();
  const net::TlsConfigPtr tls = net::tls_with_roots(*roots);
  const std::string release = mirror.base() + "/v2.11.6";
  const std::string archive = "caddy_2.11.6_linux_amd64.tar.gz";
  const std::string sums_url = release + "/caddy_2.11.6_checksums.txt";
  const std::string sums = fmt::format("{}  caddy_2.11.6_linux_arm64.tar.gz\n{}  {}\n", sha512("arm"), sha512(right),
                                       archive);
  const std::string small_sums = fmt::format("{} *./{}\n", sha512(small), archive);

  struct Case {
    const char* what;
    std::string served;
    std::optional<std::string> checksums;  // none: the release has no checksum file
    std::string pin;
    std::string expected;  // "" when the download is kept
  };
  const Case cases[] = {
      {"the release's own archive", right, sums, "", ""},
      {"a pin over a release without a checksum file", small, std::nullopt, sha512(small), ""},
      {"a tampered archive", tampered, small_sums, "", sha512(small)},
      {"a pin the archive does not match", small, small_sums, std::string(128, 'b'), std::string(128, 'b')},
      {"no checksum file", small, std::nullopt, "", "no checksum file at " + sums_url},
      {"a checksum file without the archive", small,
       fmt::format("{}  caddy_2.11.6_linux_arm64.tar.gz\n", sha512(small)), "",
       fmt::format("no entry for {} in {}", archive, sums_url)},
  };
  auto quiet = [](std::string_view) {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mirror.put("/v2.11.6/" + archive, c.served);
    if (c.checksums) {
      mirror.put("/v2.11.6/caddy_2.11.6_checksums.txt", *c.checksums);
    } else {
      mirror.remove("/v2.11.6/caddy_2.11.6_checksums.txt");
    }
    const fs::path bin = tmp.path() / "ingress" / c.what / "bin";
    const ReleaseSource source{mirror.base(), "amd64", c.pin, tls};
    if (c.expected.empty()) {
      const fs::path got = ensure_binary(bin, std::nullopt, source, quiet);
      EXPECT_EQ(got, bin / "caddy-2.11.6");
      EXPECT_EQ(listing(bin), std::vector<std::string>{"caddy-2.11.6"});
      // The kept executable is the one downloaded, and runs.
      EXPECT_TRUE(reported_version(got).has_value());
      if (c.served == right) {
        EXPECT_EQ(sha512(read_file(got)), sha512(read_file("/usr/bin/caddy")));
      }
    } else {
      EXPECT_EQ(message_of([&] { ensure_binary(bin, std::nullopt, source, quiet); }),
                fmt::format("checksum of {} does not match its release's (expected {}, got {})", archive, c.expected,
                            sha512(c.served)));
      EXPECT_EQ(listing(bin), std::vector<std::string>{}) << "nothing is kept or left unpacked";
    }
  }
  // A pin is all a build needs: its checksum file is never asked for then.
  std::size_t asked = 0;
  for (const auto& path : mirror.requested()) asked += path == "/v2.11.6/caddy_2.11.6_checksums.txt";
  EXPECT_EQ(asked, 4u);
}

TEST(CaddyBinary, WorkDirectoryIsFreshAndPerProcess) {
  kyv_test::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::path work = tempdir_in(bin);
  EXPECT_EQ(work, bin / fmt::format(".caddy-dl-{}", ::getpid()));
  std::ofstream(work / "leftover") << "x";
  EXPECT_EQ(tempdir_in(bin), work);
  EXPECT_EQ(listing(work), std::vector<std::string>{});
}

}  // namespace
}  // namespace kyv_core::ingress::caddy
