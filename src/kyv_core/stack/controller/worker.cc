#include "kyv_core/stack/controller/worker.h"

#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/def.h"

namespace kyv_core::stack::controller {

Worker::Worker(std::shared_ptr<Inner> inner, std::string stack, std::string qualified,
               kyv_core::client::Client client, std::string service, std::shared_ptr<WorkerShared> shared,
               std::string org)
    : inner_(std::move(inner)),
      stack_(std::move(stack)),
      qualified_(std::move(qualified)),
      client_(std::move(client)),
      service_(std::move(service)),
      shared_(std::move(shared)),
      org_(std::move(org)) {}

void Worker::event(const std::string& level, const std::optional<std::string>& instance,
                   const std::string& message) {
  std::fprintf(stderr, "kyv serve: %s/%s: %s\n", qualified_.c_str(), service_.c_str(), message.c_str());
  inner_->emit_kind(std::nullopt, level, qualified_, service_, instance, message);
}

bool Worker::superseded(WorkerShared& shared, const std::shared_ptr<const StackDef>& def) {
  std::lock_guard lock(shared.mu);
  return shared.stop_request || shared.def != def || shared.stop.load();
}

void Worker::run() {
  if (shared_->stop.load()) return;
  for (;;) {
    std::shared_ptr<const StackDef> def;
    bool stop_request = false;
    bool delete_volumes = false;
    {
      std::lock_guard lock(shared_->mu);
      def = shared_->def;
      stop_request = shared_->stop_request;
      delete_volumes = shared_->delete_volumes;
    }
    if (stop_request) {
      if (exit(def, delete_volumes)) return;
      continue;
    }
    shared_->retry_now.exchange(false);
    if (def != last_def_) {
      last_def_ = def;
      last_error_.reset();
      if (state_ == "failing") {
        state_ = "updating";
        message_.reset();
      }
    }
    try {
      pass(def);
      last_error_.reset();
    } catch (const error::Error& e) {
      state_ = "failing";
      message_ = e.message();
      if (last_error_ != e.message()) {
        event("error", std::nullopt, e.message());
        last_error_ = e.message();
      }
    }
    {
      std::unique_lock lock(shared_->mu);
      if (shared_->def == def && !shared_->stop_request && !shared_->stop.load()) {
        shared_->cv.wait_for(lock, inner_->interval, [&] {
          return shared_->def != def || shared_->stop_request || shared_->stop.load();
        });
      }
    }
    if (shared_->stop.load()) return;
  }
}

void Worker::pass(const std::shared_ptr<const StackDef>& def) {
  def->service(service_);  // NotFound when the definition lost the service
  replicas_ = instances::list_instances(client_, stack_, service_);
}

bool gone(const error::Error& e) {
  if (e.is_not_found() || e.code() == "not_found") return true;
  const auto* api = e.get<error::Api>();
  return api && api->status == 404;
}

bool Worker::exit(const std::shared_ptr<const StackDef>& def, bool delete_volumes) {
  (void)def;
  (void)delete_volumes;
  if (inner_->observer) inner_->observer->rotation(qualified_, service_, {});
  last_rotation_ = std::vector<std::string>{};
  std::optional<std::vector<Inst>> listed;
  try {
    listed = instances::list_instances(client_, stack_, service_);
  } catch (const error::Error& e) {
    event("info", std::nullopt, fmt::format("cannot list instances to remove: {}", e.message()));
  }
  for (const auto& i : listed.value_or(std::vector<Inst>{})) {
    event("info", i.name, fmt::format("removing {}", i.name));
    try {
      kyv_core::sandbox::Sandbox::remove(client_, i.name, true);
    } catch (const error::Error& e) {
      if (!gone(e)) event("info", i.name, fmt::format("cannot remove {}: {}", i.name, e.message()));
    }
  }
  replicas_.clear();
  std::lock_guard wl(inner_->workers_mu);
  std::lock_guard ml(shared_->mu);
  if (!shared_->stop_request && !shared_->stop.load()) return false;
  auto it = inner_->workers.find({qualified_, service_});
  if (it != inner_->workers.end() && it->second == shared_) inner_->workers.erase(it);
  return true;
}

}  // namespace kyv_core::stack::controller
