// The rollout follower: copies the controller's events and failed attempts
// into a deployment record once a second and settles it.
#include <algorithm>
#include <atomic>
#include <list>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/deployments.h"
#include "kyv_core/stack/names.h"

namespace kyv_core::stack::deployments {

using error::Error;

// The most events one pass asks for. The pass saves the sequence number of the last one it got, so
// the next pass goes on from there.
constexpr std::size_t kEventsPerPass = 1000;
// The most event lines a record keeps; the oldest go first.
constexpr std::size_t kLogLines = 1000;

// The follower threads, shared by the copies of a StackMeta. The last copy to go destroys this,
// which stops and joins them.
struct StackMeta::Followers {
  struct One {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu;
  std::list<One> running;
  clock::Cancel cancel;

  // Raising the flag first ends the followers' sleep. The list is taken out under the lock but
  // joined outside it, so watch() is not held up by the joins, and a second call finds an empty
  // list.
  void stop() {
    cancel.raise();
    std::list<One> all;
    {
      std::lock_guard<std::mutex> l(mu);
      all.swap(running);
    }
    for (auto& f : all) f.thread.join();
  }
  ~Followers() { stop(); }
};

StackMeta::StackMeta(std::filesystem::path root)
    : root_(std::move(root)), lock_(std::make_shared<std::mutex>()), followers_(std::make_shared<Followers>()) {}

namespace {

// What one pass concludes; Undecided, the default, means keep following.
struct Outcome {
  enum Kind { Undecided, Done, Failed } kind = Undecided;
  std::string error;
};

// Judges the rollout from the source's current view. An error while reading the definition or the
// status fails the rollout at once.
Outcome decide(RolloutSource& source, const std::string& q, clock::Clock& clk, clock::TimePoint started,
               clock::Duration limit) {
  std::shared_ptr<const StackDef> def;
  std::vector<ServiceState> status;
  try {
    def = source.definition(q);
    status = source.status(q);
  } catch (const Error& e) {
    return {Outcome::Failed, e.message()};
  }
  std::vector<std::string> problems;
  bool settled = true;
  for (const auto& s : status) {
    bool matches = false;
    try {
      // A state counts only if it belongs to the current revision and replica count. A service
      // still reported as converged at the old revision is therefore not settled.
      matches = def && def->revision(s.service) == s.rev && def->wanted_replicas(s.service) == s.replicas;
    } catch (const Error&) {
      matches = false;
    }
    if (matches && s.state == "converged") continue;
    if (matches && (s.state == "failing" || s.state == "paused")) {
      problems.push_back(
          fmt::format("{}: {}{}", s.service, s.state, s.message ? fmt::format(" ({})", *s.message) : ""));
      continue;
    }
    // One unsettled service outweighs the problems found so far: with one service failing and
    // another still starting, the outcome stays open until both have settled.
    settled = false;
    break;
  }
  if (settled) {
    if (problems.empty()) return {Outcome::Done, {}};
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return {Outcome::Failed, joined};
  }
  // The limit is checked last, so a rollout found settled after its time is still judged by its
  // services.
  if (clk.now() - started >= limit) {
    return {Outcome::Failed, fmt::format("the rollout did not settle in {}s",
                                         std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
  }
  return {};
}

}  // namespace

// One round of following. True tells the caller to stop: the record is final, cannot be read or
// cannot be saved.
bool StackMeta::pass(RolloutSource& source, const org::OrgId& org, std::string_view stack, std::uint64_t id,
                     clock::Duration limit, clock::Clock& clk, clock::TimePoint started) const {
  const std::string q = qualified(org, stack);
  Deployment rec;
  try {
    rec = deployment(org, stack, id);
  } catch (const Error&) {
    return true;
  }
  if (is_final(rec.status)) return true;
  auto events = source.events(rec.events_seq, kEventsPerPass);
  // Taken from all events, including other stacks', so that those are not fetched again.
  std::uint64_t seq = events.empty() ? rec.events_seq : events.back().seq;
  std::vector<LogLine> lines;
  for (const auto& e : events) {
    if (e.stack == q) lines.push_back({e.at, e.level, e.service, e.message});
  }
  Outcome outcome = decide(source, q, clk, started, limit);
  auto attempts = source.failed_attempts(q);
  // created_at is in seconds and at_ms in milliseconds: with created_at 100, attempts before
  // 100000 belong to an earlier rollout and are dropped.
  std::erase_if(attempts, [&](const auto& a) { return a.second.at_ms < rec.created_at * 1000; });
  std::lock_guard<std::mutex> l(*lock_);
  Deployment cur;
  try {
    // The source was queried without the lock, so the record may have changed meanwhile. It is
    // read again under the lock, and the changes go onto this fresh copy.
    cur = deployment(org, stack, id);
  } catch (const Error&) {
    return true;
  }
  if (is_final(cur.status)) return true;
  for (auto& [service, a] : attempts) cur.failed_attempts.insert_or_assign(service, std::move(a));
  cur.events.insert(cur.events.end(), lines.begin(), lines.end());
  // With 990 lines kept and 30 new ones, the first 20 are erased.
  if (cur.events.size() > kLogLines) cur.events.erase(cur.events.begin(), cur.events.end() - kLogLines);
  cur.events_seq = seq;
  if (outcome.kind == Outcome::Done) {
    cur.status = Status::Done;
    cur.error.reset();
  } else if (outcome.kind == Outcome::Failed) {
    cur.status = Status::Failed;
    cur.error = outcome.error;
  }
  const bool final = is_final(cur.status);
  if (final && !cur.finished_at) cur.finished_at = now_secs();
  try {
    save(org, cur);
  } catch (const Error&) {
    return true;
  }
  return final;
}

void StackMeta::follow(RolloutSource& source, const org::OrgId& org, std::string_view stack, std::uint64_t id,
                       clock::Duration limit, clock::Clock& clk, const clock::Cancel* cancel) const {
  // Taken once, so the limit covers the whole rollout and not a single pass.
  const auto started = clk.now();
  for (;;) {
    if (pass(source, org, stack, id, limit, clk, started)) return;
    // A raised cancel ends the loop and leaves the record as the last pass saved it. Without a
    // cancel the sleep always runs its full second.
    if (cancel ? clk.sleep_unless(std::chrono::seconds(1), *cancel) : (clk.sleep_for(std::chrono::seconds(1)), false)) {
      return;
    }
  }
}

// A single pass with no effective time limit. pass() also returns true for a record that is gone
// or could not be saved, so the stored status is read again before reporting success.
bool StackMeta::settle(RolloutSource& source, const org::OrgId& org, std::string_view stack, std::uint64_t id) const {
  auto& clk = clock::system();
  const bool ended = pass(source, org, stack, id, clock::Duration::max(), clk, clk.now());
  try {
    return ended && is_final(deployment(org, stack, id).status);
  } catch (const Error&) {
    return false;
  }
}

void StackMeta::watch(std::shared_ptr<RolloutSource> source, const org::OrgId& org, std::string_view stack,
                      std::uint64_t id, clock::Duration limit) const {
  validate_stack_name(stack);
  if (!followers_) return;  // a follower's own copy starts none
  Followers* f = followers_.get();
  // The thread's copy shares the lock but not the followers, so that the
  // last owner's copy going stops it.
  StackMeta plain = *this;
  plain.followers_.reset();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> l(f->mu);
  // Threads that have finished are joined here, which is short because setting done is the last
  // thing they do.
  f->running.remove_if([](Followers::One& one) {
    if (!one.done->load()) return false;
    one.thread.join();
    return true;
  });
  // Checked under the mutex that stop() takes after raising the flag: either the new thread is in
  // the list before stop() empties it, or the flag is seen here and none starts.
  if (f->cancel.raised()) return;
  try {
    // The thread holds f as a plain pointer, which stays valid because the destructor of Followers
    // joins it before the members go.
    f->running.push_back(
        {std::thread([plain, source = std::move(source), org, stack = std::string(stack), id, limit, done, f] {
           plain.follow(*source, org, stack, id, limit, clock::system(), &f->cancel);
           done->store(true);
         }),
         done});
  } catch (const std::system_error&) {
    // No thread: the record stays deploying until the next start repairs it.
  }
}

void StackMeta::stop_followers() const {
  if (followers_) followers_->stop();
}

}  // namespace kyv_core::stack::deployments
