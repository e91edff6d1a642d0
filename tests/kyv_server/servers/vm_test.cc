// Dedicated VMs: placements, sizes and their limits, whether a host runs
// VMs, the bridge a VM gets, its create body, and deleting only marked VMs.
#include "kyv_server/servers/vm.h"

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "support/sim.h"

namespace {

namespace vm = kyv_server::servers::vm;
using kyv_core::error::Error;
using nlohmann::json;

std::string placement_text(const json& args) {
  try {
    const auto p = vm::placement(args);
    if (std::holds_alternative<vm::Local>(p)) return "local";
    if (const auto* s = std::get_if<vm::Server>(&p)) return "server " + s->name;
    return "vm " + std::get<vm::VmSize>(p).to_json().dump();
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(VmSizes, ParseBytes) {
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
  const std::string form =
      R"(placement: "local", {"server": NAME} or {"vm": {"cpus", "memory", "disk"}} ()";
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
  auto server = [](const char* drivers) { return json{{"environment", {{"driver", drivers}}}}; };
  EXPECT_EQ(vm::support_reason(server("lxc | qemu"), true), std::nullopt);
  EXPECT_EQ(vm::support_reason(server("lxc"), true), "incus on this host runs no VMs (its drivers: lxc)");
  EXPECT_EQ(vm::support_reason(server("lxc"), false),
            "incus on this host runs no VMs (its drivers: lxc); there is no /dev/kvm, as on cloud VMs without nested "
            "virtualization");
  EXPECT_EQ(vm::support_reason(server("qemu"), false),
            "this host has no /dev/kvm (a cloud VM without nested virtualization?)");
  EXPECT_EQ(vm::support_reason(json::object(), true), "incus on this host runs no VMs (its drivers: unknown)");

  // The simulator runs both drivers; the answer turns on this machine's kvm.
  kyv_test::Sim sim;
  kyv_core::client::Client c;
  c.socket = sim.socket();
  const bool kvm = ::access("/dev/kvm", F_OK) == 0;
  EXPECT_EQ(vm::support(c), kvm ? std::nullopt
                                : std::optional<std::string>(
                                      "this host has no /dev/kvm (a cloud VM without nested virtualization?)"));

  auto net = [](const char* name, bool managed, const char* type = "bridge") {
    return json{{"name", name}, {"managed", managed}, {"type", type}};
  };
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array({net("kyvbr-a", true), net("br0", true)}), "br0"},
      {json::array({net("kyvbr-a", true), net("br0", true), net("incusbr0", true)}), "incusbr0"},
      {json::array({net("lan", false), net("eth0", true, "physical")}), ""},
      {json::array({net("kyvbr-a", true)}), ""},
  };
  for (const auto& [nets, want] : cases) {
    const auto got = vm::choose_bridge(nets);
    EXPECT_EQ(got ? (*got)["name"].get<std::string>() : "", want) << nets;
  }

  const json body = vm::instance_body("acme", vm::VmSize{4, "8GiB", "60GiB"}, "default", "incusbr0");
  EXPECT_EQ(body["name"], "vm-acme");
  EXPECT_EQ(body["type"], "virtual-machine");
  EXPECT_EQ(body["config"], (json{{"limits.cpu", "4"},
                                  {"limits.memory", "8GiB"},
                                  {"user.kyv.dedicated-vm", "acme"},
                                  {"user.kyv.server", "vm-acme"},
                                  {"user.owner", "kyv"}}));
  EXPECT_EQ(body["devices"]["root"], (json{{"type", "disk"}, {"path", "/"}, {"pool", "default"}, {"size", "60GiB"}}));
  EXPECT_EQ(body["devices"]["eth0"], (json{{"type", "nic"}, {"name", "eth0"}, {"network", "incusbr0"}}));
  EXPECT_EQ(body["source"]["alias"], "ubuntu/24.04");
  EXPECT_EQ(body["profiles"], json::array({"default"}));
}

TEST(VmHost, AddressOfTheNicWithTheInstancesMac) {
  const json instance{{"config", {{"volatile.eth0.hwaddr", "00:16:3E:AA:BB:CC"}}}};
  auto state = [](json nics) { return json{{"network", std::move(nics)}}; };
  const json lo{{"hwaddr", ""}, {"addresses", {{{"family", "inet"}, {"scope", "local"}, {"address", "127.0.0.1"}}}}};
  const json link_local{{"hwaddr", "00:16:3e:aa:bb:cc"},
                        {"addresses", {{{"family", "inet6"}, {"scope", "link"}, {"address", "fe80::1"}}}}};
  const json other{{"hwaddr", "00:16:3e:00:00:01"},
                   {"addresses", {{{"family", "inet"}, {"scope", "global"}, {"address", "10.9.9.9"}}}}};
  const json ours{{"hwaddr", "00:16:3e:aa:bb:cc"},
                  {"addresses",
                   {{{"family", "inet6"}, {"scope", "global"}, {"address", "fd00::5"}},
                    {{"family", "inet"}, {"scope", "global"}, {"address", "10.120.0.5"}}}}};
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {state({{"lo", lo}, {"enp5s0", link_local}}), std::nullopt},
      {state({{"docker0", other}, {"enp5s0", ours}}), "10.120.0.5"},
      {state({{"docker0", other}}), std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& [st, want] : cases) EXPECT_EQ(vm::nic_address(instance, st), want) << st;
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
  EXPECT_EQ(sim.get("/1.0/instances/vm-acme")["devices"]["eth0"]["network"], "incusbr0");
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
  vm::delete_(c, "kyv-system", "vm-gone");
  ASSERT_LT(sim.request("POST", "/1.0/projects", json{{"name", "kyv-system"}}.dump()).status, 400);
  vm::delete_(c, "kyv-system", "vm-gone");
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
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "instance vm-other in kyv-system is not a dedicated VM; not deleting it");
  }
  vm::delete_(c, "kyv-system", "vm-acme");
  EXPECT_EQ(sim.request("GET", "/1.0/instances/vm-acme?project=kyv-system").status, 404);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/vm-other?project=kyv-system").status, 200);
}

}  // namespace
