// Dedicated VMs: placements, sizes and their limits, whether a host runs
// VMs, the bridge a VM gets, its create body, booting and installing one on
// the simulator, adding it as a server, and deleting only marked VMs.
#include "kyv_server/servers/vm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kyv_core/error.h"
#include "kyv_server/servers.h"
#include "support/fleet.h"
#include "support/sim.h"

namespace {

namespace vm = kyv_server::servers::vm;
using kyv_core::error::Error;
using nlohmann::json;

// Turns each outcome of placement(), including its error, into one string, so a single table can
// cover accepted and refused arguments. The VM's JSON prints its keys in alphabetical order, which
// is why disk stands before memory in the expected texts.
std::string placement_text(const json& args) {
  try {
    const auto p = vm::placement(args);
    if (std::holds_alternative<vm::Local>(p)) return "local";
    if (const auto* s = std::get_if<vm::Server>(&p)) return "server " + s->name;
    // The variant's remaining alternative. std::get would throw std::bad_variant_access, which is
    // no Error, if another one were added without a branch here.
    return "vm " + std::get<vm::VmSize>(p).to_json().dump();
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(VmSizes, ParseBytes) {
  // Units are case-sensitive and follow the number directly: kB and MB count in thousands, GiB and
  // TiB in powers of 1024. Signs, fractions and blanks give nullopt. The last rows test overflow:
  // 17179869184GiB is 2^34 * 2^30 = 2^64, one more than a 64-bit value holds, while
  // 18446744073709551615 is the largest that fits.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"2GiB", 2147483648ULL},  {"10", 10},          {"7B", 7},          {"3kB", 3000},
      {"1TiB", 1099511627776ULL}, {"5MB", 5000000},  {"2G", std::nullopt}, {"1.5GiB", std::nullopt},
      {"2 GiB", std::nullopt},  {"2gib", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
      {"GiB", std::nullopt},    {"17179869184GiB", std::nullopt}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(vm::parse_bytes(text), want) << text;
}

TEST(VmSizes, PlacementsAndTheirLimits) {
  // The common start of the messages for a malformed placement. It ends with an open parenthesis
  // that each row closes after its own detail.
  const std::string form =
      R"(placement: "local", {"server": NAME} or {"vm": {"cpus", "memory", "disk"}} ()";
  // Bounds are tested on both sides: 256 CPUs pass, while 0 and 257 do not, and 2147483647B is one
  // byte short of 2 GiB. Fields left out take the defaults 2, 4GiB and 40GiB. Blanks around a size
  // are trimmed before parsing, so " 2GiB " is accepted here although parse_bytes() refuses
  // blanks.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "local"},
      {json::array(), "local"},
      {{{"server", "local"}}, "local"},
      {{{"server", "s1"}}, "server s1"},
      {{{"server", "s1"}, {"placement", {{"vm", json::object()}}}}, "give placement or server, not both"},
      {{{"placement", "vm"}}, form + "invalid type: unit variant, expected struct variant)"},
      {{{"placement", "local"}}, "local"},
      {{{"placement", {{"local", nullptr}}}}, "local"},
      {{{"placement", {{"server", "local"}}}}, "local"},
      {{{"placement", {{"server", "s2"}}}}, "server s2"},
      {{{"placement", {{"server", "s2"}, {"vm", json::object()}}}}, form + "expected a map with exactly one key)"},
      {{{"placement", 3}}, form + "invalid type: expected string or map)"},
      {{{"placement", {{"vm", json::object()}}}}, R"(vm {"cpus":2,"disk":"40GiB","memory":"4GiB"})"},
      {{{"placement", {{"vm", {{"cpus", 0}}}}}}, "VM cpus 0: between 1 and 256"},
      {{{"placement", {{"vm", {{"cpus", 257}}}}}}, "VM cpus 257: between 1 and 256"},
      {{{"placement", {{"vm", {{"cpus", 256}}}}}}, R"(vm {"cpus":256,"disk":"40GiB","memory":"4GiB"})"},
      {{{"placement", {{"vm", {{"memory", " 2GiB "}}}}}}, R"(vm {"cpus":2,"disk":"40GiB","memory":"2GiB"})"},
      {{{"placement", {{"vm", {{"memory", "2G"}}}}}}, R"(VM memory "2G": a size such as 4GiB or 40GiB)"},
      {{{"placement", {{"vm", {{"memory", ""}}}}}}, R"(VM memory "": a size such as 4GiB or 40GiB)"},
      {{{"placement", {{"vm", {{"memory", "2147483647B"}}}}}}, R"(VM memory "2147483647B": at least 2 GiB)"},
      {{{"placement", {{"vm", {{"disk", "10GiB"}}}}}}, R"(vm {"cpus":2,"disk":"10GiB","memory":"4GiB"})"},
      {{{"placement", {{"vm", {{"disk", "9GiB"}}}}}}, R"(VM disk "9GiB": at least 10 GiB)"},
      {{{"placement", {{"vm", {{"gpus", 1}}}}}},
       form + "unknown field `gpus`, expected one of `cpus`, `memory`, `disk`)"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(placement_text(args), want) << args;
}

TEST(VmHost, SupportAndBridges) {
  // Builds just the part of Incus's server answer that support_reason() reads, the driver list
  // separated by " | ".
  auto server = [](const char* drivers) { return json{{"environment", {{"driver", drivers}}}}; };
  EXPECT_EQ(vm::support_reason(server("lxc | qemu"), true), std::nullopt);
  // The second argument says whether /dev/kvm exists. A missing qemu driver is reported first, and
  // a missing device is added to that message instead of replacing it, so the reader learns of
  // both at once.
  EXPECT_EQ(vm::support_reason(server("lxc"), true), "incus on this host runs no VMs (its drivers: lxc)");
  EXPECT_EQ(vm::support_reason(server("lxc"), false),
            "incus on this host runs no VMs (its drivers: lxc); there is no /dev/kvm, as on cloud VMs without nested "
            "virtualization");
  EXPECT_EQ(vm::support_reason(server("qemu"), false),
            "this host has no /dev/kvm (a cloud VM without nested virtualization?)");
  // An answer without a driver entry counts as no VM support and must not throw.
  EXPECT_EQ(vm::support_reason(json::object(), true), "incus on this host runs no VMs (its drivers: unknown)");

  // The simulator runs both drivers; the answer turns on this machine's kvm.
  kyv_test::Sim sim;
  kyv_core::client::Client c;
  c.socket = sim.socket();
  // Only the existence of the device is asked, and the expected answer follows from it, so the
  // test holds on machines with and without KVM.
  const bool kvm = ::access("/dev/kvm", F_OK) == 0;
  EXPECT_EQ(vm::support(c), kvm ? std::nullopt
                                : std::optional<std::string>(
                                      "this host has no /dev/kvm (a cloud VM without nested virtualization?)"));

  auto net = [](const char* name, bool managed, const char* type = "bridge") {
    return json{{"name", name}, {"managed", managed}, {"type", type}};
  };
  // Only managed networks of type bridge qualify, and kyvbr-a is passed over even when it is the
  // sole candidate. incusbr0 wins over br0 although it is listed last, so the choice does not rest
  // on list order alone.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array({net("kyvbr-a", true), net("br0", true)}), "br0"},
      {json::array({net("kyvbr-a", true), net("br0", true), net("incusbr0", true)}), "incusbr0"},
      {json::array({net("lan", false), net("eth0", true, "physical")}), ""},
      {json::array({net("kyvbr-a", true)}), ""},
  };
  for (const auto& [nets, want] : cases) {
    const auto got = vm::choose_bridge(nets);
    // An empty string stands for no bridge, which lets both outcomes share one comparison.
    EXPECT_EQ(got ? (*got)["name"].get<std::string>() : "", want) << nets;
  }

  // The instance name is the org's with "vm-" in front. The CPU count goes in as the string "4",
  // because Incus config values are strings.
  const json body = vm::instance_body("acme", vm::VmSize{4, "8GiB", "60GiB"}, "default", "incusbr0");
  EXPECT_EQ(body["name"], "vm-acme");
  EXPECT_EQ(body["type"], "virtual-machine");
  // user.kyv.dedicated-vm is the mark that boot() and delete_() look for before they touch an
  // instance. A VM created without it could be neither adopted nor deleted later.
  EXPECT_EQ(body["config"], (json{{"limits.cpu", "4"},
                                  {"limits.memory", "8GiB"},
                                  {"user.kyv.dedicated-vm", "acme"},
                                  {"user.kyv.server", "vm-acme"},
                                  {"user.owner", "kyv"}}));
  // The disk size belongs to the root device, while CPU and memory limits are config keys.
  EXPECT_EQ(body["devices"]["root"], (json{{"type", "disk"}, {"path", "/"}, {"pool", "default"}, {"size", "60GiB"}}));
  EXPECT_EQ(body["devices"]["eth0"], (json{{"type", "nic"}, {"name", "eth0"}, {"network", "incusbr0"}}));
  EXPECT_EQ(body["source"]["alias"], "ubuntu/24.04");
  EXPECT_EQ(body["profiles"], json::array({"default"}));
}

TEST(VmHost, AddressOfTheNicWithTheInstancesMac) {
  // The config holds the MAC in capitals and the state below in small letters, so the comparison
  // has to ignore case.
  const json instance{{"config", {{"volatile.eth0.hwaddr", "00:16:3E:AA:BB:CC"}}}};
  auto state = [](json nics) { return json{{"network", std::move(nics)}}; };
  const json lo{{"hwaddr", ""}, {"addresses", {{{"family", "inet"}, {"scope", "local"}, {"address", "127.0.0.1"}}}}};
  const json link_local{{"hwaddr", "00:16:3e:aa:bb:cc"},
                        {"addresses", {{{"family", "inet6"}, {"scope", "link"}, {"address", "fe80::1"}}}}};
  // A bridge inside the guest, such as Docker's, can have a global IPv4 address too. Only its MAC
  // tells it from the VM's own NIC.
  const json other{{"hwaddr", "00:16:3e:00:00:01"},
                   {"addresses", {{{"family", "inet"}, {"scope", "global"}, {"address", "10.9.9.9"}}}}};
  // The IPv6 address comes first on purpose: it is global as well, and must be passed over for the
  // IPv4 one.
  const json ours{{"hwaddr", "00:16:3e:aa:bb:cc"},
                  {"addresses",
                   {{{"family", "inet6"}, {"scope", "global"}, {"address", "fd00::5"}},
                    {{"family", "inet"}, {"scope", "global"}, {"address", "10.120.0.5"}}}}};
  // The first case has the right MAC but only a link-local address, as may happen before DHCP has
  // answered. That yields nothing yet, so a caller can ask again.
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {state({{"lo", lo}, {"enp5s0", link_local}}), std::nullopt},
      {state({{"docker0", other}, {"enp5s0", ours}}), "10.120.0.5"},
      {state({{"docker0", other}}), std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& [st, want] : cases) EXPECT_EQ(vm::nic_address(instance, st), want) << st;
  // Without a recorded MAC no NIC can be matched, and no address is guessed from those present.
  EXPECT_EQ(vm::nic_address(json{{"config", json::object()}}, state({{"enp5s0", ours}})), std::nullopt);
}

TEST(VmHost, PinWritesTheAddressOnce) {
  kyv_test::Sim sim;
  kyv_core::client::Client c;
  c.socket = sim.socket();
  ASSERT_LT(sim.request("POST", "/sim/instances",
                        json{{"name", "vm-acme"}, {"type", "virtual-machine"}, {"status", "Running"},
                             {"devices", {{"eth0", {{"type", "nic"}, {"name", "eth0"}, {"network", "incusbr0"}}}}}}
                            .dump())
                .status,
            400);
  auto run = kyv_server::servers::provision::Provision::make("vm-acme", kyv_server::servers::provision::Kind::Vm,
                                                             "acme", nullptr, {}, [](const std::string&) {});
  // An address inside the seeded bridge's subnet.
  const std::string cidr = sim.get("/1.0/networks/incusbr0")["config"]["ipv4.address"];
  const std::string host = cidr.substr(0, cidr.find('/'));
  const std::string addr = host.substr(0, host.rfind('.') + 1) + "77";
  vm::pin(c, "/1.0/instances/vm-acme", addr, run);
  EXPECT_EQ(sim.get("/1.0/instances/vm-acme")["devices"]["eth0"]["ipv4.address"], addr);
  // Pinning must leave the NIC's other keys in place, or the VM would lose its network.
  EXPECT_EQ(sim.get("/1.0/instances/vm-acme")["devices"]["eth0"]["network"], "incusbr0");
  // The second call finds the address already set and sends no PATCH, so the count stays at one
  // and repeated boots do not rewrite the instance.
  vm::pin(c, "/1.0/instances/vm-acme", addr, run);
  EXPECT_EQ(sim.requests("PATCH", "/1.0/instances/vm-acme").size(), 1u);
  EXPECT_TRUE(run.view().log.empty());
  // A VM that vanished only costs the fixed address.
  vm::pin(c, "/1.0/instances/vm-none", "10.120.0.6", run);
  ASSERT_EQ(run.view().log.size(), 1u);
  EXPECT_EQ(run.view().log[0].rfind("could not pin 10.120.0.6 on the VM's NIC (", 0), 0u) << run.view().log[0];
}

TEST(VmHost, DeleteOnlyMarkedVms) {
  kyv_test::Sim sim;
  kyv_core::client::Client c;
  c.socket = sim.socket();
  // Deleting is a no-op both when the project does not exist and, two lines on, when the project
  // exists but the instance does not. A cleanup can therefore be repeated.
  vm::delete_(c, "kyv-system", "vm-gone");
  ASSERT_LT(sim.request("POST", "/1.0/projects", json{{"name", "kyv-system"}}.dump()).status, 400);
  vm::delete_(c, "kyv-system", "vm-gone");
  // The two VMs are alike except for the mark, so the different outcomes below can only come from
  // it.
  for (const auto& [name, config] :
       {std::pair<std::string, json>{"vm-acme", {{"user.kyv.dedicated-vm", "acme"}}},
        std::pair<std::string, json>{"vm-other", json::object()}}) {
    const auto r = sim.request("POST", "/sim/instances",
                               json{{"name", name}, {"project", "kyv-system"}, {"type", "virtual-machine"},
                                    {"status", "Running"}, {"config", config}}
                                   .dump());
    ASSERT_LT(r.status, 400) << r.body;
  }
  try {
    vm::delete_(c, "kyv-system", "vm-other");
    // Reached only if delete_() returned normally, which would otherwise let the test pass without
    // the refusal.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "instance vm-other in kyv-system is not a dedicated VM; not deleting it");
  }
  vm::delete_(c, "kyv-system", "vm-acme");
  EXPECT_EQ(sim.request("GET", "/1.0/instances/vm-acme?project=kyv-system").status, 404);
  // The refusal must also have left the unmarked VM in place, not merely reported an error.
  EXPECT_EQ(sim.request("GET", "/1.0/instances/vm-other?project=kyv-system").status, 200);
}

namespace prov = kyv_server::servers::provision;
using kyv_core::org::OrgId;

// Reads the file as raw bytes. One that cannot be opened gives "", so a comparison with expected
// content fails instead of throwing.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A host that runs VMs: the simulator with the VM image of the images:
// remote, a run that keeps its log, and short waits.
class VmOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so the tests below may take KVM for
    // granted.
    if (::access("/dev/kvm", F_OK) != 0) GTEST_SKIP() << "this machine has no /dev/kvm: dedicated VMs need it";
    c_.socket = sim_.socket();
    // The alias is the one instance_body() names as its source, so creating the VM finds an image
    // without any download.
    const auto r = sim_.request("POST", "/sim/remote-images",
                                json{{"server", "images.linuxcontainers.org"},
                                     {"protocol", "simplestreams"},
                                     {"aliases", {"ubuntu/24.04"}},
                                     {"type", "virtual-machine"}}
                                    .dump());
    ASSERT_LT(r.status, 400) << r.body;
    // pause is the time between two polls and boot the deadline for the whole wait. The fault test
    // needs several polls, so a long pause would only slow it down.
    limits_.pause = std::chrono::milliseconds(100);
    limits_.boot = std::chrono::seconds(60);
  }

  // A new run starts with an empty log and its steps not yet done, so a test that boots twice
  // takes two of them to tell the calls apart.
  prov::Provision run() const {
    return prov::Provision::make("vm-acme", prov::Kind::Vm, "acme", nullptr, prov::system_now,
                                 [](const std::string&) {});
  }

  // A VM put in place at once with its config and devices.
  void put_vm(const std::string& status, const json& config, const json& devices = json::object()) {
    // The project is created only when absent, so this can also be called once something else has
    // made it.
    if (sim_.request("GET", "/1.0/projects/kyv-system").status == 404) sim_.create_project("kyv-system");
    const auto r = sim_.request("POST", "/sim/instances",
                                json{{"name", "vm-acme"}, {"project", "kyv-system"}, {"type", "virtual-machine"},
                                     {"status", status}, {"config", config}, {"devices", devices}}
                                    .dump());
    ASSERT_LT(r.status, 400) << r.body;
  }

  // Gives the message of a refused or failed boot, or "" when it succeeds. A test that has to
  // reach the deadline passes a fake clock and so does not wait for real.
  std::string boot_error(const prov::Provision& r, kyv_core::clock::Clock& clock = kyv_core::clock::system()) {
    try {
      vm::boot(c_, OrgId::parse("acme"), vm::VmSize{}, r, limits_, clock);
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }

  // Compares whole lines, so a changed ending fails as well.
  static bool has_line(const prov::Provision& r, const std::string& line) {
    const auto log = r.view().log;
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  kyv_test::Sim sim_;
  kyv_core::client::Client c_;
  vm::Limits limits_;
};

TEST_F(VmOnHost, BootCreatesStartsWaitsForTheAgentAndPinsTheAddress) {
  // The guest agent is late for its first two calls.
  sim_.add_fault({{"kind", "agent_delay"}, {"path", "/1.0/instances/vm-acme/exec"}, {"times", 2}});
  const auto r = run();
  // None of the three sizes is a default, so finding them on the instance shows that they were
  // passed on.
  const auto booted = vm::boot(c_, OrgId::parse("acme"), vm::VmSize{3, "2GiB", "12GiB"}, r, limits_);

  const json project = sim_.get("/1.0/projects/kyv-system");
  EXPECT_EQ(project["description"], "kyv system services (not an org)");
  EXPECT_EQ(project["config"]["features.profiles"], "true");
  // With networks not kept per project, instances in kyv-system use those of the default project.
  // That is how the VM can attach to incusbr0.
  EXPECT_EQ(project["config"]["features.networks"], "false");
  const json inst = sim_.get("/1.0/instances/vm-acme?project=kyv-system");
  EXPECT_EQ(inst["type"], "virtual-machine");
  EXPECT_EQ(inst["status"], "Running");
  EXPECT_EQ(inst["config"]["user.kyv.dedicated-vm"], "acme");
  EXPECT_EQ(inst["config"]["limits.cpu"], "3");
  EXPECT_EQ(inst["devices"]["root"]["size"], "12GiB");

  // The bridge's own address is what may reach the agent; the VM's one is
  // in its subnet and now fixed on its NIC and in dnsmasq's host entry.
  EXPECT_EQ(booted.bridge, "10.122.0.1");
  EXPECT_EQ(booted.address.rfind("10.122.0.", 0), 0u) << booted.address;
  EXPECT_EQ(inst["devices"]["eth0"]["ipv4.address"], booted.address);
  // dnsmasq's static entries lie in one file per NIC, named project_instance.device.
  const std::string hosts_dir = sim_.get("/sim/dnsmasq/incusbr0")["dir"].get<std::string>() + "/dnsmasq.hosts";
  EXPECT_NE(slurp(std::filesystem::path(hosts_dir) / "kyv-system_vm-acme.eth0").find("," + booted.address + ","),
            std::string::npos);

  for (const char* line : {"creating VM vm-acme in project kyv-system: 3 CPUs, 2GiB memory, 12GiB disk on default, "
                           "network incusbr0",
                           "starting VM vm-acme", "waiting for the VM's agent and an address"}) {
    EXPECT_TRUE(has_line(r, line)) << line;
  }
  EXPECT_TRUE(has_line(r, "VM vm-acme is up at " + booted.address));
  // When boot() returns, the second step is finished and the third already running, so the work
  // that follows is shown under the right step.
  const auto steps = r.view().steps;
  EXPECT_EQ(steps[0].id, "support");
  EXPECT_EQ(prov::step_state_text(steps[1].state), std::string("done"));
  EXPECT_EQ(prov::step_state_text(steps[2].state), std::string("running"));

  // Again: the VM and the project are adopted, nothing is created or
  // started, and the address stays.
  sim_.clear_log();
  const auto again = run();
  // The size asked for is now the default and not 3 CPUs. The existing VM is still taken as it is,
  // and the absent PATCH below shows that it is not resized.
  EXPECT_EQ(vm::boot(c_, OrgId::parse("acme"), vm::VmSize{}, again, limits_).address, booted.address);
  EXPECT_TRUE(sim_.requests("POST", "/1.0/projects").empty());
  // The question mark limits the match to creating instances. Calls below /1.0/instances/vm-acme/,
  // such as exec to probe the agent, are expected on a second boot too.
  EXPECT_TRUE(sim_.requests("POST", "/1.0/instances?").empty());
  EXPECT_TRUE(sim_.requests("PUT", "/1.0/instances/vm-acme/state").empty());
  EXPECT_TRUE(sim_.requests("PATCH", "/1.0/instances/vm-acme").empty());
  EXPECT_TRUE(has_line(again, "VM vm-acme exists (Running)"));
}

TEST_F(VmOnHost, BootRefusesAnInstanceThatIsNotTheOrgsAndWaitsForAnAddressUntilItsDeadline) {
  // Unmarked, then marked for another org: refused, and never started.
  put_vm("Stopped", json::object());
  // The first round keeps the instance as it was put there, without a mark, and the second gives
  // it that of another org. Both must end in the same refusal, so a matching name alone is never
  // enough.
  for (const json& config : {json::object(), json{{"user.kyv.dedicated-vm", "beta"}}}) {
    if (!config.empty()) {
      ASSERT_LT(sim_.request("PATCH", "/1.0/instances/vm-acme?project=kyv-system", json{{"config", config}}.dump())
                    .status,
                400);
    }
    // Clears the PATCH just sent by the test itself, so the log holds only what boot() does.
    sim_.clear_log();
    EXPECT_EQ(boot_error(run()),
              "instance vm-acme in project kyv-system is not org acme's dedicated VM")
        << config;
    // Starting an instance is a PUT on its state, so an empty list shows that the stranger's VM
    // was not started.
    EXPECT_TRUE(sim_.requests("PUT").empty()) << config;
    EXPECT_TRUE(sim_.requests("POST", "/1.0/instances").empty()) << config;
    EXPECT_EQ(sim_.get("/1.0/instances/vm-acme?project=kyv-system")["status"], "Stopped");
  }

  // Marked for acme but without a NIC: adopted and started, its agent
  // answers, but it never gets an address.
  ASSERT_LT(sim_.request("PATCH", "/1.0/instances/vm-acme?project=kyv-system",
                         json{{"config", {{"user.kyv.dedicated-vm", "acme"}}}}.dump())
                .status,
            400);
  // Sleeping on this clock takes no real time, so the whole deadline passes at once.
  kyv_core::clock::FakeClock clock;
  limits_.boot = std::chrono::seconds(6);
  // A pause of 2 s against a deadline of 6 s gives three sleeps, which add up to the 6 s checked
  // below.
  limits_.pause = std::chrono::seconds(2);
  const auto r = run();
  // The error names what was still lacking at the deadline. The agent had answered by then, so it
  // speaks of the address and adds the likely cause, a firewall that blocks the bridge.
  EXPECT_EQ(boot_error(r, clock),
            "boot VM vm-acme failed: no IPv4 address yet on incusbr0 (behind a default-deny firewall such as ufw, run "
            "`sudo kyv host setup`: it lets incusbr0 through)");
  EXPECT_EQ(clock.slept(), std::chrono::seconds(6));
  EXPECT_TRUE(has_line(r, "starting VM vm-acme"));
}

TEST_F(VmOnHost, InstallUploadsTheBinaryAndRunsTheScriptAsRoot) {
  put_vm("Running", {{"user.kyv.dedicated-vm", "acme"}});
  // Five bytes over 3 MiB, so the size is no round number of blocks, and the log line has to round
  // it down to 3 MiB.
  const std::string binary = std::string(3 * 1048576 + 5, 'k');
  // Each line checks one thing: the digest that the upload arrived whole, the next the environment
  // and user. The rest are forms of output: a blank line is dropped, a carriage return is cut off,
  // and text without a final newline is not logged.
  const std::string script =
      "set -e\n"
      "sha256sum /root/kyv-agent.upload | cut -c1-12\n"
      "echo \"front $DEBIAN_FRONTEND as $(id -u)\"\n"
      "echo '   '\n"
      "printf 'with a carriage return\\r\\n'\n"
      "echo 'incus 6.0.3'\n"
      "printf 'no newline'\n";
  const auto r = run();
  // The result is the last complete line the script printed. The unterminated "no newline" after
  // it does not count, so a script must end its answer with a newline.
  EXPECT_EQ(vm::install(c_, OrgId::parse("acme"), binary, script, "/root/kyv-agent.upload", r, limits_),
            "incus 6.0.3");
  const auto uploaded = sim_.rootfs("vm-acme", "kyv-system") / "root/kyv-agent.upload";
  EXPECT_EQ(slurp(uploaded), binary);
  struct stat st {};
  ASSERT_EQ(::stat(uploaded.c_str(), &st), 0);
  // Only root may read or run the uploaded binary.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::vector<std::string> want = {"copying kyv into the VM (3 MiB)",
                                         "installing incus, kyv, the agent's unit and the firewall (a few minutes)",
                                         kyv_server::servers::bootstrap::sha256_hex(binary).substr(0, 12),
                                         "front noninteractive as 0",
                                         "with a carriage return",
                                         "incus 6.0.3"};
  // The whole log is compared, so an extra blank line or the unterminated text would fail here.
  EXPECT_EQ(r.view().log, want);

  const auto failed = run();
  try {
    // Standard error's lines count as the script's too.
    vm::install(c_, OrgId::parse("acme"), "kyv", "echo first >&2\necho 'apt is locked' >&2\nexit 3\n",
                "/root/kyv-agent.upload", failed, limits_);
    ADD_FAILURE() << "installed";
  } catch (const Error& e) {
    // The last line of output is taken as the reason and put after the exit status, so the message
    // says more than the bare number.
    EXPECT_EQ(e.message(), "install the agent in VM vm-acme failed: exit 3: apt is locked");
  }
  const auto log = failed.view().log;
  // Both lines went to standard error and still appear in the log, in the order they were written.
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), (std::vector<std::string>{"first", "apt is locked"}));
}

// Adding a VM server: a name held by something else boots nothing, and a
// recorded VM of the org that answers comes back as it was.
TEST(VmServers, AddVmRefusesOtherServersAndKeepsAnAnsweringVm) {
  kyv_test::Sim sim;
  kyv_core::client::Client c;
  c.socket = sim.socket();
  kyv_test::TempDir root;
  auto fleet = kyv_server::servers::Servers::open(root.path());
  auto run = [] {
    return prov::Provision::make("vm-acme", prov::Kind::Vm, "acme", nullptr, prov::system_now,
                                 [](const std::string&) {});
  };
  // Returns the refusal's message, or "" if the server was added, which then fails the comparison
  // with the expected text.
  auto add_error = [&](const prov::Provision& r) {
    try {
      fleet->add_vm(c, OrgId::parse("acme"), vm::VmSize{}, false, r);
    } catch (const Error& e) {
      return e.message();
    }
    return std::string();
  };
  kyv_server::servers::ServerRecord r;
  r.name = "vm-acme";
  r.address = "127.0.0.1";
  // A record with an SSH target and no VM part is an ordinary server that happens to bear the
  // name.
  r.ssh = "root@box";
  r.fingerprint = std::string(64, '0');
  fleet->add_record(r);
  EXPECT_EQ(add_error(run()), "server vm-acme (not org acme's dedicated VM) already exists");
  r.ssh.clear();
  // Now it is a dedicated VM, but of org beta. The name and the presence of a VM part are not
  // enough, the org has to match as well.
  r.vm = kyv_server::servers::store::VmRecord{OrgId::parse("beta"), "kyv-system", "vm-acme", 2, "4GiB", "40GiB"};
  fleet->add_record(r);
  EXPECT_EQ(add_error(run()), "server vm-acme (not org acme's dedicated VM) already exists");
  // Both refusals come from the records alone: not one request reached Incus, so nothing was
  // created before the conflict was noticed.
  EXPECT_TRUE(sim.log().empty());

  // The certificate comes from the fleet's own CA and is issued for this server's name and
  // address, so the fleet can verify the connection as it would a real agent's. Every request gets
  // the same answer with a version.
  kyv_test::RawTlsServer agent(fleet->ca().cert_pem(), fleet->ca().issue_server("vm-acme", "127.0.0.1"),
                               [](const std::string&) {
                                 return std::optional<std::string>(kyv_test::http_answer(200, R"({"kyv":"1.8.0"})"));
                               });
  // The port is known only once the listener exists, so the record is completed and stored again
  // here.
  r.port = agent.port();
  r.added_at = 1700000000;
  r.vm->org = OrgId::parse("acme");
  fleet->add_record(r);
  const auto up = run();
  // The returned record equals the stored one in full, including added_at. A VM set up anew would
  // carry a different time.
  EXPECT_EQ(fleet->add_vm(c, OrgId::parse("acme"), vm::VmSize{}, false, up), r);
  EXPECT_EQ(up.view().log, std::vector<std::string>{"server vm-acme is up already"});
  // The agent's answer is enough: an answering VM is kept without asking Incus about it.
  EXPECT_TRUE(sim.log().empty());
  EXPECT_EQ(fleet->record("vm-acme"), r);
}

}  // namespace
