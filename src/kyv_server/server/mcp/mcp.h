// JSON-RPC pieces of the MCP endpoint.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_server/server/http.h"

namespace kyv_server::server::mcp {

// {"jsonrpc": "2.0", "id": id, "error": {"code", "message"}}.
nlohmann::json rpc_error(const nlohmann::json& id, int code, std::string_view message);

// A reply's compact text. A tool call's result is written with its
// "content" last, after "isError" and "structuredContent" (the order of
// members means nothing to JSON): a reader that wants the structured form,
// as kyv's own clients do, stops before the text form repeating it.
std::string reply_text(const nlohmann::json& reply);

// A protocol fault found while serving a method.
struct RpcFault {
  int code;
  std::string message;
};

// 202 with an empty body and no headers.
http::Response accepted();

}  // namespace kyv_server::server::mcp
