// The loose value forms of compose files, read one way for the whole
// program: durations, boolean words, shell-like command lines, plain
// scalars, whole-number-or-text values and port numbers, plus the field
// readers that record readers attach to their keys.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyv_core/spec/secret.h"

namespace kyv_core::flex {

// An unsigned duration: whole seconds and the nanoseconds below them.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999

  auto operator<=>(const Duration&) const = default;
  // As nanoseconds, saturating at the largest representable value.
  std::chrono::nanoseconds to_nanos() const;
};

// "90s", "5m", "1.5h", "250ms", "1d" or a bare number of seconds; the error
// is the message text.
std::expected<Duration, std::string> parse_duration(std::string_view text);

// The boolean words 1/true/yes/on and 0/false/no/off, any ASCII case, blanks
// around ignored; a blank text is false. No answer for any other text.
std::optional<bool> parse_bool(std::string_view text);

// A one-line command split the way a shell splits words (quotes and
// backslashes, no expansion); the error is the message text.
std::expected<std::vector<std::string>, std::string> split_words(std::string_view text);

// Unicode white space trimmed from both ends.
std::string_view trim_white(std::string_view s);

// A plain value written as text, boolean or number.
struct Scalar {
  std::variant<std::string, bool, std::int64_t, double> value;

  bool operator==(const Scalar&) const = default;
  // Its text: a text as it is, true/false, decimal digits, or the shortest
  // round-tripping positional decimal of a float.
  std::string into_string() const&;
  std::string into_string() &&;
};

// A whole number from 0 up or a text.
struct IntOrString {
  std::variant<std::uint64_t, std::string> value;

  bool operator==(const IntOrString&) const = default;
  // The text itself, or the number's decimal digits.
  std::string into_string() &&;
};

// One boolean setting: a boolean, or a text read by parse_bool.
using BoolOrString = std::variant<bool, std::string>;

// A map of scalars, or docker's list of KEY=VALUE texts.
using MapOrList = std::variant<std::map<std::string, Scalar>, std::vector<std::string>>;

// A command: one shell line, or an argument vector.
using Command = std::variant<std::string, std::vector<Scalar>>;

// A top-level secret named as one environment value.
struct EnvSecret {
  std::string secret;
  std::optional<spec::secret::OnChange> on_change;
  std::optional<spec::secret::SecretAs> as;
  bool operator==(const EnvSecret&) const = default;
};

// One value of an environment map: a scalar or a secret.
using EnvValue = std::variant<Scalar, EnvSecret>;

// An environment: a map of values, or docker's list of KEY=VALUE texts.
using EnvMapOrList = std::variant<std::map<std::string, EnvValue>, std::vector<std::string>>;

// The shortest positional text of a double that reads back as the same
// value ("1", "0.5", "-0", "inf", "NaN").
std::string float_text(double d);

// One port number of the short port syntax (1..65535, an optional '+',
// blanks around). Throws an Invalid error naming the canonical port text,
// the field and the whole range text.
std::uint16_t port_number(std::string_view piece, std::string_view canonical, std::string_view field,
                          std::string_view range_text);

// The list form of a map-or-list: one KEY=VALUE item (split at its first
// '='), or for an item without '=' the answer of the caller's rule: a pair,
// or the message that ends the reading.
using ItemRule = std::expected<std::pair<std::string, std::string>, std::string> (*)(const std::string& item);
std::expected<std::pair<std::string, std::string>, std::string> label_item(const std::string& item);
std::expected<std::pair<std::string, std::string>, std::string> env_item(const std::string& item);

// Pairs ordered by key, the last of equal keys winning; an item the rule
// refuses ends the conversion with its message.
std::expected<std::map<std::string, std::string>, std::string> list_to_map(
    const std::vector<std::string>& items, ItemRule rule);

}  // namespace kyv_core::flex
