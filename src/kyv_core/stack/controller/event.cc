/*
 * Turns one event into JSON and back. Fields that are unset are left out when writing, and reading
 * takes them as missing or null, so whatever one direction writes the other can read. The readers
 * share one lookup, whose error names the missing key.
 */
#include "kyv_core/stack/controller/event.h"

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace kyv_core::stack::controller {

nlohmann::ordered_json Event::to_json() const {
  nlohmann::ordered_json j;
  j["seq"] = seq;
  j["at"] = at;
  j["level"] = level;
  j["stack"] = stack;
  if (!service.empty()) j["service"] = service;
  if (instance) j["instance"] = *instance;
  j["message"] = message;
  if (kind) j["kind"] = *kind;
  return j;
}

namespace {

const nlohmann::json& member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) throw error::Error::invalid(fmt::format("event: missing {}", key));
  return *it;
}

std::string text(const nlohmann::json& j, const char* key) {
  const auto& v = member(j, key);
  if (!v.is_string()) throw error::Error::invalid(fmt::format("event: {} is not a string", key));
  return v.get<std::string>();
}

std::uint64_t number(const nlohmann::json& j, const char* key) {
  const auto& v = member(j, key);
  // A value built in code may hold 5 as a signed integer while parsed text holds it as unsigned;
  // both pass, but -1 and 5.0 are refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    throw error::Error::invalid(fmt::format("event: {} is not a count", key));
  }
  return v.get<std::uint64_t>();
}

std::optional<std::string> opt_text(const nlohmann::json& j, const char* key) {
  // Null is tested first because `text` would refuse it; other values that are not strings still
  // throw there.
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return text(j, key);
}

}  // namespace

Event Event::from_json(const nlohmann::json& j) {
  if (!j.is_object()) throw error::Error::invalid("event: not an object");
  Event e;
  e.seq = number(j, "seq");
  e.at = number(j, "at");
  e.level = text(j, "level");
  e.stack = text(j, "stack");
  e.service = opt_text(j, "service").value_or("");
  e.instance = opt_text(j, "instance");
  e.message = text(j, "message");
  e.kind = opt_text(j, "kind");
  return e;
}

}  // namespace kyv_core::stack::controller
