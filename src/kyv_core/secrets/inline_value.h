// A secret's value written into a document as an age file (armored, or
// base64 of the binary form) sealed to its org's recipient: only that org
// opens it. (`inline` itself is a C++ keyword.)
#pragma once

#include <string>
#include <string_view>

namespace kyv_core::secrets {
class Secrets;
}

namespace kyv_core::secrets::inline_value {

// The value inside the text, opened with the org's identity only. Invalid
// when the text is no age file, or when the org's key does not open it.
std::string decrypt_inline(const Secrets& store, std::string_view org, std::string_view text);

}  // namespace kyv_core::secrets::inline_value
