#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kyv_server/server/endpoint_support.h"
#include "kyv_server/server/mcp/endpoint.h"

namespace {

using namespace endpoint_test;
using nlohmann::json;
using kyv_core::error::Error;

mcp::Endpoint endpoint(mcp::Hooks hooks = {}) {
  auto r = std::make_shared<mcp::Registry>();
  r->register_tool(mcp::Tool::make("echo", "gives its arguments back", json{{"type", "object"}},
                                   [](json a, const mcp::Caller&) { return a; }));
  r->register_tool(mcp::Tool::make("fail", "fails", json::object(), [](json, const mcp::Caller&) -> json {
    throw Error::invalid("no such replica");
  }));
  r->register_tool(mcp::Tool::make("hidden", "", json::object(), [](json, const mcp::Caller&) { return json(1); }));
  r->instructions = "how to use kyv";
  mcp::Endpoint e;
  e.registry = r;
  e.policy = mcp::ToolPolicy::from_lists("", "hidden");
  e.hooks = std::move(hooks);
  return e;
}

// "STATUS body" with the body's trailing newline dropped.
std::string post(const mcp::Endpoint& e, std::string body, std::string target = "/mcp") {
  http::Response r = e.handle(unix_request("POST", target, {{"Content-Type", "application/json"}}, std::move(body)));
  std::string b = r.body;
  if (!b.empty() && b.back() == '\n') b.pop_back();
  return fmt::format("{} {}", r.status, b);
}

std::string err(const char* id, int code, std::string message) {
  return fmt::format(R"({{"error":{{"code":{},"message":{}}},"id":{},"jsonrpc":"2.0"}})", code, json(message).dump(),
                     id);
}

TEST(McpMessages, Table) {
  mcp::Endpoint e = endpoint();
  const std::string init_result =
      R"({"capabilities":{"tools":{"listChanged":false}},"instructions":"how to use kyv","protocolVersion":"%s",)"
      R"("serverInfo":{"name":"kyv","version":"1.8.0"}})";
  auto init = [&](const char* v) {
    std::string s = init_result;
    s.replace(s.find("%s"), 2, v);
    return s;
  };
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"(200 {"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":null})", R"(200 {"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       R"(200 {"id":1,"jsonrpc":"2.0","result":)" + init("2025-06-18") + "}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"(200 {"id":1,"jsonrpc":"2.0","result":)" + init("2025-11-25") + "}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"(200 {"id":1,"jsonrpc":"2.0","result":)" + init("2025-11-25") + "}"},
      {"not json", ""},  // 400, checked below
      {"[]", "200 " + err("null", -32600, "empty batch")},
      {"7", "200 " + err("null", -32600, "invalid request")},
      {R"({"jsonrpc":"2.0","id":1})", "200 " + err("1", -32600, "invalid request")},
      {R"({"jsonrpc":"2.0"})", "200 " + err("null", -32600, "invalid request")},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", "202 "},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"x"}})", "202 "},
      {R"({"id":1,"method":"ping"})", "200 " + err("1", -32600, "jsonrpc must be \"2.0\"")},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", "200 " + err("1", -32600, "jsonrpc must be \"2.0\"")},
      {R"({"jsonrpc":"1.0","method":"notifications/initialized"})",
       "200 " + err("null", -32600, "jsonrpc must be \"2.0\"")},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "202 "},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})", "202 "},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "200 " + err("null", -32600, "id must be a string or a number")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", "200 " + err("null", -32600, "id must be a string or a number")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", "200 " + err("1", -32602, "params must be an object")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})", "200 " + err("1", -32602, "params must be an object")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", "200 " + err("1", -32602, "tools/call needs a tool name")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})",
       "200 " + err("1", -32602, "tools/call needs a tool name")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":[]}})",
       "200 " + err("1", -32602, "arguments must be an object")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})",
       "200 " + err("1", -32602, "unknown tool: nope")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hidden"}})",
       "200 " + err("1", -32602, "unknown tool: hidden")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":3}})",
       "200 " + err("1", -32602, "cursor must be a string")},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"resources/list"})",
       "200 " + err("1.5", -32601, "method not found: resources/list")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"(200 {"id":1,"jsonrpc":"2.0","result":{"isError":false,"structuredContent":{},)"
       R"("content":[{"text":"{}","type":"text"}]}})"},
      // A tool's result has its text form last, in a batch too.
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fail"}}])",
       R"(200 [{"id":1,"jsonrpc":"2.0","result":{"isError":true,"structuredContent":{"code":"invalid",)"
       R"("message":"no such replica"},"content":[{"text":"no such replica","type":"text"}]}}])"},
      {R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","method":"x"}])", "202 "},
      {R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       R"(200 [{"id":2,"jsonrpc":"2.0","result":{}}])"},
      {R"([1,{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       "200 [" + err("null", -32600, "invalid request") + R"(,{"id":2,"jsonrpc":"2.0","result":{}}])"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    std::string got = post(e, c.body);
    if (c.answer.empty()) {
      EXPECT_TRUE(got.starts_with("400 ")) << got;
      json j = json::parse(got.substr(4));
      EXPECT_EQ(j["error"]["code"], -32700);
      EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("parse error: "));
      EXPECT_TRUE(j["id"].is_null());
      continue;
    }
    EXPECT_EQ(got, c.answer) << c.body;
  }
  testing::internal::GetCapturedStderr();
}

TEST(McpMessages, ToolsListAndCallsThroughTheAuditedRoad) {
  AuditLog log;
  mcp::Hooks h;
  h.audit = log.hook();
  h.authorize = mcp::hook<json(const mcp::Caller&, const mcp::Tool&, json, const std::optional<OrgId>&)>(
      [](const mcp::Caller&, const mcp::Tool&, json args, const std::optional<OrgId>&) {
        if (args.contains("deny")) throw Error::forbidden("viewers cannot call echo");
        return args;
      });
  mcp::Endpoint e = endpoint(h);
  testing::internal::CaptureStderr();
  json list = json::parse(post(e, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})").substr(4));
  json failed = json::parse(post(e, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fail"}})").substr(4));
  json refused = json::parse(
      post(e, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"deny":1}}})").substr(4));
  json pinned = json::parse(
      post(e, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})",
           "/orgs/acme/mcp")
          .substr(4));
  testing::internal::GetCapturedStderr();

  ASSERT_EQ(list["result"]["tools"].size(), 2u);
  EXPECT_EQ(list["result"]["tools"][0]["name"], "echo");
  EXPECT_FALSE(list["result"].contains("nextCursor"));
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["structuredContent"]["code"], "invalid");
  EXPECT_EQ(refused["result"]["isError"], true);  // a refusal is a tool error, not a protocol one
  EXPECT_EQ(pinned["result"]["structuredContent"], (json{{"a", 1}}));
  ASSERT_EQ(log.rows.size(), 3u);
  for (const auto& row : log.rows) EXPECT_EQ(row.surface, "cli");
  EXPECT_EQ(log.rows[2].arguments, (json{{"a", 1}}));
}

TEST(McpMessages, HttpRules) {
  mcp::Hooks required;
  required.credentials_required = true;
  mcp::Endpoint e = endpoint(required);
  // Authentication comes before the method check.
  EXPECT_EQ(e.handle(tcp_request("GET", "/mcp")).status, 401);
  http::Response get = endpoint().handle(unix_request("GET", "/mcp"));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.get_header("Allow"), "POST");

  testing::internal::CaptureStderr();
  http::Response plain = endpoint().handle(
      unix_request("POST", "/mcp", {{"Content-Type", "text/plain"}}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  std::string warn = testing::internal::GetCapturedStderr();
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(warn, "kyv serve: /mcp request with Content-Type \"text/plain\"\n");

  http::Response notification = endpoint().handle(
      unix_request("POST", "/mcp", {}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(notification.status, 202);
  EXPECT_TRUE(notification.body.empty());
  EXPECT_TRUE(notification.headers.empty());
}

std::string batch_of(std::size_t n, const std::string& element) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + element;
  return s + "]";
}

TEST(McpMessages, BatchesAreBoundedAndLoggedOnce) {
  AuditLog log;
  mcp::Hooks hooks;
  hooks.audit = log.hook();
  mcp::Endpoint e = endpoint(hooks);
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})";
  struct Case {
    std::size_t n;
    std::string answer;  // for refusals
  };
  const Case cases[] = {
      {100, ""},
      {101, "200 " + err("null", -32600, "batch of more than 100 requests")},
      {40000, "200 " + err("null", -32600, "batch of more than 100 requests")},
  };
  for (const auto& c : cases) {
    log.rows.clear();
    testing::internal::CaptureStderr();
    std::string got = post(e, batch_of(c.n, call));
    std::string logged = testing::internal::GetCapturedStderr();
    if (!c.answer.empty()) {
      EXPECT_EQ(got, c.answer);
      EXPECT_TRUE(log.rows.empty());  // nothing ran
      continue;
    }
    ASSERT_TRUE(got.starts_with("200 [")) << got.substr(0, 100);
    EXPECT_EQ(json::parse(got.substr(4)).size(), c.n);
    EXPECT_EQ(log.rows.size(), c.n);
    EXPECT_EQ(logged, "kyv serve: local(uid 1000) sent a batch of 100 requests: 100 answered, 0 failed, in " +
                          logged.substr(logged.rfind(' ') + 1));
  }
}

TEST(McpMessages, AnAnswerPastTheBodyLimitIsAnError) {
  auto r = std::make_shared<mcp::Registry>();
  r->register_tool(mcp::Tool::make("big", "a megabyte", json::object(),
                                   [](json, const mcp::Caller&) { return json(std::string(1 << 20, 'x')); }));
  mcp::Endpoint e;
  e.registry = r;
  const std::string call = R"({"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"big"}})";
  std::string batch = "[";
  for (int i = 0; i < 6; ++i) {
    std::string one = call;
    one.replace(one.find("%d"), 2, std::to_string(i));
    batch += (i ? "," : "") + one;
  }
  batch += "]";
  testing::internal::CaptureStderr();
  std::string got = post(e, batch);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.starts_with("200 [")) << got.substr(0, 100);
  EXPECT_LE(got.size() - 4, 4194304u + 1024);
  json replies = json::parse(got.substr(4));
  ASSERT_EQ(replies.size(), 6u);
  // A result is text and structured content: two megabytes each.
  EXPECT_TRUE(replies[0].contains("result"));
  EXPECT_EQ(replies[1]["error"]["message"], "the answer does not fit in 4194304 bytes");
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(replies[i]["id"], i);
    EXPECT_EQ(replies[i]["error"]["message"], "not run: the batch's answer reached its limit of 4194304 bytes");
  }
}

TEST(McpMessages, DeepBodiesAreRefusedWithTheReadersMessage) {
  mcp::Endpoint e = endpoint();
  for (std::size_t depth : {129u, 30000u, 100000u}) {
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    std::string got = post(e, deep);
    EXPECT_TRUE(got.starts_with("400 ")) << depth;
    EXPECT_NE(got.find("column 129: recursion limit exceeded"), std::string::npos) << got;
    http::Response rest = e.handle(unix_request("POST", "/api/v1/tools/echo", {}, "{\"a\":" + deep + "}"));
    EXPECT_EQ(rest.status, 400);
    EXPECT_NE(rest.body.find("recursion limit exceeded"), std::string::npos) << rest.body;
  }
}

}  // namespace
