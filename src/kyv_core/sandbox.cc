#include "kyv_core/sandbox.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/lock.h"
#include "kyv_core/plan/actual.h"
#include "kyv_core/plan/secret_keys.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/sandbox/ops.h"
#include "kyv_core/sandbox/readiness.h"
#include "kyv_core/supervise.h"
#include "kyv_core/text.h"

namespace kyv_core::sandbox {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

error::Error sandbox_not_found(std::string_view name) {
  return error::Error::not_found(fmt::format("sandbox {}", name));
}

}  // namespace

LabelFilter LabelFilter::parse(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

SandboxInfo SandboxInfo::from_api(const Json& object) {
  SandboxInfo info;
  if (!object.is_object()) return info;
  info.name = string_member(object, "name");
  plan::Actual actual = plan::Actual::from_api(object);
  info.status = std::move(actual.status);
  info.type = std::move(actual.type);
  // Values of the keys the instance lists as secret never leave masked.
  info.config = plan::mask_secrets(actual.config);
  info.devices = std::move(actual.devices);
  info.profiles = std::move(actual.profiles);
  info.created_at = string_member(object, "created_at");
  info.description = string_member(object, "description");
  for (const auto& [key, value] : info.config) {
    if (!key.starts_with("user.")) continue;
    std::string rest = key.substr(5);
    if (rest.starts_with("kyv.")) continue;
    info.labels[rest] = value;
  }
  return info;
}

bool SandboxInfo::matches(const std::vector<LabelFilter>& filters) const {
  if (filters.empty()) return true;
  if (labels.empty()) return false;
  return std::all_of(filters.begin(), filters.end(), [&](const LabelFilter& f) {
    auto it = labels.find(f.key);
    return it != labels.end() && (!f.value || it->second == *f.value);
  });
}

nlohmann::ordered_json SandboxInfo::serialize() const {
  nlohmann::ordered_json out;
  out["name"] = name;
  out["status"] = status;
  out["type"] = type;
  out["labels"] = labels;
  out["config"] = config;
  out["devices"] = devices;
  out["profiles"] = profiles;
  out["created_at"] = created_at;
  out["description"] = description;
  return out;
}

Sandbox::Sandbox(client::Client client, std::string name, std::vector<spec::ReadyCheck> ready,
                 spec::ExecDefaults exec, Duration ready_timeout)
    : client_(std::move(client)),
      name_(std::move(name)),
      ready_(std::move(ready)),
      exec_(std::move(exec)),
      ready_timeout_(ready_timeout) {}

Sandbox::~Sandbox() = default;

Sandbox Sandbox::get(const client::Client& client, std::string_view name) {
  if (!instance_status(client, name)) throw sandbox_not_found(name);
  return Sandbox(client, std::string(name), {spec::ReadyCheck{}}, spec::ExecDefaults{}, 60s);
}

Sandbox Sandbox::from_desired(const client::Client& client, const plan::Desired& desired) {
  return Sandbox(client, desired.name, desired.ready, desired.exec, desired.ready_timeout);
}

namespace {

std::filesystem::path current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) throw error::Error::io(error::IoError::from_errno(ec.value()));
  return dir;
}

}  // namespace

Sandbox Sandbox::create_with(const client::Client& client, const spec::SandboxSpec& spec,
                             const std::map<std::string, spec::NamedVolumeSpec>& volumes,
                             const EnsureOptions& options, const Progress& progress) {
  const auto base = current_dir();
  plan::HostFacts facts = host_facts(client);
  plan::Desired desired = plan::resolve(spec, volumes, facts, base);
  auto held = take_lock(client, desired.name);
  if (get_actual(client, desired.name)) {
    throw error::Error::already_exists(fmt::format("sandbox {}", desired.name));
  }
  plan::SandboxPlan plan = plan_desired(client, desired, options.prune_devices);
  apply(client, desired, plan, progress);
  if (options.wait_ready) {
    sandbox::wait_ready(client, desired.name, desired.ready, desired.ready_timeout, desired.exec);
    run_after_ready(client, desired);
  }
  return from_desired(client, desired);
}

std::pair<Sandbox, ApplyReport> Sandbox::connect_or_create_with(
    const client::Client& client, const spec::SandboxSpec& spec,
    const std::map<std::string, spec::NamedVolumeSpec>& volumes, const EnsureOptions& options,
    const Progress& progress) {
  return connect_or_create_with_base(client, spec, volumes, current_dir(), options, progress);
}

std::pair<Sandbox, ApplyReport> Sandbox::connect_or_create_with_base(
    const client::Client& client, const spec::SandboxSpec& spec,
    const std::map<std::string, spec::NamedVolumeSpec>& volumes, const std::filesystem::path& base_dir,
    const EnsureOptions& options, const Progress& progress) {
  plan::HostFacts facts = host_facts(client);
  plan::Desired desired = plan::resolve(spec, volumes, facts, base_dir);
  ApplyReport report = ensure(client, desired, options, progress);
  return {from_desired(client, desired), std::move(report)};
}

Sandbox Sandbox::with_exec_defaults(spec::ExecDefaults exec) && {
  exec_ = std::move(exec);
  return std::move(*this);
}

SandboxInfo Sandbox::info() const {
  std::optional<Json> obj = client().get_opt(instance_path(instance_name()));
  if (!obj || !obj->is_object()) throw sandbox_not_found(instance_name());
  return SandboxInfo::from_api(*obj);
}

std::vector<SandboxInfo> Sandbox::list_with(const client::Client& client, const std::vector<LabelFilter>& filters) {
  Json listed = client.get("/1.0/instances?recursion=1");
  std::vector<SandboxInfo> out;
  if (!listed.is_array()) return out;
  for (const auto& obj : listed) {
    SandboxInfo info = SandboxInfo::from_api(obj);
    if (info.matches(filters)) out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [](const SandboxInfo& a, const SandboxInfo& b) { return a.name < b.name; });
  return out;
}

void Sandbox::start() const {
  const SandboxInfo before = info();
  if (text::iequals_ascii(before.status, "running")) return;
  auto held = take_lock(client(), instance_name());
  try {
    start_instance(client(), instance_name());
  } catch (const error::Error& e) {
    if (!is_timeout_kind(e)) throw;
    start_instance(client(), instance_name());
  }
  // The start emptied /run; an OCI guest has no init to put its secret
  // files back, so they go in again through the files API.
  if (before.config.contains("oci.entrypoint")) supervise::restore_secret_files(client(), instance_name());
  sandbox::wait_ready(client(), instance_name(), ready_, ready_timeout_, exec_);
}

void Sandbox::stop(bool force, Duration timeout) const {
  if (text::iequals_ascii(info().status, "stopped")) return;
  stop_instance(client(), instance_name(), force, timeout);
}

void Sandbox::restart() const {
  stop(false, 30s);
  start();
}

void Sandbox::remove(const client::Client& client, std::string_view name, bool force) {
  auto status = instance_status(client, name);
  if (!status) throw sandbox_not_found(name);
  if (text::iequals_ascii(*status, "running") && !force) {
    throw error::Error::invalid(fmt::format("{} is running; stop it first or force removal", name));
  }
  // Someone else may remove it between the look and the delete: that is
  // no such sandbox here too, once its plumbing is gone.
  const bool deleted = force_delete(client, name);
  run_teardown(client, name);
  if (!deleted) throw sandbox_not_found(name);
}

void Sandbox::wait_ready() const {
  sandbox::wait_ready(client(), instance_name(), ready_, ready_timeout_, exec_);
}

bool Sandbox::remove_device(std::string_view device) const {
  auto held = take_lock(client(), instance_name());
  return remove_device_unlocked(device);
}

bool Sandbox::remove_device_unlocked(std::string_view device) const {
  if (device == "root") throw error::Error::invalid("refusing to remove the root disk");
  bool was_there = false;
  update_instance(client(), instance_name(), fmt::format("remove device {}", device),
                  [&](Json&, Json& devices) { was_there = devices.erase(std::string(device)) > 0; });
  return was_there;
}

exec::ExecStream Sandbox::exec_stream(const std::vector<std::string>& argv, const exec::ExecOptions& options) const {
  exec::Request req = exec::build_request(client(), instance_name(), argv, exec_, options);
  return exec::start_with_timeout(client(), instance_name(), req, options.stdin, options.timeout);
}

exec::ExecOutput Sandbox::exec_with(const std::vector<std::string>& argv, const exec::ExecOptions& options) const {
  return exec_stream(argv, options).collect_output();
}

std::int32_t Sandbox::attach(const std::vector<std::string>& argv, const exec::ExecOptions& options) const {
  exec::Request req = exec::build_request(client(), instance_name(), argv, exec_, options);
  return exec::attach(client(), instance_name(), req, options.stdin, options.timeout);
}

std::unique_ptr<Sandbox> Sandbox::clone() const { return std::make_unique<Sandbox>(*this); }

const client::Client& Sandbox::client() const { return client_; }

const std::string& Sandbox::instance_name() const { return name_; }

}  // namespace kyv_core::sandbox
