// Builder kinds: their one JSON form, read from values and text, and the
// checks a build applies.
#include "kyv_apps/build/builder.h"

#include <gtest/gtest.h>

#include "support/errors.h"

namespace kyv_apps::build {
namespace {

namespace record = kyv_core::record;

TEST(Builder, ReadsBothFormsAndWritesOne) {
  struct Case {
    std::string json;
    std::string want;  // the pretty text written back, or the message
  };
  const Case cases[] = {
      {R"({"type":"dockerfile"})", R"({"type":"dockerfile","path":"Dockerfile"})"},
      {R"({"target":null,"path":"docker/Prod.Dockerfile","type":"dockerfile"})",
       R"({"type":"dockerfile","path":"docker/Prod.Dockerfile"})"},
      {R"({"type":"dockerfile","target":"runtime"})", R"({"type":"dockerfile","path":"Dockerfile","target":"runtime"})"},
      {R"({"path":"x","type":"railpack"})", R"({"type":"railpack"})"},
      {R"({"type":"nixpacks"})", R"({"type":"nixpacks"})"},
      {R"({"type":"buildpacks","builder":"paketobuildpacks/builder:base"})",
       R"({"type":"buildpacks","builder":"paketobuildpacks/builder:base"})"},
      {R"({"type":"buildpacks","builder":null})", R"({"type":"buildpacks"})"},
      {R"(["dockerfile","api/Dockerfile","prod"])", R"({"type":"dockerfile","path":"api/Dockerfile","target":"prod"})"},
      {R"(["dockerfile"])", R"({"type":"dockerfile","path":"Dockerfile"})"},
      {R"(["railpack"])", R"({"type":"railpack"})"},
      {R"(["railpack","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["dockerfile","a","b","c"])", "invalid length 4, expected 3 elements in sequence"},
      {R"([])", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"path":"Dockerfile"})", "missing field `type`"},
      {R"("railpack")", "invalid type: string \"railpack\", expected internally tagged enum Builder"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum Builder"},
      {R"({"type":"Railpack"})",
       "unknown variant `Railpack`, expected one of `railpack`, `nixpacks`, `dockerfile`, `buildpacks`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"dockerfile","path":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"dockerfile","target":false})", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      auto b = record::from_json_value<Builder>(nlohmann::json::parse(c.json));
      got = record::to_json(b);
      // The value form holds the same members.
      EXPECT_EQ(record::to_json_value(b), nlohmann::json::parse(got)) << c.json;
    } catch (const kyv_core::error::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.json;
  }
}

TEST(Builder, TextRoadsRefuseDuplicatesWithAPosition) {
  EXPECT_EQ(kyv_test::message_of([] { record::from_json<Builder>(R"({"type":"railpack","type":"nixpacks"})"); }),
            "duplicate field `type` at line 1 column 25");
  EXPECT_EQ(
      kyv_test::message_of([] { record::from_json<Builder>(R"({"type":"dockerfile","path":"a","path":"b"})"); }),
      "duplicate field `path` at line 1 column 38");
  auto b = record::from_json<Builder>(R"({"path":"a","type":"dockerfile"})");
  EXPECT_EQ(b, Builder::dockerfile("a"));
  EXPECT_EQ(record::from_yaml<Builder>("type: dockerfile\ntarget: ~\n"), Builder::dockerfile());
}

TEST(Builder, BuildChecks) {
  struct Case {
    Builder b;
    std::string want;
  };
  const std::string ok = "(no error)";
  const Case cases[] = {
      {Builder::railpack(), ok},
      {Builder::nixpacks(), ok},
      {Builder::dockerfile(), ok},
      {Builder::dockerfile("docker//Dockerfile"), ok},
      {Builder::dockerfile("a/./b/"), ok},
      {Builder::dockerfile(""), "dockerfile \"\": a relative path inside the context"},
      {Builder::dockerfile("/etc/Dockerfile"), "dockerfile \"/etc/Dockerfile\": a relative path inside the context"},
      {Builder::dockerfile("./Dockerfile"), "dockerfile \"./Dockerfile\": a relative path inside the context"},
      {Builder::dockerfile("a/../../Dockerfile"), "dockerfile \"a/../../Dockerfile\": a relative path inside the context"},
      {Builder::dockerfile("Dockerfile", "build-1.2_x"), ok},
      {Builder::dockerfile("Dockerfile", ""), "target: a stage name"},
      {Builder::dockerfile("Dockerfile", "a b"), "target: a stage name"},
      {Builder::dockerfile("Dockerfile", "a/b"), "target: a stage name"},
      {Builder::buildpacks("x"),
       "buildpacks are not supported yet: pack needs a docker daemon; use railpack (it detects the same languages) "
       "or a Dockerfile"},
  };
  for (const auto& c : cases) EXPECT_EQ(kyv_test::message_of([&] { c.b.check(); }), c.want) << c.b.debug();
  EXPECT_EQ(Builder::dockerfile("D", "t").debug(), "Dockerfile { path: \"D\", target: Some(\"t\") }");
  EXPECT_EQ(Builder::railpack().name(), "railpack");
}

}  // namespace
}  // namespace kyv_apps::build
