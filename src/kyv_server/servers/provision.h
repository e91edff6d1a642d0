// Provisioning runs: the shared, thread-safe record of one long server add
// (its fixed steps, a bounded log, the outcome), and the registry of runs by
// server name that the fleet tools follow. Runs live in memory only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv_server::servers::provision {

enum class Kind { Ssh, Vm };
enum class RunState { Running, Done, Failed };
enum class StepState { Pending, Running, Done, Failed };

const char* kind_text(Kind k);
const char* run_state_text(RunState s);
const char* step_state_text(StepState s);

struct Step {
  std::string id;
  std::string title;
  StepState state = StepState::Pending;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
};

inline constexpr std::size_t kLogLines = 400;

struct View {
  std::string name;
  Kind kind = Kind::Ssh;
  std::optional<std::string> org;
  RunState state = RunState::Running;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> finished_at;
  std::vector<Step> steps;
  std::vector<std::string> log;
  std::uint64_t log_start = 0;
  std::optional<std::string> error;
  nlohmann::json request;
  std::optional<nlohmann::json> result;

  nlohmann::json to_json() const;
};

// Seconds since the epoch; tests move it.
using Now = std::function<std::uint64_t()>;
std::uint64_t system_now();

// A handle on one run; every copy sees and changes the same run.
class Provision {
 public:
  // An error text or a value.
  using Outcome = std::variant<nlohmann::json, std::string>;

  // Where log lines go besides the run; none: standard error.
  using Echo = std::function<void(const std::string&)>;

  static Provision make(std::string name, Kind kind, std::optional<std::string> org, nlohmann::json request,
                        Now now = system_now, Echo echo = nullptr);

  void log(const std::string& line) const;
  // Ends the running step and starts `id` (an id not in the table only
  // ends the running one).
  void step(const std::string& id) const;
  void finish(const Outcome& outcome) const;
  bool running() const;
  View view() const;
  const std::string& name() const { return inner_->name; }

 private:
  struct Inner {
    std::string name;
    Now now;
    Echo echo;
    mutable std::mutex mu;
    View view;
  };
  std::shared_ptr<Inner> inner_;
};

class Runs {
 public:
  explicit Runs(Now now = system_now) : now_(std::move(now)) {}
  // AlreadyExists while a run of that name is still running.
  Provision begin(Provision run);
  std::optional<View> get(const std::string& name) const;
  // Forgets runs done 600 s ago or failed 3,600 s ago, then lists by name.
  std::vector<View> list();

 private:
  Now now_;
  mutable std::mutex mu_;
  std::map<std::string, Provision> runs_;
};

}  // namespace kyv_server::servers::provision
