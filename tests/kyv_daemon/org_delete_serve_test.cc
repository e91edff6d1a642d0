// Deleting an org through `kyv org rm`, with kyv serve answering and with
// it stopped: an org created again under that name starts empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_core/rpc.h"
#include "serve_support.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using nlohmann::json;

// Drives one kyv serve on one simulator in two ways: kyv() runs the command line, ok() posts a
// tool call to the daemon's socket, so ok() works only while the daemon is up.
class OrgDeleteServe : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_image({"base"});
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start({}, false)) << serve_.err();
  }
  // Unsets the org, URL and token variables so that the shell running the tests cannot steer a
  // command to another org or daemon. Every path is quoted because a shell reads the result.
  std::string env() const {
    return "env -u KYV_ORG -u KYV_URL -u KYV_TOKEN INCUS_SOCKET=" + shell_quote(sim_.socket().string()) +
           " KYV_SERVE_SOCKET=" + shell_quote(serve_.socket().string()) +
           " KYV_SERVE_STATE_DIR=" + shell_quote(serve_.state().string()) +
           " KYV_SECRETS_CONFIG=" + shell_quote((serve_.state() / "secrets.toml").string()) +
           " HOME=" + shell_quote(serve_.state().string());
  }
  // With stdin at /dev/null a prompt meets end of file instead of waiting for an answer.
  kyv_test::KyvRun kyv(const std::string& args) const { return kyv_test::run_kyv(env(), args + " </dev/null"); }
  json ok(const std::string& tool, const json& args) const {
    auto r = serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
    EXPECT_EQ(r.status, 200) << tool << ": " << r.body;
    return r.status == 200 ? json::parse(r.body)["result"] : json();
  }

  kyv_test::Sim sim_;
  // Must stay below sim_, which its initializer uses; it is also destroyed first.
  Serve serve_{sim_};
};

TEST_F(OrgDeleteServe, AnOrgMadeAgainUnderADeletedOnesNameStartsEmpty) {
  // Both passes share one state directory and one simulator, so the second pass begins with what
  // the first left on disk.
  for (const bool daemon : {true, false}) {
    SCOPED_TRACE(daemon ? "through the daemon" : "without the daemon");
    auto made = kyv("org create acme");
    ASSERT_EQ(made.status, 0) << made.err;
    // A project with an app and a compose stack, a secret and a job.
    ok("project_create", {{"org", "acme"}, {"name", "shop"}});
    ok("app_create", {{"org", "acme"}, {"name", "api"}, {"project", "shop"}, {"source", {{"image", "base"}}}});
    ok("stack_deploy", {{"org", "acme"},
                        {"name", "tools"},
                        {"project", "shop"},
                        {"environment", "production"},
                        {"compose", "services:\n  cache:\n    image: base\n    deploy:\n      replicas: 0\n"}});
    ok("secret_set", {{"org", "acme"}, {"name", "db"}, {"value", kyv_core::rpc::b64_encode("pw")}});
    ok("job_create", {{"org", "acme"}, {"name", "nightly"}, {"schedule", "@daily"}, {"target", {{"app", "api"}}},
                      {"command", {"true"}}});
    ok("stack_remove", {{"org", "acme"}, {"name", "tools"}});
    // Proves there is something to lose; without it the empty lists at the end would show nothing.
    ASSERT_FALSE(kyv("project ls --org acme").out.empty());

    // Stopped only now because ok() needs the daemon to fill the org. The removal and the new
    // creation then run without one.
    if (!daemon) serve_.stop();
    auto removed = kyv("org rm acme --force");
    ASSERT_EQ(removed.status, 0) << removed.err << serve_.err();
    // Moved aside where no org's directory is, and the note says where.
    EXPECT_FALSE(fs::exists(serve_.state() / "orgs" / "acme"));
    // The moved directory's name goes on after "acme-"; only the fixed part is checked.
    const std::string note = "note: its state was moved to " + (serve_.state() / "deleted-orgs").string() + "/acme-";
    EXPECT_NE(removed.err.find(note), std::string::npos) << removed.err;
    made = kyv("org create acme");
    ASSERT_EQ(made.status, 0) << made.err;
    if (!daemon) {
      ASSERT_TRUE(serve_.start({}, false)) << serve_.err();
    }

    struct Listing {
      std::string command;
      std::string key;
    } listings[] = {{"project ls", "projects"}, {"app ls", "apps"},  {"stack ls", "stacks"},
                    {"secret ls", "secrets"},   {"job ls", "jobs"}};
    for (const auto& l : listings) {
      auto r = kyv(l.command + " --org acme --json");
      ASSERT_EQ(r.status, 0) << l.command << ": " << r.err;
      json listed = json::parse(r.out);
      // Takes a bare array as well as an object such as {"projects": []}. The assignment takes its
      // argument by value, so the inner list is copied before the object holding it goes.
      if (listed.is_object() && listed.contains(l.key)) listed = listed[l.key];
      EXPECT_EQ(listed, json::array()) << l.command << ": " << r.out;
    }
    // Frees the name for the next pass, whose creation would otherwise meet an existing org.
    ASSERT_EQ(kyv("org rm acme --force").status, 0);
  }
}

}  // namespace
