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
  if (age::is_armored(file)) {
    file += "\n";
  } else {
    std::string binary;
    try {
      binary = rpc::b64_decode(file);
    } catch (const error::Error&) {
    }
    if (!binary.starts_with(kBinaryStart)) {
      throw error::Error::invalid(
          "age: expected an armored age file (-----BEGIN AGE ENCRYPTED FILE-----) or base64 of a binary one");
    }
    file = std::move(binary);
  }
  try {
    return age::decrypt(file, {store.org_identity(org)});
  } catch (const error::Error& e) {
    throw error::Error::invalid(fmt::format("inline secret of org {}: {}", org, e.message()));
  }
}

}  // namespace kyv_core::secrets::inline_value
