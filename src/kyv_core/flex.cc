/*
 * Turns the loose spellings found in configuration into typed values: durations, booleans, command
 * lines, ports and KEY=VALUE lists. The text parsers mostly hand back an error string or nothing,
 * so that the caller can say where the bad text stood; port_number throws instead. The field
 * readers work in two steps: a record codec picks a shape from the node, then a parser or
 * conversion reduces that shape to the final value, with failures reported through the Reader.
 * Each shape's codec has a read, a write and a schema side, and these must be changed together.
 */
#include "kyv_core/flex.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/record/message.h"
#include "kyv_core/text.h"

namespace kyv_core::flex {

namespace {

// The code point of the UTF-8 sequence at s[i] and its length; an invalid
// byte counts as one character that is no white space.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // The lead byte tells how many continuation bytes follow. A stray continuation byte (0x80 to
  // 0xBF) or anything from 0xF8 up gives 0 and is treated as invalid.
  std::size_t need = c >= 0xF8 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (need == 0) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte. For E2 80 83, need is 2 and the mask 0x0F,
  // so cp starts at 2, becomes 0x80 and ends as 0x2003.
  char32_t cp = c & (0x3F >> need);
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence that is cut off or broken uses up one byte only, so scanning resumes at the very
    // next byte and no valid character after it is swallowed.
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, need + 1};
}

// The code points with Unicode's White_Space property. U+FFFD, which decode returns for bad bytes,
// is not among them, so trimming stops at such bytes.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Seconds as a double turned into whole seconds and nanoseconds, the
// fraction rounded to the nearest nanosecond with ties to even, computed
// exactly from the double's bits.
std::optional<Duration> to_duration(double x) {
  // Written as !(x >= 0) so that NaN is refused along with negative values. The upper bound is
  // 2^64, the first value that secs cannot hold; infinity fails there too.
  if (!(x >= 0) || x >= 18446744073709551616.0) return std::nullopt;
  if (x == 0) return Duration{};
  int exp = 0;
  double frac = std::frexp(x, &exp);  // x = frac * 2^exp, frac in [0.5, 1)
  // A double has at most 53 significant bits, so scaling by 2^53 gives a whole number and the cast
  // loses nothing.
  auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  int e = exp - 53;  // x = mant * 2^e
  Duration d;
  if (e >= 0) {
    d.secs = mant << e;  // below 2^64 by the check above
    return d;
  }
  int k = -e;
  // Shifting a 64-bit value by 64 or more is undefined. As mant is below 2^53, the whole part is 0
  // in that case anyway.
  std::uint64_t whole = k >= 64 ? 0 : mant >> k;
  std::uint64_t rest = k >= 64 ? mant : mant - (whole << k);
  // rest is below 2^53 and the factor below 2^30, so the product stays under 2^83 and fits in 128
  // bits. For x = 1.5, k is 52, whole is 1 and rest is 2^51, which ends as 500000000 nanoseconds.
  unsigned __int128 num = static_cast<unsigned __int128>(rest) * 1'000'000'000u;
  std::uint64_t nanos = 0;
  // From k = 127 on, num is far below half of 2^k and rounds to 0; skipping the block also keeps
  // the 128-bit shifts in range.
  if (k < 127) {
    unsigned __int128 one = 1;
    unsigned __int128 q = num >> k;
    unsigned __int128 r = num & ((one << k) - 1);
    unsigned __int128 half = one << (k - 1);
    // r is the exact remainder, so a tie is recognised with certainty, and it rounds up only when
    // q is odd.
    if (r > half || (r == half && (q & 1))) ++q;
    nanos = static_cast<std::uint64_t>(q);
  }
  // Rounding can fill a whole second: 0.9999999999 gives 1000000000 nanoseconds, which must carry
  // over into 1 s and 0 ns to keep nanos below a second.
  if (nanos >= 1'000'000'000u) {
    nanos -= 1'000'000'000u;
    if (whole == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++whole;
  }
  d.secs = whole;
  d.nanos = static_cast<std::uint32_t>(nanos);
  return d;
}

}  // namespace

std::chrono::nanoseconds Duration::to_nanos() const {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // Saturates instead of overflowing. The largest secs that passes is 9223372036; at that value
  // the check further down still caps anything above 854775807 nanoseconds.
  if (secs > static_cast<std::uint64_t>(max / 1'000'000'000)) return std::chrono::nanoseconds(max);
  auto n = static_cast<std::int64_t>(secs) * 1'000'000'000;
  if (n > max - nanos) return std::chrono::nanoseconds(max);
  return std::chrono::nanoseconds(n + nanos);
}

// Returns a view into the argument, so the result lives no longer than the text passed in.
std::string_view trim_white(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [c, n] = decode(s, i);
    if (!is_white(c)) break;
    i += n;
  }
  s.remove_prefix(i);
  // From the back: step over whole sequences by finding their lead byte.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    auto [c, n] = decode(s, start);
    // The sequence has to end exactly at the end of s. With "a" followed by a stray 0x80, the
    // search lands on "a", whose length 1 leaves a byte over, so trimming stops there.
    if (start + n != s.size() || !is_white(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Reads one number and one optional unit: "1.5h" is 5400 s, "90" is 90 s and "5 m" is 300 s. Signs
// and exponents are not accepted, and neither are compound forms: in "1h30m" the unit would be
// "h30m", which is refused. Messages quote the trimmed text.
std::expected<Duration, std::string> parse_duration(std::string_view text) {
  std::string_view t = trim_white(text);
  std::size_t n = 0;
  while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.')) ++n;
  std::string_view num = t.substr(0, n);
  std::string_view unit = n == t.size() ? std::string_view("s") : t.substr(n);
  if (n != t.size()) {
    // Only leading white space is removed from the unit.
    std::size_t i = 0;
    while (i < unit.size()) {
      auto [c, len] = decode(unit, i);
      if (!is_white(c)) break;
      i += len;
    }
    unit.remove_prefix(i);
  }
  auto bad_number = [&] {
    return std::unexpected(fmt::format("invalid duration {} (use e.g. 90s, 5m, 1h)", text::quote(t)));
  };
  std::size_t dots = std::count(num.begin(), num.end(), '.');
  // The second test catches both an empty number and a lone ".", where there are as many dots as
  // characters. "5." and ".5" get through.
  if (dots > 1 || num.size() == dots) return bad_number();
  double value = 0;
  auto res = std::from_chars(num.data(), num.data() + num.size(), value, std::chars_format::fixed);
  if (res.ptr != num.data() + num.size()) return bad_number();
  // from_chars leaves value untouched when the number is out of range, so a substitute is chosen
  // here. HUGE_VAL is later refused by to_duration as too long, while 0.0 becomes a zero duration.
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow when a non-zero digit stands before the point, else a value
    // too small to matter.
    std::string_view whole = num.substr(0, num.find('.'));
    value = whole.find_first_not_of('0') != std::string_view::npos ? HUGE_VAL : 0.0;
  } else if (res.ec != std::errc()) {
    return bad_number();
  }
  double mult = 0;
  // Milliseconds are divided by 1000 rather than multiplied by 0.001, since 0.001 has no exact
  // double and would add a rounding error of its own. "1500ms" gives exactly 1.5.
  bool divide = false;
  if (unit == "ms") {
    divide = true;
  } else if (unit == "s" || unit == "sec" || unit == "secs") {
    mult = 1;
  } else if (unit == "m" || unit == "min" || unit == "mins") {
    mult = 60;
  } else if (unit == "h") {
    mult = 3600;
  } else if (unit == "d") {
    mult = 86400;
  } else {
    return std::unexpected(fmt::format("invalid duration unit in {} (ms, s, m, h, d)", text::quote(t)));
  }
  double secs = divide ? value / 1000 : value * mult;
  auto d = to_duration(secs);
  // The value cannot be negative or NaN at this point, so the only reason left for a failure is
  // its size.
  if (!d) return std::unexpected(fmt::format("invalid duration {} (too long)", text::quote(t)));
  return *d;
}

// Empty or all-white text counts as false. Unknown words give nothing rather than a default, which
// lets BoolField::read report the text it was given.
std::optional<bool> parse_bool(std::string_view raw) {
  std::string t = text::to_lower_ascii(trim_white(raw));
  if (t.empty() || t == "0" || t == "false" || t == "no" || t == "off") return false;
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  return std::nullopt;
}

// Splits as a shell would, but expands no variables or patterns. Quoted and bare pieces that touch
// form one word: a"b c"'d' gives the single word ab cd.
std::expected<std::vector<std::string>, std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word at all: a '' b gives three words, because the closing quote
  // sets begun even though nothing was appended.
  bool begun = false;
  auto unterminated = [&](char q) {
    return std::unexpected(fmt::format("unterminated {} in {}", q, text::quote(s)));
  };
  std::size_t i = 0;
  auto next = [&](std::size_t at) { return decode(s, at); };
  while (i < s.size()) {
    auto [c, n] = next(i);
    if (is_white(c)) {
      if (begun) {
        words.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word
        // starts.
        word.clear();
        begun = false;
      }
      i += n;
    } else if (c == '\'') {
      std::size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return unterminated('\'');
      // Everything between single quotes is taken literally, backslashes included, so the next
      // single quote is always the closing one.
      word.append(s.substr(i + 1, close - i - 1));
      begun = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return unterminated('"');
        char ch = s[i];
        if (ch == '"') {
          ++i;
          break;
        }
        if (ch == '\\') {
          if (i + 1 >= s.size()) return unterminated('"');
          char e = s[i + 1];
          // Inside double quotes a backslash escapes only these four characters. Before a newline
          // both vanish; before anything else the backslash is kept, so "\n" written as two
          // characters stays two characters.
          if (e == '"' || e == '$' || e == '`' || e == '\\') {
            word += e;
          } else if (e != '\n') {
            word += '\\';
            word += e;
          }
          i += 2;
          continue;
        }
        // Going byte by byte is enough here: in UTF-8 the bytes of a longer character are all 0x80
        // or above and cannot be mistaken for a quote or backslash.
        word += ch;
        ++i;
      }
      begun = true;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::unexpected(fmt::format("trailing \\ in {}", text::quote(s)));
      auto [e, en] = next(i + 1);
      // Outside quotes the backslash takes the whole next character, however many bytes it has,
      // and drops itself. A backslash before a newline adds nothing to the word.
      if (e != '\n') word.append(s.substr(i + 1, en));
      begun = true;
      i += 1 + en;
    } else {
      word.append(s.substr(i, n));
      begun = true;
      i += n;
    }
  }
  if (begun) words.push_back(std::move(word));
  // Blank input ends here, whereas '' passes as one empty word.
  if (words.empty()) return std::unexpected(std::string("command is empty"));
  return words;
}

// Works on a copy, because the rvalue overload moves the string out of the value it is called on.
std::string Scalar::into_string() const& { return Scalar(*this).into_string(); }

std::string Scalar::into_string() && {
  struct V {
    std::string operator()(std::string& s) const { return std::move(s); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return record::node::format_double(d, false); }
  };
  return std::visit(V{}, value);
}

std::string IntOrString::into_string() && {
  if (auto* n = std::get_if<std::uint64_t>(&value)) return std::to_string(*n);
  return std::move(std::get<std::string>(value));
}

// Only piece is parsed; canonical, field and range_text serve the error message. Accepts 1 to
// 65535 with white space around it and one leading plus sign.
std::uint16_t port_number(std::string_view piece, std::string_view canonical, std::string_view field,
                          std::string_view range_text) {
  std::string_view t = trim_white(piece);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint32_t v = 0;
  bool ok = !t.empty();
  for (char c : t) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Stopping at once keeps v from overflowing on long input: before each step it is at most
    // 65535, so the next value is at most 655359.
    if (v > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok || v == 0) {
    throw error::Error::invalid(fmt::format("port {}: {} {} is not a port or range", text::quote(canonical), field,
                                            text::quote(range_text)));
  }
  return static_cast<std::uint16_t>(v);
}

// The rule for a label without "=": the whole item is the key and its value is empty. list_to_map
// calls such a rule only for items that lack the sign.
std::expected<std::pair<std::string, std::string>, std::string> label_item(const std::string& item) {
  return std::pair<std::string, std::string>(item, std::string());
}

// Unlike a label, a variable without a value is refused, and the message shows the form to write.
std::expected<std::pair<std::string, std::string>, std::string> env_item(const std::string& item) {
  return std::unexpected(
      fmt::format("environment entry {} has no value: write {}=VALUE", text::quote(item), item));
}

std::expected<std::map<std::string, std::string>, std::string> list_to_map(
    const std::vector<std::string>& items, ItemRule rule) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(items.size());
  for (const auto& item : items) {
    // Splits at the first "=" only, so "A=b=c" gives A the value "b=c" and "A=" gives it an empty
    // one.
    auto eq = item.find('=');
    if (eq != std::string::npos) {
      pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      continue;
    }
    auto p = rule(item);
    // One refused item fails the whole list; no partial map is returned.
    if (!p) return std::unexpected(std::move(p.error()));
    pairs.push_back(std::move(*p));
  }
  // Later pairs replace earlier ones with the same key.
  std::map<std::string, std::string> out;
  for (auto& [k, v] : pairs) out.insert_or_assign(std::move(k), std::move(v));
  return out;
}

// ---- the secret form of an environment value ----

const record::Table<EnvSecret>& EnvSecret::table() {
  using record::field;
  // Built once, on first use, and shared by the EnvValue codec for reading, writing and the
  // schema.
  static const record::Table<EnvSecret> t(
      "EnvSecret",
      {
          field("secret", &EnvSecret::secret).require().describe("A top-level secret's key."),
          field("on_change", &EnvSecret::on_change)
              .describe("What a new version of the secret does to this service (overrides\n"
                        "the top-level secret's `on_change`).")
              .schema_default(nullptr),
          field("as", &EnvSecret::as)
              .describe("`env` (default): the variable holds the value. `file`: the value\n"
                        "is `/run/secrets/NAME` and `KEY_FILE` holds that path, so it is\n"
                        "never instance config.")
              .schema_default(nullptr),
      });
  return t;
}

// ---- field readers ----

namespace {

using record::Codec;
using record::Json;
using record::Node;
using record::Reader;
using record::Schema;

Json string_map_schema(Schema& s) {
  return Json{{"type", "object"}, {"additionalProperties", Codec<Scalar>::schema(s)}};
}

std::map<std::string, std::string> scalar_texts(const std::map<std::string, Scalar>& m) {
  std::map<std::string, std::string> out;
  // The source map is already sorted, so each new key belongs at the end and the hint spares a
  // search.
  for (const auto& [k, v] : m) out.emplace_hint(out.end(), k, v.into_string());
  return out;
}

}  // namespace

// Takes a real boolean as it is and passes text to parse_bool, so a quoted "yes" works too. No
// value is returned after r.fail, so that call must not come back.
bool BoolField::read(const Node& n, Reader& r) const {
  auto v = Codec<BoolOrString>::read(n, r);
  if (auto* b = std::get_if<bool>(&v.value)) return *b;
  const auto& t = std::get<std::string>(v.value);
  if (auto b = parse_bool(t)) return *b;
  r.fail(n, fmt::format("expected a boolean, got {}", record::message::quoted(t)));
}

Json BoolField::schema(Schema& s) const { return Codec<BoolOrString>::schema(s); }

// Accepts a string or a non-negative integer, and 8080 and "8080" give the same text. Booleans,
// fractions and negative numbers are refused by the IntOrString codec.
std::string StringField::read(const Node& n, Reader& r) const { return Codec<IntOrString>::read(n, r).into_string(); }

Json StringField::schema(Schema& s) const { return Codec<IntOrString>::schema(s); }

std::optional<std::string> OptStringField::read(const Node& n, Reader& r) const { return string.read(n, r); }

Node OptStringField::write(const std::optional<std::string>& v) const {
  return v ? Node::string(*v) : Node::null();
}

Json OptStringField::schema(Schema& s) const { return Schema::nullable(Codec<IntOrString>::schema(s)); }

std::optional<std::string> OptStringOrNullField::read(const Node& n, Reader& r) const {
  // Null means unset here and has to be caught before the string reader sees it;
  // OptStringField::read passes the node on without this check.
  if (r.is_null(n)) return std::nullopt;
  return string.read(n, r);
}

// A null node is an empty map in YAML only; in other input it fails like any node that is no map.
// Values may be any scalar and are stored as text, so a port of 80 becomes "80".
std::map<std::string, std::string> StringMapField::read(const Node& n, Reader& r) const {
  std::map<std::string, std::string> out;
  if (r.yaml() && n.is_null()) return out;  // a key written without value
  if (!n.is_map()) r.invalid_type(n, "a map");
  for (const auto& e : n.entries) {
    const std::string& k = r.key_text(e.key, "a string");
    // Held in a variable so that it lasts until the value below has been read; as a temporary it
    // would end on this line.
    auto scope = r.key(k);
    out.insert_or_assign(k, Codec<Scalar>::read(e.value, r).into_string());
  }
  return out;
}

Node StringMapField::write(const std::map<std::string, std::string>& m) const {
  return Codec<std::map<std::string, std::string>>::write(m);
}

Json StringMapField::schema(Schema& s) const { return string_map_schema(s); }

std::map<std::string, std::map<std::string, std::string>> StringMapMapField::read(const Node& n, Reader& r) const {
  std::map<std::string, std::map<std::string, std::string>> out;
  if (r.yaml() && n.is_null()) return out;
  if (!n.is_map()) r.invalid_type(n, "a map");
  for (const auto& e : n.entries) {
    const std::string& k = r.key_text(e.key, "a string");
    auto scope = r.key(k);
    // A key that appears twice keeps its last inner map; the two are not merged.
    out.insert_or_assign(k, string_map.read(e.value, r));
  }
  return out;
}

Node StringMapMapField::write(const std::map<std::string, std::map<std::string, std::string>>& m) const {
  return Codec<std::map<std::string, std::map<std::string, std::string>>>::write(m);
}

Json StringMapMapField::schema(Schema& s) const {
  return Json{{"type", "object"}, {"additionalProperties", string_map_schema(s)}};
}

// Brings both spellings to one result: the map {A: 1} and the list ["A=1"] each give A the text
// "1". The rule matters for the list form only, as a map entry has its value beside it.
std::map<std::string, std::string> map_or_list(const Node& n, Reader& r, ItemRule rule) {
  auto v = Codec<MapOrList>::read(n, r);
  if (auto* m = std::get_if<std::map<std::string, Scalar>>(&v.value)) return scalar_texts(*m);
  auto out = list_to_map(std::get<std::vector<std::string>>(v.value), rule);
  if (!out) r.fail(n, std::move(out.error()));
  return std::move(*out);
}

Json StringMapOrListField::schema(Schema& s) const { return Codec<MapOrList>::schema(s); }

// A string goes through split_words and may fail on quoting or emptiness. A list is taken item by
// item without splitting, so [echo, "a b", 5] keeps "a b" whole and turns 5 into "5".
std::optional<std::vector<std::string>> OptCommandField::read(const Node& n, Reader& r) const {
  auto v = Codec<Command>::read(n, r);
  if (auto* line = std::get_if<std::string>(&v.value)) {
    auto words = split_words(*line);
    if (!words) r.fail(n, std::move(words.error()));
    return std::move(*words);
  }
  std::vector<std::string> out;
  for (auto& item : std::get<std::vector<Scalar>>(v.value)) out.push_back(std::move(item).into_string());
  return out;
}

// The value is already split by now, so it is written as a list even if it was read from a string.
Node OptCommandField::write(const std::optional<std::vector<std::string>>& v) const {
  return v ? Codec<std::vector<std::string>>::write(*v) : Node::null();
}

Json OptCommandField::schema(Schema& s) const { return Schema::nullable(Codec<Command>::schema(s)); }

}  // namespace kyv_core::flex

// ---- the shapes' codecs ----

namespace kyv_core::record {

namespace {

// The forms of a definition, titled with their variant names when the
// schema asks for titles.
Json forms(const Schema& s, std::vector<std::pair<const char*, Json>> variants) {
  Json any = Json::array();
  for (auto& [title, schema] : variants) {
    if (s.titles) {
      // The object is rebuilt so that the title goes in first. The variant's own keys follow, and
      // a "title" among them would replace this one.
      Json t{{"title", title}};
      for (auto it = schema.begin(); it != schema.end(); ++it) t[it.key()] = it.value();
      schema = std::move(t);
    }
    any.push_back(std::move(schema));
  }
  return any;
}

Json described(const char* description, Json any) {
  Json d = Json::object();
  // A null description leaves the member out altogether, as IntOrString and BoolOrString want.
  if (description) d["description"] = description;
  d["anyOf"] = std::move(any);
  return d;
}

Json string_list() { return Json{{"type", "array"}, {"items", Json{{"type", "string"}}}}; }

}  // namespace

flex::Scalar Codec<flex::Scalar>::read(const Node& n, Reader& r) {
  switch (n.kind) {
    case Kind::String: return flex::Scalar{n.text};
    case Kind::Bool: return flex::Scalar{n.boolean};
    case Kind::Int:
      // Negative integers are held in sint and the others in uint. Those above 9223372036854775807
      // do not fit the signed alternative and are kept as a double, which may lose low digits.
      if (n.negative) return flex::Scalar{n.sint};
      if (n.uint <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return flex::Scalar{static_cast<std::int64_t>(n.uint)};
      }
      return flex::Scalar{static_cast<double>(n.uint)};
    case Kind::Float: return flex::Scalar{n.real};
    default: r.fail(n, message::untagged("Scalar"));
  }
}

Node Codec<flex::Scalar>::write(const flex::Scalar& v) {
  struct W {
    Node operator()(const std::string& s) const { return Node::string(s); }
    Node operator()(bool b) const { return Node::boolean_value(b); }
    Node operator()(std::int64_t i) const { return Node::signed_value(i); }
    Node operator()(double d) const { return Node::float_value(d); }
  };
  return std::visit(W{}, v.value);
}

Json Codec<flex::Scalar>::schema(Schema& s) {
  return s.ref("Scalar", [](Schema& s2) {
    return described("A scalar (string, number or boolean) read as a string.",
                     forms(s2, {{"String", Json{{"type", "string"}}},
                                {"Bool", Json{{"type", "boolean"}}},
                                {"Int", Json{{"type", "integer"}, {"format", "int64"}}},
                                {"Float", Json{{"type", "number"}, {"format", "double"}}}}));
  });
}

flex::IntOrString Codec<flex::IntOrString>::read(const Node& n, Reader& r) {
  // A negative integer matches neither form: -1 fails, while the quoted "-1" passes as a string.
  if (n.kind == Kind::Int && !n.negative) return flex::IntOrString{n.uint};
  if (n.is_string()) return flex::IntOrString{n.text};
  r.fail(n, message::untagged("IntOrString"));
}

Node Codec<flex::IntOrString>::write(const flex::IntOrString& v) {
  // An integer is written back as an integer, not as text, so the form survives a round trip.
  if (auto* u = std::get_if<std::uint64_t>(&v.value)) return Node::unsigned_value(*u);
  return Node::string(std::get<std::string>(v.value));
}

Json Codec<flex::IntOrString>::schema(Schema& s) {
  return s.ref("IntOrString", [](Schema& s2) {
    // The minimum of 0 states in the schema what read enforces by refusing negative integers.
    return described(nullptr, forms(s2, {{"Int", Json{{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}}},
                                         {"String", Json{{"type", "string"}}}}));
  });
}

flex::BoolOrString Codec<flex::BoolOrString>::read(const Node& n, Reader& r) {
  if (n.kind == Kind::Bool) return flex::BoolOrString{n.boolean};
  // The text is not checked here; whether it names a boolean is decided in BoolField::read.
  if (n.is_string()) return flex::BoolOrString{n.text};
  r.fail(n, message::untagged("BoolOrString"));
}

Node Codec<flex::BoolOrString>::write(const flex::BoolOrString& v) {
  if (auto* b = std::get_if<bool>(&v.value)) return Node::boolean_value(*b);
  return Node::string(std::get<std::string>(v.value));
}

Json Codec<flex::BoolOrString>::schema(Schema& s) {
  return s.ref("BoolOrString", [](Schema& s2) {
    return described(nullptr, forms(s2, {{"Bool", Json{{"type", "boolean"}}}, {"String", Json{{"type", "string"}}}}));
  });
}

flex::MapOrList Codec<flex::MapOrList>::read(const Node& n, Reader& r) {
  return untagged<flex::MapOrList>(
      n, r, "MapOrList",
      [](const Node& v, Reader& in) {
        // Refuses other kinds up front, before the map codec is asked to read them.
        if (!v.is_map()) in.invalid_type(v, "a map");
        // Scalars keep their own type at this stage; map_or_list turns them into text later.
        return flex::MapOrList{Codec<std::map<std::string, flex::Scalar>>::read(v, in)};
      },
      [](const Node& v, Reader& in) { return flex::MapOrList{Codec<std::vector<std::string>>::read(v, in)}; });
}

Node Codec<flex::MapOrList>::write(const flex::MapOrList& v) {
  if (auto* m = std::get_if<std::map<std::string, flex::Scalar>>(&v.value)) {
    return Codec<std::map<std::string, flex::Scalar>>::write(*m);
  }
  return Codec<std::vector<std::string>>::write(std::get<std::vector<std::string>>(v.value));
}

Json Codec<flex::MapOrList>::schema(Schema& s) {
  return s.ref("MapOrList", [](Schema& s2) {
    Json map{{"type", "object"}, {"additionalProperties", Codec<flex::Scalar>::schema(s2)}};
    return described("A map, or docker's list of `KEY=VALUE` strings.",
                     forms(s2, {{"Map", std::move(map)}, {"List", string_list()}}));
  });
}

flex::Command Codec<flex::Command>::read(const Node& n, Reader& r) {
  return untagged<flex::Command>(
      n, r, "Command", [](const Node& v, Reader& in) { return flex::Command{Codec<std::string>::read(v, in)}; },
      [](const Node& v, Reader& in) {
        if (!v.is_seq()) in.invalid_type(v, "a sequence");
        return flex::Command{Codec<std::vector<flex::Scalar>>::read(v, in)};
      });
}

Node Codec<flex::Command>::write(const flex::Command& v) {
  // The line is written as it was given, with its quoting intact. Splitting happens only in
  // OptCommandField.
  if (auto* line = std::get_if<std::string>(&v.value)) return Node::string(*line);
  return Codec<std::vector<flex::Scalar>>::write(std::get<std::vector<flex::Scalar>>(v.value));
}

Json Codec<flex::Command>::schema(Schema& s) {
  return s.ref("Command", [](Schema& s2) {
    Json argv{{"type", "array"}, {"items", Codec<flex::Scalar>::schema(s2)}};
    return described("A command: argv, or a string split the way a shell splits words.",
                     forms(s2, {{"String", Json{{"type", "string"}}}, {"Argv", std::move(argv)}}));
  });
}

flex::EnvValue Codec<flex::EnvValue>::read(const Node& n, Reader& r) {
  // The two forms cannot both fit: the Scalar codec takes strings, booleans and numbers, and the
  // secret form takes mappings only.
  return untagged<flex::EnvValue>(
      n, r, "EnvValue", [](const Node& v, Reader& in) { return flex::EnvValue{Codec<flex::Scalar>::read(v, in)}; },
      [](const Node& v, Reader& in) {
        // Only a mapping names a secret; the array form of records does not apply.
        if (!v.is_map()) in.invalid_type(v, "struct EnvSecret");
        return flex::EnvValue{flex::EnvSecret::table().read(v, in)};
      });
}

Node Codec<flex::EnvValue>::write(const flex::EnvValue& v) {
  if (auto* sc = std::get_if<flex::Scalar>(&v.value)) return Codec<flex::Scalar>::write(*sc);
  return flex::EnvSecret::table().write(std::get<flex::EnvSecret>(v.value));
}

Json Codec<flex::EnvValue>::schema(Schema& s) {
  return s.ref("EnvValue", [](Schema& s2) {
    Json scalar = Codec<flex::Scalar>::schema(s2);
    // The secret's schema comes from the same table that read and write use, so a field added
    // there shows up in all three.
    Json secret = flex::EnvSecret::table().definition(s2);
    return described(
        "One `environment` value: a scalar, or a top-level secret delivered as the\n"
        "variable (or, `as: file`, as a file whose path is `KEY_FILE`).",
        forms(s2, {{"Scalar", std::move(scalar)}, {"Secret", std::move(secret)}}));
  });
}

flex::EnvMapOrList Codec<flex::EnvMapOrList>::read(const Node& n, Reader& r) {
  return untagged<flex::EnvMapOrList>(
      n, r, "EnvMapOrList",
      [](const Node& v, Reader& in) {
        if (!v.is_map()) in.invalid_type(v, "a map");
        return flex::EnvMapOrList{Codec<std::map<std::string, flex::EnvValue>>::read(v, in)};
      },
      [](const Node& v, Reader& in) { return flex::EnvMapOrList{Codec<std::vector<std::string>>::read(v, in)}; });
}

// Writes whichever form is held: a map value goes through the EnvValue codec and so may come out
// as a scalar or as a secret's mapping.
Node Codec<flex::EnvMapOrList>::write(const flex::EnvMapOrList& v) {
  if (auto* m = std::get_if<std::map<std::string, flex::EnvValue>>(&v.value)) {
    return Codec<std::map<std::string, flex::EnvValue>>::write(*m);
  }
  return Codec<std::vector<std::string>>::write(std::get<std::vector<std::string>>(v.value));
}

Json Codec<flex::EnvMapOrList>::schema(Schema& s) {
  return s.ref("EnvMapOrList", [](Schema& s2) {
    Json map{{"type", "object"}, {"additionalProperties", Codec<flex::EnvValue>::schema(s2)}};
    return described(
        "An environment: a map (a value may be `{secret: NAME}`), or docker's\n"
        "list of `KEY=VALUE` strings.",
        forms(s2, {{"Map", std::move(map)}, {"List", string_list()}}));
  });
}

}  // namespace kyv_core::record
