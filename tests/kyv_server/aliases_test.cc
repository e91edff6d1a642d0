#include "kyv_server/server/aliases.h"

#include <gtest/gtest.h>

namespace {

using kyv_server::server::aliases::alias_args;
using nlohmann::json;

json schema(std::initializer_list<const char*> props) {
  json p = json::object();
  for (const char* n : props) p[n] = {{"type", "string"}};
  return {{"type", "object"}, {"properties", p}};
}

TEST(Aliases, Cases) {
  struct Case {
    std::string tool;
    json schema;
    json args;
    json want;
  };
  const Case cases[] = {
      {"app_get", schema({"name", "org"}), {{"app", "web"}, {"org", "acme"}}, {{"name", "web"}, {"org", "acme"}}},
      {"app_get", schema({"name", "org"}), {{"app", "web"}, {"name", "api"}}, {{"app", "web"}, {"name", "api"}}},
      {"app_x", schema({"name"}), {{"app", 3}}, {{"name", 3}}},
      {"app_", schema({"name"}), {{"app", "web"}}, {{"name", "web"}}},
      {"app", schema({"name"}), {{"app", "web"}}, {{"app", "web"}}},
      {"apps_list", schema({"name"}), {{"app", "web"}}, {{"app", "web"}}},
      {"app_get", schema({"name", "app"}), {{"app", "web"}}, {{"app", "web"}}},
      {"exec", schema({"argv"}), {{"command", "ls -l | wc -l"}}, {{"argv", {"sh", "-c", "ls -l | wc -l"}}}},
      {"exec", schema({"argv"}), {{"command", {"ls", "-l"}}}, {{"argv", {"ls", "-l"}}}},
      {"exec", schema({"argv"}), {{"command", nullptr}}, {{"argv", nullptr}}},
      {"exec", schema({"argv", "command"}), {{"command", "ls"}}, {{"command", "ls"}}},
      {"exec", schema({"argv"}), {{"command", "ls"}, {"argv", {"x"}}}, {{"command", "ls"}, {"argv", {"x"}}}},
      {"app_exec", schema({"name", "argv"}), {{"app", "w"}, {"command", "id"}}, {{"name", "w"}, {"argv", {"sh", "-c", "id"}}}},
      {"exec", schema({"argv"}), json::array({1}), json::array({1})},
      {"exec", schema({"argv"}), "text", "text"},
      {"exec", schema({"argv"}), nullptr, nullptr},
      {"exec", json{{"type", "object"}}, {{"command", "ls"}}, {{"command", "ls"}}},
      {"exec", json{{"properties", "no"}}, {{"command", "ls"}}, {{"command", "ls"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alias_args(c.tool, c.schema, c.args), c.want) << c.tool << " " << c.args.dump();
  }
}

TEST(Aliases, ARegisteredTool) {
  struct Tool {
    std::string name;
    json input_schema;
  } tool{"app_get", schema({"name"})};
  EXPECT_EQ(alias_args(tool, {{"app", "web"}}), (json{{"name", "web"}}));
}

}  // namespace
