#include "kyv_core/spec/ready_check.h"

#include <gtest/gtest.h>

#include "kyv_core/spec/roads.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::kAll;
using kyv_test::roads::read_as;
using K = ReadyCheck::Kind;

const std::string kGeneral =
    "expected running, agent, default_route, {user_exists: USER}, {path_writable: PATH} or {command: [ARGV...]}";

TEST(ReadyCheckRead, FormsAndDisplay) {
  struct Case { std::string text; ReadyCheck want; std::string shown; };
  const Case cases[] = {
      {R"("running")", {K::Running, {}, {}}, "running"},
      {R"("agent")", {K::Agent, {}, {}}, "agent"},
      {R"("default_route")", {K::DefaultRoute, {}, {}}, "default_route"},
      {R"({"user_exists": "app"})", {K::UserExists, "app", {}}, "user_exists(app)"},
      {R"({"user_exists": "1000"})", {K::UserExists, "1000", {}}, "user_exists(1000)"},
      {R"({"user_exists": "app", "note": "x"})", {K::UserExists, "app", {}}, "user_exists(app)"},
      {R"({"user_exists": "app", "path_writable": "/srv"})", {K::UserExists, "app", {}}, "user_exists(app)"},
      {R"({"user_exists": 1000, "path_writable": "/srv"})", {K::PathWritable, "/srv", {}}, "path_writable(/srv)"},
      {R"({"path_writable": ""})", {K::PathWritable, "", {}}, "path_writable()"},
      {R"({"command": ["test", "-w", "/srv"]})", {K::Command, {}, {"test", "-w", "/srv"}}, "command(test -w /srv)"},
      {R"({"command": ["sleep", 5, true]})", {K::Command, {}, {"sleep", "5", "true"}}, "command(sleep 5 true)"},
      {R"({"command": []})", {K::Command, {}, {}}, "command()"},
  };
  for (const auto& c : cases) {
    for (In in : kAll) {
      ReadyCheck got = read_as<ReadyCheck>(in, c.text);
      EXPECT_TRUE(got == c.want) << name(in) << ": " << c.text;
      EXPECT_EQ(got.fmt(), c.shown) << c.text;
    }
  }
}

TEST(ReadyCheckRead, Refusals) {
  auto unknown = [](std::string q) {
    return "unknown readiness check " + q + " (running, agent, default_route, user_exists, path_writable, command)";
  };
  struct Case { std::string text; std::string message; };
  const Case cases[] = {
      {R"("Running")", unknown(R"("Running")")},
      {R"("running ")", unknown(R"("running ")")},
      {R"("default-route")", unknown(R"("default-route")")},
      {R"("user_exists")", unknown(R"("user_exists")")},
      {R"({"user_exists": 1000})", kGeneral},
      {R"({"command": "test -w /srv"})", kGeneral},
      {R"({"command": ["sleep", null]})", kGeneral},
      {R"({"command": [["x"]]})", kGeneral},
      {"{}", kGeneral},
      {"42", kGeneral},
      {"true", kGeneral},
      {"null", kGeneral},
      {R"(["running"])", kGeneral},
  };
  for (const auto& c : cases) {
    for (In in : kAll) EXPECT_EQ(bare(in, error_of<ReadyCheck>(in, c.text)), c.message) << name(in) << ": " << c.text;
  }
  // A repeated key makes that map form fail.
  EXPECT_EQ(bare(In::JsonText, error_of<ReadyCheck>(In::JsonText, R"({"user_exists": "a", "user_exists": "b"})")),
            kGeneral);
  // A list stops at its first bad entry; a single check is not a list.
  using List = std::vector<ReadyCheck>;
  EXPECT_EQ(error_of<List>(In::YamlText, "- running\n- Agent\n"),
            "[1]: " + unknown(R"("Agent")") + " at line 2 column 3");
  EXPECT_EQ(error_of<List>(In::JsonValue, R"("running")"), R"(invalid type: string "running", expected a sequence)");
}

TEST(ReadyCheckWrite, ByKind) {
  std::vector<ReadyCheck> list = record::from_yaml<std::vector<ReadyCheck>>(
      "- running\n- agent\n- default_route\n- {user_exists: app}\n- {path_writable: /srv}\n- {command: [sleep, 5]}\n");
  EXPECT_EQ(record::to_json(list),
            R"(["running","agent","default_route",{"user_exists":"app"},{"path_writable":"/srv"},)"
            R"({"command":["sleep","5"]}])");
  EXPECT_TRUE(record::from_yaml<std::vector<ReadyCheck>>(record::to_yaml(list)) == list) << record::to_yaml(list);
  EXPECT_TRUE(record::from_json_value<std::vector<ReadyCheck>>(record::to_json_value(list)) == list);
}

}  // namespace
}  // namespace kyv_core::spec
