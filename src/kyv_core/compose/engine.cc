// The engine of compose up, down and plan that talks to incusd.
#include <fmt/format.h>

#include "kyv_core/compose/up.h"
#include "kyv_core/error.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/sandbox/ops.h"
#include "kyv_core/volume.h"

#if __has_include("kyv_core/sandbox/converge.h")
#include "kyv_core/sandbox/converge.h"
// Defined only where the converge header can be included. `ensure` and `plan` both test it, so
// without the header the class still compiles and just those two throw; the other methods do not
// depend on it.
#define KYV_COMPOSE_HAS_CONVERGE 1
#endif

namespace kyv_core::compose {

namespace {

using error::Error;

// Holds no data members: the client and all other state come in with each call, and nothing is
// remembered between calls. Most methods hand straight over to the `sandbox`, `supervise` and
// `volume` functions.
class IncusEngine final : public Engine {
 public:
  plan::HostFacts host_facts(const client::Client& client) override { return sandbox::host_facts(client); }

  ApplyReport ensure(const client::Client& client, const plan::Desired& desired, const EnsureOptions& options,
                     const Progress& progress) override {
#ifdef KYV_COMPOSE_HAS_CONVERGE
    // The caller's options are a separate type from `sandbox::EnsureOptions`, so they are copied
    // field by field. An option added to both types must be copied here too, or it keeps its
    // default without any compile error.
    sandbox::EnsureOptions o;
    o.lock_wait = options.lock_wait;
    o.prune_devices = options.prune_devices;
    o.wait_ready = options.wait_ready;
    o.listed = options.listed;
    o.images = options.images;
    sandbox::ApplyReport r = sandbox::ensure(client, desired, o, progress);
    // The values are matched by position, so their order must follow that of the compose
    // `ApplyReport`, not of the sandbox one they are moved out of.
    return ApplyReport{std::move(r.name), r.created, std::move(r.applied), std::move(r.ports),
                       std::move(r.restart_needed)};
#else
    (void)client, (void)options, (void)progress;
    // Throwing, rather than returning an empty report, keeps a caller from taking the sandbox for
    // converged.
    throw Error(error::IoError::custom(error::IoKind::Unsupported,
                                       fmt::format("{}: this build has no sandbox engine", desired.name)));
#endif
  }

  plan::SandboxPlan plan(const client::Client& client, const plan::Desired& desired, bool prune_devices,
                         const nlohmann::json& listed, sandbox::ImageFingerprints& images) override {
#ifdef KYV_COMPOSE_HAS_CONVERGE
    // `images` goes on by address, so the callee works on the caller's own object and not on a
    // copy.
    return sandbox::plan_desired(client, desired, prune_devices, listed, &images);
#else
    (void)client, (void)prune_devices, (void)listed, (void)images;
    throw Error(error::IoError::custom(error::IoKind::Unsupported,
                                       fmt::format("{}: this build has no sandbox engine", desired.name)));
#endif
  }

  void mark(const client::Client& client, std::string_view instance,
            const std::map<std::string, std::string>& keys) override {
    sandbox::update_instance(client, instance, "mark as the project's", [&](nlohmann::json& config, nlohmann::json&) {
      // Adds or overwrites the given keys and leaves the others: {a: 2} applied to {a: 1, b: 3}
      // gives {a: 2, b: 3}. No key is ever removed here.
      for (const auto& [k, v] : keys) config[k] = v;
    });
  }

  std::unique_ptr<sandbox::Sandbox> handle(const client::Client& client, const plan::Desired& desired) override {
    return std::make_unique<sandbox::Sandbox>(sandbox::Sandbox::from_desired(client, desired));
  }

  supervise::Pushed push_secret_files(const client::Client& client, std::string_view instance,
                                      const spec::SandboxSpec& spec, const supervise::SecretValues& values) override {
    return supervise::push_secret_files(client, instance, spec, values);
  }

  bool install(const sandbox::Sandbox& sandbox, std::string_view service, const spec::SandboxSpec& spec,
               bool has_secret_files, const std::map<std::string, std::string>& extra) override {
    // The last argument is fixed to true; callers of this interface cannot choose it.
    return supervise::install_with(sandbox, service, spec, has_secret_files, extra, true);
  }

  supervise::ProbeReport probe(const sandbox::Sandbox& sandbox, const spec::HealthProbe& probe) override {
    return supervise::probe(sandbox, probe);
  }

  std::map<std::string, nlohmann::json> list_instances(const client::Client& client,
                                                       const std::vector<std::string>& names) override {
    return sandbox::list_instances(client, names);
  }

  std::optional<std::map<std::string, std::string>> instance_config(const client::Client& client,
                                                                    std::string_view name) override {
    // One read: the instance's record carries its configuration.
    std::optional<nlohmann::json> obj = client.get_opt(sandbox::instance_path(name));
    // A lookup without a result and a reply that is not a JSON object both come back as none, so a
    // caller cannot tell them apart.
    if (!obj || !obj->is_object()) return std::nullopt;
    return sandbox::SandboxInfo::from_api(*obj).config;
  }

  void remove(const client::Client& client, std::string_view name, bool force) override {
    sandbox::Sandbox::remove(client, name, force);
  }

  std::optional<std::map<std::string, std::string>> volume_config(const client::Client& client, std::string_view pool,
                                                                  std::string_view name) override {
    auto info = volume::get(client, pool, name);
    // None means that `volume::get` found no volume, which is distinct from a volume with an empty
    // configuration.
    if (!info) return std::nullopt;
    return info->config;
  }

  void remove_volume(const client::Client& client, std::string_view pool, std::string_view name) override {
    volume::remove(client, pool, name);
  }
};

}  // namespace

Engine& engine() {
  // Built on the first call, with initialization that is thread-safe by the language, and shared
  // by all callers. They get a reference to the interface and must not delete it.
  static IncusEngine e;
  return e;
}

}  // namespace kyv_core::compose
