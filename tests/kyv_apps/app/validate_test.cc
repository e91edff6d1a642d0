// The checks an app specification passes before it is stored: one table of
// specifications, each breaking one rule, in the order the rules apply.
#include <gtest/gtest.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/records.h"
#include "kyv_apps/app/render.h"
#include "support/errors.h"

namespace kyv_apps::app {
namespace {

using nlohmann::json;
using kyv_test::message_of;

const json kBase = json::parse(R"({"name":"web","project":"shop","source":{"image":"docker:nginx:1.27"}})");

std::string check(const json& patch) {
  json v = kBase;
  merge_patch(v, patch);
  if (patch.contains("source")) v["source"] = patch["source"];  // a new source, not a merged one
  return message_of([&] { AppSpec::from_value(v).validate(); });
}

TEST(AppChecks, FirstFailureInOrder) {
  const std::string ok = "(no error)";
  const std::string vol = ": NAME:/path with NAME of [a-z0-9-] (apps take named volumes only, never host paths)";
  struct Case {
    std::string patch;
    std::string want;
  };
  const Case cases[] = {
      {R"({})", ok},
      // Only the first of several faults is reported.
      {R"({"name":"Web","project":"Shop","environment":"Prod"})",
       "app name \"Web\": up to 30 characters of [a-z0-9-], starting with a letter"},
      {R"({"name":"projects"})", "app name \"projects\": reserved (the directory of project records)"},
      {R"({"project":"shop-","environment":"Prod"})",
       "project name \"shop-\": up to 24 characters of [a-z0-9-], starting with a letter"},
      {R"({"environment":"staging-pr-3"})",
       "environment name \"staging-pr-3\": names ending in pr-<number> are kept for previews"},
      {R"({"project":"aaaaaaaaaaaaaaaaaaaaaaaa","environment":"staging"})",
       "aaaaaaaaaaaaaaaaaaaaaaaa + staging: the stack name \"aaaaaaaaaaaaaaaaaaaaaaaa-staging\" is over 30 characters; "
       "shorten one"},
      {R"({"source":{"image":"docker:nginx"},"build":{"builder":{"type":"railpack"}}})",
       "an image source is not built; drop `build`"},
      {R"({"source":{"image":""},"build":{"builder":{"type":"railpack"}}})", "an image source is not built; drop `build`"},
      {R"({"source":{"image":""}})", "image is required"},
      {R"({"source":{"git":{"url":"/local"}}})", "a git source needs `build` (e.g. {builder: {type: railpack}})"},
      {R"({"source":{"git":{"url":"/local"}},"build":{"builder":{"type":"railpack"}}})",
       "git URL \"/local\": a local path; only remote repositories can be fetched"},
      {R"({"source":{"git":{"url":"https://h/r"}},"build":{"builder":{"type":"railpack"}}})", ok},
      {R"({"source":{"database":{"engine":"redis","user":"x"}},"build":{"builder":{"type":"railpack"}},"replicas":3})",
       "redis has no database or user to set"},
      {R"({"source":{"database":{"engine":"postgres","user":"a'b"}}})",
       "user \"a'b\": letters, digits and _, starting with a letter or _, at most 32"},
      {R"({"source":{"database":{"engine":"postgres","urls":{"U":"?x"}}},"build":{"builder":{"type":"railpack"}}})",
       "urls \"U\": a query such as sslmode=disable"},
      {R"({"source":{"database":{"engine":"postgres"}},"build":{"builder":{"type":"railpack"}},"replicas":2})",
       "a database is not built; drop `build`"},
      {R"({"source":{"database":{"engine":"postgres"}},"replicas":2,"volumes":["data:/x"]})",
       "a database runs one replica (two writers on one data volume corrupt it)"},
      {R"({"source":{"database":{"engine":"postgres"}},"volumes":["data:/x"]})", "volume name \"data\" is the database's own"},
      {R"({"source":{"database":{"engine":"postgres"}},"volumes":["backup:/backup"]})", ok},
      {R"({"replicas":0})", ok},
      {R"({"replicas":100})", ok},
      {R"({"replicas":101})", "replicas: at most 100"},
      {R"({"volumes":["data:/var/lib/data","1cache:/cache:ro","data-:/x:rw"]})", ok},
      {R"({"volumes":["/srv/data:/data"]})", "volume \"/srv/data:/data\"" + vol},
      {R"({"volumes":["./data:/data"]})", "volume \"./data:/data\"" + vol},
      {R"({"volumes":["Data:/x"]})", "volume \"Data:/x\"" + vol},
      {R"({"volumes":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:/x"]})", "volume \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:/x\"" + vol},
      {R"({"volumes":["data"]})", "volume \"data\": the target must be an absolute path"},
      {R"({"volumes":["data:relative"]})", "volume \"data:relative\": the target must be an absolute path"},
      {R"({"volumes":["data:/x:ro:z"]})", "volume \"data:/x:ro:z\": options are ro or rw"},
      {R"({"volumes":["ok:/x","data:/x:z"]})", "volume \"data:/x:z\": options are ro or rw"},
      {R"({"previews":{"max":5}})", ok},
      {R"({"previews":{"max":0}})", "previews: max: 1 to 50"},
      {R"({"files":[{"path":"/etc/app/config.yml","secret":"cfg"},{"path":"/a/..","secret":"s"}]})", ok},
      {R"({"files":[{"path":"etc/app.yml","secret":"s"}]})", "file \"etc/app.yml\": the path must be an absolute file path"},
      {R"({"files":[{"path":"/etc/app/","secret":"s"}]})", "file \"/etc/app/\": the path must be an absolute file path"},
      {R"({"files":[{"path":"/a/../b","secret":"s"}]})", "file \"/a/../b\": the path must be an absolute file path"},
      {R"({"files":[{"path":"","secret":"s"}]})", "file \"\": the path must be an absolute file path"},
      {R"({"files":[{"path":"/a","secret":"s"},{"path":"/a","secret":"t"}]})", "file \"/a\" is given twice"},
      {R"({"files":[{"path":"/a","secret":".s"}]})",
       "secret name \".s\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
      {R"({"domains":[{"host":"a.example"}]})", "domain a.example: give it a port, or set the app's port"},
      {R"({"domains":[{"host":"a.example"}],"port":8080})", ok},
      {R"({"domains":[{"host":"a.example","port":null}]})", ok},
      {R"({"domains":[{"host":""}],"port":8080})", "every domain needs a host"},
      {R"({"domains":[{"port":80}]})", "every domain needs a host"},
      {R"({"domains":[{"host":7,"port":80}]})", "every domain needs a host"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(json::parse(c.patch)), c.want) << c.patch;
}

TEST(AppChecks, InstanceNamesThatCannotFit) {
  // A 30-character stack leaves too little room for many replicas' names.
  json v = kBase;
  v["project"] = std::string(20, 'p');
  v["environment"] = std::string(9, 'e');
  v["replicas"] = 100;
  std::string got = message_of([&] { AppSpec::from_value(v).validate(); });
  EXPECT_EQ(got, "(no error)");  // the service name is cut and hashed to fit
  EXPECT_TRUE(compose_takes_domains());
  EXPECT_EQ(resources_schema()["properties"]["cpus"]["type"], json::parse(R"(["string","integer","null"])"));
  EXPECT_EQ(resources_schema()["additionalProperties"], false);
}

}  // namespace
}  // namespace kyv_apps::app
