// The relying-party half of WebAuthn: the relying party derived from the
// public URL, the checks of client data and authenticator data, COSE
// credential keys and the signature check of both ceremonies. Attestation
// statements are not verified: only the authenticator data inside the
// attestation object is used. Pure computation; every failure is a text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kyv_server::auth::webauthn {

template <class T>
using Result = std::expected<T, std::string>;

struct RelyingParty {
  std::string id;
  std::string origin;
  std::string name = "kyv";
  static Result<RelyingParty> from_public_url(std::string_view url);
};

struct ClientData {
  std::string type;
  std::string challenge;
  std::string origin;
  bool cross_origin = false;
  static Result<ClientData> parse(std::string_view json);
};

struct Attested {
  std::string aaguid;  // 16 bytes
  std::string credential_id;
  std::string public_key;  // the COSE key item's bytes as they stand
};

inline constexpr std::uint8_t kFlagUp = 0x01;
inline constexpr std::uint8_t kFlagUv = 0x04;
inline constexpr std::uint8_t kFlagAt = 0x40;

struct AuthData {
  std::string rp_id_hash;
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  std::optional<Attested> attested;

  static Result<AuthData> parse(std::string_view bytes);
  Result<void> check(const RelyingParty& rp, bool require_uv) const;
};

struct PublicKey {
  struct Es256 {
    std::string point;  // 0x04 ‖ x ‖ y
  };
  struct Ed25519 {
    std::string key;
  };
  struct Rs256 {
    std::string n;
    std::string e;
  };
  std::variant<Es256, Ed25519, Rs256> kind;

  static Result<PublicKey> from_cose(std::string_view bytes);
  std::int64_t alg() const;
  bool verify(std::string_view message, std::string_view sig) const;
};

struct Registration {
  std::string credential_id;
  std::string public_key;
  std::int64_t alg = 0;
  std::string aaguid;
  std::uint32_t sign_count = 0;
  bool user_verified = false;
};

// Unpadded URL-safe base64 of the bytes.
std::string b64(std::string_view bytes);
// Trimmed, trailing "=" removed, then strict URL-safe base64.
Result<std::string> unb64(std::string_view text);
// The challenge bytes the client data names, or none.
std::optional<std::string> client_challenge(std::string_view client_data_json);

Result<void> check_client_data(const RelyingParty& rp, std::string_view client_data_json,
                               std::string_view wanted_type, std::string_view challenge);
Result<Registration> verify_registration(const RelyingParty& rp, std::string_view challenge,
                                         std::string_view client_data_json, std::string_view attestation_object,
                                         bool require_uv);
// The new signature counter.
Result<std::uint32_t> verify_assertion(const RelyingParty& rp, std::string_view challenge,
                                       std::string_view cose_key, std::uint32_t stored_count,
                                       std::string_view client_data_json, std::string_view auth_data,
                                       std::string_view signature, bool require_uv);

}  // namespace kyv_server::auth::webauthn
