// The method table of library mode.
#include <fmt/format.h>

#include "kyv_core/compose.h"
#include "kyv_core/rpc.h"
#include "kyv_core/rpc/params.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/sandbox/prune.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/volume.h"

namespace kyv_core::rpc {

using nlohmann::json;

namespace {

// Writes each progress message of one request as its event.
std::function<void(std::string_view)> progress(Server& s, const Request& r) {
  return [&s, id = r.id](std::string_view message) { s.event(id, "progress", std::string(message)); };
}

std::string chosen_pool(const client::Client& c, const std::optional<std::string>& pool) {
  return sandbox::host_facts(c).pick_pool(pool);
}

compose::Project load_project(const ComposeParams& p) {
  compose::LoadOptions o = p.load();
  o.environment = compose::process_environment();
  return compose::load(o);
}

// A method whose engine is not part of this build: its params are read as
// the method would read them, then it is refused.
template <class P>
Handler not_built(std::string name) {
  return [name = std::move(name)](Server&, const Request& r) -> json {
    (void)params<P>(r.params);
    throw error::Error::invalid(fmt::format("{} is not available in this build yet", name));
  };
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
  for (const char* name : {"sandbox.get", "sandbox.start", "sandbox.restart"}) m.add(name, not_built<NameParams>(name));
  m.add("sandbox.list", not_built<ListParams>("sandbox.list"));
  m.add("sandbox.remove", not_built<RemoveParams>("sandbox.remove"));
  m.add("sandbox.stop", not_built<StopParams>("sandbox.stop"));
  m.add("sandbox.wait_ready", not_built<ReadyParams>("sandbox.wait_ready"));
  for (const char* name : {"sandbox.resolve", "sandbox.plan", "sandbox.create", "sandbox.ensure"}) {
    m.add(name, not_built<SpecParams>(name));
  }
  m.add("sandbox.add_port", not_built<AddPortParams>("sandbox.add_port"));
  m.add("sandbox.remove_device", not_built<DeviceParams>("sandbox.remove_device"));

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
    auto doc = record::from_yaml_tree<spec::ComposeFile>(project.compose);
    return {{"base_dir", project.dir.string()},
            {"file", record::to_json_value(doc)},
            {"files", std::move(files)},
            {"name", project.name}};
  });
  for (const char* name : {"compose.plan", "compose.up", "compose.down"}) m.add(name, not_built<ComposeParams>(name));
  return m;
}

}  // namespace kyv_core::rpc
