// Reading one text through every input road of the record readers, for the
// tests of the specification's records and the flexible readers.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/record.h"

namespace kyv_test::roads {

enum class In {
  YamlText,
  YamlTree,      // the text built into a YAML value tree first
  JsonText,
  JsonValue,     // the text parsed into a JSON value first
  Buffered,      // the text parsed as JSON and held as buffered content
  BufferedYaml,  // the text parsed as YAML and held as buffered content
};

inline const std::vector<In> kAll = {In::YamlText, In::YamlTree, In::JsonText,
                                     In::JsonValue, In::Buffered, In::BufferedYaml};
inline const std::vector<In> kYaml = {In::YamlText, In::YamlTree};
inline const std::vector<In> kJson = {In::JsonText, In::JsonValue, In::Buffered};

inline const char* name(In in) {
  switch (in) {
    case In::YamlText: return "yaml text";
    case In::YamlTree: return "yaml tree";
    case In::JsonText: return "json text";
    case In::JsonValue: return "json value";
    case In::Buffered: return "buffered json";
    case In::BufferedYaml: return "buffered yaml";
  }
  return "?";
}

template <class T>
T read_as(In in, std::string_view text) {
  namespace r = kyv_core::record;
  switch (in) {
    case In::YamlText: return r::from_yaml<T>(text);
    case In::YamlTree: return r::from_yaml_tree<T>(r::yaml::parse_tree(text));
    case In::JsonText: return r::from_json<T>(text);
    case In::JsonValue: return r::from_json_value<T>(nlohmann::json::parse(text));
    case In::Buffered: return r::from_buffered<T>(r::json::parse(text));
    case In::BufferedYaml: return r::from_buffered<T>(r::yaml::parse(text));
  }
  return T{};
}

// The message of the refusal, or "ok".
template <class T>
std::string error_of(In in, std::string_view text) {
  try {
    read_as<T>(in, text);
    return "ok";
  } catch (const kyv_core::error::Error& e) {
    return e.message();
  }
}

// The message without the position the text readers add and without the
// dotted path of YAML text.
inline std::string bare(In in, std::string msg) {
  if (in != In::YamlText && in != In::JsonText) return msg;
  static const std::regex at(" at line [0-9]+ column [0-9]+$");
  msg = std::regex_replace(msg, at, "");
  if (in != In::YamlText) return msg;
  static const std::regex path("^[A-Za-z0-9_.\\[\\]]+: ");
  return std::regex_replace(msg, path, "", std::regex_constants::format_first_only);
}

}  // namespace kyv_test::roads
