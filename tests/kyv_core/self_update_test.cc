#include "kyv_core/self_update.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kyv_core/error.h"
#include "kyv_core/machine.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace su = kyv_core::self_update;
namespace fs = std::filesystem;
using kyv_core::error::Error;

namespace {

// An Ed25519 key pair made for the test.
struct SigningKey {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~SigningKey() { EVP_PKEY_free(key); }

  std::string public_hex() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    return su::hex(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  std::string sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return su::hex(std::string_view(reinterpret_cast<char*>(md), len));
}

// A release site on loopback serving files from a table; a missing file is
// a 404.
class ReleaseSite {
 public:
  ReleaseSite()
      : server_([this](int fd) {
          std::string req = kyv_test::read_http_request(fd);
          std::string path = req.substr(4, req.find(' ', 4) - 4);
          std::lock_guard lock(mu_);
          requested_.push_back(path);
          auto it = files_.find(path);
          std::string body = it == files_.end() ? "not found" : it->second;
          kyv_test::write_all(fd, fmt_answer(it == files_.end() ? 404 : 200, body));
        }) {}

  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  static std::string fmt_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requested_;
  kyv_test::LocalServer server_;
};

class DownloadAsset : public ::testing::Test {
 protected:
  static constexpr const char* kAsset = "kyv-v9.9.9-x86_64-unknown-linux-musl";
  static constexpr const char* kProgram = "#!/bin/sh\necho kyv 9.9.9\n";

  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    work_ = tmp_.path() / "work";
    fs::create_directory(work_);
    archive_ = make_archive(kAsset, true);
  }

  // "{asset}.tar.gz" holding "{asset}/kyv" (or another member).
  std::string make_archive(const std::string& asset, bool with_program) {
    fs::path src = tmp_.path() / "src";
    fs::remove_all(src);
    fs::create_directories(src / asset);
    std::ofstream(src / asset / (with_program ? "kyv" : "README")) << kProgram;
    fs::path out = tmp_.path() / "out.tar.gz";
    std::string cmd = "tar -czf '" + out.string() + "' -C '" + src.string() + "' '" + asset + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(out);
  }

  // Publishes release 9.9.9 with the sums text, signed by the key.
  void publish(const std::string& sums, const SigningKey& signer, bool signed_ = true) {
    site_.put("/v9.9.9/SHA256SUMS", sums);
    if (signed_) site_.put("/v9.9.9/SHA256SUMS.sig", signer.sign(sums));
    site_.put(std::string("/v9.9.9/") + kAsset + ".tar.gz", archive_);
  }

  Error download(const std::string& hint = "no build for this platform in that release") {
    try {
      su::download_asset(su::ReleaseSite{site_.base(), key_.public_hex()}, "9.9.9", kAsset, hint,
                         work_, dest());
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "download_asset succeeded";
    return Error::invalid("no error");
  }

  fs::path dest() const { return tmp_.path() / "kyv"; }

  kyv_test::TempDir tmp_;
  fs::path work_;
  std::string archive_;
  SigningKey key_;
  ReleaseSite site_;
};

TEST_F(DownloadAsset, InstallsAVerifiedBuild) {
  // A "*" before the name and an upper-case digest still match; the first
  // of two lines for a name counts.
  std::string digest = sha256_hex(archive_);
  for (auto& c : digest) c = static_cast<char>(std::toupper(c));
  publish("0000  other.tar.gz\r\n" + digest + " *" + kAsset + ".tar.gz\r\n" +
              std::string(64, 'f') + "  " + kAsset + ".tar.gz\nno-whitespace-line\n",
          key_);
  su::download_asset(su::ReleaseSite{site_.base(), key_.public_hex()}, "9.9.9", kAsset, "hint",
                     work_, dest());
  EXPECT_EQ(read_file(dest()), kProgram);
  struct stat st;
  ASSERT_EQ(::stat(dest().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_empty(work_));
  EXPECT_EQ(site_.requested(),
            (std::vector<std::string>{"/v9.9.9/SHA256SUMS", "/v9.9.9/SHA256SUMS.sig",
                                      std::string("/v9.9.9/") + kAsset + ".tar.gz"}));
}

TEST_F(DownloadAsset, RefusesUnsignedAndWronglySignedReleases) {
  std::string sums = sha256_hex(archive_) + "  " + kAsset + ".tar.gz\n";
  publish(sums, key_, false);
  Error unsigned_ = download();
  EXPECT_EQ(unsigned_.kind(), kyv_core::error::Kind::Invalid);
  EXPECT_EQ(unsigned_.message(),
            "release v9.9.9 is not signed (download " + site_.base() +
                "/v9.9.9/SHA256SUMS.sig failed: HTTP status 404); kyv installs only signed "
                "releases, 1.1.1 and later");

  SigningKey other;
  publish(sums, other);
  EXPECT_EQ(download().message(),
            "release v9.9.9: SHA256SUMS.sig is not a valid signature by an kyv release key");

  site_.put("/v9.9.9/SHA256SUMS.sig", key_.sign(sums + "tampered"));
  EXPECT_EQ(download().message(),
            "release v9.9.9: SHA256SUMS.sig is not a valid signature by an kyv release key");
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
  publish(wrong + "  " + kAsset + ".tar.gz\n", key_);
  Error e = download();
  EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid);
  EXPECT_EQ(e.message(), std::string(kAsset) + ".tar.gz: sha256 " + sha256_hex(archive_) +
                             " does not match SHA256SUMS (" + wrong + ")");
  EXPECT_TRUE(fs::is_empty(work_));
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(DownloadAsset, DownloadAndUnpackFailures) {
  Error missing = download();
  EXPECT_EQ(missing.kind(), kyv_core::error::Kind::OperationFailed);
  EXPECT_EQ(missing.message(), "download " + site_.base() +
                                   "/v9.9.9/SHA256SUMS failed: HTTP status 404");

  archive_ = make_archive(kAsset, false);
  publish(sha256_hex(archive_) + "  " + kAsset + ".tar.gz\n", key_);
  Error tar = download();
  ASSERT_EQ(tar.kind(), kyv_core::error::Kind::OperationFailed);
  const auto* f = tar.get<kyv_core::error::OperationFailed>();
  EXPECT_EQ(f->step, std::string("unpack ") + kAsset + ".tar.gz");
  EXPECT_NE(f->message.find(std::string(kAsset) + "/kyv"), std::string::npos) << f->message;
  EXPECT_FALSE(fs::exists(work_ / (std::string(kAsset) + ".tar.gz")));
  EXPECT_FALSE(fs::exists(dest()));
}

TEST(Fetch, BodyOverTheLimitIsADownloadFailure) {
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  ReleaseSite site;
  site.put("/big", std::string(2000, 'x'));
  site.put("/small", "ok");
  EXPECT_EQ(su::fetch(site.base() + "/small", 2), "ok");
  try {
    su::fetch(site.base() + "/big", 1024);
    ADD_FAILURE() << "fetch succeeded";
  } catch (const Error& e) {
    ASSERT_EQ(e.kind(), kyv_core::error::Kind::OperationFailed);
    EXPECT_EQ(e.get<kyv_core::error::OperationFailed>()->step, "download " + site.base() + "/big");
  }
}

TEST(VerifySums, KeyThatDoesNotDecodeVerifiesNothing) {
  SigningKey key;
  std::string sig = key.sign("sums");
  EXPECT_EQ(su::verify_sums("sums", sig, key.public_hex()), std::nullopt);
  for (const char* bad : {"", "zz", "abcd"}) {
    EXPECT_EQ(su::verify_sums("sums", sig, bad),
              "SHA256SUMS.sig is not a valid signature by an kyv release key");
  }
}

TEST(Machine, ReleaseAssetName) {
  EXPECT_EQ(kyv_core::machine::release_asset("1.8.0", "aarch64"),
            "kyv-v1.8.0-aarch64-unknown-linux-musl");
}

}  // namespace
