/*
 * Runs release downloading, signature checks, version parsing and installation against a local
 * release site that serves a digest list, its signature and a tar archive. DownloadAsset packs a
 * small program with the system tar, publishes it as release 9.9.9 and passes a work directory and
 * a destination to the code under test; Install extends it with a directory holding an old
 * executable to replace. Both keep the packed bytes in archive_, so an archive has to be made
 * before its digest is computed and published. Failure tests turn the thrown Error into a value,
 * then compare its text or kind and often what is left on disk.
 */
#include "kyv_core/self_update.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "kyv_core/error.h"
#include "kyv_core/machine.h"
#include "support/local_server.h"
#include "support/release_site.h"
#include "support/paths.h"

namespace su = kyv_core::self_update;
namespace fs = std::filesystem;
using kyv_core::error::Error;

using kyv_test::ReleaseSite;
using kyv_test::SigningKey;
using kyv_test::read_file;
using kyv_test::release_key;
using kyv_test::sha256_hex;

namespace {

// gtest builds a new fixture object for each test, so no test sees the directories or the
// published release of another.
class DownloadAsset : public ::testing::Test {
 protected:
  // Names both the archive and the directory inside it: the program is the member kAsset/kyv of
  // kAsset.tar.gz. The version in it has to agree with the "9.9.9" given to download_asset and
  // with the paths used by publish().
  static constexpr const char* kAsset = "kyv-v9.9.9-x86_64-unknown-linux-musl";
  static constexpr const char* kProgram = "#!/bin/sh\necho kyv 9.9.9\n";

  // The exception is set in both spellings because HTTP clients differ in which one they read; a
  // proxy configured in the environment would otherwise receive the requests meant for the local
  // site.
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    // Starts empty and stays free of the fixture's own files, which go beside it; tests can then
    // demand that it is empty again after a download.
    work_ = tmp_.path() / "work";
    fs::create_directory(work_);
    archive_ = make_archive(kAsset, true);
  }

  // "{asset}.tar.gz" holding "{asset}/kyv" (or another member).
  std::string make_archive(const std::string& asset, bool with_program) {
    fs::path src = tmp_.path() / "src";
    // SetUp has already made one archive here. Without clearing, a second call for a README
    // archive would also pack the kyv left by the first.
    fs::remove_all(src);
    fs::create_directories(src / asset);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // tar reads the file.
    std::ofstream(src / asset / (with_program ? "kyv" : "README")) << kProgram;
    fs::path out = tmp_.path() / "out.tar.gz";
    // -C makes the member names start at the asset directory instead of carrying the temporary
    // path.
    std::string cmd = "tar -czf '" + out.string() + "' -C '" + src.string() + "' '" + asset + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(out);
  }

  // Publishes release 9.9.9 with the sums text, signed by the key.
  void publish(const std::string& sums, const SigningKey& signer, bool signed_ = true) {
    site_.put("/v9.9.9/SHA256SUMS", sums);
    // The signature covers the exact bytes of sums. Passing false does not remove a signature put
    // earlier, so an unsigned release has to be the first one published on a site.
    if (signed_) site_.put("/v9.9.9/SHA256SUMS.sig", signer.sign(sums));
    // Serves archive_ as it stands now and does not compare it with sums, which lets a test
    // publish a digest that does not match.
    site_.put(std::string("/v9.9.9/") + kAsset + ".tar.gz", archive_);
  }

  // For calls that must fail: returns the thrown Error by value so that a test can look at its
  // parts. The hint is the ending of the message given when the list has no line for the asset.
  Error download(const std::string& hint = "no build for this platform in that release") {
    try {
      su::download_asset(su::ReleaseSite{site_.base(), site_.base()}, "9.9.9", kAsset, hint, work_,
                         dest());
    } catch (const Error& e) {
      return e;
    }
    // ADD_FAILURE records the failure and goes on; FAIL() would not compile here, since it returns
    // without a value. The Error below only satisfies the return type.
    ADD_FAILURE() << "download_asset succeeded";
    return Error::invalid("no error");
  }

  // Lies outside work_, so an empty work directory and a missing destination are two separate
  // checks.
  fs::path dest() const { return tmp_.path() / "kyv"; }

  kyv_test::TempDir tmp_;
  fs::path work_;
  std::string archive_;
  const SigningKey& key_ = release_key();
  ReleaseSite site_;
};

TEST_F(DownloadAsset, InstallsAVerifiedBuild) {
  // A "*" before the name and an upper-case digest still match; the first
  // of two lines for a name counts.
  std::string digest = sha256_hex(archive_);
  for (auto& c : digest) c = static_cast<char>(std::toupper(c));
  // The third line names the same asset with 64 times "f"; taking it instead of the second would
  // end in a digest mismatch. CRLF and LF endings are mixed, and a line without whitespace must
  // not spoil the rest.
  publish("0000  other.tar.gz\r\n" + digest + " *" + kAsset + ".tar.gz\r\n" +
              std::string(64, 'f') + "  " + kAsset + ".tar.gz\nno-whitespace-line\n",
          key_);
  su::download_asset(su::ReleaseSite{site_.base(), site_.base()}, "9.9.9", kAsset, "hint", work_,
                     dest());
  EXPECT_EQ(read_file(dest()), kProgram);
  struct stat st;
  ASSERT_EQ(::stat(dest().c_str(), &st), 0);
  // The packed script was created without execute bits, so 0755 has to be set while installing.
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_empty(work_));
  // The order is part of the check: the list and its signature are asked for before the archive,
  // and each path just once.
  EXPECT_EQ(site_.requested(),
            (std::vector<std::string>{"/v9.9.9/SHA256SUMS", "/v9.9.9/SHA256SUMS.sig",
                                      std::string("/v9.9.9/") + kAsset + ".tar.gz"}));
}

TEST_F(DownloadAsset, RefusesUnsignedAndWronglySignedReleases) {
  std::string sums = sha256_hex(archive_) + "  " + kAsset + ".tar.gz\n";
  // Has to come first, while the site holds no signature; the 404 for it is then reported as an
  // unsigned release and not as a plain download failure.
  publish(sums, key_, false);
  Error unsigned_ = download();
  EXPECT_EQ(unsigned_.kind(), kyv_core::error::Kind::Invalid);
  EXPECT_EQ(unsigned_.message(),
            "release v9.9.9 is not signed (download " + site_.base() +
                "/v9.9.9/SHA256SUMS.sig failed: HTTP status 404); kyv installs only signed "
                "releases, 1.1.1 and later");

  // Signs the same list correctly, but with a key other than the release key, so only the identity
  // of the signer is wrong.
  SigningKey other;
  publish(sums, other);
  EXPECT_EQ(download().message(),
            "release v9.9.9: SHA256SUMS.sig is not a valid signature by a kyv release key");

  // Now the key is right and the signed text is not: the site still serves sums, while the
  // signature covers sums followed by "tampered".
  site_.put("/v9.9.9/SHA256SUMS.sig", key_.sign(sums + "tampered"));
  EXPECT_EQ(download().message(),
            "release v9.9.9: SHA256SUMS.sig is not a valid signature by a kyv release key");
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(DownloadAsset, RefusesWhatTheListDoesNotVouchFor) {
  // Only another triple is listed.
  publish(sha256_hex(archive_) + "  kyv-v9.9.9-aarch64-unknown-linux-musl.tar.gz\n", key_);
  EXPECT_EQ(download("pass a Linux build with --kyv-binary").message(),
            std::string("release v9.9.9 has no ") + kAsset +
                ".tar.gz; pass a Linux build with --kyv-binary");

  // A digest that differs: nothing is written.
  std::string wrong = std::string(64, 'a');
  // The list is properly signed and the made-up digest has the usual 64 characters, so the
  // comparison with the archive is what fails. The message gives the computed digest first and the
  // listed one in brackets.
  publish(wrong + "  " + kAsset + ".tar.gz\n", key_);
  Error e = download();
  EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid);
  EXPECT_EQ(e.message(), std::string(kAsset) + ".tar.gz: sha256 " + sha256_hex(archive_) +
                             " does not match SHA256SUMS (" + wrong + ")");
  EXPECT_TRUE(fs::is_empty(work_));
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(DownloadAsset, DownloadAndUnpackFailures) {
  // Nothing is published yet, so the request for the digest list already fails. That is
  // OperationFailed, whereas a list without a signature is Invalid.
  Error missing = download();
  EXPECT_EQ(missing.kind(), kyv_core::error::Kind::OperationFailed);
  EXPECT_EQ(missing.message(), "download " + site_.base() +
                                   "/v9.9.9/SHA256SUMS failed: HTTP status 404");

  // This archive holds README instead of kyv. Its digest and signature are right, so the failure
  // can only come from unpacking.
  archive_ = make_archive(kAsset, false);
  publish(sha256_hex(archive_) + "  " + kAsset + ".tar.gz\n", key_);
  Error tar = download();
  ASSERT_EQ(tar.kind(), kyv_core::error::Kind::OperationFailed);
  const auto* f = tar.get<kyv_core::error::OperationFailed>();
  EXPECT_EQ(f->step, std::string("unpack ") + kAsset + ".tar.gz");
  // Only the path of the absent member is looked for, so the rest of the wording may vary.
  EXPECT_NE(f->message.find(std::string(kAsset) + "/kyv"), std::string::npos) << f->message;
  // The downloaded archive must not stay in the work directory when unpacking fails.
  EXPECT_FALSE(fs::exists(work_ / (std::string(kAsset) + ".tar.gz")));
  EXPECT_FALSE(fs::exists(dest()));
}

TEST(Fetch, BodyOverTheLimitIsADownloadFailure) {
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  ReleaseSite site;
  site.put("/big", std::string(2000, 'x'));
  site.put("/small", "ok");
  // The limit is inclusive: a body of 2 bytes passes with a limit of 2, while the 2000 bytes of
  // /big fail below with a limit of 1024.
  EXPECT_EQ(su::fetch(site.base() + "/small", 2), "ok");
  // A site whose certificate no built-in root vouches for is no site.
  ReleaseSite stranger(false);
  stranger.put("/small", "ok");
  try {
    su::fetch(stranger.base() + "/small", 2);
    ADD_FAILURE() << "fetched from an untrusted site";
  } catch (const Error& e) {
    EXPECT_EQ(e.get<kyv_core::error::OperationFailed>()->step, "download " + stranger.base() + "/small");
  }
  try {
    su::fetch(site.base() + "/big", 1024);
    ADD_FAILURE() << "fetch succeeded";
  } catch (const Error& e) {
    // ASSERT leaves the test here on another kind, before the pointer from get() is dereferenced.
    ASSERT_EQ(e.kind(), kyv_core::error::Kind::OperationFailed);
    EXPECT_EQ(e.get<kyv_core::error::OperationFailed>()->step, "download " + site.base() + "/big");
  }
}

TEST(Fetch, RedirectsAreBoundedAndEveryHopIsGuarded) {
  ReleaseSite site;
  site.put("/file", "content");
  // The three hops use the three forms of a location: relative to the current path, an absolute
  // path and a full URL. Three redirects stay below the limit of ten.
  site.redirect("/a", "b");
  site.redirect("/b", "/c");
  site.redirect("/c", site.base() + "/file");
  EXPECT_EQ(su::fetch(site.base() + "/a", 100), "content");
  site.redirect("/loop", "/loop");
  struct Case {
    std::string path, location;
    std::string message;  // a part of the failure's text
  };
  // The first row runs into the redirect limit. The others must be refused because of where they
  // lead, and the expected text names that target.
  const Case cases[] = {
      {"/loop", "/loop", "more than 10 redirects"},
      {"/private", "https://10.0.0.1/file", "10.0.0.1"},
      {"/metadata", "http://169.254.169.254/latest/meta-data", "169.254.169.254"},
      {"/loopback-elsewhere", "http://127.0.0.2:1/file", "127.0.0.2"},
      {"/scheme", "ftp://example.com/file", "ftp://example.com/file"},
  };
  for (const auto& c : cases) {
    site.redirect(c.path, c.location);
    try {
      su::fetch(site.base() + c.path, 100);
      ADD_FAILURE() << c.path << " was followed";
    } catch (const Error& e) {
      const auto* f = e.get<kyv_core::error::OperationFailed>();
      ASSERT_TRUE(f) << e.message();
      // The step names the URL the caller asked for, not the hop that was refused.
      EXPECT_EQ(f->step, "download " + site.base() + c.path);
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    }
  }
  // Eleven requests for the loop: the first and ten redirects.
  auto asked = site.requested();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/loop"), 11);
}

TEST(VerifySums, OnlyTheBuiltInKeyVerifies) {
  // Ties the test's signing key to the configured public key; if they differed, the checks below
  // would say nothing about the accepted key.
  EXPECT_EQ(release_key().public_hex(), KYV_TEST_PUBLIC_KEY);
  // nullopt means that the signature holds; otherwise the result is the reason as text.
  EXPECT_EQ(su::verify_sums("sums", release_key().sign("sums")), std::nullopt);
  SigningKey other;
  const std::string bad = "SHA256SUMS.sig is not a valid signature by a kyv release key";
  // A signature by another key, an empty one and 64 zero bytes give the same text, so a caller
  // cannot tell from it what was wrong.
  EXPECT_EQ(su::verify_sums("sums", other.sign("sums")), bad);
  EXPECT_EQ(su::verify_sums("sums", ""), bad);
  EXPECT_EQ(su::verify_sums("sums", std::string(64, '\0')), bad);
}

TEST(Machine, ReleaseAssetName) {
  // The version goes in without a "v" and the name adds it, giving the same pattern as kAsset.
  EXPECT_EQ(kyv_core::machine::release_asset("1.8.0", "aarch64"),
            "kyv-v1.8.0-aarch64-unknown-linux-musl");
}

TEST(Parse, VersionTexts) {
  const std::optional<su::Version> v190 = su::Version{1, 9, 0};
  // Leading "v"s, outer whitespace and a "-" or "+" suffix are dropped, but exactly three numbers
  // must remain. 18446744073709551615 is the largest 64-bit unsigned value and is accepted; one
  // more yields nullopt instead of wrapping to 0.
  const struct {
    const char* text;
    std::optional<su::Version> want;
  } cases[] = {
      {"1.9.0", v190},        {"v1.9.0", v190},      {"vv1.9.0", v190},
      {" 1.9.0 \n", v190},    {"1.9.0-rc.1", v190},  {"1.9.0+build", v190},
      {"1.9", std::nullopt},  {"1.9.0.1", std::nullopt}, {"1..0", std::nullopt},
      {"1.x.0", std::nullopt}, {"1.9.18446744073709551616", std::nullopt},
      {"", std::nullopt},     {"1.9.", std::nullopt},  {"-1.9.0", std::nullopt},
      {"18446744073709551615.0.0", su::Version{18446744073709551615ull, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(su::parse(c.text), c.want) << c.text;
  // Parts compare as numbers: as text, "1.10.0" would sort below "1.9.0".
  EXPECT_GT(*su::parse("1.10.0"), *su::parse("1.9.0"));
  EXPECT_GT(*su::parse("2.0.0"), *su::parse("1.99.99"));
}

TEST(Detect, InstallMethodFromThePath) {
  // The paths are only text to match; none of them is created. nullopt means that no package
  // manager was recognised.
  const struct {
    const char* path;
    std::optional<su::Manager> want;
  } cases[] = {
      {"/usr/local/bin/kyv", std::nullopt},
      {"/home/u/.local/share/mise/installs/kyv/1.8.0/kyv", su::Manager::Mise},
      {"/home/u/.cargo/bin/kyv", su::Manager::LanguagePackageManager},
      {"/home/u/app/node_modules/@vexmoor/kyv/bin/kyv", su::Manager::Npm},
      {"/usr/lib/python3/site-packages/kyv/kyv", su::Manager::Pip},
      {"/usr/lib/python3/dist-packages/kyv/kyv", su::Manager::Pip},
      // The first fragment of the table wins over a later one.
      {"/x/node_modules/mise/installs/kyv", su::Manager::Mise},
      // Case matters.
      {"/x/Node_Modules/kyv", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(su::detect(c.path), c.want) << c.path;
  EXPECT_EQ(su::manager_name(su::Manager::Npm), "npm");
  EXPECT_EQ(su::manager_update_command(su::Manager::Pip), "pip install -U kyv-sdk");
}

TEST(LatestVersion, TagAndItsFailures) {
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  ReleaseSite site;
  // Both addresses point to the one local server, so the API request lands there as well.
  const su::ReleaseSite where{site.base(), site.base()};
  const std::string api = site.base() + "/repos/vexmoor/kyv/releases/latest";
  // The tag has spaces around it and a leading "v"; the expected "1.9.0" shows that both are
  // removed.
  site.put("/repos/vexmoor/kyv/releases/latest", R"({"tag_name": " v1.9.0 ", "name": "x"})");
  EXPECT_EQ(su::latest_version(where), "1.9.0");

  // All four are valid JSON without a string tag_name: null, a number, no member, and an array at
  // the root. They share one message.
  for (const char* doc : {R"({"tag_name": null})", R"({"tag_name": 190})", R"({})", R"(["v1.9.0"])"}) {
    site.put("/repos/vexmoor/kyv/releases/latest", doc);
    try {
      su::latest_version(where);
      ADD_FAILURE() << doc;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "find the latest kyv release failed: " + api + " answered without a tag_name") << doc;
    }
  }
  site.put("/repos/vexmoor/kyv/releases/latest", "<html>");
  try {
    su::latest_version(where);
    ADD_FAILURE() << "not JSON";
  } catch (const Error& e) {
    // A body that cannot be parsed keeps its own kind, apart from a document that merely lacks the
    // tag.
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::Json);
  }
}

// Installing over an executable in a directory of its own.
class Install : public DownloadAsset {
 protected:
  // install() takes the triple and forms the asset name itself; with version 9.9.9 the result has
  // to equal kAsset, under which release() publishes.
  static constexpr const char* kTriple = "x86_64-unknown-linux-musl";

  void SetUp() override {
    // The base step is needed for the proxy exception, without which install() might not reach the
    // local site.
    DownloadAsset::SetUp();
    bin_ = tmp_.path() / "bin";
    fs::create_directory(bin_);
    std::ofstream(exe()) << "old";
  }

  fs::path exe() const { return bin_ / "kyv"; }

  // Publishes release 9.9.9 whose archive holds what `member` writes.
  void release(const std::function<void(const fs::path&)>& member) {
    fs::path src = tmp_.path() / "src";
    fs::remove_all(src);
    fs::create_directories(src / kAsset);
    // Gets a path that does not exist yet inside an existing directory, so a test can put a
    // script, a link or a directory there.
    member(src / kAsset / "kyv");
    fs::path out = tmp_.path() / "out.tar.gz";
    std::string cmd = "tar -czf '" + out.string() + "' -C '" + src.string() + "' '" + kAsset + "'";
    // ASSERT returns from this helper only; the calling test goes on after it.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Has to come before publish(), which serves archive_ and whose list holds the digest of the
    // same bytes.
    archive_ = read_file(out);
    publish(sha256_hex(archive_) + "  " + kAsset + ".tar.gz\n", key_);
  }

  static std::function<void(const fs::path&)> script(const std::string& body) {
    return kyv_test::release_script(body);
  }

  Error install_error() {
    try {
      su::install(su::ReleaseSite{site_.base(), site_.base()}, "9.9.9", kTriple, exe());
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "install succeeded";
    return Error::invalid("no error");
  }

  // Nothing is left beside the executable but the executable.
  void expect_untouched() {
    // The old content shows that the executable was not replaced; the listing shows that no
    // staging directory stayed beside it.
    EXPECT_EQ(read_file(exe()), "old");
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(bin_)) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{exe()});
  }

  fs::path bin_;
};

TEST_F(Install, ReplacesTheExecutableWithTheVerifiedOne) {
  // The new program reports the mode of the staging directory it runs from.
  const fs::path mode = tmp_.path() / "mode";
  // $0 is the path the script was started from, so its directory is the staging directory. The
  // version is still printed, since install() runs the program and refuses any other answer.
  const std::string body = "stat -c %a \"$(dirname \"$0\")\" > '" + mode.string() + "'; echo kyv 9.9.9";
  release(script(body));
  su::install(su::ReleaseSite{site_.base(), site_.base()}, "9.9.9", kTriple, exe());
  EXPECT_EQ(read_file(exe()), "#!/bin/sh\n" + body + "\n");
  // Only the owner may enter the directory in which the new program waits and is run.
  EXPECT_EQ(read_file(mode), "700\n");
  struct stat st;
  ASSERT_EQ(::stat(exe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(bin_)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{exe()});
}

TEST_F(Install, RefusesWhatDoesNotProveItself) {
  // All four releases are correctly signed and listed, so they fail later. The first two show that
  // both the printed version and exit status 0 are required; the last two are refused for their
  // file type.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> member;
    std::string message;
  } cases[] = {
      {"another version", script("echo kyv 9.9.8"),
       "run the downloaded kyv 9.9.9 failed: `kyv --version` said \"kyv 9.9.8\" (exit status: 0)"},
      {"a failing program", script("echo kyv 9.9.9; exit 3"),
       "run the downloaded kyv 9.9.9 failed: `kyv --version` said \"kyv 9.9.9\" (exit status: 3)"},
      {"a link", [](const fs::path& p) { fs::create_symlink("/bin/true", p); },
       std::string(kAsset) + ".tar.gz: " + kAsset + "/kyv is not a regular file"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); },
       std::string(kAsset) + ".tar.gz: " + kAsset + "/kyv is not a regular file"},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures reported inside expect_untouched() too.
    SCOPED_TRACE(c.name);
    release(c.member);
    EXPECT_EQ(install_error().message(), c.message);
    expect_untouched();
  }
}

TEST_F(Install, TamperedReleasesChangeNothing) {
  release(script("echo kyv 9.9.9"));
  // Repeats the text that release() signed, so that it can be put back after the edit below.
  const std::string sums = sha256_hex(archive_) + "  " + kAsset + ".tar.gz\n";
  const std::string archive_path = std::string("/v9.9.9/") + kAsset + ".tar.gz";

  // The digest list edited after signing.
  site_.put("/v9.9.9/SHA256SUMS", sums + "0000  extra\n");
  EXPECT_EQ(install_error().message(),
            "release v9.9.9: SHA256SUMS.sig is not a valid signature by a kyv release key");
  expect_untouched();

  // The archive swapped for another one.
  site_.put("/v9.9.9/SHA256SUMS", sums);
  // With the signed list back in place the signature holds again, and one extra byte is enough to
  // change the archive's digest.
  site_.put(archive_path, archive_ + "x");
  EXPECT_NE(install_error().message().find("does not match SHA256SUMS"), std::string::npos);
  expect_untouched();

  // No build for this triple.
  SigningKey other;
  site_.put(archive_path, archive_);
  site_.put("/v9.9.9/SHA256SUMS", "abc  kyv-v9.9.9-aarch64-unknown-linux-musl.tar.gz\n");
  // The new list is signed again so that the check gets as far as the name lookup. Its "abc" is
  // never compared, because no line names this asset.
  site_.put("/v9.9.9/SHA256SUMS.sig", key_.sign("abc  kyv-v9.9.9-aarch64-unknown-linux-musl.tar.gz\n"));
  EXPECT_EQ(install_error().message(), std::string("release v9.9.9 has no ") + kAsset +
                                           ".tar.gz; no build for this platform in that release");
  expect_untouched();
}

TEST_F(Install, StagingDirectoryFailures) {
  release(script("echo kyv 9.9.9"));
  // One already there (another run of the same process id) is not reused.
  const fs::path staging = bin_ / (".kyv-update-" + std::to_string(::getpid()));
  fs::create_directory(staging);
  EXPECT_EQ(install_error().kind(), kyv_core::error::Kind::Io);
  // A directory that install() did not create must survive its failure.
  EXPECT_TRUE(fs::exists(staging));
  // Left in place, it would make the next install fail for the same reason.
  fs::remove(staging);

  // Root is not held back by permission bits, so the refusal can only be provoked as another user.
  if (::geteuid() != 0) {
    fs::permissions(bin_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(install_error().message(),
              "cannot write to " + bin_.string() +
                  ": rerun with the permissions that installed kyv there (sudo)");
    // Gives write permission back, without which the content of bin_ could not be removed by its
    // owner.
    fs::permissions(bin_, fs::perms::owner_all);
  }
  EXPECT_EQ(read_file(exe()), "old");

  try {
    // The staging directory goes beside the executable, so a path without a parent has to be
    // refused.
    su::install(su::ReleaseSite{site_.base(), site_.base()}, "9.9.9", kTriple, "/");
    ADD_FAILURE() << "installed over /";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "/: no parent directory");
  }
}

}  // namespace
