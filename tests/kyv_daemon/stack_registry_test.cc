// The deploy's image checks against a real registry: a misspelt image is
// refused before anything starts, an unreachable registry is a warning.
#include <fstream>
#include <iterator>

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

// A kept deployment naming an image its registry no longer has: the
// rollback to it is refused by the image check, and the managed domains
// are left byte for byte as they were.
TEST_F(StackRegistry, ARollbackToAMissingImageKeepsTheDomains) {
  mut->image_probe = opts;
  call("stack_deploy", {{"name", "app"}, {"compose", "services:\n  web:\n    image: base\n    command: [\"sleep\", "
                                                    "\"infinity\"]\n"}});
  call("stack_domains_set",
       {{"name", "app"}, {"service", "web"}, {"domains", {{{"host", "app.example.com"}, {"port", 80}}}}});
  const auto org = kyv_core::org::OrgId::default_org();
  auto path = d->stack_meta->stack_dir(org, "app") / "domains.json";
  auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string before = read();
  ASSERT_FALSE(before.empty());
  kyv_core::stack::deployments::Deployment old;
  old.id = 7;
  old.stack = "app";
  old.action = "deploy";
  old.status = kyv_core::stack::deployments::Status::Done;
  old.source = fmt::format("services:\n  web:\n    image: {}\n    command: [\"sleep\", \"infinity\"]\n",
                           image("kyv/helo:present"));
  old.base_dir = d->files_dir("app").string();
  d->stack_meta->save(org, old);
  std::string refused = error("stack_rollback", {{"name", "app"}, {"to", 7}});
  EXPECT_TRUE(refused.starts_with("service web: image " + image("kyv/helo:present") + " not found on ")) << refused;
  EXPECT_EQ(read(), before);
  EXPECT_EQ(controller->definition("app").file.services.at("web").image, "base");
}

}  // namespace
}  // namespace stack_test
