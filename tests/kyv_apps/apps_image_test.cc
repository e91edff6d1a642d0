// Image checks and resolution with real skopeo against Debian's
// docker-registry: a found image pinned to its digest, a missing one with
// and without a suggestion, and an unreachable registry.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "apps_fixture.h"
#include "kyv_apps/apps/image.h"
#include "support/errors.h"
#include "support/image_registry.h"

namespace kyv_apps::apps {
namespace {

using namespace std::chrono_literals;
using kyv_core::image_check::ImageProbe;

class Resolve : public kyv_test::registry::RealRegistry {
 protected:
  void SetUp() override {
    RealRegistry::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root = tmp.path() / "state";
    secrets = testing::make_secrets(tmp.path() / "secrets");
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        {}, kyv_core::stack::Store::open(tmp.path() / "stacks"), 5s, secrets, nullptr));
    apps.emplace(Apps::bare(root, {}, *controller, secrets));
    auto options = opts;
    apps->inner()->probe = [options, this](std::string_view image, std::chrono::nanoseconds limit) {
      // Docker Hub's names stand for repositories of the test registry,
      // so a suggested name can be asked of a real registry too.
      std::string asked(image);
      if (asked.starts_with("docker:")) {
        std::string path = asked.substr(7);
        if (path.find(':') == std::string::npos) path += ":latest";
        asked = this->image(path);
      }
      return kyv_core::image_check::probe(asked, limit, options);
    };
    testing::write_file(root / "log", "");
    int fd = ::open((root / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    log.emplace(apps->inner(), OrgId::default_org(), "web", 1, fd, "shop-production");
  }
  void TearDown() override {
    log.reset();
    if (controller) controller->shutdown();
    RealRegistry::TearDown();
  }
  std::string text() { return testing::read_file(root / "log"); }

  kyv_test::TempDir tmp;
  fs::path root;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<Apps> apps;
  std::optional<DeployLog> log;
};

TEST_F(Resolve, FoundMissingSuggestedAndUnreachable) {
  // Found with a digest: pinned, and the digest kept.
  std::string present = image("kyv/hello:present");
  auto [ref, digest] = apps->resolve(present, *log);
  EXPECT_EQ(digest, pushed_digest);
  EXPECT_EQ(ref, image("kyv/hello@" + pushed_digest));
  EXPECT_NE(text().find("resolved to " + ref + "\n"), std::string::npos) << text();

  // Missing, no suggestion.
  std::string absent = image("kyv/hello:absent");
  std::string msg = kyv_test::message_of([&] { apps->resolve(absent, *log); });
  EXPECT_TRUE(msg.starts_with("image " + absent + " not found on " + registry_addr() + " (")) << msg;
  EXPECT_NE(msg.find("check the name and tag"), std::string::npos) << msg;

  // A tag meant as a path: the suggestion is asked and named when found.
  auto copy = kyv_test::run_command(skopeo_bin + " copy --all docker://" + registry_addr() +
                                    "/kyv/hello:present docker://" + registry_addr() + "/kyv/hello:latest 2>&1");
  ASSERT_EQ(copy.status, 0) << copy.out;
  msg = kyv_test::message_of([&] { apps->resolve("docker:kyv:hello", *log); });
  EXPECT_TRUE(msg.ends_with(": did you mean docker:kyv/hello?")) << msg;

  // Nothing listens: deployed by tag, and the log says why.
  std::string nowhere = "oci:registry.kyv-test:1/kyv/hello:present";
  auto [as_is, none] = apps->resolve(nowhere, *log);
  EXPECT_EQ(as_is, nowhere);
  EXPECT_FALSE(none);
  EXPECT_NE(text().find("could not check the image on registry.kyv-test:1 ("), std::string::npos) << text();
  EXPECT_NE(text().find("); deploying by tag\n"), std::string::npos);

  // Not a registry image at all.
  apps->resolve("base", *log);
  EXPECT_NE(text().find("not a registry image; deploying by name\n"), std::string::npos);
}

TEST_F(Resolve, CheckBeforeSavingProbesOnlyAChangedImage) {
  auto spec = [](const std::string& img) {
    return app::AppSpec::from_value({{"name", "web"}, {"project", "shop"}, {"source", {{"image", img}}}});
  };
  std::string absent = image("kyv/hello:absent");
  EXPECT_TRUE(kyv_test::message_of([&] { apps->check_image(std::nullopt, spec(absent)); }).starts_with("image "));
  // The same image as stored is not asked again.
  EXPECT_EQ(apps->check_image(spec(absent), spec(absent)), std::nullopt);
  EXPECT_EQ(apps->check_image(std::nullopt, spec(image("kyv/hello:present"))), std::nullopt);
  auto git = app::AppSpec::from_value(
      {{"name", "web"}, {"project", "shop"}, {"source", {{"git", {{"url", "https://git.example/a.git"}}}}}});
  EXPECT_EQ(apps->check_image(std::nullopt, git), std::nullopt);
  EXPECT_EQ(image::image_of(git), std::nullopt);
  auto mongo = app::AppSpec::from_value(
      {{"name", "db"}, {"project", "shop"}, {"source", {{"database", {{"engine", "mongodb"}}}}}});
  EXPECT_EQ(image::image_of(mongo), "docker:mongo:8.0");
  auto pg = app::AppSpec::from_value(
      {{"name", "db"}, {"project", "shop"}, {"source", {{"database", {{"engine", "postgres"}, {"version", "16"}}}}}});
  EXPECT_EQ(image::image_of(pg), "docker:postgres:16");
}

}  // namespace
}  // namespace kyv_apps::apps
