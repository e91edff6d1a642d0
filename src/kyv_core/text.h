// Small text helpers shared by every module: lossy UTF-8, quoting for
// messages, trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_core::text {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD (one
// replacement per maximal invalid subpart, as the usual lossy decoders do).
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

// A quoted, escaped form for placeholders in messages and debug output:
// "a\"b\n" style: a backslash before `"` and `\`, \t \r \n \0, and
// \u{hex} for any other non-printable character or combining mark.
std::string quote(std::string_view s);

// ASCII whitespace trimmed from both ends.
std::string_view trim(std::string_view s);

// The pieces of a comma-separated list, each trimmed; empty pieces dropped.
std::vector<std::string_view> comma_list(std::string_view s);

// The lines of a text split at "\n", which stays out of them; a final line
// feed makes no empty line, so "a\n" and "a" have the same lines.
std::vector<std::string_view> split_lines(std::string_view text);

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t cp);

std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// The 32-bit FNV-1a hash of the bytes: short stable names from long inputs.
std::uint32_t fnv1a32(std::string_view s);

// The first n bytes of s without cutting a UTF-8 sequence, lossily decoded.
std::string lossy_prefix(std::string_view s, std::size_t n);

// Two lower-case hex digits per byte, no separators.
std::string hex(std::string_view bytes);

// Base64 in the standard or the URL-safe alphabet; with `pad` the text is
// padded with "=" to a multiple of four.
std::string base64_encode(std::string_view bytes, bool url, bool pad);
// Strict: only the alphabet's characters, zero leftover bits (one text per
// value) and, with `pad`, exactly the padding; nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text, bool url, bool pad);

}  // namespace kyv_core::text
