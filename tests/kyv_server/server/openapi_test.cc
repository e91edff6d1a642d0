// The OpenAPI document's structure: paths, operations, schemas, parameter
// rules, security lifts, references and the served key order.
#include "kyv_server/server/openapi.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "kyv_server/auth/spec.h"

namespace {

using nlohmann::json;
namespace openapi = kyv_server::server::openapi;
namespace mcp = kyv_server::server::mcp;
namespace spec = kyv_server::auth::http::spec;

// The eight keys an OpenAPI path item may hold an operation under. operations() takes each key of
// a path item for a method, so OperationIdsUniqueAndEveryOperationWellFormed checks the keys
// against this list, and a stray member such as a shared "parameters" would fail there.
const std::vector<std::string> kMethods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

// Builds a tool whose handler returns its arguments; these tests only read the description and
// schema and don't call it. The description is always "does " plus the name, and
// ToolAndWorkspaceOperations compares against that exact text, so change both together.
mcp::Tool tool(std::string name, json schema = {{"type", "object"}, {"properties", json::object()}}) {
  return mcp::Tool::make(name, "does " + name, std::move(schema), [](json a, const mcp::Caller&) { return a; });
}

// Every workspace tool and two others, one with a title.
std::vector<mcp::Tool> registry() {
  std::vector<mcp::Tool> out;
  out.push_back(tool("whoami").with_title("Who am I"));
  out.push_back(tool("sandbox_list"));
  for (const auto& row : openapi::workspace_routes()) {
    bool seen = false;
    // One tool can serve two routes: workspace_settings stands behind both the GET and the PATCH
    // of /settings. Skipping names already present turns the 11 route rows into 10 tools, which
    // with the two above gives the 12 tool paths the policy test expects.
    for (const auto& t : out) seen = seen || t.name == row.tool;
    // The "name" property gives workspace operations an argument to carry, as a query parameter on
    // a GET and in the body otherwise.
    if (!seen) out.push_back(tool(std::string(row.tool), {{"type", "object"},
                                                          {"properties", {{"name", {{"type", "string"}}}}},
                                                          {"required", json::array({"name"})}}));
  }
  return out;
}

// Keeps the tools the policy permits, in registry order. The default policy lets the whole
// registry through.
std::vector<const mcp::Tool*> admitted(const std::vector<mcp::Tool>& tools, const mcp::ToolPolicy& policy = {}) {
  std::vector<const mcp::Tool*> out;
  for (const auto& t : tools) {
    // These pointers refer to elements of the caller's vector, so that vector must outlive the
    // result and must not grow afterwards. The tests do all their push_back calls before calling
    // this.
    if (policy.permits(t.name)) out.push_back(&t);
  }
  return out;
}

// (path, method) -> operation.
std::map<std::pair<std::string, std::string>, json> operations(const json& doc) {
  // Operations are copied into the map, so the result stays valid without the document, and
  // failures are met in path order and then method order.
  std::map<std::pair<std::string, std::string>, json> out;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [m, op] : item.items()) out[{path, m}] = op;
  }
  return out;
}

// Every "$ref" value anywhere in v.
void refs(const json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, x] : v.items()) {
      // Only a string counts as a reference. A property that merely happens to be called "$ref"
      // holds an object, which is searched like any other value instead of being collected.
      if (k == "$ref" && x.is_string()) out.push_back(x.get<std::string>());
      else refs(x, out);
    }
  } else if (v.is_array()) {
    for (const auto& x : v) refs(x, out);
  }
}

TEST(OpenapiFrame, TopLevelTagsSecurityAndSchemas) {
  auto tools = registry();
  json doc = openapi::document(admitted(tools));
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["version"], KYV_VERSION);
  EXPECT_EQ(doc["info"]["title"], "kyv");
  EXPECT_FALSE(doc.contains("servers"));
  // Two separate entries mean either credential will do. A single object holding both keys would
  // demand the token and the session together.
  EXPECT_EQ(doc["security"], json::parse(R"([{"token":[]},{"session":[]}])"));
  std::vector<std::string> tags;
  for (const auto& t : doc["tags"]) tags.push_back(t["name"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"tool", "workspace", "identity", "surface"}));
  EXPECT_EQ(doc["components"]["securitySchemes"]["token"]["scheme"], "bearer");
  EXPECT_EQ(doc["components"]["securitySchemes"]["session"]["name"], "kyv_session");

  // The served text lists every object's keys in byte order.
  const auto text_order = nlohmann::ordered_json::parse(doc.dump());
  // ordered_json keeps keys in the order they were read from the text. Plain json would sort them
  // again on parsing, and this check would then pass for any order.
  std::vector<std::string> top;
  for (const auto& [k, _] : text_order.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"components", "info", "openapi", "paths", "security", "tags"}));
  EXPECT_EQ(doc.size(), 6u);

  const json& schemas = doc["components"]["schemas"];
  std::vector<std::string> names;
  for (const auto& [n, _] : schemas.items()) names.push_back(n);
  // Twenty-one names, one more than the twenty HelpersAndSchemas expects from spec::schemas(). The
  // tools in registry() carry no definitions of their own, so no "tool.Name" entries appear here.
  EXPECT_EQ(names, (std::vector<std::string>{"AdminUser", "AgentIdentity", "ApiToken", "AuthError", "EdgeIdentity",
                                              "Identity", "Invitation", "InvitationInfo", "Me", "Member",
                                              "Membership", "OrgToken", "Passkey", "Provider", "Providers", "Role",
                                              "Session", "SessionAnswer", "SshKey", "ToolError", "User"}));
  EXPECT_EQ(schemas["ToolError"]["required"], json::parse(R"(["error","message"])"));
  // An empty schema accepts any JSON value, and "data" is not in the required list above, so an
  // error may carry any detail or none.
  EXPECT_EQ(schemas["ToolError"]["properties"]["data"], json::object());

  // "User" serialises its properties sorted, its required list as declared.
  const std::string user = schemas["User"].dump();
  // Only the start of the object is matched: created_at, disabled and then the opening of email
  // show the sorted order without fixing the rest of the schema.
  EXPECT_NE(user.find(R"("properties":{"created_at":{"description":"When it was made.","type":"integer"},)"
                      R"("disabled":{"description":"The account may not sign in.","type":"boolean"},"email")"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find(R"("required":["id","email","name","platform_admin","created_at","disabled","has_password"])"),
            std::string::npos);

  // Every reference resolves inside the document.
  std::vector<std::string> all;
  refs(doc, all);
  EXPECT_FALSE(all.empty());
  for (const auto& r : all) {
    // Must stop the test here, because dropping the "#" has to leave text that starts with "/".
    // "#/components/schemas/User" becomes the pointer "/components/schemas/User", while
    // json_pointer throws on text that starts with anything else.
    ASSERT_TRUE(r.starts_with("#/")) << r;
    EXPECT_TRUE(doc.contains(json::json_pointer(r.substr(1)))) << r;
  }

  // Equal documents from equal input, nothing carried over.
  EXPECT_EQ(doc, openapi::document(admitted(tools)));
}

// The served text is the value's own compact writing, whatever the tools:
// none, some with titles and odd text, one whose definitions move, and a
// policy that keeps only part of the workspace rows.
TEST(OpenapiFrame, ServedTextIsTheDocumentWritten) {
  // document_text() and document() are two ways to the same content. The value from document(),
  // dumped by the JSON library, is the reference, and the tools added below are chosen to make a
  // text writer differ from it.
  auto tools = registry();
  tools.push_back(tool("quoted").with_title("A \"title\" with \u00e9 and \x01"));
  // The line break has to be escaped, and the lone 0xff byte is not valid UTF-8, so it has to be
  // replaced.
  tools.back().description = "line one\nline two \xff";
  tools.push_back(tool("generated", json::parse(R"({"type":"object","properties":{"p":{"$ref":"#/$defs/P"}},
                                                   "$defs":{"P":{"type":"integer"}}})")));
  // The reference points at a definition the schema doesn't hold. Both forms must treat it alike;
  // this registry is therefore not used for the check that every reference resolves.
  tools.push_back(tool("dangling", json::parse(R"({"type":"object","properties":{"p":{"$ref":"#/definitions/Q"}}})")));
  // A null schema instead of an object, to cover a tool that declares nothing about its input.
  tools.push_back(tool("bare", json(nullptr)));
  // Every kind of value and every escape in a schema, and a key outside ASCII.
  tools.push_back(tool("scalars", json::parse(R"({"type":"object","properties":{
      "n":{"type":"integer","minimum":-3,"maximum":1.5e300,"default":0.1,"multipleOf":18446744073709551615},
      "e":{"enum":[true,false,null,"\u0001\u001f\u007f\"\\/\b\f\n\r\t",[],{},[[1],{"a":[]}]]},
      "caf\u00e9":{"description":"bad \u00ff"}}})")));
  // The length 15 is given because the text holds a zero byte: 4 bytes before it, the zero, 9
  // bytes after it and the 0x7f. Without the length the string would end after "nul ". The suffix
  // is a two-byte lead followed by "(", which can't continue it.
  tools.back().description = std::string("nul \0 and del \x7f", 15) + " \xc3\x28";
  // Strings are scanned in blocks of eight bytes: every byte value at every
  // offset of a block, and UTF-8, well formed or not, across a block's end.
  json strings = json::array();
  // Offsets 0 to 8 cover each place in the first block and the first place of the second.
  for (std::size_t at = 0; at < 9; ++at) {
    for (int c = 0; c < 256; ++c) {
      // Seventeen bytes make two full blocks and one byte left over, so both the block scan and
      // the handling of the tail are exercised for each value.
      std::string s(17, 'a');
      s[at] = static_cast<char>(c);
      strings.push_back(s);
    }
  }
  // The first five sequences are well formed and include the highest code point, U+10FFFF. The
  // others are overlong forms, a surrogate (ed a0 80), values beyond the highest code point,
  // continuation bytes with no lead, and sequences cut short.
  for (std::string_view seq : {"\xc3\xa9", "\xe2\x80\xa6", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xef\xbf\xbf",
                               "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
                               "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\x80", "\xbf\xbf", "\xe2\x82", "\xf0\x9f\x98"}) {
    for (std::size_t at = 0; at < 9; ++at) {
      // With seven letters in front, a two-byte sequence fills bytes 7 and 8 and so lies across
      // the block boundary. The ASCII tail shows that scanning picks up at the right byte
      // afterwards.
      strings.push_back(std::string(at, 'a') + std::string(seq) + "bcdefghij");
      // The same sequence at the very end of the string, where a cut-off one such as e2 82 meets
      // the end of input instead of another byte.
      strings.push_back(std::string(at, 'a') + std::string(seq));
    }
  }
  // An enum takes arbitrary values, so one property can carry all the test strings through the
  // schema writer.
  tools.push_back(tool("bytes", {{"type", "object"}, {"properties", {{"b", {{"enum", std::move(strings)}}}}}}));
  struct Case {
    const char* what;
    std::vector<const mcp::Tool*> tools;
  };
  // from_lists() takes the allowed names first and the denied names second. The last case
  // therefore drops the three tools it lists and keeps the rest, leaving the shared workspace path
  // with some of its methods.
  const std::vector<Case> cases = {
      {"no tool", {}},
      {"every tool", admitted(tools)},
      {"part", admitted(tools, mcp::ToolPolicy::from_lists("", "workspace_create,workspace_settings,whoami"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = openapi::document_text(c.tools);
    // The arguments ask for compact output, non-ASCII characters written as they are, and invalid
    // UTF-8 replaced. The library's default handler would throw on the malformed strings instead.
    EXPECT_EQ(text, openapi::document(c.tools).dump(-1, ' ', false, json::error_handler_t::replace));
    // A second call with the same tools must give the same bytes, which shows that the first left
    // nothing behind that alters the text.
    EXPECT_EQ(text, openapi::document_text(c.tools));
  }
}

TEST(OpenapiFrame, PolicyShapesToolAndWorkspacePaths) {
  auto tools = registry();
  struct Case {
    const char* allow;
    const char* deny;
    std::size_t tool_paths;
    std::map<std::string, std::vector<std::string>> workspace;  // path -> methods, in byte order
  };
  const std::string ws = "/orgs/{org}/api/v1/workspace";
  // An empty allow list allows everything. Denying workspace_create removes one tool path (12 to
  // 11) and only the "post" of the bare workspace path. When no tool is left, the workspace paths
  // are gone altogether, not present with empty items.
  const std::vector<Case> cases = {
      {"", "",
       12,
       {{ws, {"delete", "get", "patch", "post"}},
        {ws + "/rebuild", {"post"}},
        {ws + "/restart", {"post"}},
        {ws + "/settings", {"get", "patch"}},
        {ws + "/start", {"post"}},
        {ws + "/stop", {"post"}},
        {ws + "/token/rotate", {"post"}}}},
      {"workspace_get,workspace_settings", "", 2, {{ws, {"get"}}, {ws + "/settings", {"get", "patch"}}}},
      {"", "workspace_create", 11,
       {{ws, {"delete", "get", "patch"}},
        {ws + "/rebuild", {"post"}},
        {ws + "/restart", {"post"}},
        {ws + "/settings", {"get", "patch"}},
        {ws + "/start", {"post"}},
        {ws + "/stop", {"post"}},
        {ws + "/token/rotate", {"post"}}}},
      {"nothing_matches", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allow) + " / " + c.deny);
    json doc = openapi::document(admitted(tools, mcp::ToolPolicy::from_lists(c.allow, c.deny)));
    std::size_t tool_paths = 0, accounts = 0, other = 0;
    std::map<std::string, std::vector<std::string>> workspace;
    for (const auto& [path, item] : doc["paths"].items()) {
      // The trailing slash matters: "/api/v1/tools" itself, the listing surface, must fall through
      // to the last branch and count among the other paths.
      if (path.starts_with("/api/v1/tools/")) {
        ++tool_paths;
        EXPECT_EQ(item.size(), 1u);
        EXPECT_TRUE(item.contains("post"));
      } else if (path.starts_with(ws)) {
        // Object keys come out sorted, so each vector fills in byte order and can be compared
        // directly with the expected lists.
        for (const auto& [m, _] : item.items()) workspace[path].push_back(m);
      } else if (path.starts_with("/api/v1/auth/")) {
        ++accounts;
      } else {
        ++other;
      }
    }
    EXPECT_EQ(tool_paths, c.tool_paths);
    EXPECT_EQ(workspace, c.workspace);
    // The account and surface counts are the same in all four cases. A policy shapes the paths
    // generated from tools, but a surface marked with a tool, such as the events stream, stays in
    // the document even when that tool is not admitted.
    EXPECT_EQ(accounts, 37u);
    EXPECT_EQ(other, 13u);
  }
}

TEST(OpenapiFrame, OperationIdsUniqueAndEveryOperationWellFormed) {
  auto tools = registry();
  json doc = openapi::document(admitted(tools));
  std::set<std::string> ids;
  for (const auto& [key, op] : operations(doc)) {
    SCOPED_TRACE(key.first + " " + key.second);
    EXPECT_NE(std::find(kMethods.begin(), kMethods.end(), key.second), kMethods.end());
    ASSERT_TRUE(op.contains("operationId"));
    // insert() reports false for an id already seen, so a clash between any two operations,
    // whichever group they come from, fails on the second one.
    EXPECT_TRUE(ids.insert(op["operationId"].get<std::string>()).second) << op["operationId"];
    EXPECT_EQ(op["tags"].size(), 1u);
    EXPECT_FALSE(op["responses"].empty());
    // A tool marker never comes with a browser-only one.
    EXPECT_FALSE(op.contains("x-kyv-tool") && op.contains("x-kyv-browser-only"));
    if (key.second == "get") {
      EXPECT_FALSE(op.contains("requestBody"));
    }
    // Each path placeholder has exactly one path parameter.
    std::set<std::string> placeholders, declared;
    // Collects the text between each pair of braces. In "/orgs/{org}/mcp" the braces are at 6 and
    // 10, so substr(7, 3) gives "org".
    for (std::size_t i = key.first.find('{'); i != std::string::npos; i = key.first.find('{', i + 1)) {
      placeholders.insert(key.first.substr(i + 1, key.first.find('}', i) - i - 1));
    }
    for (const auto& p : op.value("parameters", json::array())) {
      if (p["in"] == "path") {
        // The insert result is checked because a set would swallow a parameter declared twice, and
        // the comparison below would still pass.
        EXPECT_TRUE(declared.insert(p["name"].get<std::string>()).second);
      }
    }
    EXPECT_EQ(placeholders, declared);
  }
}

TEST(OpenapiTools, ToolAndWorkspaceOperations) {
  // tool_op() receives this object for definitions it moves out of a tool's schema. The tools used
  // here have none, so it must still be empty after both calls.
  json components = json::object();
  auto [path, item] = openapi::tool_op(tool("whoami").with_title("Who am I"), components);
  EXPECT_EQ(path, "/api/v1/tools/whoami");
  const json& op = item["post"];
  EXPECT_EQ(item.size(), 1u);
  EXPECT_EQ(op["operationId"], "whoami");
  EXPECT_EQ(op["summary"], "Who am I");
  EXPECT_EQ(op["x-kyv-tool"], "whoami");
  EXPECT_EQ(op["requestBody"]["required"], true);
  EXPECT_EQ(op["responses"]["200"], openapi::tool_ok());
  EXPECT_EQ(op["responses"]["default"], openapi::tool_error());
  // Without a "security" key the operation falls under the document's global requirement. An empty
  // array would lift it.
  EXPECT_FALSE(op.contains("security"));
  EXPECT_FALSE(op.contains("parameters"));
  // A tool without a title has its name as the summary.
  EXPECT_EQ(openapi::tool_op(tool("plain"), components).second["post"]["summary"], "plain");
  EXPECT_TRUE(components.empty());

  const json schema = {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}};
  // The same tool is paired with each row on purpose: path, method and operation id must come from
  // the row, description and schema from the tool.
  const mcp::Tool ws = tool("workspace_settings", schema);
  struct Case {
    std::size_t row;
    const char* path;
    const char* method;
    const char* id;
  };
  // The rows are picked by their index in workspace_routes(), so inserting or reordering routes
  // there means updating these numbers. The id is "workspace_resource_", the method, and the path
  // after "/workspace" with slashes as underscores: "/token/rotate" with post ends in
  // "post_token_rotate".
  const std::vector<Case> cases = {
      {0, "/orgs/{org}/api/v1/workspace", "get", "workspace_resource_get"},
      {8, "/orgs/{org}/api/v1/workspace/token/rotate", "post", "workspace_resource_post_token_rotate"},
      {10, "/orgs/{org}/api/v1/workspace/settings", "patch", "workspace_resource_patch_settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = openapi::workspace_op(openapi::workspace_routes()[c.row], ws);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.method, c.method);
    EXPECT_EQ(p.op["operationId"], c.id);
    EXPECT_EQ(p.op["description"], "The `workspace_settings` tool as a resource. does workspace_settings");
    const json& params = p.op["parameters"];
    EXPECT_EQ(params[0], json::parse(R"({"in":"path","name":"org","required":true,"schema":{"type":"string"},
                                         "description":"The org's name."})"));
    if (std::string(c.method) == "get") {
      // A GET has no body, so the schema's single property becomes a query parameter after org.
      // The size must hold before params[1] is read.
      ASSERT_EQ(params.size(), 2u);
      EXPECT_EQ(params[1]["name"], "name");
      EXPECT_EQ(params[1]["in"], "query");
      EXPECT_FALSE(p.op.contains("requestBody"));
    } else {
      EXPECT_EQ(params.size(), 1u);
      // The body is optional here, unlike on the tool's own path, where it is required. Its schema
      // is passed on unchanged.
      EXPECT_EQ(p.op["requestBody"]["required"], false);
      EXPECT_EQ(p.op["requestBody"]["content"]["application/json"]["schema"], schema);
    }
  }
}

TEST(OpenapiTools, OwnDefinitionsMoveToComponents) {
  // The form a schema generator writes: definitions beside the properties.
  const json schema = json::parse(R"({
    "type": "object",
    "properties": {"spec": {"$ref": "#/$defs/Spec"}, "ports": {"type": "array", "items": {"$ref": "#/$defs/Port"}}},
    "$defs": {
      "Spec": {"type": "object", "properties": {"port": {"$ref": "#/$defs/Port"}}},
      "Port": {"type": "integer"}
    }
  })");
  auto tools = registry();
  tools.push_back(tool("generated", schema));
  json doc = openapi::document(admitted(tools));
  const json& body = doc["paths"]["/api/v1/tools/generated"]["post"]["requestBody"]["content"]["application/json"]
                        ["schema"];
  EXPECT_FALSE(body.contains("$defs"));
  // The tool's name is put before the definition's, so two tools that each define a "Spec" get
  // separate entries in the shared components.
  EXPECT_EQ(body["properties"]["spec"]["$ref"], "#/components/schemas/generated.Spec");
  EXPECT_EQ(body["properties"]["ports"]["items"]["$ref"], "#/components/schemas/generated.Port");
  const json& schemas = doc["components"]["schemas"];
  // References inside a moved definition need rewriting too. Left as "#/$defs/Port" it would point
  // at the root of the document, where there is no such member.
  EXPECT_EQ(schemas["generated.Spec"]["properties"]["port"]["$ref"], "#/components/schemas/generated.Port");
  EXPECT_EQ(schemas["generated.Port"], json::parse(R"({"type":"integer"})"));
  std::vector<std::string> all;
  refs(doc, all);
  for (const auto& r : all) EXPECT_TRUE(doc.contains(json::json_pointer(r.substr(1)))) << r;
}

TEST(OpenapiTools, PathParamsAndOperationIds) {
  // Surface parameters are all text, the logo's id included, and say what
  // they are.
  const json logo = openapi::path_params("/api/v1/templates/{catalog}/{id}/logo");
  ASSERT_EQ(logo.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(logo[i]["name"], i == 0 ? "catalog" : "id");
    EXPECT_EQ(logo[i]["schema"], json::parse(R"({"type":"string"})"));
    EXPECT_TRUE(logo[i]["required"].get<bool>());
    EXPECT_FALSE(logo[i].value("description", "").empty()) << logo[i];
  }
  // A path without parameters gives an empty array, not null.
  EXPECT_EQ(openapi::path_params("/healthz"), json::array());
  // Only a whole segment in braces is a parameter ("{}" names the empty one).
  EXPECT_EQ(openapi::path_params("/a/x{b}/{c}y/{}/{d}/{"),
            json::parse(R"([{"in":"path","name":"","required":true,"schema":{"type":"string"}},
                            {"in":"path","name":"d","required":true,"schema":{"type":"string"}}])"));
  // Each run of characters other than ASCII letters and digits becomes one underscore, with none
  // left at the end. In the last row "//a--b__c/{x}/é/" shrinks to "a_b_c_x", and the method goes
  // in front.
  const std::vector<std::tuple<const char*, const char*, const char*>> ids = {
      {"post", "/mcp", "post_mcp"},
      {"get", "/api/v1/openapi.json", "get_api_v1_openapi_json"},
      {"get", "/orgs/{org}/api/v1/terminal", "get_orgs_org_api_v1_terminal"},
      {"get", "/api/v1/templates/{catalog}/{id}/logo", "get_api_v1_templates_catalog_id_logo"},
      {"get", "//a--b__c/{x}/é/", "get_a_b_c_x"},
  };
  for (const auto& [m, p, want] : ids) EXPECT_EQ(openapi::op_id(m, p), want) << p;
}

TEST(OpenapiSurfaces, ThirteenWithTheirAnswers) {
  // No tools are passed, so whatever is found below is there independently of the registry.
  json doc = openapi::document({});
  ASSERT_EQ(openapi::surfaces().size(), 13u);
  struct Want {
    const char* method;
    const char* path;
    const char* answer;  // status and media type
    bool open;
    const char* marker;  // "tool:<name>", "browser" or ""
  };
  const std::vector<Want> wants = {
      {"post", "/mcp", "200 application/json", false, ""},
      {"post", "/orgs/{org}/mcp", "200 application/json", false, ""},
      {"post", "/orgs/{org}/api/v1/tools/{tool}", "200 application/json", false, ""},
      {"get", "/api/v1/tools", "200 application/json", false, ""},
      {"get", "/api/v1/openapi.json", "200 application/json", true, ""},
      {"get", "/api/v1/events", "200 text/event-stream", false, "tool:events"},
      {"get", "/api/v1/audit/stream", "200 text/event-stream", false, "tool:audit_list"},
      {"get", "/api/v1/history/stream", "200 text/event-stream", false, "tool:history_query"},
      {"get", "/orgs/{org}/api/v1/terminal", "101", false, "browser"},
      {"get", "/orgs/{org}/api/v1/ssh", "101", false, ""},
      {"post", "/api/v1/webhooks/{org}/{app}", "200 application/json", true, "browser"},
      {"get", "/api/v1/templates/{catalog}/{id}/logo", "200 image/*", false, "browser"},
      {"get", "/healthz", "200 application/json", true, "browser"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    // These two checks must stop the test, because doc isn't const: indexing it with a missing key
    // would insert a null there, and the failure would show up later and less clearly.
    ASSERT_TRUE(doc["paths"].contains(w.path));
    ASSERT_TRUE(doc["paths"][w.path].contains(w.method));
    const json& op = doc["paths"][w.path][w.method];
    EXPECT_EQ(op["tags"], json::array({"surface"}));
    // Surfaces declare just their one expected answer, while tool and account operations also
    // carry a "default" error response.
    EXPECT_FALSE(op["responses"].contains("default"));
    ASSERT_EQ(op["responses"].size(), 1u);
    auto first = op["responses"].begin();
    std::string got = first.key();
    // A 101 answer switches protocols and has no content, so the terminal and ssh rows compare the
    // bare status.
    if (first.value().contains("content")) got += " " + first.value()["content"].begin().key();
    EXPECT_EQ(got, w.answer);
    // The key's presence alone marks an open surface; the check below makes sure it holds the
    // empty array and not some other requirement.
    EXPECT_EQ(op.contains("security"), w.open);
    if (w.open) {
      EXPECT_EQ(op["security"], json::array());
    }
    EXPECT_EQ(op.contains("requestBody"), std::string(w.method) == "post");
    std::string marker = op.contains("x-kyv-tool") ? "tool:" + op["x-kyv-tool"].get<std::string>()
                         : op.contains("x-kyv-browser-only") ? "browser"
                                                             : "";
    EXPECT_EQ(marker, w.marker);
    for (const auto& p : op.value("parameters", json::array())) {
      if (p["in"] == "path") {
        EXPECT_EQ(p["schema"]["type"], "string");
      }
      // Every parameter, in the path or the query, says what it is.
      EXPECT_FALSE(p.value("description", "").empty()) << p;
    }
  }
  // The terminal's five query parameters follow its org, in order.
  std::vector<std::string> names;
  for (const auto& p : doc["paths"]["/orgs/{org}/api/v1/terminal"]["get"]["parameters"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"org", "app", "slot", "instance", "cols", "rows"}));
  EXPECT_EQ(doc["paths"]["/api/v1/events"]["get"]["parameters"][0]["schema"]["type"], "integer");
}

TEST(OpenapiAccounts, PathsOperationsMarkersAndSecurity) {
  json paths = spec::paths();
  EXPECT_EQ(paths.size(), 37u);
  std::size_t ops = 0, tools = 0, browser = 0, open = 0;
  std::vector<std::string> two;
  std::set<std::string> ids;
  for (const auto& [path, item] : paths.items()) {
    EXPECT_TRUE(path.starts_with("/api/v1/auth/"));
    if (item.size() == 2) two.push_back(path);
    for (const auto& [m, op] : item.items()) {
      SCOPED_TRACE(path + " " + m);
      ++ops;
      // Comparing the two flags for inequality means exactly one marker is set: each account
      // operation either has a matching tool or is meant for browsers only.
      EXPECT_NE(op.contains("x-kyv-tool"), op.contains("x-kyv-browser-only"));
      tools += op.contains("x-kyv-tool");
      browser += op.contains("x-kyv-browser-only");
      if (op.contains("security")) {
        EXPECT_EQ(op["security"], json::array());
        ++open;
      }
      const std::string id = op["operationId"];
      EXPECT_TRUE(id.starts_with("auth_" + m + "_")) << id;
      EXPECT_TRUE(ids.insert(id).second) << id;
      EXPECT_EQ(op["responses"]["default"]["content"]["application/json"]["schema"], spec::r("AuthError"));
      EXPECT_EQ(op["tags"], json::array({"identity"}));
      EXPECT_TRUE(op["description"].get<std::string>().starts_with("Who: "));
      std::optional<json> csrf;
      for (const auto& p : op.value("parameters", json::array())) {
        // Account ids are numbers, unlike the surface path parameters, where even an "id" is text.
        const bool integer = p["name"] == "id" || p["name"] == "user_id";
        EXPECT_EQ(p["schema"]["type"], integer ? "integer" : "string");
        if (p["name"] == "X-Kyv-Csrf") csrf = p;
      }
      // The router refuses writes without a bearer token that lack the
      // header: every write names it, and a credential-free one needs it.
      EXPECT_EQ(csrf.has_value(), m != "get");
      if (csrf) {
        EXPECT_EQ((*csrf)["in"], "header");
        // An operation that lifts security can be called without a bearer token, so the header is
        // mandatory there. Elsewhere it is optional, since a bearer token makes it unnecessary.
        EXPECT_EQ((*csrf)["required"], op.contains("security"));
        EXPECT_EQ((*csrf)["schema"]["enum"], json::array({"1"}));
      }
    }
  }
  // The 37 paths and the seven with two methods listed below give 37 + 7 = 44 operations, which
  // the two markers split into 21 and 23. A new account route changes several of these numbers at
  // once.
  EXPECT_EQ(ops, 44u);
  EXPECT_EQ(tools, 21u);
  EXPECT_EQ(browser, 23u);
  EXPECT_EQ(open, 16u);
  std::sort(two.begin(), two.end());
  EXPECT_EQ(two, (std::vector<std::string>{"/api/v1/auth/edge", "/api/v1/auth/oauth/{provider}/start",
                                            "/api/v1/auth/orgs/{org}/agent-identities",
                                            "/api/v1/auth/orgs/{org}/members/{user_id}", "/api/v1/auth/setup",
                                            "/api/v1/auth/ssh-keys", "/api/v1/auth/tokens"}));

  // The credential-free rows lift the global requirement; the others keep it.
  const std::vector<std::pair<std::string, std::string>> free_rows = {
      {"setup", "get"},     {"setup", "post"},          {"edge", "get"},
      {"edge", "post"},     {"login", "post"},          {"logout", "post"},
      {"invitations/inspect", "post"}, {"invitations/accept", "post"}, {"password-reset/request", "post"},
      {"password-reset/confirm", "post"}, {"providers", "get"}, {"oauth/{provider}/start", "get"},
      {"oauth/{provider}/start", "post"}, {"oauth/{provider}/callback", "get"}, {"passkeys/login/options", "post"},
      {"passkeys/login/verify", "post"}};
  // The list has 16 rows and exactly 16 open operations were counted above, so together the two
  // checks fix the whole set: no other account operation lifts the requirement.
  for (const auto& [p, m] : free_rows) EXPECT_TRUE(paths["/api/v1/auth/" + p][m].contains("security")) << p;

  struct Row {
    const char* path;
    const char* method;
    const char* id;
    const char* status;
    json answer;  // the success answer without its schema
  };
  const std::vector<Row> rows = {
      {"setup", "get", "auth_get_setup", "200", {{"description", "OK"}}},
      {"password-reset/request", "post", "auth_post_password_reset_request", "202", {{"description", "OK"}}},
      {"orgs/{org}/members/{user_id}", "put", "auth_put_orgs_org_members_user_id", "200", {{"description", "OK"}}},
      {"orgs/{org}/agent-identities/{id}", "delete", "auth_delete_orgs_org_agent_identities_id", "204",
       {{"description", "No content"}}},
      {"logout", "post", "auth_post_logout", "204", {{"description", "No content"}}},
      {"oauth/{provider}/start", "get", "auth_get_oauth_provider_start", "303",
       {{"description", "A redirect (Location)"}}},
      {"oauth/{provider}/callback", "get", "auth_get_oauth_provider_callback", "303",
       {{"description", "A redirect (Location)"}}},
      {"oauth/{provider}/start", "post", "auth_post_oauth_provider_start", "200", {{"description", "OK"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const json& op = paths[std::string("/api/v1/auth/") + row.path][row.method];
    EXPECT_EQ(op["operationId"], row.id);
    // Taken as a copy so that erasing the schema leaves paths intact for the checks that follow.
    // Erasing does nothing for the 204 and 303 answers if they have no content.
    json answer = op["responses"][row.status];
    answer.erase("content");
    EXPECT_EQ(answer, row.answer);
  }
  EXPECT_FALSE(paths["/api/v1/auth/logout"]["post"].contains("requestBody"));
  EXPECT_FALSE(paths["/api/v1/auth/passkeys/register/options"]["post"].contains("requestBody"));
  const json& patch = paths["/api/v1/auth/admin/users/{id}"]["patch"];
  // There is no "required" list, so either field may be sent alone, and additionalProperties set
  // to false rules out other fields.
  EXPECT_EQ(patch["requestBody"]["content"]["application/json"]["schema"],
            json::parse(R"({"type":"object","properties":{
                              "disabled":{"type":"boolean","description":"The account may not sign in."},
                              "platform_admin":{"type":"boolean",
                                                "description":"The account manages the host's users and orgs."}},
                            "additionalProperties":false})"));
  // Every field of a request or an answer says what it is.
  auto undescribed = [](const json& schema, const std::string& where, auto&& self) -> std::vector<std::string> {
    // Returns the dotted place of each property that has neither a description nor a reference. A
    // lambda can't call itself by name, so it is handed to itself as the last argument.
    std::vector<std::string> out;
    // additionalProperties may be a plain true or false, as in the admin patch body, and there is
    // nothing to walk into then.
    if (!schema.is_object()) return out;
    if (schema.contains("properties")) {
      for (const auto& [name, prop] : schema["properties"].items()) {
        // A reference is excused and not followed. The schema it names is walked on its own in the
        // components loop further down, which also keeps schemas that refer to each other from
        // recursing without end.
        if (!prop.contains("description") && !prop.contains("$ref")) out.push_back(where + "." + name);
        for (auto& w : self(prop, where + "." + name, self)) out.push_back(w);
      }
    }
    // Array elements and map values have no name of their own, so what is found inside them is
    // reported under the parent's place.
    for (const char* key : {"items", "additionalProperties"}) {
      if (schema.contains(key)) {
        for (auto& w : self(schema[key], where, self)) out.push_back(w);
      }
    }
    for (const char* key : {"oneOf", "anyOf"}) {
      if (schema.contains(key)) {
        for (const auto& alt : schema[key]) {
          for (auto& w : self(alt, where, self)) out.push_back(w);
        }
      }
    }
    return out;
  };
  std::vector<std::string> missing;
  for (const auto& [path, item] : paths.items()) {
    for (const auto& [m, op] : item.items()) {
      if (op.contains("requestBody")) {
        for (auto& w : undescribed(op["requestBody"]["content"]["application/json"]["schema"], path + " body",
                                   undescribed))
          missing.push_back(w);
      }
      for (const auto& [code, r] : op["responses"].items()) {
        // Answers without a body, such as 204, have no schema to search.
        if (!r.contains("content")) continue;
        for (auto& w : undescribed(r["content"]["application/json"]["schema"], path + " " + code, undescribed))
          missing.push_back(w);
      }
    }
  }
  const json components = spec::schemas();
  for (const auto& [name, schema] : components.items()) {
    for (auto& w : undescribed(schema, name, undescribed)) missing.push_back(w);
  }
  EXPECT_TRUE(missing.empty()) << testing::PrintToString(missing);
  // The required list is present but empty: all fields of these three bodies are optional, and
  // obj() writes the list even then.
  for (const char* p : {"setup", "oauth/{provider}/start", "passkeys/login/options"}) {
    EXPECT_EQ(paths[std::string("/api/v1/auth/") + p]["post"]["requestBody"]["content"]["application/json"]["schema"]
                   ["required"],
              json::array())
        << p;
  }
}

TEST(OpenapiAccounts, HelpersAndSchemas) {
  EXPECT_EQ(spec::r("User"), json::parse(R"({"$ref":"#/components/schemas/User"})"));
  EXPECT_EQ(spec::obj(json::object(), {}), json::parse(R"({"type":"object","properties":{},"required":[]})"));
  EXPECT_EQ(spec::list("sessions", "Session"),
            json::parse(R"({"type":"object","properties":{"sessions":{"type":"array",
                            "items":{"$ref":"#/components/schemas/Session"}}},"required":["sessions"]})"));
  // reach() adds "you", both as a property and as the last required name, only when its argument
  // is true.
  EXPECT_EQ(spec::reach(false)["required"], json::parse(R"(["count","who"])"));
  EXPECT_FALSE(spec::reach(false)["properties"].contains("you"));
  EXPECT_EQ(spec::reach(true)["required"], json::parse(R"(["count","who","you"])"));
  const json ai = spec::agent_identities();
  EXPECT_EQ(ai["properties"]["available"]["required"],
            json::parse(R"(["tailnet_listen","access","public_url","reach"])"));
  EXPECT_EQ(ai["properties"]["available"]["properties"]["reach"]["properties"]["platform_admins"], spec::reach(false));
  EXPECT_EQ(spec::agent_identity_body()["required"], json::parse(R"(["kind","subject","role"])"));
  EXPECT_EQ(spec::agent_identity_body()["properties"]["role"]["enum"], json::parse(R"(["admin","member","viewer"])"));
  EXPECT_EQ(spec::agent_identity_answer()["required"], json::parse(R"(["identity"])"));

  const json s = spec::schemas();
  EXPECT_EQ(s.size(), 20u);
  const json signin = spec::sign_in_schemas();
  EXPECT_EQ(signin.size(), 7u);
  // The seven sign-in schemas must reappear unchanged among the twenty, so the two functions can't
  // drift apart.
  for (const auto& [name, schema] : signin.items()) EXPECT_EQ(s[name], schema) << name;
  EXPECT_EQ(s["Role"]["enum"], json::parse(R"(["owner","admin","member","viewer"])"));
  EXPECT_EQ(s["EdgeIdentity"]["required"], json::parse(R"(["kind","subject","name","email","can_claim"])"));
  EXPECT_EQ(s["AdminUser"]["required"],
            json::parse(R"(["id","email","name","platform_admin","created_at","disabled","has_password",
                            "memberships","last_active"])"));
  EXPECT_EQ(s["OrgToken"]["required"],
            json::parse(R"(["id","name","user_id","org","created_at","last_used","expires_at","scopes","user"])"));
  EXPECT_EQ(s["Me"]["properties"]["superadmin"]["oneOf"][0], json::parse(R"({"type":"null"})"));
  EXPECT_EQ(s["Me"]["properties"]["auth"]["properties"]["kind"]["enum"],
            json::parse(R"(["session","api_token","access","superadmin","workspace","agent"])"));
  EXPECT_EQ(s["Provider"]["properties"]["kind"]["enum"], json::parse(R"(["oauth2","oidc"])"));
  // A nullable property is still always present.
  for (const auto& [name, schema] : s.items()) {
    if (!schema.contains("properties")) continue;
    for (const auto& [prop, ps] : schema["properties"].items()) {
      // Nullable here means a "type" given as an array of types. Properties with a single type, or
      // with none because they use a reference or oneOf, are passed over.
      if (!ps.contains("type") || !ps["type"].is_array()) continue;
      const json& req = schema["required"];
      EXPECT_NE(std::find(req.begin(), req.end(), prop), req.end()) << name << "." << prop;
    }
  }
  std::vector<std::string> all;
  refs(s, all);
  for (const auto& r : all) {
    ASSERT_TRUE(r.starts_with("#/components/schemas/")) << r;
    // "#/components/schemas/" is 21 characters long, so substr(21) leaves the bare schema name.
    // Looking it up in s shows that the account schemas refer only to one another and need nothing
    // from the rest of the document.
    EXPECT_TRUE(s.contains(r.substr(21))) << r;
  }
}

}  // namespace
