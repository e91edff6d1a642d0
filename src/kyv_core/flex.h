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

#include "kyv_core/record.h"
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

// One port number of the short port syntax (1..65535, an optional '+',
// blanks around). Throws an Invalid error naming the canonical port text,
// the field and the whole range text.
std::uint16_t port_number(std::string_view piece, std::string_view canonical, std::string_view field,
                          std::string_view range_text);

// What a list item without '=' becomes in a map-or-list: a key and a value,
// or the message that ends the reading. Items with '=' are split at the
// first one.
using ItemRule = std::expected<std::pair<std::string, std::string>, std::string> (*)(const std::string& item);
std::expected<std::pair<std::string, std::string>, std::string> label_item(const std::string& item);
std::expected<std::pair<std::string, std::string>, std::string> env_item(const std::string& item);

// Pairs ordered by key, the last of equal keys winning; an item the rule
// refuses ends the conversion with its message.
std::expected<std::map<std::string, std::string>, std::string> list_to_map(
    const std::vector<std::string>& items, ItemRule rule);

// ---- shapes: values that may take several forms ----
//
// Each is read by trying its forms, in the order listed, on the value held
// whole; the first that reads wins, and when none does the value is refused
// with "data did not match any variant of untagged enum {name}".

// A boolean, or a text (read by parse_bool).
struct BoolOrString {
  std::variant<bool, std::string> value;
  bool operator==(const BoolOrString&) const = default;
};

// A map from text to scalars, or docker's list of KEY=VALUE texts.
struct MapOrList {
  std::variant<std::map<std::string, Scalar>, std::vector<std::string>> value;
  bool operator==(const MapOrList&) const = default;
};

// One shell line, or an argument vector of scalars.
struct Command {
  std::variant<std::string, std::vector<Scalar>> value;
  bool operator==(const Command&) const = default;
};

// A top-level secret named as one environment value: `{secret: NAME}`
// with an optional change mode and delivery.
struct EnvSecret {
  std::string secret;
  std::optional<spec::secret::OnChange> on_change;
  std::optional<spec::secret::SecretAs> as;
  bool operator==(const EnvSecret&) const = default;
  static const record::Table<EnvSecret>& table();
};

// One value of an environment map: a scalar, or a secret.
struct EnvValue {
  std::variant<Scalar, EnvSecret> value;
  bool operator==(const EnvValue&) const = default;
};

// An environment: a map of values, or docker's list of KEY=VALUE texts.
struct EnvMapOrList {
  std::variant<std::map<std::string, EnvValue>, std::vector<std::string>> value;
  bool operator==(const EnvMapOrList&) const = default;
};

// ---- field readers ----
//
// Codec objects for `record::field`: each takes a key's value in whatever
// loose shape and returns the one normalised form the record stores, with
// the schema of the shape it accepts.

// A boolean, or a text that parse_bool reads: "expected a boolean, got {}".
struct BoolField {
  bool read(const record::Node& n, record::Reader& r) const;
  record::Node write(bool b) const { return record::Node::boolean_value(b); }
  record::Json schema(record::Schema& s) const;
};
inline constexpr BoolField bool_{};

// A text, or a whole number from 0 up as its decimal digits.
struct StringField {
  std::string read(const record::Node& n, record::Reader& r) const;
  record::Node write(const std::string& v) const { return record::Node::string(v); }
  record::Json schema(record::Schema& s) const;
};
inline constexpr StringField string{};

// As `string`, for an optional key: present whenever the key is written;
// null is refused.
struct OptStringField {
  std::optional<std::string> read(const record::Node& n, record::Reader& r) const;
  record::Node write(const std::optional<std::string>& v) const;
  record::Json schema(record::Schema& s) const;
};
inline constexpr OptStringField opt_string{};

// As `opt_string`, but null reads as absent.
struct OptStringOrNullField : OptStringField {
  std::optional<std::string> read(const record::Node& n, record::Reader& r) const;
};
inline constexpr OptStringOrNullField opt_string_or_null{};

// A map of scalars, each turned into text. A YAML null gives the empty
// map; elsewhere a value that is no map is refused as "a map".
struct StringMapField {
  std::map<std::string, std::string> read(const record::Node& n, record::Reader& r) const;
  record::Node write(const std::map<std::string, std::string>& m) const;
  record::Json schema(record::Schema& s) const;
};
inline constexpr StringMapField string_map{};

// A map of such maps.
struct StringMapMapField {
  std::map<std::string, std::map<std::string, std::string>> read(const record::Node& n, record::Reader& r) const;
  record::Node write(const std::map<std::string, std::map<std::string, std::string>>& m) const;
  record::Json schema(record::Schema& s) const;
};
inline constexpr StringMapMapField string_map_map{};

// The shared body of the map-or-list readers: a MapOrList as an ordered
// map of texts; `rule` answers for list items without '='.
std::map<std::string, std::string> map_or_list(const record::Node& n, record::Reader& r, ItemRule rule);

// A MapOrList; a list item without '=' is a key with the empty text.
struct StringMapOrListField {
  std::map<std::string, std::string> read(const record::Node& n, record::Reader& r) const {
    return map_or_list(n, r, label_item);
  }
  record::Node write(const std::map<std::string, std::string>& m) const { return string_map.write(m); }
  record::Json schema(record::Schema& s) const;
};
inline constexpr StringMapOrListField string_map_or_list{};

// A MapOrList; a list item without '=' is refused.
struct EnvMapOrListField : StringMapOrListField {
  std::map<std::string, std::string> read(const record::Node& n, record::Reader& r) const {
    return map_or_list(n, r, env_item);
  }
};
inline constexpr EnvMapOrListField env_map_or_list{};

// A Command as an argument vector: a shell line split by split_words, or
// each list item's text.
struct OptCommandField {
  std::optional<std::vector<std::string>> read(const record::Node& n, record::Reader& r) const;
  record::Node write(const std::optional<std::vector<std::string>>& v) const;
  record::Json schema(record::Schema& s) const;
};
inline constexpr OptCommandField opt_command{};

}  // namespace kyv_core::flex

// The shapes read, written and described wherever a record holds one.
namespace kyv_core::record {

#define KYV_FLEX_CODEC(T)                                 \
  template <>                                             \
  struct Codec<flex::T> {                                 \
    static flex::T read(const Node& n, Reader& r);        \
    static Node write(const flex::T& v);                  \
    static Json schema(Schema& s);                        \
  }
KYV_FLEX_CODEC(Scalar);
KYV_FLEX_CODEC(IntOrString);
KYV_FLEX_CODEC(BoolOrString);
KYV_FLEX_CODEC(MapOrList);
KYV_FLEX_CODEC(Command);
KYV_FLEX_CODEC(EnvValue);
KYV_FLEX_CODEC(EnvMapOrList);
#undef KYV_FLEX_CODEC

}  // namespace kyv_core::record
