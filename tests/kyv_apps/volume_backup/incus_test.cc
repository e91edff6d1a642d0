#include "kyv_apps/volume_backup/incus.h"

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/process.h"
#include "kyv_core/volume.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_apps::volume_backup::incus {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class VolumeIncus : public ::testing::Test {
 protected:
  void SetUp() override {
    client.socket = sim.socket();
    kyv_core::volume::ensure(client, "default", "data", {});
    write_file("data", "hello.txt", "one");
    sim.clear_log();
  }

  fs::path volume_dir(const std::string& volume, const std::string& pool = "default") const {
    return sim.state_dir() / "storage-pools" / pool / "custom" / ("default_" + volume);
  }
  void write_file(const std::string& volume, const std::string& name, const std::string& text) const {
    std::ofstream(volume_dir(volume) / name) << text;
  }
  std::string read_file(const std::string& volume, const std::string& name) const {
    std::ifstream in(volume_dir(volume) / name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The API requests of the log as "METHOD path".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& e : sim.log()) {
      const std::string path = e["path"].get<std::string>();
      if (!path.starts_with("/1.0/operations/")) out.push_back(e["method"].get<std::string>() + " " + path);
    }
    return out;
  }
  json body_of(const std::string& method, const std::string& path) const {
    for (const auto& e : sim.log()) {
      if (e["method"] == method && e["path"] == path) return json::parse(e["body"].get<std::string>());
    }
    ADD_FAILURE() << "no " << method << " " << path;
    return nullptr;
  }

  void add_pool(const std::string& name) const {
    auto r = sim.request("POST", "/sim/pools", json({{"name", name}}).dump());
    ASSERT_LT(r.status, 400) << r.body;
  }

  kyv_test::Sim sim;
  Client client;
};

class StringSource : public kyv_core::client::stream::ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  std::size_t read(char* buf, std::size_t size) override {
    const std::size_t n = std::min(size, s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t at_ = 0;
};

TEST_F(VolumeIncus, SetConfigSendsOnePatchOrNothing) {
  set_config(client, "default", "data", {});
  EXPECT_TRUE(sim.log().empty());
  set_config(client, "default", "data", {{"user.kyv.a", "1"}, {"user.kyv.b", "x"}, {"user.kyv.a", "2"}});
  EXPECT_EQ(calls(), std::vector<std::string>{"PATCH /1.0/storage-pools/default/volumes/custom/data"});
  EXPECT_EQ(body_of("PATCH", "/1.0/storage-pools/default/volumes/custom/data"),
            json({{"config", {{"user.kyv.a", "2"}, {"user.kyv.b", "x"}}}}));
  const auto v = kyv_core::volume::get(client, "default", "data");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->config.at("user.kyv.a"), "2");
}

TEST_F(VolumeIncus, SnapshotsAreCopiesListedOldestFirstWithTheirKinds) {
  snapshot_create(client, "default", "data", "auto-20250101T000000Z", "scheduled");
  write_file("data", "hello.txt", "two");
  snapshot_create(client, "default", "data", "manual-", "");
  snapshot_create(client, "default", "data", "auto-soon", "");
  EXPECT_EQ(body_of("POST", "/1.0/storage-pools/default/volumes/custom/data/snapshots"),
            json({{"name", "auto-20250101T000000Z"}, {"description", "scheduled"}}));

  const auto list = snapshots(client, "default", "data");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "auto-20250101T000000Z");
  EXPECT_EQ(list[0].kind, Kind::Auto);
  EXPECT_EQ(list[0].description, "scheduled");
  EXPECT_FALSE(list[0].created_at.empty());
  EXPECT_EQ(list[1].kind, Kind::Manual);
  EXPECT_EQ(list[2].kind, Kind::Other);
  EXPECT_EQ(to_json(list[1]).dump(), fmt::format(R"({{"name":"manual-","created_at":"{}","kind":"manual"}})",
                                                 list[1].created_at));

  // The copy holds the files as they were when the snapshot was taken.
  copy_from_snapshot(client, "default", "data", "auto-20250101T000000Z", "data-copy",
                     {{std::string(restore_of_key), "data"}});
  EXPECT_EQ(read_file("data-copy", "hello.txt"), "one");
  EXPECT_EQ(body_of("POST", "/1.0/storage-pools/default/volumes/custom"),
            json({{"name", "data-copy"},
                  {"type", "custom"},
                  {"content_type", "filesystem"},
                  {"source",
                   {{"type", "copy"}, {"pool", "default"}, {"name", "data/auto-20250101T000000Z"}, {"volume_only", true}}}}));
  EXPECT_EQ(kyv_core::volume::get(client, "default", "data-copy")->config.at("user.kyv.restore-of"), "data");

  sim.clear_log();
  snapshot_delete(client, "default", "data", "manual-");
  EXPECT_EQ(calls(), std::vector<std::string>{"DELETE /1.0/storage-pools/default/volumes/custom/data/snapshots/manual-"});
  EXPECT_EQ(snapshots(client, "default", "data").size(), 2u);
  EXPECT_THROW(copy_from_snapshot(client, "default", "data", "manual-", "x", {}), kyv_core::error::Error);
  EXPECT_FALSE(kyv_core::volume::get(client, "default", "x"));
}

TEST_F(VolumeIncus, SnapshotNamesAndOrderFromIncusdRecords) {
  // Records without a creation time come first, in incusd's order.
  kyv_core::volume::ensure(client, "default", "b", {});
  snapshot_create(client, "default", "b", "s1", "");
  const auto list = snapshots(client, "default", "b");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "s1");  // incusd names it "b/s1"
  EXPECT_EQ(sim.get("/1.0/storage-pools/default/volumes/custom/b/snapshots?recursion=1")[0]["name"], "b/s1");
}

TEST_F(VolumeIncus, ExportIsAnIncusdBackupTarAndImportsAsANewVolume) {
  set_config(client, "default", "data", {{std::string(temporary_key), "true"}});
  sim.clear_log();
  kyv_core::clock::FakeClock clk(1'735'689'600);  // 2025-01-01
  std::string tar;
  {
    auto body = export_volume(client, "default", "data", "kyv", clk);
    char buf[4096];
    for (std::size_t n; (n = body.read(buf, sizeof buf)) > 0;) tar.append(buf, n);
  }
  EXPECT_EQ(body_of("POST", "/1.0/storage-pools/default/volumes/custom/data/backups"),
            json({{"name", "kyv"},
                  {"volume_only", true},
                  {"optimized_storage", false},
                  {"compression_algorithm", "none"},
                  {"expires_at", "2025-01-02T00:00:00Z"}}));
  ASSERT_FALSE(tar.empty());
  kyv_test::TempDir tmp;
  std::ofstream(tmp.path() / "x.tar", std::ios::binary) << tar;
  auto listed = kyv_core::process::run_collected({"tar", "-tf", (tmp.path() / "x.tar").string()});
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->out.find("backup/index.yaml"), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("backup/volume/hello.txt"), std::string::npos) << listed->out;

  // incusd gives the imported volume the config the file carried.
  StringSource source(tar);
  import(client, "default", "back", source);
  EXPECT_EQ(read_file("back", "hello.txt"), "one");
  EXPECT_EQ(kyv_core::volume::get(client, "default", "back")->config.at("user.kyv.temporary"), "true");

  backup_delete(client, "default", "data", "kyv");
  EXPECT_TRUE(sim.get("/1.0/storage-pools/default/volumes/custom/data/backups").empty());

  // A malformed tar fails the operation and makes nothing.
  StringSource junk(std::string(1000, 'x'));
  EXPECT_THROW(import(client, "default", "junk", junk), kyv_core::error::Error);
  EXPECT_FALSE(kyv_core::volume::get(client, "default", "junk"));
}

// A backup incusd itself wrote: its index in Go's YAML style (plain scalars,
// a boolean config value unquoted, snapshots as a block list) imports with
// its config; an index that is not a custom volume's, or not YAML, makes
// nothing.
TEST_F(VolumeIncus, ImportReadsAnIndexAsIncusdWritesIt) {
  kyv_test::TempDir tmp;
  auto tar_of = [&](const std::string& index) {
    fs::remove_all(tmp.path() / "backup");
    fs::create_directories(tmp.path() / "backup" / "volume");
    std::ofstream(tmp.path() / "backup" / "index.yaml") << index;
    std::ofstream(tmp.path() / "backup" / "volume" / "a.txt") << "from incusd";
    auto r = kyv_core::process::run_collected({"tar", "-C", tmp.path().string(), "-cf", (tmp.path() / "x.tar").string(),
                                               "backup"});
    EXPECT_TRUE(r && r->status == 0);
    std::ifstream in(tmp.path() / "x.tar", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  StringSource real(tar_of(R"(name: orig
backend: dir
pool: default
optimized: false
optimized_header: false
type: custom
snapshots:
- snap0
config:
  volume:
    config:
      size: 1GiB
      user.kyv.temporary: true
    description: 'kept # here'
    name: orig
    type: custom
    used_by: []
    location: none
    content_type: filesystem
    project: default
    created_at: 2025-01-01T00:00:00Z
)"));
  import(client, "default", "fromincusd", real);
  EXPECT_EQ(read_file("fromincusd", "a.txt"), "from incusd");
  auto v = kyv_core::volume::get(client, "default", "fromincusd");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->config.at("size"), "1GiB");
  EXPECT_EQ(v->config.at("user.kyv.temporary"), "true");

  for (const char* index : {"name: inst\ntype: container\nconfig:\n  instance: {}\n", "name: [unclosed\n",
                            "config:\n  volume:\n    config:\n      size: [1]\n", "&a x: *a\n"}) {
    StringSource bad(tar_of(index));
    EXPECT_THROW(import(client, "default", "refused", bad), kyv_core::error::Error) << index;
    EXPECT_FALSE(kyv_core::volume::get(client, "default", "refused")) << index;
  }
}

// incusd's own answer to a refused snapshot or backup: a 500 with the project
// name quoted; an unset key blocks, as its documented default "block" says.
TEST_F(VolumeIncus, RestrictedProjectsRefuseSnapshotsAndBackupsUnlessAllowed) {
  struct Case {
    const char* what;
    json config;  // besides features.storage.volumes
    bool snapshot;
    bool backup;
  } cases[] = {
      {"unrestricted", json::object(), true, true},
      {"restricted false", {{"restricted", "false"}}, true, true},
      {"restricted, keys unset", {{"restricted", "true"}}, false, false},
      {"restricted, both blocked", {{"restricted", "1"}, {"restricted.snapshots", "block"}, {"restricted.backups", "block"}},
       false, false},
      {"restricted, snapshots allowed", {{"restricted", "true"}, {"restricted.snapshots", "allow"}}, true, false},
      {"restricted, backups allowed", {{"restricted", "true"}, {"restricted.backups", "allow"}}, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string project = fmt::format("kyv-r{}", n++);
    json cfg = c.config;
    cfg["features.storage.volumes"] = "true";
    sim.create_project(project, cfg);
    Client pc = client.in_project(project);
    kyv_core::volume::ensure(pc, "default", "v", {});
    auto refusal = [&](const std::function<void()>& f) -> std::optional<kyv_core::error::Error> {
      try {
        f();
      } catch (const kyv_core::error::Error& e) {
        return e;
      }
      return std::nullopt;
    };
    const auto snap = refusal([&] { snapshot_create(pc, "default", "v", "s", ""); });
    if (c.snapshot) {
      EXPECT_FALSE(snap) << snap->message();
      EXPECT_EQ(snapshots(pc, "default", "v").size(), 1u);
    } else {
      ASSERT_TRUE(snap);
      const auto* api = snap->get<kyv_core::error::Api>();
      ASSERT_NE(api, nullptr) << snap->debug();
      EXPECT_EQ(api->status, 500);
      EXPECT_EQ(api->message, fmt::format("Project \"{}\" doesn't allow for snapshot creation", project));
      EXPECT_TRUE(snapshots(pc, "default", "v").empty());
    }
    const auto backup = refusal([&] { (void)export_volume(pc, "default", "v", "b"); });
    if (c.backup) {
      EXPECT_FALSE(backup) << backup->message();
    } else {
      ASSERT_TRUE(backup);
      const auto* api = backup->get<kyv_core::error::Api>();
      ASSERT_NE(api, nullptr) << backup->debug();
      EXPECT_EQ(api->status, 500);
      EXPECT_EQ(api->message, fmt::format("Project \"{}\" doesn't allow for backup creation", project));
      EXPECT_TRUE(sim.get(fmt::format("/1.0/storage-pools/default/volumes/custom/v/backups?project={}", project)).empty());
    }
  }
}

TEST_F(VolumeIncus, InstancesUsing) {
  EXPECT_EQ(instances_using({"/1.0/instances/web?project=kyv-shop", "/1.0/profiles/default", "/1.0/instances/db",
                             "/1.0/instances/", "/1.0/instances/a/snapshots/s", "/1.0/instances/x%20y"}),
            (std::vector<std::string>{"web", "db", "a", "x%20y"}));
}

TEST_F(VolumeIncus, DeleteVolume) {
  kyv_core::clock::FakeClock clk;
  delete_volume(client, "default", "gone", clk);
  EXPECT_EQ(clk.slept(), kyv_core::clock::Duration(0));

  sim.add_instance("web", "default", "Stopped", "container",
                   {{"devices", {{"d", {{"type", "disk"}, {"pool", "default"}, {"source", "data"}, {"path", "/d"}}}}}});
  try {
    delete_volume(client, "default", "data", clk);
    ADD_FAILURE();
  } catch (const kyv_core::error::Error& e) {
    EXPECT_NE(e.message().find("is in use by"), std::string::npos) << e.message();
  }
  EXPECT_GE(clk.slept(), std::chrono::seconds(29));
  EXPECT_LE(clk.slept(), std::chrono::seconds(31));
  EXPECT_TRUE(kyv_core::volume::get(client, "default", "data"));
}

TEST_F(VolumeIncus, AttachAndDetachTouchOnlyThatPoolsVolume) {
  add_pool("other");
  sim.add_instance("web", "default", "Stopped", "container",
                   {{"devices",
                     {{"a", {{"type", "disk"}, {"pool", "default"}, {"source", "data"}, {"path", "/a"}}},
                      {"b", {{"type", "disk"}, {"pool", "default"}, {"source", "data"}, {"path", "/b"}}},
                      {"o", {{"type", "disk"}, {"pool", "other"}, {"source", "data"}, {"path", "/o"}}}}}});
  attach(client, "web", "kyv-restore-x", "default", "data", "/restore/x");
  auto devices = sim.get("/1.0/instances/web")["devices"];
  EXPECT_EQ(devices["kyv-restore-x"],
            json({{"type", "disk"}, {"pool", "default"}, {"source", "data"}, {"path", "/restore/x"}}));
  detach(client, "web", "default", "data");
  devices = sim.get("/1.0/instances/web")["devices"];
  EXPECT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_TRUE(devices.contains("o"));
  EXPECT_FALSE(is_running(client, "web"));
  EXPECT_THROW((void)is_running(client, "nothere"), kyv_core::error::Error);
}

TEST_F(VolumeIncus, NamesArePercentEncodedInEveryPath) {
  add_pool("my pool");
  kyv_core::volume::ensure(client, "my pool", "v", {});
  sim.clear_log();
  snapshot_create(client, "my pool", "v", "s 1", "");
  (void)snapshots(client, "my pool", "v");
  snapshot_delete(client, "my pool", "v", "s 1");
  for (const auto& p : calls()) {
    EXPECT_NE(p.find("/storage-pools/my%20pool/volumes/custom/v"), std::string::npos) << p;
    EXPECT_EQ(p.find(' ', p.find(' ') + 1), std::string::npos) << p;
  }
  EXPECT_EQ(vol("my pool", "a/b"), "/1.0/storage-pools/my%20pool/volumes/custom/a%2Fb");
}

}  // namespace
}  // namespace kyv_apps::volume_backup::incus
