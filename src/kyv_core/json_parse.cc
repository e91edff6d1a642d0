#include "kyv_core/json_parse.h"

#include <string>

#include "kyv_core/record/message.h"

namespace kyv_core::json_parse {

namespace {

using Json = nlohmann::json;
using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// The library's tree builder with a depth count: the reader itself is not
// recursive, so refusing the 129th open bracket here is all it takes.
class BoundedBuilder : public DomParser {
 public:
  explicit BoundedBuilder(Json& root) : DomParser(root, true) {}

  bool start_object(std::size_t len) {
    if (++depth_ > kMaxDepth) return deep();
    return DomParser::start_object(len);
  }
  bool end_object() {
    --depth_;
    return DomParser::end_object();
  }
  bool start_array(std::size_t len) {
    if (++depth_ > kMaxDepth) return deep();
    return DomParser::start_array(len);
  }
  bool end_array() {
    --depth_;
    return DomParser::end_array();
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool deep() {
    too_deep_ = true;
    return false;
  }
  std::size_t depth_ = 0;
  bool too_deep_ = false;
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

}  // namespace

Json parse(std::string_view text, const Json::parser_callback_t& callback) {
  Json::parser_callback_t bounded = [&callback](int depth, Json::parse_event_t event, Json& parsed) {
    // The callback's depth counts the containers already open.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxDepth) {
      throw TooDeep{};
    }
    return callback ? callback(depth, event, parsed) : true;
  };
  try {
    return Json::parse(text, bounded);
  } catch (const TooDeep&) {
    throw_too_deep(text);
  }
}

Json parse(std::string_view text) {
  Json root;
  BoundedBuilder builder(root);
  const bool ok = Json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok && builder.too_deep()) throw_too_deep(text);
  return root;
}

Json parse_or_discarded(std::string_view text) {
  try {
    return parse(text);
  } catch (const nlohmann::json::exception&) {
    return Json(Json::value_t::discarded);
  }
}

}  // namespace kyv_core::json_parse
