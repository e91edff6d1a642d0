// Orgs made, changed, read and removed on the simulated incusd.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/org/ensure.h"
#include "kyv_core/org/homes.h"
#include "kyv_core/org/info.h"
#include "kyv_core/org/names.h"
#include "kyv_core/org/nesting.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_core::org {
namespace {

using nlohmann::json;
using kyv_test::error_of;
using kyv_test::message_of;
namespace fs = std::filesystem;

// Runs the org calls against a simulated incusd and checks both what they return and the raw
// objects they leave behind. The constructor points the client at the simulator's socket and
// KYV_DNS_DIR at a directory beside it, which has to happen before the first org call. Tests then
// create orgs through make() and read the result back past the library, with project() and
// exists(), so a mistake shared by the writing and reading code still shows. Refusals are checked
// by their exact text and by the simulator's request log.
class OrgEnsureTest : public ::testing::Test {
 protected:
  OrgEnsureTest() {
    c_.socket = sim_.socket();
    dns_ = sim_.dir() / "dns";
    fs::create_directories(dns_);
    // create_directories applies the process umask, so the mode is set explicitly to give the same
    // directory on every machine.
    fs::permissions(dns_, fs::perms(0755));
    env_.set("KYV_DNS_DIR", dns_.string());
  }

  OrgInfo make(const std::string& name, const OrgOptions& o = {}) {
    return ensure::ensure(c_, OrgId::parse(name), o, [this](const std::string& m) { said_.push_back(m); });
  }

  // Returns only the config map of the project kyv-ORG. at() throws when the map is missing, which
  // fails the test at once.
  json project(const std::string& org) { return sim_.get(fmt::format("/1.0/projects/kyv-{}", org)).at("config"); }

  // Only a 200 counts as existing; a 404 and any other error status both read as absent.
  bool exists(const std::string& target) { return sim_.request("GET", target).status == 200; }

  // Declared first, so it is built before the constructor body asks for its socket and destroyed
  // after the members below it.
  kyv_test::Sim sim_;
  client::Client c_;
  fs::path dns_;
  kyv_test::ScopedEnv env_;
  std::vector<std::string> said_;
};

TEST_F(OrgEnsureTest, EnsureMakesTheFourObjectsAndKeepsWhatItIsNotGiven) {
  // Sets limits, roots, egress, udp and domains together, so that the later calls with fewer
  // fields can show which values survive.
  OrgOptions o;
  o.cpus = 4;
  o.memory = "2GiB";
  o.bind_roots = {"/srv/acme"};
  o.egress = std::vector<Egress>{Egress::parse("10.0.0.5:5432/tcp")};
  o.udp = std::vector<udp::SocketAddr>{udp::check_udp_port("203.0.113.10:51820")};
  o.domains = std::vector<std::string>{"acme.example", "*.apps.acme.example"};
  OrgInfo info = make("acme", o);

  // The project.
  json p = project("acme");
  // value() with an empty default turns a missing key into a failed comparison instead of an
  // exception, so the remaining checks still run.
  EXPECT_EQ(p.value("user.kyv.org", ""), "acme");
  EXPECT_EQ(p.value("restricted", ""), "true");
  EXPECT_EQ(p.value("restricted.networks.access", ""), "kyvbr-acme");
  EXPECT_EQ(p.value("restricted.devices.disk", ""), "allow");
  EXPECT_EQ(p.value("restricted.devices.disk.paths", ""), "/srv/acme");
  // Proxy devices are allowed here because the org has a udp port; once the list is emptied
  // further down, the key is gone.
  EXPECT_EQ(p.value("restricted.devices.proxy", ""), "allow");
  // Nesting that is off shows as an absent key, not as a key with a refusing value.
  EXPECT_FALSE(p.contains("restricted.containers.nesting"));
  EXPECT_EQ(p.value("limits.cpu", ""), "4");
  EXPECT_EQ(p.value("limits.memory", ""), "2GiB");
  // The bridge, in project default.
  json net = sim_.get("/1.0/networks/kyvbr-acme").at("config");
  EXPECT_EQ(net.value("dns.domain", ""), "acme.kyv");
  EXPECT_EQ(net.value("ipv6.address", ""), "none");
  EXPECT_EQ(net.value("security.acls", ""), "kyv-acme");
  // With reject as the default for egress, a guest reaches only what an ACL rule names; ingress is
  // left open by default.
  EXPECT_EQ(net.value("security.acls.default.egress.action", ""), "reject");
  EXPECT_EQ(net.value("security.acls.default.ingress.action", ""), "allow");
  EXPECT_EQ(net.value("raw.dnsmasq", ""), "hostsdir=" + (dns_ / "acme").string());
  EXPECT_EQ(net.value("user.kyv.org", ""), "acme");
  // The ACL: the public space, the own subnet, the exception.
  json acl = sim_.get("/1.0/network-acls/kyv-acme");
  // The size is asserted before the rules are indexed. Their order is fixed: public space at 0,
  // own subnet at 1, exceptions from 2. The exception names tcp, so it takes one rule; one without
  // a protocol would take two.
  ASSERT_EQ(acl.at("egress").size(), 3u) << acl.dump();
  ASSERT_TRUE(info.subnet);
  EXPECT_EQ(acl.at("egress")[1].value("destination", ""), Egress::parse(*info.subnet).cidr);
  EXPECT_EQ(acl.at("egress")[2].value("destination", ""), "10.0.0.5/32");
  EXPECT_EQ(acl.at("config").value("user.kyv.org", ""), "acme");
  // The default profile.
  json prof = sim_.get("/1.0/profiles/default?project=kyv-acme");
  // Compares the whole map, so an extra key fails too. These are defaults for one instance,
  // separate from the project's totals of 4 CPUs and 2GiB.
  EXPECT_EQ(prof.at("config"), (json{{"limits.cpu", "1"}, {"limits.memory", "512MiB"}}));
  EXPECT_EQ(prof.at("devices").at("eth0").value("network", ""), "kyvbr-acme");
  EXPECT_EQ(prof.at("devices").at("root").value("path", ""), "/");

  EXPECT_EQ(info.name, "acme");
  EXPECT_EQ(info.project, "kyv-acme");
  EXPECT_EQ(info.network, "kyvbr-acme");
  EXPECT_EQ(info.cpus, "4");
  EXPECT_EQ(info.default_memory, "512MiB");
  EXPECT_EQ(info.egress, std::vector<std::string>{"10.0.0.5/32:5432/tcp"});
  EXPECT_EQ(info.udp, std::vector<std::string>{"203.0.113.10:51820"});
  EXPECT_EQ(info.domains, (std::vector<std::string>{"acme.example", "*.apps.acme.example"}));
  // No ingress was given, so this is the default provider.
  EXPECT_EQ(info.ingress, "caddy");
  EXPECT_EQ(info.dns_dir, (dns_ / "acme").string());
  EXPECT_EQ(info.instances, 0u);
  // Asserted first, because operator[] on a standard map would quietly add a missing entry.
  ASSERT_TRUE(info.allocation.contains("cpu"));
  EXPECT_EQ(info.allocation["cpu"].limit, 4);
  // No disk limit was set, and a resource without a limit has no allocation entry.
  EXPECT_FALSE(info.allocation.contains("disk"));
  EXPECT_EQ(info.to_json().at("allocation").at("cpu").at("limit"), 4);

  // A home joins the bind roots in the allowed paths; re-ensuring with cpus
  // only keeps both, and nesting reads back.
  homes::allow_home(c_, OrgId::parse("acme"), "/home/alice");
  // The same home a second time must not add a second path; the comparison below expects
  // /home/alice once.
  homes::allow_home(c_, OrgId::parse("acme"), "/home/alice");
  OrgOptions cpus;
  cpus.cpus = 2;
  info = make("acme", cpus);
  p = project("acme");
  // The one key holds both kinds of path, bind roots first and then homes, so an ensure that
  // rewrites the roots has to carry the homes over.
  EXPECT_EQ(p.value("restricted.devices.disk.paths", ""), "/srv/acme,/home/alice");
  EXPECT_EQ(p.value("limits.cpu", ""), "2");
  EXPECT_EQ(p.value("limits.memory", ""), "2GiB");
  // The home shares the config key with the roots but must not be reported as one of them.
  EXPECT_EQ(info.bind_roots, std::vector<std::string>{"/srv/acme"});
  EXPECT_EQ(info.egress, std::vector<std::string>{"10.0.0.5/32:5432/tcp"});
  EXPECT_FALSE(info.allow_nesting);
  nesting::set(c_, OrgId::parse("acme"), true);
  EXPECT_TRUE(get(c_, OrgId::parse("acme")).allow_nesting);
  EXPECT_EQ(project("acme").value("restricted.containers.nesting", ""), "allow");
  nesting::set(c_, OrgId::parse("acme"), false);
  EXPECT_FALSE(get(c_, OrgId::parse("acme")).allow_nesting);
  // Turning nesting off removes the key again, which returns the project to the state ensure first
  // gave it.
  EXPECT_FALSE(project("acme").contains("restricted.containers.nesting"));

  // Lifting a limit and an empty udp list.
  OrgOptions lift;
  // Leaving memory unset would keep the 2GiB, as the cpus-only call showed, so dropping a limit
  // takes its name in lift.
  lift.lift = {"memory"};
  // An empty list is a value and clears the ports; an unset field would have kept them.
  lift.udp = std::vector<udp::SocketAddr>{};
  make("acme", lift);
  p = project("acme");
  EXPECT_FALSE(p.contains("limits.memory"));
  EXPECT_FALSE(p.contains("restricted.devices.proxy"));
  EXPECT_FALSE(p.contains("user.kyv.udp"));
}

TEST_F(OrgEnsureTest, RefusalsChangeNothing) {
  // With acme in place, the cases on acme test changes to an existing org, while the one on beta
  // tests a creation.
  make("acme");
  sim_.create_project("kyv-x");  // not kyv's
  // Forgets the writes of the setup, so that the log checks after the loop see only what the
  // refused calls sent.
  sim_.clear_log();
  struct Case {
    const char* what;
    // Held as a function so that nothing runs while the table is built; error_of makes the call
    // and catches its error.
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"cpus 0", [&] { OrgOptions o; o.cpus = 0; make("acme", o); }, "cpus must be at least 1 (\"none\" lifts the limit)"},
      {"instances 0", [&] { OrgOptions o; o.instances = 0; make("beta", o); },
       "instances must be at least 1 (\"none\" lifts the limit)"},
      {"memory 0", [&] { OrgOptions o; o.memory = "0GiB"; make("acme", o); },
       "memory must be at least 1 (\"none\" lifts the limit)"},
      {"memory text", [&] { OrgOptions o; o.memory = "lots"; make("acme", o); },
       "memory \"lots\": want a size such as 4GiB, or \"none\""},
      {"ingress", [&] { OrgOptions o; o.ingress = "nginx"; make("acme", o); },
       "unknown ingress provider \"nginx\" (have: caddy, cloudflare-tunnel)"},
      {"bind root", [&] { OrgOptions o; o.bind_roots = {"srv"}; make("acme", o); },
       "bind root \"srv\": an absolute path without commas"},
      {"foreign project", [&] { make("x"); }, "incus project kyv-x exists but is not kyv's org x"},
      {"remove default", [&] { remove(c_, OrgId::default_org(), true, [](const std::string&) {}); },
       "the default org cannot be removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = error_of(c.call);
    EXPECT_EQ(e.kind(), error::Kind::Invalid);
    EXPECT_EQ(e.message(), c.message);
  }
  // Covers all the cases at once, so it has to stand before make("beta"), which does write.
  EXPECT_TRUE(sim_.requests("POST").empty());
  EXPECT_TRUE(sim_.requests("PUT").empty());

  // A foreign project is no org.
  for (const char* name : {"x", "nope"}) {
    SCOPED_TRACE(name);
    auto e = error_of([&] { check_exists(c_, OrgId::parse(name)); });
    EXPECT_TRUE(e.is_not_found());
    EXPECT_EQ(e.message(), fmt::format("org {} not found", name));
    EXPECT_TRUE(error_of([&] { get(c_, OrgId::parse(name)); }).is_not_found());
    // Force is on, and still the foreign project is not removed: force skips the check for
    // contents, not the one for ownership.
    EXPECT_TRUE(error_of([&] { remove(c_, OrgId::parse(name), true, [](const std::string&) {}); }).is_not_found());
  }
  make("beta");
  names::ensure_default(c_, [](const std::string&) {});
  std::vector<std::string> names;
  for (const auto& i : list(c_)) names.push_back(i.name);
  // The default org comes first, although it was made last and sorts after acme; kyv-x is left
  // out.
  EXPECT_EQ(names, (std::vector<std::string>{"default", "acme", "beta"}));
}

TEST_F(OrgEnsureTest, RemoveCountsEveryBlockerFirst) {
  make("beta");
  // The volume is made through the raw API, so the org holds two kinds of blocker and the refusal
  // must count both.
  auto r = sim_.request("POST", "/1.0/storage-pools/default/volumes/custom?project=kyv-beta",
                        json{{"name", "data"}, {"config", json::object()}}.dump());
  ASSERT_LT(r.status, 300) << r.body;
  sim_.add_instance("web", "kyv-beta", "Running");
  const OrgId beta = OrgId::parse("beta");
  EXPECT_EQ(message_of([&] { remove(c_, beta, false, [](const std::string&) {}); }),
            "org beta has 1 instance(s), 1 volume(s); remove them, or pass force");
  // The refusal comes before any deletion: the instance and the volume are both still there.
  EXPECT_TRUE(exists("/1.0/instances/web?project=kyv-beta"));
  EXPECT_TRUE(exists("/1.0/storage-pools/default/volumes/custom/data?project=kyv-beta"));
  EXPECT_EQ(get(c_, beta).instances, 1u);

  std::vector<std::string> said;
  remove(c_, beta, true, [&](const std::string& m) { said.push_back(m); });
  // Instances go before the project, since incusd does not delete a project that is in use, and
  // the bridge goes after it. The volume and the ACL are removed without a message, so they are
  // checked separately below.
  EXPECT_EQ(said, (std::vector<std::string>{"beta: deleting web", "beta: deleting project kyv-beta",
                                            "beta: deleting network kyvbr-beta"}));
  EXPECT_FALSE(exists("/1.0/projects/kyv-beta"));
  EXPECT_FALSE(exists("/1.0/networks/kyvbr-beta"));
  EXPECT_FALSE(exists("/1.0/network-acls/kyv-beta"));
  EXPECT_FALSE(exists("/1.0/storage-pools/default/volumes/custom/data?project=kyv-beta"));
  EXPECT_FALSE(fs::exists(dns_ / "beta"));
  EXPECT_TRUE(list(c_).empty());
}

TEST_F(OrgEnsureTest, ServiceNamesFollowTheOrgs) {
  make("acme");
  // Names off by hand, and a stale directory of an org long gone.
  auto r = sim_.request("PATCH", "/1.0/networks/kyvbr-acme", json{{"config", {{"raw.dnsmasq", ""}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  fs::create_directories(dns_ / "gone");
  // Sets the write time an hour back, so the directory does not look like one that was just made.
  fs::last_write_time(dns_ / "gone", fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::vector<std::string> said;
  names::ensure_all_service_names(c_, [&](const std::string& m) { said.push_back(m); });
  EXPECT_EQ(said, (std::vector<std::string>{"acme: turning on service names (restarts kyvbr-acme's DNS)",
                                            "gone: removed the hosts directory of an org that no longer exists"}));
  EXPECT_EQ(sim_.get("/1.0/networks/kyvbr-acme").at("config").value("raw.dnsmasq", ""),
            "hostsdir=" + (dns_ / "acme").string());
  EXPECT_FALSE(fs::exists(dns_ / "gone"));
  said.clear();
  // The second run finds nothing to repair and must stay silent; a message here would mean that
  // each run restarts the bridge's DNS again.
  names::ensure_all_service_names(c_, [&](const std::string& m) { said.push_back(m); });
  // front() on an empty vector is undefined, but gtest evaluates the streamed part only on
  // failure, when there is a message to show.
  EXPECT_TRUE(said.empty()) << said.front();
}

}  // namespace
}  // namespace kyv_core::org
