// The dashboard's picture of the platform: the records the daemon's stack
// tools report (or direct mode builds), read from JSON by one set of rules.
// A record is a JSON object (unknown keys skipped, missing keys at their
// defaults) or a positional array in field order; the first bad value ends
// the whole read with its own text (Invalid, no path).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv_tui::tui::model {

struct Host {
  std::string hostname;
  std::uint32_t cpus = 0;
  std::optional<float> cpu_pct;
  std::vector<float> cpu_history;
  std::uint64_t mem_used = 0, mem_total = 0, disk_used = 0, disk_total = 0;
  float load1 = 0;
};

struct Sandbox {
  std::string name, status, kind;
  std::optional<std::string> ip;
  std::optional<float> cpu_pct;
  std::vector<float> cpu_history;
  std::optional<std::uint64_t> mem_bytes, disk_bytes;
  std::map<std::string, std::string> labels;
  std::string image, created_at, project;

  // The org of a "kyv-ORG" project with a valid org id, else "".
  std::string org() const;
  // "org/name", or the bare name in the built-in org.
  std::string qualified() const;
};

struct Port {
  std::string listen;
  std::uint16_t target = 0;
  std::vector<std::string> backends;
  std::optional<std::string> error;
  std::uint64_t accepted = 0, active = 0;
  std::vector<float> rate_history;
};

struct SlotRollout {
  std::uint32_t slot = 0;
  std::optional<std::string> old, old_rev;
  std::string old_state;
  std::optional<std::string> new_;  // JSON key "new"
  std::string new_state;
};

struct Rollout {
  std::string to_rev, order;
  std::uint64_t parallelism = 0, done = 0, total = 0, started_at = 0;
  std::vector<SlotRollout> slots;
};

struct Replica {
  std::string name;
  std::uint32_t slot = 0;
  std::string rev, status, health;
  std::optional<std::string> ip;
  bool in_rotation = false;
  std::uint32_t restarts = 0;
  std::string last_probe;
  std::optional<float> cpu_pct;
  std::vector<float> cpu_history;
  std::optional<std::uint64_t> mem_bytes, disk_bytes;
};

struct Service {
  std::string service, image, rev;
  std::uint32_t replicas = 0, running = 0, healthy = 0;
  std::string state;
  std::optional<std::string> message;
  std::vector<Replica> instances;
  std::vector<Port> ports;
  std::optional<Rollout> rollout;
};

struct Stack {
  std::string name, org;
  std::uint64_t deployed_at = 0;
  std::string deployed_by;
  bool has_previous = false;
  bool converged = false;
  std::vector<Service> services;

  // The overall state word: "starting" without services, else the first
  // of failing, paused, updating, waiting, starting that a service has,
  // else "converged".
  std::string state() const;
  // "org/name", or the bare name in the built-in org.
  std::string qualified() const;
};

struct Overview {
  std::string kyv;
  Host host;
  std::vector<Stack> stacks;
  std::vector<Sandbox> sandboxes;
  std::uint64_t events_seq = 0;
};

struct Event {
  std::uint64_t seq = 0, at = 0;  // at: milliseconds since the epoch
  std::string level, stack, service;
  std::optional<std::string> instance;
  std::string message;
};

struct Change {
  std::string service, change, rev;
  std::uint32_t replicas = 0;
};

// The readers; each throws Invalid with the failing value's text.
Overview read_overview(const nlohmann::json& value);
Host read_host(const nlohmann::json& value);
Sandbox read_sandbox(const nlohmann::json& value);
Stack read_stack(const nlohmann::json& value);
std::vector<Event> read_events(const nlohmann::json& value);
std::vector<Change> read_changes(const nlohmann::json& value);

}  // namespace kyv_tui::tui::model
