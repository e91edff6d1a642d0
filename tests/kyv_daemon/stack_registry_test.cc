// The deploy's image checks against a real registry: a misspelt image is
// refused before anything starts, an unreachable registry is a warning.
#include "stack_fixture.h"
#include "support/image_registry.h"

namespace stack_test {
namespace {

using StackRegistry = StackToolsOn<kyv_test::registry::RealRegistry>;

TEST_F(StackRegistry, AMisspeltImageIsRefusedBeforeAnythingStarts) {
  mut->image_probe = opts;
  auto text = [&](const std::string& image) {
    return fmt::format("services:\n  web:\n    image: {}\n    command: [\"sleep\", \"infinity\"]\n", image);
  };
  sim.clear_log();
  std::string refused = error("stack_deploy", {{"name", "app"}, {"compose", text(image("kyv/helo:present"))}});
  EXPECT_TRUE(refused.starts_with("service web: image " + image("kyv/helo:present") + " not found on ")) << refused;
  for (const auto& r : sim.log()) EXPECT_EQ(r["method"], "GET") << r.dump();
  EXPECT_TRUE(controller->list().empty());
  EXPECT_TRUE(apps->calls.empty());

  // The image that is there passes the check (a dry run: the simulator
  // pulls no OCI images).
  auto ok = call("stack_deploy", {{"name", "app"}, {"compose", text(image("kyv/hello:present"))}, {"dry_run", true}});
  EXPECT_EQ(ok["warnings"], json::array()) << ok.dump();

  // A registry nobody answers for is a warning, not a refusal.
  std::string gone = "oci:registry.kyv-test:" + std::to_string(kyv_test::free_port()) + "/kyv/hello:present";
  auto warned = call("stack_deploy", {{"name", "app"}, {"compose", text(gone)}, {"dry_run", true}});
  ASSERT_EQ(warned["warnings"].size(), 1U) << warned.dump();
  EXPECT_TRUE(warned["warnings"][0].get<std::string>().starts_with("service web: could not check image ")) << warned.dump();
}

}  // namespace
}  // namespace stack_test
