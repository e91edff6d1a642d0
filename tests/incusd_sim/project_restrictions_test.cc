// What a restricted project lets its instances carry: nesting, system call
// interception, proxy devices and host-path disks.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sim.h"

namespace {

using nlohmann::json;

TEST(ProjectRestrictions, FeaturesNeedTheirAllowance) {
  kyv_test::Sim sim;
  const json root = {{"type", "disk"}, {"path", "/"}, {"pool", "default"}};
  struct Case {
    const char* what;
    json project;  // besides restricted=true
    json config;
    json devices;
    const char* error;  // nullptr: created
  } cases[] = {
      {"nesting blocked", json::object(), {{"security.nesting", "true"}}, json::object(),
       "Container nesting is forbidden"},
      {"nesting allowed", {{"restricted.containers.nesting", "allow"}}, {{"security.nesting", "true"}},
       json::object(), nullptr},
      {"interception blocked", json::object(), {{"security.syscalls.intercept.mknod", "true"}}, json::object(),
       "Container syscall interception is forbidden"},
      {"interception allowed", {{"restricted.containers.interception", "allow"}},
       {{"security.syscalls.intercept.mknod", "true"}}, json::object(), nullptr},
      {"proxy blocked", json::object(), json::object(),
       {{"p", {{"type", "proxy"}, {"listen", "udp:0.0.0.0:53"}, {"connect", "udp:127.0.0.1:53"}}}},
       "Proxy devices are forbidden"},
      {"proxy allowed", {{"restricted.devices.proxy", "allow"}}, json::object(),
       {{"p", {{"type", "proxy"}, {"listen", "udp:0.0.0.0:53"}, {"connect", "udp:127.0.0.1:53"}}}}, nullptr},
      {"host disk managed", json::object(), json::object(),
       {{"d", {{"type", "disk"}, {"source", "/srv"}, {"path", "/srv"}}}},
       "Attaching disks not backed by a pool is forbidden"},
      {"host disk outside the paths", {{"restricted.devices.disk", "allow"}, {"restricted.devices.disk.paths", "/srv/a"}},
       json::object(), {{"d", {{"type", "disk"}, {"source", "/srv/ab"}, {"path", "/srv"}}}},
       "Disk source path \"/srv/ab\" not allowed"},
      {"host disk inside the paths", {{"restricted.devices.disk", "allow"}, {"restricted.devices.disk.paths", "/srv/a"}},
       json::object(), {{"d", {{"type", "disk"}, {"source", "/srv/a/b"}, {"path", "/srv"}}}}, nullptr},
      {"host disk, no paths", {{"restricted.devices.disk", "allow"}}, json::object(),
       {{"d", {{"type", "disk"}, {"source", "/anything"}, {"path", "/srv"}}}}, nullptr},
      {"disks blocked", {{"restricted.devices.disk", "block"}}, json::object(),
       {{"d", {{"type", "disk"}, {"pool", "default"}, {"source", "vol"}, {"path", "/srv"}}}},
       "Disk devices are forbidden"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string project = fmt::format("p{}", n++);
    json cfg = c.project;
    cfg["restricted"] = "true";
    cfg["restricted.devices.nic"] = "allow";
    sim.create_project(project, cfg);
    json devices = c.devices;
    devices["root"] = root;
    auto r = sim.request("POST", fmt::format("/1.0/instances?project={}", project),
                         json{{"name", "i"},
                              {"source", {{"type", "image"}, {"alias", "debian/12"}}},
                              {"config", c.config},
                              {"devices", devices}}
                             .dump());
    if (!c.error) {
      ASSERT_EQ(r.status, 202) << r.body;
      EXPECT_EQ(sim.wait(r.json().at("operation").get<std::string>()).value("status_code", 0), 200);
      continue;
    }
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json().value("error", ""),
              fmt::format("Failed checking if instance creation allowed: {}", c.error));
  }
  // An unrestricted project allows them all.
  sim.create_project("open");
  auto r = sim.request("POST", "/1.0/instances?project=open",
                       json{{"name", "i"},
                            {"source", {{"type", "image"}, {"alias", "debian/12"}}},
                            {"config", {{"security.nesting", "true"}}},
                            {"devices", {{"root", root}, {"d", {{"type", "disk"}, {"source", "/srv"}, {"path", "/srv"}}}}}}
                           .dump());
  EXPECT_EQ(r.status, 202) << r.body;
}

}  // namespace
