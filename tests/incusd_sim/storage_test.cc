// Storage: pools in creation order, the owner and mode of a fresh custom
// volume's root, volumes seeded from the image (initial.copy), and the host
// directories that disk devices bring into guests.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "support/sim.h"

namespace {

using kyv_test::HttpResponse;
using kyv_test::Sim;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Creates a custom volume and waits for it; the HTTP status of a refusal,
// else the operation's status code.
int create_volume(const Sim& sim, const std::string& pool, const std::string& name,
                  const Json& config = Json::object()) {
  HttpResponse r = sim.request("POST", "/1.0/storage-pools/" + pool + "/volumes/custom",
                               Json{{"name", name}, {"config", config}}.dump());
  if (r.status != 202) return r.status;
  return sim.wait(r.json()["operation"])["status_code"];
}

fs::path volume_dir(const Sim& sim, const std::string& pool, const std::string& name,
                    const std::string& project = "default") {
  return sim.state_dir() / "storage-pools" / pool / "custom" / (project + "_" + name);
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(SimStorage, PoolsAreListedInCreationOrder) {
  Sim sim;
  for (const char* name : {"zfast", "archive", "middle"}) {
    ASSERT_EQ(sim.request("POST", "/sim/pools", Json{{"name", name}}.dump()).status, 200);
  }
  EXPECT_EQ(sim.get("/1.0/storage-pools"),
            Json::array({"/1.0/storage-pools/default", "/1.0/storage-pools/zfast", "/1.0/storage-pools/archive",
                         "/1.0/storage-pools/middle"}));
  Json full = sim.get("/1.0/storage-pools?recursion=1");
  ASSERT_EQ(full.size(), 4u);
  EXPECT_EQ(full[1]["name"], "zfast");
  EXPECT_EQ(full[1]["driver"], "dir");
  EXPECT_EQ(sim.request("POST", "/sim/pools", R"({"name":"archive"})").status, 409);
  EXPECT_EQ(sim.request("POST", "/sim/pools", R"({"name":"../x"})").status, 400);
  // A new pool holds volumes like the default one.
  EXPECT_EQ(create_volume(sim, "middle", "data"), 200);
  EXPECT_TRUE(fs::is_directory(volume_dir(sim, "middle", "data")));
}

TEST(SimStorage, FreshVolumeRootTakesInitialOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting owners needs root";
  struct Case {
    const char* what;
    Json pool_config;
    Json config;
    unsigned uid, gid, mode;
  };
  const std::vector<Case> cases = {
      {"defaults", Json::object(), Json::object(), 0, 0, 0711},
      {"owner and mode", Json::object(), {{"initial.uid", "1000"}, {"initial.gid", "1001"}, {"initial.mode", "0750"}},
       1000, 1001, 0750},
      {"mode without leading zero", Json::object(), {{"initial.mode", "755"}}, 0, 0, 0755},
      {"pool defaults", {{"volume.initial.uid", "33"}, {"volume.initial.mode", "0700"}}, Json::object(), 33, 0, 0700},
      {"volume keys beat the pool's", {{"volume.initial.uid", "33"}}, {{"initial.uid", "34"}}, 34, 0, 0711},
  };
  Sim sim;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pool = fmt::format("p{}", n++);
    ASSERT_EQ(sim.request("POST", "/sim/pools", Json{{"name", pool}, {"config", c.pool_config}}.dump()).status, 200);
    ASSERT_EQ(create_volume(sim, pool, "v", c.config), 200);
    struct stat st = stat_of(volume_dir(sim, pool, "v"));
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  for (Json bad : {Json{{"initial.mode", "0999"}}, Json{{"initial.uid", "-1"}}, Json{{"initial.gid", "x"}},
                   Json{{"initial.mode", "17777"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(create_volume(sim, "default", "bad", bad), 400);
  }
}

// An instance from the OCI web image mounting volumes at its web root.
Json web_devices(const Json& extra) {
  Json devices{{"html", {{"type", "disk"}, {"pool", "default"}, {"source", "html"}, {"path", "/var/www/html"}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) devices["html"][it.key()] = it.value();
  return devices;
}

TEST(SimStorage, InitialCopySeedsAFreshVolumeFromTheImage) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting owners needs root";
  struct Case {
    const char* what;
    Json device;          // extra props of the disk device
    bool pre_filled;      // the volume already holds a file
    bool seeded;          // index.html comes from the image
  };
  const std::vector<Case> cases = {
      {"initial.copy", {{"initial.copy", "true"}}, false, true},
      {"without initial.copy", Json::object(), false, false},
      {"a volume with content is left alone", {{"initial.copy", "true"}}, true, false},
      {"a path the image lacks", {{"initial.copy", "true"}, {"path", "/nothing/here"}}, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim;
    ASSERT_EQ(create_volume(sim, "default", "html"), 200);
    fs::path dir = volume_dir(sim, "default", "html");
    if (c.pre_filled) std::ofstream(dir / "mine.txt") << "mine";
    Json body{{"name", "web" + std::to_string(n++)},
              {"source", {{"type", "image"}, {"server", "https://docker.io"}, {"protocol", "oci"}, {"alias", "nginx"}}},
              {"devices", web_devices(c.device)}};
    HttpResponse r = sim.request("POST", "/1.0/instances", body.dump());
    ASSERT_EQ(r.status, 202) << r.body;
    ASSERT_EQ(sim.wait(r.json()["operation"])["status_code"], 200);
    EXPECT_EQ(fs::exists(dir / "index.html"), c.seeded);
    EXPECT_EQ(fs::exists(dir / "mine.txt"), c.pre_filled);
    struct stat root = stat_of(dir);
    if (c.seeded) {
      // The image's directory owner (www-data) and mode, and its files'.
      EXPECT_EQ(root.st_uid, 33u);
      EXPECT_EQ(root.st_gid, 33u);
      EXPECT_EQ(root.st_mode & 07777, 0755u);
      struct stat index = stat_of(dir / "index.html");
      EXPECT_EQ(index.st_uid, 33u);
      EXPECT_EQ(index.st_mode & 07777, 0644u);
    } else if (!c.pre_filled) {
      EXPECT_EQ(root.st_uid, 0u);
      EXPECT_EQ(root.st_mode & 07777, 0711u);
    }
  }
}

TEST(SimStorage, InitialCopyNeverFollowsLinksOutOfTheRoot) {
  Sim sim;
  // An image whose mount path runs through a link to the host's root, and
  // whose files try to write through it.
  sim.request("POST", "/sim/images",
              Json{{"aliases", {"linky"}},
                   {"files",
                    {{{"path", "/data"}, {"type", "symlink"}, {"target", "/"}},
                     {{"path", "/data/tmp/kyv-sim-escape"}, {"content", "x"}}}}}
                  .dump());
  ASSERT_EQ(create_volume(sim, "default", "v"), 200);
  Json body{{"name", "l"},
            {"source", {{"type", "image"}, {"alias", "linky"}}},
            {"devices",
             {{"v", {{"type", "disk"}, {"pool", "default"}, {"source", "v"}, {"path", "/data/etc"}, {"initial.copy", "true"}}}}}};
  HttpResponse r = sim.request("POST", "/1.0/instances", body.dump());
  ASSERT_EQ(r.status, 202);
  ASSERT_EQ(sim.wait(r.json()["operation"])["status_code"], 200);
  EXPECT_TRUE(fs::is_empty(volume_dir(sim, "default", "v")));
  EXPECT_FALSE(fs::exists("/tmp/kyv-sim-escape"));
}

TEST(SimStorage, DiskMountsMapDevicesToHostDirectories) {
  Sim sim;
  sim.create_project("p1");  // volumes of its own
  ASSERT_EQ(create_volume(sim, "default", "data"), 200);
  HttpResponse r = sim.request("POST", "/1.0/storage-pools/default/volumes/custom?project=p1",
                               R"({"name":"data"})");
  ASSERT_EQ(r.status, 202);
  sim.wait(r.json()["operation"]);
  fs::path host = sim.dir() / "shared";
  fs::create_directories(host);
  Json devices{
      {"a-data", {{"type", "disk"}, {"pool", "default"}, {"source", "data"}, {"path", "/data"}}},
      {"b-sub", {{"type", "disk"}, {"pool", "default"}, {"source", "data/sub/dir"}, {"path", "/sub"}}},
      {"c-host", {{"type", "disk"}, {"source", host.string()}, {"path", "/mnt/shared"}}},
      {"d-missing", {{"type", "disk"}, {"pool", "default"}, {"source", "nope"}, {"path", "/nope"}}},
      {"e-escape", {{"type", "disk"}, {"pool", "default"}, {"source", "data/../../x"}, {"path", "/x"}}},
      {"e-link", {{"type", "disk"}, {"pool", "default"}, {"source", "data/link/etc"}, {"path", "/l"}}},
      {"e-owned",
       {{"type", "disk"}, {"pool", "default"}, {"source", "data/owned"}, {"path", "/o"}, {"initial.uid", "1000"},
        {"initial.gid", "1000"}, {"initial.mode", "0750"}}},
      {"f-nic", {{"type", "nic"}, {"network", "incusbr0"}}},
  };
  // A link inside the volume must not carry a mount out of it.
  fs::create_directory_symlink("/", volume_dir(sim, "default", "data") / "link");
  sim.add_instance("web", "default", "Stopped", "container", Json{{"devices", devices}});
  sim.add_instance("web", "p1", "Stopped", "container",
                   Json{{"devices", {{"d", {{"type", "disk"}, {"pool", "default"}, {"source", "data"}, {"path", "/d"}}}}}});
  std::string vol = volume_dir(sim, "default", "data").string();
  EXPECT_EQ(sim.get("/sim/mounts/web"),
            Json::parse(Json::array({{{"source", vol}, {"path", "/data"}},
                                     {{"source", vol + "/sub/dir"}, {"path", "/sub"}},
                                     {{"source", host.string()}, {"path", "/mnt/shared"}},
                                     {{"source", vol + "/owned"}, {"path", "/o"}}})
                            .dump()));
  // Missing sub-paths are made as the device starts: 0:0 0711 unless the
  // device's initial.* keys say otherwise.
  struct stat sub = stat_of(vol + "/sub/dir");
  EXPECT_EQ(sub.st_mode & 07777, 0711u);
  if (::geteuid() == 0) {
    struct stat owned = stat_of(vol + "/owned");
    EXPECT_EQ(owned.st_uid, 1000u);
    EXPECT_EQ(owned.st_gid, 1000u);
    EXPECT_EQ(owned.st_mode & 07777, 0750u);
  }
  // The project's own volume of that name, not the default project's.
  EXPECT_EQ(sim.get("/sim/mounts/web?project=p1"),
            Json::array({{{"source", volume_dir(sim, "default", "data", "p1").string()}, {"path", "/d"}}}));
}

}  // namespace
