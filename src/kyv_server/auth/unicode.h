// Unicode rules of the accounts store's input: white space, lower case,
// control characters and character counts, on UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_server::auth::unicode {

// The code points of valid UTF-8; none for invalid bytes.
std::optional<std::vector<char32_t>> decode(std::string_view s);
std::string encode(const std::vector<char32_t>& cps);

// Unicode White_Space (tab to CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t c);
// C0 and C1 controls: U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

// White space trimmed from both ends; invalid UTF-8 is trimmed of ASCII
// white space only.
std::string trim(std::string_view s);
// Full Unicode lower-casing (root locale); invalid UTF-8 is lower-cased
// in ASCII only.
std::string to_lower(std::string_view s);
// Unicode scalar values in the text (invalid bytes count one each).
std::size_t count_chars(std::string_view s);
// The first `n` characters.
std::string first_chars(std::string_view s, std::size_t n);
// Every control character removed.
std::string strip_controls(std::string_view s);

}  // namespace kyv_server::auth::unicode
