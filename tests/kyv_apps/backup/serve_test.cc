// kyv serve backs up a postgres app made with the app tools on its
// schedule into radosgw, tells of it on the event stream, and after being
// killed in the middle of a dump marks that run interrupted, leaves no
// object for it, and backs up again on the next occurrence.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <fstream>

#include "../../kyv_daemon/serve_support.h"
#include "../s3/rgw_support.h"
#include "fixture.h"
#include "kyv_apps/app.h"
#include "kyv_core/record.h"
#include "support/paths.h"
#include "support/poll.h"

namespace kyv_apps::backup {
namespace {

namespace fs = std::filesystem;
using daemon_test::shell_quote;
using nlohmann::json;
using namespace std::chrono_literals;
using kyv_apps::jobs::RunStatus;

class RgwBackupServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's guests";
    testing::add_database_images(sim);
    fs::create_directories(serve.state() / "dns");
    ASSERT_TRUE(serve.start({"--interval", "1s"})) << serve.err();
  }
  daemon_test::Curl tool(const std::string& name, const json& args) const {
    return serve.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
  }
  kyv_test::KyvRun kyv(const std::string& args, const std::string& input) {
    const fs::path in = serve.state() / "kyv-input";
    std::ofstream(in, std::ios::binary) << input;
    return kyv_test::run_kyv("env -u KYV_ORG -u KYV_URL -u KYV_TOKEN INCUS_SOCKET=" + shell_quote(sim.socket().string()) +
                                 " KYV_SERVE_SOCKET=" + shell_quote(serve.socket().string()) +
                                 " KYV_SERVE_STATE_DIR=" + shell_quote(serve.state().string()) +
                                 " KYV_DNS_DIR=" + shell_quote((serve.state() / "dns").string()),
                             args + " <" + shell_quote(in.string()));
  }
  // The output of the SQL in the database's guest; nothing while it is not
  // up yet.
  std::optional<std::string> pg_try(const std::string& sql) {
    kyv_core::client::Client client;
    client.socket = sim.socket();
    std::string instance;
    try {
      instance = kyv_apps::jobs::running_instance(client, kyv_core::org::OrgId::default_org(), "shop-production", "pg");
    } catch (const kyv_core::error::Error&) {
      return std::nullopt;
    }
    auto [o, e, c] = kyv_test::run_exec(
        sim, instance,
        {"sh", "-c",
         fmt::format("PGPASSWORD=\"$POSTGRES_PASSWORD\" psql -X -q -tA -v ON_ERROR_STOP=1 -U \"$POSTGRES_USER\" -d "
                     "\"$POSTGRES_DB\" -c \"{}\"",
                     sql)},
        "kyv-default");
    if (c != 0) return std::nullopt;
    return o;
  }
  std::string pg(const std::string& sql) {
    auto out = pg_try(sql);
    EXPECT_TRUE(out) << sql;
    return out.value_or("");
  }
  std::optional<kyv_apps::jobs::Run> run(std::uint64_t id) const {
    try {
      return RunStore(serve.state() / "backups" / "schedules" / "nightly" / "runs").get(id);
    } catch (const kyv_core::error::Error&) {
      return std::nullopt;
    }
  }
  std::optional<kyv_apps::jobs::Run> ended(std::uint64_t id, std::chrono::seconds limit = 240s) {
    std::optional<kyv_apps::jobs::Run> out;
    kyv_test::eventually(
        [&] {
          out = run(id);
          return out && out->status != RunStatus::Running;
        },
        limit, 200ms);
    return out;
  }

  kyv_test::Sim sim;
  daemon_test::Serve serve{sim};
};

TEST_F(RgwBackupServe, BacksUpOnScheduleAndRecoversFromAKillMidDump) {
  auto r = tool("project_create", {{"name", "shop"}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = tool("app_create", {{"name", "pg"}, {"project", "shop"}, {"source", {{"database", {{"engine", "postgres"}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = tool("app_deploy", {{"name", "pg"}, {"wait", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(kyv_test::eventually([&] { return pg_try("SELECT 1").has_value(); }, 120s, 250ms)) << r.body;
  pg("CREATE TABLE t (v text); INSERT INTO t VALUES ('kept')");

  const auto& rgw = kyv_test::shared_rgw();
  ASSERT_EQ(kyv("secret set rgw-access-key", rgw.access_key).status, 0);
  ASSERT_EQ(kyv("secret set rgw-secret-key", rgw.secret_key).status, 0);
  auto bucket = kyv_apps::s3::testing::fresh_bucket("serve");
  Destination d;
  d.name = "rgw";
  d.endpoint = rgw.http_endpoint();
  d.bucket = bucket.bucket();
  d.path_style = true;
  d.access_key_secret = "rgw-access-key";
  d.secret_key_secret = "rgw-secret-key";
  d.allow_local = true;
  kyv_apps::app::write_atomic(serve.state() / "backups" / "destinations" / "rgw.json",
                              kyv_core::record::to_json_pretty(d));
  Backup b;
  b.spec.name = "nightly";
  b.spec.database = "pg";
  b.spec.destination = "rgw";
  b.spec.schedule = "* * * * *";
  b.spec.compression = Compression::Zstd;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  b.created_at = b.updated_at = static_cast<std::uint64_t>(now - 61);
  b.anchor = now - 61;
  kyv_apps::app::write_atomic(serve.state() / "backups" / "schedules" / "nightly" / "backup.json",
                              kyv_core::record::to_json_pretty(b));

  auto first = ended(1);
  ASSERT_TRUE(first) << serve.err();
  ASSERT_EQ(first->status, RunStatus::Succeeded) << first->error.value_or("") << serve.err();
  EXPECT_EQ(first->trigger, RunTrigger::Schedule);
  const std::string prefix = "default/nightly/";
  auto objects = bucket.list(prefix);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].key, first->detail.at("key"));
  auto events = kyv_test::run_command(fmt::format(
      "curl -sN --max-time 3 --unix-socket {} http://localhost/api/v1/events", serve.socket().string()));
  EXPECT_NE(events.out.find("\"kind\":\"backup.succeeded\""), std::string::npos) << events.out;

  // A table large enough that the next dump is still going when the
  // daemon is killed. The schedule may have caught up a missed minute while
  // the table filled, so the dump to catch is the first one started after.
  pg("INSERT INTO t SELECT md5(g::text) || md5((g + 1)::text) FROM generate_series(1, 3000000) g");
  const RunStore store(serve.state() / "backups" / "schedules" / "nightly" / "runs");
  std::uint64_t filled = 0;
  for (auto id : store.ids()) {
    if (auto r = run(id); r && r->status != RunStatus::Running) filled = id;
  }
  std::uint64_t big = 0;
  std::size_t stored = 0;
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        for (auto id : store.ids()) {
          if (id <= filled) continue;
          auto r = run(id);
          if (!r || r->status != RunStatus::Running) continue;
          if (store.log(id, 0).text.find("kyv: dumping") == std::string::npos) continue;
          big = id;
          stored = bucket.list(prefix).size();
          return true;
        }
        return false;
      },
      180s, 20ms))
      << serve.err();
  ASSERT_EQ(serve.stop(SIGKILL), -1);
  ASSERT_TRUE(serve.start({"--interval", "1s"})) << serve.err();
  auto second = run(big);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, RunStatus::Failed);
  EXPECT_EQ(second->error, std::string(kyv_apps::jobs::runs::kInterrupted));
  EXPECT_EQ(bucket.list(prefix).size(), stored);

  auto third = ended(big + 1);
  ASSERT_TRUE(third) << serve.err();
  EXPECT_EQ(third->status, RunStatus::Succeeded) << third->error.value_or("") << serve.err();
  EXPECT_EQ(bucket.list(prefix).size(), stored + 1);
  EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
}

}  // namespace
}  // namespace kyv_apps::backup
