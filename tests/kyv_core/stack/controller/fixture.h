// A controller on the simulator, with waits on what its workers publish.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org/client.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/stack/def.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_core::stack::controller::testing {

// Wraps a bare map of services in the fields a stored definition carries. The directory and deploy
// time are fixed, so two definitions differ only in the name and services passed in.
inline StackDef stack_of(const nlohmann::json& services, const std::string& name = "web") {
  return StackDef::from_json_value(
      {{"name", name}, {"file", {{"services", services}}}, {"base_dir", "/srv"}, {"deployed_at", 1}});
}

// Each test gets its own simulator, store directory and running controller. Tests act through the
// controller or directly on the simulator, then wait on published statuses and events, because the
// work happens in the controller's workers.
class SimController : public ::testing::Test {
 protected:
  // The image, the project and the socket are in place before the controller starts, since its
  // workers may use them at once. The observer and secrets hooks are called here and not in a
  // constructor, so the overrides of a derived fixture take effect.
  void SetUp() override {
    sim.add_image({"base"});
    sim.create_project("kyv-default");
    client.socket = sim.socket();
    org_client = kyv_core::org::client(client, org::OrgId::default_org());
    c.emplace(Controller::start_with(client, Store::open(dir.path()), std::chrono::milliseconds(200), secrets(),
                                     observer()));
    // Failed attempts read a replica's output briefly here.
    c->inner()->output_wait = std::chrono::milliseconds(300);
  }
  // Stops the controller while the simulator and the members of derived fixtures still exist.
  void TearDown() override { c->shutdown(); }
  virtual std::shared_ptr<Observer> observer() { return nullptr; }
  virtual std::shared_ptr<kyv_core::secrets::Secrets> secrets() { return nullptr; }

  // Waits (bounded) until `done` holds for the service's published status.
  ServiceStatus wait_until(const std::string& stack, const std::string& service,
                           const std::function<bool(const ServiceStatus&)>& done,
                           std::chrono::seconds limit = std::chrono::seconds(120)) {
    // Until the service is first published, the condition is called with a default status, so it
    // has to cope with an empty state and no instances.
    ServiceStatus last;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& s : c->service_statuses(stack)) {
        if (s.service == service) last = s;
      }
      if (done(last)) return last;
      // The pause ends after 250 ms at the latest, so a status that changes without an event is
      // still seen on the next round.
      c->wait_events(c->events(0, 0).first, 1, std::chrono::milliseconds(250));
    }
    // This marks the test as failed but does not stop it. The caller goes on with the last status
    // seen, so check the number of instances or use at() before reading one.
    ADD_FAILURE() << stack << "/" << service << " is " << last.state << " with " << last.running << ": "
                  << last.message.value_or("");
    return last;
  }
  // Leaving out the running count accepts any number; passing 0 demands that none runs.
  ServiceStatus wait_state(const std::string& stack, const std::string& service, const std::string& state,
                           std::optional<std::uint32_t> running = std::nullopt) {
    return wait_until(stack, service, [&](const ServiceStatus& s) {
      return s.state == state && (!running || s.running == *running);
    });
  }
  // Waits (bounded) until an event's message starts with `prefix`.
  Event wait_event(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Each round reads the events from the start, so one published before the call also matches.
      // Use a prefix specific enough not to fit an earlier event.
      for (const auto& e : c->events(0, 1000).second) {
        if (e.message.rfind(prefix, 0) == 0) return e;
      }
      c->wait_events(c->events(0, 0).first, 1, std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "no event " << prefix;
    return {};
  }
  std::vector<Event> all_events() { return c->events(0, 1000).second; }
  // The position of the first event whose message starts with `prefix`; -1 when none.
  long index_of(const std::string& prefix) {
    // Looks once without waiting, so wait for the work to finish before relying on a result of -1.
    auto events = all_events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].message.rfind(prefix, 0) == 0) return static_cast<long>(i);
    }
    return -1;
  }
  // Asks the simulator through the org's client rather than reading the controller's status, so it
  // shows which instances really exist.
  std::vector<Inst> replicas(const std::string& stack = "web") {
    return instances::list_instances(org_client, stack, std::nullopt);
  }
  // Creation requests of instances (not their exec or state requests).
  std::size_t creations() {
    std::size_t n = 0;
    for (const auto& r : sim.requests("POST", "/1.0/instances")) {
      std::string path = r["path"];
      // Only the collection path counts, with or without a query: "/1.0/instances?project=x" adds
      // one, "/1.0/instances/web/exec" adds nothing.
      n += path == "/1.0/instances" || path.rfind("/1.0/instances?", 0) == 0;
    }
    return n;
  }
  // A replica placed as if an earlier run had left it.
  void place(const std::string& name, std::uint32_t slot, const std::string& rev, const std::string& status = "Running",
             const std::string& stack = "web", const std::string& service = "app") {
    // These labels are what a listing recognises a replica by, and the project is the one the
    // controller works in. Without either, the instance would not be found as a replica of the
    // stack.
    sim.add_instance(name, "kyv-default", status, "container",
                     {{"image", "base"},
                      {"config",
                       {{"user.kyv.stack", stack},
                        {"user.kyv.service", service},
                        {"user.kyv.slot", std::to_string(slot)},
                        {"user.kyv.rev", rev}}}});
  }

  // Members are destroyed in reverse order, so the controller goes before the directory and the
  // simulator it uses. Keep it declared last.
  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  kyv_core::client::Client client;
  kyv_core::client::Client org_client;  // the default org's project, where replicas live
  // Empty until SetUp, because the controller can only start once the simulator is prepared.
  std::optional<Controller> c;
};

}  // namespace kyv_core::stack::controller::testing
