// The reference MCP client (npm @modelcontextprotocol/sdk, Streamable HTTP)
// against the endpoint on a loopback listener.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "kyv_server/server/endpoint_support.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server_support.h"
#include "support/paths.h"

namespace {

using namespace endpoint_test;
using nlohmann::json;
using kyv_core::error::Error;
namespace fs = std::filesystem;

// The client's package, installed once from its lock file.
const fs::path& sdk_dir() {
  static kyv_test::TempDir dir;
  static bool installed = [] {
    fs::path src = kyv_test::source_dir() / "tests/kyv_server/server/mcp_sdk";
    for (const char* f : {"package.json", "package-lock.json", "client.mjs"}) fs::copy_file(src / f, dir.path() / f);
    auto r = kyv_test::run_command(
        fmt::format("cd {} && npm ci --no-audit --no-fund --loglevel=error 2>&1", dir.path().string()));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status == 0;
  }();
  EXPECT_TRUE(installed);
  return dir.path();
}

http::Handler serving(std::shared_ptr<const mcp::Endpoint> e) {
  return kyv_server_test::handler_of([e](const http::Request& r) { return e->handle(r); });
}

TEST(McpSdk, ListsAndCallsToolsInEverySupportedVersion) {
  auto reg = std::make_shared<mcp::Registry>();
  reg->register_tool(mcp::Tool::make("echo", "gives its arguments back", json{{"type", "object"}},
                                     [](json a, const mcp::Caller&) { return a; }));
  reg->register_tool(mcp::Tool::make("fail", "fails", json{{"type", "object"}}, [](json, const mcp::Caller&) -> json {
    throw Error::invalid("no such replica");
  }));
  reg->instructions = "how to use kyv";
  auto e = std::make_shared<mcp::Endpoint>();
  e->registry = reg;
  kyv_server_test::Served served(kyv_server::server::listen::HttpListener::bind_tcp("127.0.0.1:0"), serving(e));
  const fs::path& dir = sdk_dir();
  for (const char* version : {"2025-11-25", "2025-06-18", "2025-03-26"}) {
    for (const char* path : {"/mcp", "/orgs/acme/mcp"}) {
      auto r = kyv_test::run_command(fmt::format("cd {} && node client.mjs http://127.0.0.1:{}{} {} 2>&1",
                                                 dir.string(), served.port(), path, version));
      ASSERT_EQ(r.status, 0) << r.out;
      json out = json::parse(r.out.substr(r.out.rfind("{\"version\"")));
      EXPECT_EQ(out["version"], version);
      EXPECT_EQ(out["instructions"], "how to use kyv");
      EXPECT_EQ(out["server"]["name"], "kyv");
      EXPECT_EQ(out["tools"], (json{"echo", "fail"}));
      json expected_args = std::string(path) == "/mcp" ? json{{"a", 1}} : json{{"a", 1}, {"org", "acme"}};
      EXPECT_EQ(out["ok"]["structuredContent"], expected_args);
      EXPECT_EQ(out["ok"]["isError"], false);
      EXPECT_EQ(out["failed"]["isError"], true);
      EXPECT_EQ(out["failed"]["content"][0]["text"], Error::invalid("no such replica").message());
      EXPECT_EQ(out["unknown"]["code"], -32602);
    }
  }
}

}  // namespace
