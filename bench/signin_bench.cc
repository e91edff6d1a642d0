// Sign-in's hot paths: ID-token verification (RS256-2048, ES256), passkey
// assertion verification (ES256, Ed25519, RS256) and the pending tables at
// their ceiling. Compare with `openssl speed -seconds 3 rsa2048 ecdsap256
// ed25519` on the same machine.
#include <benchmark/benchmark.h>

#include <openssl/ecdsa.h>

#include <nlohmann/json.hpp>

#include "../tests/kyv_server/auth/authenticator.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/oidc.h"
#include "kyv_server/auth/pending.h"
#include "kyv_server/auth/secret.h"
#include "support/main.h"

namespace {

namespace auth = kyv_server::auth;
using auth::test::KeyKind;
using auth::test::TestKey;

// A fixed clock for the whole file: tokens and table entries take their times from it and the
// verifiers get it as the current time, so results do not depend on when the bench runs.
constexpr std::int64_t kNow = 1'700'000'000;
const std::string kIssuer = "https://id.example.com";
const std::string kClient = "kyv-client";
const std::string kNonce = "n-0S6_WzA2Mj";

std::string b64(std::string_view s) { return auth::secret::base64_encode(s, true, false); }

// DER ECDSA to the 64-byte r ‖ s of JWS.
std::string der_to_raw(const std::string& der) {
  // d2i_ECDSA_SIG moves the pointer it is given past what it parsed, so it gets this copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::string out(64, '\0');
  // Pads on the left with zeros to exactly 32 bytes. DER drops leading zeros, so a 31-byte r gets
  // one zero byte in front and s still starts at offset 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  // The get0 calls return pointers owned by sig, so it is freed only after both numbers are copied
  // out.
  ECDSA_SIG_free(sig);
  return out;
}

struct Signed {
  std::string token;
  auth::oidc::KeySet keys;
};

// Signs a token with a fresh key and returns it with the key set that verifies it. Header and set
// share the kid "k1".
Signed id_token(KeyKind kind) {
  TestKey key(kind);
  const bool rsa = kind == KeyKind::Rs256;
  nlohmann::json header = {{"alg", rsa ? "RS256" : "ES256"}, {"kid", "k1"}};
  nlohmann::json claims = {{"iss", kIssuer}, {"aud", kClient}, {"sub", "user-1"}, {"nonce", kNonce},
                           {"iat", kNow}, {"exp", kNow + 300}, {"email", "ada@example.com"}, {"email_verified", true}};
  // The signature covers these exact encoded bytes, so the same string is signed and then put in
  // the token.
  const std::string input = b64(header.dump()) + "." + b64(claims.dump());
  std::string sig = key.sign(input);
  // Only the ECDSA signature needs converting; the RSA one goes into the token as it is.
  if (!rsa) sig = der_to_raw(sig);
  Signed s{input + "." + b64(sig), {}};
  if (rsa) {
    s.keys.emplace_back("k1", auth::oidc::Jwk{auth::oidc::Jwk::Rsa{key.rsa_n(), key.rsa_e()}});
  } else {
    s.keys.emplace_back("k1", auth::oidc::Jwk{auth::oidc::Jwk::Ec{key.point()}});
  }
  return s;
}

void BM_VerifyIdToken(benchmark::State& state) {
  // Key generation and signing happen before the loop, so only verification is timed.
  const Signed s = id_token(state.range(0) == 0 ? KeyKind::Rs256 : KeyKind::Es256);
  for (auto _ : state) {
    auto r = auth::oidc::verify_id_token(s.token, s.keys, kIssuer, kClient, kNonce, kNow);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(state.range(0) == 0 ? "RS256-2048" : "ES256");
}
BENCHMARK(BM_VerifyIdToken)->Arg(0)->Arg(1);

void BM_VerifyAssertion(benchmark::State& state) {
  // The benchmark argument is the enum value itself, as the registration below casts it.
  const KeyKind kind = static_cast<KeyKind>(state.range(0));
  auto rp = *auth::webauthn::RelyingParty::from_public_url("https://kyv.example.com");
  auth::test::Authenticator a(kind, rp.id, rp.origin);
  const std::string challenge(32, '\x07');
  auto as = a.get(challenge);
  const std::string cose = a.key.cose();
  for (auto _ : state) {
    // The same assertion is verified on every pass, against the challenge it was made for.
    auto r = auth::webauthn::verify_assertion(rp, challenge, cose, 0, as.client_data, as.auth_data, as.signature, true);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kind == KeyKind::Es256 ? "ES256" : kind == KeyKind::Ed25519 ? "Ed25519" : "RS256-2048");
}
BENCHMARK(BM_VerifyAssertion)
    ->Arg(static_cast<int>(KeyKind::Es256))
    ->Arg(static_cast<int>(KeyKind::Ed25519))
    ->Arg(static_cast<int>(KeyKind::Rs256));

// One insert and one take against a table holding 9,999 live entries.
void BM_PendingInsertTake(benchmark::State& state) {
  auth::http::external::Pending<auth::http::external::Flow> p;
  // With the entry the loop adds, the table reaches 10,000. Every call passes kNow and entries
  // last until kNow + 600, so none expires during the run.
  for (int i = 0; i < 9999; ++i) p.insert(auth::http::external::random_b64(), kNow + 600, {}, kNow);
  const std::string key = auth::http::external::random_b64();
  for (auto _ : state) {
    p.insert(key, kNow + 600, {}, kNow);
    benchmark::DoNotOptimize(p.take(key, kNow));
  }
}
BENCHMARK(BM_PendingInsertTake);

// The sweep: an insert into 10,000 expired entries clears them all.
void BM_PendingSweep(benchmark::State& state) {
  std::vector<std::string> keys;
  // Keys are made once, so refilling the table costs no random generation.
  for (int i = 0; i < 10000; ++i) keys.push_back(auth::http::external::random_b64());
  for (auto _ : state) {
    state.PauseTiming();
    auth::http::external::Pending<auth::http::external::Flow> p;
    for (const auto& k : keys) p.insert(k, kNow + 1, {}, kNow);
    state.ResumeTiming();
    // The clock passed here is 599 seconds beyond the kNow + 1 expiry of the old entries, while
    // the new one has 100 seconds left.
    p.insert("new", kNow + 700, {}, kNow + 600);
    benchmark::DoNotOptimize(p.size());
  }
}
BENCHMARK(BM_PendingSweep)->Unit(benchmark::kMicrosecond);

}  // namespace

KYV_BENCH_MAIN()
