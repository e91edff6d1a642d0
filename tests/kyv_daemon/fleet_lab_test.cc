// Terminals and SSH of an org placed on a fleet server, end to end: a
// control plane and two agents, each `kyv serve` on its own simulator and
// every hop real mutual TLS. A person reaches the control plane with a
// token; the session runs in the server's instance, so where it ran shows
// in each simulator's log.
#include <chrono>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fleet_box.h"
#include "kyv_core/error.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/remote.h"
#include "serve_support.h"
#include "support/guest_sshd.h"
#include "support/lab.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;
namespace term = kyv_server::server::terminal;
using daemon_test::shell_quote;
using kyv_core::org::OrgId;
using kyv_server::auth::Role;
using nlohmann::json;

// A file that is missing or cannot be opened reads as an empty string, so a poll may start on an
// output file before anything has created it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two handles work on one state root: the control plane's daemon, and this process, which opens
// the same fleet records and account database. Org acme and its instance live on b, while a and
// the control plane's simulator are there to show that nothing reaches them.
class FleetLab : public ::testing::Test {
 protected:
  // The order matters. Both agents are recorded and answering before the daemon starts over those
  // records, org_create can then name server b, and the sandbox must exist before files can be put
  // into its root filesystem.
  void SetUp() override {
    fleet_ = servers::Servers::open(control_.state());
    for (daemon_test::FleetBox* b : {&a_, &b_}) {
      b->sim.add_image({"debian/12"});
      ASSERT_TRUE(b->enroll(*fleet_));
    }
    ASSERT_TRUE(control_.start()) << control_.err();
    // Naming b here places acme there, so the sandbox created next lands on b's simulator, and a
    // stays enrolled but unused.
    ok("org_create", {{"org", "acme"}, {"server", "b"}});
    ok("sandbox_create", {{"org", "acme"}, {"spec", {{"container_name", "box"}, {"image", "debian/12"}}}});
    const fs::path root = b_.sim.rootfs("box", "kyv-acme");
    kyv_test::prepare_guest_sshd(root);
    // The marker tells which machine a session ran on: only b's instance holds this file, so
    // reading "where=b" back proves the route. The temporary stream closes at the end of the
    // statement, so the text is on disk before any session reads it.
    std::ofstream(root / "etc/where") << "where=b\n";
    // A namesake on the control plane's own simulator, which must never be
    // asked about it.
    control_sim_.create_project("kyv-acme");
    control_sim_.add_instance("box", "kyv-acme", "Running");
    // With the log emptied here, a later entry for this instance can only come from a request that
    // was routed to the wrong host.
    control_sim_.clear_log();

    auto r = kyv_test::run_command(fmt::format("ssh-keygen -q -t ed25519 -N '' -C t -f {} 2>&1",
                                               shell_quote((keys_.path() / "id").string())));
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream pub(keys_.path() / "id.pub");
    // getline drops the trailing newline, leaving the bare key line that is both stored for the
    // user and forwarded in the agent test.
    std::getline(pub, public_key_);
    // ssh-keygen -lf prints the key's size, fingerprint, comment and type, separated by spaces.
    // The second field is kept without its newline, so it can be matched inside an audit row.
    fingerprint_ = kyv_test::run_command(
                       fmt::format("ssh-keygen -lf {} | cut -d' ' -f2", shell_quote((keys_.path() / "id.pub").string())))
                       .out;
    if (!fingerprint_.empty() && fingerprint_.back() == '\n') fingerprint_.pop_back();

    // This opens the database of a daemon that is already running. Role changes made through
    // store_ therefore reach the daemon by way of the file, with no request to it.
    store_ = kyv_server::auth::AuthStore::open_with(control_.state() / "kyv.db", {});
    const OrgId acme = OrgId::parse("acme");
    store_->ensure_org(acme);
    const auto u = store_->create_user("ann@example.com", "Ann", std::nullopt, false);
    user_ = u.id;
    store_->set_member(acme, u.id, Role::Member);
    // The secret is written without a newline, because token() hands the file's exact contents to
    // the terminal client. The ssh proxy is given the same file by path.
    std::ofstream(keys_.path() / "token") << store_->create_api_token_scoped(u.id, acme, "t", std::nullopt, {}).secret;
    store_->add_ssh_key(u.id, public_key_, std::string("laptop"));
  }

  // Calls a tool over the daemon's unix socket with no token, unlike the sessions below, which
  // present Ann's. A status other than 200 is recorded as a failure without ending the test.
  json ok(const std::string& tool, const json& args) const {
    const auto c = control_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
    EXPECT_EQ(c.status, 200) << tool << ": " << c.body;
    return json::parse(c.body, nullptr, false)["result"];
  }

  std::string token() const { return slurp(keys_.path() / "token"); }

  // Runs the Python client against acme's terminal endpoint and parses what it prints. Stderr is
  // merged in, so a traceback makes the parse fail and shows up in the failure message; the caller
  // then gets a discarded JSON value.
  json terminal(const std::string& query, const json& plan) const {
    auto r = kyv_test::run_command(fmt::format(
        "/usr/bin/python3 {} {} {} {} 2>&1",
        shell_quote((kyv_test::source_dir() / "tests/kyv_daemon/term_client.py").string()),
        shell_quote(fmt::format("ws://127.0.0.1:{}/orgs/acme/api/v1/terminal?{}", control_.port(), query)),
        shell_quote(token()), shell_quote(plan.dump())));
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  // The proxy command carries the connection, so "box" in debian@box is not looked up; acme/box
  // picks the instance. The options keep the run independent of the machine: no user config, only
  // the generated key, no prompts, and no host key remembered. The proxy is quoted as one word for
  // the shell that starts ssh.
  std::string ssh_command(const std::string& remote) const {
    const std::string proxy = fmt::format("{} ssh-proxy --url http://127.0.0.1:{} --token-file {} acme/box",
                                          kyv_test::kyv_binary().string(), control_.port(),
                                          (keys_.path() / "token").string());
    return fmt::format(
        "ssh -F /dev/null -i {} -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no "
        "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ServerAliveInterval=5 -o ProxyCommand={} "
        "debian@box {}",
        shell_quote((keys_.path() / "id").string()), shell_quote(proxy), shell_quote(remote));
  }

  // The first answer of a relayed session that is not idle.
  static term::PtyOutput settled(term::Pty& pty) {
    // After 60 seconds the idle value itself is returned. The caller then finds no failure in it
    // and reports that, instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto out = pty.output(std::chrono::milliseconds(500));
      if (!std::holds_alternative<term::PtyIdle>(out) || std::chrono::steady_clock::now() > until) return out;
    }
  }

  // Each simulator is declared before the daemon built on it. Members are destroyed in reverse
  // order, so the daemon goes first.
  kyv_test::Sim control_sim_;
  daemon_test::Serve control_{control_sim_};
  daemon_test::FleetBox a_{"a"};
  daemon_test::FleetBox b_{"b"};
  std::shared_ptr<servers::Servers> fleet_;
  kyv_test::TempDir keys_;
  std::shared_ptr<kyv_server::auth::AuthStore> store_;
  std::int64_t user_ = 0;
  std::string public_key_;
  std::string fingerprint_;
};

// stty prints rows before columns, so a terminal opened with cols=100 and rows=30 answers "30
// 100", and after the resize to 120 by 40 it answers "40 120". The shell's exit code 7 has to come
// back in the last text message.
TEST_F(FleetLab, ATerminalOfAPlacedOrgRunsInItsServersInstance) {
  const json t = terminal("instance=box&cols=100&rows=30",
                          json::array({json::array({"cat /etc/where; stty size\n", "30 100"}),
                                       json::array({R"({"type":"resize","cols":120,"rows":40})", "", "text"}),
                                       json::array({"stty size\n", "40 120"}), json::array({"exit 7\n", "exit"})}));
  EXPECT_NE(t["out"].get<std::string>().find("where=b"), std::string::npos) << t.dump();
  ASSERT_FALSE(t["texts"].empty()) << t.dump();
  EXPECT_EQ(t["texts"].back(), json({{"type", "exit"}, {"code", 7}})) << t.dump();
  EXPECT_TRUE(control_sim_.requests("", "/1.0/instances/box").empty()) << control_sim_.log().dump();
  EXPECT_TRUE(a_.sim.requests("POST", "/1.0/instances/box/exec").empty());
  EXPECT_FALSE(b_.sim.requests("POST", "/1.0/instances/box/exec").empty());

  // The agent's refusal reaches the person through the control plane.
  ok("sandbox_stop", {{"org", "acme"}, {"name", "box"}});
  // The plan is empty because the session is refused before there is anything to type; the first
  // text message is already the error.
  const json refused = terminal("instance=box", json::array());
  ASSERT_FALSE(refused["texts"].empty()) << refused.dump();
  EXPECT_EQ(refused["texts"][0]["type"], "error") << refused.dump();
  EXPECT_NE(refused["texts"][0]["message"].get<std::string>().find("box is stopped, not running"), std::string::npos)
      << refused.dump();
  EXPECT_TRUE(control_sim_.requests("", "/1.0/instances/box").empty()) << control_sim_.log().dump();
}

TEST_F(FleetLab, SshThroughTheControlPlaneLogsInOnTheServerWithThePersonsKey) {
  // ssh exits with the remote command's status, so 3 shows that the command ran to its end and its
  // status crossed every hop. Stderr is merged in, so the check for "accepted" covers both
  // streams.
  auto r = kyv_test::run_command(ssh_command("cat /etc/where; exit 3") + " 2>&1");
  EXPECT_EQ(r.status, 3) << r.out << control_.err() << b_.agent.err();
  EXPECT_NE(r.out.find("where=b"), std::string::npos) << r.out;
  // The agent's notice of the login stays on the control plane.
  EXPECT_EQ(r.out.find("accepted"), std::string::npos) << r.out;
  EXPECT_TRUE(control_sim_.requests("", "/1.0/instances/box").empty()) << control_sim_.log().dump();
  EXPECT_FALSE(b_.sim.requests("POST", "/1.0/instances/box/exec").empty());

  // The key's use is kept where the accounts are, and the closing audit row
  // names the server and the key that logged in.
  auto keys = store_->list_ssh_keys(user_);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].last_used.has_value());
  const std::string want = fmt::format("b|debian|{}\n", fingerprint_);
  std::string row;
  // The client can return before the closing row is written, hence the poll. In SQLite, joining
  // with a NULL gives NULL, so a row that lacks the server, user or fingerprint cannot match.
  EXPECT_TRUE(kyv_test::eventually([&] {
    row = control_.sql(
        "SELECT json_extract(details, '$.server') || '|' || json_extract(details, '$.ssh_user') || '|' || "
        "json_extract(details, '$.fingerprint') FROM audit WHERE action = 'ssh.close'");
    return row == want;
  })) << row << control_.sql("SELECT action || ' ' || details FROM audit");
}

TEST_F(FleetLab, ADemotedPersonsRelayedSessionEndsFromTheControlPlane) {
  const fs::path out = keys_.path() / "ssh.out";
  // The sleep of 120 seconds far outlasts the 45 second bound below, so a session that merely ran
  // to its end cannot pass for one that was cut. Output goes to a file so it can be read while ssh
  // is still running.
  const std::string cmd = ssh_command("echo ready; sleep 120") + " >" + shell_quote(out.string()) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // The demotion must hit a session that is already open; made earlier, it would test the refusal
  // of a new one.
  const bool ready = kyv_test::eventually([&] { return slurp(out).find("ready") != std::string::npos; });
  if (!ready) {
    ::pclose(p);
    FAIL() << slurp(out) << control_.err();
  }
  const auto demoted_at = std::chrono::steady_clock::now();
  store_->set_member(OrgId::parse("acme"), user_, Role::Viewer);
  // pclose blocks until ssh has exited. The time measured next thus covers the whole cut, and the
  // output file is complete when it is searched for the reason.
  const int status = ::pclose(p);
  EXPECT_NE(status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - demoted_at, std::chrono::seconds(45));
  EXPECT_NE(slurp(out).find("ann@example.com may no longer exec in org acme"), std::string::npos) << slurp(out);
}

TEST_F(FleetLab, AnAgentTakesOnlySshItsControlPlaneForwardsWithKeys) {
  // This client dials b's agent directly from the test process with the control plane's identity,
  // so the refusals below are the agent's own and not the daemon's.
  const auto agent = fleet_->client("b");
  const auto cp = servers::wire::Assertion::control_plane();
  const OrgId acme = OrgId::parse("acme");
  b_.sim.clear_log();
  struct Case {
    std::string what;
    std::function<std::unique_ptr<term::Pty>()> open;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no keys, even for a platform admin",
       [&] {
         return std::make_unique<servers::client::RemotePty>(
             servers::client::websocket(agent, "/orgs/acme/api/v1/ssh?instance=box", cp, std::nullopt, "b:box"));
       },
       "SSH to this server comes through its control plane"},
      {"a key that does not parse",
       [&] {
         kyv_server::server::ssh::SshRequest req;
         req.instance = "box";
         // A valid key comes first in the list, so the case also shows that one good key does not
         // make up for a bad one.
         return servers::client::ssh(agent, cp, acme, req, {public_key_, "ssh-ed25519 !!!"});
       },
       "a forwarded SSH key: "},
  };
  for (const auto& c : cases) {
    auto pty = c.open();
    const auto out = settled(*pty);
    // This is null for any other outcome, including a session still idle at the deadline, and the
    // assertion stops the test before the pointer is used.
    const auto* failed = std::get_if<term::PtyFailed>(&out);
    ASSERT_NE(failed, nullptr) << c.what;
    EXPECT_NE(failed->message.find(c.message), std::string::npos) << c.what << ": " << failed->message;
  }
  EXPECT_TRUE(b_.sim.requests("POST", "/1.0/instances/box/exec").empty());
}

// Heartbeats over the lab's links: three boxes, each in a network
// namespace of its own behind a veth that the test takes down or degrades;
// the fleet is driven through the library from the lab's namespace.
class FleetLinks : public ::testing::Test {
 protected:
  // Address and wrapper are set before enroll, which issues the certificate for that address,
  // records it and starts the agent on it. Enroll does not wait for an answer, since the boxes are
  // reached only from inside run_in.
  void SetUp() override {
    ASSERT_TRUE(lab_.ok());
    fleet_ = servers::Servers::open(root_.path());
    fleet_->timing.agent_limit = std::chrono::seconds(2);
    for (daemon_test::FleetBox* b : {&b1_, &b2_, &b3_}) {
      const auto& box = lab_.box(b->name);
      b->address = box.address;
      b->agent.wrapper = lab_.enter(box);
      ASSERT_TRUE(b->enroll(*fleet_, false));
    }
    // The result is carried out of the lambda because a fatal assertion inside it would leave only
    // the lambda, and SetUp would carry on with boxes that are not up.
    bool up = false;
    lab_.run_in([&] {
      up = kyv_test::eventually(
          [&] {
            for (const char* n : {"b1", "b2", "b3"}) {
              fleet_->beat(n);
              if (fleet_->health(n).state != servers::health::State::Up) return false;
            }
            return true;
          },
          std::chrono::seconds(60), std::chrono::milliseconds(100));
      // Placing calls the agent, so it happens inside the lab too. With acme on b3, each change of
      // b3's state raises two events, one for acme and one for system.
      if (up) fleet_->place(OrgId::parse("acme"), "b3");
    });
    ASSERT_TRUE(up) << b3_.agent.err();
    // Events are collected only from here on, so misses during bring-up leave no entries. The
    // second callback drops the work it is given, which keeps the failure counts exactly those of
    // the tests' own beats.
    fleet_->start(
        [this](std::optional<std::string> kind, const std::string&, const std::string& stack, const std::string& service,
               std::optional<std::string>, std::string) {
          std::lock_guard lock(mu_);
          events_.push_back(kind.value_or("") + " " + stack + " " + service);
        },
        [](const std::string&, std::function<void()>) {});  // beaten by hand
  }

  // Returns a copy made under the lock the callback takes, so a test can compare it while further
  // events arrive.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  const kyv_test::Lab::Box& box3() const { return lab_.box_named("b3"); }

  // Declared first and so destroyed last: the agents running inside the lab's namespaces are gone
  // before the lab is.
  kyv_test::Lab lab_;
  kyv_test::TempDir root_;
  std::shared_ptr<servers::Servers> fleet_;
  daemon_test::FleetBox b1_{"b1"};
  daemon_test::FleetBox b2_{"b2"};
  daemon_test::FleetBox b3_{"b3"};
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(FleetLinks, ALinkDownGoesUnreachableOnTheThirdMissAndBackWithOneRecovery) {
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> down = {"server.unreachable acme/@servers b3", "server.unreachable system/@servers b3"};
  const std::vector<std::string> back = {"server.recovered acme/@servers b3", "server.recovered system/@servers b3"};
  lab_.run_in([&] {
    ASSERT_TRUE(lab_.link(box3(), "down"));
    // Beats 1 and 2 only count up. Beat 3 makes the box unreachable and raises both events, and
    // beat 4 raises the count to 4 without repeating them. b1 is beaten alongside to show that the
    // outage stays with one box.
    for (std::uint32_t i = 1; i <= 4; ++i) {
      fleet_->beat("b3");
      fleet_->beat("b1");
      const auto h = fleet_->health("b3");
      EXPECT_EQ(h.failures, i);
      EXPECT_EQ(h.state == servers::health::State::Unreachable, i >= 3) << i;
      EXPECT_EQ(events(), i < 3 ? std::vector<std::string>{} : down) << i;
    }
    EXPECT_EQ(fleet_->health("b1").state, servers::health::State::Up);
    ASSERT_TRUE(lab_.link(box3(), "up"));
    EXPECT_TRUE(kyv_test::eventually([&] {
      fleet_->beat("b3");
      return fleet_->health("b3").state == servers::health::State::Up;
    }));
    auto want = down;
    want.insert(want.end(), back.begin(), back.end());
    EXPECT_EQ(events(), want);

    // Two misses, then an answer: nothing is raised.
    ASSERT_TRUE(lab_.link(box3(), "down"));
    fleet_->beat("b3");
    fleet_->beat("b3");
    EXPECT_EQ(fleet_->health("b3").failures, 2u);
    ASSERT_TRUE(lab_.link(box3(), "up"));
    // Two misses do not make the box unreachable, so the sign of a fresh answer is the count going
    // back to 0.
    EXPECT_TRUE(kyv_test::eventually([&] {
      fleet_->beat("b3");
      return fleet_->health("b3").failures == 0;
    }));
    EXPECT_EQ(events(), want);
  });
  ::testing::internal::GetCapturedStderr();
}

TEST_F(FleetLinks, UnderLossEventsFollowOnlyThreeMissesInARow) {
  ::testing::internal::CaptureStderr();
  lab_.run_in([&] {
    ASSERT_TRUE(lab_.drop(box3(), 30));
    // What the rule says these outcomes raise, beat by beat.
    std::size_t expected = 0;
    // Loss is random, so no fixed list of events can be expected. The loop applies the rule to the
    // failure count after each beat: counts 1, 2, 0 add nothing, while 1, 2, 3, 4, 0 add two
    // events at 3 and two more at 0.
    bool unreachable = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int beats = 0;
    // Stops at 40 beats or 60 seconds, whichever comes first, since beats that miss may be slow.
    while (std::chrono::steady_clock::now() < until && beats < 40) {
      fleet_->beat("b3");
      ++beats;
      const auto h = fleet_->health("b3");
      if (h.failures == 0 && unreachable) {
        expected += 2;
        unreachable = false;
      } else if (h.failures >= 3 && !unreachable) {
        expected += 2;
        unreachable = true;
      }
      // Checked after every beat, so an event raised early, late or twice fails at the beat where
      // it happened.
      EXPECT_EQ(h.state == servers::health::State::Unreachable, unreachable) << beats;
      EXPECT_EQ(events().size(), expected) << beats;
    }
    ASSERT_TRUE(lab_.drop(box3(), 0));
    EXPECT_TRUE(kyv_test::eventually([&] {
      fleet_->beat("b3");
      return fleet_->health("b3").state == servers::health::State::Up;
    }));
  });
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
