// Checks JSON Schema documents with python3-jsonschema's Draft 2020-12
// validator, so that generated schemas are judged by an independent
// implementation.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv_test {

// Empty when the schema is a valid Draft 2020-12 schema, else the
// validator's complaint.
std::string check_schema(const nlohmann::json& schema);

// For each instance, empty when the schema accepts it, else the first
// validation error. One python run for all of them.
std::vector<std::string> validate(const nlohmann::json& schema, const std::vector<nlohmann::json>& instances);

}  // namespace kyv_test
