// Orgs in a VM of their own, through the route hook in process. Making the
// VM is the fleet's; here a stand-in records a running agent as the VM's
// server, so everything after it (the run, its thread, the creation on the
// agent, deletion with and without the VM) runs for real.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "kyv_core/error.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/server_tools.h"
#include "kyv_daemon/servers/route.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/servers.h"
#include "serve_support.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
namespace r = kyv_daemon::daemon::servers;
namespace servers = kyv_server::servers;
namespace mcp = kyv_server::server::mcp;
namespace prov = kyv_server::servers::provision;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;

class OrgRouterVm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/kvm")) GTEST_SKIP() << "this host has no /dev/kvm, so it refuses VM placements before any run";
    d_->client.socket = control_sim_.socket();
    d_->state_dir = root_.path();
    d_->servers = servers::Servers::open(root_.path());
    d_->auth = kyv_server::auth::AuthStore::open_with(root_.path() / "kyv.db", {});
    d_->provisions = std::make_shared<kyv_daemon::daemon::server_tools::Provisions>();
    hook_ = r::route(d_);

    const auto [cert, key] = d_->servers->ca().issue_server("vm-acme", "127.0.0.1");
    std::ofstream(tls_.path() / "ca.crt") << d_->servers->ca().cert_pem();
    std::ofstream(tls_.path() / "tls.crt") << cert;
    std::ofstream(tls_.path() / "tls.key") << key;
    fingerprint_ = servers::pki::fingerprint_pem(cert);
    ASSERT_TRUE(agent_.start({"--agent", "--agent-listen", fmt::format("127.0.0.1:{}", port_), "--agent-tls",
                              tls_.path().string()},
                             false))
        << agent_.err();

    saved_ = r::vm_maker();
    r::vm_maker() = [this](const kyv_daemon::daemon::Daemon&, servers::Servers& fleet, const OrgId& org,
                           const servers::vm::VmSize& size, const prov::Provision& run) {
      run.step("vm");
      run.log("the stand-in VM answers");
      {
        std::unique_lock lock(mu_);
        ++makes_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
      }
      fleet.add_record(record(org, size));
      return fleet.record("vm-" + org.str());
    };
  }
  void TearDown() override {
    release();
    // As the daemon's stop does: the run threads joined before the daemon goes.
    if (d_->provisions) {
      EXPECT_TRUE(d_->provisions->shutdown(std::chrono::seconds(60)));
    }
    if (saved_) r::vm_maker() = saved_;
  }

  servers::ServerRecord record(const OrgId& org, const servers::vm::VmSize& size) const {
    servers::ServerRecord rec;
    rec.name = "vm-" + org.str();
    rec.address = "127.0.0.1";
    rec.port = port_;
    rec.fingerprint = fingerprint_;
    rec.kyv_version = "1.8.0";
    rec.vm = servers::store::VmRecord{org, "kyv-system", "vm-" + org.str(), size.cpus, size.memory, size.disk};
    return rec;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  std::optional<mcp::CallResult> call(const std::string& tool, const json& args) {
    const auto tl = mcp::Tool::make(tool, "", json::object(), [](json, const mcp::Caller&) -> json { return "here"; });
    return (*hook_)(tl, args, mcp::Caller{mcp::Caller::Local{0}}, kyv_server::audit::Origin{"rest", {}, {}, {}});
  }
  json ok(const std::string& tool, const json& args) {
    auto got = call(tool, args);
    if (!got) {
      ADD_FAILURE() << tool << " was not routed";
      return nullptr;
    }
    if (!*got) {
      ADD_FAILURE() << tool << ": " << got->error().message();
      return nullptr;
    }
    return got->value();
  }
  bool agent_holds(const std::string& org) const {
    std::ifstream in(agent_.state() / "agent" / "orgs.json");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    return text.find("\"" + org + "\"") != std::string::npos;
  }

  kyv_test::Sim control_sim_;
  kyv_test::Sim agent_sim_;
  kyv_test::TempDir root_;
  kyv_test::TempDir tls_;
  std::uint16_t port_ = static_cast<std::uint16_t>(kyv_test::free_port());
  daemon_test::Serve agent_{agent_sim_};
  std::string fingerprint_;
  std::shared_ptr<kyv_daemon::daemon::Daemon> d_ = std::make_shared<kyv_daemon::daemon::Daemon>();
  r::RouteHook hook_;
  r::AddVm saved_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int makes_ = 0;
};

TEST_F(OrgRouterVm, AWaitedCreationAnswersTheOrgInItsVmAndDeletionKeepsTheVmUnlessAsked) {
  const json made = ok("org_create", {{"org", "acme"}, {"placement", {{"vm", {{"cpus", 4}}}}}});
  EXPECT_EQ(made["name"], "acme") << made;
  EXPECT_EQ(made["server"], "vm-acme");
  EXPECT_EQ(made["placement"]["kind"], "vm") << made;
  EXPECT_EQ(made["placement"]["vm"]["cpus"], 4) << made;
  EXPECT_EQ(d_->servers->placement(OrgId::parse("acme")), "vm-acme");
  EXPECT_TRUE(agent_holds("acme"));
  const auto known = d_->auth->list_orgs();
  EXPECT_NE(std::find(known.begin(), known.end(), OrgId::parse("acme")), known.end());
  const auto run = d_->servers->runs().get("vm-acme");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, prov::RunState::Done);
  EXPECT_EQ(run->request, json({{"org", "acme"}, {"placement", {{"vm", {{"cpus", 4}, {"memory", "4GiB"}, {"disk", "40GiB"}}}}}}));
  ASSERT_TRUE(run->result);
  EXPECT_EQ((*run->result)["server"], "vm-acme");
  ASSERT_GE(run->log.size(), 2u);
  EXPECT_EQ(run->log[run->log.size() - 2], "creating org acme on server vm-acme");
  EXPECT_EQ(run->log.back(), "org acme runs in its own VM");

  // A creation of the same name now is refused as placed.
  auto again = call("org_create", {{"org", "acme"}, {"placement", {{"vm", json::object()}}}});
  ASSERT_TRUE(again && !*again);
  EXPECT_TRUE(again->error().is_conflict()) << again->error().message();

  // Deleting without delete_vm keeps the VM's server and says how to drop it.
  const json kept = ok("org_delete", {{"org", "acme"}});
  EXPECT_EQ(kept["deleted"], true) << kept;
  EXPECT_EQ(kept["notes"].back(), "its VM vm-acme keeps running as server vm-acme: `kyv server rm vm-acme` deletes it")
      << kept;
  EXPECT_FALSE(d_->servers->placement(OrgId::parse("acme")));
  EXPECT_NO_THROW(d_->servers->record("vm-acme"));
  EXPECT_FALSE(agent_holds("acme"));

  // The recorded VM server is reused by the next creation; deleting with
  // delete_vm then removes it (its instance is gone already here).
  ok("org_create", {{"org", "acme"}, {"placement", {{"vm", json::object()}}}});
  const json removed = ok("org_delete", {{"org", "acme"}, {"delete_vm", true}});
  EXPECT_EQ(removed["deleted_vm"], "vm-acme") << removed;
  EXPECT_FALSE(removed.contains("notes") && removed["notes"].dump().find("keeps running") != std::string::npos);
  EXPECT_THROW(d_->servers->record("vm-acme"), Error);
}

TEST_F(OrgRouterVm, DeleteVmKeepsAServerAnotherOrgIsPlacedOn) {
  ok("org_create", {{"org", "acme"}, {"placement", {{"vm", json::object()}}}});
  // Another org placed on the VM's server by hand.
  d_->servers->place(OrgId::parse("other"), "vm-acme");
  const json answer = ok("org_delete", {{"org", "acme"}, {"delete_vm", true}});
  EXPECT_EQ(answer["deleted"], true) << answer;
  EXPECT_FALSE(answer.contains("deleted_vm")) << answer;
  EXPECT_NO_THROW(d_->servers->record("vm-acme"));
  EXPECT_EQ(d_->servers->placement(OrgId::parse("other")), "vm-acme");
}

TEST_F(OrgRouterVm, ABackgroundCreationRunsOnItsProvisioningThreadAndASecondOneIsRefused) {
  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  const json started = ok("org_create", {{"org", "acme"}, {"placement", {{"vm", json::object()}}}, {"wait", false}});
  ASSERT_TRUE(started.contains("provision")) << started;
  EXPECT_EQ(started.size(), 1u) << started;
  EXPECT_EQ(started["provision"]["name"], "vm-acme");
  EXPECT_EQ(started["provision"]["kind"], "vm");
  EXPECT_EQ(started["provision"]["org"], "acme");
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return makes_ == 1; }));
  }
  // Thread names are cut to 15 bytes.
  const std::string thread = std::string("kyv-provision-vm-acme").substr(0, 15);
  bool named = false;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string n;
    std::getline(in, n);
    named = named || n == thread;
  }
  EXPECT_TRUE(named);

  // While it runs, the run list refuses another creation of the name.
  auto second = call("org_create", {{"org", "acme"}, {"placement", {{"vm", json::object()}}}});
  ASSERT_TRUE(second && !*second);
  EXPECT_NE(second->error().message().find("server vm-acme is being added already"), std::string::npos)
      << second->error().message();
  EXPECT_EQ(makes_, 1);

  release();
  ASSERT_TRUE(kyv_test::eventually([&] {
    const auto v = d_->servers->runs().get("vm-acme");
    return v && v->state != prov::RunState::Running;
  }, std::chrono::seconds(120)));
  const auto done = d_->servers->runs().get("vm-acme");
  EXPECT_EQ(done->state, prov::RunState::Done) << done->to_json();
  ASSERT_TRUE(done->result);
  EXPECT_EQ((*done->result)["server"], "vm-acme");
  EXPECT_EQ(d_->servers->placement(OrgId::parse("acme")), "vm-acme");
  EXPECT_TRUE(agent_holds("acme"));
}

TEST_F(OrgRouterVm, AServerCreationThatTakesTheNameFirstFailsTheVmRunAndPlacesTheOrgOnce) {
  // Another recorded server, reached at the same agent.
  servers::ServerRecord box = record(OrgId::parse("acme"), {});
  box.name = "box";
  box.vm.reset();
  d_->servers->add_record(box);
  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  ok("org_create", {{"org", "acme"}, {"placement", {{"vm", json::object()}}}, {"wait", false}});
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return makes_ == 1; }));
  }
  const json made = ok("org_create", {{"org", "acme"}, {"server", "box"}});
  EXPECT_EQ(made["server"], "box") << made;
  release();
  ASSERT_TRUE(kyv_test::eventually([&] {
    const auto v = d_->servers->runs().get("vm-acme");
    return v && v->state != prov::RunState::Running;
  }, std::chrono::seconds(120)));
  const auto run = d_->servers->runs().get("vm-acme");
  EXPECT_EQ(run->state, prov::RunState::Failed) << run->to_json();
  EXPECT_NE(run->error.value_or("").find("org acme"), std::string::npos) << run->to_json();
  EXPECT_EQ(d_->servers->placement(OrgId::parse("acme")), "box");
  EXPECT_TRUE(agent_holds("acme"));
}

}  // namespace
