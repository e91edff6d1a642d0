/*
 * Describes the HTTP surface as an OpenAPI 3.1 document, built from the tools passed in, the
 * workspace route table, the surface table and the accounts spec. document() assembles it as a
 * JSON value; document_text() writes the text directly, around parts that fixed() cuts once from
 * document({}). The text path spells out object keys in sorted order, as the JSON library writes
 * them, so a change to an operation's shape has to be made in both the value builders and the text
 * writers. workspace_tool() resolves requests against the same route table, which keeps routing
 * and description in step.
 */
#include "kyv_server/server/openapi.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "kyv_server/auth/spec.h"

namespace kyv_server::server::openapi {

using nlohmann::json;

namespace {

// A row's index is its identity in Fixed and in document_text. Several rows may share a suffix or
// a tool, as the two settings rows do. Tool names here must start with "workspace_", since
// document_text looks at no others when it matches tools to rows.
constexpr std::array<WorkspaceRoute, 11> kWorkspace{{
    {"", "GET", "workspace_get"},
    {"", "POST", "workspace_create"},
    {"", "PATCH", "workspace_update"},
    {"", "DELETE", "workspace_delete"},
    {"/start", "POST", "workspace_start"},
    {"/stop", "POST", "workspace_stop"},
    {"/restart", "POST", "workspace_restart"},
    {"/rebuild", "POST", "workspace_rebuild"},
    {"/token/rotate", "POST", "workspace_token_rotate"},
    {"/settings", "GET", "workspace_settings"},
    {"/settings", "PATCH", "workspace_settings"},
}};

constexpr Marker tool_marker(std::string_view name) { return Marker{Marker::Kind::Tool, name}; }
constexpr Marker browser_only(std::string_view why) { return Marker{Marker::Kind::BrowserOnly, why}; }

// In a row come the marker, method, path, summary, description, kind of answer, query parameters,
// and whether credentials are needed. Methods are lower case because they become keys of the path
// item as they are.
const std::vector<Surface> kSurfaces = {
    {{}, "post", "/mcp", "MCP (Streamable HTTP)",
     "JSON-RPC 2.0: initialize, ping, tools/list, tools/call; stateless, plain JSON answers. Every tool takes an `org` "
     "argument. docs/reference/http-api.md#mcp.",
     "json", {}, true},
    {{}, "post", "/orgs/{org}/mcp", "MCP bound to one org", "As /mcp, with `org` filled in; any other value is refused.",
     "json", {}, true},
    {{}, "post", "/orgs/{org}/api/v1/tools/{tool}", "A REST tool call in one org",
     "As POST /api/v1/tools/{tool}, with `org` pinned.", "json", {}, true},
    {{}, "get", "/api/v1/tools", "The tools this listener offers",
     "Each tool's name, title, description, input schema and annotations: MCP's tools/list over REST, plus "
     "`org_endpoint`: whether `/orgs/{org}/mcp` lists the tool (host, superadmin and platform tools are listed on "
     "`/mcp` only).",
     "json", {}, true},
    {{}, "get", "/api/v1/openapi.json", "This document",
     "The whole HTTP surface, generated from the tool registry and the route tables.", "json", {}, false},
    {tool_marker("events"), "get", "/api/v1/events", "Event stream",
     "Server-sent events: deploys, rollouts, health, restarts, failures, backups, jobs, certificates and deployment "
     "log lines in the caller's orgs. `id: <seq>`, `event: <level>`, JSON data; resumes from Last-Event-ID or ?since. "
     "The `events` tool is the same feed, polled.",
     "sse", {{"since", "integer", "Resume after this sequence number."}}, true},
    {tool_marker("audit_list"), "get", "/api/v1/audit/stream", "Audit log tail",
     "Server-sent `audit` events: new audit entries the caller may read (org owners and admins, platform admins). "
     "`audit_list` with `after` is the same, polled.",
     "sse", {{"org", "string", "One org's entries."}, {"after", "integer", "Resume after this entry id."}}, true},
    {tool_marker("history_query"), "get", "/api/v1/history/stream", "History tail",
     "Server-sent `history` events: new history items the caller may read; the event id is the cursor. "
     "`history_query` is the same, polled.",
     "sse", {{"org", "string", "One org's history."}}, true},
    {browser_only("an interactive terminal for a person; agents run commands with sandbox_exec (or ssh through kyv "
                  "ssh-proxy)"),
     "get", "/orgs/{org}/api/v1/terminal", "Web terminal (websocket)",
     "Upgrades to a websocket bridged to a login shell in an app replica (?app, ?slot) or an instance (?instance), "
     "with a pseudo-terminal. Binary frames are terminal bytes; text frames are JSON resize/exit/error messages. "
     "Admitted as `sandbox_exec` in the org. docs/reference/http-api.md#the-web-terminal.",
     "websocket",
     {{"app", "string", "An app to open a shell in."},
      {"slot", "integer", "Which replica (default: one in rotation)."},
      {"instance", "string", "Or an instance of the org (a workspace, a sandbox)."},
      {"cols", "integer", "Initial columns."},
      {"rows", "integer", "Initial rows."}},
     true},
    {{}, "get", "/orgs/{org}/api/v1/ssh", "SSH over a websocket",
     "Upgrades to a websocket carrying an SSH connection to `sshd -i` in an instance, for `kyv ssh-proxy`. Admitted as "
     "the web terminal is. docs/reference/http-api.md#the-ssh-websocket.",
     "websocket",
     {{"instance", "string", "The instance to reach."},
      {"as", "string", "Whose SSH keys to let in (the unix socket and superadmin tokens only)."}},
     true},
    {browser_only("called by a git host, not a person or an agent; app_deploy and preview_redeploy do the same by hand"),
     "post", "/api/v1/webhooks/{org}/{app}", "An app's push and pull request webhook",
     "GitHub, GitLab, Gitea or generic deliveries, authenticated by the app's webhook secret (signature or token), not "
     "a session. A matching push deploys; a pull request opens, updates or closes a preview. `app_webhook` shows the "
     "URL and secret.",
     "json", {}, false},
    {browser_only("an image for the template gallery; template_get names the logo"), "get",
     "/api/v1/templates/{catalog}/{id}/logo", "A template's logo",
     "The logo image from kyv's cached copy (SVG, PNG, JPEG or WebP).", "image", {}, true},
    {browser_only("for load balancers and monitors; overview is the signed-in view"), "get", "/healthz", "Health",
     "{ok, kyv, stacks: [{name, converged}]}, without authentication.", "json", {}, false},
};

// Folds ASCII letters only, independent of the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

json json_body(bool required, json schema) {
  return {{"required", required}, {"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
}

// A default marker matches neither kind and leaves the operation unchanged.
void mark(json& op, const Marker& m) {
  if (m.kind == Marker::Kind::Tool) op["x-kyv-tool"] = m.text;
  if (m.kind == Marker::Kind::BrowserOnly) op["x-kyv-browser-only"] = m.text;
}

// A JSON pointer token, unescaped.
std::string pointer_token(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decodes in a single pass, so "~01" gives "~1" and is not decoded again to "/". A "~" without
    // 0 or 1 after it is copied as it stands.
    if (s[i] == '~' && i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '1')) {
      out += s[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A component name: the characters OpenAPI allows, anything else "_".
std::string component_name(std::string_view tool, std::string_view def) {
  // The tool's name in front keeps equally named definitions of two tools apart: Env of app_deploy
  // becomes app_deploy.Env. The replacement goes byte by byte, so a two-byte UTF-8 character turns
  // into two underscores.
  std::string out = fmt::format("{}.{}", tool, def);
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

// Points references into the schema's own definitions at their new home.
void rewrite_refs(json& v, std::string_view tool) {
  if (v.is_array()) {
    for (auto& e : v) rewrite_refs(e, tool);
    return;
  }
  if (!v.is_object()) return;
  for (auto& [key, value] : v.items()) {
    // Only a string under "$ref" is a reference. An object under that key, such as a property that
    // happens to have the name, is walked like any other value.
    if (key == "$ref" && value.is_string()) {
      const std::string& ref = value.get_ref<const std::string&>();
      // References that start with neither prefix are left alone.
      for (std::string_view prefix : {"#/$defs/", "#/definitions/"}) {
        if (!ref.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(ref).substr(prefix.size());
        const std::size_t slash = rest.find('/');
        // The name is unescaped because component_name is given the raw key when the definition is
        // stored, and both must come out equal. The tail stays escaped, as it is still part of a
        // pointer. For app_list, "#/$defs/Node/properties/next" becomes
        // "#/components/schemas/app_list.Node/properties/next".
        const std::string name = pointer_token(rest.substr(0, slash));
        const std::string tail = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
        value = fmt::format("#/components/schemas/{}{}", component_name(tool, name), tail);
        // The assignment replaced the string that `ref` and `rest` look into, so the loop must not
        // test another prefix.
        break;
      }
    } else {
      rewrite_refs(value, tool);
    }
  }
}

}  // namespace

std::span<const WorkspaceRoute> workspace_routes() { return kWorkspace; }
const std::vector<Surface>& surfaces() { return kSurfaces; }

// The empty object as the schema of "result" accepts any JSON value. It is written json::object()
// because bare braces would make a null.
json tool_ok() {
  return {{"description", "The tool's result"},
          {"content",
           {{"application/json",
             {{"schema",
               {{"type", "object"}, {"properties", {{"result", json::object()}}}, {"required", json::array({"result"})}}}}}}}};
}

// The reference resolves only in a document that has the ToolError schema, which document() adds.
json tool_error() {
  return {{"description", "An error: {error, message, data}"},
          {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/ToolError"}}}}}}}};
}

namespace {

// What each path parameter of the non-tool routes is.
constexpr std::pair<std::string_view, std::string_view> kPathMeanings[] = {
    {"org", "The org's name."},
    {"app", "The app's name, from app_list."},
    {"tool", "The tool's name, from GET /api/v1/tools."},
    {"catalog", "The template's catalog: builtin, or an added catalog's name (the part of its ref before the slash)."},
    {"id", "The template's id in its catalog (the part of its ref after the slash)."},
};

}  // namespace

// Walks the path segment by segment and returns one required parameter for each segment that is
// wholly in braces, in path order. "/orgs/{org}/mcp" gives just "org".
json path_params(std::string_view path) {
  json out = json::array();
  while (true) {
    const std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    // The leading slash yields an empty first segment; the size test keeps front() and back() off
    // it.
    if (seg.size() > 1 && seg.front() == '{' && seg.back() == '}') {
      // Every surface parameter is text: a template id such as "ghost" is
      // no number.
      const std::string_view name = seg.substr(1, seg.size() - 2);
      json param{{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
      // A name missing from the table still becomes a parameter, only without a description.
      for (const auto& [known, meaning] : kPathMeanings) {
        if (known == name) param["description"] = meaning;
      }
      out.push_back(std::move(param));
    }
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Turns a path into an identifier: "get" with "/orgs/{org}/api/v1/terminal" gives
// get_orgs_org_api_v1_terminal. A run of other characters counts as one gap, so "/{" adds a single
// underscore.
std::string op_id(std::string_view method, std::string_view path) {
  std::string words;
  bool gap = false;
  for (char c : path) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) {
      gap = true;
      continue;
    }
    // The underscore waits for the next word character, so a closing brace at the end leaves none
    // behind, and neither does the leading slash.
    if (gap && !words.empty()) words += '_';
    gap = false;
    words += c;
  }
  return fmt::format("{}_{}", method, words);
}

namespace {

// The answers every tool operation shares, built once per document and
// copied into each operation (a copy costs a third of a build).
struct ToolAnswers {
  json ok = tool_ok();
  json error = tool_error();
  // In OpenAPI "default" stands for the statuses not listed, so one error shape covers everything
  // but 200.
  json responses() const {
    json r = json::object();
    r["200"] = ok;
    r["default"] = error;
    return r;
  }
};

// Works on a copy of the tool's schema, moves its definitions into `component_schemas` under names
// prefixed with the tool, and repoints the references. Returns the path with its path item. The
// map is added to, not reset, so one map can collect the definitions of many tools.
std::pair<std::string, json> tool_op_with(const mcp::Tool& tool, json& component_schemas, const ToolAnswers& answers) {
  json schema = tool.input_schema;
  if (schema.is_object()) {
    for (const char* key : {"$defs", "definitions"}) {
      auto it = schema.find(key);
      if (it == schema.end()) continue;
      // Moved out before the erase, which invalidates the iterator. A value that is not an object
      // is dropped from the schema without being stored.
      json defs = std::move(*it);
      schema.erase(key);
      if (!defs.is_object()) continue;
      for (auto& [name, def] : defs.items()) {
        // Definitions may refer to each other or to themselves, so their own references need the
        // rewrite as well.
        rewrite_refs(def, tool.name);
        component_schemas[component_name(tool.name, name)] = std::move(def);
      }
    }
    // By now the definitions are gone from the schema, so this walks only what remains in the
    // request body.
    rewrite_refs(schema, tool.name);
  }
  json op = json::object();
  op["operationId"] = tool.name;
  op["tags"] = json::array({"tool"});
  op["summary"] = tool.title.value_or(tool.name);
  op["description"] = tool.description;
  op["x-kyv-tool"] = tool.name;
  op["requestBody"] = json_body(true, std::move(schema));
  op["responses"] = answers.responses();
  json item = json::object();
  item["post"] = std::move(op);
  return {fmt::format("/api/v1/tools/{}", tool.name), std::move(item)};
}

// What a workspace row's operation takes from the row alone.
struct WorkspaceShape {
  std::string path, method, operation_id;
  json parameters;
};

// Nothing here depends on a tool, which lets fixed() work the rows out once. POST "/token/rotate"
// gives the id workspace_resource_post_token_rotate.
WorkspaceShape workspace_shape(const WorkspaceRoute& row) {
  WorkspaceShape out;
  // The doubled braces are fmt's escape, so the path holds a literal {org}, which path_params then
  // finds.
  out.path = fmt::format("/orgs/{{org}}/api/v1/workspace{}", row.suffix);
  out.method = lower(row.method);
  std::string suffix(row.suffix);
  for (char& c : suffix) {
    if (c == '/') c = '_';
  }
  // The method is part of the id because rows share paths: the two settings rows become
  // workspace_resource_get_settings and workspace_resource_patch_settings.
  out.operation_id = fmt::format("workspace_resource_{}{}", out.method, suffix);
  out.parameters = path_params(out.path);
  if (out.method == "get") {
    // A GET names its workspace in the query; the others in the body.
    out.parameters.push_back(
        {{"name", "name"},
         {"in", "query"},
         {"required", false},
         {"description", "The workspace (default: the org's only one)."},
         {"schema", {{"type", "string"}}}});
  }
  return out;
}

// Shared by the value form and the text form, so the wording cannot drift between them.
std::string workspace_description(const mcp::Tool& tool) {
  return fmt::format("The `{}` tool as a resource. {}", tool.name, tool.description);
}

PathOp workspace_op_with(const WorkspaceRoute& row, const mcp::Tool& tool, const ToolAnswers& answers) {
  WorkspaceShape shape = workspace_shape(row);
  json op = json::object();
  op["operationId"] = std::move(shape.operation_id);
  op["tags"] = json::array({"workspace"});
  op["summary"] = tool.title.value_or(tool.name);
  op["description"] = workspace_description(tool);
  op["x-kyv-tool"] = tool.name;
  op["responses"] = answers.responses();
  // A GET has no body, as workspace_shape gave it a query parameter instead. For the other methods
  // the body is optional, unlike a tool call's. The method is tested here because it is moved from
  // in the return.
  if (shape.method != "get") op["requestBody"] = json_body(false, tool.input_schema);
  op["parameters"] = std::move(shape.parameters);
  return {std::move(shape.path), std::move(shape.method), std::move(op)};
}

}  // namespace

// Builds the shared answers anew on each call; document() goes through tool_op_with to reuse one
// set.
std::pair<std::string, json> tool_op(const mcp::Tool& tool, json& component_schemas) {
  return tool_op_with(tool, component_schemas, ToolAnswers{});
}

PathOp workspace_op(const WorkspaceRoute& row, const mcp::Tool& tool) {
  return workspace_op_with(row, tool, ToolAnswers{});
}

// Path parameters come first and are required; the query parameters from the row follow and are
// optional.
json surface_op(const Surface& s) {
  json params = path_params(s.path);
  for (const auto& q : s.query) {
    params.push_back({{"name", q.name},
                      {"in", "query"},
                      {"required", false},
                      {"description", q.description},
                      {"schema", {{"type", q.type}}}});
  }
  json op{{"operationId", op_id(s.method, s.path)},
          {"tags", json::array({"surface"})},
          {"summary", s.summary},
          {"description", s.description}};
  // The kind decides the answer's media type. A kind not named in these branches, such as "json",
  // is described as a plain JSON object.
  if (s.kind == "sse") {
    op["responses"] = {{"200",
                        {{"description", "A stream of server-sent events"},
                         {"content", {{"text/event-stream", {{"schema", {{"type", "string"}}}}}}}}}};
  } else if (s.kind == "image") {
    op["responses"] = {
        {"200",
         {{"description", "The image"},
          {"content", {{"image/*", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}}}}};
  } else if (s.kind == "websocket") {
    // A successful upgrade answers 101 and has no body to describe, so there is no content.
    op["responses"] = {{"101", {{"description", "Switching protocols: a websocket"}}}};
  } else {
    op["responses"] = {{"200",
                        {{"description", "OK"},
                         {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}}};
  }
  if (!params.empty()) op["parameters"] = std::move(params);
  if (s.method == "post") op["requestBody"] = json_body(true, {{"type", "object"}});
  // An empty list on the operation overrides the document's security, which marks the route as
  // needing no credentials. Leaving the key out would inherit the token and session schemes.
  if (!s.secured) op["security"] = json::array();
  mark(op, s.marker);
  return op;
}

// Later steps write into what earlier ones left: tools, then workspace rows, accounts paths and
// surfaces. With no tools, the result is what fixed() cuts up for the text form.
json document(const std::vector<const mcp::Tool*>& tools) {
  json schemas = auth::http::spec::schemas();
  json paths = json::object();
  const ToolAnswers answers;
  for (const mcp::Tool* t : tools) {
    auto [path, item] = tool_op_with(*t, schemas, answers);
    paths[path] = std::move(item);
  }
  for (const WorkspaceRoute& row : kWorkspace) {
    const mcp::Tool* tool = nullptr;
    // The first tool of a matching name is taken, and document_text makes the same choice.
    for (const mcp::Tool* t : tools) {
      if (t->name == row.tool) {
        tool = t;
        break;
      }
    }
    // A row whose tool is not in the list is left out, so the document shows only what the given
    // tools back.
    if (!tool) continue;
    PathOp p = workspace_op_with(row, *tool, answers);
    // Indexing by path and then method adds to an existing item, which is how the four rows with
    // an empty suffix share one path.
    paths[p.path][p.method] = std::move(p.op);
  }
  json accounts = auth::http::spec::paths();
  // Assigns the whole item for a path, whereas the surfaces below add a single method to whatever
  // the path holds.
  for (auto& [path, item] : accounts.items()) paths[path] = std::move(item);
  for (const Surface& s : kSurfaces) paths[std::string(s.path)][std::string(s.method)] = surface_op(s);
  // The target of the reference that tool_error() puts in the operations.
  schemas["ToolError"] = {
      {"type", "object"},
      {"properties",
       {{"error", {{"type", "string"}, {"description", "invalid, unauthorized, forbidden, not_found, already_exists, ..."}}},
        {"message", {{"type", "string"}}},
        {"data", json::object()}}},
      {"required", json::array({"error", "message"})}};

  json tags = json::array({
      {{"name", "tool"}, {"description", "One POST per tool; the same tools as MCP."}},
      {{"name", "workspace"}, {"description", "An org's workspace as a REST resource over the workspace_* tools."}},
      {{"name", "identity"},
       {"description",
        "Sign-in, sessions, invitations, tokens, keys, members and users (docs/reference/identity-api.md)."}},
      {{"name", "surface"}, {"description", "MCP, streams, websockets, webhooks, logos and health."}},
  });
  // The names "token" and "session" are the ones the document's security list refers to.
  json schemes{{"token",
                {{"type", "http"},
                 {"scheme", "bearer"},
                 {"description",
                  "An API token (kyv_tok_), a workspace token (kyv_ws_) or a superadmin token (kyv_sa_)."}}},
               {"session",
                {{"type", "apiKey"},
                 {"in", "cookie"},
                 {"name", "kyv_session"},
                 {"description", "The web UI's session; writes need X-Kyv-Csrf: 1."}}}};
  // The two entries under "security" are alternatives: a request needs one of them, not both. The
  // order of keys here does not matter, since the library keeps objects sorted.
  return {{"openapi", "3.1.0"},
          {"info",
           {{"title", "kyv"},
            {"version", KYV_VERSION},
            {"description",
             "kyv serve's HTTP surface: the tools (also MCP), the workspace resource, the identity endpoints, streams, "
             "websockets and webhooks. docs/reference/http-api.md."}}},
          {"tags", std::move(tags)},
          {"components", {{"securitySchemes", std::move(schemes)}, {"schemas", std::move(schemas)}}},
          {"security", json::array({{{"token", json::array()}}, {{"session", json::array()}}})},
          {"paths", std::move(paths)}};
}


namespace {

// Compact output with UTF-8 left unescaped. Invalid bytes are replaced with U+FFFD where the
// library's default would throw.
std::string dumped(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Appends to a string without zero-filling what it grows by: the string is
// kept at its full capacity while written and cut to the text at the end.
class Text {
 public:
  // Appends after what the string already holds. `expect` is a size hint for the coming text;
  // writing more only makes it grow again.
  Text(std::string& s, std::size_t expect) : s_(s), len_(s.size()) { grow(expect); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  // Until this runs, the string's size is its working capacity and not the length of the text, so
  // it must not be read while a Text is alive.
  ~Text() { s_.resize(len_); }

  std::size_t size() const { return len_; }
  // Takes the text back to a length read earlier from size(). The bytes beyond it stay in the
  // buffer and are overwritten.
  void cut(std::size_t at) { len_ = at; }
  // Room for n more bytes at the end; `advance` counts those written.
  char* room(std::size_t n) {
    // Growing may move the buffer, so a pointer from an earlier call is no longer usable after
    // this one.
    if (s_.size() - len_ < n) grow(n);
    return s_.data() + len_;
  }
  void advance(std::size_t n) { len_ += n; }
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(std::string_view v) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (v.empty()) return;
    // The view must not point into the string being written, because making room can move that
    // buffer.
    std::memcpy(room(v.size()), v.data(), v.size());
    len_ += v.size();
  }

 private:
  void grow(std::size_t n) {
    // At least doubling keeps the total copying proportional to the text's length, however small
    // the single appends are.
    const std::size_t want = std::max(len_ + n, s_.size() * 2);
    s_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
  }
  std::string& s_;
  std::size_t len_;
};

// Whether any of the eight bytes is a control character, '"', '\\' or
// outside ASCII: exact as to whether there is one, not where.
constexpr bool special8(std::uint64_t x) {
  // Multiplying `ones` by a byte value repeats it in all eight bytes. The XOR then leaves a zero
  // byte exactly where the character stands.
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  const std::uint64_t quote = x ^ (ones * '"'), slash = x ^ (ones * '\\');
  // Subtracting 0x20 sets the high bit of a byte below it: 0x0a gives 0xea, while a space gives 0.
  // Masking with ~x discards bytes that had the bit already, and the plain x in the result catches
  // those. A borrow can mark a neighbouring byte, but only when a real hit lies below it, so the
  // yes or no stays right.
  const std::uint64_t control = (x - ones * 0x20) & ~x;
  return ((control | ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | x) & high) != 0;
}

// The length of the well-formed UTF-8 sequence at s[i] (a byte >= 0x80),
// 0 if it is not one: overlong forms, surrogates and code points past
// U+10FFFF are not.
std::size_t utf8_at(std::string_view s, std::size_t i) {
  // Tests the k-th byte after the lead byte. Running past the end counts as a mismatch, so a
  // sequence cut short yields 0.
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    if (i + k >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[i + k]);
    return c >= lo && c <= hi;
  };
  const auto c = static_cast<unsigned char>(s[i]);
  // 0xc0 and 0xc1 could only spell code points below 0x80, which is overlong, so two-byte leads
  // start at 0xc2.
  if (c >= 0xc2 && c <= 0xdf) return in(1, 0x80, 0xbf) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    // After 0xe0, a second byte below 0xa0 would be overlong; after 0xed, one above 0x9f would be
    // a surrogate, as ed a0 80 is U+D800. The euro sign, e2 82 ac, passes and gives 3.
    const unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    return in(1, lo, hi) && in(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    // After 0xf0, a second byte below 0x90 would fit in three bytes; after 0xf4, one above 0x8f
    // lies past U+10FFFF, as f4 90 80 80 would be U+110000.
    const unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    return in(1, lo, hi) && in(2, 0x80, 0xbf) && in(3, 0x80, 0xbf) ? 4 : 0;
  }
  // Stray continuation bytes and leads that begin no valid sequence end up here.
  return 0;
}

// Writes `dumped(v)` onto a text, the same bytes, without the library's
// byte-by-byte escaping: strings are scanned eight bytes at a time and
// well-formed UTF-8 copied as it is; a string with a bad byte (which the
// library replaces) and a floating-point number go through the library's
// writer. `local_ref` is set on a "$ref" into the value's own definitions.
class Writer {
 public:
  explicit Writer(Text& out) : out_(out) {}
  // Once set it stays set, so a caller that tests it needs a fresh Writer for each schema.
  bool local_ref = false;

  void value(const json& v) {
    switch (v.type()) {
      case json::value_t::object: {
        out_.put('{');
        bool first = true;
        // The map iterates in sorted key order, the order the library dumps in.
        for (const auto& [k, e] : *v.get_ptr<const json::object_t*>()) {
          if (!first) out_.put(',');
          first = false;
          string(k);
          out_.put(':');
          if (e.is_string() && k.size() == 4 && k[0] == '$' && k[1] == 'r' && k[2] == 'e' && k[3] == 'f') {
            const auto& ref = e.get_ref<const std::string&>();
            // The reference is written out unchanged. The flag only tells the caller that this
            // text may have to be taken back.
            if (ref.starts_with("#/$defs/") || ref.starts_with("#/definitions/")) local_ref = true;
          }
          value(e);
        }
        out_.put('}');
        return;
      }
      case json::value_t::array: {
        out_.put('[');
        bool first = true;
        for (const json& e : *v.get_ptr<const json::array_t*>()) {
          if (!first) out_.put(',');
          first = false;
          value(e);
        }
        out_.put(']');
        return;
      }
      case json::value_t::string: return string(v.get_ref<const std::string&>());
      case json::value_t::boolean: out_.put(v.get<bool>() ? "true" : "false"); return;
      case json::value_t::null: out_.put("null"); return;
      case json::value_t::number_integer: return integer(v.get<std::int64_t>());
      case json::value_t::number_unsigned: return integer(v.get<std::uint64_t>());
      // Besides floating-point numbers this takes the remaining value kinds, so the switch covers
      // every type.
      default: out_.put(dumped(v)); return;
    }
  }

  // `prefix` (ASCII that needs no escape) and then `s`, as one string.
  void string(std::string_view s, std::string_view prefix = {}) {
    // Where the string begins, for starting over if a bad byte turns up.
    const std::size_t at = out_.size();
    // Every byte escaped as \u00XX is the most a string takes.
    char* const start = out_.room(2 + prefix.size() + 6 * s.size());
    char* p = start;
    *p++ = '"';
    if (!prefix.empty()) {
      std::memcpy(p, prefix.data(), prefix.size());
      p += prefix.size();
    }
    const char* in = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
      // Fast path: a block with nothing to escape is copied whole. memcpy into an integer reads
      // the eight bytes without requiring alignment.
      if (i + 8 <= n) {
        std::uint64_t x;
        std::memcpy(&x, in + i, 8);
        if (!special8(x)) {
          std::memcpy(p, in + i, 8);
          p += 8;
          i += 8;
          continue;
        }
      }
      // One byte at a time up to the end of this block of eight.
      const std::size_t stop = std::min(n, i + 8);
      while (i < stop) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80) {
          // A sequence may carry `i` past `stop`. That is harmless: utf8_at has checked it against
          // the end of the string, and the next block starts wherever `i` is.
          const std::size_t len = utf8_at(s, i);
          if (len == 0) {
            // Drops the partial output and has the library write prefix and string together as one
            // literal. The put may move the buffer, leaving `p` and `start` stale, so the method
            // returns at once.
            out_.cut(at);
            out_.put(dumped(json(std::string(prefix).append(s))));
            return;
          }
          std::memcpy(p, in + i, len);
          p += len;
          i += len;
          continue;
        }
        ++i;
        if (c >= 0x20 && c != '"' && c != '\\') {
          *p++ = static_cast<char>(c);
          continue;
        }
        *p++ = '\\';
        switch (c) {
          case '"': *p++ = '"'; break;
          case '\\': *p++ = '\\'; break;
          case '\b': *p++ = 'b'; break;
          case '\f': *p++ = 'f'; break;
          case '\n': *p++ = 'n'; break;
          case '\r': *p++ = 'r'; break;
          case '\t': *p++ = 't'; break;
          default: {
            static constexpr char hex[] = "0123456789abcdef";
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = hex[c >> 4];
            *p++ = hex[c & 15];
          }
        }
      }
    }
    *p++ = '"';
    // The text's length changes only here; until then the bytes sit in the reserved room.
    out_.advance(static_cast<std::size_t>(p - start));
  }

 private:
  template <typename N>
  void integer(N v) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
    // cannot run out of room.
    char* p = out_.room(24);
    out_.advance(static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p));
  }
  Text& out_;
};

// What every listener's document shares, written once: the document over
// no tool, cut into its texts, and the workspace rows' own parts.
struct Fixed {
  // Kept as a value next to its text, for documents in which tools add definitions of their own.
  json schemas;              // accounts schemas and ToolError
  std::string schemas_text;  // of `schemas`
  std::string head_tail;     // after the schemas, up to the paths' "{"
  std::string tail;          // after the paths' "}"
  // The accounts and surface paths with their texts, and the workspace
  // paths (`rows`: their rows in method order), sorted by path.
  struct Path {
    std::string path, text;
    // Indexes into kWorkspace. Empty for accounts and surface paths, which is how document_text
    // tells the two sorts apart.
    std::vector<std::size_t> rows;
  };
  // Must stay sorted by path, since document_text merges the tools into this list in one pass.
  std::vector<Path> paths;
  std::array<std::string, kWorkspace.size()> row_method;  // as a key
  std::array<std::string, kWorkspace.size()> row_ids;     // ,"operationId":..,"parameters":..
  std::string tool_post_mid;  // between a tool's request schema and its summary
  std::string responses;
  // Used when an operation has to be built as a value after all.
  ToolAnswers answers;
};

const Fixed& fixed() {
  // Built on the first call and unchanged afterwards. The language makes the initialisation of a
  // local static safe when several threads arrive at once.
  static const Fixed f = [] {
    Fixed out;
    // With no tools, no workspace row finds its tool, so these paths are the accounts and surface
    // ones only; the workspace paths are added below.
    const json doc = document({});
    out.schemas = doc["components"]["schemas"];
    out.schemas_text = dumped(out.schemas);
    // fmt writes a doubled brace as a single one: the pair after the first placeholder closes
    // "components", and the last one opens "paths".
    out.head_tail = fmt::format(R"(,"securitySchemes":{}}},"info":{},"openapi":{},"paths":{{)",
                                dumped(doc["components"]["securitySchemes"]), dumped(doc["info"]),
                                dumped(doc["openapi"]));
    // The first brace closes "paths", the last one the document.
    out.tail = fmt::format(R"(}},"security":{},"tags":{}}})", dumped(doc["security"]), dumped(doc["tags"]));
    for (const auto& [path, item] : doc["paths"].items()) out.paths.push_back({path, dumped(item), {}});
    // Nested maps put paths and methods in the order the library sorts keys. For the empty suffix
    // that is delete, get, patch, post, so its rows are 3, 0, 2, 1.
    std::map<std::string, std::map<std::string, std::size_t>> workspace;
    for (std::size_t i = 0; i < kWorkspace.size(); ++i) {
      WorkspaceShape shape = workspace_shape(kWorkspace[i]);
      out.row_method[i] = dumped(shape.method);
      // Operation id and parameters are neighbours in sorted order, between the description and
      // the request body, so they can be stored as one piece.
      out.row_ids[i] = fmt::format(R"(,"operationId":{},"parameters":{})", dumped(shape.operation_id),
                                   dumped(shape.parameters));
      workspace[shape.path][shape.method] = i;
    }
    for (const auto& [path, methods] : workspace) {
      Fixed::Path p{path, {}, {}};
      for (const auto& [method, row] : methods) p.rows.push_back(row);
      out.paths.push_back(std::move(p));
    }
    std::sort(out.paths.begin(), out.paths.end(),
              [](const Fixed::Path& a, const Fixed::Path& b) { return a.path < b.path; });
    out.responses = dumped(out.answers.responses());
    // Opens with the braces that close the media type and the content, then ends the request body
    // and runs on to the summary's key.
    out.tool_post_mid = fmt::format(R"(}}}},"required":true}},"responses":{},"summary":)", out.responses);
    return out;
  }();
  return f;
}

// A tool's path item as `tool_op` builds it, written directly: its keys in
// order, the input schema written from the tool itself. False (and the
// text as it was) when the schema refers to definitions of its own, whose
// references are rewritten: its operation is then built as a value.
bool tool_item_text(Text& out, const mcp::Tool& tool, const Fixed& f) {
  const json& schema = tool.input_schema;
  const std::size_t at = out.size();
  Writer w(out);
  // The literals from here on name the keys in alphabetical order. A new key has to go in its
  // sorted place, and into tool_op_with too.
  out.put(R"({"post":{"description":)");
  w.string(tool.description);
  out.put(R"(,"operationId":)");
  w.string(tool.name);
  out.put(R"(,"requestBody":{"content":{"application/json":{"schema":)");
  w.value(schema);
  // Known only after the schema has been written, so the whole item is cut off again. A schema
  // that is not an object is kept, since tool_op_with rewrites references only in objects.
  if (w.local_ref && schema.is_object()) {
    out.cut(at);
    return false;
  }
  out.put(f.tool_post_mid);
  // Falls back to the name when there is no title, as the value form does.
  w.string(tool.title ? *tool.title : tool.name);
  out.put(R"(,"tags":["tool"],"x-kyv-tool":)");
  w.string(tool.name);
  out.put("}}");
  return true;
}

// A workspace path's item as `workspace_op_with` builds it, over the rows
// whose tools are admitted (`found`); false when none is.
bool workspace_item_text(Text& out, const Fixed::Path& path, const std::array<const mcp::Tool*, kWorkspace.size()>& found,
                         const Fixed& f) {
  Writer w(out);
  bool any = false;
  for (std::size_t row : path.rows) {
    const mcp::Tool* tool = found[row];
    // The remaining rows of the path are still written, so an item can hold only some of its
    // methods.
    if (!tool) continue;
    // The first admitted row opens the object and later ones are set off by a comma; the brace at
    // the end is written only if one was opened.
    out.put(any ? ',' : '{');
    any = true;
    out.put(f.row_method[row]);
    out.put(R"(:{"description":)");
    w.string(workspace_description(*tool));
    out.put(f.row_ids[row]);
    // Compares with the upper-case method of the table, not the lower-case key.
    if (kWorkspace[row].method != "GET") {
      out.put(R"(,"requestBody":{"content":{"application/json":{"schema":)");
      w.value(tool->input_schema);
      out.put(R"(}},"required":false})");
    }
    out.put(R"(,"responses":)");
    out.put(f.responses);
    out.put(R"(,"summary":)");
    w.string(tool->title ? *tool->title : tool->name);
    out.put(R"(,"tags":["workspace"],"x-kyv-tool":)");
    w.string(tool->name);
    out.put('}');
  }
  if (any) out.put('}');
  return any;
}

// Picks out the tools whose definitions have to move to the shared schemas and which therefore
// cannot be written directly.
bool own_defs(const json& schema) {
  return schema.is_object() && (schema.contains("$defs") || schema.contains("definitions"));
}

}  // namespace

std::string document_text(const std::vector<const mcp::Tool*>& tools) {
  const Fixed& f = fixed();
  constexpr std::string_view kToolPrefix = "/api/v1/tools/";
  // The tools' paths in order (they share their prefix: by name), each
  // written from the tool itself, or built as a value when its definitions
  // move; merged while written with the fixed paths, already in order.
  struct Item {
    std::string_view name;
    const mcp::Tool* tool;
    const json* value = nullptr;
  };
  std::vector<Item> items;
  items.reserve(tools.size());
  std::array<const mcp::Tool*, kWorkspace.size()> found{};
  std::size_t expect = f.schemas_text.size() + f.head_tail.size() + f.tail.size();
  // The 4 covers two quotes, a colon and a comma for each path.
  for (const auto& p : f.paths) expect += p.path.size() + p.text.size() + 4;
  json moved = json::object();
  std::vector<json> built;
  // Items point at elements of this vector, so it must never reallocate; the reserve covers one
  // element per tool.
  built.reserve(tools.size());
  for (const mcp::Tool* t : tools) {
    // About what a tool's item takes, a little over: the text is rarely
    // grown, and an answer in flight holds little more than it needs.
    expect += t->description.size() + 3 * t->name.size() + 1152;
    Item item{t->name, t};
    if (own_defs(t->input_schema)) {
      // Also collects the tool's definitions in `moved`. This has to happen before the writing
      // starts, because the schemas come ahead of the paths in the text.
      built.push_back(tool_op_with(*t, moved, f.answers).second);
      item.value = &built.back();
    }
    items.push_back(item);
    if (t->name.starts_with("workspace_")) {
      for (std::size_t i = 0; i < kWorkspace.size(); ++i) {
        // No early exit, as one tool can serve several rows: workspace_settings fills both the GET
        // and the PATCH.
        if (!found[i] && t->name == kWorkspace[i].tool) found[i] = t;
      }
    }
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  // Two items on one path merge in the value form; never the case today.
  for (std::size_t i = 1; i < items.size(); ++i) {
    // Equal names are neighbours after the sort, so comparing each with the one before finds them.
    // The tools were only read, so the document can still be built from them.
    if (items[i].name == items[i - 1].name) return dumped(document(tools));
  }
  // Where a tool's path goes among the fixed ones.
  auto before = [&](const Item& tool, const std::string& path) {
    const std::string_view p(path);
    const std::size_t n = std::min(p.size(), kToolPrefix.size());
    // A path that differs from the prefix within their common length settles the order alone:
    // "/api/v1/webhooks/..." sorts after the tools, "/api/v1/history/stream" before them.
    if (const int c = p.substr(0, n).compare(kToolPrefix.substr(0, n)); c != 0) return c > 0;
    // The path is the prefix or a beginning of it, such as "/api/v1/tools", and sorts ahead of
    // each tool.
    if (p.size() <= kToolPrefix.size()) return false;
    return tool.name < p.substr(kToolPrefix.size());
  };

  std::string out;
  {
    // Scoped so that its destructor trims `out` to the written text before the return below.
    Text text(out, expect);
    Writer w(text);
    text.put(R"({"components":{"schemas":)");
    if (moved.empty()) {
      text.put(f.schemas_text);
    } else {
      // The fixed parts are shared between calls, so the definitions are merged into a copy.
      json schemas = f.schemas;
      for (auto& [name, def] : moved.items()) {
        if (!schemas.contains(name)) schemas[name] = std::move(def);
      }
      w.value(schemas);
    }
    text.put(f.head_tail);
    bool first = true;
    auto key = [&](std::string_view path) {
      if (!first) text.put(',');
      first = false;
      w.string(path);
      text.put(':');
    };
    auto write_tool = [&](const Item& item) {
      if (!first) text.put(',');
      first = false;
      // Prefix and name are written as one JSON string without first joining them.
      w.string(item.name, kToolPrefix);
      text.put(':');
      if (item.value) {
        w.value(*item.value);
      } else if (!tool_item_text(text, *item.tool, f)) {
        // Tools with definitions were built earlier, so this one has only references and nothing
        // to move; `none` just fills the parameter.
        json none = json::object();
        w.value(tool_op_with(*item.tool, none, f.answers).second);
      }
    };
    std::size_t next = 0;
    for (const auto& p : f.paths) {
      while (next < items.size() && before(items[next], p.path)) write_tool(items[next++]);
      // `before` was false for this tool, so either it sorts later or it has the very same path.
      // An equal path needs the two items merged, which the value form does, and the text so far
      // is dropped.
      if (next < items.size() && p.path.size() > kToolPrefix.size() && p.path.starts_with(kToolPrefix) &&
          items[next].name == std::string_view(p.path).substr(kToolPrefix.size())) {
        return dumped(document(tools));
      }
      if (p.rows.empty()) {
        key(p.path);
        text.put(p.text);
        continue;
      }
      // A workspace path without an admitted row is left out.
      const std::size_t at = text.size();
      // key() writes a comma and clears `first`, so both the text and the flag are put back if the
      // path turns out empty.
      const bool was_first = first;
      key(p.path);
      if (!workspace_item_text(text, p, found, f)) {
        text.cut(at);
        first = was_first;
      }
    }
    while (next < items.size()) write_tool(items[next++]);
    text.put(f.tail);
  }
  return out;
}

// Returns the tool's name, or else the methods the path does accept. An empty list means there is
// no such path: "/start" with GET gives POST, while an unknown tail gives nothing. Methods are
// compared in upper case, as in the table.
std::variant<std::string, std::vector<std::string>> workspace_tool(std::string_view tail, std::string_view method) {
  // Only a lone slash is the same as no suffix; "/start/" matches no row.
  if (tail == "/") tail = "";
  std::vector<std::string> methods;
  for (const auto& r : kWorkspace) {
    if (r.suffix != tail) continue;
    if (r.method == method) return std::string(r.tool);
    methods.emplace_back(r.method);
  }
  return methods;
}

}  // namespace kyv_server::server::openapi
