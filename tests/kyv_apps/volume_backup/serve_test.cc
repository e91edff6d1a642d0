// kyv serve takes a volume's scheduled snapshot from the volume.json in its
// state root, records the run and tells of it on the event stream.
#include <ctime>

#include <gtest/gtest.h>

#include "../../kyv_daemon/serve_support.h"
#include "kyv_apps/jobs/runs.h"
#include "kyv_apps/volume_backup/incus.h"
#include "kyv_apps/volume_backup/model.h"
#include "kyv_core/client.h"
#include "kyv_core/volume.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
namespace runs = kyv_apps::jobs::runs;
namespace vb = kyv_apps::volume_backup;

TEST(VolumeBackupServe, TakesAScheduledSnapshotAndTellsOfIt) {
  kyv_test::Sim sim;
  daemon_test::Serve s(sim);
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  vb::model::VolumeRecord record;
  record.settings.schedule = "* * * * *";
  record.anchor = now - 61;
  record.created_at = record.updated_at = static_cast<std::uint64_t>(now - 61);
  fs::create_directories(s.state() / "volumes" / "data");
  std::ofstream(s.state() / "volumes" / "data" / "volume.json") << vb::model::record_to_text(record);
  sim.create_project("kyv-default", {{"features.storage.volumes", "true"}});
  kyv_core::client::Client client;
  client.socket = sim.socket();
  client = client.in_project("kyv-default");
  kyv_core::volume::ensure(client, "default", "data", {});

  ASSERT_TRUE(s.start({"--interval", "1s"})) << s.err();
  std::optional<runs::Run> run;
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        try {
          run = runs::RunStore(s.state() / "volumes" / "data" / "runs").get(1);
        } catch (const kyv_core::error::Error&) {
          return false;
        }
        return run->status != runs::RunStatus::Running;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100)))
      << s.err();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, runs::RunStatus::Succeeded) << run->error.value_or("") << s.err();
  EXPECT_EQ(run->trigger, runs::RunTrigger::Schedule);
  const auto snaps = vb::incus::snapshots(client, "default", "data");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].kind, vb::incus::Kind::Auto);
  EXPECT_EQ(run->detail["snapshot"], snaps[0].name);

  auto events = kyv_test::run_command(fmt::format(
      "curl -sN --max-time 3 --unix-socket {} http://localhost/api/v1/events", s.socket().string()));
  EXPECT_NE(events.out.find("\"kind\":\"volume.snapshot.created\""), std::string::npos) << events.out;
  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
}

}  // namespace
