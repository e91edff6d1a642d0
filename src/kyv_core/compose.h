// The compose loader's shared helpers.
#pragma once

#include <string>
#include <string_view>

namespace kyv_core::compose {

// Any text as a name of lower-case ASCII letters, digits and single dashes
// that begins with a letter ("My App" -> "my-app", "123" -> "kyv-123").
// Total and deterministic, but not injective: callers check for clashes.
std::string sanitize_name(std::string_view text);

}  // namespace kyv_core::compose
