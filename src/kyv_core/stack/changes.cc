/*
 * Compares two stack definitions service by service and returns one change per service, which can
 * be written out as JSON with its keys in a fixed order.
 */
#include "kyv_core/stack/changes.h"

#include "kyv_core/stack/def.h"

namespace kyv_core::stack::controller {

nlohmann::ordered_json DeployChange::to_json() const {
  nlohmann::ordered_json j;
  j["service"] = service;
  j["change"] = change;
  j["rev"] = rev;
  j["replicas"] = replicas;
  return j;
}

}  // namespace kyv_core::stack::controller

namespace kyv_core::stack::changes {

std::vector<controller::DeployChange> diff(const StackDef* current, const StackDef& next) {
  std::vector<controller::DeployChange> out;
  for (const auto& [name, _] : next.file.services) {
    controller::DeployChange c{name, "create", next.revision(name), next.wanted_replicas(name)};
    // Without a current definition every service stays "create".
    if (current && current->file.services.contains(name)) {
      // The revision decides before the replica count: if both differ the change is "update". With
      // equal revisions, going from 2 to 3 replicas gives "scale".
      if (current->revision(name) != c.rev) {
        c.change = "update";
      } else {
        c.change = current->wanted_replicas(name) == c.replicas ? "unchanged" : "scale";
      }
    }
    out.push_back(std::move(c));
  }
  if (current) {
    for (const auto& [name, _] : current->file.services) {
      if (!next.file.services.contains(name)) out.push_back({name, "remove", "", 0});
    }
  }
  return out;
}

}  // namespace kyv_core::stack::changes
