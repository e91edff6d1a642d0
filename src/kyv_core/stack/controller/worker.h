// The worker of one stack service: converges the service's replicas pass
// by pass on a thread of its own, and ends when its service goes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/controller/health.h"
#include "kyv_core/stack/controller/instances.h"

namespace kyv_core::stack::controller {

// The instance is gone: NotFound, incusd's 404 or a relayed "not_found".
bool gone(const error::Error& e);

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

 private:
  void pass(const std::shared_ptr<const StackDef>& def);
  void publish(const std::string& rev, std::uint32_t wanted);
  void retire(const Inst& inst);
  // One health and restart check of a replica.
  void maintain(const Inst& x, const spec::SandboxSpec& spec);
  // Tells the observer the addresses in rotation when they changed.
  void sync_observer();
  // True when the worker has ended.
  bool exit(const std::shared_ptr<const StackDef>& def, bool delete_volumes);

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
  std::optional<std::string> last_error_;
  std::optional<std::vector<std::string>> last_rotation_;
  std::shared_ptr<const StackDef> last_def_;
  bool deps_ready_ = false;
  std::map<std::string, health::InstRt> health_;
  std::optional<kyv_core::plan::Desired> plan_;
  std::string plan_rev_;
};

}  // namespace kyv_core::stack::controller
