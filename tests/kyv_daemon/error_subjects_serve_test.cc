// What a refusal says through kyv serve's socket names its own subject, and
// says "not found" at most once: each raiser's words, one call after another
// on one daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_core/rpc.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/store.h"
#include "serve_support.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using nlohmann::json;

TEST(ErrorSubjects, EachRefusalNamesItsOwnSubject) {
  kyv_test::Sim sim;
  sim.add_image({"base"});
  Serve serve(sim);
  fs::create_directories(serve.state() / "dns");
  // A stack for the job to run in, with nothing deployed.
  kyv_core::stack::Store::open(serve.state())
      .save(kyv_core::stack::StackDef::from_json_value(
          {{"name", "web"},
           {"file", {{"services", {{"app", {{"image", "base"}, {"deploy", {{"replicas", 0}}}}}}}}},
           {"base_dir", serve.state().string()},
           {"deployed_at", 1}}));
  ASSERT_TRUE(serve.start({}, false)) << serve.err();

  const json job = {{"name", "daily"},
                    {"schedule", "@daily"},
                    {"mode", "run"},
                    {"target", {{"stack", "web"}, {"service", "app"}}},
                    {"command", "true"}};
  const json secret = {{"name", "db"}, {"value", kyv_core::rpc::b64_encode("pw")}};
  struct Step {
    std::string tool;
    json args;
    std::string refusal;  // empty: the call succeeds
  };
  const Step steps[] = {
      {"project_create", {{"name", "shop"}}, ""},
      {"project_create", {{"name", "shop"}}, "project shop already exists"},
      {"environment_create", {{"project", "shop"}, {"name", "staging"}}, ""},
      {"environment_create", {{"project", "shop"}, {"name", "staging"}},
       "environment staging in project shop already exists"},
      {"project_delete", {{"name", "cart"}}, "project cart in org default not found"},
      {"job_create", job, ""},
      {"job_create", job, "job daily already exists"},
      {"job_get", {{"name", "nightly"}}, "job nightly in org default not found"},
      {"secret_create", secret, ""},
      {"secret_create", secret, "secret db already exists in org default; use `kyv secret set` for a new value"},
      {"stack_status", {{"name", "nope"}}, "stack nope not found"},
      {"server_provision_get", {{"name", "s1"}}, "no server s1 being added"},
  };
  for (const auto& s : steps) {
    auto r = serve.curl_unix("POST", "/api/v1/tools/" + s.tool, s.args.dump());
    const std::string line = s.tool + " " + s.args.dump();
    if (s.refusal.empty()) {
      EXPECT_EQ(r.status, 200) << line << ": " << r.body;
      continue;
    }
    EXPECT_NE(r.status, 200) << line;
    json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << line << ": " << r.body;
    EXPECT_EQ(body.value("message", ""), s.refusal) << line;
  }
}

}  // namespace
