// The worker of one stack service: converges the service's replicas pass
// by pass on a thread of its own, and ends when its service goes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/spec/deploy.h"
#include "kyv_core/spec/healthcheck.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/controller/health.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/stack/controller/publish.h"
#include "kyv_core/stack/ports.h"

namespace kyv_core::stack::controller {

// The instance is gone: NotFound, incusd's 404 or a relayed "not_found".
bool gone(const error::Error& e);

// Thrown out of a serving wait when the worker is superseded.
struct Superseded {};

// A slot to roll and the replica it had.
struct SlotPlan {
  std::uint32_t slot = 0;
  std::optional<std::string> old;
};

// How a rollout replaces its slots, from the service's update settings.
struct RollSettings {
  std::uint32_t parallelism = 1;
  clock::Duration delay{0};
  clock::Duration monitor = std::chrono::seconds(5);
  bool start_first = false;
  spec::FailureAction action = spec::FailureAction::Pause;

  // Invalid when a duration does not read; a parallelism of 0 is every slot.
  static RollSettings of(const spec::SandboxSpec& spec, std::size_t slots);
};

// The batches a rollout replaces one after the other.
std::vector<std::vector<SlotPlan>> batches(const std::vector<SlotPlan>& slots, std::uint32_t parallelism);

// How long a new replica may take to serve.
clock::Duration serving_deadline(const std::optional<spec::HealthProbe>& probe);

// The rotation as the observer is told it: IPv4 before IPv6, each by value.
void sort_addresses(std::vector<std::string>& addresses);

class Worker {
 public:
  Worker(std::shared_ptr<Inner> inner, std::string stack, std::string qualified, kyv_core::client::Client client,
         std::string service, std::shared_ptr<WorkerShared> shared, std::string org);

  // The loop; returns when the worker ends.
  void run();
  // Echoed on standard error and recorded without a kind.
  void event(const std::string& level, const std::optional<std::string>& instance, const std::string& message);
  // The service must go, a new definition arrived, or the daemon stops.
  static bool superseded(WorkerShared& shared, const std::shared_ptr<const StackDef>& def);

  const std::string& state() const { return state_; }

  // Service names: the hosts file follows the replicas in rotation. Never
  // fails; a failure to write is reported once per distinct text.
  void sync_dns();

  // New versions of the service's secrets with on_change none or restart,
  // taken up by the running replicas: files delivered in place, or the
  // replicas restarted batch by batch. A failed restart is reported and
  // remembered, not thrown.
  void cycle_in_place(const std::shared_ptr<const StackDef>& def, const spec::SandboxSpec& spec,
                      const std::optional<spec::UpdateConfig>& update);
  // Writes the replica's versions label and records it in the list.
  void set_secrets_label(const std::string& instance, const std::map<std::string, std::uint64_t>& versions);
  // After a restart by healing: the replica now runs the current versions.
  void mark_started(const std::shared_ptr<const StackDef>& def, const std::string& instance);

 private:
  enum class Outcome { Done, Failed, Superseded };

  void pass(const std::shared_ptr<const StackDef>& def);
  // Rebuilds the service's status from the worker's records, the last
  // metrics snapshot and the balancer; raises and answers the health alarm.
  void publish_status(const std::shared_ptr<const StackDef>& def);
  void publish() { publish_status(last_def_); }
  // `def`'s revision of the service; definitions never change in place.
  const std::string& revision_in(const std::shared_ptr<const StackDef>& def);
  void slot_state(std::uint32_t slot, std::optional<std::string> old_state, std::optional<std::string> new_name,
                  std::optional<std::string> new_state);
  kyv_core::sandbox::Sandbox handle(const std::string& name) const;
  // Sleeps up to `d`; true when the worker was superseded meanwhile.
  bool sleep_unless_superseded(const std::shared_ptr<const StackDef>& def, clock::Duration d);

  // Rollouts.
  bool roll(const std::shared_ptr<const StackDef>& def, const spec::SandboxSpec& spec, const std::string& rev,
            const std::vector<SlotPlan>& slots, const RollSettings& settings);
  Outcome replace(const std::shared_ptr<const StackDef>& def, const spec::SandboxSpec& spec, const std::string& rev,
                  const SlotPlan& slot, const RollSettings& settings, std::optional<error::Error>& failure);
  // False when the rollout ends here.
  bool slot_failed(const std::shared_ptr<const StackDef>& def, const spec::SandboxSpec& spec, const std::string& rev,
                   const SlotPlan& slot, const RollSettings& settings, const error::Error& e);
  std::string draw_name(std::uint32_t slot);
  void wait_serving(const std::shared_ptr<const StackDef>& def, const Inst& inst, const spec::SandboxSpec& spec,
                    clock::Duration monitor);
  void retire(const std::string& name);
  void drain(const std::string& name);
  void sync_routes();
  void sync_observer();
  // The published-port table upkeep of one pass.
  void set_routes(const spec::SandboxSpec& spec);
  void drop_routes();

  // Healing.
  void maintain(const std::shared_ptr<const StackDef>& def, const Inst& x, const spec::SandboxSpec& spec);
  void setup(const std::shared_ptr<const StackDef>& def, const Inst& x, const spec::SandboxSpec& spec,
             const kyv_core::sandbox::Sandbox& sb);
  bool app_running(const Inst& x, const spec::SandboxSpec& spec, const kyv_core::sandbox::Sandbox& sb);

  // Service names.
  std::vector<std::string> rotation_addresses() const;
  void remove_dns();
  // In-place secret cycles.
  std::map<std::string, std::string> secret_values(const std::shared_ptr<const StackDef>& def,
                                                   const spec::SandboxSpec& spec) const;
  void restart_in_place(const std::shared_ptr<const StackDef>& def, const spec::SandboxSpec& spec,
                        const std::string& name, const std::map<std::string, std::uint64_t>& wanted,
                        clock::Duration monitor);

  // True when the worker has ended.
  bool exit(const std::shared_ptr<const StackDef>& def, bool delete_volumes);
  void delete_volumes(const std::shared_ptr<const StackDef>& def);

  std::shared_ptr<Inner> inner_;
  std::string stack_;
  std::string qualified_;
  kyv_core::client::Client client_;
  std::string service_;
  std::shared_ptr<WorkerShared> shared_;
  std::string org_;

  std::string state_ = "starting";
  std::optional<std::string> message_;
  std::vector<Inst> replicas_;
  std::optional<std::pair<std::string, std::string>> halted_;  // (revision, reason)
  std::optional<std::pair<clock::TimePoint, clock::Duration>> retry_;
  std::optional<RolloutStatus> rollout_;
  std::optional<std::string> last_error_;
  std::optional<std::vector<std::string>> last_rotation_;
  std::shared_ptr<const StackDef> last_def_;
  bool deps_ready_ = false;
  bool settle_now_ = false;
  std::map<std::string, health::InstRt> health_;
  // The networks' subnets this pass read.
  instances::Subnets subnets_;
  std::optional<kyv_core::plan::Desired> plan_;
  std::string plan_rev_;
  // The service's revision in the definition it was computed for: a hash
  // over the whole service, asked for twice a pass.
  std::shared_ptr<const StackDef> revision_def_;
  std::string revision_;
  // What the current pass read of the service.
  std::string image_;
  std::string rev_;
  std::uint32_t wanted_ = 0;
  bool app_ = false;
  std::optional<spec::HealthProbe> probe_;

  // What the hosts file last got: sorted addresses and the scope name.
  struct DnsContent {
    std::vector<std::string> addresses;
    std::optional<std::string> scope;
    bool operator==(const DnsContent&) const = default;
  };
  std::optional<DnsContent> dns_last_;
  // Whether the org's directory of service names was there when this pass
  // first looked; none until it looks.
  std::optional<bool> dns_dir_;
  std::optional<std::string> dns_error_;
  // Set once the worker healed its listed replicas: only then does it know
  // which addresses its service has.
  bool dns_ready_ = false;
  // The wanted versions of the last in-place restart that failed, with its
  // message: no restart is tried again until they change.
  std::optional<std::pair<std::map<std::string, std::uint64_t>, std::string>> cycle_failure_;
  // Published ports by route key "{stack}/{service}/{display}", and the
  // last failure of each route.
  std::map<std::string, kyv_core::stack::ports::Published> ports_;
  std::map<std::string, std::string> port_errors_;
  std::map<std::string, RateHistory> rates_;
  HealthAlarm alarm_;
};

}  // namespace kyv_core::stack::controller
