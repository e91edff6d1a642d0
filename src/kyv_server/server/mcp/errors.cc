/*
 * Turns an error into the JSON answer used outside MCP: the error's JSON form yields a code, and
 * the code alone picks the HTTP status. A code missing from the table counts as a server failure,
 * 500.
 */
#include "kyv_server/server/mcp/errors.h"

#include <nlohmann/json.hpp>

#include "kyv_core/rpc.h"

namespace kyv_server::server::mcp {

std::uint16_t status_of(std::string_view code) {
  if (code == "parse" || code == "invalid" || code == "bad_request" || code == "interpolation") return 400;
  if (code == "forbidden") return 403;
  if (code == "not_found") return 404;
  if (code == "already_exists") return 409;
  if (code == "not_ready" || code == "exec_timeout" || code == "request_timeout" || code == "operation_timeout") {
    return 504;
  }
  return 500;
}

http::Response error_response(const kyv_core::error::Error& e) {
  nlohmann::json j = kyv_core::rpc::error_json(e);
  // An error form without a string code is sent as "error", which the table does not hold, so it
  // answers 500.
  std::string code = j.contains("code") && j["code"].is_string() ? j["code"].get<std::string>() : "error";
  nlohmann::json body = {{"error", code}, {"message", j.value("message", nlohmann::json(e.message()))}};
  if (j.contains("data") && !j["data"].is_null()) body["data"] = j["data"];
  return http::Response::json(status_of(code), body);
}

http::Response rest_error(std::uint16_t status, std::string_view code, std::string_view message) {
  return http::Response::json(status, {{"error", code}, {"message", message}});
}

}  // namespace kyv_server::server::mcp
