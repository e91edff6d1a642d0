// Service names: the workers' hosts files as a real dnsmasq on the
// simulator's bridge answers them, to the host and to other replicas.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "fixture.h"
#include "kyv_core/discovery.h"
#include "kyv_core/exec.h"
#include "kyv_core/process.h"
#include "kyv_core/stack/controller/dns.h"
#include "support/local_server.h"
#include "support/scoped_env.h"

namespace kyv_core::stack::controller {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::SimController;
using testing::stack_of;

// A file that cannot be opened gives an empty string, so one that vanishes between an existence
// check and this read does no harm.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A service gets a scope name when the scope lists it and the scope's name differs from the
// stack's, which is "shop" in these cases.
TEST(ControllerDnsScope, TheScopeNameAServicePublishesUnder) {
  struct Case {
    std::optional<dns::DnsScope> scope;
    std::string service;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "api", std::nullopt},
      {dns::DnsScope{"prod", {"api", "db"}}, "api", "prod"},
      {dns::DnsScope{"prod", {"db"}}, "api", std::nullopt},
      {dns::DnsScope{"shop", {"api"}}, "api", std::nullopt},  // the stack's own name adds nothing
  };
  for (const auto& c : cases) EXPECT_EQ(dns::scope_name(c.scope, "shop", c.service), c.want) << c.service;
}

TEST(ControllerDnsPrune, KeepsOnlyTheStoredStacksFilesInEveryOrg) {
  kyv_test::TempDir tmp;
  auto root = tmp.path();
  // Files lie at org/stack.service under the root. Not_An_Org does not parse as an org id, so
  // prune leaves that directory's content alone, while gone is a valid id and is emptied.
  for (const char* d : {"default", "acme", "gone", "Not_An_Org"}) fs::create_directories(root / d);
  for (const char* f : {"default/shop.api", "default/shop.old", "default/.shop.api.tmp", "acme/shop.api",
                        "gone/shop.api", "Not_An_Org/shop.api"}) {
    std::ofstream(root / f) << "10.0.0.1 x\n";
  }
  fs::create_directories(root / "default" / "sub");
  // One stored stack, shop with the service api in the default org, so default/shop.api is the one
  // file in a valid org's directory that may stay.
  std::vector<std::shared_ptr<const StackDef>> defs = {
      std::make_shared<const StackDef>(stack_of({{"api", {{"image", "base"}}}}, "shop"))};
  dns::prune(root, defs);
  struct Want {
    const char* path;
    bool exists;
  };
  for (const auto& w : std::vector<Want>{{"default/shop.api", true},
                                         {"default/shop.old", false},
                                         {"default/.shop.api.tmp", false},
                                         {"default/sub", true},
                                         {"acme/shop.api", false},  // same names, another org
                                         {"gone/shop.api", false},  // an org without stored stacks
                                         {"Not_An_Org/shop.api", true}}) {
    EXPECT_EQ(fs::exists(root / w.path), w.exists) << w.path;
  }
}

// Replicas with a nic on the simulator's bridge, the hosts directory
// under a root of the test's own.
class ControllerDns : public SimController {
 protected:
  ControllerDns() {
    // The path down to the root lets dnsmasq (nobody:incus) through.
    ::chmod(tmp.path().c_str(), 0711);
    root = tmp.path() / "dns";
    fs::create_directories(root);
    // Set in the constructor, which runs before SetUp, so the variable is in place when the base
    // fixture sets itself up.
    env_.set("KYV_DNS_DIR", root.string());
  }
  void SetUp() override {
    SimController::SetUp();
    // Adds a network card to the default profile, so that instances made with it are attached to
    // the bridge and can get an address.
    auto r = sim.request(
        "PATCH", "/1.0/profiles/default?project=kyv-default",
        json{{"devices", {{"eth0", {{"type", "nic"}, {"network", "incusbr0"}, {"name", "eth0"}}}}}}.dump());
    ASSERT_LT(r.status, 400) << r.body;
    dir_ = root / "default";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SimController::TearDown();
    // The pid is -1 when dnsmasq was not started or has already been reaped. The test is
    // essential, because kill with -1 signals every process the caller may reach. The waitpid
    // leaves no zombie behind.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The service's replicas in rotation, with their addresses; skips the
  // test where the simulator's guests get none.
  std::vector<std::string> serving(const std::string& service, std::uint32_t n) {
    auto st = wait_until("web", service, [&](const ServiceStatus& s) {
      if (s.state != "converged" || s.healthy != n) return false;
      for (const auto& i : s.instances) {
        if (!i.ip) return false;
      }
      return true;
    });
    std::vector<std::string> ips;
    // Instances without an address are dropped, so the list can be shorter than n. Callers check
    // its size before relying on it.
    for (const auto& i : st.instances) {
      if (i.ip) ips.push_back(*i.ip);
    }
    // The output of dig goes through sort as well, so both sides can be compared as text.
    std::sort(ips.begin(), ips.end());
    return ips;
  }
  // One address per line with a closing newline, the form dig +short prints. An empty list gives
  // an empty string, which is also the answer for an unknown name.
  static std::string lines(const std::vector<std::string>& ips) {
    std::string out;
    for (const auto& ip : ips) out += ip + "\n";
    return out;
  }
  // db keeps a single replica whatever the count for app, so there is a second service to ask from
  // and to compare with.
  void deploy_app(std::uint32_t replicas) {
    c->deploy(stack_of({{"app", {{"image", "base"}, {"deploy", {{"replicas", replicas}}}}},
                        {"db", {{"image", "base"}}}}));
  }
  // Waits until `done` holds for the file's text (a missing file reads "").
  bool file_is(const fs::path& p, const std::function<bool(const std::string&)>& done) {
    auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      if (done(fs::exists(p) ? read_file(p) : "")) return true;
      // Pauses for at most 100 ms between reads, so the loop neither spins nor notices a change
      // late.
      c->wait_events(c->events(0, 0).first, 1, 100ms);
    }
    ADD_FAILURE() << p << ": " << (fs::exists(p) ? read_file(p) : "(none)");
    return false;
  }
  std::vector<Event> warnings() {
    std::vector<Event> out;
    for (const auto& e : all_events()) {
      // This prefix is shared by the write and the rename failures, so both are counted.
      if (e.message.starts_with("cannot publish the service name: ")) out.push_back(e);
    }
    return out;
  }

  // dnsmasq as the org bridge runs it: nobody:incus, reading the org's
  // hosts directory, on the bridge address inside the simulator's network.
  void start_dnsmasq() {
    if (!::getgrnam("incus")) {
      // If groupadd fails because the group has appeared in the meantime, getent finds it and the
      // command still succeeds.
      ASSERT_EQ(kyv_test::run_command("groupadd --system incus 2>&1 || getent group incus").status, 0);
    }
    const group* g = ::getgrnam("incus");
    ASSERT_NE(g, nullptr);
    for (const auto& d : {root, dir_}) {
      ASSERT_EQ(::chown(d.c_str(), 0, g->gr_gid), 0);
      // The setgid bit makes files created here inherit the group incus, through which dnsmasq
      // gets at them. Other users have no access.
      ASSERT_EQ(::chmod(d.c_str(), 02750), 0);
    }
    netns = sim.get("/sim/netns").at("path");
    port = kyv_test::free_port(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    // nsenter replaces itself with dnsmasq, so the pid is that of dnsmasq. With --no-resolv and
    // --no-hosts the hosts directory is the sole source of names, and a name missing there has no
    // answer from elsewhere.
    auto p = process::spawn_piped({"nsenter", "--net=" + netns, "dnsmasq", "--keep-in-foreground",
                                   "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                   "--listen-address=10.122.0.1", "--port=" + std::to_string(port),
                                   "--hostsdir=" + dir_.string(), "--user=nobody", "--group=incus", "--pid-file="});
    ASSERT_TRUE(p.has_value());
    pid = p->pid;
    out = std::move(p->out);
    err = std::move(p->err);
  }
  // Makes one short attempt, since answers() does the repeating. The sort removes the effect of
  // the order in which the server lists the addresses. Error text is kept in the output, so a
  // failed query is not taken for an empty answer.
  std::string dig(const std::string& name) {
    return kyv_test::run_command(fmt::format("nsenter --net={} dig +short +time=1 +tries=1 @10.122.0.1 -p {} {} A "
                                             "2>&1 | sort",
                                             netns, port, name))
        .out;
  }
  // Sends the same query from inside a guest. No nsenter is needed, because the guest reaches the
  // bridge address over its own network card.
  std::string dig_in(const std::string& instance, const std::string& name) {
    kyv_core::exec::Request base;
    auto r = kyv_core::exec::run_captured(
        org_client, instance,
        {"sh", "-c", fmt::format("dig +short +time=1 +tries=1 @10.122.0.1 -p {} {} A 2>&1 | sort", port, name)}, base,
        kyv_core::exec::ExecStdin::null(), 60s);
    return r.stdout;
  }
  // dnsmasq follows the directory by inotify: ask until it answers so.
  bool answers(const std::function<std::string()>& ask, const std::string& want) {
    auto until = std::chrono::steady_clock::now() + 60s;
    std::string got;
    while (std::chrono::steady_clock::now() < until) {
      got = ask();
      if (got == want) return true;
      // Notices a server that has exited, instead of asking it until the deadline. This call also
      // reaps the process, so pid is reset and TearDown neither signals nor waits for a number
      // that may belong to another process by then.
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        char buf[4096] = {};
        // Reads one byte less than the zeroed buffer holds, so the text stays terminated.
        ssize_t n = ::read(err.get(), buf, sizeof buf - 1);
        ADD_FAILURE() << "dnsmasq ended: " << (n > 0 ? buf : "");
        return false;
      }
      c->wait_events(c->events(0, 0).first, 1, 100ms);
    }
    ADD_FAILURE() << got << " (want " << want << ")";
    return false;
  }

  kyv_test::TempDir tmp;
  kyv_test::ScopedEnv env_;
  fs::path root, dir_;
  std::string netns;
  int port = 0;
  pid_t pid = -1;
  // Held for as long as the fixture lives: closing the read ends would break the server's writes,
  // and answers() takes the reason for an early exit from err.
  fd::UniqueFd out, err;
};

TEST_F(ControllerDns, DnsmasqAnswersTheReplicasInRotation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run dnsmasq as nobody:incus in the simulator's network";
  start_dnsmasq();
  // A failed ASSERT inside start_dnsmasq returns from that function alone, so the test has to stop
  // here itself.
  if (HasFatalFailure()) return;
  deploy_app(2);
  auto ips = serving("app", 2);
  if (ips.size() < 2) GTEST_SKIP() << "the simulator's guests have no addresses here";
  auto db = serving("db", 1);
  ASSERT_EQ(db.size(), 1u);
  EXPECT_TRUE(answers([&] { return dig("app.web.default.kyv"); }, lines(ips)));
  // No second wait is needed: the short and the full name stand on the same line of the hosts
  // file, so they appear together.
  EXPECT_EQ(dig("app.web"), lines(ips));
  // No scope has been set yet, so the scoped name must not resolve.
  EXPECT_EQ(dig("app.prod"), "");

  // Another service's replica asks from inside its guest.
  std::string db_name;
  for (const auto& r : replicas()) {
    if (r.name.starts_with("web-db-")) db_name = r.name;
  }
  ASSERT_FALSE(db_name.empty());
  EXPECT_TRUE(answers([&] { return dig_in(db_name, "app.web"); }, lines(ips)));

  // The apps place the stack in an environment: scoped names for the
  // services it lists.
  c->set_dns_scope([](const org::OrgId& org, const std::string& stack) -> std::optional<dns::DnsScope> {
    if (org != org::OrgId::default_org() || stack != "web") return std::nullopt;
    return dns::DnsScope{"prod", {"app"}};
  });
  // The addresses have not changed, so the new scope has to be brought into the files by asking
  // for it.
  c->republish_dns(org::OrgId::default_org());
  EXPECT_TRUE(answers([&] { return dig("app.prod.default.kyv"); }, lines(ips)));
  EXPECT_EQ(dig("app.prod"), lines(ips));
  EXPECT_EQ(dig("app.web"), lines(ips));
  // The scope lists app alone, so db gets no scoped name but keeps the one under its stack.
  EXPECT_EQ(dig("db.prod"), "");
  EXPECT_EQ(dig("db.web"), lines(db));

  // A replica leaving rotation leaves the answer.
  c->scale("web", "app", 1);
  auto left = serving("app", 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(answers([&] { return dig("app.web.default.kyv"); }, lines(left)));
  EXPECT_EQ(dig("app.prod"), lines(left));

  // The stack goes: so do its names.
  c->remove("web", false, 120s);
  EXPECT_TRUE(answers([&] { return dig("app.web"); }, ""));
  EXPECT_TRUE(answers([&] { return dig("db.web"); }, ""));
}

TEST_F(ControllerDns, AFileAnEarlierRunLeftGoesOnTheFirstStepWithoutAnAddress) {
  // Planted after the controller has started, so the pruning at start cannot be what removes it.
  std::ofstream(dir_ / "web.app") << "10.0.0.9 app.web.default.kyv app.web\n";
  c->deploy(stack_of({{"app", {{"image", "base"}, {"deploy", {{"replicas", 0}}}}}}));
  EXPECT_TRUE(file_is(dir_ / "web.app", [](const std::string& t) { return t.empty(); }));
  // A missing file also reads as empty in file_is, so this check is what tells a removed file from
  // an empty one.
  EXPECT_FALSE(fs::exists(dir_ / "web.app"));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ControllerDns, AStaleOrgsNamesGoAtStart) {
  fs::create_directories(root / "acme");
  std::ofstream(root / "acme" / "shop.api") << "10.0.0.9 api.shop.acme.kyv api.shop\n";
  std::ofstream(dir_ / "gone.app") << "10.0.0.8 app.gone.default.kyv app.gone\n";
  kyv_test::TempDir state;
  // The second controller opens an empty store, so no file in a valid org's directory belongs to a
  // stack it knows. Starting it is enough to clear them, while the org's directory itself stays.
  auto again = Controller::start_with(client, Store::open(state.path()), 200ms, nullptr, nullptr);
  again.shutdown();
  EXPECT_FALSE(fs::exists(root / "acme" / "shop.api"));
  EXPECT_FALSE(fs::exists(dir_ / "gone.app"));
  EXPECT_TRUE(fs::is_directory(root / "acme"));
}

TEST_F(ControllerDns, AWriteFailureIsReportedOncePerText) {
  // A directory under the temporary name the file is first written to makes the write fail, even
  // for root.
  fs::create_directories(dir_ / ".web.app.tmp");
  c->deploy(stack_of({{"app", {{"image", "base"}}}}));
  auto ips = serving("app", 1);
  if (ips.empty()) GTEST_SKIP() << "the simulator's guests have no addresses here";
  auto first = wait_event("cannot publish the service name: write ");
  EXPECT_EQ(first.level, "warn");
  EXPECT_FALSE(first.instance);
  EXPECT_EQ(first.service, "app");
  // The same failure on later steps says nothing more.
  c->republish_dns(org::OrgId::default_org());
  auto listings = [&] { return sim.requests("GET", "/1.0/instances?recursion=2&filter=").size(); };
  // A worker's pass lists its instances, so three more listings show that work went on while the
  // failure lasted. The count of warnings must still be 1.
  auto want = listings() + 3;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (listings() < want && std::chrono::steady_clock::now() < until) {
    c->wait_events(c->events(0, 0).first, 1, 100ms);
  }
  EXPECT_EQ(warnings().size(), 1u);

  // Another failure: a directory where the file goes.
  fs::remove(dir_ / ".web.app.tmp");
  // The write now succeeds, but a file cannot be renamed over a directory. The text of the failure
  // differs, so it is reported as a second warning.
  fs::create_directories(dir_ / "web.app" / "x");
  auto second = wait_event("cannot publish the service name: rename to ");
  EXPECT_EQ(warnings().size(), 2u);
  (void)second;
  // Cleared: the file is written, and a new failure would be told again.
  fs::remove_all(dir_ / "web.app");
  // Compares the whole line: the address, then the full name, then the short one.
  EXPECT_TRUE(file_is(dir_ / "web.app",
                      [&](const std::string& t) { return t == ips[0] + " app.web.default.kyv app.web\n"; }));
  EXPECT_EQ(warnings().size(), 2u);
  // Unchanged addresses are not written again, however often the step runs.
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "web.app").c_str(), &before), 0);
  want = listings() + 3;
  until = std::chrono::steady_clock::now() + 60s;
  while (listings() < want && std::chrono::steady_clock::now() < until) {
    // Asks for publication on each turn, so the file stays untouched because its content is the
    // same and not because nobody looked at it.
    c->republish_dns(org::OrgId::default_org());
    c->wait_events(c->events(0, 0).first, 1, 100ms);
  }
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "web.app").c_str(), &after), 0);
  // A rewrite goes through the temporary file and a rename, which would put another inode in
  // place.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
}  // namespace kyv_core::stack::controller
