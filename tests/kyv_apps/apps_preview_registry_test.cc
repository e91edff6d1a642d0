// A preview through the real build and the host registry on the simulator:
// the pull request's head is fetched from the forge stand-in, built in a
// sandbox of the test builder image and pushed, pulled back by the
// simulator into the preview's replica; a new commit rolls it and deletes
// its older tag while another pull request's tags stay, and the close
// deletes the rest.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "apps_fixture.h"
#include "kyv_core/org/client.h"
#include "kyv_core/process.h"
#include "kyv_core/registry.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/text.h"
#include "preview_fixture.h"
#include "support/build_images.h"
#include "support/scoped_env.h"

namespace kyv_apps::apps::testing {
namespace {

using namespace std::chrono_literals;
using app::webhook::Provider;
using app::webhook::PullRequest;
using app::webhook::PullRequestAction;
using nlohmann::json;

// Lets the controller resolve image references through the same registry that the builds push to.
// The pointer starts out null and has to be set before the first resolve.
struct Resolver : kyv_core::stack::controller::ImageResolver {
  std::shared_ptr<kyv_core::registry::Registry> registry;
  std::string resolve(const OrgId& org, const kyv_core::registry::ImageRef& ref) override {
    return registry->resolve(org, ref);
  }
};

class PreviewRegistry : public SimApps {
 protected:
  void SetUp() override {
    if (auto missing = kyv_test::build_images::tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
    kyv_core::process::init();
    SimApps::SetUp();
    fs::create_directories(root);
    // Both variables lead to this test's own directories, so code that reads them doesn't touch
    // the machine's real state.
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    env.set("KYV_SERVE_STATE_DIR", root.string());
    client.op_timeout = 60s;
    // The host registry and the builder image have to be in place before the registry is opened
    // and the first build starts.
    kyv_test::build_images::setup_host_registry(sim, client, root);
    kyv_test::build_images::put_builder_image(sim);
    auto opened = kyv_core::registry::Registry::open(client, root);
    ASSERT_TRUE(opened);
    registry = *opened;
    auto resolver = std::make_shared<Resolver>();
    resolver->registry = registry;
    // The controller and apps get the same registry object: what a build pushes is what the
    // controller looks up for the replica.
    controller->inner()->registry = resolver;
    apps->inner()->registry = [r = registry] { return r; };
    apps->inner()->probe = [](std::string_view, std::chrono::nanoseconds) {
      return kyv_core::image_check::ImageProbe::unchecked("offline");
    };
    // skopeo loads the certificates and keys it finds in its certificate directory, so the CA file
    // is copied into a directory of its own, away from the registry's other files.
    fs::create_directories(certs.path());
    fs::copy_file(root / "registry" / "ca.crt", certs.path() / "ca.crt");
  }

  std::string sh(const std::string& cmd) {
    auto r = kyv_test::run_command(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.out;
    return r.out;
  }
  // The app's tags in the registry, as skopeo lists them.
  std::vector<std::string> tags() {
    auto r = kyv_test::run_command(fmt::format("skopeo list-tags --cert-dir '{}' docker://{}/default/web",
                                               certs.path().string(), registry->addr()));
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> out;
    // Parsed without exceptions: if skopeo fails and prints something other than JSON, the result
    // is not an object and the list stays empty, while the status check above has already reported
    // the failure.
    json listed = json::parse(r.out, nullptr, false);
    if (listed.is_object())
      for (const auto& t : listed.value("Tags", json::array())) out.push_back(t);
    // Sorted so that tests can compare with a literal list. "pr-4-" comes before "pr-40-" because
    // a dash sorts before the digit 0.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Runs the arguments directly in the guest, without a shell. A non-zero exit is reported with
  // the guest's error output, and what it printed so far is still returned.
  std::string in_guest(const std::string& instance, const std::vector<std::string>& argv) {
    auto oc = kyv_core::org::client(client, org);
    auto out = kyv_core::sandbox::Sandbox::get(oc, instance).exec_with(argv, {});
    EXPECT_EQ(out.exit_code, 0) << kyv_core::text::lossy_utf8(out.stderr);
    return kyv_core::text::lossy_utf8(out.stdout);
  }
  // Given no service name, the listing covers the whole stack, so a leftover guest of any service
  // in it would show up.
  std::vector<std::string> replicas(const std::string& stack) {
    auto oc = kyv_core::org::client(client, org);
    std::vector<std::string> out;
    for (const auto& i : kyv_core::stack::controller::instances::list_instances(oc, stack, std::nullopt))
      out.push_back(i.name);
    return out;
  }
  // The number 4 is fixed and has to match the one run() waits on and the stack name the test
  // looks at.
  static PullRequest pr(PullRequestAction action, std::string text, std::string sha) {
    return pull_request(4, action, std::move(text), std::move(sha));
  }
  // Sends the event, then waits for the deployment named in the answer; the limit is 600 seconds
  // because a real build is part of it. ASSERT macros can't be used in a function that returns a
  // value, so failures are only recorded here and the test has to assert the returned status
  // itself.
  Deployment run(const app::App& a, PullRequestAction action, const std::string& text, const std::string& sha) {
    auto [status, body] = apps->preview_webhook(org, a, Provider::GitHub, "webhook:github", pr(action, text, sha));
    EXPECT_EQ(status, 202) << body.dump();
    // A refused event may carry no deployment id, so an empty record is returned before the body
    // is read.
    if (status != 202) return {};
    auto d = apps->preview_wait(org, "web", 4, body["deployment"].get<std::uint64_t>(), 600s);
    EXPECT_EQ(d.status, Status::Done) << d.error.value_or("") << "\n"
                                      << std::get<0>(apps->preview_log(org, "web", 4, d.id, 0));
    return d;
  }

  kyv_test::ScopedEnv env;
  kyv_test::TempDir certs;
  std::shared_ptr<kyv_core::registry::Registry> registry;
};

TEST_F(PreviewRegistry, APushRollsThePreviewAndDeletesItsOlderImage) {
  // The base branch: a Dockerfile that keeps the context in the image.
  kyv_test::TempDir repos;
  make_image_repo(repos.path(), "o/web");
  // Returns the new commit's hash, which ends up in the image tag as "pr-4-" and the hash.
  const std::string head1 = pull_head(repos.path(), "o/web", 4, "feature.txt", "one\n", "the feature");
  kyv_test::ForgeStandin forge(repos.path());
  app::forge::ForgeAccess access;
  access.allow_private = true;
  apps->set_forge_access(access);
  const auto a = store_app(root, org,
                           {{"name", "web"},
                            {"project", "shop"},
                            {"source", {{"git", {{"url", forge.http_base() + "/o/web.git"}, {"ref", "main"}}}}},
                            {"build", {{"builder", {{"type", "dockerfile"}}}}},
                            {"previews", {{"enabled", true}}}});

  auto one = run(a, PullRequestAction::Opened, "opened", head1);
  ASSERT_EQ(one.status, Status::Done);
  ASSERT_TRUE(one.digest);
  // The reference holds both the tag and the digest, so the replica is tied to the exact build
  // even though a tag could be moved.
  EXPECT_EQ(one.image, "registry:web:pr-4-" + head1 + "@" + *one.digest);
  auto names = replicas("shop-production-pr-4");
  ASSERT_EQ(names.size(), 1u);
  // The file's text comes from the pull request's commit, so reading it inside the guest shows
  // that this head was built, pushed and pulled back.
  EXPECT_EQ(in_guest(names[0], {"/bin/busybox", "cat", "/ctx/feature.txt"}), "one\n");
  // Another pull request's image (a manifest of its own), which the roll
  // leaves alone.
  const std::string other = "pr-40-" + std::string(40, 'b');
  const fs::path layout = dir.path() / "other";
  // Builds an empty image whose command sets it apart. A registry deletes a manifest together with
  // the tags on it, so sharing one with the preview would lose this tag as well.
  sh(fmt::format("umoci init --layout '{0}' && umoci new --image '{0}:x' && "
                 "umoci config --image '{0}:x' --config.cmd=pr-40 && "
                 "skopeo copy -q --dest-cert-dir '{1}' oci:'{0}':x docker://{2}/default/web:{3}",
                 layout.string(), certs.path().string(), registry->addr(), other));
  EXPECT_EQ(tags(), (std::vector<std::string>{"pr-4-" + head1, other}));

  // A push to the pull request: built, rolled, the older tag deleted.
  const std::string head2 = pull_head(repos.path(), "o/web", 4, "feature.txt", "two\n", "the feature, again");
  auto two = run(a, PullRequestAction::Synchronized, "synchronize", head2);
  ASSERT_EQ(two.status, Status::Done);
  ASSERT_TRUE(two.digest);
  EXPECT_NE(*two.digest, *one.digest);
  // The stack name stays the same for the new commit, and one replica means the old guest was
  // replaced, not joined by a second.
  names = replicas("shop-production-pr-4");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(in_guest(names[0], {"/bin/busybox", "cat", "/ctx/feature.txt"}), "two\n");
  // Checked without polling: the older tag has to be gone by the time the run reads done.
  EXPECT_EQ(tags(), (std::vector<std::string>{"pr-4-" + head2, other}));

  // The close deletes the preview's images, never another's.
  apps->preview_remove(org, "web", 4, "closed", true);
  EXPECT_EQ(tags(), (std::vector<std::string>{other}));
  EXPECT_TRUE(replicas("shop-production-pr-4").empty());
  EXPECT_FALSE(fs::exists(apps->preview_dir(org, "web", 4)));
}

}  // namespace
}  // namespace kyv_apps::apps::testing
