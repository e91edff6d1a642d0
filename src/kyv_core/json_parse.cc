#include "kyv_core/json_parse.h"

#include <limits>
#include <string>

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

Read read(std::string_view text, std::size_t max_elements, std::size_t max_values, const StopAt* stop = nullptr) {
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

Json parse_or_discarded(std::string_view text, std::size_t max_values) {
  try {
    return parse(text, max_values);
  } catch (const nlohmann::json::exception&) {
    return Json(Json::value_t::discarded);
  }
}

}  // namespace kyv_core::json_parse
