/*
 * Seals secret values to age recipients and opens them again, as raw age files or as text embedded
 * in a document. The document form is first normalised to one of two shapes, armored or base64 of
 * the binary format, and only then handed to age with the single identity the store holds for the
 * org. The other functions pass straight through to age, and the inline encryption is the binary
 * one with armor put around it.
 */
#include "kyv_core/secrets/inline_value.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/rpc.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/age.h"

namespace kyv_core::secrets::inline_value {

namespace {

constexpr std::string_view kBinaryStart = "age-encryption.org/v1\n";

// Documents edited on other systems carry CRLF line ends.
std::string without_cr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string decrypt_inline(const Secrets& store, std::string_view org, std::string_view text) {
  std::string file = without_cr(text);
  while (!file.empty() && (file.back() == '\n' || file.back() == ' ')) file.pop_back();
  while (!file.empty() && (file.front() == '\n' || file.front() == ' ')) file.erase(file.begin());
  // Trimming took the final newline as well, so it is put back to end the armor's last line.
  if (age::is_armored(file)) {
    file += "\n";
  } else {
    std::string binary;
    // Text that is not base64 leaves `binary` empty, so it fails the prefix check below and gets
    // the same message as base64 of something else.
    try {
      binary = rpc::b64_decode(file);
    } catch (const error::Error&) {
    }
    if (!binary.starts_with(kBinaryStart)) {
      throw error::Error::invalid(
          "age: expected ASCII-armored ciphertext (age -a) or base64 of age's binary format");
    }
    file = std::move(binary);
  }
  try {
    return age::decrypt(file, {store.org_identity(org)});
  } catch (const error::Error& e) {
    throw error::Error::invalid(fmt::format("inline secret of org {}: {}", org, e.message()));
  }
}

std::string encrypt(std::string_view plain, const std::vector<keys::Recipient>& recipients) {
  if (recipients.empty()) throw error::Error::invalid("age encrypt: no recipients");
  return age::encrypt(plain, recipients);
}

std::string decrypt(std::string_view file, const std::vector<age::Identity>& identities) {
  return age::decrypt(file, identities);
}

std::string encrypt_inline(std::string_view plain, const std::vector<keys::Recipient>& recipients) {
  return age::armor(inline_value::encrypt(plain, recipients));
}

}  // namespace kyv_core::secrets::inline_value
