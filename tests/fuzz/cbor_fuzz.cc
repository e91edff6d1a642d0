// libFuzzer target for the passkey readers: the CBOR decoder, authenticator
// data, COSE keys and a whole registration. The first byte picks the
// reader; the rest is its input. Nothing may crash, and a decoded item
// never claims more bytes than it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kyv_server/auth/cbor.h"
#include "kyv_server/auth/webauthn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace wa = kyv_server::auth::webauthn;
  namespace cbor = kyv_server::auth::cbor;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      cbor::Decoder d(bytes);
      if (d.item(0) && d.pos() > bytes.size()) std::abort();
      (void)cbor::decode_all(bytes);
      break;
    }
    case 1: {
      auto ad = wa::AuthData::parse(bytes);
      if (ad && ad->attested && ad->attested->public_key.size() > bytes.size()) std::abort();
      break;
    }
    case 2:
      (void)wa::PublicKey::from_cose(bytes);
      break;
    default: {
      static const wa::RelyingParty rp = *wa::RelyingParty::from_public_url("https://kyv.example.com");
      static const std::string challenge(32, '\x07');
      static const std::string client_data = std::string(R"({"type":"webauthn.create","challenge":")") +
                                             wa::b64(challenge) + R"(","origin":"https://kyv.example.com"})";
      (void)wa::verify_registration(rp, challenge, client_data, bytes, true);
      break;
    }
  }
  return 0;
}
