/*
 * Builds the wording of the record readers' refusals as plain strings, without shared state. The
 * functions for unknown names pass their non-empty candidate lists to expected_list, and
 * positioned() wraps a finished message in the path and place where it arose.
 */
#include "kyv_core/record/message.h"

#include <cstdint>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_core::record::message {

// Expects at least one name; the unknown_* callers handle an empty list themselves, as it would
// otherwise end as a bare "one of ".
std::string expected_list(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys) {
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected_list(keys));
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string unknown_variant(std::string_view word, const std::vector<std::string_view>& words) {
  if (words.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, expected_list(words));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string elements_in_sequence(std::size_t n) {
  // Only 1 takes the singular, so an empty sequence reads "0 elements in sequence".
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

std::string untagged(std::string_view choice) {
  return fmt::format("data did not match any variant of untagged enum {}", choice);
}

std::string duplicate_entry(std::string_view shown) { return fmt::format("duplicate entry with key {}", shown); }

std::string quoted(std::string_view s) { return text::quote(s); }

std::string positioned(std::string_view path, std::string_view message, std::uint32_t line,
                       std::uint32_t column) {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (line) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

}  // namespace kyv_core::record::message
