// Adding a server: the request's checks, the SSH bootstrap in a scratch
// directory of the fleet, and the registration once the new agent answers
// with the certificate just issued.
#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/upgrade.h"

namespace kyv_server::servers {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

constexpr std::uint64_t kCertSeconds = 34300800;
constexpr const char* kVmUpload = "/root/kyv-agent.upload";

std::uint64_t unix_now() { return provision::system_now(); }

}  // namespace

std::string Servers::check_add(const bootstrap::AddOptions& o) const {
  bootstrap::validate_name(o.name);
  const auto [user, host] = bootstrap::ssh_host(o.ssh);
  for (const auto& entry : o.allow_from) bootstrap::check_cidr(entry);
  const std::string address = o.address.value_or(host);
  bootstrap::check_address(address);
  if (o.version) bootstrap::check_version(*o.version);
  std::lock_guard lock(store_mu_);
  if (store_.servers.count(o.name)) throw Error::already_exists(fmt::format("server {}", o.name));
  return address;
}

ServerRecord Servers::add(const bootstrap::AddOptions& o, bool start_mirror, const provision::Provision& run,
                          const bootstrap::Limits& limits, kyv_core::clock::Clock& clock) {
  const std::string address = check_add(o);
  const pki::Pair pair = ca_.issue_server(o.name, address);
  const auto ssh = bootstrap::Ssh::make(o.ssh, o.ssh_port, o.key, (dir_ / "known_hosts").string());
  const fs::path scratch = dir_ / fmt::format("tmp-{}", o.name);
  std::error_code ec;
  fs::create_directories(scratch, ec);
  if (ec) {
    auto e = kyv_core::error::IoError::from_errno(ec.value());
    e.text = fmt::format("{}: {}", scratch.string(), e.text);
    throw Error::io(std::move(e));
  }
  std::string note;
  std::optional<Error> failure;
  try {
    note = bootstrap::run(o, ssh, ca_.cert_pem(), pair, scratch, run, limits);
  } catch (const Error& e) {
    failure = e;
  }
  fs::remove_all(scratch, ec);
  if (failure) throw *failure;

  ServerRecord r;
  r.name = o.name;
  r.address = address;
  r.port = o.agent_port;
  r.ssh = o.ssh;
  r.ssh_port = o.ssh_port;
  r.added_at = unix_now();
  r.fingerprint = pki::fingerprint_pem(pair.first);
  r.cert_not_after = r.added_at + kCertSeconds;
  r.allow_from = o.allow_from;
  return register_(std::move(r), note, start_mirror, run, clock);
}

ServerRecord Servers::add_vm(const kyv_core::client::Client& incus, const OrgId& org, const vm::VmSize& size,
                             bool start_mirror, const provision::Provision& run, const vm::Limits& limits,
                             kyv_core::clock::Clock& clock) {
  const std::string name = fmt::format("vm-{}", org.str());
  std::optional<ServerRecord> existing;
  {
    std::lock_guard lock(store_mu_);
    if (auto it = store_.servers.find(name); it != store_.servers.end()) existing = it->second;
  }
  if (existing) {
    if (!existing->vm || existing->vm->org != org) {
      throw Error::already_exists(fmt::format("server {} (not org {}'s dedicated VM)", name, org.str()));
    }
    try {
      client(name).internal("GET", "/internal/v1/heartbeat", std::nullopt, std::chrono::seconds(8));
      run.log(fmt::format("server {} is up already", name));
      return *existing;
    } catch (const Error&) {
      run.log(fmt::format("server {} is recorded but does not answer: bootstrapping it again", name));
    }
  }
  const vm::Booted booted = vm::boot(incus, org, size, run, limits, clock);
  const pki::Pair pair = ca_.issue_server(name, booted.address);
  const std::string binary = bootstrap::own_binary(upgrade::own_arch());
  bootstrap::ScriptParams params;
  params.upload_path = kVmUpload;
  params.sha256 = bootstrap::sha256_hex(binary);
  params.ca_pem = ca_.cert_pem();
  params.pair = pair;
  params.agent_port = 7443;
  params.allow_from = {booted.bridge};
  params.open_ssh = false;
  params.ssh_port = 0;
  params.public_ingress = false;
  const std::string note =
      vm::install(incus, org, binary, bootstrap::render_script(params), kVmUpload, run, limits);

  ServerRecord r;
  r.name = name;
  r.address = booted.address;
  r.port = 7443;
  r.added_at = unix_now();
  r.fingerprint = pki::fingerprint_pem(pair.first);
  r.cert_not_after = r.added_at + kCertSeconds;
  r.allow_from = {booted.bridge};
  r.vm = store::VmRecord{org, vm::kProject, name, size.cpus, size.memory, size.disk};
  return register_(std::move(r), note, start_mirror, run, clock);
}

ServerRecord Servers::register_(ServerRecord r, const std::string& note, bool start_mirror,
                                const provision::Provision& run, kyv_core::clock::Clock& clock) {
  run.step("agent");
  run.log(fmt::format("waiting for the agent on {}:{} ({})", r.address, r.port, note));
  const client::AgentClient c(r.name, r.address, r.port, tls_);
  const auto start = clock.now();
  json hb;
  for (;;) {
    try {
      hb = c.internal("GET", "/internal/v1/heartbeat", std::nullopt, std::chrono::seconds(8));
      break;
    } catch (const Error& e) {
      if (clock.now() - start >= timing.register_limit) {
        throw Error(kyv_core::error::OperationFailed{fmt::format("wait for the agent on server {}", r.name),
                                                     e.message()});
      }
    }
    clock.sleep_for(std::chrono::seconds(2));
  }
  if (c.peer_fingerprint() != r.fingerprint) {
    throw Error::invalid(
        fmt::format("server {}: the agent answered with a certificate other than the one just issued", r.name));
  }
  r.kyv_version = hb.is_object() && hb.contains("kyv") && hb["kyv"].is_string() ? hb["kyv"].get<std::string>() : "";
  {
    std::lock_guard change(change_mu_);
    std::lock_guard lock(store_mu_);
    auto it = store_.servers.find(r.name);
    if (it != store_.servers.end()) r.added_at = it->second.added_at;
    store_.servers[r.name] = r;
    store_.save();
  }
  observe(r.name, hb);
  if (start_mirror) mirror(r.name);
  run.log(fmt::format("server {} is up", r.name));
  return r;
}

}  // namespace kyv_server::servers
