// A secret's value written into a document as an armored age file, which
// only the store's key opens. (`inline` itself is a C++ keyword.)
#pragma once

#include <string>
#include <string_view>

namespace kyv_core::secrets {
class Secrets;
}

namespace kyv_core::secrets::inline_value {

// The value inside the armored age text. Invalid when the text is not
// armored, or when the store's key does not open it.
std::string decrypt_inline(const Secrets& store, std::string_view armored);

}  // namespace kyv_core::secrets::inline_value
