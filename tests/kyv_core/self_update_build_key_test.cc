// The program as built: its release key is the build's setting alone, and
// a build without one verifies nothing.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kyv_core/self_update.h"

namespace {

namespace su = kyv_core::self_update;

TEST(BuildReleaseKey, NoSignatureOfAnotherKeyVerifies) {
  // A fresh key on each run, so it cannot be a key the build was given.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(key, nullptr);
  const std::string sums = "0000  kyv-v9.9.9-x86_64-unknown-linux-musl.tar.gz\n";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // An Ed25519 signature is 64 bytes long; len passes the buffer's size in and gets the length
  // written.
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // No digest is named because Ed25519 does its own hashing; OpenSSL wants a null here.
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(sums.data()), sums.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // The signature is correct for these sums, so only the key can be the reason for refusal. The
  // reason comes back as text, not as an exception.
  EXPECT_EQ(su::verify_sums(sums, std::string(reinterpret_cast<char*>(sig), len)),
            "SHA256SUMS.sig is not a valid signature by a kyv release key");
}

TEST(BuildReleaseKey, TargetTripleIsThisPlatforms) {
#if defined(__x86_64__)
  EXPECT_STREQ(su::kTargetTriple, "x86_64-unknown-linux-musl");
#elif defined(__aarch64__)
  EXPECT_STREQ(su::kTargetTriple, "aarch64-unknown-linux-musl");
#endif
}

}  // namespace
