// The workspace image tools (platform admins): a build from a recipe on a
// thread of its own, its log followed by id, the recipe-built images listed
// and removed. Builds live in memory only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "kyv_apps/build/workspace_image.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon {
struct Daemon;
class OwnedThread;
}  // namespace kyv_daemon::daemon

namespace kyv_daemon::daemon::workspaces::image_tools {

inline constexpr std::size_t kMaxLines = 20'000;
inline constexpr std::size_t kKeepFinished = 20;

struct Running {};
struct Failed {
  std::string error;
};
using Outcome = std::variant<Running, kyv_apps::build::workspace_image::Built, Failed>;

struct JobState {
  std::optional<std::uint64_t> finished_at;
  Outcome outcome = Running{};
  std::deque<std::string> lines;
  std::uint64_t dropped = 0;
};

struct Job {
  std::string name;
  std::string by;
  std::uint64_t started_at = 0;
  mutable std::mutex mu;
  JobState state;  // under mu
  mutable std::condition_variable changed;

  void push(std::string line);
  void finish(Outcome outcome);
  bool running() const;
  nlohmann::json summary(const std::string& id) const;
};

// The build table, and the build threads joined at shutdown.
class Jobs {
 public:
  ~Jobs();
  // Inserts the job and cuts the finished builds back to the newest 20.
  void add(const std::string& id, std::shared_ptr<Job> job);
  void drop(const std::string& id);
  std::shared_ptr<Job> find(const std::string& id) const;
  // Every build's summary, in id order.
  std::vector<nlohmann::json> running() const;
  void own(std::unique_ptr<OwnedThread> thread);
  // Builds told to end (their next log line fails them) and joined.
  void shutdown(std::chrono::milliseconds bound);
  bool stopping() const { return stopping_.load(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::vector<std::unique_ptr<OwnedThread>> threads_;
  std::atomic<bool> stopping_{false};
};

// Registers workspace_image_build, _logs, _list and _remove.
void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::workspaces::image_tools
