// Build sandboxes, their cache volumes and the uplink bridge, as incusd
// sees them: the request bodies on the simulator's log.
#include "kyv_apps/build/sandbox.h"

#include <regex>

#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_apps::build {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The suffix is eight hex digits that differ between two calls with one key, so two builds of one
// app get separate sandboxes. Dots and underscores become dashes ("my.app_x" gives "my-app-x"),
// and dashes at either end of the key go.
TEST(BuildSandbox, Names) {
  const auto a = sandbox_name("my.app_x"), b = sandbox_name("my.app_x");
  EXPECT_TRUE(std::regex_match(a, std::regex("build-my-app-x-[0-9a-f]{8}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(sandbox_name("-web-"), std::regex("build-web-[0-9a-f]{8}")));
  // 55 is "build-" (6), 40 bytes of key, a dash and eight hex digits, so a 40-byte key fits
  // exactly.
  EXPECT_LE(sandbox_name(std::string(40, 'a')).size(), 55u);
  struct Case {
    const char* key;
    bool vm;
    const char* want;
  };
  const Case cases[] = {{"web", false, "build-cache-web"},
                        {"my.app_x", false, "build-cache-my-app_x"},
                        {"my.app_x", true, "build-cache-my-app_x-vm"}};
  // Unlike a sandbox name, a cache name has no random part: a later build must arrive at the same
  // name to find the volume. The underscore stays here, and only the dot turns into a dash.
  for (const auto& c : cases) EXPECT_EQ(cache_volume(c.key, c.vm), c.want);
}

class BuildSandboxSim : public ::testing::Test {
 protected:
  BuildSandboxSim() {
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    client.socket = sim.socket();
    sim.add_image({"builder-test"});
  }
  // Gives one entry per logged request, in log order. A body that is missing or empty becomes a
  // null value instead of being skipped, so the size of the result is still the number of
  // requests.
  std::vector<json> bodies(std::string_view method, std::string_view prefix) const {
    std::vector<json> out;
    for (const auto& r : sim.requests(method, prefix)) {
      const auto& b = r["body"];
      out.push_back(b.is_string() && !b.get<std::string>().empty() ? json::parse(b.get<std::string>()) : json());
    }
    return out;
  }
  // The returned sink holds a pointer to the fixture and appends to its lines, which pile up until
  // a test clears them.
  LineSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  Deadline later() const { return std::chrono::steady_clock::now() + 120s; }
  std::vector<std::string> lines;
  kyv_test::Sim sim;
  kyv_test::ScopedEnv env;
  kyv_core::client::Client client;
};

TEST_F(BuildSandboxSim, CacheVolumeMadeOnceAndKept) {
  struct Case {
    const char* project;
    bool limited;
    bool vm;
    json config;
    const char* content;
  };
  // The size is passed on each call but reaches the request in two cases only: a project with a
  // disk limit, and a VM's block volume. The first case asks for 7GiB and still expects an empty
  // config.
  const Case cases[] = {
      {"org-a", false, false, json::object(), "filesystem"},
      {"org-b", true, false, {{"size", "7GiB"}}, "filesystem"},
      {"org-c", false, true, {{"size", "7GiB"}}, "block"},
  };
  for (const auto& c : cases) {
    sim.create_project(c.project, c.limited ? json{{"limits.disk", "100GiB"}} : json::object());
    auto cl = client.in_project(c.project);
    sim.clear_log();
    lines.clear();
    // The cache is made through the client bound to the project, so each case starts without a
    // volume of that name.
    const auto name = ensure_cache(cl, "default", "web", c.vm, "7GiB", sink());
    EXPECT_EQ(name, c.vm ? "build-cache-web-vm" : "build-cache-web");
    EXPECT_EQ(lines, std::vector<std::string>{"creating build cache volume " + name}) << c.project;
    const auto posted = bodies("POST", "/1.0/storage-pools/default/volumes/custom");
    ASSERT_EQ(posted.size(), 1u) << c.project;
    EXPECT_EQ(posted[0], (json{{"name", name}, {"content_type", c.content}, {"config", c.config}})) << c.project;
    // Found the second time, whatever its size.
    sim.clear_log();
    lines.clear();
    // Asking for 99GiB where a 7GiB volume exists returns the old name, prints nothing and posts
    // nothing: the size counts only at creation.
    EXPECT_EQ(ensure_cache(cl, "default", "web", c.vm, "99GiB", sink()), name);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(sim.requests("POST").empty());
  }
  // A concurrent build that created it between the look-up and the create.
  sim.add_fault({{"kind", "error"}, {"method", "POST"}, {"path", "/1.0/storage-pools/default/volumes/custom"},
                 {"status", 409}, {"message", "Volume by that name already exists"}, {"times", 1}});
  // The one-shot 409 means that somebody else made the volume, so it has to count as success and
  // give the usual name. Passing it on would fail one of two builds that start together.
  EXPECT_EQ(ensure_cache(client, "default", "other", false, "1GiB", sink()), "build-cache-other");
  sim.add_fault({{"kind", "error"}, {"method", "POST"}, {"path", "/1.0/storage-pools/default/volumes/custom"},
                 {"status", 500}, {"message", "disk full"}, {"times", 1}});
  // Any reading of the conflict rule that swallowed other statuses would break here: a 500 must
  // reach the caller with the server's text in it.
  EXPECT_NE(kyv_test::error_of([&] { ensure_cache(client, "default", "third", false, "1GiB", sink()); }).message().find("disk full"),
            std::string::npos);
}

TEST_F(BuildSandboxSim, SandboxBodiesForContainersVmsAndLimitedOrgs) {
  sim.create_project("org-a");
  sim.create_project("org-b", {{"limits.disk", "100GiB"}});
  BuildOptions opts;
  opts.cpus = 3;
  opts.memory = "1GiB";
  struct Case {
    const char* project;
    bool vm;
    json root;
  };
  // The root disk carries a size where a project limit or a VM calls for one: none for a container
  // in an unlimited project, 10GiB for a container under limits.disk, 20GiB for a VM even without
  // a limit.
  const Case cases[] = {
      {"org-a", false, {{"type", "disk"}, {"path", "/"}, {"pool", "default"}}},
      {"org-b", false, {{"type", "disk"}, {"path", "/"}, {"pool", "default"}, {"size", "10GiB"}}},
      {"org-a", true, {{"type", "disk"}, {"path", "/"}, {"pool", "default"}, {"size", "20GiB"}}},
  };
  for (const auto& c : cases) {
    auto cl = client.in_project(c.project);
    // org-a appears twice, once per kind, without a clash, since the VM's cache is called
    // build-cache-web-vm and the container's build-cache-web.
    const auto cache = ensure_cache(cl, "default", "web", c.vm, "2GiB", sink());
    const auto name = sandbox_name("web");
    sim.clear_log();
    {
      // The guard stands before the create call so that the instance is removed on each way out of
      // this block, including a create that throws after its POST and an ASSERT that returns
      // early.
      Remove guard(cl, name);
      if (c.vm) {
        // The simulator runs no VM guests here; only the request body matters.
        try {
          create_sandbox(cl, name, "builder-test", true, "default", cache, opts, "web", later());
        } catch (const kyv_core::error::Error&) {
        }
      } else {
        create_sandbox(cl, name, "builder-test", false, "default", cache, opts, "web", later());
        // The create call returns with the instance already started, not merely defined.
        EXPECT_EQ(sim.get(std::string("/1.0/instances/") + name + "?project=" + c.project)["status"], "Running");
      }
      const auto posted = bodies("POST", "/1.0/instances");
      ASSERT_EQ(posted.size(), 1u);
      json dev = {{"type", "disk"}, {"pool", "default"}, {"source", cache}};
      // A container mounts the cache as a file system at a path. A VM gets a block volume, which
      // Incus attaches as a disk without a path, so the key must be absent there.
      if (!c.vm) dev["path"] = "/var/lib/buildkit";
      // The whole body is compared, so an extra key fails as surely as a missing one. The CPU
      // count goes out as the string "3", since Incus config values are strings.
      EXPECT_EQ(posted[0], (json{{"name", name},
                                 {"type", c.vm ? "virtual-machine" : "container"},
                                 {"source", {{"type", "image"}, {"alias", "builder-test"}}},
                                 {"config", {{"limits.cpu", "3"}, {"limits.memory", "1GiB"}, {"user.kyv.build", "web"}}},
                                 {"devices", {{"kyvcache", dev}, {"root", c.root}}},
                                 {"profiles", {"default"}}}))
          << c.project << " " << c.vm;
    }
    // Runs after the inner block has closed, when the guard's destructor has done its work: 404
    // shows that the instance is gone for the VM case too.
    EXPECT_EQ(sim.request("GET", std::string("/1.0/instances/") + name + "?project=" + c.project).status, 404);
  }
}

TEST_F(BuildSandboxSim, NoTimeLeftAsksNothing) {
  sim.clear_log();
  EXPECT_EQ(kyv_test::error_of([&] {
              // The deadline is the present moment, which has passed by the time it is compared.
              // It must be checked before the first POST, or a late build would leave an instance
              // behind.
              create_sandbox(client, "build-web-00000000", "builder-test", false, "default", "build-cache-web", {},
                             "web", std::chrono::steady_clock::now());
            }).message(),
            "build timed out before creating the build sandbox");
  EXPECT_TRUE(sim.requests("POST").empty());
}

TEST_F(BuildSandboxSim, UplinkPrefersIncusbr0) {
  // The lambda returns nothing because ASSERT_LT needs a void function, and a failed assertion
  // leaves only the lambda, not the test.
  auto net = [&](const std::string& name, const std::string& addr) {
    const auto r = sim.request("POST", "/1.0/networks",
                               json{{"name", name}, {"type", "bridge"}, {"config", {{"ipv4.address", addr}}}}.dump());
    ASSERT_LT(r.status, 300) << r.body;
  };
  net("kyvbr-acme", "10.201.0.1/24");
  net("lan0", "10.202.0.1/24");
  net("aaa0", "10.203.0.1/24");
  // aaa0 sorts ahead of incusbr0, so this result can't come from taking the first name in order.
  EXPECT_EQ(uplink_network(client), "incusbr0");
  ASSERT_LT(sim.request("DELETE", "/1.0/networks/aaa0").status, 300);
  // Incus won't delete a network that a profile still uses, so the default profile's devices are
  // emptied before incusbr0 goes.
  ASSERT_LT(sim.request("PUT", "/1.0/profiles/default", json{{"config", json::object()}, {"devices", json::object()},
                                                              {"description", ""}}.dump()).status, 300);
  ASSERT_LT(sim.request("DELETE", "/1.0/networks/incusbr0").status, 300);
  // kyvbr-acme and lan0 are left, and the first of them by name is passed over.
  EXPECT_EQ(uplink_network(client), "lan0");
  ASSERT_LT(sim.request("DELETE", "/1.0/networks/lan0").status, 300);
  // Only kyvbr-acme remains now. It is never a fallback: having nothing else is an error.
  EXPECT_EQ(kyv_test::error_of([&] { uplink_network(client); }).message(),
            "no managed bridge to prepare the builder image on");
}

}  // namespace
}  // namespace kyv_apps::build
