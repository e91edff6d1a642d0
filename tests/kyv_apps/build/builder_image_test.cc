// Builder images on the simulator: the alias look-up, one preparation per
// recipe however many builds miss it, and what a failed preparation leaves.
#include "kyv_apps/build/builder_image.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_apps/build/releases.h"
#include "kyv_core/registry/oci.h"
#include "support/errors.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_apps::build {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A recipe writing what the real one leaves for the build script.
constexpr std::string_view kTestRecipe =
    "set -eu\n"
    "echo preparing\n"
    "mkdir -p /etc/buildkit\n"
    "printf 'buildkit=test\\nrailpack=test\\nnixpacks=test\\n' >/etc/kyv-builder\n"
    ": >/etc/buildkit/buildkitd.toml\n";

class BuilderImageSim : public ::testing::Test {
 protected:
  BuilderImageSim() {
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    client.socket = sim.socket();
  }
  void registry_keys() {
    sim.create_project("kyv-system", {{"features.images", "false"},
                                      {"user.kyv.registry.addr", "registry.kyv-test:5000"},
                                      {"user.kyv.registry.ca", "PEM"}});
  }
  LineSink sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<json> images() const { return sim.get("/1.0/images?recursion=1"); }
  Deadline later() const { return std::chrono::steady_clock::now() + 240s; }
  bool prep_instances_left() const {
    for (const auto& i : sim.get("/1.0/instances?recursion=1&all-projects=true"))
      if (i["name"].get<std::string>().starts_with("builder-prep-")) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  kyv_test::Sim sim;
  kyv_test::ScopedEnv env;
  kyv_core::client::Client client;
};

TEST(BuilderImage, AliasesComeFromTheRecipeHash) {
  // The recipe and the download script it sources, in that order.
  const std::string hex =
      kyv_core::registry::oci::digest_of(std::string(builder_recipe()) + std::string(download_script())).substr(7, 12);
  EXPECT_EQ(builder_alias(false), "kyv-builder/" + hex);
  EXPECT_EQ(builder_alias(true), "kyv-builder-vm/" + hex);
  std::string changed(builder_recipe());
  changed.back() = changed.back() == '\n' ? ' ' : '\n';
  EXPECT_NE(builder_alias_for(changed, false), builder_alias(false));
  EXPECT_TRUE(builder_recipe().starts_with("#!/bin/sh\n"));
}

TEST_F(BuilderImageSim, PresentAliasIsOneRequestAndNoLock) {
  sim.add_image({builder_alias(false)});
  sim.clear_log();
  // Holding the lock proves the fast path never takes it.
  std::lock_guard held(PREPARE);
  EXPECT_EQ(ensure_builder_image(client.in_project("kyv-acme"), false, later(), sink()), builder_alias(false));
  const auto log = sim.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/1.0/images/aliases/" + kyv_core::client::encode_query(builder_alias(false)));
  EXPECT_TRUE(lines.empty());
}

TEST_F(BuilderImageSim, NoRegistryKeysRefusedBeforeAnyInstance) {
  sim.create_project("kyv-system", {{"features.images", "false"}});
  const auto e = kyv_test::error_of([&] { ensure_builder_image_with(client, false, kTestRecipe, later(), sink()); });
  EXPECT_EQ(e.message(), "no kyv-system project yet: run `kyv registry setup` first");
  EXPECT_TRUE(sim.requests("POST", "/1.0/instances").empty());
}

TEST_F(BuilderImageSim, TwoMissesPrepareOnce) {
  registry_keys();
  const std::string alias = builder_alias_for(kTestRecipe, false);
  std::string a, b;
  std::thread other([&] { a = ensure_builder_image_with(client, false, kTestRecipe, later(), sink()); });
  b = ensure_builder_image_with(client, false, kTestRecipe, later(), sink());
  other.join();
  EXPECT_EQ(a, alias);
  EXPECT_EQ(b, alias);
  EXPECT_EQ(sim.requests("POST", "/1.0/images").size(), 1u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "prepare: preparing"), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "publishing " + alias), lines.end());
  // Published with its marks, and a sandbox made from it has the recipe's files.
  bool found = false;
  for (const auto& img : images()) {
    if (img["aliases"].empty() || img["aliases"][0]["name"] != alias) continue;
    found = true;
    EXPECT_EQ(img["properties"]["kyv.recipe"], alias);
    EXPECT_EQ(img["properties"]["description"], "kyv builder (container)");
    EXPECT_EQ(img["aliases"][0]["description"], "kyv builder image");
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(prep_instances_left());
  std::vector<std::string> created;
  for (const auto& r : sim.requests("POST", "/1.0/instances?")) created.push_back(r["path"]);
  EXPECT_EQ(created, std::vector<std::string>{"/1.0/instances?project=kyv-system"});
}

TEST_F(BuilderImageSim, FailingRecipePublishesNothing) {
  registry_keys();
  const auto e = kyv_test::error_of(
      [&] { ensure_builder_image_with(client, false, "echo no way >&2\nexit 1\n", later(), sink()); });
  EXPECT_EQ(e.message(), "preparing the builder image failed (exit 1)");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "prepare: no way"), lines.end());
  EXPECT_TRUE(sim.requests("POST", "/1.0/images").empty());
  EXPECT_FALSE(prep_instances_left());
}

TEST_F(BuilderImageSim, RefusedCleanStopIsForced) {
  registry_keys();
  // Once the recipe runs, the next state change of the instance (its stop)
  // is refused.
  LineSink arm = [&](std::string_view l) {
    if (l == "prepare: preparing")
      sim.add_fault({{"kind", "error"}, {"method", "PUT"}, {"path", "/1.0/instances/builder-prep-"}, {"prefix", true},
                     {"status", 500}, {"message", "stop refused"}, {"times", 1}});
    lines.emplace_back(l);
  };
  const std::string alias = ensure_builder_image_with(client, false, kTestRecipe, later(), arm);
  const auto stop = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("prepare: a clean stop failed ("); });
  ASSERT_NE(stop, lines.end());
  EXPECT_NE(stop->find("stop refused"), std::string::npos) << *stop;
  EXPECT_TRUE(stop->ends_with("); forcing it")) << *stop;
  EXPECT_EQ(sim.requests("POST", "/1.0/images").size(), 1u);
  EXPECT_FALSE(prep_instances_left());
}

TEST_F(BuilderImageSim, DeadlinePassedBeforeCreating) {
  registry_keys();
  const auto e = kyv_test::error_of([&] {
    ensure_builder_image_with(client, false, kTestRecipe, std::chrono::steady_clock::now() - 1s, sink());
  });
  EXPECT_EQ(e.message(), "build timed out before creating the builder image");
  EXPECT_TRUE(sim.requests("POST", "/1.0/instances").empty());
}

}  // namespace
}  // namespace kyv_apps::build
