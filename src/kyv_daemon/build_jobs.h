// The daemon's image builds started by build_run, kept in memory only: what
// each builds, how it ended, its last 20000 log lines, and the thread that
// runs it. A restart forgets every build. The table lock is taken before a
// job's lock, never the reverse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/build.h"
#include "kyv_core/org.h"
#include "kyv_daemon/owned_thread.h"

namespace kyv_daemon::daemon::builds {

using kyv_core::org::OrgId;

// How a build ended: the image it pushed, or the error's text.
struct Failed {
  std::string error;
};
using Result = std::variant<std::monostate, kyv_apps::build::BuiltImage, Failed>;

struct JobState {
  std::optional<std::uint64_t> finished_at;
  std::deque<std::string> lines;
  Result result;
  std::uint64_t dropped = 0;
};

inline constexpr std::size_t kMaxLines = 20000;
inline constexpr std::size_t kKeepFinished = 50;

class Job {
 public:
  Job(OrgId org, std::string app, std::string tag, std::uint64_t started_at);

  const OrgId org;
  const std::string app;
  const std::string tag;
  const std::uint64_t started_at;

  // Appends one line, dropping the oldest past kMaxLines, and wakes readers.
  void push(std::string_view line);
  // Sets the outcome and the end time (once) and wakes readers.
  void finish(Result result);
  bool running() const;
  // The job as the tools show it, under the id given.
  nlohmann::json summary(std::string_view id) const;

  // The lines numbered from `since` on, once there is one or the build
  // ended or the deadline passed; (lines, next, whether lines before
  // `since` were dropped).
  struct Read {
    std::vector<std::string> lines;
    std::uint64_t next = 0;
    bool truncated = false;
  };
  Read read(std::uint64_t since, std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  JobState state_;
};

// "b<seconds>-<4 hex><4 hex>".
std::string new_build_id();

// Starts a thread; std::system_error when it cannot.
using Spawn = std::function<std::unique_ptr<OwnedThread>(std::string name, std::function<void()> body)>;

class Jobs {
 public:
  // The longest a log read waits (30 s; tests shorten it).
  std::chrono::nanoseconds wait_cap = std::chrono::seconds(30);
  // How build threads start (tests make it fail).
  Spawn spawn;
  // How ids are drawn (tests force collisions).
  std::function<std::string()> draw = new_build_id;

  Jobs();

  // Stores the job under a fresh id (drawn again while the id is taken, so
  // no job is ever replaced), then trims finished jobs to the newest
  // kKeepFinished; gives the id.
  std::string add(std::shared_ptr<Job> job);

  // Runs the body on "kyv-build-<id>", kept until shutdown joins it. When
  // the thread cannot start the job is finished as failed with the line
  // "error: cannot start the build thread: ..." and Io is thrown.
  void start(const std::string& id, const std::shared_ptr<Job>& job, std::function<void()> body);

  // The job when it exists in that org; NotFound "build {} in org {}".
  std::shared_ptr<Job> get(const OrgId& org, const std::string& id) const;
  // build_logs: the summary with "lines", "next" and maybe "truncated".
  nlohmann::json logs(const OrgId& org, const std::string& id, std::uint64_t since, std::uint64_t wait_secs) const;
  // build_list: the org's summaries, newest first.
  nlohmann::json list(const OrgId& org) const;
  std::size_t size() const;

  // Refuses new builds and joins every build thread within the bound;
  // false when one is still running.
  bool shutdown(std::chrono::milliseconds bound);

 private:
  void reap_locked(std::vector<std::unique_ptr<OwnedThread>>& done);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::map<std::string, std::unique_ptr<OwnedThread>> threads_;
  bool stopping_ = false;
};

}  // namespace kyv_daemon::daemon::builds
