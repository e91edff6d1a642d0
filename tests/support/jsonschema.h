// Checks JSON Schema documents with python3-jsonschema's Draft 2020-12
// validator, so that generated schemas are judged by an independent
// implementation. Each call is one python run; batch what you can.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv_test {

struct SchemaCheck {
  nlohmann::json schema;
  std::vector<nlohmann::json> instances;
};

struct SchemaVerdict {
  std::string schema_error;          // empty for a valid Draft 2020-12 schema
  std::vector<std::string> results;  // per instance: empty when accepted, else the first error
};

std::vector<SchemaVerdict> check(const std::vector<SchemaCheck>& checks);

// Empty when the schema is a valid Draft 2020-12 schema, else the
// validator's complaint.
std::string check_schema(const nlohmann::json& schema);

// For each instance, empty when the schema accepts it, else the first
// validation error. Throws when the schema itself is invalid.
std::vector<std::string> validate(const nlohmann::json& schema, const std::vector<nlohmann::json>& instances);

}  // namespace kyv_test
