// The envelope of every incusd answer, read on its own so that the reader
// builds apart from the client, as the fuzzer of answers needs.
#include <fmt/format.h>

#include "kyv_core/json_parse.h"
#include "kyv_core/client.h"
#include "kyv_core/record/json.h"
#include "kyv_core/record/message.h"

namespace kyv_core::client {

namespace {

using error::Error;

std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string string_field(const Json& v) {
  if (!v.is_string()) {
    throw Error(error::JsonError{fmt::format("invalid type: {}, expected a string", json_kind(v)),
                                 std::nullopt, std::nullopt});
  }
  return v.get<std::string>();
}

}  // namespace

Envelope Envelope::parse(std::string_view body) {
  // The metadata is moved out and walked by recursion later on: the reader
  // refuses nesting past its limit.
  Json v;
  try {
    v = json_parse::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // out_of_range (a number such as -1e400) as well as parse_error
    throw Error(error::JsonError::from_parse_error(e));
  }
  Envelope env;
  if (v.is_object()) {
    if (auto it = v.find("type"); it != v.end()) env.type = string_field(*it);
    if (auto it = v.find("error"); it != v.end()) env.error = string_field(*it);
    if (auto it = v.find("metadata"); it != v.end()) env.metadata = std::move(*it);
    if (auto it = v.find("operation"); it != v.end()) env.operation = string_field(*it);
  } else if (v.is_array()) {
    if (v.size() > 4) {
      throw Error(error::JsonError{
          fmt::format("invalid length {}, expected struct Envelope with 4 elements", v.size()),
          std::nullopt, std::nullopt});
    }
    if (v.size() > 0) env.type = string_field(v[0]);
    if (v.size() > 1) env.error = string_field(v[1]);
    if (v.size() > 2) env.metadata = std::move(v[2]);
    if (v.size() > 3) env.operation = string_field(v[3]);
  } else {
    throw Error(
        error::JsonError{fmt::format("invalid type: {}, expected struct Envelope", json_kind(v)),
                         std::nullopt, std::nullopt});
  }
  return env;
}

}  // namespace kyv_core::client
