#include <gtest/gtest.h>

#include <chrono>

#include "fixture.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::SimController;
using testing::stack_of;

class ControllerRemove : public SimController {
 protected:
  StackDef with_volumes(const std::string& name, const json& mounts, const json& volumes) {
    auto j = json{{"name", name},
                  {"file",
                   {{"services", {{"app", {{"image", "base"}, {"volumes", mounts}}}}},
                    {"volumes", volumes}}},
                  {"base_dir", "/srv"},
                  {"deployed_at", 1}};
    return StackDef::from_json_value(j);
  }
  bool volume_exists(const std::string& name) {
    return sim.request("GET", "/1.0/storage-pools/default/volumes/custom/" + name + "?project=kyv-default").status ==
           200;
  }
};

TEST_F(ControllerRemove, VolumesAnotherStackMountsAreKept) {
  c->deploy(with_volumes("web", json::array({"data:/data", "cache:/cache"}),
                         {{"data", json::object()}, {"cache", json::object()}}));
  c->deploy(with_volumes("other", json::array({"data:/srv/data"}), {{"data", json::object()}}));
  wait_state("web", "app", "converged", 1);
  wait_state("other", "app", "converged", 1);
  ASSERT_TRUE(volume_exists("data"));
  ASSERT_TRUE(volume_exists("cache"));

  c->remove("web", true, 120s);
  EXPECT_GE(index_of("volume data: kept (used by stack other)"), 0);
  EXPECT_GE(index_of("volume cache: deleted"), 0);
  EXPECT_TRUE(volume_exists("data"));
  EXPECT_FALSE(volume_exists("cache"));
  EXPECT_TRUE(replicas("web").empty());
  EXPECT_EQ(replicas("other").size(), 1u);

  // Without the other stack the volume goes with its last user.
  c->remove("other", true, 120s);
  EXPECT_GE(index_of("volume data: deleted"), 0);
  EXPECT_FALSE(volume_exists("data"));
}

}  // namespace
}  // namespace kyv_core::stack::controller
