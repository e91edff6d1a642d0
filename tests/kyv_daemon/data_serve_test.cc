// The job and volume tools through kyv serve's socket on the simulator: a
// job created with a command line runs on demand and its output is read
// back; a volume is created, scheduled, snapshotted and deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/store.h"
#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/poll.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Curl;
using daemon_test::Serve;
using nlohmann::json;

class DataServe : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_image({"base"});
    fs::create_directories(serve_.state() / "dns");
    kyv_core::stack::Store::open(serve_.state())
        .save(kyv_core::stack::StackDef::from_json_value(
            {{"name", "web"},
             {"file", {{"services", {{"app", {{"image", "base"}, {"deploy", {{"replicas", 0}}}}}}}}},
             {"base_dir", serve_.state().string()},
             {"deployed_at", 1}}));
    ASSERT_TRUE(serve_.start()) << serve_.err();
  }
  // The tool's answer; a failure on the way is the test's.
  json ok(const std::string& tool, const json& args) {
    auto r = serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
    EXPECT_EQ(r.status, 200) << tool << ": " << r.body;
    auto v = json::parse(r.body, nullptr, false);
    return v.is_discarded() ? json() : v.value("result", json());
  }
  std::string refused(const std::string& tool, const json& args) {
    auto r = serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
    EXPECT_NE(r.status, 200) << tool << ": " << r.body;
    return r.body;
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
};

TEST_F(DataServe, JobsRunOnDemandAndKeepTheirOutput) {
  auto job = ok("job_create", {{"name", "hello"},
                               {"schedule", "@daily"},
                               {"mode", "run"},
                               {"target", {{"stack", "web"}, {"service", "app"}}},
                               {"command", "sh -c 'echo hello from the job'"}});
  EXPECT_EQ(job["command"], json({"sh", "-c", "echo hello from the job"}));
  EXPECT_TRUE(job["next_run"].is_string()) << job;

  auto run = ok("job_run", {{"name", "hello"}, {"wait", true}, {"timeout", "5m"}})["run"];
  EXPECT_EQ(run["status"], "succeeded") << run << serve_.err();
  EXPECT_TRUE(run["by"].get<std::string>().starts_with("local")) << run;

  // Polled from its offset to the end.
  std::string text;
  std::uint64_t offset = 0;
  for (int i = 0; i < 10; ++i) {
    auto log = ok("job_run_log", {{"name", "hello"}, {"run", run["id"]}, {"offset", offset}});
    text += log["text"].get<std::string>();
    offset = log["offset"].get<std::uint64_t>();
    if (log["finished"].get<bool>()) break;
  }
  EXPECT_NE(text.find("hello from the job"), std::string::npos) << text;
  EXPECT_EQ(ok("job_run_log", {{"name", "hello"}, {"run", run["id"]}, {"offset", offset + 100}})["text"], "");

  // The name selects the job; it never renames it.
  auto updated = ok("job_update", {{"name", "hello"}, {"enabled", false}});
  EXPECT_EQ(updated["name"], "hello");
  EXPECT_EQ(updated["next_run"], json(nullptr));
  EXPECT_EQ(ok("job_get", {{"name", "hello"}})["last_run"]["id"], run["id"]);
  EXPECT_EQ(ok("job_runs", {{"name", "hello"}})["runs"].size(), 1u);
  const auto unnamed = refused("job_update", {{"enabled", true}});
  EXPECT_NE(unnamed.find("missing field `name`"), std::string::npos) << unnamed;

  EXPECT_EQ(ok("job_delete", {{"name", "hello"}}), json({{"ok", true}}));
  EXPECT_EQ(ok("job_list", json::object())["jobs"], json::array());
}

TEST_F(DataServe, VolumesAreCreatedScheduledSnapshottedAndDeleted) {
  EXPECT_EQ(ok("volume_create", {{"name", "files"}}), json({{"created", true}, {"name", "files"}}));
  EXPECT_EQ(ok("volume_create", {{"name", "files"}}), json({{"created", false}, {"name", "files"}}));
  EXPECT_NE(refused("volume_create", {{"name", "files"}, {"pool", "x"}}).find("bad arguments: "), std::string::npos);

  json listed = ok("volume_list", json::object())["volumes"];
  json::iterator it = std::find_if(listed.begin(), listed.end(), [](const json& v) { return v["name"] == "files"; });
  ASSERT_NE(it, listed.end()) << listed;
  EXPECT_EQ((*it)["schedule"], json(nullptr));
  EXPECT_EQ((*it)["restore_of"], json(nullptr));

  auto sched = ok("volume_snapshot_schedule", {{"name", "files"}, {"schedule", "@daily"}, {"keep", 3}});
  EXPECT_EQ(sched["settings"]["schedule"], "@daily");
  EXPECT_TRUE(sched["next_run"].is_string());
  EXPECT_EQ(ok("volume_snapshot_schedule", {{"name", "files"}, {"schedule", nullptr}})["next_run"], json(nullptr));
  refused("volume_snapshot_schedule", {{"name", "files"}, {"keep", 0}});
  EXPECT_EQ(ok("volume_get", {{"name", "files"}})["settings"]["keep"], 3) << "a refused patch saves nothing";

  auto run = ok("volume_snapshot_create", {{"name", "files"}, {"snapshot", "first"}, {"wait", true}})["run"];
  EXPECT_EQ(run["status"], "succeeded") << run << serve_.err();
  auto snaps = ok("volume_snapshot_list", {{"name", "files"}})["snapshots"];
  ASSERT_EQ(snaps.size(), 1u) << snaps;
  EXPECT_EQ(snaps[0]["name"], "first");
  auto got = ok("volume_get", {{"name", "files"}});
  EXPECT_EQ(got["last_run"]["id"], run["id"]);
  EXPECT_EQ(got["snapshots"].size(), 1u);
  EXPECT_EQ(got["backups"], json::array());
  EXPECT_EQ(ok("volume_snapshot_runs", {{"name", "files"}, {"limit", 0}})["runs"], json::array());
  EXPECT_EQ(ok("volume_snapshot_runs", {{"name", "files"}})["runs"].size(), 1u);
  EXPECT_NE(refused("volume_snapshot_run_log", {{"name", "files"}}).find("missing field `run`"), std::string::npos);
  EXPECT_NE(refused("volume_snapshot_run_log", {{"name", "files"}, {"run", 99}}).find("run 99"), std::string::npos);

  // Staged beside the live volume; no instance uses it, so it stays detached.
  auto staged = ok("volume_restore", {{"name", "files"}, {"snapshot", "first"}, {"wait", true}, {"timeout", "5m"}});
  EXPECT_EQ(staged["run"]["status"], "succeeded") << staged << serve_.err();
  const std::string volume = staged["staged"]["volume"].get<std::string>();
  ASSERT_TRUE(volume.starts_with("files-restore-")) << staged;
  const std::string stamp = volume.substr(std::string("files-restore-").size());
  EXPECT_EQ(staged["staged"]["path"], "/restore/" + stamp);
  auto restores = ok("volume_restore_list", {{"name", "files"}})["restores"];
  ASSERT_EQ(restores.size(), 1u) << restores;
  EXPECT_EQ(restores[0]["volume"], volume);
  EXPECT_EQ(restores[0]["from"], "snapshot:first");
  // A volume that is not there has no restores to list: it is named.
  EXPECT_NE(refused("volume_restore_list", {{"name", "other"}}).find("volume other in pool default not found"),
            std::string::npos);
  EXPECT_NE(refused("volume_restore_list", {{"name", "Not A Name!"}}).find("up to 128 characters"), std::string::npos);
  EXPECT_EQ(ok("volume_get", {{"name", "files"}})["restores"], restores);
  listed = ok("volume_list", json::object())["volumes"];
  it = std::find_if(listed.begin(), listed.end(), [&](const json& v) { return v["name"] == volume; });
  ASSERT_NE(it, listed.end()) << listed;
  EXPECT_EQ((*it)["restore_of"], "files");
  EXPECT_NE(refused("volume_delete", {{"name", volume}}).find("volume_restore_discard"), std::string::npos);
  EXPECT_NE(refused("volume_restore_discard", {{"name", "files"}, {"stamp", "2026-10-03"}})
                .find("like 20261003T090912Z"),
            std::string::npos);
  refused("volume_restore_discard", {{"name", "files"}, {"stamp", "20200101T000000Z"}});
  EXPECT_EQ(ok("volume_restore_list", json::object())["restores"].size(), 1u) << "nothing was discarded";
  auto discarded = ok("volume_restore_discard", {{"name", "files"}, {"stamp", stamp}});
  EXPECT_EQ(discarded["ok"], true) << discarded;
  EXPECT_EQ(discarded["volume"], volume);
  EXPECT_EQ(discarded["detached_from"], json::array());
  EXPECT_EQ(ok("volume_restore_list", json::object())["restores"], json::array());

  refused("volume_snapshot_delete", {{"name", "files"}});
  EXPECT_EQ(ok("volume_snapshot_delete", {{"name", "files"}, {"snapshot", "first"}}), json({{"ok", true}}));
  EXPECT_EQ(ok("volume_delete", {{"name", "files"}}), json({{"deleted", "files"}, {"ok", true}}));
  EXPECT_NE(refused("volume_get", {{"name", "files"}}).find("volume files in pool"), std::string::npos);
  EXPECT_NE(refused("volume_get", json::object()).find("missing field `name`"), std::string::npos);
  EXPECT_NE(refused("volume_snapshot_list", {{"name", "files"}}).find("volume files in pool"), std::string::npos);
}

// Token holders of the org "acme" against the volume gate, the remote
// publish policy and the loopback rule of destinations.
class DataRemoteServe : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      for (auto [who, role] : {std::pair{"viewer", kyv_server::auth::Role::Viewer},
                               std::pair{"member", kyv_server::auth::Role::Member},
                               std::pair{"admin", kyv_server::auth::Role::Admin},
                               std::pair{"owner", kyv_server::auth::Role::Owner}}) {
        auto u = store->create_user(std::string(who) + "@example.com", who, std::nullopt, false);
        store->set_member(acme, u.id, role);
        tokens_[who] = store->create_api_token_scoped(u.id, acme, "t", std::nullopt, {}).secret;
      }
    }
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start()) << serve_.err();
    auto r = serve_.curl_unix("POST", "/api/v1/tools/org_create", json({{"org", "acme"}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Curl as(const std::string& who, const std::string& tool, json args) const {
    args["org"] = "acme";
    return serve_.curl_tcp("POST", "/api/v1/tools/" + tool, {"Authorization: Bearer " + tokens_.at(who)}, args.dump());
  }
  static std::string message(const Curl& c) {
    auto v = json::parse(c.body, nullptr, false);
    return v.is_discarded() ? c.body : v.value("message", c.body);
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::map<std::string, std::string> tokens_;
};

TEST_F(DataRemoteServe, MembersReadVolumesAndAdminsChangeThem) {
  // A viewer is stopped by the generic write rule already; a member by the gate.
  auto viewer = as("viewer", "volume_create", {{"name", "files"}});
  EXPECT_EQ(viewer.status, 403) << viewer.body;
  auto member = as("member", "volume_create", {{"name", "files"}});
  EXPECT_EQ(member.status, 403) << member.body;
  EXPECT_EQ(message(member), "forbidden: creating a volume is for admins and owners of org acme; members and viewers read");
  EXPECT_EQ(as("owner", "volume_list", json::object()).body.find("\"files\""), std::string::npos)
      << "nothing was made for a refused call";
  EXPECT_EQ(as("admin", "volume_create", {{"name", "files"}}).status, 200);
  EXPECT_EQ(as("viewer", "volume_get", {{"name", "files"}}).status, 200);
  auto snap = as("member", "volume_snapshot_create", {{"name", "files"}});
  EXPECT_EQ(message(snap), "forbidden: taking a snapshot is for admins and owners of org acme; members and viewers read");
  auto del = as("member", "volume_delete", {{"name", "files"}});
  EXPECT_EQ(message(del), "forbidden: deleting a volume is for admins and owners of org acme; members and viewers read");
  auto backup = as("member", "backup_create",
                   {{"name", "vb"}, {"volume", "files"}, {"destination", "d"}, {"schedule", "@daily"}});
  EXPECT_EQ(message(backup), "forbidden: backing up a volume is for admins and owners of org acme; members and viewers read");
  auto restore = as("member", "volume_restore", {{"name", "files"}, {"snapshot", "s"}});
  EXPECT_EQ(message(restore),
            "forbidden: restoring a volume is for admins and owners of org acme; members and viewers read");
  auto discard = as("member", "volume_restore_discard", {{"name", "files"}, {"stamp", "20261003T090912Z"}});
  EXPECT_EQ(message(discard),
            "forbidden: discarding a restore is for admins and owners of org acme; members and viewers read");
  EXPECT_EQ(as("viewer", "volume_restore_list", json::object()).status, 200);
  EXPECT_EQ(as("owner", "volume_delete", {{"name", "files"}}).status, 200);
}

TEST_F(DataRemoteServe, RemoteCallersAreHeldToThePolicy) {
  EXPECT_EQ(as("admin", "project_create", {{"name", "shop"}}).status, 200);
  auto pub = as("member", "database_create",
                {{"name", "cache"}, {"project", "shop"}, {"engine", "redis"}, {"publish", "0.0.0.0:6000"}, {"deploy", false}});
  EXPECT_NE(pub.status, 200) << pub.body;
  EXPECT_NE(message(pub).find("publishing on 0.0.0.0"), std::string::npos) << pub.body;
  EXPECT_EQ(as("member", "database_list", json::object()).body.find("cache"), std::string::npos) << "no app was made";

  auto local = as("admin", "backup_destination_create",
                  {{"name", "here"}, {"endpoint", "http://127.0.0.1:9"}, {"bucket", "b"}, {"access_key", "a"},
                   {"secret_key", "s"}});
  EXPECT_NE(message(local).find("loopback and link-local endpoints are for the local CLI and platform admins"),
            std::string::npos)
      << local.body;
}

}  // namespace
