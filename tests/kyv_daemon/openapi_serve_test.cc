// The OpenAPI document as `kyv serve` serves it: read without credentials
// from each listener, shaped by that listener's tool policy, judged by
// independent validators, its accounts paths held against the real router,
// and real answers held against its own schemas.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kyv_server/server/openapi.h"
#include "serve_support.h"
#include "support/cookie_client.h"
#include "support/paths.h"

namespace {

using daemon_test::Serve;
using daemon_test::shell_quote;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kWs = "/orgs/{org}/api/v1/workspace";

using DocReply = kyv_test::CookieClient::Reply;
using Client = kyv_test::CookieClient;

json document_of(const daemon_test::Curl& c) {
  EXPECT_EQ(c.status, 200) << c.body;
  return json::parse(c.body, nullptr, false);
}

std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string t;
  std::getline(in, t);
  return t;
}

struct Answer {
  std::string label;
  json schema;
  json instance;
};

json run_checks(const std::vector<json>& docs, const std::vector<Answer>& answers) {
  json req{{"documents", docs}, {"answers", json::array()}};
  for (const auto& a : answers) req["answers"].push_back({{"label", a.label}, {"schema", a.schema}, {"instance", a.instance}});
  kyv_test::TempDir dir;
  const fs::path in = dir.path() / "in.json";
  std::ofstream(in) << req.dump();
  auto r = kyv_test::run_command(fmt::format("{} {} < {}", kyv_test::python().string(),
                                             shell_quote((kyv_test::source_dir() / "tests/kyv_daemon/openapi_check.py").string()),
                                             shell_quote(in.string())));
  EXPECT_EQ(r.status, 0) << r.out;
  return json::parse(r.out, nullptr, false);
}

// The schema of an operation's success answer.
json answer_schema(const json& doc, const std::string& path, const std::string& method, const std::string& status) {
  return doc["paths"][path][method]["responses"][status]["content"]["application/json"]["schema"];
}

std::set<std::string> methods_of(const json& item) {
  std::set<std::string> out;
  for (const auto& [m, _] : item.items()) out.insert(m);
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A documented path with its placeholders filled in.
std::string filled(std::string path) {
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"{org}", "default"}, {"{user_id}", "999999"}, {"{id}", "999999"}, {"{provider}", "github"}}) {
    for (auto at = path.find(from); at != std::string::npos; at = path.find(from)) path.replace(at, from.size(), to);
  }
  return path;
}

TEST(OpenapiServe, ListenersServeTheirToolsAndTheDocumentHoldsAgainstTheDaemon) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start({"--deny-tools", "workspace_create,notification_*"})) << s.err();

  // The unix socket offers every tool: its document has one path per tool.
  auto listed = s.curl_unix("GET", "/api/v1/tools");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> tools;
  const json listing = json::parse(listed.body);
  for (const auto& t : listing["tools"]) tools.insert(t["name"].get<std::string>());
  ASSERT_TRUE(tools.contains("notification_test"));
  const json local = document_of(s.curl_unix("GET", "/api/v1/openapi.json"));
  std::set<std::string> documented;
  for (const auto& [path, item] : local["paths"].items()) {
    if (path.starts_with("/api/v1/tools/")) documented.insert(path.substr(14));
  }
  EXPECT_EQ(documented, tools);
  // Every tool an operation names is one the daemon has.
  for (const auto& [path, item] : local["paths"].items()) {
    for (const auto& [m, op] : item.items()) {
      if (op.contains("x-kyv-tool")) {
        EXPECT_TRUE(tools.contains(op["x-kyv-tool"])) << path << " " << op["x-kyv-tool"];
      }
      if (path.starts_with("/api/v1/tools/")) {
        const json& schema = op["requestBody"]["content"]["application/json"]["schema"];
        const std::string text = schema.dump();
        EXPECT_EQ(text.find("\"$ref\""), std::string::npos) << path;
        EXPECT_EQ(text.find("\"$defs\""), std::string::npos) << path;
      }
    }
  }

  // The TCP listener hides what its policy denies, without credentials,
  // for any method, and the same twice.
  Client anon(s.port(), s.state() / "anon");
  auto fetched = anon.call("GET", "/api/v1/openapi.json");
  ASSERT_EQ(fetched.status, 200);
  const json remote = fetched.body;
  EXPECT_EQ(anon.call("GET", "/api/v1/openapi.json").body, remote);
  EXPECT_EQ(anon.call("POST", "/api/v1/openapi.json", json::object()).body, remote);
  for (const auto& name : tools) {
    const bool denied = name == "workspace_create" || name.starts_with("notification_");
    EXPECT_EQ(remote["paths"].contains("/api/v1/tools/" + name), !denied) << name;
  }
  // The workspace rows of the tools each listener offers, and no others.
  auto workspace = [](const std::set<std::string>& offered) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& row : kyv_server::server::openapi::workspace_routes()) {
      std::string method(row.method);
      for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (offered.contains(std::string(row.tool))) out[kWs + std::string(row.suffix)].insert(method);
    }
    return out;
  };
  auto documented_workspace = [](const json& doc) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [path, item] : doc["paths"].items()) {
      if (path.starts_with(kWs)) out[path] = methods_of(item);
    }
    return out;
  };
  std::set<std::string> offered_remote = tools;
  offered_remote.erase("workspace_create");
  EXPECT_EQ(documented_workspace(local), workspace(tools));
  EXPECT_EQ(documented_workspace(remote), workspace(offered_remote));
  EXPECT_EQ(remote["info"]["version"], KYV_VERSION);
  for (const char* p : {"/api/v1/openapi.json", "/healthz"}) EXPECT_EQ(remote["paths"][p]["get"]["security"], json::array());
  EXPECT_EQ(remote["paths"]["/api/v1/webhooks/{org}/{app}"]["post"]["security"], json::array());
  EXPECT_FALSE(remote["paths"]["/api/v1/templates/{catalog}/{id}/logo"]["get"].contains("security"));

  // First-run setup makes a platform admin; an invitation makes a member.
  const std::string pw = "correct horse battery staple";
  Client ada(s.port(), s.state() / "ada"), bob(s.port(), s.state() / "bob"), probe(s.port(), s.state() / "probe");
  std::vector<Answer> answers;
  auto keep = [&](const std::string& label, const DocReply& r, const std::string& path, const std::string& method,
                  int status) {
    EXPECT_EQ(r.status, status) << label << " " << r.body.dump();
    answers.push_back({label, answer_schema(remote, path, method, std::to_string(status)), r.body});
  };
  auto setup = ada.call("POST", "/api/v1/auth/setup",
                        {{"setup_token", first_line(s.state() / "setup-token")},
                         {"email", "ada@example.com"},
                         {"name", "Ada"},
                         {"password", pw}});
  keep("POST setup", setup, "/api/v1/auth/setup", "post", 201);
  auto invited = ada.call("POST", "/api/v1/auth/invitations", {{"org", "default"}, {"email", "bob@example.com"}});
  keep("POST invitations", invited, "/api/v1/auth/invitations", "post", 201);
  auto inspected = anon.call("POST", "/api/v1/auth/invitations/inspect", {{"token", invited.body["token"]}});
  keep("POST invitations/inspect", inspected, "/api/v1/auth/invitations/inspect", "post", 200);
  auto accepted = bob.call("POST", "/api/v1/auth/invitations/accept",
                           {{"token", invited.body["token"]}, {"name", "Bob"}, {"password", pw}});
  keep("POST invitations/accept", accepted, "/api/v1/auth/invitations/accept", "post", 200);
  keep("POST login", probe.call("POST", "/api/v1/auth/login", {{"email", "bob@example.com"}, {"password", pw}}),
       "/api/v1/auth/login", "post", 200);
  auto minted = bob.call("POST", "/api/v1/auth/tokens", {{"name", "cli"}, {"org", "default"}, {"scopes", {"read"}}});
  keep("POST tokens", minted, "/api/v1/auth/tokens", "post", 201);
  const std::string bearer =
      "Authorization: Bearer " + (minted.body.is_object() ? minted.body.value("token", "") : std::string());
  keep("POST tokens (admin, org)", ada.call("POST", "/api/v1/auth/tokens", {{"name", "ci"}, {"org", "default"}}),
       "/api/v1/auth/tokens", "post", 201);
  const fs::path key = s.state() / "id";
  ASSERT_EQ(kyv_test::run_command(fmt::format("ssh-keygen -q -t ed25519 -N '' -C bob@laptop -f {}", key.string())).status,
            0);
  keep("POST ssh-keys", bob.call("POST", "/api/v1/auth/ssh-keys", {{"public_key", first_line(key.string() + ".pub")}}),
       "/api/v1/auth/ssh-keys", "post", 201);
  keep("POST password-reset/request", anon.call("POST", "/api/v1/auth/password-reset/request", {{"email", "x@y.z"}}),
       "/api/v1/auth/password-reset/request", "post", 202);
  ada.call("POST", "/api/v1/auth/invitations", {{"org", "default"}, {"email", "carol@example.com"}});

  struct Read {
    const Client* who;
    const char* label;
    const char* path;
  };
  const std::vector<Read> reads = {
      {&bob, "member", "me"},         {&ada, "admin", "me"},
      {&bob, "member", "sessions"},   {&bob, "member", "tokens"},
      {&ada, "admin", "tokens"},      {&bob, "member", "ssh-keys"},
      {&bob, "member", "identities"}, {&bob, "member", "passkeys"},
      {&anon, "anyone", "providers"}, {&anon, "anyone", "setup"},
      {&anon, "anyone", "edge"},      {&ada, "admin", "admin/users"},
      {&bob, "member", "orgs/{org}/members"},
      {&ada, "admin", "orgs/{org}/invitations"},
      {&bob, "member", "orgs/{org}/agent-identities"},
      {&ada, "admin", "orgs/{org}/agent-identities"},
      {&ada, "admin", "orgs/{org}/tokens"},
  };
  for (const auto& r : reads) {
    const std::string path = std::string("/api/v1/auth/") + r.path;
    keep(fmt::format("GET {} ({})", r.path, r.label), r.who->call("GET", filled(path)), path, "get", 200);
  }
  // The member's token reads through the document's global scheme.
  keep("GET me (token)", anon.call("GET", "/api/v1/auth/me", nullptr, {bearer}), "/api/v1/auth/me", "get", 200);

  // Tool calls: a result and an error, each against its documented answer.
  auto ok = anon.call("POST", "/api/v1/tools/whoami", json::object(), {bearer});
  keep("POST tools/whoami", ok, "/api/v1/tools/whoami", "post", 200);
  auto failed = anon.call("POST", "/api/v1/tools/sandbox_remove", {{"name", "missing"}}, {bearer});
  EXPECT_GE(failed.status, 400) << failed.body.dump();
  answers.push_back({"POST tools/sandbox_remove (error)",
                     remote["paths"]["/api/v1/tools/sandbox_remove"]["post"]["responses"]["default"]["content"]
                           ["application/json"]["schema"],
                     failed.body});

  // The accounts router allows exactly the documented methods on every
  // documented path: a documented one is routed (never 405 nor "no such
  // endpoint"), any other one is 405 with the documented methods.
  const std::vector<std::string> all = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  std::size_t accounts_paths = 0;
  for (const auto& [path, item] : remote["paths"].items()) {
    if (!path.starts_with("/api/v1/auth/")) continue;
    ++accounts_paths;
    std::set<std::string> allowed;
    for (const auto& [m, _] : item.items()) allowed.insert(upper(m));
    for (const auto& m : all) {
      SCOPED_TRACE(m + " " + path);
      if (allowed.contains(m)) {
        // Without a credential, so nothing is changed.
        auto r = anon.call(m, filled(path), m == "GET" ? json(nullptr) : json::object());
        EXPECT_NE(r.status, 405) << r.body.dump();
        if (r.body.is_object()) {
          EXPECT_NE(r.body.value("message", ""), "no such endpoint");
        }
      } else {
        auto r = ada.call(m, filled(path), m == "GET" ? json(nullptr) : json::object());
        EXPECT_EQ(r.status, 405) << r.body.dump();
        std::set<std::string> allow;
        auto at = r.head.find("\nAllow: ");
        if (at == std::string::npos) at = r.head.find("\nallow: ");
        ASSERT_NE(at, std::string::npos) << r.head;
        std::string line = r.head.substr(at + 8, r.head.find('\r', at) - at - 8);
        for (std::size_t i = 0; i <= line.size();) {
          auto comma = line.find(", ", i);
          allow.insert(line.substr(i, comma == std::string::npos ? std::string::npos : comma - i));
          if (comma == std::string::npos) break;
          i = comma + 2;
        }
        EXPECT_EQ(allow, allowed);
      }
    }
  }
  EXPECT_EQ(accounts_paths, 37u);

  // A listener whose policy admits no tool: the accounts API and the
  // surfaces, nothing of the tools.
  Serve none(sim);
  ASSERT_TRUE(none.start({"--allow-tools", "no_tool_is_named_this"})) << none.err();
  Client nobody(none.port(), none.state() / "anon");
  const json bare = nobody.call("GET", "/api/v1/openapi.json").body;
  std::size_t auth_paths = 0, other = 0;
  for (const auto& [path, item] : bare["paths"].items()) {
    EXPECT_FALSE(path.starts_with("/api/v1/tools/")) << path;
    EXPECT_FALSE(path.starts_with(kWs)) << path;
    (path.starts_with("/api/v1/auth/") ? auth_paths : other) += 1;
  }
  EXPECT_EQ(auth_paths, 37u);
  EXPECT_EQ(other, 13u);

  // Independent judges: every schema is a valid Draft 2020-12 schema, every
  // answer matches its documented schema, and the OpenAPI validator (when
  // installed) passes the three documents.
  json verdict = run_checks({remote, local, bare}, answers);
  EXPECT_EQ(verdict["schema_errors"], json::array()) << verdict["schema_errors"].dump(1);
  EXPECT_EQ(verdict["answer_errors"], json::array()) << verdict["answer_errors"].dump(1);
  if (verdict["spec"].is_string() && verdict["spec"].get<std::string>().starts_with("skip")) {
    std::fprintf(stderr, "%s\n", verdict["spec"].get<std::string>().c_str());
  } else {
    EXPECT_EQ(verdict["spec"], "ok") << verdict["spec"].dump(1);
  }
}

}  // namespace
