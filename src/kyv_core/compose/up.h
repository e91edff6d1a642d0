// Compose up, down and plan: a loaded project's services converged, removed
// or planned one at a time, in dependency order, on the caller's thread,
// through the sandbox engine.
//
// Everything that talks to incusd goes through `Engine`, so that the order
// of the steps (every check before the first change, secrets before the
// first start, health waits between services) can be followed step by step;
// `engine()` is the real one.
//
// What up creates carries the project's name and base directory in the
// `user.kyv.project` and `user.kyv.dir` keys: an instance in its creation
// request, a volume through the configuration it is created with. An
// instance or volume that was there before is converged but never marked;
// one kyv made (it has a creation token) but never marked, or one of this
// project whose old directory is gone (the checkout moved), is marked by
// up. Another project's instance, or another checkout's, is refused. Down
// deletes only what carries both marks, so a `container_name` or a volume
// `name` that happens to match someone else's object, or a second checkout
// in a directory of the same name, is left alone.
//
// Up, down and plan of one project hold its project lock throughout, so
// that two of them never interleave.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/compose.h"
#include "kyv_core/plan/action.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/plan/host_facts.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/images.h"
#include "kyv_core/spec/healthcheck.h"
#include "kyv_core/supervise.h"

namespace kyv_core::compose {

// Where progress and warning lines go, one line per call.
using Progress = std::function<void(std::string_view line)>;

// How every service is converged (handed to the engine unchanged).
struct EnsureOptions {
  std::chrono::nanoseconds lock_wait = std::chrono::seconds(900);
  bool prune_devices = false;
  bool wait_ready = false;
  // Set by up for each service: the instance as the project's listing
  // showed it (null: none). Unset: the engine reads it.
  std::optional<nlohmann::json> listed;
  // Set by up: its reads of image aliases, shared by its services.
  std::shared_ptr<sandbox::ImageFingerprints> images;
};

// What converging one sandbox did.
struct ApplyReport {
  std::string name;
  bool created = false;
  std::vector<plan::Action> applied;  // in execution order
  std::map<std::string, std::string> ports;
  std::vector<std::string> restart_needed;
};

// The keys that mark an object as made by a project.
inline constexpr std::string_view kProjectKey = "user.kyv.project";
inline constexpr std::string_view kDirKey = "user.kyv.dir";

// The operations up, down and plan need of incusd and the guest.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual plan::HostFacts host_facts(const client::Client& client) = 0;
  virtual ApplyReport ensure(const client::Client& client, const plan::Desired& desired, const EnsureOptions& options,
                             const Progress& progress) = 0;
  // Plans against the instance as the project's listing showed it (null:
  // none), reading image aliases through `images`.
  virtual plan::SandboxPlan plan(const client::Client& client, const plan::Desired& desired, bool prune_devices,
                                 const nlohmann::json& listed, sandbox::ImageFingerprints& images) = 0;
  // Adds the configuration keys to the instance.
  virtual void mark(const client::Client& client, std::string_view instance,
                    const std::map<std::string, std::string>& keys) = 0;
  virtual std::unique_ptr<sandbox::Sandbox> handle(const client::Client& client, const plan::Desired& desired) = 0;
  virtual supervise::Pushed push_secret_files(const client::Client& client, std::string_view instance,
                                              const spec::SandboxSpec& spec, const supervise::SecretValues& values) = 0;
  // Installs and (re)starts the unit of a supervised command; true when
  // anything changed.
  virtual bool install(const sandbox::Sandbox& sandbox, std::string_view service, const spec::SandboxSpec& spec,
                       bool has_secret_files, const std::map<std::string, std::string>& extra) = 0;
  virtual supervise::ProbeReport probe(const sandbox::Sandbox& sandbox, const spec::HealthProbe& probe) = 0;
  // The named instances as one listing shows them, by name; a name left
  // out has no instance.
  virtual std::map<std::string, nlohmann::json> list_instances(const client::Client& client,
                                                               const std::vector<std::string>& names) = 0;
  // The instance's configuration, or none when there is no such instance.
  virtual std::optional<std::map<std::string, std::string>> instance_config(const client::Client& client,
                                                                            std::string_view name) = 0;
  virtual void remove(const client::Client& client, std::string_view name, bool force) = 0;
  // The custom volume's configuration, or none when there is no such volume.
  virtual std::optional<std::map<std::string, std::string>> volume_config(const client::Client& client,
                                                                          std::string_view pool,
                                                                          std::string_view name) = 0;
  virtual void remove_volume(const client::Client& client, std::string_view pool, std::string_view name) = 0;
};

// The engine that talks to incusd.
Engine& engine();

// The client to act with: one bound to no project (or to "default") takes
// the document's `incus_project`; any other binding is kept.
client::Client client_for(const client::Client& client, const Project& project);

struct UpEntry {
  std::string service;
  ApplyReport report;
  std::unique_ptr<sandbox::Sandbox> sandbox;
};

// Converges the named services and everything they depend on (all for an
// empty list), in dependency order, after every check that needs no
// incusd. The first failure ends the run; what was converged stays.
std::vector<UpEntry> up_handles(const client::Client& client, const Project& project,
                                const std::vector<std::string>& services, const EnsureOptions& options,
                                const Progress& progress, Engine& eng = engine(), clock::Clock& clk = clock::system());
// The same without the handles.
std::vector<std::pair<std::string, ApplyReport>> up(const client::Client& client, const Project& project,
                                                    const std::vector<std::string>& services,
                                                    const EnsureOptions& options, const Progress& progress,
                                                    Engine& eng = engine(), clock::Clock& clk = clock::system());

// Waits until the service's health check passes; at once without one.
// NotReady "sandbox {} not ready after {}: healthcheck ({})" past the limit.
void wait_healthy(const sandbox::Sandbox& sandbox, std::string_view service, const spec::SandboxSpec& spec,
                  const Progress& progress, Engine& eng = engine(), clock::Clock& clk = clock::system());

// Removes exactly the named services' sandboxes (all for an empty list),
// dependants first; with `volumes` and no service named, also the
// document's named volumes. Objects this project did not create are kept.
// A volume of this project that could not be deleted fails the call
// (Invalid naming each, after every other volume was tried).
void down(const client::Client& client, const Project& project, const std::vector<std::string>& services,
          bool volumes, const Progress& progress, Engine& eng = engine(), clock::Clock& clk = clock::system());

// What up would do to each selected service, changing nothing.
std::vector<plan::SandboxPlan> plan(const client::Client& client, const Project& project,
                                    const std::vector<std::string>& services, bool prune_devices,
                                    Engine& eng = engine(), clock::Clock& clk = clock::system());

}  // namespace kyv_core::compose
