#include "kyv_core/json_parse.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "kyv_core/record/message.h"

namespace kyv_core::json_parse {

namespace {

using Json = nlohmann::json;
using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// The library's tree builder behind a count of depth and of values: the
// reader itself is not recursive, so refusing the 129th open bracket, or
// the value past the budget, or the element of a top-level array past its
// limit, here is all it takes.
class Builder {
 public:
  Builder(Json& root, std::size_t max_values, std::size_t max_elements, const StopAt* stop = nullptr)
      : dom_(root, true), max_values_(max_values), max_elements_(max_elements), stop_(stop) {}

  bool null() { return value() && dom_.null(); }
  bool boolean(bool v) { return value() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return value() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return value() && dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return value() && dom_.string(v); }
  bool binary(Json::binary_t& v) { return value() && dom_.binary(v); }
  bool key(Json::string_t& v) {
    if (stop_ && (*stop_)(depth_, v)) {
      stopped_ = true;
      return false;
    }
    return dom_.key(v);
  }
  bool start_object(std::size_t len) { return open(false) && dom_.start_object(len); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t len) { return open(true) && dom_.start_array(len); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

  bool too_deep() const { return too_deep_; }
  bool too_many() const { return too_many_; }
  bool too_long() const { return too_long_; }
  bool stopped() const { return stopped_; }

 private:
  bool value() {
    if (top_array_ && depth_ == 1 && ++elements_ > max_elements_) {
      too_long_ = true;
      return false;
    }
    if (++values_ <= max_values_) return true;
    too_many_ = true;
    return false;
  }
  bool open(bool array) {
    if (depth_ + 1 > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    if (!value()) return false;
    if (++depth_ == 1) top_array_ = array;
    return true;
  }

  DomParser dom_;
  std::size_t max_values_;
  std::size_t max_elements_;
  const StopAt* stop_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::size_t elements_ = 0;
  bool top_array_ = false;
  bool too_deep_ = false;
  bool too_many_ = false;
  bool too_long_ = false;
  bool stopped_ = false;
};

// Where the bracket that opens the level past the limit stands, as the
// library reports positions: bytes read (1-based), its line and column.
nlohmann::detail::position_t deep_position(std::string_view text) {
  nlohmann::detail::position_t pos;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    ++pos.chars_read_total;
    ++pos.chars_read_current_line;
    if (c == '\n') {
      ++pos.lines_read;
      pos.chars_read_current_line = 0;
    }
    if (in_string) {
      if (c == '\\') {
        ++i;
        ++pos.chars_read_total;
        ++pos.chars_read_current_line;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return pos;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return pos;
}

struct TooDeep {};

[[noreturn]] void throw_too_deep(std::string_view text) {
  throw Json::parse_error::create(101, deep_position(text), std::string(record::message::kRecursionLimit), nullptr);
}

struct Read {
  Json value;
  bool too_long = false;
  bool stopped = false;
};

// The library's reader, which words every fault. `asked` keys were offered
// to `stop` already (each answered no): they are not offered again.
Read library_read(std::string_view text, std::size_t max_elements, std::size_t max_values, const StopAt* stop,
                  std::size_t asked) {
  StopAt replay;
  if (stop && asked > 0) {
    replay = [stop, asked, seen = std::size_t{0}](std::size_t depth, const std::string& key) mutable {
      return ++seen > asked && (*stop)(depth, key);
    };
    stop = &replay;
  }
  Read out;
  Builder builder(out.value, max_values, max_elements, stop);
  const bool ok = Json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  if (ok) return out;
  // A read stopped where asked keeps what it built.
  out.stopped = builder.stopped();
  if (out.stopped) return out;
  // What was built so far goes before the answer is made.
  out.value = Json();
  if (builder.too_deep()) throw_too_deep(text);
  if (builder.too_many()) throw TooManyValues(max_values);
  out.too_long = builder.too_long();
  return out;
}

// Where a fast read ended when it did not read the whole text.
enum class Halt { None, Fault, TooDeep, TooMany, TooLong, Stopped };

// The first byte at or after `p` that ends a plain run of a string: a
// quote, a backslash, a control character or a byte of a multi-byte
// sequence; `end` when there is none.
const char* plain_run_end(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare: bytes from 0x80 up are below the space too.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    if (const int bits = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(bits));
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return p;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A reader of well-formed documents that builds the same tree as the
// library's reader under the same rules, without the library's copy of
// every character: plain runs of strings are found sixteen bytes at a time
// and copied whole. It reads the text in the library's order and takes
// nothing the library refuses; at anything it does not take (every fault,
// and an integer past 64 bits) it gives up, and the library reads the text
// again to word the fault or build the value.
class FastRead {
 public:
  FastRead(std::string_view text, std::size_t max_values, std::size_t max_elements, const StopAt* stop)
      : p_(text.data()), end_(text.data() + text.size()), max_values_(max_values), max_elements_(max_elements),
        stop_(stop) {}

  Halt run(Json& root) {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    if (!value(root, 0)) return halt_;
    skip_space();
    return p_ == end_ ? Halt::None : Halt::Fault;
  }
  // Keys offered to the stop so far.
  std::size_t asked() const { return asked_; }

 private:
  bool fail(Halt h) {
    halt_ = h;
    return false;
  }
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // One more value `depth` containers down: the batch's and the budget's
  // counts, in the library reader's order.
  bool count(std::size_t depth) {
    if (top_array_ && depth == 1 && ++elements_ > max_elements_) return fail(Halt::TooLong);
    if (++values_ > max_values_) return fail(Halt::TooMany);
    return true;
  }

  bool value(Json& into, std::size_t depth) {
    skip_space();
    if (p_ == end_) return fail(Halt::Fault);
    switch (*p_) {
      case '{':
        return object(into, depth);
      case '[':
        return array(into, depth);
      case '"': {
        ++p_;
        std::string s;
        if (!string(s) || !count(depth)) return false;
        into = std::move(s);
        return true;
      }
      case 't':
        return literal("true", 4, depth) && (into = true, true);
      case 'f':
        return literal("false", 5, depth) && (into = false, true);
      case 'n':
        return literal("null", 4, depth) && (into = nullptr, true);
      default:
        return number(into, depth);
    }
  }

  bool literal(const char* word, std::size_t n, std::size_t depth) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return fail(Halt::Fault);
    p_ += n;
    return count(depth);
  }

  bool open(bool array, std::size_t depth) {
    if (depth + 1 > kMaxDepth) return fail(Halt::TooDeep);
    if (!count(depth)) return false;
    if (depth == 0) top_array_ = array;
    ++p_;
    return true;
  }

  bool object(Json& into, std::size_t depth) {
    if (!open(false, depth)) return false;
    into = Json(Json::value_t::object);
    auto& members = into.get_ref<Json::object_t&>();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return fail(Halt::Fault);
      ++p_;
      std::string key;
      if (!string(key)) return false;
      if (stop_) {
        ++asked_;
        if ((*stop_)(depth + 1, key)) return fail(Halt::Stopped);
      }
      skip_space();
      if (p_ == end_ || *p_ != ':') return fail(Halt::Fault);
      ++p_;
      // A repeated key takes the later value, as the library's tree does.
      Json& slot = members[std::move(key)];
      if (!value(slot, depth + 1)) return false;
      skip_space();
      if (p_ == end_) return fail(Halt::Fault);
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return fail(Halt::Fault);
      ++p_;
      return true;
    }
  }

  bool array(Json& into, std::size_t depth) {
    if (!open(true, depth)) return false;
    into = Json(Json::value_t::array);
    auto& items = into.get_ref<Json::array_t&>();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_space();
      if (p_ == end_) return fail(Halt::Fault);
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return fail(Halt::Fault);
      ++p_;
      return true;
    }
  }

  // The rest of a string whose opening quote was read, into `out`.
  bool string(std::string& out) {
    const char* run = p_;
    for (;;) {
      p_ = plain_run_end(p_, end_);
      if (p_ == end_) return fail(Halt::Fault);
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (!escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x80 || !utf8_sequence()) return fail(Halt::Fault);
    }
  }

  // One well-formed UTF-8 sequence at p_, passed over; false for any other.
  bool utf8_sequence() {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    const unsigned char c = u[0];
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // the second byte's range
    if (in(c, 0xC2, 0xDF)) {
      n = 2;
    } else if (in(c, 0xE0, 0xEF)) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (in(c, 0xF0, 0xF4)) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (left < n || !in(u[1], lo, hi)) return false;
    for (std::size_t i = 2; i < n; ++i) {
      if (!in(u[i], 0x80, 0xBF)) return false;
    }
    p_ += n;
    return true;
  }

  // Four hex digits at p_, or -1.
  long hex4() {
    if (end_ - p_ < 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  // An escape at p_ (its backslash), decoded onto `out`.
  bool escape(std::string& out) {
    if (end_ - p_ < 2) return fail(Halt::Fault);
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail(Halt::Fault);
    }
    long cp = hex4();
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return fail(Halt::Fault);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail(Halt::Fault);
      p_ += 2;
      const long low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return fail(Halt::Fault);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<std::uint32_t>(cp));
    return true;
  }

  // A number: unsigned without a sign and signed with one while it fits in
  // 64 bits, else a double; its grammar as JSON's.
  bool number(Json& into, std::size_t depth) {
    const char* start = p_;
    auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    const bool minus = *p_ == '-';
    if (minus) ++p_;
    if (!digit()) return fail(Halt::Fault);
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    const char* int_end = p_;
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return fail(Halt::Fault);
      while (digit()) ++p_;
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return fail(Halt::Fault);
      while (digit()) ++p_;
      is_float = true;
    }
    if (!is_float) {
      std::uint64_t mag = 0;
      bool fits = true;
      for (const char* d = start + (minus ? 1 : 0); d < int_end && fits; ++d) {
        fits = !__builtin_mul_overflow(mag, 10u, &mag) && !__builtin_add_overflow(mag, unsigned(*d - '0'), &mag);
      }
      constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
      if (fits && (!minus || mag <= kMostNegative)) {
        if (!count(depth)) return false;
        if (minus) {
          into = Json::number_integer_t(mag == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(mag));
        } else {
          into = Json::number_unsigned_t(mag);
        }
        return true;
      }
    }
    double v = 0;
    const auto [at, ec] = std::from_chars(start, p_, v);
    // Past the double range the library words its own fault.
    if (ec != std::errc() || at != p_ || !std::isfinite(v)) return fail(Halt::Fault);
    if (!count(depth)) return false;
    into = Json::number_float_t(v);
    return true;
  }

  const char* p_;
  const char* const end_;
  const std::size_t max_values_;
  const std::size_t max_elements_;
  const StopAt* stop_;
  std::size_t values_ = 0;
  std::size_t elements_ = 0;
  std::size_t asked_ = 0;
  bool top_array_ = false;
  Halt halt_ = Halt::None;
};

Read read(std::string_view text, std::size_t max_elements, std::size_t max_values, const StopAt* stop = nullptr) {
  Read out;
  FastRead fast(text, max_values, max_elements, stop);
  switch (fast.run(out.value)) {
    case Halt::None:
      return out;
    case Halt::Stopped:
      out.stopped = true;
      return out;
    case Halt::TooLong:
      out.value = Json();
      out.too_long = true;
      return out;
    case Halt::TooDeep:
      out.value = Json();
      throw_too_deep(text);
    case Halt::TooMany:
      out.value = Json();
      throw TooManyValues(max_values);
    case Halt::Fault:
      break;
  }
  out.value = Json();
  return library_read(text, max_elements, max_values, stop, fast.asked());
}

}  // namespace

TooManyValues::TooManyValues(std::size_t limit) : TooManyValues(limit, fmt::format("more than {} values", limit)) {}

TooManyValues::TooManyValues(std::size_t limit, const std::string& what)
    : nlohmann::json::exception(kId, what.c_str()), limit_(limit) {}

Json parse(std::string_view text, const Json::parser_callback_t& callback, std::size_t max_values) {
  std::size_t values = 0;
  Json::parser_callback_t bounded = [&callback, &values, max_values](int depth, Json::parse_event_t event,
                                                                     Json& parsed) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // The callback's depth counts the containers already open.
    if (opens && static_cast<std::size_t>(depth) >= kMaxDepth) throw TooDeep{};
    if ((opens || event == Json::parse_event_t::value) && ++values > max_values) throw TooManyValues(max_values);
    return callback ? callback(depth, event, parsed) : true;
  };
  try {
    return Json::parse(text, bounded);
  } catch (const TooDeep&) {
    throw_too_deep(text);
  }
}

Json parse(std::string_view text, std::size_t max_values) {
  return read(text, std::numeric_limits<std::size_t>::max(), max_values).value;
}

Batch parse_batch(std::string_view text, std::size_t max_elements, std::size_t max_values) {
  Read r = read(text, max_elements, max_values);
  return {std::move(r.value), r.too_long};
}

Prefix parse_until(std::string_view text, const StopAt& stop, std::size_t max_values) {
  Read r = read(text, std::numeric_limits<std::size_t>::max(), max_values, &stop);
  return {std::move(r.value), r.stopped};
}

namespace {

// The library's reader behind the same counts as the tree builder's, for
// a reader of events; every fault only stops the read.
class CountedEvents {
 public:
  CountedEvents(Events& events, std::size_t max_values) : events_(events), max_values_(max_values) {}

  bool null() { return value() && events_.null(); }
  bool boolean(bool v) { return value() && events_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return value() && events_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value() && events_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return value() && events_.number_float(v, s); }
  bool string(Json::string_t& v) { return value() && events_.string(v); }
  bool binary(Json::binary_t& v) { return value() && events_.binary(v); }
  bool key(Json::string_t& v) { return events_.key(v); }
  bool start_object(std::size_t len) { return open() && events_.start_object(len); }
  bool end_object() {
    --depth_;
    return events_.end_object();
  }
  bool start_array(std::size_t len) { return open() && events_.start_array(len); }
  bool end_array() {
    --depth_;
    return events_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  bool value() { return ++values_ <= max_values_; }
  bool open() {
    if (depth_ + 1 > kMaxDepth || !value()) return false;
    ++depth_;
    return true;
  }

  Events& events_;
  std::size_t max_values_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

bool read_events(std::string_view text, Events& events, std::size_t max_values) {
  CountedEvents counted(events, max_values);
  return Json::sax_parse(text, &counted, nlohmann::json::input_format_t::json, true);
}

void replay(const Json& value, Events& events) {
  switch (value.type()) {
    case Json::value_t::null:
      events.null();
      return;
    case Json::value_t::boolean:
      events.boolean(value.get<bool>());
      return;
    case Json::value_t::number_integer:
      events.number_integer(value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      events.number_unsigned(value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_float:
      events.number_float(value.get<Json::number_float_t>(), value.dump());
      return;
    case Json::value_t::string: {
      Json::string_t s = value.get<Json::string_t>();
      events.string(s);
      return;
    }
    case Json::value_t::object:
      events.start_object(value.size());
      for (const auto& [k, v] : value.items()) {
        Json::string_t key = k;
        events.key(key);
        replay(v, events);
      }
      events.end_object();
      return;
    case Json::value_t::array:
      events.start_array(value.size());
      for (const auto& v : value) replay(v, events);
      events.end_array();
      return;
    default:
      return;  // binary and discarded values are never read from text
  }
}

Json parse_or_discarded(std::string_view text, std::size_t max_values) {
  try {
    return parse(text, max_values);
  } catch (const nlohmann::json::exception&) {
    return Json(Json::value_t::discarded);
  }
}

}  // namespace kyv_core::json_parse
