// Reading a test record through each of the five roads from one text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_core/record.h"

namespace kyv_core::record::sample {

enum class In {
  YamlText,
  YamlTree,      // the text built into a YAML value tree first
  JsonText,
  JsonValue,     // the text parsed into a JSON value first
  BufferedJson,  // the text parsed as JSON and held as buffered content
  BufferedYaml,  // the text parsed as YAML and held as buffered content
};

template <class T>
T read_as(In in, std::string_view text) {
  switch (in) {
    case In::YamlText: return from_yaml<T>(text);
    case In::YamlTree: return from_yaml_tree<T>(yaml::parse_tree(text));
    case In::JsonText: return from_json<T>(text);
    case In::JsonValue: return from_json_value<T>(nlohmann::json::parse(text));
    case In::BufferedJson: return from_buffered<T>(json::parse(text));
    case In::BufferedYaml: return from_buffered<T>(yaml::parse(text));
  }
  return T{};
}

// The message of the refusal, or "ok".
template <class T>
std::string error_of(In in, std::string_view text) {
  try {
    read_as<T>(in, text);
    return "ok";
  } catch (const error::Error& e) {
    return e.message();
  }
}

}  // namespace kyv_core::record::sample
