#include "kyv_daemon/build_jobs.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/stack/names.h"

namespace kyv_daemon::daemon::builds {

using kyv_core::error::Error;
using nlohmann::json;

Job::Job(OrgId org_, std::string app_, std::string tag_, std::uint64_t started_at_)
    : org(std::move(org_)), app(std::move(app_)), tag(std::move(tag_)), started_at(started_at_) {}

void Job::push(std::string_view line) {
  std::lock_guard lock(mu_);
  state_.lines.emplace_back(line);
  if (state_.lines.size() > kMaxLines) {
    state_.lines.pop_front();
    ++state_.dropped;
  }
  changed_.notify_all();
}

void Job::finish(Result result) {
  std::lock_guard lock(mu_);
  if (!std::holds_alternative<std::monostate>(state_.result)) return;
  state_.result = std::move(result);
  state_.finished_at = kyv_core::stack::now_secs();
  changed_.notify_all();
}

bool Job::running() const {
  std::lock_guard lock(mu_);
  return std::holds_alternative<std::monostate>(state_.result);
}

json Job::summary(std::string_view id) const {
  std::lock_guard lock(mu_);
  json out = {{"id", id},
              {"org", org.str()},
              {"app", app},
              {"tag", tag},
              {"started_at", started_at},
              {"finished_at", state_.finished_at ? json(*state_.finished_at) : json(nullptr)}};
  if (const auto* built = std::get_if<kyv_apps::build::BuiltImage>(&state_.result)) {
    out["state"] = "succeeded";
    out["image"] = built->image;
    out["digest"] = built->digest;
  } else if (const auto* failed = std::get_if<Failed>(&state_.result)) {
    out["state"] = "failed";
    out["error"] = failed->error;
  } else {
    out["state"] = "running";
  }
  return out;
}

Job::Read Job::read(std::uint64_t since, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  auto next = [&] { return state_.dropped + state_.lines.size(); };
  while (std::holds_alternative<std::monostate>(state_.result) && since >= next()) {
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  Read out;
  out.next = next();
  out.truncated = since < state_.dropped;
  std::uint64_t skip = since < state_.dropped ? 0 : since - state_.dropped;
  if (skip < state_.lines.size()) {
    out.lines.assign(state_.lines.begin() + static_cast<std::ptrdiff_t>(skip), state_.lines.end());
  }
  return out;
}

std::string new_build_id() {
  return fmt::format("b{}-{}{}", kyv_core::stack::now_secs(), kyv_core::stack::new_id(), kyv_core::stack::new_id());
}

Jobs::Jobs()
    : spawn([](std::string name, std::function<void()> body) {
        return std::make_unique<OwnedThread>(std::move(name), std::move(body));
      }) {}

void Jobs::reap_locked(std::vector<std::unique_ptr<OwnedThread>>& done) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->second->join_for(std::chrono::milliseconds(0))) {
      done.push_back(std::move(it->second));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string Jobs::add(std::shared_ptr<Job> job) {
  std::vector<std::unique_ptr<OwnedThread>> done;
  std::lock_guard lock(mu_);
  if (stopping_) throw Error::invalid("kyv serve is stopping");
  std::string id = draw();
  while (jobs_.contains(id)) id = draw();
  jobs_.emplace(id, std::move(job));
  std::vector<std::string> finished;
  for (const auto& [key, j] : jobs_) {
    if (!j->running()) finished.push_back(key);
  }
  if (finished.size() > kKeepFinished) {
    for (std::size_t i = 0; i < finished.size() - kKeepFinished; ++i) jobs_.erase(finished[i]);
  }
  reap_locked(done);
  return id;
}

void Jobs::start(const std::string& id, const std::shared_ptr<Job>& job, std::function<void()> body) {
  std::unique_ptr<OwnedThread> thread;
  std::lock_guard lock(mu_);
  try {
    if (stopping_) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    thread = spawn("kyv-build-" + id, std::move(body));
  } catch (const std::system_error& e) {
    std::string why = e.code().category() == std::generic_category() || e.code().category() == std::system_category()
                          ? kyv_core::error::IoError::from_errno(e.code().value()).text
                          : e.what();
    job->push(fmt::format("error: cannot start the build thread: {}", why));
    job->finish(Failed{fmt::format("cannot start the build thread: {}", why)});
    throw Error::io(kyv_core::error::IoError::from_errno(e.code().value()));
  }
  threads_[id] = std::move(thread);
}

std::shared_ptr<Job> Jobs::get(const OrgId& org, const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second->org != org) {
    throw Error::not_found(fmt::format("build {} in org {}", id, org.str()));
  }
  return it->second;
}

json Jobs::logs(const OrgId& org, const std::string& id, std::uint64_t since, std::uint64_t wait_secs) const {
  std::shared_ptr<Job> job = get(org, id);
  // A wait past what the clock can hold is the cap, never an overflow.
  std::chrono::nanoseconds wait = wait_cap;
  if (wait_secs < static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait_cap).count()) + 1) {
    wait = std::min<std::chrono::nanoseconds>(std::chrono::seconds(wait_secs), wait_cap);
  }
  Job::Read r = job->read(since, std::chrono::steady_clock::now() + wait);
  json out = job->summary(id);
  out["lines"] = r.lines;
  out["next"] = r.next;
  if (r.truncated) out["truncated"] = true;
  return out;
}

json Jobs::list(const OrgId& org) const {
  json builds = json::array();
  std::lock_guard lock(mu_);
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    if (it->second->org == org) builds.push_back(it->second->summary(it->first));
  }
  return builds;
}

std::size_t Jobs::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

bool Jobs::shutdown(std::chrono::milliseconds bound) {
  std::map<std::string, std::unique_ptr<OwnedThread>> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool all = true;
  for (auto& [id, thread] : threads) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!thread->join_for(std::max(left, std::chrono::milliseconds(0)))) {
      std::fputs(fmt::format("kyv serve: WARNING: build {} did not stop in time\n", id).c_str(), stderr);
      all = false;
    }
  }
  // A thread still running is detached as its handle goes; the daemon
  // then exits at once (exit_now).
  return all;
}

}  // namespace kyv_daemon::daemon::builds
