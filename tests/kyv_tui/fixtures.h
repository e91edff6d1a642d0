// Small snapshots for the dashboard's tests.
#pragma once

#include <string>
#include <vector>

#include "kyv_tui/tui/model.h"

namespace kyv_tui_test {

using namespace kyv_tui::tui;

// Fills in the name and slot alone; the rest of the model keeps whatever it starts with.
inline model::Replica replica(std::string name, std::uint32_t slot) {
  model::Replica r;
  r.name = std::move(name);
  r.slot = slot;
  return r;
}

// The counts are stored as given and never checked against instances, so a test can hold a
// mismatch: worker in sample() has replicas 1 and an empty instance list.
inline model::Service service(std::string name, std::uint32_t replicas, std::uint32_t healthy, std::string state,
                              std::vector<model::Replica> instances = {}) {
  model::Service s;
  s.service = std::move(name);
  s.replicas = replicas;
  s.healthy = healthy;
  s.state = std::move(state);
  s.instances = std::move(instances);
  return s;
}

// The org is kept apart from the name: the log tests' target "acme/web" is org acme, stack web.
inline model::Stack stack(std::string name, std::string org, std::vector<model::Service> services = {}) {
  model::Stack s;
  s.name = std::move(name);
  s.org = std::move(org);
  s.services = std::move(services);
  return s;
}

inline model::Sandbox sandbox(std::string name, std::string status, std::string project = "default",
                              std::string kind = "container") {
  model::Sandbox s;
  s.name = std::move(name);
  s.status = std::move(status);
  s.project = std::move(project);
  s.kind = std::move(kind);
  return s;
}

// Two stacks (acme/web with two services, db) and two sandboxes.
inline model::Overview sample() {
  // The log tests load this snapshot and target acme/web with its services api and worker, so
  // renaming those means changing the targets too. Only api and pg list instances, with slots
  // counted from 1.
  model::Overview o;
  o.kyv = "1.8.0";
  o.host.hostname = "host1";
  o.stacks.push_back(stack("web", "acme",
                           {service("api", 2, 2, "converged", {replica("web-api-1", 1), replica("web-api-2", 2)}),
                            service("worker", 1, 0, "failing")}));
  o.stacks.push_back(stack("db", "default", {service("pg", 1, 1, "converged", {replica("db-pg-1", 1)})}));
  o.sandboxes.push_back(sandbox("dev1", "Running"));
  o.sandboxes.push_back(sandbox("old", "Stopped", "kyv-acme"));
  return o;
}

}  // namespace kyv_tui_test
