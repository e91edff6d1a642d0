// The line protocol's text: the canonical encoding of values and lines,
// and the reader of one request line. Kept apart from the server so that
// the reader builds on its own, as the fuzzer of request lines needs.
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/json_parse.h"
#include "kyv_core/record/json.h"
#include "kyv_core/record/message.h"
#include "kyv_core/record/node.h"
#include "kyv_core/rpc.h"
#include "kyv_core/text.h"

namespace kyv_core::rpc {

using nlohmann::json;

// ---------------------------------------------------------------- encoding

namespace {

void encode_string(std::string_view raw, std::string& out) {
  // Bytes that are not UTF-8 cannot be written as JSON text.
  if (text::is_utf8(raw)) {
    record::json::append_quoted(out, raw);
  } else {
    record::json::append_quoted(out, text::lossy_utf8(raw));
  }
}

void encode_to(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary:
      out += "null";
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case json::value_t::number_float: {
      double d = v.get<double>();
      out += std::isfinite(d) ? record::node::format_double_ryu(d) : "null";
      break;
    }
    case json::value_t::string:
      encode_string(v.get_ref<const std::string&>(), out);
      break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        encode_to(item, out);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      // std::map<std::string> already iterates in ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        encode_string(key, out);
        out += ':';
        encode_to(item, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string encode(const json& value) {
  std::string out;
  encode_to(value, out);
  return out;
}

json hello() { return {{"kyv", kVersion}, {"protocol", kProtocol}}; }

std::string reply_line(const std::string& id, const json& result) {
  return fmt::format("{{\"id\":{},\"result\":{}}}", id, encode(result));
}

std::string error_line(const std::string& id, const json& error_object) {
  return fmt::format("{{\"error\":{},\"id\":{}}}", encode(error_object), id);
}

std::string event_line(const std::string& id, std::string_view name, const json& data) {
  std::string out = "{\"data\":";
  encode_to(data, out);
  out += ",\"event\":";
  encode_string(name, out);
  out += ",\"id\":";
  out += id;
  out += '}';
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

// Decodes one UTF-8 sequence at s[i] (valid input), advancing i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
  char32_t cp = c & (0x3f >> extra);
  for (int k = 0; k < extra && i < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3f);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_unicode_space(next_code_point(s, i))) return false;
  }
  return true;
}

// A second pass over a line already known to be JSON: finds a repeated
// id, method or params at the top level, and writes the id in the canonical
// form with every number as written, so that an integer too wide for 64 bits
// comes back as the same integer rather than as the float the value holds.
class TopLevelScan : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> duplicate;
  // The id's text when it holds such an integer; otherwise its encoding.
  std::optional<std::string> id_text;

  bool null() override { return scalar("null"); }
  bool boolean(bool b) override { return scalar(b ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
  bool number_float(number_float_t v, const string_t& raw) override {
    if (!in_id()) return scalar({});
    if (raw.find_first_of(".eE") == std::string::npos) {
      wide_ = true;
      return scalar(raw);
    }
    return scalar(std::isfinite(v) ? record::node::format_double_ryu(v) : "null");
  }
  bool string(string_t& v) override {
    std::string text;
    if (in_id()) encode_string(v, text);
    return scalar(std::move(text));
  }
  bool binary(binary_t&) override { return scalar("null"); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = k;
      if (k == "id" || k == "method" || k == "params") {
        if (!seen_.insert(k).second) {
          duplicate = k;
          return false;
        }
      }
    } else if (!frames_.empty()) {
      frames_.back().key = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // One open container of the id.
  struct Frame {
    bool object = false;
    std::vector<std::string> items;
    std::map<std::string, std::string> members;  // a repeated key keeps its last value
    std::string key;
  };

  bool in_id() const { return !frames_.empty() || (depth_ == 1 && at_id()); }
  bool at_id() const { return top_object_ ? key_ == "id" : index_ == 0; }

  void emit(std::string text) {
    if (frames_.empty()) {
      if (wide_) id_text = std::move(text);
      return;
    }
    Frame& f = frames_.back();
    if (f.object) f.members[f.key] = std::move(text);
    else f.items.push_back(std::move(text));
  }

  bool scalar(std::string text) {
    if (in_id()) emit(std::move(text));
    if (depth_ == 1 && !top_object_) ++index_;
    return true;
  }
  bool open(bool object) {
    if (in_id()) frames_.push_back(Frame{object, {}, {}, {}});
    if (depth_ == 1 && !top_object_) ++index_;
    if (depth_ == 0) top_object_ = object;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (frames_.empty()) return true;
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    std::string text(1, f.object ? '{' : '[');
    bool first = true;
    if (f.object) {
      for (const auto& [k, v] : f.members) {
        if (!first) text += ',';
        first = false;
        encode_string(k, text);
        text += ':';
        text += v;
      }
    } else {
      for (const auto& v : f.items) {
        if (!first) text += ',';
        first = false;
        text += v;
      }
    }
    text += f.object ? '}' : ']';
    emit(std::move(text));
    return true;
  }

  int depth_ = 0;
  bool top_object_ = false;
  bool wide_ = false;
  std::size_t index_ = 0;
  std::string key_;
  std::set<std::string> seen_;
  std::vector<Frame> frames_;
};

std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", encode(v));
    case json::value_t::string: return fmt::format("string {}", encode(v));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

LineResult read_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  LineResult out;
  if (!text::is_utf8(line)) {
    out.kind = LineResult::Kind::Unreadable;
    out.fault = "stream did not contain valid UTF-8";
    return out;
  }
  if (blank(line)) return out;
  out.kind = LineResult::Kind::Unreadable;
  // Before anything recurses over the value: its copy, its encoding and the
  // exec key all walk it by recursion.
  if (auto at = record::json::too_deep(line)) {
    out.fault = fmt::format("{} at line 1 column {}", record::message::kRecursionLimit, *at + 1);
    return out;
  }
  json v;
  try {
    v = json_parse::parse(line);
  } catch (const json::exception& e) {
    // out_of_range (a number such as 1e999) as well as parse_error
    out.fault = error::JsonError::from_parse_error(e).message();
    return out;
  }
  // Faults found after the value was read are placed at its end.
  auto at_end = [&](std::string what) {
    auto trimmed = line.find_last_not_of(" \t\n\r");
    return fmt::format("{} at line 1 column {}", what, trimmed == std::string_view::npos ? 0 : trimmed + 1);
  };
  TopLevelScan scan;
  json::sax_parse(line, &scan);
  if (scan.duplicate) {
    out.fault = at_end(fmt::format("duplicate field `{}`", *scan.duplicate));
    return out;
  }
  const json* id = nullptr;
  const json* method = nullptr;
  const json* params = nullptr;
  if (v.is_object()) {
    auto find = [&](const char* k) -> const json* {
      auto it = v.find(k);
      return it == v.end() ? nullptr : &*it;
    };
    id = find("id");
    method = find("method");
    params = find("params");
    if (method == nullptr) {
      out.fault = at_end("missing field `method`");
      return out;
    }
  } else if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) {
      out.fault = at_end(fmt::format("invalid length {}, expected struct Request with 3 elements", v.size()));
      return out;
    }
    id = &v[0];
    method = &v[1];
    if (v.size() == 3) params = &v[2];
  } else {
    out.fault = at_end(fmt::format("invalid type: {}, expected struct Request", unexpected(v)));
    return out;
  }
  if (!method->is_string()) {
    out.fault = at_end(fmt::format("invalid type: {}, expected a string", unexpected(*method)));
    return out;
  }
  out.kind = LineResult::Kind::Request;
  if (id != nullptr) {
    out.request.id_value = *id;
    out.request.id = scan.id_text ? std::move(*scan.id_text) : encode(*id);
  }
  out.request.method = method->get<std::string>();
  if (params != nullptr) out.request.params = *params;
  return out;
}

}  // namespace kyv_core::rpc
