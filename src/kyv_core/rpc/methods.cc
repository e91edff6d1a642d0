// The method table of library mode.
#include <fmt/format.h>

#include <filesystem>

#include "kyv_core/rpc/methods.h"

#include "kyv_core/compose.h"
#include "kyv_core/compose/up.h"
#include "kyv_core/flex.h"
#include "kyv_core/lock.h"
#include "kyv_core/rpc.h"
#include "kyv_core/rpc/params.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/sandbox/prune.h"
#include "kyv_core/sandbox/readiness.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/volume.h"


namespace kyv_core::rpc {

using nlohmann::json;

using namespace std::chrono_literals;

plan::Desired resolve_spec(const client::Client& client, const SpecParams& p) {
  std::filesystem::path base;
  if (p.base_dir) {
    base = *p.base_dir;
  } else {
    std::error_code ec;
    base = std::filesystem::current_path(ec);
    if (ec) throw error::Error::io(error::IoError::from_errno(ec.value()));
  }
  plan::HostFacts facts = sandbox::host_facts(client);
  return plan::resolve(p.spec, p.volumes, facts, base);
}

sandbox::Sandbox create_desired(const client::Client& client, const plan::Desired& desired,
                                const sandbox::EnsureOptions& options, const sandbox::Progress& progress) {
  auto held = lock::NameLock::acquire(client.project.value_or("default"), desired.name, options.lock_wait,
                                      [](const std::filesystem::path&) {});
  bool exists = false;
  try {
    (void)sandbox::Sandbox::get(client, desired.name);
    exists = true;
  } catch (const error::Error&) {
    // a failed lookup counts as absent
  }
  if (exists) throw error::Error::already_exists(fmt::format("sandbox {}", desired.name));
  plan::SandboxPlan plan = sandbox::plan_desired(client, desired, options.prune_devices);
  (void)sandbox::apply(client, desired, plan, progress);
  if (options.wait_ready) {
    sandbox::wait_ready(client, desired.name, desired.ready, desired.ready_timeout, desired.exec);
    sandbox::run_after_ready(client, desired);  // the egress step of a ready sandbox; nothing without egress
  }
  return sandbox::Sandbox::get(client, desired.name);
}

namespace {

// A value written in declared order, as the wire's sorted value.
json plain(const nlohmann::ordered_json& v) {
  return json::parse(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A duration text of the params, or the default; Invalid with the reader's
// message when it does not read.
std::chrono::nanoseconds duration_or(const std::optional<std::string>& text, std::chrono::nanoseconds fallback) {
  if (!text) return fallback;
  auto d = flex::parse_duration(*text);
  if (!d) throw error::Error::invalid(d.error());
  return d->to_nanos();
}

sandbox::EnsureOptions converge_options(bool prune_devices, bool wait_ready) {
  sandbox::EnsureOptions o;
  o.lock_wait = 900s;
  o.prune_devices = prune_devices;
  o.wait_ready = wait_ready;
  return o;
}

// Writes each progress message of one request as its event.
std::function<void(std::string_view)> progress(Server& s, const Request& r) {
  return [&s, id = r.id](std::string_view message) { s.event(id, "progress", std::string(message)); };
}

std::string chosen_pool(const client::Client& c, const std::optional<std::string>& pool) {
  return sandbox::host_facts(c).pick_pool(pool);
}

// The merged document in its JSON form, whether the loader keeps it as the
// record or as its value tree.
[[maybe_unused]] json compose_json(const spec::ComposeFile& doc) { return record::to_json_value(doc); }
[[maybe_unused]] json compose_json(const record::Node& tree) {
  return record::to_json_value(record::from_yaml_tree<spec::ComposeFile>(tree));
}

compose::Project load_project(const ComposeParams& p) {
  compose::LoadOptions o = p.load();
  o.environment = compose::process_environment();
  return compose::load(o);
}

}  // namespace

Methods Methods::standard() {
  Methods m;
  m.add("version", [](Server&, const Request&) { return hello(); });
  m.add("schema", [](Server&, const Request&) { return spec::compose_schema(); });

  m.add("prune", [](Server& s, const Request& r) {
    auto p = params<PruneParams>(r.params);
    auto items = sandbox::prune_missing_path(s.client(p.project), p.label, p.dry_run, progress(s, r));
    json out = json::array();
    for (const auto& item : items) out.push_back(json::parse(item.serialize().dump()));
    return out;
  });

  // --- sandboxes ---
  m.add("sandbox.get", [](Server& s, const Request& r) {
    auto p = params<NameParams>(r.params);
    return plain(sandbox::Sandbox::get(s.client(p.project), p.name).info().serialize());
  });
  m.add("sandbox.list", [](Server& s, const Request& r) {
    auto p = params<ListParams>(r.params);
    std::vector<sandbox::LabelFilter> filters;
    for (const auto& l : p.labels) filters.push_back(sandbox::LabelFilter::parse(l));
    json out = json::array();
    for (const auto& info : sandbox::Sandbox::list_with(s.client(p.project), filters)) {
      out.push_back(plain(info.serialize()));
    }
    return out;
  });
  m.add("sandbox.resolve", [](Server& s, const Request& r) {
    auto p = params<SpecParams>(r.params);
    return plain(resolve_spec(s.client(p.project), p).serialize());
  });
  m.add("sandbox.plan", [](Server& s, const Request& r) {
    auto p = params<SpecParams>(r.params);
    auto c = s.client(p.project);
    return plain(sandbox::plan_desired(c, resolve_spec(c, p), p.prune_devices).to_json());
  });
  m.add("sandbox.create", [](Server& s, const Request& r) {
    auto p = params<SpecParams>(r.params);
    auto c = s.client(p.project);
    auto options = converge_options(false, p.wait_ready);  // creation never prunes
    plan::Desired desired = resolve_spec(c, p);
    return plain(create_desired(c, desired, options, progress(s, r)).info().serialize());
  });
  m.add("sandbox.ensure", [](Server& s, const Request& r) -> json {
    auto p = params<SpecParams>(r.params);
    auto c = s.client(p.project);
    auto options = converge_options(p.prune_devices, p.wait_ready);
    plan::Desired desired = resolve_spec(c, p);
    sandbox::ApplyReport report = sandbox::ensure(c, desired, options, progress(s, r));
    auto info = sandbox::Sandbox::get(c, desired.name).info();
    return {{"info", plain(info.serialize())}, {"report", plain(report.to_json())}};
  });
  m.add("sandbox.start", [](Server& s, const Request& r) -> json {
    auto p = params<NameParams>(r.params);
    sandbox::Sandbox::get(s.client(p.project), p.name).start();
    return nullptr;
  });
  m.add("sandbox.stop", [](Server& s, const Request& r) -> json {
    auto p = params<StopParams>(r.params);
    auto timeout = duration_or(p.timeout, 30s);  // before anything is touched
    sandbox::Sandbox::get(s.client(p.project), p.name).stop(p.force, timeout);
    return nullptr;
  });
  m.add("sandbox.restart", [](Server& s, const Request& r) -> json {
    auto p = params<NameParams>(r.params);
    sandbox::Sandbox::get(s.client(p.project), p.name).restart();
    return nullptr;
  });
  m.add("sandbox.remove", [](Server& s, const Request& r) -> json {
    auto p = params<RemoveParams>(r.params);
    sandbox::Sandbox::remove(s.client(p.project), p.name, p.force);
    return nullptr;
  });
  m.add("sandbox.add_port", [](Server& s, const Request& r) -> json {
    auto p = params<AddPortParams>(r.params);
    return {{"listen", sandbox::Sandbox::get(s.client(p.project), p.name).add_port(p.port)}};
  });
  m.add("sandbox.remove_device", [](Server& s, const Request& r) -> json {
    auto p = params<DeviceParams>(r.params);
    return {{"removed", sandbox::Sandbox::get(s.client(p.project), p.name).remove_device(p.device)}};
  });
  m.add("sandbox.wait_ready", [](Server& s, const Request& r) -> json {
    auto p = params<ReadyParams>(r.params);
    auto timeout = duration_or(p.ready_timeout, 60s);
    std::vector<spec::ReadyCheck> checks =
        p.ready ? *p.ready : std::vector<spec::ReadyCheck>{spec::ReadyCheck{spec::ReadyCheck::Kind::Running, {}, {}}};
    sandbox::wait_ready(s.client(p.project), p.name, checks, timeout, p.exec);
    return nullptr;
  });

  // --- commands ---
  m.add("sandbox.exec", [](Server& s, const Request& r) {
    try {
      return s.exec(r);
    } catch (const error::Error&) {
      s.remove_exec(exec_key(r.id_value));  // a failed exec leaves no entry
      throw;
    }
  });
  m.add("exec.write", [](Server& s, const Request& r) {
    auto p = params<ExecWriteParams>(r.params);
    return s.control(p.exec, Queued::write(b64_decode(p.data)));
  });
  m.add("exec.close_stdin", [](Server& s, const Request& r) {
    auto p = params<ExecRef>(r.params);
    return s.control(p.exec, Queued::close_stdin());
  });
  m.add("exec.signal", [](Server& s, const Request& r) {
    auto p = params<ExecSignalParams>(r.params);
    return s.control(p.exec, Queued::signal_op(p.signal));
  });
  m.add("exec.resize", [](Server& s, const Request& r) {
    auto p = params<ExecResizeParams>(r.params);
    return s.control(p.exec, Queued::resize(p.width, p.height));
  });

  // --- volumes ---
  m.add("volume.get", [](Server& s, const Request& r) -> json {
    auto p = params<VolumeParams>(r.params);
    auto c = s.client(p.project);
    std::string pool = chosen_pool(c, p.pool);
    auto v = volume::get(c, pool, p.name);
    if (!v) throw error::Error::not_found(fmt::format("volume {} in pool {}", p.name, pool));
    return *v;
  });
  m.add("volume.create", [](Server& s, const Request& r) -> json {
    auto p = params<VolumeParams>(r.params);
    auto c = s.client(p.project);
    std::string pool = chosen_pool(c, p.pool);
    bool created = volume::ensure(c, pool, p.name, p.config);
    return {{"created", created}, {"pool", pool}};
  });
  m.add("volume.remove", [](Server& s, const Request& r) -> json {
    auto p = params<VolumeParams>(r.params);
    auto c = s.client(p.project);
    volume::remove(c, chosen_pool(c, p.pool), p.name);
    return nullptr;
  });
  m.add("volume.list", [](Server& s, const Request& r) {
    auto p = params<PoolParams>(r.params);
    auto c = s.client(p.project);
    std::vector<std::string> pools = p.pool ? std::vector<std::string>{*p.pool} : sandbox::host_facts(c).pools;
    json out = json::array();
    for (const auto& pool : pools) {
      for (const auto& v : volume::list(c, pool)) out.push_back(v);
    }
    return out;
  });

  // --- compose projects ---
  m.add("compose.load", [](Server&, const Request& r) -> json {
    auto p = params<ComposeParams>(r.params);
    compose::Project project = load_project(p);
    json files = json::array();
    for (const auto& f : project.files) files.push_back(f.string());
    return {{"base_dir", project.dir.string()},
            {"file", compose_json(project.compose)},
            {"files", std::move(files)},
            {"name", project.name}};
  });
  m.add("compose.plan", [](Server& s, const Request& r) {
    auto p = params<ComposeParams>(r.params);
    compose::Project project = load_project(p);
    json out = json::array();
    for (const auto& plan : compose::plan(s.client(p.project), project, p.services, p.prune_devices)) {
      out.push_back(plain(plan.to_json()));
    }
    return out;
  });
  m.add("compose.up", [](Server& s, const Request& r) {
    auto p = params<ComposeParams>(r.params);
    compose::Project project = load_project(p);
    compose::EnsureOptions options;
    options.lock_wait = 900s;
    options.prune_devices = p.prune_devices;
    options.wait_ready = p.wait_ready;
    json out = json::array();
    for (auto& [service, report] : compose::up(s.client(p.project), project, p.services, options, progress(s, r))) {
      sandbox::ApplyReport shown{report.name, report.created, report.applied, report.ports, report.restart_needed};
      out.push_back({{"report", plain(shown.to_json())}, {"service", service}});
    }
    return out;
  });
  m.add("compose.down", [](Server& s, const Request& r) -> json {
    auto p = params<ComposeParams>(r.params);
    compose::Project project = load_project(p);
    compose::down(s.client(p.project), project, p.services, p.volumes, progress(s, r));
    return nullptr;
  });
  return m;
}

}  // namespace kyv_core::rpc
