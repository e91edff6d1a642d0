// MCP over HTTP: stateless JSON-RPC 2.0, one message or one batch per POST,
// answered in the same exchange. A failing tool is a result marked as an
// error; JSON-RPC errors are for protocol faults only.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/caller_watch.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/text.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server/mcp/mcp.h"

namespace kyv_server::server::mcp {

using nlohmann::json;

namespace {

// Newest first: the first entry is the answer to a client that names no version or one not listed
// here.
constexpr const char* kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

// A batch's elements, and the bytes of any answer (the request body limit).
constexpr std::size_t kMaxBatch = 100;
constexpr std::size_t kMaxAnswer = 4194304;

// Bytes that are not valid UTF-8 are replaced; the default handler would throw on them, and a
// tool's output may hold any bytes.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// `"key":value` after the members already in `out`.
void member(std::string& out, const std::string& key, const std::string& value) {
  // The text starts as an opening brace, so a size above 1 means a member is already there and a
  // comma is due.
  if (out.size() > 1) out += ',';
  out += compact(json(key));
  out += ':';
  out += value;
}

// The reply that takes the place of one too large to send.
json too_large(const json& reply) {
  // The id of the replaced reply is kept, so the client can still match the error to its request.
  return rpc_error(reply.contains("id") ? reply["id"] : json(nullptr), -32603,
                   fmt::format("the answer does not fit in {} bytes", kMaxAnswer));
}

}  // namespace

std::string reply_text(const json& reply) {
  const auto result = reply.is_object() ? reply.find("result") : reply.end();
  // Only a result with both forms is rewritten; errors, listings and other results keep the
  // library's own member order.
  if (result == reply.end() || !result->is_object() || !result->contains("content") ||
      !result->contains("structuredContent")) {
    return compact(reply);
  }
  std::string inner = "{";
  // The library keeps object members sorted by key, which would put "content" before "isError" and
  // "structuredContent"; it is skipped here and appended after the loop.
  for (auto it = result->begin(); it != result->end(); ++it) {
    if (it.key() != "content") member(inner, it.key(), compact(*it));
  }
  member(inner, "content", compact(result->at("content")));
  inner += '}';
  std::string out = "{";
  // The rewritten result is spliced in as finished text; passing it through compact would quote it
  // as a string.
  for (auto it = reply.begin(); it != reply.end(); ++it) member(out, it.key(), it == result ? inner : compact(*it));
  out += '}';
  return out;
}

namespace {

http::Response json_answer(std::string text) {
  http::Response r;
  r.body = std::move(text);
  r.body += '\n';
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}



}  // namespace

json rpc_error(const json& id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Checks one JSON-RPC message and dispatches it. None means that no answer is due; each fault
// found here becomes an error reply instead of an exception, so one bad message in a batch leaves
// the others to run.
std::optional<json> Endpoint::message(const json& msg, const Caller& caller, const std::optional<OrgId>& org,
                                      const audit::Origin& origin, bool log_each) const {
  if (!msg.is_object()) return rpc_error(nullptr, -32600, "invalid request");
  auto id_it = msg.find("id");
  bool has_id = id_it != msg.end();
  json id = has_id ? *id_it : json(nullptr);
  auto method_it = msg.find("method");
  if (method_it == msg.end() || !method_it->is_string()) {
    if (!has_id) return rpc_error(nullptr, -32600, "invalid request");
    // An id with a result or an error but no method is a client's reply to a request, and replies
    // are not answered.
    if (msg.contains("result") || msg.contains("error")) return std::nullopt;
    return rpc_error(id, -32600, "invalid request");
  }
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || !version->is_string() || version->get<std::string>() != "2.0") {
    return rpc_error(id, -32600, "jsonrpc must be \"2.0\"");
  }
  // A message without an id is a notification: it is dropped before dispatch, so a tools/call sent
  // that way runs nothing. The version check comes first, so a notification with a wrong version
  // does get an error, with a null id.
  if (!has_id) return std::nullopt;
  // An explicit null id ends here, since it is neither a string nor a number; the error carries
  // null because the given id cannot be echoed.
  if (!id.is_string() && !id.is_number()) return rpc_error(nullptr, -32600, "id must be a string or a number");
  json params = msg.contains("params") ? msg["params"] : json(nullptr);
  // Missing or null params pass on as null, so each method in dispatch has to test for an object
  // before it looks up a member.
  if (params.is_boolean() || params.is_number() || params.is_string() || params.is_array()) {
    return rpc_error(id, -32602, "params must be an object");
  }
  try {
    json result = dispatch(method_it->get<std::string>(), params, caller, org, origin, log_each);
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  } catch (const RpcFault& f) {
    return rpc_error(id, f.code, f.message);
  }
}

json Endpoint::dispatch(const std::string& method, const json& params, const Caller& caller,
                        const std::optional<OrgId>& org, const audit::Origin& origin, bool log_each) const {
  if (method == "ping") return json::object();
  if (method == "initialize") {
    // A listed version is echoed and anything else gets the newest: "2025-06-18" is answered with
    // itself, "2020-01-01" with "2025-11-25". The client decides whether it can go on with that.
    std::string version = kVersions[0];
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      std::string asked = params["protocolVersion"];
      for (const char* v : kVersions) {
        if (asked == v) version = v;
      }
    }
    json out = {{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "kyv"}, {"version", "1.8.0"}}}};
    if (registry->instructions) out["instructions"] = *registry->instructions;
    return out;
  }
  if (method == "tools/list") {
    // The cursor is checked for its type only: the whole list goes out in one answer, with no
    // cursor for a next page.
    if (params.is_object() && params.contains("cursor") && !params["cursor"].is_string()) {
      throw RpcFault{-32602, "cursor must be a string"};
    }
    json tools = json::array();
    for (auto& t : listed_tools(caller, org)) tools.push_back(std::move(t));
    return {{"tools", std::move(tools)}};
  }
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
      throw RpcFault{-32602, "tools/call needs a tool name"};
    }
    std::string name = params["name"];
    json args = json::object();
    // Missing and null arguments both become an empty object, so handlers and hooks see an object
    // whichever way the client left them out.
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
      if (!a->is_object()) throw RpcFault{-32602, "arguments must be an object"};
      args = *a;
    }
    CallOutcome out = call_audited(name, std::move(args), caller, org, origin, log_each);
    // None covers a tool that does not exist and one the policy hides; the same message for both
    // does not tell a caller which it was.
    if (!out) throw RpcFault{-32602, fmt::format("unknown tool: {}", name)};
    return tool_result(*out);
  }
  throw RpcFault{-32601, fmt::format("method not found: {}", method)};
}

http::Response Endpoint::mcp(const http::Request& req, const std::optional<OrgId>& org) const {
  // Credentials are judged before the HTTP method, so a GET that fails to authenticate gets the
  // refusal, not the 405.
  AuthOutcome auth = authenticate(req);
  if (auto* refusal = std::get_if<http::Response>(&auth)) return std::move(*refusal);
  Caller caller = std::move(std::get<Caller>(auth));
  if (org) caller = std::move(caller).downscoped_to(*org);
  if (req.method != "POST") return http::Response::text(405, "method not allowed").header("Allow", "POST");
  // The place is held until this function returns, so a whole batch takes one place, however many
  // calls it holds.
  auto place = call_place(caller);
  if (!place) {
    return http::Response::json(429, rpc_error(nullptr, -32000, kTooManyCalls)).header("Retry-After", "1");
  }
  // The calls' waits end once the client has gone.
  kyv_core::caller_watch::Scope watch(req.socket);
  audit::Origin o = origin::origin(req, caller, true);
  // Another content type is only logged; the body is still read as JSON.
  if (auto ct = req.header("content-type"); ct && !kyv_core::text::to_lower_ascii(*ct).starts_with("application/json")) {
    std::fputs(fmt::format("kyv serve: /mcp request with Content-Type {}\n", kyv_core::text::quote(*ct)).c_str(),
               stderr);
  }
  // A batch is refused at the element past the limit, while it is read:
  // neither that element nor the rest are ever built.
  json body;
  try {
    auto read = kyv_core::json_parse::parse_batch(req.body, kMaxBatch, kyv_core::json_parse::kRequestValues);
    if (read.too_long) {
      return http::Response::json(200,
                                  rpc_error(nullptr, -32600, fmt::format("batch of more than {} requests", kMaxBatch)));
    }
    body = std::move(read.value);
  } catch (const json::exception& e) {
    return http::Response::json(400, rpc_error(nullptr, -32700, fmt::format("parse error: {}", e.what())));
  }
  if (body.is_array()) {
    if (body.empty()) return http::Response::json(200, rpc_error(nullptr, -32600, "empty batch"));
    return post(body, caller, org, o);
  }
  auto reply = message(body, caller, org, o);
  if (!reply) return accepted();
  std::string text = reply_text(*reply);
  // The size is known only after the tool has run: the client gets an error in place of the
  // answer, but whatever the call did stays done.
  if (text.size() > kMaxAnswer) text = reply_text(too_large(*reply));
  return json_answer(std::move(text));
}

http::Response Endpoint::post(const json& batch, const Caller& caller, const std::optional<OrgId>& org,
                              const audit::Origin& origin) const {
  // One log line for the whole batch; the answer is written as it grows,
  // so its size is known before it passes the limit.
  const auto start = std::chrono::steady_clock::now();
  std::string out = "[";
  std::size_t replies = 0, failed = 0;
  bool full = false;
  for (const auto& m : batch) {
    std::optional<json> r;
    // Once the answer is full no further message is dispatched. Requests still get an error under
    // their own id, so the client knows which calls did not run; notifications stay unanswered.
    if (!full) {
      r = message(m, caller, org, origin, false);
    } else if (m.is_object() && m.contains("id") && m.contains("method")) {
      r = rpc_error(m["id"], -32603, fmt::format("not run: the batch's answer reached its limit of {} bytes", kMaxAnswer));
    }
    if (!r) continue;
    std::string text = reply_text(*r);
    // The 2 stands for a comma and the closing bracket. With 4194000 bytes written and a reply of
    // 400, the sum is 4194402, above 4194304, so that reply is replaced and the batch is full.
    if (!full && out.size() + text.size() + 2 > kMaxAnswer) {
      full = true;
      text = reply_text(too_large(*r));
    }
    const auto res = r->find("result");
    // A tool's failure arrives as a result with isError set, not as a JSON-RPC error, so both
    // forms are counted.
    if (r->contains("error") || (res != r->end() && res->is_object() && res->value("isError", false))) ++failed;
    if (replies++ > 0) out += ',';
    out += text;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::fputs(fmt::format("kyv serve: {} sent a batch of {} requests: {} answered, {} failed, in {}ms\n", caller.text(),
                         batch.size(), replies, failed, ms)
                 .c_str(),
             stderr);
  // A batch of nothing but notifications gets the same empty 202 as a single one, not an empty
  // array.
  if (replies == 0) return accepted();
  out += ']';
  return json_answer(std::move(out));
}

http::Response accepted() {
  http::Response r;
  r.status = 202;
  return r;
}

}  // namespace kyv_server::server::mcp
