// A small CBOR reader (RFC 8949) for what WebAuthn sends: integers, byte
// and text strings, arrays, maps, tags (dropped), the simple values false,
// true, null and undefined, and floats (skipped). Everything else is
// refused. Lengths are checked before every read and every reservation, and
// nesting is bounded, so hostile input costs at most memory proportional to
// its own size.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kyv_server::auth::cbor {

struct Value;

struct Unsigned {
  std::uint64_t v = 0;
};
// The raw argument n; the value is -1-n.
struct Negative {
  std::uint64_t n = 0;
};
struct Bytes {
  std::string v;
};
struct Text {
  std::string v;
};
struct Array {
  std::vector<Value> items;
};
struct Map {
  // Defined where Value is complete: clang would define them inline while
  // it still builds Value's variant, where a pair of Values is incomplete.
  Map();
  Map(const Map&);
  Map(Map&&) noexcept;
  Map& operator=(const Map&);
  Map& operator=(Map&&) noexcept;
  ~Map();
  std::vector<std::pair<Value, Value>> pairs;
};
struct Bool {
  bool v = false;
};
struct Null {};
struct Undefined {};
struct Float {};

struct Value {
  std::variant<Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null, Undefined, Float> v;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  // The value under an integer key of a map, first match in input order;
  // nothing on anything but a map.
  const Value* get_int(std::int64_t key) const;
  // The value under the first text key equal to `key`.
  const Value* get_text(std::string_view key) const;
  // An integer item as a signed 64-bit number, when it fits.
  std::optional<std::int64_t> as_int() const;
};

// The top item is at depth 0; at most this many levels under it.
inline constexpr std::size_t kMaxDepth = 16;

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : in_(bytes) {}
  std::expected<Value, std::string> item(std::size_t depth);
  std::expected<std::string_view, std::string> take(std::uint64_t n);
  // An item count against the bytes left, each item needing at least `per`.
  std::expected<void, std::string> count(std::uint64_t n, std::uint64_t per);
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return in_.size() - pos_; }

 private:
  std::expected<std::uint64_t, std::string> argument(std::uint8_t info);
  std::string_view in_;
  std::size_t pos_ = 0;
};

// Exactly one item filling all of `bytes`.
std::expected<Value, std::string> decode_all(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s);

}  // namespace kyv_server::auth::cbor
