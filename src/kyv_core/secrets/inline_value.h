// A secret's value written into a document as an age file (armored, or
// base64 of the binary form) sealed to its org's recipient: only that org
// opens it. (`inline` itself is a C++ keyword.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/secrets/keys.h"

namespace kyv_core::secrets {
class Secrets;
}

namespace kyv_core::secrets::inline_value {

// The value inside the text, opened with the org's identity only. Invalid
// when the text is no age file, or when the org's key does not open it.
std::string decrypt_inline(const Secrets& store, std::string_view org, std::string_view text);

// The binary age file of the value for every recipient; Invalid "age
// encrypt: no recipients" before anything is sealed to none.
std::string encrypt(std::string_view plain, const std::vector<keys::Recipient>& recipients);
// The value inside a binary or armored age file.
std::string decrypt(std::string_view file, const std::vector<age::Identity>& identities);
// As encrypt, armored, ending with a newline: the text a document holds.
std::string encrypt_inline(std::string_view plain, const std::vector<keys::Recipient>& recipients);

}  // namespace kyv_core::secrets::inline_value
