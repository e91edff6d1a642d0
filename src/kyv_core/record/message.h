// Every message of the record readers, in one place, worded as the users of
// these documents already know them from other tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_core::record::message {

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string expected_list(const std::vector<std::string_view>& names);

// "unknown field `x`, expected ..." or "..., there are no fields".
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
// "unknown variant `x`, expected ..." or "..., there are no variants".
std::string unknown_variant(std::string_view word, const std::vector<std::string_view>& words);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// "1 element in sequence", "4 elements in sequence".
std::string elements_in_sequence(std::size_t n);
std::string untagged(std::string_view choice);
// The YAML value-tree builder's refusal of a repeated key; `shown` is the key
// as the builder shows it (a text key already quoted).
std::string duplicate_entry(std::string_view shown);

inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kRepetitionLimit = "repetition limit exceeded";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

// A text as a quoted string: double quotes, a backslash before `"` and `\`,
// \t \r \n \0, and \u{hex} for any other non-printable character or
// combining mark.
std::string quoted(std::string_view s);

// "{path}: {message} at line {line} column {column}", the parts left out
// when empty or unknown.
std::string positioned(std::string_view path, std::string_view message, std::uint32_t line,
                       std::uint32_t column);

}  // namespace kyv_core::record::message
