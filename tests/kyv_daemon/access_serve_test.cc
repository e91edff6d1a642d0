// Terminals and SSH through `kyv serve` on the simulator: a login shell
// over the terminal websocket, and OpenSSH's own client through `kyv
// ssh-proxy` to the guest's `sshd -i`, with the account's registered key.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/guest_sshd.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/sim.h"

namespace {

using daemon_test::Curl;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_server::auth::Role;
using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets its own simulator, daemon, key directory and database. The default organisation
// has two accounts, a viewer and a member, both with an API token but only the member with an SSH
// key. Tests act as clients through HTTP, the websocket or ssh, and use the store directly for
// what they must see or change behind the daemon's back.
class AccessServe : public ::testing::Test {
 protected:
  // Keys, accounts and tokens are all in place before the daemon starts, so it finds them in its
  // database from the beginning.
  void SetUp() override {
    // The empty passphrase matters: the ssh commands run in batch mode and could not answer a
    // prompt.
    auto r = kyv_test::run_command(fmt::format("ssh-keygen -q -t ed25519 -N '' -C t -f {} 2>&1",
                                               shell_quote((keys_.path() / "id").string())));
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream pub(keys_.path() / "id.pub");
    std::getline(pub, public_key_);
    {
      // This is the database in the daemon's own state directory. The handle stays open after the
      // start, so a test can read what the daemon wrote and change records under it.
      store_ = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      auto def = kyv_core::org::OrgId::default_org();
      store_->ensure_org(def);
      for (auto [who, role] : {std::pair{"viewer", Role::Viewer}, std::pair{"member", Role::Member}}) {
        auto u = store_->create_user(std::string(who) + "@example.com", who, std::nullopt, false);
        store_->set_member(def, u.id, role);
        users_[who] = u.id;
        auto t = store_->create_api_token_scoped(u.id, def, "t", std::nullopt, {});
        tokens_[who] = t.secret;
        token_ids_[who] = t.token.id;
        // The temporary stream is closed at the end of the statement, so the token is on disk
        // before ssh-proxy is told to read it.
        std::ofstream(keys_.path() / (std::string(who) + ".token")) << t.secret;
      }
      key_id_ = store_->add_ssh_key(users_["member"], public_key_, std::string("laptop")).id;
    }
    ASSERT_TRUE(serve_.start()) << serve_.err();
  }

  // Calls a tool over HTTP with the named account's token. A 200 gives just the "result" member,
  // while an expected failure gives the whole body so that its error can be examined.
  json call(const std::string& who, const std::string& tool, const json& args, int want = 200) const {
    auto c = serve_.curl_tcp("POST", "/api/v1/tools/" + tool, {"Authorization: Bearer " + tokens_.at(who)},
                             args.dump());
    EXPECT_EQ(c.status, want) << tool << ": " << c.body;
    auto j = json::parse(c.body, nullptr, false);
    return want == 200 ? j["result"] : j;
  }

  // A running sandbox whose guest can run OpenSSH's server.
  void sandbox(const std::string& name) {
    // The sandbox has to be created first, because the preparation works on its root filesystem.
    call("member", "sandbox_create", {{"spec", {{"container_name", name}, {"image", "debian/12"}}}});
    kyv_test::prepare_guest_sshd(sim_.rootfs(name, "kyv-default"));
  }

  // Builds a shell command line that ignores the user's ssh configuration and known hosts, so
  // fresh host keys are accepted and nothing is remembered. The proxy command is quoted as one
  // word because ssh takes it as a single option value. The scp test cuts its options out of this
  // string, so it must keep starting with "ssh " and have " debian@" right after the options.
  std::string ssh_command(const std::string& who, const std::string& target, const std::string& remote) const {
    std::string proxy = fmt::format("{} ssh-proxy --url http://127.0.0.1:{} --token-file {} {}",
                                    kyv_test::kyv_binary().string(), serve_.port(),
                                    (keys_.path() / (who + ".token")).string(), target);
    return fmt::format(
        "ssh -F /dev/null -i {} -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no "
        "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ServerAliveInterval=5 -o ProxyCommand={} "
        "debian@{} {}",
        shell_quote((keys_.path() / "id").string()), shell_quote(proxy), target, shell_quote(remote));
  }

  // Runs the Python websocket client with a plan, an array of pairs of text to type and text to
  // expect. It returns the client's JSON report, from which tests read the terminal output
  // ("out"), the text messages ("texts") and the close code ("close"). An empty plan is for
  // openings that should be refused.
  json terminal(const std::string& who, const std::string& query, const json& plan) const {
    auto r = kyv_test::run_command(fmt::format(
        "/usr/bin/python3 {} {} {} {} 2>&1", shell_quote((kyv_test::source_dir() / "tests/kyv_daemon/term_client.py").string()),
        shell_quote(fmt::format("ws://127.0.0.1:{}/orgs/default/api/v1/terminal?{}", serve_.port(), query)),
        shell_quote(who.empty() ? "" : tokens_.at(who)), shell_quote(plan.dump())));
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  kyv_test::Sim sim_;
  // Takes the simulator by reference, so it must be declared after it; it is also destroyed before
  // it.
  Serve serve_{sim_};
  kyv_test::TempDir keys_;
  std::shared_ptr<kyv_server::auth::AuthStore> store_;
  std::string public_key_;
  std::int64_t key_id_ = 0;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::int64_t> users_, token_ids_;
};

TEST_F(AccessServe, TerminalRunsALoginShellAndCountsItsSession) {
  sandbox("box");
  // stty prints rows before columns, so cols=100 and rows=30 show up as "30 100".
  json t = terminal("member", "instance=box&cols=100&rows=30",
                    json::array({json::array({"echo T=$TERM; stty size\n", "xterm-256color"}),
                                 json::array({"", "30 100"}), json::array({"exit 7\n", "exit"})}));
  // The terminal may echo the typed line, but that holds "T=$TERM"; only the shell's own output
  // has the expanded value.
  EXPECT_NE(t["out"].get<std::string>().find("T=xterm-256color"), std::string::npos) << t.dump();
  ASSERT_FALSE(t["texts"].empty()) << t.dump();
  EXPECT_EQ(t["texts"].back(), json({{"type", "exit"}, {"code", 7}})) << t.dump();

  // Refusals come after the upgrade, as an error message and 1008.
  struct Case {
    std::string query;
    std::string message;
  };
  // Stopped before the cases run. The one with session=main shows the order of checks: a stopped
  // sandbox is reported as stopped, before the rule that named sessions are for workspaces.
  call("member", "sandbox_stop", {{"name", "box"}});
  std::vector<Case> cases = {
      {"instance=box", "box is stopped, not running"},
      {"instance=nothere", "sandbox nothere not found"},
      {"instance=box&session=main", "box is stopped, not running"},
      {"app=shop", "shop"},
  };
  for (const auto& c : cases) {
    json r = terminal("member", c.query, json::array());
    ASSERT_FALSE(r["texts"].empty()) << c.query << ": " << r.dump();
    EXPECT_EQ(r["texts"][0]["type"], "error") << c.query;
    EXPECT_NE(r["texts"][0]["message"].get<std::string>().find(c.message), std::string::npos)
        << c.query << ": " << r.dump();
    // 1008 is the websocket close code for a policy violation. The reason itself travels in the
    // error message sent before it.
    EXPECT_EQ(r["close"], 1008) << c.query;
  }
}

// A terminal on an app opens in its replica in rotation with the lowest
// slot, or in the one `slot` names; each opening is an event of the app's
// service naming the replica and who opened it, and a terminal that never
// opened leaves none.
TEST_F(AccessServe, AnAppTerminalOpensOnItsChosenReplicaAndSaysSo) {
  sim_.add_image({"base"});
  call("member", "project_create", {{"name", "shop"}});
  call("member", "app_create",
       {{"name", "api"}, {"project", "shop"}, {"source", {{"image", "base"}}}, {"command", {"sleep", "infinity"}},
        {"replicas", 2}});
  auto deployed = call("member", "app_deploy", {{"name", "api"}, {"wait", true}, {"timeout", "120s"}});
  ASSERT_EQ(deployed["deployment"]["status"], "done") << deployed.dump();
  std::map<std::uint64_t, std::string> replicas;
  // Waits until two replicas are both running and in rotation, since only such replicas can be
  // chosen. The map is emptied on each try so that a replica seen earlier but gone since is not
  // counted.
  ASSERT_TRUE(kyv_test::eventually([&] {
    replicas.clear();
    const json status = call("member", "stack_status", {{"name", "shop-production"}});
    for (const auto& svc : status["services"]) {
      for (const auto& i : svc["instances"]) {
        if (i["status"] == "Running" && i["in_rotation"] == true) replicas[i["slot"].get<std::uint64_t>()] = i["name"];
      }
    }
    return replicas.size() == 2;
  }, std::chrono::seconds(120)));
  // The map is ordered by slot, so its first entry is the replica a terminal should get when no
  // slot is named.
  const std::uint64_t first = replicas.begin()->first, second = replicas.rbegin()->first;
  // The opener is shown by e-mail address, with a note that a token was used.
  const std::string by = "member@example.com (token)";
  struct Case {
    std::string query;
    std::string shell_in;  // the replica the shell runs in; empty: refused
    std::string refusal;
    std::string event;
    std::string exec_fails_in;  // an instance whose exec incusd refuses
  };
  // The first and last cases send the same query. Only the injected exec failure differs, which
  // shows that a terminal whose shell could not start leaves no event either.
  const std::vector<Case> cases = {
      {"app=api", replicas[first], "", fmt::format("terminal opened on replica {} by {}", first, by), ""},
      {fmt::format("app=api&slot={}", second), replicas[second], "",
       fmt::format("terminal opened on replica {} by {}", second, by), ""},
      {"app=api&slot=9", "", "api has no replica 9", "", ""},
      {"app=ghost", "", "ghost", "", ""},
      {"app=api", "", fmt::format("cannot start a shell in {}", replicas[first]), "", replicas[first]},
  };
  // Collects the messages of all terminal openings so far, checking on the way that each belongs
  // to the app's stack and service.
  auto opened = [&] {
    std::vector<std::string> out;
    const json all = call("member", "events", {{"limit", 1000}});
    for (const auto& e : all["events"]) {
      const std::string m = e["message"];
      if (!m.starts_with("terminal opened")) continue;
      EXPECT_EQ(e["stack"], "shop-production") << e.dump();
      EXPECT_EQ(e["service"], "api") << e.dump();
      out.push_back(m);
    }
    return out;
  };
  // Grows by one for each terminal that opened. Comparing the full list after every case catches a
  // missing event as well as one written for a refusal.
  std::vector<std::string> events;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    if (!c.exec_fails_in.empty()) {
      // Makes only the exec request of this one replica fail, so the terminal gets as far as
      // choosing the replica.
      sim_.add_fault({{"kind", "error"}, {"method", "POST"}, {"path", "/1.0/instances/" + c.exec_fails_in + "/exec"},
                      {"status", 500}, {"message", "exec refused"}});
    }
    if (c.shell_in.empty()) {
      json r = terminal("member", c.query, json::array());
      // Cleared before the assertions, which may leave the test early.
      if (!c.exec_fails_in.empty()) sim_.clear_faults();
      ASSERT_FALSE(r["texts"].empty()) << r.dump();
      EXPECT_EQ(r["texts"][0]["type"], "error");
      EXPECT_NE(r["texts"][0]["message"].get<std::string>().find(c.refusal), std::string::npos) << r.dump();
    } else {
      // The hostname printed by the shell tells which replica it runs in.
      json r = terminal("member", c.query, json::array({json::array({"hostname; exit\n", "exit"})}));
      EXPECT_NE(r["out"].get<std::string>().find(c.shell_in), std::string::npos) << r.dump();
      events.push_back(c.event);
    }
    EXPECT_EQ(opened(), events);
  }
}

// The sandbox is running here, so the session name is the only ground for refusal.
TEST_F(AccessServe, NamedSessionsAreForWorkspacesOnly) {
  sandbox("plain");
  // Creating the sandbox may leave requests in the log; after this, an exec request could only
  // come from the terminal.
  sim_.clear_log();
  json r = terminal("member", "instance=plain&session=main", json::array());
  ASSERT_FALSE(r["texts"].empty()) << r.dump();
  EXPECT_EQ(r["texts"][0]["message"], "named terminal sessions are for workspaces");
  EXPECT_TRUE(sim_.requests("POST", "/1.0/instances/plain/exec").empty());
}

TEST_F(AccessServe, SshThroughTheProxyWithTheAccountsKey) {
  sandbox("web");
  // No host keys exist until somebody connects, and asking for them does not create any.
  EXPECT_EQ(call("member", "ssh_host_keys", {{"name", "web"}})["keys"], json::array());

  // The command is quoted for the local shell, so id runs in the guest and prints debian. ssh
  // passes on the remote exit status, which makes 3 the proof that the command ran to its end.
  auto r = kyv_test::run_command(ssh_command("member", "web", "echo hi from $(id -un); exit 3") + " 2>&1");
  EXPECT_EQ(r.status, 3) << r.out << serve_.err();
  EXPECT_NE(r.out.find("hi from debian"), std::string::npos) << r.out;
  auto keys = store_->list_ssh_keys(users_["member"]);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].last_used.has_value());

  // The host keys the first connection made, with OpenSSH's own
  // fingerprints; the default user is the guest's first ordinary one.
  json host = call("member", "ssh_host_keys", {{"name", "web"}});
  EXPECT_EQ(host["user"], "debian");
  ASSERT_EQ(host["keys"].size(), 3u) << host.dump();
  fs::path root = sim_.rootfs("web", "kyv-default");
  std::vector<std::string> files = {"ed25519", "ecdsa", "rsa"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    // ssh-keygen -l prints size, fingerprint and comment separated by spaces, so the second field
    // is the fingerprint. Its line end is kept, hence the newline added in the comparison below.
    auto lf = kyv_test::run_command(fmt::format(
        "ssh-keygen -lf {} | cut -d' ' -f2", shell_quote((root / fmt::format("etc/ssh/ssh_host_{}_key.pub", files[i])).string())));
    EXPECT_EQ(host["keys"][i]["fingerprint"].get<std::string>() + "\n", lf.out) << files[i];
  }
  // An oversized host key file is left out.
  std::ofstream(root / "etc/ssh/ssh_host_rsa_key.pub", std::ios::app) << std::string(17000, 'x');
  // The RSA file grew by 17000 bytes, so of the three keys only two remain; the call itself still
  // succeeds.
  EXPECT_EQ(call("member", "ssh_host_keys", {{"name", "web"}})["keys"].size(), 2u);

  // 10 MiB both ways through scp.
  auto big = keys_.path() / "big";
  // 10 × 1024 × 1024 = 10485760 bytes, random so that a lost, repeated or reordered block shows up
  // in the comparison.
  ASSERT_EQ(kyv_test::run_command(fmt::format("head -c 10485760 /dev/urandom > {}", shell_quote(big.string()))).status, 0);
  std::string scp_opts = ssh_command("member", "web", "").substr(4);  // the options after "ssh "
  // Drops the user, host and command; what is left are options that scp accepts as well as ssh.
  scp_opts = scp_opts.substr(0, scp_opts.find(" debian@web"));
  // Copies the file up, copies it back under another name and compares the two. The steps are
  // chained with &&, so status 0 means that both copies worked and the contents are equal.
  auto up = kyv_test::run_command(
      fmt::format("scp -q {} {} debian@web:big 2>&1 && scp -q {} debian@web:big {} 2>&1 && cmp {} {}", scp_opts,
                  shell_quote(big.string()), scp_opts, shell_quote(big.string() + ".back"), shell_quote(big.string()),
                  shell_quote(big.string() + ".back")));
  EXPECT_EQ(up.status, 0) << up.out;

  // Who may not: a viewer (as for sandbox_exec), an account without keys.
  auto viewer = kyv_test::run_command(ssh_command("viewer", "web", "true") + " 2>&1");
  EXPECT_NE(viewer.status, 0);
  EXPECT_NE(viewer.out.find("viewer"), std::string::npos) << viewer.out;
}

TEST_F(AccessServe, OpenSessionEndsWhenTheKeyGoes) {
  sandbox("web");
  // Last activity of the sandbox in seconds, or 0 if none is recorded. The wait below makes a
  // later value meaningful: with the clock at 1000 and no newer activity, before is 1000 and the
  // session starts at 1001 or later.
  auto last_active = [&] {
    const json listed = call("member", "sandbox_list", json::object());
    for (const auto& r : listed["sandboxes"]) {
      if (r["name"] == "web" && r["last_active"].is_number()) return r["last_active"].get<std::int64_t>();
    }
    return std::int64_t{0};
  };
  // Activity is kept in whole seconds: the session must land in a later one.
  const std::int64_t before = std::max<std::int64_t>(last_active(), ::time(nullptr));
  while (::time(nullptr) <= before) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto out = keys_.path() / "ssh.out";
  // The session stays open, idle, until the gateway ends it.
  std::string cmd = ssh_command("member", "web", "echo ready; sleep 120") + " >" + shell_quote(out.string()) + " 2>&1";
  // Started in the background so the test can act while the session is open. The command's output
  // goes to a file, which can be polled without blocking on the pipe.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  auto ready = [&] {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls for up to 60 seconds; the key must not be removed before the remote command is known to
  // be running.
  while (ready().find("ready") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(ready().find("ready"), std::string::npos) << ready();
  // An SSH session keeps its sandbox in use, as a web terminal does.
  EXPECT_GT(last_active(), before);
  auto removed_at = std::chrono::steady_clock::now();
  // Removed straight in the database and not through the daemon, which therefore has to notice the
  // change by itself.
  ASSERT_TRUE(store_->delete_ssh_key(users_["member"], key_id_));
  // Blocks until ssh has exited. The remote sleep would last 120 seconds, so ending in under 40
  // with a failure status shows that the session was cut off and did not simply finish.
  int status = ::pclose(p);
  auto took = std::chrono::steady_clock::now() - removed_at;
  EXPECT_NE(status, 0);
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_NE(ready().find("was removed from the account"), std::string::npos) << ready();
}

}  // namespace
