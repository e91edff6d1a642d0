#include "kyv_server/auth/cbor.h"

#include <limits>

#include <fmt/format.h>

namespace kyv_server::auth::cbor {

namespace {

constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::unexpected<std::string> fail(std::string m) { return std::unexpected(std::move(m)); }

}  // namespace

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Map::Map() = default;
Map::Map(const Map&) = default;
Map::Map(Map&&) noexcept = default;
Map& Map::operator=(const Map&) = default;
Map& Map::operator=(Map&&) noexcept = default;
Map::~Map() = default;

const Value* Value::get_int(std::int64_t key) const {
  const auto* m = get<Map>();
  if (!m) return nullptr;
  for (const auto& [k, val] : m->pairs) {
    if (const auto* u = k.get<Unsigned>()) {
      if (u->v <= kMaxI64 && static_cast<std::int64_t>(u->v) == key) return &val;
    } else if (const auto* neg = k.get<Negative>()) {
      if (neg->n <= kMaxI64 && -1 - static_cast<std::int64_t>(neg->n) == key) return &val;
    }
  }
  return nullptr;
}

const Value* Value::get_text(std::string_view key) const {
  const auto* m = get<Map>();
  if (!m) return nullptr;
  for (const auto& [k, val] : m->pairs) {
    if (const auto* t = k.get<Text>(); t && t->v == key) return &val;
  }
  return nullptr;
}

std::optional<std::int64_t> Value::as_int() const {
  if (const auto* u = get<Unsigned>(); u && u->v <= kMaxI64) return static_cast<std::int64_t>(u->v);
  if (const auto* n = get<Negative>(); n && n->n <= kMaxI64) return -1 - static_cast<std::int64_t>(n->n);
  return std::nullopt;
}

std::expected<std::string_view, std::string> Decoder::take(std::uint64_t n) {
  if (n > left()) return fail("CBOR: length runs past the end of input");
  std::string_view out = in_.substr(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

std::expected<void, std::string> Decoder::count(std::uint64_t n, std::uint64_t per) {
  if (per != 0 && n > std::numeric_limits<std::uint64_t>::max() / per) {
    return fail("CBOR: item count runs past the end of input");
  }
  if (n * per > left()) return fail("CBOR: item count runs past the end of input");
  return {};
}

std::expected<std::uint64_t, std::string> Decoder::argument(std::uint8_t info) {
  if (info < 24) return info;
  if (info == 24) {
    if (left() < 1) return fail("CBOR: unexpected end of input");
    return static_cast<unsigned char>(in_[pos_++]);
  }
  if (info >= 25 && info <= 27) {
    auto b = take(std::size_t{1} << (info - 24));
    if (!b) return std::unexpected(b.error());
    std::uint64_t v = 0;
    for (char c : *b) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
  }
  if (info == 31) return fail("CBOR: indefinite lengths are not supported");
  return fail(fmt::format("CBOR: reserved additional info {}", info));
}

std::expected<Value, std::string> Decoder::item(std::size_t depth) {
  if (depth > kMaxDepth) return fail("CBOR: nested too deeply");
  if (left() == 0) return fail("CBOR: unexpected end of input");
  const auto initial = static_cast<unsigned char>(in_[pos_++]);
  const std::uint8_t major = initial >> 5;
  const std::uint8_t info = initial & 0x1F;
  if (major == 7) {
    switch (info) {
      case 20: return Value{Bool{false}};
      case 21: return Value{Bool{true}};
      case 22: return Value{Null{}};
      case 23: return Value{Undefined{}};
      case 25:
      case 26:
      case 27: {
        auto b = take(std::size_t{1} << (info - 24));
        if (!b) return std::unexpected(b.error());
        return Value{Float{}};
      }
      default: return fail(fmt::format("CBOR: unsupported simple value {}", info));
    }
  }
  auto arg = argument(info);
  if (!arg) return std::unexpected(arg.error());
  const std::uint64_t n = *arg;
  switch (major) {
    case 0: return Value{Unsigned{n}};
    case 1: return Value{Negative{n}};
    case 2:
    case 3: {
      auto b = take(n);
      if (!b) return std::unexpected(b.error());
      if (major == 2) return Value{Bytes{std::string(*b)}};
      if (!valid_utf8(*b)) return fail("CBOR: text is not UTF-8");
      return Value{Text{std::string(*b)}};
    }
    case 4: {
      if (auto c = count(n, 1); !c) return std::unexpected(c.error());
      Array a;
      a.items.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) {
        auto v = item(depth + 1);
        if (!v) return v;
        a.items.push_back(std::move(*v));
      }
      return Value{std::move(a)};
    }
    case 5: {
      if (auto c = count(n, 2); !c) return std::unexpected(c.error());
      Map m;
      m.pairs.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) {
        auto k = item(depth + 1);
        if (!k) return k;
        auto v = item(depth + 1);
        if (!v) return v;
        m.pairs.emplace_back(std::move(*k), std::move(*v));
      }
      return Value{std::move(m)};
    }
    default:  // a tag: the tagged item stands in its place
      return item(depth + 1);
  }
}

std::expected<Value, std::string> decode_all(std::string_view bytes) {
  Decoder d(bytes);
  auto v = d.item(0);
  if (!v) return v;
  if (d.left() != 0) return fail(fmt::format("{} trailing bytes after the CBOR item", d.left()));
  return v;
}

}  // namespace kyv_server::auth::cbor
