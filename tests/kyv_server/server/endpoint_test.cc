/*
 * Sends whole requests through an endpoint's handle method and checks what comes back: which path
 * leads where, how query strings and event resume points are read, and what a tool call returns,
 * logs and records. The endpoint has a small registry of tools that echo, answer, fail or crash,
 * plus a policy that denies one of them. Most requests come from a Unix peer, which passes
 * authentication as the local user without credentials. Hooks for authorizing, routing and
 * auditing are added test by test to show in which order they act on a call. The last test looks
 * at MCP tool results on their own, with no request.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "kyv_server/server/endpoint_support.h"
#include "kyv_server/server/mcp/endpoint.h"

namespace {

using namespace endpoint_test;
using nlohmann::json;
using kyv_core::error::Error;
using K = auth::PrincipalKind;

// One tool for each outcome a call can have. The order of registration matters, because the
// listing test expects the names in this order.
std::shared_ptr<mcp::Registry> tools() {
  auto r = std::make_shared<mcp::Registry>();
  r->register_tool(mcp::Tool::make("echo", "gives its arguments back", json{{"type", "object"}},
                                   [](json a, const mcp::Caller&) { return a; })
                       .with_title("Echo"));
  r->register_tool(mcp::Tool::make("word", "a string", json::object(), [](json, const mcp::Caller&) {
    return json("hi");
  }));
  // Throws the program's own Error, whose kind decides the status, while crash below throws a
  // foreign exception that has no kind to go by.
  r->register_tool(mcp::Tool::make("fail", "fails", json::object(), [](json, const mcp::Caller&) -> json {
    throw Error::not_found("app \"web\" not found");
  }));
  r->register_tool(mcp::Tool::make("crash", "faults", json::object(), [](json, const mcp::Caller&) -> json {
    throw std::runtime_error("boom");
  }));
  r->register_tool(mcp::Tool::make("hidden", "denied by policy", json::object(),
                                   [](json, const mcp::Caller&) { return json(1); }));
  // Both workspace tools give their arguments back, so a test can see what the path, the query and
  // the body were turned into.
  r->register_tool(mcp::Tool::make("workspace_get", "", json::object(), [](json a, const mcp::Caller&) { return a; }));
  r->register_tool(
      mcp::Tool::make("workspace_start", "", json::object(), [](json a, const mcp::Caller&) { return a; }));
  return r;
}

mcp::Endpoint endpoint(mcp::Hooks hooks = {}) {
  mcp::Endpoint e;
  e.registry = tools();
  // The tool stays registered but denied, so tests can show that it is answered just like a name
  // that does not exist.
  e.policy = mcp::ToolPolicy::from_lists("", "hidden");
  e.hooks = std::move(hooks);
  return e;
}

// A route that gives back nullopt has not handled the request, and the endpoint goes on looking
// for another answer.
kyv_server::server::Route route(std::function<std::optional<http::Response>(const http::Request&)> f) {
  return std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(std::move(f));
}

// One trailing newline is dropped so the tables need not spell it out, and an Allow header is
// added at the end, as in "405 method not allowed [Allow: GET]".
std::string answer(const http::Response& r) {
  std::string body = r.body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  auto allow = r.get_header("Allow");
  return fmt::format("{} {}{}", r.status, body, allow ? fmt::format(" [Allow: {}]", *allow) : "");
}

// Status, body and Allow header are compared together, so a row fails if a request is answered by
// the wrong route even when the status happens to agree.
TEST(Routing, Table) {
  mcp::Endpoint e = endpoint();
  e.health = std::make_shared<const std::function<std::pair<bool, json>()>>(
      [] { return std::pair<bool, json>{false, {{"ok", false}}}; });
  // The path lies under the tools prefix but names no registered tool. It gets this answer only
  // because listener routes are asked before the tool lookup.
  e.routes = route([](const http::Request& r) -> std::optional<http::Response> {
    if (r.path == "/api/v1/tools/mine") return http::Response::text(200, "listener route");
    return std::nullopt;
  });
  // The workspaces path is one letter longer than the built-in workspace path. It must reach this
  // route and not be taken for a workspace action.
  e.public_routes = route([](const http::Request& r) -> std::optional<http::Response> {
    if (r.path == "/orgs/acme" || r.path == "/orgs/acme/api/v1/workspaces") return http::Response::text(200, "public");
    return std::nullopt;
  });
  struct Case {
    std::string method, target, body;
    std::string answer;
  };
  // The tool name is the rest of the path as it stands, so app_get/extra is not cut short and
  // %65cho is not decoded to echo. An org that is empty, has a capital letter or is "system" gives
  // 404 before a tool is looked up. The org in the path is added to the arguments: {} sent to
  // acme's echo comes back as {"org":"acme"}. On the workspace path, query parameters become
  // arguments in the same way.
  const std::vector<Case> cases = {
      {"GET", "/healthz", "", "503 {\"ok\":false}"},
      {"POST", "/healthz", "", "405 method not allowed [Allow: GET]"},
      {"POST", "/api/v1/tools", "", "405 method not allowed [Allow: GET]"},
      {"DELETE", "/api/v1/events", "", "405 method not allowed [Allow: GET]"},
      {"GET", "/api/v1/events", "", "404 not found"},  // no events hook
      {"POST", "/api/v1/tools/", "", "404 {\"error\":\"not_found\",\"message\":\"unknown tool: \"}"},
      {"POST", "/api/v1/tools/app_get/extra", "",
       "404 {\"error\":\"not_found\",\"message\":\"unknown tool: app_get/extra\"}"},
      {"POST", "/api/v1/tools/%65cho", "", "404 {\"error\":\"not_found\",\"message\":\"unknown tool: %65cho\"}"},
      {"GET", "/api/v1/tools/echo", "", "405 method not allowed [Allow: POST]"},
      {"POST", "/api/v1/tools/echo", "{\"a\":1}", "200 {\"result\":{\"a\":1}}"},
      {"POST", "/api/v1/tools/mine", "", "200 listener route"},
      {"POST", "/orgs//mcp", "", "404 no such org"},
      {"POST", "/orgs/Acme/api/v1/tools/echo", "", "404 no such org"},
      {"POST", "/orgs/system/api/v1/tools/echo", "", "404 no such org"},
      {"GET", "/orgs/acme", "", "200 public"},
      {"GET", "/orgs/acme/api/v1/workspaces", "", "200 public"},
      {"GET", "/orgs/acme/api/v1/tools/echo", "", "405 method not allowed [Allow: POST]"},
      {"POST", "/orgs/acme/api/v1/tools/echo", "{}", "200 {\"result\":{\"org\":\"acme\"}}"},
      {"GET", "/orgs/acme/api/v1/workspace/start", "", "405 method not allowed [Allow: POST]"},
      {"PUT", "/orgs/acme/api/v1/workspace", "", "405 method not allowed [Allow: GET, POST, PATCH, DELETE]"},
      {"GET", "/orgs/acme/api/v1/workspace/nothing", "",
       "404 {\"error\":\"not_found\",\"message\":\"no such workspace action\"}"},
      {"GET", "/orgs/acme/api/v1/workspace?name=dev", "", "200 {\"result\":{\"name\":\"dev\",\"org\":\"acme\"}}"},
      {"GET", "/orgs/acme/api/v1/workspace/", "", "200 {\"result\":{\"org\":\"acme\"}}"},
      {"POST", "/orgs/acme/api/v1/workspace/start", "{\"name\":\"w\"}",
       "200 {\"result\":{\"name\":\"w\",\"org\":\"acme\"}}"},
      {"GET", "/nowhere", "", "404 not found"},
  };
  // Captured only to keep the log lines of these calls out of the test output; the text is thrown
  // away.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    EXPECT_EQ(answer(e.handle(unix_request(c.method, c.target, {}, c.body))), c.answer) << c.method << " " << c.target;
  }
  testing::internal::GetCapturedStderr();

  // Without public routes an unknown path is 404 too; the health probe's good answer is 200.
  mcp::Endpoint plain = endpoint();
  EXPECT_EQ(answer(plain.handle(unix_request("GET", "/orgs/acme"))), "404 not found");
  EXPECT_EQ(plain.handle(unix_request("GET", "/healthz")).status, 200);
}

// The API description is served to callers who have not signed in, whichever of these methods they
// use, but it still leaves out tools the policy denies. The tool list on the same endpoint answers
// 401.
TEST(Routing, OpenapiWithoutCredentialsListsPermittedTools) {
  mcp::Hooks h;
  h.credentials_required = true;
  mcp::Endpoint e = endpoint(h);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // A TCP peer is needed here: a Unix peer is accepted as local even when credentials are
    // required.
    http::Response r = e.handle(tcp_request(method, "/api/v1/openapi.json"));
    ASSERT_EQ(r.status, 200);
    json paths = body_of(r)["paths"];
    EXPECT_TRUE(paths.contains("/api/v1/tools/echo"));
    EXPECT_FALSE(paths.contains("/api/v1/tools/hidden"));
  }
  EXPECT_EQ(e.handle(tcp_request("GET", "/api/v1/tools")).status, 401);
}

// The first of several equal names wins, a name without an equals sign has an empty value, and the
// split is at the first equals sign, so "c=x=y" gives "x=y". Values are not percent-decoded. An
// absent name gives nullopt, which callers can tell from an empty value.
TEST(Routing, QueryParams) {
  auto r = unix_request("GET", "/x?a=1&b&c=x=y&d=%41&a=2");
  EXPECT_EQ(http::query_param(r, "a"), "1");
  EXPECT_EQ(http::query_param(r, "b"), "");
  EXPECT_EQ(http::query_param(r, "c"), "x=y");
  EXPECT_EQ(http::query_param(r, "d"), "%41");
  EXPECT_EQ(http::query_param(r, "e"), std::nullopt);
  EXPECT_EQ(http::query_param(unix_request("GET", "/x"), "a"), std::nullopt);
}

TEST(Routing, EventsResumePoint) {
  std::vector<std::uint64_t> seen;
  mcp::Hooks h;
  h.events = mcp::hook<http::StreamFn(const mcp::Caller&, std::uint64_t)>([&](const mcp::Caller&, std::uint64_t n) {
    if (n == 13) throw Error::forbidden("sign in to follow events");
    seen.push_back(n);
    return http::StreamFn([](http::Sink& s) { return s.write_all("id: 1\n\n"); });
  });
  mcp::Endpoint e = endpoint(h);
  struct Case {
    std::string target;
    http::Headers headers;
    std::uint64_t resume;
  };
  // Last-Event-ID goes before since, so 42 beats 7, and an empty one still hides since and gives
  // 0. A number must be read whole and fit 64 bits: "+7" is 7, while "-1", "7x" and
  // 18446744073709551616, one past the largest value, start from 0 and are not refused.
  const std::vector<Case> cases = {
      {"/api/v1/events?since=7", {{"Last-Event-ID", "42"}}, 42},
      {"/api/v1/events?since=7", {}, 7},
      {"/api/v1/events?since=+7", {}, 7},
      {"/api/v1/events?since=-1", {}, 0},
      {"/api/v1/events?since=+", {}, 0},
      {"/api/v1/events?since=", {}, 0},
      {"/api/v1/events?since=18446744073709551615", {}, 18446744073709551615u},
      {"/api/v1/events?since=18446744073709551616", {}, 0},
      {"/api/v1/events?since=7x", {}, 0},
      {"/api/v1/events", {}, 0},
      {"/api/v1/events?since=7", {{"Last-Event-ID", ""}}, 0},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so a size of 1 shows that this request called the hook exactly once.
    seen.clear();
    http::Response r = e.handle(unix_request("GET", c.target, c.headers));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get_header("Content-Type"), "text/event-stream");
    ASSERT_EQ(seen.size(), 1u) << c.target;
    EXPECT_EQ(seen[0], c.resume) << c.target;
  }
  http::Response refused = e.handle(unix_request("GET", "/api/v1/events?since=13"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(refused)["error"], "forbidden");
}

// A call that reaches its tool leaves one line on stderr, whether it succeeds or crashes. A call
// turned away earlier, for its body or its name, leaves none.
TEST(RestCalls, BodiesResultsAndLogLines) {
  mcp::Endpoint e = endpoint();
  struct Case {
    std::string tool, body;
    std::string answer;
    std::string log;  // the stderr line, "" for none
  };
  // An empty body counts as no arguments, so echo returns {}, but a single space is not empty and
  // fails as bad JSON. [] and null do parse and are refused for not being objects. An exception
  // the tool did not mean to throw becomes a protocol error with status 500.
  const std::vector<Case> cases = {
      {"echo", "", "200 {\"result\":{}}", "kyv serve: local(uid 1000) called echo: ok in 0ms\n"},
      {"echo", " ", "", ""},  // bad JSON: checked below
      {"echo", "[]", "400 {\"error\":\"invalid\",\"message\":\"the body must be a JSON object\"}", ""},
      {"echo", "null", "400 {\"error\":\"invalid\",\"message\":\"the body must be a JSON object\"}", ""},
      {"word", "{}", "200 {\"result\":\"hi\"}", "kyv serve: local(uid 1000) called word: ok in 0ms\n"},
      {"hidden", "{}", "404 {\"error\":\"not_found\",\"message\":\"unknown tool: hidden\"}", ""},
      {"nosuch", "{}", "404 {\"error\":\"not_found\",\"message\":\"unknown tool: nosuch\"}", ""},
      {"crash", "{}", "500 {\"error\":\"protocol\",\"message\":\"" + Error::protocol("tool crash panicked").message() +
                          "\"}",
       "kyv serve: local(uid 1000) called crash: error in 0ms: " + Error::protocol("tool crash panicked").message() +
           "\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    http::Response r = e.handle(unix_request("POST", "/api/v1/tools/" + c.tool, {}, c.body));
    // The time taken is the machine's (an exception under a loaded
    // sanitizer build takes milliseconds): only its form is checked.
    std::string err = std::regex_replace(testing::internal::GetCapturedStderr(), std::regex(" in [0-9]+ms"), " in 0ms");
    // The rest of this message is the JSON parser's own wording, so only its start is checked. The
    // continue skips the log check for this row.
    if (c.answer.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(body_of(r)["message"].get<std::string>().starts_with("bad JSON: ")) << r.body;
      continue;
    }
    EXPECT_EQ(answer(r), c.answer) << c.tool;
    EXPECT_EQ(err, c.log) << c.tool;
  }
  // An Error thrown by the tool keeps its kind, so not_found gives 404 where the crash above gives
  // 500.
  http::Response failed = e.handle(unix_request("POST", "/api/v1/tools/fail"));
  EXPECT_EQ(failed.status, 404);
  EXPECT_EQ(body_of(failed)["error"], "not_found");
}

// The two lists treat the tool_listed hook differently. The REST list still shows word, which the
// hook turns down, and marks it with org_endpoint false; the MCP list leaves it out. The policy
// hides its tool from both.
TEST(RestCalls, ListShowsPermittedToolsWithOrgEndpoint) {
  mcp::Hooks h;
  h.tool_listed = mcp::hook<bool(const mcp::Caller&, std::string_view, const std::optional<OrgId>&)>(
      [](const mcp::Caller&, std::string_view name, const std::optional<OrgId>& org) {
        // Neither listing names an org in its path, so the hook must be asked about the default
        // org.
        EXPECT_EQ(org, OrgId::default_org());
        return name != "word";
      });
  mcp::Endpoint e = endpoint(h);
  json listed = body_of(e.handle(unix_request("GET", "/api/v1/tools")))["tools"];
  std::vector<std::string> names;
  for (const auto& t : listed) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "word", "fail", "crash", "workspace_get", "workspace_start"}));
  EXPECT_EQ(listed[0]["org_endpoint"], true);
  EXPECT_EQ(listed[0]["title"], "Echo");
  EXPECT_EQ(listed[1]["org_endpoint"], false);

  mcp::Caller local{mcp::Caller::Local{}};
  auto mcp_listed = e.listed_tools(local, OrgId::default_org());
  // Seven tools are registered, less these two.
  EXPECT_EQ(mcp_listed.size(), 5u);  // "word" filtered out by the hook, "hidden" by the policy
  EXPECT_FALSE(mcp_listed[0].contains("org_endpoint"));
}

// Shows the order of the hooks: authorize may refuse the call or rewrite its arguments, route may
// then serve it elsewhere, and otherwise the registered tool runs. The audit record gets the
// arguments in their final form.
TEST(RestCalls, AuthorizeRouteAndAuditRecords) {
  AuditLog log;
  mcp::Hooks h;
  h.audit = log.hook();
  h.authorize = mcp::hook<json(const mcp::Caller&, const mcp::Tool&, json, const std::optional<OrgId>&)>(
      [](const mcp::Caller&, const mcp::Tool& t, json args, const std::optional<OrgId>& org) {
        // Thrown before anything is added to the arguments, so the record of this refusal has no
        // alias.
        if (t.name == "fail") throw Error::forbidden("viewers cannot do that");
        if (org) args["org"] = org->str();
        args["alias"] = "resolved";
        return args;
      });
  h.route = mcp::hook<std::optional<mcp::CallResult>(const mcp::Tool&, const json&, const mcp::Caller&,
                                                     const audit::Origin&)>(
      [](const mcp::Tool& t, const json& args, const mcp::Caller&, const audit::Origin&) -> std::optional<mcp::CallResult> {
        // A result given back here replaces the tool's own: word would have answered "hi".
        // Returning nullopt lets the registered tool run.
        if (t.name == "word") return json{{"served", "elsewhere"}, {"args", args}};
        return std::nullopt;
      });
  mcp::Endpoint e = endpoint(h);
  testing::internal::CaptureStderr();
  // The body asks for another org than the path does; the record checked below must hold the
  // path's.
  http::Response refused = e.handle(unix_request("POST", "/orgs/acme/api/v1/tools/fail", {}, "{\"org\":\"other\"}"));
  http::Response routed = e.handle(unix_request("POST", "/api/v1/tools/word", {}, "{}"));
  http::Response ran = e.handle(unix_request("POST", "/orgs/acme/api/v1/tools/echo", {}, "{\"x\":1}"));
  e.handle(unix_request("POST", "/api/v1/tools/hidden"));
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(routed)["result"]["served"], "elsewhere");
  EXPECT_EQ(body_of(routed)["result"]["args"]["alias"], "resolved");
  EXPECT_EQ(body_of(ran)["result"], (json{{"alias", "resolved"}, {"org", "acme"}, {"x", 1}}));
  // Four calls leave two lines. The one served by the route hook and the one to the denied tool
  // print nothing here, although the routed call is still audited.
  EXPECT_EQ(err, "kyv serve: local(uid 1000) called fail: refused: " + Error::forbidden("viewers cannot do that").message() +
                     "\nkyv serve: local(uid 1000) called echo: ok in 0ms\n");

  ASSERT_EQ(log.rows.size(), 3u);  // the hidden tool leaves no record
  EXPECT_EQ(log.rows[0].action, "fail");
  EXPECT_EQ(log.rows[0].arguments, (json{{"org", "acme"}}));  // the pinned org, not the one sent
  EXPECT_TRUE(log.rows[0].tool);
  EXPECT_TRUE(log.rows[0].error);
  EXPECT_EQ(log.rows[0].surface, "cli");
  EXPECT_EQ(log.rows[1].arguments["alias"], "resolved");
  EXPECT_FALSE(log.rows[1].error);
  EXPECT_EQ(log.rows[2].arguments, (json{{"alias", "resolved"}, {"org", "acme"}, {"x", 1}}));
}

// The org in the path binds the call even when no authorize hook is there to enforce it. A
// different org in the body is refused, the same one is accepted, and a missing one is filled in.
TEST(RestCalls, PinnedOrgHoldsWithoutAuthorizeHook) {
  AuditLog log;
  mcp::Hooks h;
  h.audit = log.hook();
  mcp::Endpoint e = endpoint(h);
  testing::internal::CaptureStderr();
  http::Response other =
      e.handle(tcp_request("POST", "/orgs/acme/api/v1/tools/echo", {}, "{\"org\":\"default\",\"a\":1}"));
  http::Response same = e.handle(tcp_request("POST", "/orgs/acme/api/v1/tools/echo", {}, "{\"org\":\"acme\"}"));
  http::Response none = e.handle(tcp_request("POST", "/orgs/acme/api/v1/tools/echo", {}, "{\"a\":1}"));
  // The body names a wrong org as well, yet the answer is 404: the policy check comes before the
  // org check, so a denied tool does not show that it exists.
  http::Response hidden = e.handle(tcp_request("POST", "/orgs/acme/api/v1/tools/hidden", {}, "{\"org\":\"x\"}"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(body_of(other)["message"], Error::forbidden("this endpoint acts in org acme, not default").message());
  EXPECT_EQ(body_of(same)["result"], (json{{"org", "acme"}}));
  EXPECT_EQ(body_of(none)["result"], (json{{"a", 1}, {"org", "acme"}}));
  EXPECT_EQ(hidden.status, 404);
  ASSERT_EQ(log.rows.size(), 3u);
  // The refused call sent org default, but the record holds acme, the org the endpoint acts in.
  EXPECT_EQ(log.rows[0].arguments, (json{{"a", 1}, {"org", "acme"}}));
  EXPECT_TRUE(log.rows[0].error);
  EXPECT_NE(err.find("called echo: refused: "), std::string::npos);
}

// In MCP, structuredContent has to be an object, so a bare "hi" is wrapped as {"result":"hi"},
// while an object is used as it is. The text part is the value printed as JSON: a string keeps its
// quotes, and an object is indented by two spaces. A failure is a result too, with isError set,
// the message as text and the error's kind under code.
TEST(McpResults, ToolResultShapes) {
  json ok = mcp::tool_result(json("hi"));
  EXPECT_EQ(ok["content"][0]["text"], "\"hi\"");
  EXPECT_EQ(ok["structuredContent"], (json{{"result", "hi"}}));
  EXPECT_EQ(ok["isError"], false);
  json obj = mcp::tool_result(json{{"a", 1}});
  EXPECT_EQ(obj["content"][0]["text"], "{\n  \"a\": 1\n}");
  EXPECT_EQ(obj["structuredContent"], (json{{"a", 1}}));
  json bad = mcp::tool_result(std::unexpected(Error::not_found("gone")));
  EXPECT_EQ(bad["isError"], true);
  EXPECT_EQ(bad["content"][0]["text"], Error::not_found("gone").message());
  EXPECT_EQ(bad["structuredContent"]["code"], "not_found");
}

}  // namespace
