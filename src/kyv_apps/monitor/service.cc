/*
 * Runs the uptime monitors of all orgs. A scheduler thread re-reads the monitor files about once a
 * second and puts due monitors on a bounded channel; worker threads take them, run the check,
 * record the outcome in the org's database and set the next due time. The operations edit the JSON
 * files under files_, and the scheduler picks the changes up from there. slots_ holds the timing
 * under slots_mu_, each open database has a mutex of its own, and where slots_mu_ and chan_mu_ are
 * both needed, slots_mu_ is taken first. Events are sent after the database lock is released.
 */
#include "kyv_apps/monitor/service.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_apps/monitor/auto.h"
#include "kyv_core/error.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/threads.h"
#include "kyv_core/text.h"

namespace kyv_apps::monitor::service {

namespace fs = std::filesystem;
namespace record = kyv_core::record;
using kyv_core::error::Error;
using Json = nlohmann::json;

namespace {

void line(const std::string& text) {
  // The newline is joined on first so that text and line end go out in one insertion, as several
  // threads write here.
  std::string out = text + "\n";
  std::cerr << out << std::flush;
}

// Adds a signed offset but stops at 0 and at the largest value instead of wrapping: 5 and -10 give
// 0. A wrapped due time would be either long past or never reached.
std::uint64_t sat_add(std::uint64_t a, std::int64_t b) {
  if (b < 0) {
    auto m = static_cast<std::uint64_t>(-b);
    return a < m ? 0 : a - m;
  }
  auto p = static_cast<std::uint64_t>(b);
  return a > std::numeric_limits<std::uint64_t>::max() - p ? std::numeric_limits<std::uint64_t>::max() : a + p;
}

std::string plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// The URL reported by the check wins over the configured target.
std::string target_of(const Monitor& m, const target::Outcome& o) { return o.url ? *o.url : m.target(); }

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// ---- the owned threads ----

struct Monitors::Threads {
  kyv_core::threads::OwnedThreads all;

  // A thread that cannot be started is logged and not thrown, so the daemon goes on with those it
  // has.
  void spawn(std::string name, std::function<void()> body) {
    try {
      // name is copied, not moved, because the handler below still needs it.
      all.start(name, std::move(body));
    } catch (const std::system_error& e) {
      line(fmt::format("kyv serve: monitor: cannot start {}: {}", name, e.code().message()));
    }
  }
};

// ---- records ----

const record::Table<Stored>& Stored::table() {
  static const record::Table<Stored> t = [] {
    auto last = record::field("last", &Stored::last);
    last.absent = nullptr;  // written as null when absent
    last.skip = [](const Stored&) { return false; };
    return record::Table<Stored>("Stored", record::Unknown::Skip,
                                 {record::field("state", &Stored::state), std::move(last)});
  }();
  return t;
}

// 64-bit FNV-1a. Unlike std::hash its result is fixed by the algorithm, so a monitor gets the same
// starting offset in every run.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// ---- the service ----

Monitors::Monitors(Options options) : opts_(std::move(options)) {
  if (opts_.public_url) {
    auto& u = *opts_.public_url;
    while (!u.empty() && u.back() == '/') u.pop_back();
  }
  if (!opts_.tls) opts_.tls = kyv_core::net::operator_tls();
  threads_ = std::make_unique<Threads>();
}

Monitors::~Monitors() {
  // Without the flag the loops of the scheduler and the workers would not end, and the join below
  // would wait for ever.
  request_stop();
  // The threads work on this object: it cannot go before they have ended
  // (kyv serve keeps one whose stop overstayed to the process's end).
  while (threads_ && !threads_->all.join_or_report(std::chrono::seconds(30))) {
  }
}

kyv_core::clock::Clock& Monitors::clock() const { return opts_.clock ? *opts_.clock : kyv_core::clock::system(); }

// Wall-clock milliseconds, with times before 1970 given as 0, so callers can work unsigned.
std::uint64_t Monitors::now_ms() const {
  if (!opts_.clock) {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  // A clock of its own: its seconds and the sub-second part of its time.
  auto s = opts_.clock->unix_seconds();
  // The injected clock gives whole Unix seconds, so the milliseconds come from its other time:
  // 1700 s and 12.345 s give 1700345.
  auto sub = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.clock->now().time_since_epoch()).count() % 1000;
  return s < 0 ? 0 : static_cast<std::uint64_t>(s) * 1000 + static_cast<std::uint64_t>(sub < 0 ? 0 : sub);
}

void Monitors::start() {
  for (std::size_t i = 0; i < kWorkers; ++i) {
    // The threads keep a bare pointer to this object, which is why the destructor waits for them.
    threads_->spawn(fmt::format("kyv-monitor-{}", i), [this] { worker(); });
  }
  threads_->spawn("kyv-monitor", [this] { scheduler(); });
}

void Monitors::spawn(std::string name, std::function<void()> body) { threads_->spawn(std::move(name), std::move(body)); }

void Monitors::request_stop() {
  stop_->raise();
  // Wakes the workers waiting in take_job. One that misses the signal sees the flag when its wait
  // of a second runs out; the scheduler watches the flag in its sleep.
  chan_cv_.notify_all();
}

bool Monitors::join_for(std::chrono::milliseconds limit) { return threads_->all.join_or_report(limit); }

// The default org comes first and is present even when the directory is missing or unreadable.
// Directory names that are not valid org ids are passed over.
std::vector<OrgId> Monitors::orgs() const {
  std::vector<OrgId> out{OrgId::default_org()};
  std::error_code ec;
  fs::directory_iterator it(opts_.root / "orgs", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    try {
      auto org = OrgId::parse(name);
      // The default org may have a directory too and must not be listed twice, or its monitors
      // would be visited twice in a pass.
      if (std::none_of(out.begin(), out.end(), [&](const OrgId& o) { return o.str() == org.str(); })) {
        out.push_back(org);
      }
    } catch (const Error&) {
    }
  }
  return out;
}

fs::path Monitors::path(const OrgId& org, std::string_view file) const { return dir(opts_.root, org) / file; }

std::vector<Monitor> Monitors::list(const OrgId& org) const { return read_monitors(path(org, "monitors.json")); }

// Replaces the whole list, so a caller must hold files_ from reading the list to this call;
// otherwise two edits could overwrite each other.
void Monitors::save(const OrgId& org, const std::vector<Monitor>& monitors) const {
  write_json(path(org, "monitors.json"), monitors);
}

// Reads the file on each call, so it sees the latest saved definition. Throws not-found for an
// unknown name.
Monitor Monitors::get(const OrgId& org, std::string_view name) const {
  for (auto& m : list(org)) {
    if (m.name == name) return m;
  }
  throw Error::not_found(fmt::format("monitor {}", name));
}

Settings Monitors::settings(const OrgId& org) const { return read_settings(path(org, "settings.json")); }

std::shared_ptr<OrgDb> Monitors::db(const OrgId& org) const {
  // Held while opening as well, so two threads cannot open the same database twice. It guards the
  // map only; work on the returned database needs that database's own mutex.
  std::lock_guard lock(dbs_mu_);
  auto it = dbs_.find(org.str());
  if (it != dbs_.end()) return it->second;
  auto opened = std::shared_ptr<OrgDb>(new OrgDb{{}, store::Db::open(path(org, "monitors.db"))});
  dbs_.emplace(org.str(), opened);
  return opened;
}

Stored Monitors::stored(const OrgId& org, const std::string& name) const {
  auto d = db(org);
  std::lock_guard lock(d->mu);
  // A monitor without a saved row yet gets the default state.
  return d->db.load_state<Stored>(name).value_or(Stored{});
}

// Loads, edits and saves under one lock, so a result recorded by a worker cannot fall between and
// be lost. The callback runs with that lock held and must not call a method that takes it.
void Monitors::edit_state(const OrgId& org, const std::string& name,
                          const std::function<void(state::State&)>& edit) const {
  auto d = db(org);
  std::lock_guard lock(d->mu);
  auto s = d->db.load_state<Stored>(name).value_or(Stored{});
  edit(s.state);
  d->db.save_state(name, s);
}

void Monitors::due_soon(const OrgId& org, const std::string& name) const {
  auto now = now_ms();
  std::lock_guard lock(slots_mu_);
  // Creates the slot if there is none. schedule_pass then finds it present and skips its starting
  // offset, so a new monitor is checked after about a second and not up to a minute later.
  slots_[{org.str(), name}].due = now == 0 ? 1000 : now + 1000;
}

std::optional<Slot> Monitors::slot(const OrgId& org, const std::string& name) const {
  std::lock_guard lock(slots_mu_);
  auto it = slots_.find({org.str(), name});
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

target::Outcome Monitors::check(const OrgId& org, const Monitor& m) const {
  auto at = now_ms();
  // The hook replaces the whole check, including the test for a first deployment.
  if (check_hook) return check_hook(org, m, at);
  target::CheckContext ctx;
  ctx.apps = opts_.apps;
  ctx.controller = opts_.controller;
  ctx.secrets = opts_.secrets;
  ctx.tls = opts_.tls;
  ctx.dialer = opts_.dialer;
  if (m.type == Kind::App || m.type == Kind::Service) {
    bool been_up = false;
    try {
      // Once the monitor has left Pending, the check is run even if nothing is live, so an app
      // that goes away is reported by its real failure and not as still waiting.
      been_up = stored(org, m.name).state.status != state::Status::Pending;
    } catch (const Error&) {
    }
    // Before the first success, an app or service with nothing live is not probed. The outcome is
    // still a failure, so a deployment that does not arrive can be reported as never up.
    if (!been_up && !target::is_live(ctx, org, m)) {
      return target::Outcome::failed(at, m.type == Kind::App ? "waiting for the app's first live deployment"
                                                             : "waiting for the service's first replica in rotation");
    }
  }
  // Asked anew for each check, so a changed setting works without a restart; with no function set,
  // private addresses are refused.
  ctx.allow_private = opts_.allow_private ? opts_.allow_private() : false;
  return target::run(ctx, org, m, at);
}

// Turns one outcome into history, incidents and events. The state is loaded, advanced and saved in
// one locked block, and the events are sent afterwards from values copied out of it, so the hook
// and the controller do not run under the database lock.
void Monitors::record(const OrgId& org, const Monitor& job, const target::Outcome& o) const {
  Monitor current;
  try {
    // The job carries the definition from when it was queued; the file tells whether the monitor
    // is still there and still active. If not, the result is dropped.
    current = get(org, job.name);
  } catch (const Error&) {
    return;
  }
  // A monitor deleted and created again while the job ran is another one.
  if (current.paused || current.created_at != job.created_at) return;
  state::Observation obs;
  std::uint32_t fails = 0;
  std::optional<std::int64_t> warn_days;
  {
    auto d = db(org);
    std::lock_guard lock(d->mu);
    auto s = d->db.load_state<Stored>(job.name).value_or(Stored{});
    obs = s.state.observe(o.ok, o.at, job.failure_threshold, job.recovery_threshold);
    store::Check row{o.at, o.ok, o.latency_ms, o.status, o.error, obs.pending};
    d->db.insert(job.name, row);
    // Tested before the status change so that this incident gets the "never came up" text and the
    // start time from the observation.
    if (obs.event == state::Event::NeverUp) {
      d->db.open_incident(job.name, obs.since, fmt::format("never came up: {}", o.error.value_or("failed")));
    } else if (obs.changed_to == state::Status::Down) {
      // The incident begins at the first failure of the run, not at the one that reached the
      // threshold.
      d->db.open_incident(job.name, s.state.failing_since.value_or(o.at), o.error);
    } else if (obs.changed_to == state::Status::Up) {
      d->db.close_incident(job.name, o.at);
    }
    // The expiry already warned about is remembered, so one certificate gives one warning, while a
    // renewed one with another expiry can give a new one.
    if (o.cert_expires && job.cert_expiry_days != 0 && s.state.cert_warned != o.cert_expires) {
      auto left = static_cast<std::int64_t>(*o.cert_expires) - static_cast<std::int64_t>(o.at / 1000);
      // Rounds down, also below zero. Plain division would turn one second past the expiry into 0
      // days; here -1 s gives -(1 + 86399) / 86400 = -1, which cert_message takes as expired.
      auto days = left >= 0 ? left / 86400 : -((-left + 86399) / 86400);
      if (days <= static_cast<std::int64_t>(job.cert_expiry_days)) {
        s.state.cert_warned = *o.cert_expires;
        warn_days = days;
      }
    }
    fails = s.state.fails;
    // Stored along with the state, so both always describe the same check.
    s.last = o;
    d->db.save_state(job.name, s);
  }
  auto base = base_details(org, job, o);
  switch (obs.event) {
    case state::Event::Down: {
      auto det = base;
      det["down_since"] = obs.since;
      det["failures"] = fails;
      det["flapping"] = obs.flapping;
      emit(org, job, "monitor.down", "error", down_message(job, o, fails, obs.flapping), det);
      break;
    }
    case state::Event::NeverUp: {
      auto det = base;
      det["down_since"] = obs.since;
      det["failures"] = fails;
      det["flapping"] = false;
      det["never_up"] = true;
      emit(org, job, "monitor.down", "error", never_up_message(job, o, fails), det);
      break;
    }
    case state::Event::Up: {
      auto det = base;
      det["down_since"] = obs.since;
      det["downtime_ms"] = obs.downtime_ms;
      det["downtime"] = human(obs.downtime_ms);
      emit(org, job, "monitor.up", "info", up_message(job, o, obs.downtime_ms), det);
      break;
    }
    case state::Event::None:
      break;
  }
  // Independent of the switch above: one check can report both a status change and a certificate.
  if (warn_days) {
    auto det = base;
    det["cert_expires_at"] = o.cert_expires ? Json(*o.cert_expires) : Json(nullptr);
    det["cert_days_left"] = *warn_days;
    emit(org, job, "monitor.cert_expiring", "warn", cert_message(job, o, *warn_days), det);
  }
}

// Brings the automatically made monitors in line with the org's apps and stacks. Candidates are
// gathered before files_ is taken, so asking the apps and the controller does not hold up other
// edits.
void Monitors::sync_auto(const OrgId& org) const {
  auto s = settings(org);
  std::vector<auto_::Candidate> candidates;
  if (opts_.apps) candidates = auto_::apps(opts_.controller, org, opts_.apps->list(org));
  if (opts_.controller) {
    // The tunnel's stack and the stacks of project environments have a
    // manager of their own: their services are not watched one by one.
    auto_::ManagedBy managed;
    if (opts_.apps) {
      // org is captured by reference; the function is used only within this call.
      managed = [apps = opts_.apps, &org](const kyv_core::stack::StackDef& def) {
        return kyv_apps::apps::Apps::app_rendered(def) || apps->managed_by(org, def.name).has_value();
      };
    }
    auto services = auto_::stack_services(*opts_.controller, org, managed);
    candidates.insert(candidates.end(), services.begin(), services.end());
  }
  auto_::Changes changes;
  {
    std::lock_guard lock(files_);
    auto monitors = list(org);
    changes = auto_::reconcile(monitors, s, candidates, now_ms() / 1000);
    // Skips the write when nothing changed, as this runs regularly for each org.
    if (!changes.removed.empty() || !changes.added.empty()) save(org, monitors);
  }
  for (const auto& name : changes.removed) {
    auto d = db(org);
    std::lock_guard lock(d->mu);
    // The history goes as well, so a later monitor of the same name starts fresh.
    d->db.forget(name);
  }
  for (const auto& name : changes.added) {
    line(fmt::format("kyv serve: monitor: {}/{}: watching its domain", org.str(), name));
    due_soon(org, name);
  }
}

// ---- the channel ----

std::optional<Job> Monitors::take_job(std::chrono::milliseconds wait) const {
  std::unique_lock lock(chan_mu_);
  // Ends on a job, a stop or the time limit.
  chan_cv_.wait_for(lock, wait, [&] { return !chan_.empty() || stop_->raised(); });
  // The flag is not looked at here: jobs still queued at a stop are handed out, and a worker ends
  // only when it finds the channel empty.
  if (chan_.empty()) return std::nullopt;
  auto job = std::move(chan_.front());
  chan_.pop_front();
  return job;
}

std::size_t Monitors::queued_jobs() const {
  std::lock_guard lock(chan_mu_);
  return chan_.size();
}

// Frees the slot and sets the next check at start plus interval, give or take a jitter that keeps
// monitors from drifting into step. For 60 s the spread is min(3000, 2000) = 2000 ms, so the next
// is due 58 to 62 s after the start; for 30 s it is 1500 ms.
void Monitors::finish(const Job& job, std::uint64_t started) const {
  auto interval = job.monitor.interval * 1000;
  std::uint64_t spread = interval < 20 ? 0 : std::min<std::uint64_t>(interval / 20, 2000);
  std::int64_t jitter = 0;
  if (spread > 0) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count() %
              1000000000;
    // Hashing the current nanoseconds is random enough here and needs no generator shared between
    // the threads.
    auto h = fnv1a(std::to_string(ns < 0 ? 0 : ns));
    // With a spread of 2000 the remainder lies in 0 to 4000, which shifts to -2000 to 2000.
    jitter = static_cast<std::int64_t>(h % (2 * spread + 1)) - static_cast<std::int64_t>(spread);
  }
  std::lock_guard lock(slots_mu_);
  auto it = slots_.find({job.org.str(), job.monitor.name});
  // The monitor was removed while its job ran; making a slot again would bring it back.
  if (it == slots_.end()) return;
  it->second.queued = false;
  it->second.due = sat_add(sat_add(started, static_cast<std::int64_t>(std::min<std::uint64_t>(interval, INT64_MAX))),
                           jitter);
}

void Monitors::worker() const {
  for (;;) {
    auto job = take_job(std::chrono::milliseconds(1000));
    if (!job) {
      if (stop_->raised()) return;
      continue;
    }
    // Taken before the check so that the check's duration does not add to the interval.
    auto started = now_ms();
    // A failure must not skip finish below: the slot would stay marked as queued and the monitor
    // would not be checked again.
    try {
      auto outcome = check(job->org, job->monitor);
      record(job->org, job->monitor, outcome);
    } catch (const std::exception& e) {
      line(fmt::format("kyv serve: monitor: {}/{}: {}", job->org.str(), job->monitor.name, e.what()));
    }
    finish(*job, started);
  }
}

// Queues the monitors that are due at now. Returns false when the channel filled up, in which case
// seen covers only part of the monitors and must not be used to drop slots.
bool Monitors::schedule_pass(std::uint64_t now, std::set<std::pair<std::string, std::string>>* seen) const {
  auto all = orgs();
  // Start after the org where the last full pass stopped, so later orgs
  // get their turn when the channel fills.
  std::size_t first = 0;
  if (!resume_org_.empty()) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Begins with the remembered org itself, whose monitors were not all reached. If it is gone,
      // the pass starts at the first one.
      if (all[i].str() == resume_org_) first = i;
    }
  }
  for (std::size_t k = 0; k < all.size(); ++k) {
    const auto& org = all[(first + k) % all.size()];
    std::vector<Monitor> monitors;
    fs::file_time_type mtime{};
    try {
      monitors = list(org);
      std::error_code ec;
      mtime = fs::last_write_time(path(org, "monitors.json"), ec);
    } catch (const Error&) {
      continue;
    }
    for (const auto& m : monitors) {
      // Noted before the pause test, so a paused monitor keeps its slot.
      if (seen) seen->insert({org.str(), m.name});
      if (m.paused) continue;
      try {
        m.validate();
      } catch (const Error& e) {
        // The file's modification time is part of the key, so a bad monitor is logged once per
        // saved version of the file and not every second.
        auto key = std::make_tuple(org.str(), m.name, static_cast<std::int64_t>(mtime.time_since_epoch().count()));
        if (warned_.insert(key).second) {
          line(fmt::format("kyv serve: monitor: {}/{}: not checked: {}", org.str(), m.name, e.message()));
        }
        continue;
      }
      std::lock_guard lock(slots_mu_);
      auto [it, inserted] = slots_.try_emplace({org.str(), m.name});
      if (inserted) {
        // Spreads the first checks after a start over at most a minute: with an interval of 30 s
        // the hash picks an offset of 0 to 29999 ms.
        auto window = std::min<std::uint64_t>(m.interval, 60) * 1000;
        it->second.due = now + fnv1a(fmt::format("{}/{}", org.str(), m.name)) % window;
      }
      // queued stays set until finish, so a monitor has at most one job waiting or running,
      // however long its check takes.
      if (it->second.queued || now < it->second.due) continue;
      {
        std::lock_guard chan(chan_mu_);
        // The job is not dropped: its slot stays due, and a later pass begins at this org.
        if (chan_.size() >= kChannel) {
          resume_org_ = org.str();
          return false;
        }
        chan_.push_back(Job{org, m});
      }
      chan_cv_.notify_one();
      // slots_mu_ is still held, so a quick worker cannot reach finish and clear the flag before
      // it is set here, which would leave it set for good.
      it->second.queued = true;
    }
  }
  resume_org_.clear();
  return true;
}

// One thread does the syncing, the rollups and the passes in turn, so resume_org_ and warned_ need
// no lock within this loop.
void Monitors::scheduler() const {
  auto& clk = clock();
  std::uint64_t last_roll = now_ms();
  // Zero makes the first round sync at once, while last_roll starts at the current time and puts
  // the first rollup off by a full period.
  std::uint64_t last_sync = 0;
  if (stop_->raised()) return;
  for (;;) {
    auto t = now_ms();
    // The min guards against a wall clock set back: with t = 5000 and last_sync = 9000 the
    // difference is 0 instead of a huge wrapped number.
    if (t - std::min(t, last_sync) >= kReconcileMs) {
      for (const auto& org : orgs()) {
        // Caught per org, so one unreadable org does not keep the others from being synced.
        try {
          sync_auto(org);
        } catch (const std::exception& e) {
          line(fmt::format("kyv serve: monitor: {}: own monitors: {}", org.str(), e.what()));
        }
      }
      last_sync = t;
    }
    if (t - std::min(t, last_roll) >= kRollupMs) {
      for (const auto& org : orgs()) {
        std::error_code ec;
        // An org without a database has no history to roll up, and db would open one for it.
        if (!fs::exists(path(org, "monitors.db"), ec)) continue;
        try {
          auto d = db(org);
          std::lock_guard lock(d->mu);
          d->db.rollup(t);
        } catch (const std::exception& e) {
          line(fmt::format("kyv serve: monitor: {}: history rollup: {}", org.str(), e.what()));
        }
      }
      last_roll = t;
    }
    std::set<std::pair<std::string, std::string>> seen;
    // Only a pass that reached all orgs may drop the slots it did not see; after a partial one,
    // they may belong to monitors it had not come to yet.
    if (schedule_pass(t, &seen)) {
      std::lock_guard lock(slots_mu_);
      for (auto it = slots_.begin(); it != slots_.end();) {
        if (seen.contains(it->first)) ++it;
        else it = slots_.erase(it);
      }
    }
    if (clk.sleep_unless(std::chrono::seconds(1), *stop_)) return;
    if (stop_->raised()) return;
  }
}

// ---- operations ----

void Monitors::check_refs(const OrgId& org, const Monitor& m) const {
  if (m.type == Kind::Service) {
    auto stack = m.stack.value_or("");
    auto service = m.service.value_or("");
    if (!opts_.controller) throw Error::not_found(fmt::format("stack {} in org {}", stack, org.str()));
    kyv_core::stack::StackDef def;
    try {
      // A failure to get the definition is reported as a missing stack, whatever its cause.
      def = opts_.controller->definition(target::qualify(org, stack));
    } catch (const Error&) {
      throw Error::not_found(fmt::format("stack {} in org {}", stack, org.str()));
    }
    if (!def.file.services.contains(service)) {
      throw Error::not_found(fmt::format("service {} in stack {}", service, stack));
    }
  } else if (m.type == Kind::App) {
    if (!opts_.apps) throw Error::not_found(fmt::format("app {} in org {}", m.app.value_or(""), org.str()));
    // Called for its exception when the app is unknown; the result is not needed.
    opts_.apps->get(org, m.app.value_or(""));
  }
  for (const auto& h : m.headers) {
    if (!h.secret) continue;
    try {
      if (!opts_.secrets) throw Error::not_found(*h.secret);
      opts_.secrets->holder(org.str(), *h.secret);
    } catch (const Error& e) {
      // Reported as invalid input, because here not-found would seem to be about the monitor
      // itself. Other errors pass through unchanged.
      if (e.is_not_found()) {
        throw Error::invalid(fmt::format("no secret {} in org {}: create it first", *h.secret, org.str()));
      }
      throw;
    }
  }
}

// The checks that need no list run before the lock; the name and the limit are tested under it, so
// two calls at once cannot both add the same name.
Monitor Monitors::create(const OrgId& org, Monitor m) const {
  m.validate();
  check_refs(org, m);
  std::lock_guard lock(files_);
  auto monitors = list(org);
  if (std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& x) { return x.name == m.name; })) {
    throw Error::invalid(fmt::format("monitor {} exists", m.name));
  }
  if (monitors.size() >= kMaxMonitors) throw Error::invalid(fmt::format("at most {} monitors per org", kMaxMonitors));
  m.created_at = m.updated_at = now_ms() / 1000;
  monitors.push_back(m);
  save(org, monitors);
  due_soon(org, m.name);
  return m;
}

Monitor Monitors::update(const OrgId& org, const std::string& name, const Json& changes) const {
  if (changes.is_object()) {
    auto it = changes.find("name");
    // The unchanged name is accepted, so a caller may send back a whole monitor it has read.
    if (it != changes.end() && !(it->is_string() && it->get<std::string>() == name)) {
      throw Error::invalid("a monitor's name cannot change; create another");
    }
  }
  Monitor updated;
  {
    std::lock_guard lock(files_);
    auto monitors = list(org);
    auto pos = std::find_if(monitors.begin(), monitors.end(), [&](const Monitor& x) { return x.name == name; });
    if (pos == monitors.end()) throw Error::not_found(fmt::format("monitor {}", name));
    // The changes are merged as JSON over the stored record: a null removes the field, so it falls
    // back to its default or absence, and other values replace it whole.
    auto value = record::to_json_value(*pos);
    if (changes.is_object()) {
      for (const auto& [k, v] : changes.items()) {
        // These fields are kept by the service; values sent for them are ignored without an error.
        if (k == "auto" || k == "created_at" || k == "updated_at") continue;
        if (v.is_null()) value.erase(k);
        else value[k] = v;
      }
    }
    try {
      updated = record::from_json_value<Monitor>(value);
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("bad monitor: {}", e.message()));
    }
    // The merged monitor is tested as a whole, since fields that are fine alone may not fit
    // together. Nothing has been saved yet, so an error leaves the old definition in place.
    updated.validate();
    check_refs(org, updated);
    updated.updated_at = now_ms() / 1000;
    *pos = updated;
    save(org, monitors);
  }
  // Results counted under the old definition should not push the new one over a threshold.
  edit_state(org, name, [](state::State& s) { s.reset_counts(); });
  due_soon(org, name);
  return updated;
}

Monitor Monitors::set_paused(const OrgId& org, const std::string& name, bool paused) const {
  // Goes through update, so pausing and resuming also reset the counts and make the monitor due
  // soon.
  return update(org, name, Json{{"paused", paused}});
}

// Deletes in the order file, history, slot. A job still running does no harm: record no longer
// finds the monitor, and finish no longer finds the slot.
Monitor Monitors::remove(const OrgId& org, const std::string& name) const {
  Monitor removed;
  {
    std::lock_guard lock(files_);
    auto monitors = list(org);
    auto pos = std::find_if(monitors.begin(), monitors.end(), [&](const Monitor& x) { return x.name == name; });
    if (pos == monitors.end()) throw Error::not_found(fmt::format("monitor {}", name));
    removed = *pos;
    monitors.erase(pos);
    save(org, monitors);
    // An automatic monitor would come back at the next sync, so its app or service is added to the
    // exclusions, under the same lock as the list.
    if (removed.auto_) {
      auto s = settings(org);
      auto& list = removed.type == Kind::Service ? s.exclude_services : s.exclude_apps;
      auto entry = removed.type == Kind::Service
                       ? auto_::exclusion(removed.stack.value_or(""), removed.service.value_or(""))
                       : removed.app.value_or("");
      if (std::find(list.begin(), list.end(), entry) == list.end()) {
        list.push_back(entry);
        write_json(path(org, "settings.json"), s);
      }
    }
  }
  {
    auto d = db(org);
    std::lock_guard lock(d->mu);
    d->db.forget(name);
  }
  std::lock_guard lock(slots_mu_);
  slots_.erase({org.str(), name});
  return removed;
}

// All entries are tested before the write, so one bad entry leaves the old settings untouched.
void Monitors::set_settings(const OrgId& org, const Settings& s) const {
  for (const auto& a : s.exclude_apps) kyv_apps::app::validate_app_name(a);
  for (const auto& e : s.exclude_services) {
    auto slash = e.find('/');
    bool ok = slash != std::string::npos;
    // Split at the first slash: "web/api" is stack "web" and service "api". Either name failing
    // its own rules gives the one message below.
    if (ok) {
      try {
        kyv_core::stack::validate_stack_name(e.substr(0, slash));
        validate_service_name(e.substr(slash + 1));
      } catch (const Error&) {
        ok = false;
      }
    }
    if (!ok) {
      throw Error::invalid(fmt::format("exclude_services: {} is not <stack>/<service>", kyv_core::text::quote(e)));
    }
  }
  std::lock_guard lock(files_);
  write_json(path(org, "settings.json"), s);
}

// ---- events ----

std::optional<std::string> Monitors::link(const OrgId& org, std::string_view name) const {
  if (!opts_.public_url) return std::nullopt;
  return fmt::format("{}/orgs/{}/uptime/{}", *opts_.public_url, org.str(), name);
}

// Absent values are written as null instead of being left out, so events of all kinds have the
// same basic keys.
Json Monitors::base_details(const OrgId& org, const Monitor& m, const target::Outcome& o) const {
  Json d = Json::object();
  d["monitor"] = m.name;
  d["type"] = std::string(word(m.type));
  d["app"] = opt(m.app);
  d["stack"] = opt(m.stack);
  d["service"] = opt(m.service);
  d["url"] = target_of(m, o);
  d["status"] = o.status ? Json(*o.status) : Json(nullptr);
  d["latency_ms"] = o.latency_ms ? Json(*o.latency_ms) : Json(nullptr);
  d["error"] = opt(o.error);
  d["via"] = opt(o.via);
  d["note"] = opt(o.note);
  d["checked_at"] = o.at;
  d["link"] = opt(link(org, m.name));
  return d;
}

// Picks the stack and service an event is shown under: a service monitor's own, or the stack of
// the app's environment. Other monitors, and apps that can no longer be found, go under
// "@monitors" with the monitor's name.
std::pair<std::string, std::string> Monitors::filed_under(const OrgId& org, const Monitor& m) const {
  if (m.type == Kind::Service && m.stack && m.service) return {target::qualify(org, *m.stack), *m.service};
  if (m.app && opts_.apps) {
    try {
      auto a = opts_.apps->get(org, *m.app);
      return {target::qualify(org, kyv_apps::app::stack_name(a.spec.project, a.spec.environment)), a.spec.name};
    } catch (const Error&) {
    }
  }
  return {target::qualify(org, "@monitors"), m.name};
}

void Monitors::emit(const OrgId& org, const Monitor& m, const std::string& kind, const std::string& level,
                    const std::string& message, Json details) const {
  auto [stack, service] = filed_under(org, m);
  {
    // Covers the list of recent events only, so the hook and the controller are called without the
    // lock.
    std::lock_guard lock(events_mu_);
    while (events_.size() >= kRecentEvents) events_.pop_front();
    events_.push_back(RecentEvent{org, kind, message, std::move(details)});
  }
  line(fmt::format("kyv serve: {}: {}", stack, message));
  if (emit_hook) emit_hook(org, stack, service, kind, message);
  // The controller gets the message but not the details; those stay in events_, where the details
  // method finds them by org, kind and message.
  if (opts_.controller) opts_.controller->emit_kind(kind, level, stack, service, std::nullopt, message);
}

std::optional<Json> Monitors::details(const OrgId& org, const std::string& kind, const std::string& message) const {
  std::lock_guard lock(events_mu_);
  // Searches from the newest, so when the same text was sent twice the later details are returned.
  // Events already pushed out of the bounded list give nothing.
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->org.str() == org.str() && it->kind == kind && it->message == message) return it->details;
  }
  return std::nullopt;
}

std::string up_message(const Monitor& m, const target::Outcome& o, std::uint64_t downtime_ms) {
  std::string answer = "answered";
  // The status is given only together with a latency; a check without a status, but with a
  // latency, gives "answered in 12 ms".
  if (o.status && o.latency_ms) answer = fmt::format("answered HTTP {} in {} ms", *o.status, *o.latency_ms);
  else if (o.latency_ms) answer = fmt::format("answered in {} ms", *o.latency_ms);
  return fmt::format("Monitor {} is UP again after {}: {} {}", m.name, human(downtime_ms), target_of(m, o), answer);
}

std::string down_message(const Monitor& m, const target::Outcome& o, std::uint32_t failures, bool flapping) {
  auto text = fmt::format("Monitor {} is DOWN: {}: {} ({} failed check{} in a row)", m.name, target_of(m, o),
                          o.error.value_or("failed"), failures, plural(failures));
  if (flapping) text += "; it is flapping, so further changes are held until it is stable for 30 min";
  return text;
}

std::string never_up_message(const Monitor& m, const target::Outcome& o, std::uint32_t failures) {
  return fmt::format("Monitor {} never came up: {}: {} (no successful check in {} min, {} failed check{})", m.name,
                     target_of(m, o), o.error.value_or("failed"), 30, failures, plural(failures));
}

std::string cert_message(const Monitor& m, const target::Outcome& o, std::int64_t days) {
  // Zero is not yet expired: it reads "expires in 0 days", 1 reads "1 day", and -1 or less reads
  // "has expired".
  std::string when = days < 0 ? "has expired"
                              : fmt::format("expires in {} day{}", days, plural(static_cast<std::uint64_t>(days)));
  std::string date;
  if (o.cert_expires) {
    std::time_t t = static_cast<std::time_t>(*o.cert_expires);
    std::tm tm{};
    // The date is in UTC, so it does not depend on the server's time zone.
    gmtime_r(&t, &tm);
    date = fmt::format(" ({:04}-{:02}-{:02})", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  return fmt::format("Monitor {}: the TLS certificate of {} {}{}", m.name, target_of(m, o), when, date);
}

}  // namespace kyv_apps::monitor::service
