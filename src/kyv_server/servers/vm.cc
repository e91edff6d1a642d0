/*
 * Turns tool arguments into a placement and drives incus over its REST API to create, start,
 * reach, provision and remove one virtual machine per org. Sizes are parsed and defaulted before
 * the host is contacted, so boot receives a VmSize that is already settled. boot has to finish
 * before install, because install finds the instance by the same "vm-" plus org name and talks to
 * its guest agent. The kMark config key written at creation is what boot and delete_ later check
 * before they touch an instance. No state is kept between calls; what exists is read from incus
 * each time, so boot can be repeated.
 */
#include "kyv_server/servers/vm.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/text.h"

namespace kyv_server::servers::vm {

using kyv_core::error::Error;
using nlohmann::json;

namespace {

// Blank input needs its own return: with no first character found, substr would be given npos as
// its start and throw.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Puts the accepted forms before the particular reason. The doubled braces are fmt escapes and
// print as single ones.
Error placement_error(const std::string& why) {
  return Error::invalid(fmt::format(
      "placement: \"local\", {{\"server\": NAME}} or {{\"vm\": {{\"cpus\", \"memory\", \"disk\"}}}} ({})", why));
}

// Returns the trimmed text rather than the byte count, since instance_body hands incus the size as
// written. The minimum is compared in bytes, so with min_gib 2, "2GiB" (2147483648) passes and
// "2GB" (2000000000) is refused.
std::string check_size(const std::optional<std::string>& given, const char* fallback, const char* key,
                       std::uint64_t min_gib) {
  const std::string text = given ? trim(*given) : std::string(fallback);
  const auto bytes = parse_bytes(text);
  if (!bytes) {
    throw Error::invalid(fmt::format("VM {} {}: a size such as 4GiB or 40GiB", key, kyv_core::text::quote(text)));
  }
  if (*bytes < min_gib * 1073741824ULL) {
    throw Error::invalid(fmt::format("VM {} {}: at least {} GiB", key, kyv_core::text::quote(text), min_gib));
  }
  return text;
}

}  // namespace

// Reads digits followed directly by one unit, matched exactly and with case. "4GiB" gives n = 4
// and the unit "GiB", so 4294967296. "4 GiB", "1.5GiB" and "4gib" leave a rest that matches no
// unit and give nothing.
std::optional<std::uint64_t> parse_bytes(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const auto d = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161 a next digit of 5 still fits 64 bits, while 6 makes the bound
    // 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
    ++i;
  }
  // Without a digit, "" or "GiB" would otherwise read as zero bytes.
  if (i == 0) return std::nullopt;
  static const std::vector<std::pair<std::string_view, std::uint64_t>> units = {
      {"", 1},
      {"B", 1},
      {"kB", 1000ULL},
      {"MB", 1000000ULL},
      {"GB", 1000000000ULL},
      {"TB", 1000000000000ULL},
      {"KiB", 1024ULL},
      {"MiB", 1048576ULL},
      {"GiB", 1073741824ULL},
      {"TiB", 1099511627776ULL},
  };
  const std::string_view unit = text.substr(i);
  for (const auto& [name, factor] : units) {
    if (unit != name) continue;
    // The zero test keeps the division defined, and "0GiB" is simply 0. "16777216TiB" would be
    // exactly 2^64: the quotient is 2^40 - 1, the factor 2^40 is larger, so it is refused.
    if (n != 0 && factor > UINT64_MAX / n) return std::nullopt;
    return n * factor;
  }
  return std::nullopt;
}

// Checks only keys and types; ranges wait for resolve. Keys that are absent stay empty so that
// resolve can tell them from given ones, and an explicit null is a type error.
VmOptions VmOptions::from_json(const json& j) {
  if (!j.is_object()) throw placement_error("invalid type: expected a map");
  VmOptions o;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "cpus") {
      // A json number may be stored signed even when it is not negative, so both storage kinds are
      // accepted. A negative value stops here, before get<std::uint64_t> could wrap it to a huge
      // count. A float such as 2.0 is refused.
      const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
      if (!whole || it->get<std::uint64_t>() > UINT32_MAX) {
        throw placement_error("invalid type for `cpus`: expected u32");
      }
      o.cpus = it->get<std::uint64_t>();
    } else if (it.key() == "memory" || it.key() == "disk") {
      if (!it->is_string()) throw placement_error(fmt::format("invalid type for `{}`: expected a string", it.key()));
      (it.key() == "memory" ? o.memory : o.disk) = it->get<std::string>();
    } else {
      throw placement_error(fmt::format("unknown field `{}`, expected one of `cpus`, `memory`, `disk`", it.key()));
    }
  }
  return o;
}

// Fills in 2 CPUs, 4GiB and 40GiB where nothing was given and holds the values to 1 to 256 CPUs,
// at least 2 GiB of memory and at least 10 GiB of disk. The range check comes before the cast,
// which therefore loses nothing.
VmSize VmOptions::resolve() const {
  VmSize s;
  const std::uint64_t c = cpus.value_or(2);
  if (c < 1 || c > 256) throw Error::invalid(fmt::format("VM cpus {}: between 1 and {}", c, 256));
  s.cpus = static_cast<std::uint32_t>(c);
  s.memory = check_size(memory, "4GiB", "memory", 2);
  s.disk = check_size(disk, "40GiB", "disk", 10);
  return s;
}

// Accepts either a "placement" or a plain "server" name. A null placement counts as absent, and
// with neither key the answer is Local. The server name "local" means Local in both forms, so
// callers never get a Server by that name.
Placement placement(const json& args) {
  if (!args.is_object()) return Local{};
  std::optional<std::string> server;
  if (auto it = args.find("server"); it != args.end() && it->is_string()) server = it->get<std::string>();
  auto p = args.find("placement");
  if (p == args.end() || p->is_null()) {
    if (!server || *server == "local") return Local{};
    return Server{*server};
  }
  // The placement's own form first: a bad one is named before a conflict.
  std::string variant;
  // Stays null for the string form, so "local" and {"local": null} both pass the unit check below.
  json value;
  if (p->is_string()) {
    variant = p->get<std::string>();
    if (variant != "local") {
      // A bare "server" or "vm" is a known name without its payload, so it gets a different
      // message from an unknown name.
      throw placement_error(variant == "server" || variant == "vm"
                                ? fmt::format("invalid type: unit variant, expected {} variant",
                                              variant == "vm" ? "struct" : "newtype")
                                : fmt::format("unknown variant `{}`, expected one of `local`, `server`, `vm`", variant));
    }
  } else if (p->is_object()) {
    // Must come before begin() is read, since an empty object has no first entry.
    if (p->size() != 1) throw placement_error("expected a map with exactly one key");
    variant = p->begin().key();
    value = p->begin().value();
    if (variant != "local" && variant != "server" && variant != "vm") {
      throw placement_error(fmt::format("unknown variant `{}`, expected one of `local`, `server`, `vm`", variant));
    }
  } else {
    throw placement_error("invalid type: expected string or map");
  }
  // Stays empty for "vm", which returns through options instead; the final dereference is reached
  // only by the local and server variants, which have set it.
  std::optional<Placement> out;
  if (variant == "local") {
    if (!value.is_null()) throw placement_error("invalid type: expected unit");
    out = Local{};
  } else if (variant == "server") {
    if (!value.is_string()) throw placement_error("invalid type: expected a string");
    const std::string name = value.get<std::string>();
    out = name == "local" ? Placement(Local{}) : Placement(Server{name});
  }
  std::optional<VmOptions> options;
  // {"vm": null} is treated like {"vm": {}}: a VM with every default.
  if (variant == "vm") options = VmOptions::from_json(value.is_null() ? json::object() : value);
  // Sits between the type checks and resolve, so a server given along with {"vm": {"cpus": 0}} is
  // reported as the conflict, not as a bad CPU count.
  if (server) throw Error::invalid("give placement or server, not both");
  if (options) return options->resolve();
  return *out;
}

// Looks for qemu among the drivers in environment.driver, a list separated by bars. A record
// without that string leaves the list empty and is reported as "unknown".
std::optional<std::string> support_reason(const json& server, bool kvm) {
  std::string drivers;
  if (server.is_object()) {
    auto env = server.find("environment");
    if (env != server.end() && env->is_object()) {
      auto d = env->find("driver");
      if (d != env->end() && d->is_string()) drivers = d->get<std::string>();
    }
  }
  // For "lxc | qemu" the first piece is "lxc ", start moves to 5, and " qemu" is trimmed to a
  // match. The <= lets an empty string go round once; the last piece sets start past the end,
  // which ends the loop.
  std::size_t start = 0;
  while (start <= drivers.size()) {
    std::size_t bar = drivers.find('|', start);
    if (bar == std::string::npos) bar = drivers.size();
    if (trim(std::string_view(drivers).substr(start, bar - start)) == "qemu") {
      if (kvm) return std::nullopt;
      return std::string("this host has no /dev/kvm (a cloud VM without nested virtualization?)");
    }
    start = bar + 1;
  }
  return fmt::format("incus on this host runs no VMs (its drivers: {}){}", drivers.empty() ? "unknown" : drivers,
                     kvm ? "" : "; there is no /dev/kvm, as on cloud VMs without nested virtualization");
}

// A failed read of the server record becomes the reason itself instead of an exception. The
// /dev/kvm test looks at this process's own filesystem, so the answer fits an incus running on the
// same host.
std::optional<std::string> support(const kyv_core::client::Client& incus) {
  json server;
  try {
    server = incus.get("/1.0");
  } catch (const Error& e) {
    return e.message();
  }
  struct stat st {};
  return support_reason(server, ::stat("/dev/kvm", &st) == 0);
}

std::vector<json> bridges(const json& networks) {
  std::vector<json> out;
  if (!networks.is_array()) return out;
  for (const auto& n : networks) {
    if (!n.is_object()) continue;
    const bool managed = n.value("managed", false) == true;
    const std::string type = n.contains("type") && n["type"].is_string() ? n["type"].get<std::string>() : "";
    const std::string name = n.contains("name") && n["name"].is_string() ? n["name"].get<std::string>() : "";
    // rfind with position 0 is a prefix test: "kyvbr1" is left out, while a name that merely
    // contains "kyvbr" further on is kept.
    if (managed && type == "bridge" && name.rfind("kyvbr", 0) != 0) out.push_back(n);
  }
  return out;
}

// Prefers incusbr0 wherever it stands in the list and otherwise takes the first candidate, so the
// order of the input matters only without it.
std::optional<json> choose_bridge(const json& networks) {
  const auto all = bridges(networks);
  if (all.empty()) return std::nullopt;
  for (const auto& b : all) {
    if (b["name"] == "incusbr0") return b;
  }
  return all.front();
}

// The device name eth0 is relied on elsewhere: nic_address looks up volatile.eth0.hwaddr and pin
// patches devices.eth0. The kMark value is what boot compares on a later run; without it boot
// would refuse the VM it had created. The CPU count is sent as text because incus config values
// are strings.
json instance_body(const std::string& org, const VmSize& size, const std::string& pool, const std::string& bridge) {
  const std::string name = "vm-" + org;
  return json{
      {"name", name},
      {"type", "virtual-machine"},
      {"description", fmt::format("kyv: dedicated VM for org {}", org)},
      {"source", kyv_core::plan::ImageSource::parse("images:ubuntu/24.04").to_api(std::nullopt)},
      {"config",
       {{"limits.cpu", std::to_string(size.cpus)},
        {"limits.memory", size.memory},
        {kMark, org},
        {"user.kyv.server", name},
        {"user.owner", "kyv"}}},
      {"devices",
       {{"root", {{"type", "disk"}, {"path", "/"}, {"pool", pool}, {"size", size.disk}}},
        {"eth0", {{"type", "nic"}, {"name", "eth0"}, {"network", bridge}}}}},
      {"profiles", json::array({"default"})},
  };
}

// Matches by MAC because the guest may give the interface another name than the device's eth0.
// Missing or mistyped parts on the way yield nothing, which boot takes as "not yet" and tries
// again.
std::optional<std::string> nic_address(const json& instance, const json& state) {
  if (!instance.is_object() || !state.is_object()) return std::nullopt;
  auto config = instance.find("config");
  if (config == instance.end() || !config->is_object()) return std::nullopt;
  auto hw = config->find("volatile.eth0.hwaddr");
  if (hw == config->end() || !hw->is_string()) return std::nullopt;
  // The two sides may write the hex digits in different case. The unsigned char cast is needed
  // because tolower is undefined for negative values.
  auto lower = [](std::string v) {
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  };
  const std::string mac = lower(hw->get<std::string>());
  auto network = state.find("network");
  if (network == state.end() || !network->is_object()) return std::nullopt;
  for (auto nic = network->begin(); nic != network->end(); ++nic) {
    if (!nic->is_object()) continue;
    auto h = nic->find("hwaddr");
    if (h == nic->end() || !h->is_string() || lower(h->get<std::string>()) != mac) continue;
    auto addrs = nic->find("addresses");
    if (addrs == nic->end() || !addrs->is_array()) continue;
    for (const auto& a : *addrs) {
      // Skips IPv6 and link-local entries, which a NIC can list before its DHCP lease arrives.
      if (a.is_object() && a.value("family", "") == "inet" && a.value("scope", "") == "global" && a.contains("address") &&
          a["address"].is_string()) {
        return a["address"].get<std::string>();
      }
    }
  }
  return std::nullopt;
}

// The MAC is in the instance record and the live addresses are in its state, hence two reads. An
// Error from either goes to the caller.
std::optional<std::string> address(const kyv_core::client::Client& incus, const std::string& path) {
  return nic_address(incus.get(path), incus.get(path + "/state"));
}

void pin(const kyv_core::client::Client& incus, const std::string& path, const std::string& addr,
         const provision::Provision& run) {
  try {
    const json instance = incus.get(path);
    json eth0 = json::object();
    // Starts from the NIC's present settings so that its type, name and network are sent back
    // together with the address.
    if (instance.contains("devices") && instance["devices"].is_object() && instance["devices"].contains("eth0") &&
        instance["devices"]["eth0"].is_object()) {
      eth0 = instance["devices"]["eth0"];
    }
    // Already pinned to this address, so a repeated boot sends no change.
    if (eth0.contains("ipv4.address") && eth0["ipv4.address"] == addr) return;
    eth0["ipv4.address"] = addr;
    const json body{{"devices", {{"eth0", eth0}}}};
    incus.mutate("PATCH", path, &body, "pin the VM's address", std::chrono::seconds(60));
  } catch (const Error& e) {
    run.log(fmt::format("could not pin {} on the VM's NIC ({}); it keeps its DHCP lease", addr, e.message()));
  }
}

namespace {

// With features.networks off, instances here use the default project's networks, which is why boot
// can choose the bridge there and name it in a VM of this project. Profiles are the project's own,
// so instance_body spells out the root disk and NIC itself.
json project_body() {
  return {{"name", kProject},
          {"description", "kyv system services (not an org)"},
          {"config",
           {{"features.images", "false"},
            {"features.networks", "false"},
            {"features.profiles", "true"},
            {"features.storage.volumes", "true"}}}};
}

// Gives "" for an absent key, another type or a non-object, so callers can compare without
// handling json type exceptions.
std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Creates the project only if the lookup finds none, whether that shows as an empty result, null
// or a not-found error. A project that exists is taken as it is; its config is not compared.
void ensure_project(const kyv_core::client::Client& host) {
  std::optional<json> got;
  try {
    got = host.get_opt(fmt::format("/1.0/projects/{}", kProject));
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
  }
  if (got && !got->is_null()) return;
  const json body = project_body();
  try {
    host.mutate("POST", "/1.0/projects", &body, fmt::format("create project {}", kProject), host.op_timeout);
  } catch (const Error& e) {
    // Another run made it between the look and the create.
    if (!e.is_conflict()) throw;
  }
}

}  // namespace

// Checks that can fail without side effects come first: host support before the project is made,
// the bridge and its address before the VM is. The size is used only when creating, so an existing
// VM keeps the one it has.
Booted boot(const kyv_core::client::Client& incus, const OrgId& org, const VmSize& size,
            const provision::Provision& run, const Limits& limits, kyv_core::clock::Clock& clock) {
  const std::string name = "vm-" + org.str();
  const std::string path = "/1.0/instances/" + kyv_core::client::encode_query(name);
  // Networks and projects are handled through the default project, the instance itself through
  // kProject.
  const auto host = incus.in_project("default");
  const auto system = incus.in_project(kProject);

  run.step("support");
  if (auto reason = support(host)) throw Error::invalid(fmt::format("dedicated VM: {}", *reason));

  run.step("vm");
  ensure_project(host);
  const json networks = host.get("/1.0/networks?recursion=1");
  const auto chosen = choose_bridge(networks);
  if (!chosen) throw Error::invalid("no managed bridge on this host for a dedicated VM");
  const std::string bridge = text_of(*chosen, "name");
  std::string bridge_ip = text_of(chosen->value("config", json::object()), "ipv4.address");
  // Cuts the prefix length, so "ADDR/24" becomes ADDR; text without a slash is kept whole.
  // inet_pton then refuses an empty value or a word in place of an address.
  bridge_ip = bridge_ip.substr(0, bridge_ip.find('/'));
  in_addr parsed{};
  if (::inet_pton(AF_INET, bridge_ip.c_str(), &parsed) != 1) {
    throw Error::invalid(fmt::format("bridge {} has no IPv4 address for the VM's agent to be reached on", bridge));
  }

  std::optional<json> existing;
  try {
    existing = system.get_opt(path);
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
  }
  if (existing && !existing->is_null()) {
    const json config = existing->is_object() ? existing->value("config", json::object()) : json::object();
    // An absent mark reads as "" and is refused like another org's, so an instance that merely has
    // the right name is not adopted.
    if (text_of(config, kMark) != org.str()) {
      throw Error::already_exists_message(
          fmt::format("instance {} in project {} is not org {}'s dedicated VM", name, kProject, org.str()));
    }
    run.log(fmt::format("VM {} exists ({})", name, text_of(*existing, "status")));
  } else {
    const std::string pool = kyv_core::sandbox::host_facts(system).pick_pool(std::nullopt);
    run.log(fmt::format("creating VM {} in project {}: {} CPUs, {} memory, {} disk on {}, network {}", name, kProject,
                        size.cpus, size.memory, size.disk, pool, bridge));
    const json body = instance_body(org.str(), size, pool, bridge);
    system.mutate("POST", "/1.0/instances", &body, fmt::format("create VM {}", name), limits.create);
  }
  // Read after both branches, so a new VM and a stopped existing one share the start request, and
  // one already running gets none.
  if (text_of(system.get(path + "/state"), "status") != "Running") {
    run.log(fmt::format("starting VM {}", name));
    const json start{{"action", "start"}, {"timeout", 60}};
    system.mutate("PUT", path + "/state", &start, fmt::format("start VM {}", name), limits.start);
  }

  run.step("boot");
  run.log("waiting for the VM's agent and an address");
  const auto vm = kyv_core::sandbox::Sandbox::get(system, name);
  // Counted from here, so the time spent creating and starting does not shorten the wait for the
  // agent.
  const auto deadline = clock.now() + limits.boot;
  std::string why;
  std::optional<std::string> addr;
  // A pass succeeds only when the agent runs /bin/true with exit code 0 and an address is then
  // found. why keeps the latest obstacle and becomes the cause in the timeout error.
  for (;;) {
    bool answered = false;
    try {
      kyv_core::exec::ExecOptions o;
      // Bounds a single probe, so one hanging exec cannot use up the whole wait: 20 seconds
      // against 600 by default.
      o.timeout = limits.probe;
      const auto out = vm.exec_with(std::vector<std::string>{"/bin/true"}, o);
      answered = out.exit_code == 0;
      if (!answered) why = "the guest agent answered with an error";
    } catch (const Error& e) {
      // Errors are expected while the guest is still starting, so they are noted and tried again.
      // The address lookup below is outside this try, and an Error from it ends the boot.
      why = e.message();
    }
    if (answered) {
      addr = address(system, path);
      if (addr) break;
      why = fmt::format(
          "no IPv4 address yet on {} (behind a default-deny firewall such as ufw, run `sudo kyv host setup`: it "
          "lets {} through)",
          bridge, bridge);
    }
    // Tested after the attempt, so even a zero limit gets one probe, and a pass begun just before
    // the deadline still runs to its end.
    if (clock.now() >= deadline) throw Error(kyv_core::error::OperationFailed{fmt::format("boot VM {}", name), why});
    clock.sleep_for(limits.pause);
  }
  pin(system, path, *addr, run);
  run.log(fmt::format("VM {} is up at {}", name, *addr));
  return {*addr, bridge_ip};
}

// Needs the running guest agent that boot waited for, both for the file and for the command. The
// script is fed to bash on stdin, and upload_path is not passed to it, so a script that uses the
// binary must already contain that path.
std::string install(const kyv_core::client::Client& incus, const OrgId& org, std::string_view binary,
                    const std::string& script, const std::string& upload_path, const provision::Provision& run,
                    const Limits& limits) {
  const std::string name = "vm-" + org.str();
  const auto system = incus.in_project(kProject);
  run.step("upload");
  run.log(fmt::format("copying kyv into the VM ({} MiB)", binary.size() / 1048576));
  {
    // The whole executable in one exchange, as an SSH upload is given.
    auto uploading = system;
    // Set on a copy, so the longer timeout covers this upload alone; max keeps a client timeout
    // that is already longer.
    uploading.request_timeout = std::max<kyv_core::client::Duration>(system.request_timeout, limits.upload);
    uploading.file_request(name, upload_path, binary, 0, 0, 0700, "file");
  }

  run.step("install");
  run.log("installing incus, kyv, the agent's unit and the firewall (a few minutes)");
  const auto vm = kyv_core::sandbox::Sandbox::get(system, name);
  kyv_core::exec::ExecOptions o;
  o.stdin = kyv_core::exec::ExecStdin::data(script);
  // The command does not go through a login shell, so PATH is given in full. The noninteractive
  // frontend keeps Debian packages from asking questions, as stdin is taken by the script.
  o.env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
           {"DEBIAN_FRONTEND", "noninteractive"}};
  o.timeout = limits.install;
  auto stream = vm.exec_stream(std::vector<std::string>{"bash", "-s"}, o);
  // Both streams into one line buffer, as they arrive.
  std::string pending;
  // Holds the latest non-blank line: the result on success and the cause in the error on failure.
  std::string last;
  while (auto event = stream.next_event()) {
    pending += event->bytes;
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // Decodes whole lines only, so a UTF-8 character split between two events is joined first.
      // With "ab" and then "c\nd", "abc" is logged and "d" waits in pending.
      std::string line = kyv_core::text::lossy_utf8(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      run.log(line);
      last = std::move(line);
    }
  }
  const std::int32_t code = stream.finish();
  if (code != 0) {
    throw Error(kyv_core::error::OperationFailed{fmt::format("install the agent in VM {}", name),
                                                 fmt::format("exit {}: {}", code, last)});
  }
  return last;
}

// Unlike boot, accepts a mark with any string value, since no org is passed to compare it with.
// The check comes before the stop, so a refused instance keeps running.
void delete_(const kyv_core::client::Client& incus, const std::string& project, const std::string& instance) {
  const auto c = incus.in_project(project);
  const std::string path = "/1.0/instances/" + kyv_core::client::encode_query(instance);
  std::optional<json> got;
  try {
    got = c.get_opt(path);
  } catch (const Error& e) {
    if (e.is_not_found()) return;
    throw;
  }
  if (!got || got->is_null()) return;
  const json config = got->value("config", json::object());
  if (!(config.contains(kMark) && config[kMark].is_string())) {
    throw Error::invalid(fmt::format("instance {} in {} is not a dedicated VM; not deleting it", instance, project));
  }
  try {
    const json stop{{"action", "stop"}, {"force", true}, {"timeout", -1}};
    // incus does not delete a running instance, so it is stopped first; one already stopped skips
    // the request.
    if (got->value("status", std::string()) != "Stopped") {
      c.mutate("PUT", path + "/state", &stop, fmt::format("stop VM {}", instance), c.op_timeout);
    }
    c.mutate("DELETE", path, nullptr, fmt::format("delete VM {}", instance), c.op_timeout);
  } catch (const Error& e) {
    // The instance may vanish between the lookup and either request, which counts as deleted.
    if (!e.is_not_found()) throw;
  }
}

}  // namespace kyv_server::servers::vm
