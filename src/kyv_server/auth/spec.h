// The accounts API's half of the OpenAPI document: its route table, the
// path items built from it, and the component schemas its bodies and
// answers point to. Pure builders; every call gives a new value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_server/server/openapi.h"

namespace kyv_server::auth::http::spec {

// {"$ref": "#/components/schemas/<name>"}.
nlohmann::json r(std::string_view name);
// An object schema: "type", "properties" and "required" (always present).
nlohmann::json obj(nlohmann::json properties, std::initializer_list<std::string_view> required);
nlohmann::json obj(nlohmann::json properties, const nlohmann::json& required);
// An object schema of one required array of references.
nlohmann::json list(std::string_view key, std::string_view schema);

using server::openapi::Marker;

using Builder = nlohmann::json (*)();

struct AuthRoute {
  Marker marker;
  std::string_view method;  // upper case
  std::string_view path;    // below /api/v1/auth/
  std::string_view summary;
  std::string_view who;
  Builder body = nullptr;
  Builder answer = nullptr;
  std::uint16_t status = 200;
  // Callable without any credential.
  bool open = false;
};

// The accounts routes, in the order their operations are built.
std::span<const AuthRoute> auth_routes();

// Full path -> path item, one operation per route.
nlohmann::json paths();
// The 20 named schemas of the accounts API.
nlohmann::json schemas();
// The seven sign-in schemas (a subset of `schemas`).
nlohmann::json sign_in_schemas();

// The agent-identity bodies and answers, inline in their operations.
nlohmann::json agent_identities();
nlohmann::json reach(bool you);
nlohmann::json agent_identity_body();
nlohmann::json agent_identity_answer();

}  // namespace kyv_server::auth::http::spec
