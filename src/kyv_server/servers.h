// The control plane's fleet: its servers and which org runs where, the CA
// and the one client configuration every agent client uses, each server's
// last heartbeat, and the threads that keep health current and mirror the
// agents' events. Lock order: the change lock, the store's mutex, the
// health mutex; no agent request is made under the store or health mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_core/clock.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/client.h"
#include "kyv_server/servers/health.h"
#include "kyv_server/servers/pki.h"
#include "kyv_server/servers/store.h"
#include "kyv_server/servers/vm.h"

namespace kyv_server::servers {

using kyv_core::org::OrgId;
using store::ServerRecord;

// Where fleet events go: kind, level, stack, service, instance, message
// (the controller's emit_kind in the daemon).
using Emit = std::function<void(std::optional<std::string>, const std::string&, const std::string&, const std::string&,
                                std::optional<std::string>, std::string)>;
// Starts a named long-lived thread its owner joins at shutdown.
using Spawn = std::function<void(const std::string& name, std::function<void()> body)>;

struct Timing {
  std::chrono::milliseconds heartbeat_period{10000};
  std::chrono::milliseconds stop_check{250};
  std::chrono::milliseconds mirror_retry{5000};
  std::uint64_t mirror_wait_seconds = 25;
  std::chrono::seconds mirror_limit{40};
  std::chrono::seconds agent_limit{8};
  std::chrono::seconds call_limit{1200};
  // Upgrades: how long the new build may take to answer, and how long a
  // rollback is looked for after that.
  std::chrono::seconds come_back_limit{100};
  std::chrono::seconds rollback_limit{90};
  // How long a new agent may take to answer its first heartbeat.
  std::chrono::seconds register_limit{120};
};

namespace upgrade {
// Where an upgrade's binary comes from.
struct Current {};
struct Release {
  std::string version;
};
struct Binary {
  std::filesystem::path path;
};
using Source = std::variant<Current, Release, Binary>;
}  // namespace upgrade

class Servers : public std::enable_shared_from_this<Servers> {
 public:
  // Reads the records before the CA: a fleet that records servers never
  // gets a new CA behind its back.
  static std::shared_ptr<Servers> open(const std::filesystem::path& state_root);

  std::vector<ServerRecord> records() const;
  ServerRecord record(const std::string& name) const;
  client::AgentClient client(const std::string& name) const;
  health::Health health(const std::string& name) const;
  // Where an org runs; none: on the control plane itself.
  std::optional<std::string> placement(const OrgId& org) const;
  std::map<OrgId, std::string> placements() const;
  std::vector<OrgId> orgs_on(const std::string& server) const;
  void check_protocol(const std::string& server, std::uint64_t need) const;

  // With `only_unplaced`, an org placed already is refused (already-exists
  // "org {}") before any server hears of it: the check and the placement
  // are one step under the change lock, so two creations of one org
  // cannot both place it.
  void place(const OrgId& org, const std::optional<std::string>& server, bool only_unplaced = false);
  ServerRecord remove(const std::string& name);
  ServerRecord rotate_cert(const std::string& name);
  nlohmann::json call(const std::string& server, const std::string& tool, const nlohmann::json& arguments,
                      const server::mcp::Caller& caller, const std::optional<OrgId>& org,
                      const std::optional<std::string>& request_id) const;
  nlohmann::json view(const ServerRecord& record) const;

  // A mirror per recorded server, then the heartbeat thread "kyv-servers".
  void start(Emit sink, Spawn spawn);
  // The event mirror "kyv-mirror-{name}" unless one runs.
  void mirror(const std::string& name);
  // One heartbeat of one server, its health updated and its events raised.
  void beat(const std::string& name);
  bool mirror_running(const std::string& name) const;

  void stop() { stop_->store(true, std::memory_order_release); }
  bool stopping() const { return stop_->load(std::memory_order_acquire); }

  const pki::Ca& ca() const { return ca_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Registration (and the tests): a record saved under the change lock.
  void add_record(ServerRecord record);

  // Adding servers (the server tools run these on a provisioning thread).
  // The address an SSH add will dial, after every check of the request.
  std::string check_add(const bootstrap::AddOptions& options) const;
  // Bootstraps the box over SSH and registers it.
  ServerRecord add(const bootstrap::AddOptions& options, bool start_mirror, const provision::Provision& run,
                   const bootstrap::Limits& limits = {}, kyv_core::clock::Clock& clock = kyv_core::clock::system());
  // Boots the org's own VM on this host ("vm-{org}"), installs the agent
  // in it and registers it; a recorded VM of the org that answers comes
  // back unchanged.
  ServerRecord add_vm(const kyv_core::client::Client& incus, const OrgId& org, const vm::VmSize& size,
                      bool start_mirror, const provision::Provision& run, const vm::Limits& limits = {},
                      kyv_core::clock::Clock& clock = kyv_core::clock::system());
  // Waits for the new agent's first heartbeat with the issued certificate,
  // then records it as up.
  ServerRecord register_(ServerRecord record, const std::string& note, bool start_mirror,
                         const provision::Provision& run, kyv_core::clock::Clock& clock = kyv_core::clock::system());
  provision::Runs& runs() { return runs_; }

  // Replaces a server's agent binary in place and confirms the new build
  // once it answers; the upgrade answer, or why the agent kept or got back
  // its previous binary. `incus` (this host's) stages a dedicated VM.
  nlohmann::json upgrade(const kyv_core::client::Client& incus, const std::string& name,
                         const upgrade::Source& source, kyv_core::clock::Clock& clock = kyv_core::clock::system());
  // The new version and health after a confirmed upgrade.
  void upgraded(const std::string& name, const nlohmann::json& heartbeat);
  // One heartbeat outcome into the server's health.
  void observe(const std::string& name, const std::variant<nlohmann::json, std::string>& outcome);

  // Tests shorten the waits.
  Timing timing;

 private:
  Servers(std::filesystem::path dir, pki::Ca ca, kyv_core::net::TlsConfigPtr tls, store::Store store)
      : dir_(std::move(dir)), ca_(std::move(ca)), tls_(std::move(tls)), store_(std::move(store)) {}
  void heartbeat_loop();
  void mirror_loop(const std::string& name);
  void tell(const std::string& server, const OrgId& org, bool placed) const;
  bool sleep_unless_stopped(std::chrono::milliseconds total) const;

  std::filesystem::path dir_;
  pki::Ca ca_;
  kyv_core::net::TlsConfigPtr tls_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex change_mu_;
  mutable std::mutex store_mu_;
  store::Store store_;
  mutable std::mutex health_mu_;
  std::map<std::string, health::Health> health_;
  mutable std::mutex mirrors_mu_;
  std::set<std::string> mirrors_;
  provision::Runs runs_;
  mutable std::mutex upgrading_mu_;
  std::set<std::string> upgrading_;
  friend class UpgradeGuard;
  mutable std::mutex sink_mu_;
  Emit sink_;
  Spawn spawn_;
};

}  // namespace kyv_server::servers
