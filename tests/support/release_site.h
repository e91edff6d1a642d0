// A signed release site on loopback for the tests of self-update: the
// release key of the test build, fresh keys, and a server of files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kyv_core/self_update.h"
#include "support/local_server.h"
#include "support/test_tls.h"

namespace kyv_test {

// An Ed25519 key pair: a fresh one, or the release key this test build
// carries.
struct SigningKey {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  SigningKey() = default;
  explicit SigningKey(const std::string& der_path) {
    EVP_PKEY_free(key);
    std::ifstream in(der_path, std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  }
  ~SigningKey() { EVP_PKEY_free(key); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string public_hex() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    return kyv_core::self_update::hex(std::string_view(reinterpret_cast<char*>(raw), len));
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

inline const SigningKey& release_key() {
  static const SigningKey key(KYV_TEST_RELEASE_KEY);
  return key;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return kyv_core::self_update::hex(std::string_view(reinterpret_cast<char*>(md), len));
}

// An HTTPS release site on loopback serving files from a table; a missing
// file is a 404. Its certificate is the test build's one web root, unless
// `trusted` is false, when it shows a certificate nobody trusts.
class ReleaseSite {
 public:
  explicit ReleaseSite(bool trusted = true)
      : cert_(trusted ? TestCert{read_file(KYV_TEST_SITE_CERT), read_file(KYV_TEST_SITE_KEY)}
                      : make_self_signed({}, {"127.0.0.1"})),
        server_([this](int fd) {
          serve_tls(fd, cert_, [this](ssl_st* ssl) {
            std::string req = tls_read_request(ssl);
            std::string path = req.size() > 4 ? req.substr(4, req.find(' ', 4) - 4) : "";
            std::string answer;
            std::uint64_t filler = 0;
            {
              std::lock_guard lock(mu_);
              requested_.push_back(path);
              auto it = files_.find(path);
              auto sized = sized_.find(path);
              auto moved = redirects_.find(path);
              if (moved != redirects_.end()) {
                answer = "HTTP/1.1 302 Found\r\nLocation: " + moved->second +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
              } else if (sized != sized_.end()) {
                filler = sized->second;
                answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(filler) +
                         "\r\nConnection: close\r\n\r\n";
              } else {
                answer = fmt_answer(it == files_.end() ? 404 : 200, it == files_.end() ? "not found" : it->second);
              }
            }
            tls_write_all(ssl, answer);
            write_filler(ssl, filler);
          });
        }) {}

  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  // A 302 to the location.
  void redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mu_);
    redirects_[path] = std::move(location);
  }
  // A body of `size` bytes made while it is sent, for sizes no test
  // should hold in memory.
  void put_sized(const std::string& path, std::uint64_t size) {
    std::lock_guard lock(mu_);
    sized_[path] = size;
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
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

  // Stops early once the client hangs up.
  static void write_filler(ssl_st* ssl, std::uint64_t size) {
    const std::string chunk(1 << 16, 'x');
    while (size > 0) {
      const int n = SSL_write(ssl, chunk.data(), static_cast<int>(std::min<std::uint64_t>(size, chunk.size())));
      if (n <= 0) return;
      size -= static_cast<std::uint64_t>(n);
    }
  }

  TestCert cert_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::uint64_t> sized_;
  std::map<std::string, std::string> redirects_;
  std::vector<std::string> requested_;
  LocalServer server_;
};

// A tar.gz archive holding "{asset}/kyv" as `member` writes it.
inline std::string make_release_archive(const std::filesystem::path& scratch, const std::string& asset,
                                        const std::function<void(const std::filesystem::path&)>& member) {
  namespace fs = std::filesystem;
  fs::path src = scratch / "src";
  fs::remove_all(src);
  fs::create_directories(src / asset);
  member(src / asset / "kyv");
  fs::path out = scratch / "out.tar.gz";
  std::string cmd = "tar -czf '" + out.string() + "' -C '" + src.string() + "' '" + asset + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_file(out);
}

// A shell script that `member` callers write as the program.
inline std::function<void(const std::filesystem::path&)> release_script(const std::string& body) {
  return [body](const std::filesystem::path& p) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  };
}

// Publishes release `version` of `asset` on the site, signed by the key.
inline void publish_release(ReleaseSite& site, const std::string& version, const std::string& asset,
                            const std::string& archive, const SigningKey& key = release_key()) {
  std::string sums = sha256_hex(archive) + "  " + asset + ".tar.gz\n";
  site.put("/v" + version + "/SHA256SUMS", sums);
  site.put("/v" + version + "/SHA256SUMS.sig", key.sign(sums));
  site.put("/v" + version + "/" + asset + ".tar.gz", archive);
}

}  // namespace kyv_test
