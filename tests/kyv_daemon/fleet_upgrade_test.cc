// In-place upgrades against `kyv serve --agent`: the staging routes and
// their refusals, and the control plane's upgrade up to what the agent's
// helper reports. The agent runs in a private mount namespace whose
// /etc/systemd/system holds the helper's path unit; the helper's results
// are written by the test, as the helper would write them.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/upgrade.h"
#include "serve_support.h"
#include "support/fleet.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;
using kyv_core::error::Error;
using nlohmann::json;

// Reads the raw bytes of the file. A path that cannot be opened gives an empty string instead of
// an exception, so a missing file shows up as a failed comparison in the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a file that passes for an executable by its header alone; it cannot run. The magic fills
// bytes 0 to 3 and byte 18 holds the low byte of the ELF machine field: 62 for x86_64, 183 for
// every other `arch`. `size` must be at least 19. From byte 64 on the content repeats every 251
// bytes, so a piece written at the wrong offset normally changes the file and its digest.
std::string elf_of(const char* arch, std::size_t size) {
  std::string e(size, '\0');
  // The literal is split because a hex escape takes every hex digit that follows: in one piece,
  // the E of ELF would be read as part of the escape.
  e.replace(0, 4, "\x7f" "ELF");
  e[18] = std::string(arch) == "x86_64" ? 62 : static_cast<char>(183);
  for (std::size_t i = 64; i < size; ++i) e[i] = static_cast<char>(i % 251);
  return e;
}

// The control plane side runs inside the test process, as `fleet_` on the state directory of
// `control_`, which is never started. Only `agent_` is a real daemon. Tests see the agent from
// both ends: through its mTLS routes and through the files in its state directory.
class FleetUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    fleet_ = servers::Servers::open(control_.state());
    // These short limits bound how long an upgrade waits, and they show in the messages: the tests
    // below expect "within 4s".
    fleet_->timing.come_back_limit = std::chrono::seconds(4);
    fleet_->timing.rollback_limit = std::chrono::seconds(4);
    // The port is chosen before the agent starts because both the server record and the agent's
    // command line need it.
    port_ = static_cast<std::uint16_t>(kyv_test::free_port());
    tls_ = tls_dir_.path() / "tls";
    units_ = tls_dir_.path() / "units";
    fs::create_directories(tls_);
    fs::create_directories(units_);
    // The agent reports a helper only if it finds this unit, and the first test expects
    // `upgrade.helper` to be true.
    std::ofstream(units_ / "kyv-agent-upgrade.path") << "[Path]\n";
    // The agent's certificate comes from the fleet's own authority, and its fingerprint goes into
    // the record below. Both must describe the same certificate, or calls through `client("box1")`
    // would meet one that was not recorded.
    const auto [cert, key] = fleet_->ca().issue_server("box1", "127.0.0.1");
    std::ofstream(tls_ / "ca.crt") << fleet_->ca().cert_pem();
    std::ofstream(tls_ / "tls.crt") << cert;
    std::ofstream(tls_ / "tls.key") << key;
    servers::ServerRecord r;
    r.name = "box1";
    r.address = "127.0.0.1";
    r.port = port_;
    r.fingerprint = servers::pki::fingerprint_pem(cert);
    fleet_->add_record(r);
    // With `sh -c`, the first argument after the script becomes `$0`, here the units directory,
    // and the rest becomes `$@`, the agent's command. Private propagation keeps the bind mount out
    // of the host's own /etc/systemd/system, and `exec` lets the agent take the shell's place as
    // the same process.
    agent_.wrapper = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                      "mount --bind \"$0\" /etc/systemd/system && exec \"$@\"", units_.string()};
    ASSERT_TRUE(agent_.start({"--agent", "--agent-listen", fmt::format("127.0.0.1:{}", port_), "--agent-tls",
                              tls_.string()},
                             false))
        << agent_.err();
    // The agent needs a moment to listen, so an error here means trying again. The heartbeat that
    // gets through is kept as the baseline: its `build` is the one the tests expect the agent to
    // go on reporting, since nothing here really replaces the binary.
    ASSERT_TRUE(kyv_test::eventually([&] {
      try {
        heartbeat_ = fleet_->client("box1").internal("GET", "/internal/v1/heartbeat", std::nullopt,
                                                     std::chrono::seconds(5));
        return true;
      } catch (const Error&) {
        return false;
      }
    })) << agent_.err();
  }

  fs::path staging() const { return agent_.state() / "upgrade"; }

  // Sends one hand-made request with the control plane's assertion, so a test can use malformed
  // queries and bodies that `stage_mtls` would not produce.
  kyv_server::servers::client::Answer post(const std::string& path, const std::string& body) {
    return fleet_->client("box1").request(
        "POST", path, {{"Authorization", servers::wire::Assertion::control_plane().header()}}, body,
        std::chrono::seconds(20));
  }

  // Plays the helper: once a request is staged, reports `state` for it.
  std::thread helper_reports(const std::string& state, const std::string& message) {
    // The strings are captured by value because the thread outlives this call. It also uses the
    // fixture, so the caller must join it before the test ends. If no request turns up within 60
    // seconds it returns without writing a result, so the join still finishes.
    return std::thread([this, state, message] {
      if (!kyv_test::eventually([&] { return fs::exists(staging() / "request"); }, std::chrono::seconds(60))) return;
      // The file holds 64 hex digits and a newline; the cut drops the newline so that the result
      // names the bare digest.
      const std::string sha = slurp(staging() / "sha256").substr(0, 64);
      // Removing the request lets a later call wait for the next one instead of answering this one
      // twice.
      fs::remove(staging() / "request");
      // The stream is a temporary, closed at the end of this statement, so the content is written
      // out before the rename. Renaming within one directory means the agent sees either no result
      // or a whole one, never half a line.
      std::ofstream(staging() / "result.tmp")
          << json{{"state", state}, {"sha256", sha}, {"at", 1}, {"message", message}}.dump() << "\n";
      fs::rename(staging() / "result.tmp", staging() / "result");
    });
  }

  // Gives the refusal's text, or an empty string when the upgrade went through, so an unexpected
  // success fails the comparison with the expected message.
  std::string upgrade_error(const servers::upgrade::Source& source) {
    try {
      fleet_->upgrade(kyv_core::client::Client{}, "box1", source);
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }

  // `control_` and `agent_` are both built from `sim_`, so it has to be declared first. Members
  // are destroyed in reverse order, which means `agent_` goes before the directory holding its
  // certificates and units.
  kyv_test::Sim sim_;
  daemon_test::Serve control_{sim_};
  kyv_test::TempDir tls_dir_;
  fs::path tls_, units_;
  std::uint16_t port_ = 0;
  std::shared_ptr<servers::Servers> fleet_;
  daemon_test::Serve agent_{sim_};
  json heartbeat_;
};

TEST_F(FleetUpgrade, StagingRoutesStageChecksAndConfirm) {
  EXPECT_EQ(heartbeat_["upgrade"]["helper"], true) << heartbeat_;
  EXPECT_EQ(heartbeat_["arch"], servers::upgrade::own_arch());

  auto missing = post("/internal/v1/upgrade/chunk", "abc");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(kyv_core::json_parse::parse(missing.body), (json{{"error", "invalid"}, {"message", "offset= is required"}}));
  // An offset that is present but not a number is refused with the same status as a missing one.
  EXPECT_EQ(post("/internal/v1/upgrade/chunk?offset=x1", "abc").status, 400);
  auto unknown = post("/internal/v1/upgrade/rollback", "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(kyv_core::json_parse::parse(unknown.body), (json{{"error", "not_found"}, {"message", "no such internal route"}}));

  const std::string binary = elf_of(servers::upgrade::own_arch(), 7000000);
  const std::string sha = servers::bootstrap::sha256_hex(binary);
  auto client = fleet_->client("box1");
  // A wrong digest is refused with the agent's text.
  try {
    servers::upgrade::stage_mtls(client, binary, std::string(64, '0'));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find(fmt::format("upload: sha256 {} does not match {}", sha, std::string(64, '0'))),
              std::string::npos)
        << e.message();
  }
  // `request` is the file the helper acts on, so a failed digest check must not leave one behind.
  EXPECT_FALSE(fs::exists(staging() / "request"));
  // Capitals are fine; the helper reads lower case.
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  servers::upgrade::stage_mtls(client, binary, upper);
  EXPECT_EQ(slurp(staging() / "kyv.new"), binary);
  EXPECT_EQ(slurp(staging() / "sha256"), sha + "\n");
  EXPECT_TRUE(fs::exists(staging() / "request"));
  EXPECT_FALSE(fs::exists(staging() / "kyv.new.part"));
  // The log repeats the digest as it was sent, in capitals, while the `sha256` file holds the
  // lower-case form.
  EXPECT_NE(agent_.err().find("kyv serve: staged an upgrade to build " + upper), std::string::npos) << agent_.err();

  // Only the process running a build confirms it.
  const std::string own = heartbeat_["build"];
  // `sha` has been staged but no helper has installed it, so the agent still runs `own`.
  // Confirming the staged build is therefore refused, and confirming `own` writes the `confirmed`
  // file.
  auto refused = post("/internal/v1/upgrade/confirm", json{{"sha256", sha}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(kyv_core::json_parse::parse(refused.body)["message"], fmt::format("this agent runs build {}, not {}", own, sha));
  EXPECT_EQ(post("/internal/v1/upgrade/confirm", json{{"sha256", own}}.dump()).status, 200);
  EXPECT_EQ(slurp(staging() / "confirmed"), own + "\n");
  EXPECT_NE(agent_.err().find("kyv serve: the control plane confirmed build " + own), std::string::npos);
}

// The steps share one staging directory, so their order matters: each must deal with the `request`
// and `result` files left by the one before.
TEST_F(FleetUpgrade, ControlPlaneUpgradeOutcomes) {
  kyv_test::TempDir files;
  // The agent's own binary: nothing to do, and nothing reaches the routes.
  const json same =
      fleet_->upgrade(kyv_core::client::Client{}, "box1", servers::upgrade::Binary{kyv_test::kyv_binary()});
  EXPECT_EQ(same["upgraded"], false);
  EXPECT_EQ(same["note"], "already runs this build");
  EXPECT_EQ(same["from"], same["to"]);
  EXPECT_EQ(same["from"]["build"], heartbeat_["build"]);
  EXPECT_FALSE(fs::exists(staging() / "kyv.new.part"));

  // Picks whichever of the two architectures this host is not, so the refusal is tested on either
  // kind of machine.
  const std::string other = std::string(servers::upgrade::own_arch()) == "x86_64" ? "aarch64" : "x86_64";
  std::ofstream(files.path() / "foreign", std::ios::binary) << elf_of(other.c_str(), 4096);
  std::ofstream(files.path() / "text") << "#!/bin/sh\necho hi\n";
  EXPECT_EQ(upgrade_error(servers::upgrade::Binary{files.path() / "foreign"}),
            fmt::format("the kyv binary is for {}; the server is {}", other, servers::upgrade::own_arch()));
  EXPECT_EQ(upgrade_error(servers::upgrade::Binary{files.path() / "text"}), "the kyv binary is not a Linux executable");
  EXPECT_EQ(upgrade_error(servers::upgrade::Release{"1.8/../x"}), "version \"1.8/../x\": a release number such as 1.8.0");

  // Another build that the helper refuses: its reason, and no rollback wait.
  // Another build: a small executable of the agent's kind (the helper's
  // results are played by the test).
  const std::string next = elf_of(servers::upgrade::own_arch(), 1 << 20);
  std::ofstream(files.path() / "next", std::ios::binary) << next;
  {
    // The helper thread has to start first, because the upgrade call blocks until a result
    // appears.
    auto helper = helper_reports("failed", "the staged binary does not run");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(upgrade_error(servers::upgrade::Binary{files.path() / "next"}),
              "upgrade server box1 failed: the server's upgrade helper refused it: the staged binary does not run");
    helper.join();
    // Waiting for the agent to come back would take the full 4 seconds of `come_back_limit`, so
    // finishing sooner shows that the refusal ended the upgrade at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  }
  // Rolled back: the answering heartbeat names the old build and becomes
  // the server's health; a second upgrade meanwhile is refused.
  {
    auto helper = helper_reports("rolled_back", "the new agent was not confirmed within 120 s: the previous binary is back");
    // The refusal from the block above is still on disk. Left there, it would satisfy the wait for
    // `result` below before the new upgrade had staged anything. The helper cannot have written
    // its own yet, since no request exists until the upgrade starts.
    fs::remove(staging() / "result");
    std::string first;
    // The call blocks while it waits for the new build, so it gets its own thread. `first` is
    // written there and read only after the join.
    std::thread upgrading([&] { first = upgrade_error(servers::upgrade::Binary{files.path() / "next"}); });
    // The helper has answered: the first upgrade waits for the new build.
    ASSERT_TRUE(kyv_test::eventually([&] { return fs::exists(staging() / "result"); }));
    EXPECT_EQ(upgrade_error(servers::upgrade::Current{}), "server box1 is being upgraded already");
    upgrading.join();
    helper.join();
    const std::string old = heartbeat_["build"];
    // The agent was never restarted, so it answers with the old build throughout. The message
    // gives that build in full the first time and cut to 12 characters the second.
    EXPECT_EQ(first, fmt::format("upgrade server box1 failed: the agent did not answer with the new build within 4s "
                                 "(still answering with build {}); the server restored its previous binary and "
                                 "answers again (kyv 1.8.0, build {})",
                                 old, old.substr(0, 12)));
    EXPECT_EQ(fleet_->health("box1").heartbeat["upgrade"]["last"]["state"], "rolled_back");
  }
  // Nothing answers for it: the helper's own window is named.
  fs::remove(staging() / "result");
  // No helper thread runs this time, so the request stays unanswered and the wait runs out without
  // any word of a rollback.
  EXPECT_EQ(upgrade_error(servers::upgrade::Binary{files.path() / "next"}),
            fmt::format("upgrade server box1 failed: the agent did not answer with the new build within 4s (still "
                        "answering with build {}); its upgrade helper restores the previous binary 120s after the "
                        "restart: check `kyv server show box1`",
                        heartbeat_["build"].get<std::string>()));
}

TEST_F(FleetUpgrade, RegistrationWaitsForTheIssuedCertificate) {
  auto record = fleet_->record("box1");
  // The stored record gets 77 and the one being registered carries 1000. The result must keep 77:
  // registering a known server again does not change when it was added.
  record.added_at = 77;
  fleet_->add_record(record);
  auto run = servers::provision::Provision::make("box1", servers::provision::Kind::Ssh, std::nullopt, nullptr, {},
                                                 [](const std::string&) {});
  servers::ServerRecord fresh = record;
  fresh.added_at = 1000;
  // Cleared so that the 1.8.0 expected below has to be filled in by the registration itself.
  fresh.kyv_version.clear();
  const auto got = fleet_->register_(fresh, "incus 6.0.1", false, run);
  EXPECT_EQ(got.kyv_version, "1.8.0");
  EXPECT_EQ(got.added_at, 77u);
  EXPECT_EQ(fleet_->record("box1").kyv_version, "1.8.0");
  EXPECT_EQ(fleet_->health("box1").state, servers::health::State::Up);
  const auto log = run.view().log;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.front(), fmt::format("waiting for the agent on 127.0.0.1:{} (incus 6.0.1)", port_));
  EXPECT_EQ(log.back(), "server box1 is up");

  // The agent still answers on its port, but its certificate no longer matches this fingerprint,
  // so the registration must fail instead of accepting whoever answers.
  fresh.fingerprint = std::string(64, 'a');
  try {
    fleet_->register_(fresh, "", false, run);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "server box1: the agent answered with a certificate other than the one just issued");
  }
  fresh.name = "box2";
  fresh.port = static_cast<std::uint16_t>(kyv_test::free_port());
  fleet_->timing.register_limit = std::chrono::seconds(3);
  try {
    fleet_->register_(fresh, "", false, run);
    ADD_FAILURE();
  } catch (const Error& e) {
    // Only the start of the message is compared, because the rest depends on how the connection
    // failed.
    EXPECT_EQ(e.message().rfind("wait for the agent on server box2 failed: ", 0), 0u) << e.message();
  }
  // A registration that fails leaves no record, so looking up box2 throws.
  EXPECT_THROW(fleet_->record("box2"), Error);
}

TEST(FleetUpgradeOld, AnAgentWithoutTheUpgradeRoutesIsNamed) {
  kyv_test::TempDir state;
  auto fleet = servers::Servers::open(state.path());
  const auto pair = fleet->ca().issue_server("old", "127.0.0.1");
  // Every request gets this same heartbeat, which has a version but no `upgrade` entry.
  kyv_test::RawTlsServer raw(fleet->ca().cert_pem(), pair, [](const std::string&) -> std::optional<std::string> {
    return kyv_test::http_answer(200, R"({"kyv":"1.2.0","orgs":[]})", "Content-Type: application/json\r\n");
  });
  servers::ServerRecord r;
  r.name = "old";
  r.address = "127.0.0.1";
  r.port = raw.port();
  r.fingerprint = servers::pki::fingerprint_pem(pair.first);
  fleet->add_record(r);
  try {
    fleet->upgrade(kyv_core::client::Client{}, "old", servers::upgrade::Current{});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "server old runs kyv 1.2.0 without the upgrade routes: upgrade it by hand once "
              "(docs/operations/upgrades.md)");
  }
  // The lack of support must be read from the heartbeat: the old agent is never sent a request for
  // an upgrade route.
  for (const auto& req : raw.requests()) EXPECT_EQ(req.find("/internal/v1/upgrade/"), std::string::npos);
}

}  // namespace
