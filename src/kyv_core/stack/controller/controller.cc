/*
 * Runs the deployed stacks, aiming at one worker thread per service. A definition enters through
 * apply, which stores it under the stack's qualified name, hands it to the workers and asks those
 * of dropped services to stop. Workers and callers share one Inner, whose definitions, workers,
 * statuses and events have separate mutexes; where apply nests them, workers_mu comes first, then
 * the worker's own, then status_mu. Events go through emit_kind into a bounded ring that readers
 * poll or wait on. start_with resumes the stored stacks, and shutdown signals the threads before
 * joining them.
 */
#include "kyv_core/stack/controller/controller.h"


#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kyv_core/discovery.h"
#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/record.h"
#include "kyv_core/stack/controller/metrics_thread.h"
#include "kyv_core/stack/controller/worker.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/names.h"

namespace kyv_core::stack::controller {

namespace {

std::uint64_t wall_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which the cast to unsigned would turn
  // into a huge time, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Whether a new definition leaves everything of the stack outside its
// services as it was (which deploy, who and the previous definition
// aside: they shape no replica).
bool same_outside_services(const StackDef& a, const StackDef& b) {
  return a.base_dir == b.base_dir && a.secrets == b.secrets && a.images == b.images && a.domains == b.domains &&
         a.file.name == b.file.name && a.file.incus_project == b.file.incus_project &&
         a.file.volumes == b.file.volumes && a.file.secrets == b.file.secrets;
}

// Whether the service is the same in both definitions.
bool same_service(const StackDef& a, const StackDef& b, const std::string& service) {
  auto x = a.file.services.find(service);
  auto y = b.file.services.find(service);
  // A service missing from either side counts as changed, so apply wakes its worker.
  if (x == a.file.services.end() || y == b.file.services.end()) return false;
  // No entry in `force` reads as 0, so a missing entry and a stored 0 compare equal.
  auto forced = [&](const StackDef& d) -> std::uint64_t {
    auto f = d.force.find(service);
    return f == d.force.end() ? 0 : f->second;
  };
  // The service is compared through its JSON form, so only what record::to_json writes out can
  // count as a difference.
  return forced(a) == forced(b) && record::to_json(x->second) == record::to_json(y->second);
}

}  // namespace

// A null balancer is replaced by a fresh one, which lets shutdown use `balancer` without a check.
// The observer may stay null, and apply and status test for it.
Inner::Inner(kyv_core::client::Client client_, Store store_, clock::Duration interval_,
             std::shared_ptr<kyv_core::secrets::Secrets> secrets_, std::shared_ptr<Observer> observer_,
             std::shared_ptr<Routes> balancer_)
    : client(std::move(client_)),
      store(std::move(store_)),
      interval(interval_),
      secrets(std::move(secrets_)),
      observer(std::move(observer_)),
      balancer(balancer_ ? std::move(balancer_) : std::make_shared<Routes>()),
      new_id([] { return kyv_core::stack::new_id(); }) {}

// Compares by pointer, not by content: an equal definition deployed again as a new object is not
// an automatic rollback. Takes defs_mu itself, so the caller must not hold it.
bool Inner::is_auto_rollback(const std::string& stack, const std::shared_ptr<const StackDef>& def) {
  std::lock_guard lock(defs_mu);
  auto it = auto_rollbacks.find(stack);
  if (it == auto_rollbacks.end()) return false;
  auto marked = it->second.lock();
  // The mark is weak and does not keep its definition alive. An expired one is dropped here, and a
  // null `def` can therefore never match it.
  if (!marked) {
    auto_rollbacks.erase(it);
    return false;
  }
  return marked == def;
}

Inner::~Inner() {
  stop_background();
  stop_metrics(*this);
  // The last reference may go on one of the controller's own threads,
  // which the threads' own destructor leaves to end with it.
}

// Numbering, the sink call and the append all happen under one hold of events_mu, so sequence
// numbers and ring order agree. The sink must not call back into anything that takes events_mu,
// such as emit_kind or events, or it would deadlock.
void Inner::emit_kind(std::optional<std::string> kind, const std::string& level, const std::string& stack,
                      const std::string& service, std::optional<std::string> instance, std::string message) {
  std::lock_guard lock(events_mu);
  Event e;
  e.seq = ++seq;
  e.at = wall_ms();
  e.level = level;
  e.stack = stack;
  e.service = service;
  e.instance = std::move(instance);
  e.message = std::move(message);
  e.kind = std::move(kind);
  // Makes room before the append: at 1000 entries the oldest goes, leaving 999, and the new one
  // brings it back to 1000. Sequence numbers run on, so they are no index into the ring.
  if (ring.size() >= kEventLogSize) ring.pop_front();
  std::shared_ptr<EventSink> s;
  {
    // Only the pointer is copied under sink_mu, so that lock is not held while the sink runs.
    std::lock_guard sl(sink_mu);
    s = sink;
  }
  // Still under the events lock, so the sink sees events in order.
  if (s && *s) (*s)(e);
  // The move comes after the sink call, which still needs the event's strings.
  ring.push_back(std::move(e));
  events_cv.notify_all();
}

void Inner::start_thread(std::string name, std::function<void()> body) {
  bool started;
  try {
    // A thread the system refuses and a set of threads already closed both end as an Io error, so
    // callers such as apply have one error type to catch. `name` is not moved because the second
    // message still needs it.
    started = owned_threads.start(name, std::move(body));
  } catch (const std::system_error& e) {
    throw error::Error::io(error::IoError::from_errno(e.code().value()));
  }
  if (!started) {
    throw error::Error::io(error::IoError::custom(
        error::IoKind::Other, fmt::format("cannot start thread {}: the controller is stopping", name)));
  }
}

std::string worker_thread_name(const std::string& qualified, const std::string& service) {
  return fmt::format("kyv-{}-{}", qualified, service);
}

// `shared->def` must be set before this call, since the thread is given only names from `def` and
// finds the definition through `shared`.
void spawn_worker(const std::shared_ptr<Inner>& inner, const std::shared_ptr<const StackDef>& def,
                  const std::string& service, const std::shared_ptr<WorkerShared>& shared) {
  std::string q = qualified(def->org, def->name);
  auto client = kyv_core::org::client(inner->client, def->org);
  inner->start_thread(worker_thread_name(q, service),
                      [inner, stack = def->name, q, client, service, shared, org = def->org.str()] {
                        Worker w(inner, stack, q, client, service, shared, org);
                        w.run();
                      });
}

Controller Controller::start_with(kyv_core::client::Client client, Store store, clock::Duration interval,
                                  std::shared_ptr<kyv_core::secrets::Secrets> secrets,
                                  std::shared_ptr<Observer> observer, std::shared_ptr<Routes> balancer) {
  // `store` is copied, not moved, because load_all below still uses it.
  auto inner = std::make_shared<Inner>(std::move(client), store, interval, std::move(secrets), std::move(observer),
                                       std::move(balancer));
  Controller c(inner);
  start_secrets_thread(inner);
  auto loaded = store.load_all();
  std::vector<std::shared_ptr<const StackDef>> defs;
  // From here on definitions are shared and const: a change installs a new object, and readers
  // keep the one they hold.
  for (auto& def : loaded) defs.push_back(std::make_shared<const StackDef>(std::move(def)));
  // Runs before the first apply, so no worker of this controller is active yet, and it gets every
  // loaded definition.
  dns::prune(kyv_core::discovery::root(), defs);
  start_metrics(inner);
  for (const auto& def : defs) {
    std::fprintf(stderr, "kyv serve: resuming stack %s\n", def->name.c_str());
    c.apply(def);
  }
  // Versions changed while the daemon was down are taken up once.
  std::vector<std::pair<std::string, std::string>> bound;
  for (const auto& def : c.definitions()) {
    // One pair per bound secret: a stack with two secrets adds two entries under the same
    // qualified name.
    for (const auto& [key, _] : def->secrets) bound.emplace_back(def->qualified(), key);
  }
  c.poll(bound);
  return c;
}

// `name` is the qualified name. The returned pointer stays valid after the stack is replaced or
// removed, so callers can read it without holding defs_mu.
std::shared_ptr<const StackDef> Controller::get_def(const std::string& name) const {
  std::lock_guard lock(inner_->defs_mu);
  auto it = inner_->defs.find(name);
  if (it == inner_->defs.end()) throw error::Error::not_found(fmt::format("stack {}", name));
  return it->second;
}

StackDef Controller::definition(const std::string& name) const { return *get_def(name); }

Snapshot Controller::snapshot() const {
  std::lock_guard lock(inner_->snapshot_mu);
  return inner_->snapshot;
}

void Controller::set_metrics_sink(kyv_core::metrics_history::Sink sink) const {
  std::lock_guard lock(inner_->metrics_sink_mu);
  inner_->metrics_sink = std::move(sink);
}

// The result follows the map, so it is ordered by qualified name. It is a copy of the pointers,
// and later deploys do not change it.
std::vector<std::shared_ptr<const StackDef>> Controller::definitions() const {
  std::lock_guard lock(inner_->defs_mu);
  std::vector<std::shared_ptr<const StackDef>> out;
  out.reserve(inner_->defs.size());
  for (const auto& [_, d] : inner_->defs) out.push_back(d);
  return out;
}

// Installs the definition first and then settles the workers: existing ones get the new
// definition, missing ones are started, and those of dropped services are asked to stop. A thread
// that cannot start does not fail the call; it becomes an error event.
void Controller::apply(std::shared_ptr<const StackDef> def) const {
  std::string q = qualified(def->org, def->name);
  std::shared_ptr<const StackDef> before;
  {
    std::lock_guard lock(inner_->defs_mu);
    // For a new stack the slot is created empty, so `before` is null and no service can be skipped
    // as unchanged below.
    auto& slot = inner_->defs[q];
    before = std::exchange(slot, def);
  }
  const bool same_stack = before && same_outside_services(*before, *def);
  std::vector<std::string> failed;
  {
    std::lock_guard lock(inner_->workers_mu);
    for (const auto& [service, _] : def->file.services) {
      WorkerKey key{q, service};
      auto it = inner_->workers.find(key);
      if (it != inner_->workers.end()) {
        auto& w = *it->second;
        std::lock_guard wl(w.mu);
        // A service dropped by one deploy and brought back by the next may still have its worker.
        // Withdrawing the stop request keeps that worker, and the old value forces a wake-up
        // further down.
        const bool was_stopping = std::exchange(w.stop_request, false);
        w.def = def;
        bool settled = false;
        {
          std::lock_guard sl(inner_->status_mu);
          auto st = inner_->statuses.find(key);
          // The failure belonged to the previous definition, so the state goes back to "updating"
          // and its message is cleared before the new attempt.
          if (st != inner_->statuses.end() && st->second.state == "failing") {
            st->second.state = "updating";
            st->second.message.reset();
          }
          settled = st != inner_->statuses.end() && st->second.state == "converged";
        }
        // A settled service this deploy leaves as it was takes the new
        // definition at its next pass: waking every worker of a stack of
        // a thousand services queued the changed one behind all their passes.
        if (!was_stopping && settled && same_stack && same_service(*before, *def, service)) continue;
        w.cv.notify_all();
        continue;
      }
      // The definition is in place before the thread starts. workers_mu is held from the insert to
      // a possible erase, so no other holder of that lock sees an entry whose thread failed to
      // start.
      auto shared = std::make_shared<WorkerShared>();
      shared->def = def;
      inner_->workers.emplace(key, shared);
      try {
        spawn_worker(inner_, def, service, shared);
      } catch (const error::Error& e) {
        // Without its entry the next apply starts the worker again.
        std::fprintf(stderr, "kyv serve: cannot start a worker thread: %s\n", e.message().c_str());
        inner_->workers.erase(key);
        failed.push_back(service);
      }
    }
    // Workers of this stack whose service is gone are only asked to stop; their entries are not
    // erased here. The flag is set under the worker's mutex, so a worker about to sleep cannot
    // miss it.
    for (auto& [key, w] : inner_->workers) {
      if (key.first != q || def->file.services.count(key.second) != 0) continue;
      std::lock_guard wl(w->mu);
      w->stop_request = true;
      w->cv.notify_all();
    }
  }
  // Events go out after workers_mu is released, so a slow sink does not hold up other users of the
  // worker map.
  for (const auto& service : failed) {
    inner_->emit_kind(std::nullopt, "error", q, service, std::nullopt, "cannot start a worker thread");
  }
  // definitions() takes defs_mu itself, so that lock must be free at this point.
  if (inner_->observer) inner_->observer->stacks_changed(definitions());
}

void Controller::emit_kind(std::optional<std::string> kind, const std::string& level, const std::string& stack,
                           const std::string& service, std::optional<std::string> instance,
                           std::string message) const {
  inner_->emit_kind(std::move(kind), level, stack, service, std::move(instance), std::move(message));
}

void Controller::note(const std::string& level, const std::string& stack, const std::string& message) const {
  std::fprintf(stderr, "kyv serve: %s: %s\n", stack.c_str(), message.c_str());
  inner_->emit_kind(std::nullopt, level, stack, "", std::nullopt, message);
}

void Controller::service_event(const std::string& level, const std::string& stack, const std::string& service,
                               const std::string& message) const {
  std::fprintf(stderr, "kyv serve: %s/%s: %s\n", stack.c_str(), service.c_str(), message.c_str());
  inner_->emit_kind(std::nullopt, level, stack, service, std::nullopt, message);
}

// Gives the counter together with the events, both read under one lock. The counter is the latest
// number even when `limit` cut older events, so a caller continuing from it does not get those. A
// limit of 0 gives the counter alone.
std::pair<std::uint64_t, std::vector<Event>> Controller::events(std::uint64_t since, std::size_t limit) const {
  std::lock_guard lock(inner_->events_mu);
  std::vector<Event> out;
  if (limit > 0) {
    auto first = inner_->ring.begin();
    while (first != inner_->ring.end() && first->seq <= since) ++first;
    auto n = static_cast<std::size_t>(inner_->ring.end() - first);
    // Keeps the newest: with events 1 to 10, `since` 4 and `limit` 3, six events qualify, the
    // first three are skipped and 8, 9 and 10 are returned.
    if (n > limit) first += static_cast<std::ptrdiff_t>(n - limit);
    out.assign(first, inner_->ring.end());
  }
  return {inner_->seq, std::move(out)};
}

// On the system clock this sleeps on the condition variable. Any other clock is polled instead,
// because the variable waits in real time and would not follow it. With a limit of 0 new events do
// not end the wait.
std::pair<std::uint64_t, std::vector<Event>> Controller::wait_events(std::uint64_t since, std::size_t limit,
                                                                     clock::Duration timeout,
                                                                     clock::Clock& clk) const {
  auto start = clk.now();
  if (&clk == &clock::system()) {
    // Woken by the event itself: followers see it as soon as it is added.
    {
      std::unique_lock lock(inner_->events_mu);
      // A day at most: a far longer time-out would overflow the clock.
      const auto bound = std::min<clock::Duration>(timeout, std::chrono::hours(24));
      // Read under the lock before waiting, so only a wake raised during this wait ends it, not an
      // earlier one.
      const std::uint64_t wakes = inner_->wakes;
      inner_->events_cv.wait_for(lock, bound,
                                 [&] { return (limit > 0 && inner_->seq > since) || inner_->wakes != wakes; });
    }
    // events() locks events_mu again, so the waiting lock has to be out of scope by now.
    return events(since, limit);
  }
  for (;;) {
    auto r = events(since, limit);
    // Checked before sleeping, so a zero time-out returns after one look.
    if (!r.second.empty() || clk.now() - start >= timeout) return r;
    clk.sleep_for(std::chrono::milliseconds(250));
  }
}

void Controller::wake_event_waiters() const {
  {
    std::lock_guard lock(inner_->events_mu);
    // Raised under the lock, so a waiter between its check and its sleep cannot miss it. A counter
    // needs no reset and is seen by every waiter, however many there are.
    ++inner_->wakes;
  }
  inner_->events_cv.notify_all();
}

// A position above the counter cannot come from this event log, for example one kept from before a
// restart. With the counter at 20, position 500 gives 0 and the reader starts from the oldest
// event held, while 15 stays 15.
std::uint64_t Controller::resume_from(std::uint64_t seq) const {
  std::lock_guard lock(inner_->events_mu);
  return inner_->seq < seq ? 0 : seq;
}

void Controller::set_event_sink(EventSink sink) const {
  auto s = std::make_shared<EventSink>(std::move(sink));
  // events_mu is held through both replay and installation, so the new sink gets each event in the
  // ring once and no event slips in between. As in emit_kind, events_mu is taken before sink_mu,
  // and the sink must not call back into the event log.
  std::lock_guard lock(inner_->events_mu);
  if (*s) {
    for (const auto& e : inner_->ring) (*s)(e);
  }
  std::lock_guard sl(inner_->sink_mu);
  inner_->sink = std::move(s);
}

std::uint64_t Controller::status_generation() const {
  std::lock_guard lock(inner_->status_mu);
  return inner_->status_gen;
}

// Read status_generation before looking at the statuses and pass it as `since`: a status published
// in between then ends the wait at once instead of being missed.
void Controller::wait_status_change(std::uint64_t since, clock::Duration timeout) const {
  std::unique_lock lock(inner_->status_mu);
  inner_->status_cv.wait_for(lock, std::min<clock::Duration>(timeout, std::chrono::hours(24)),
                             [&] { return inner_->status_gen != since; });
}

std::vector<ServiceStatus> Controller::service_statuses(const std::string& stack) const {
  auto def = get_def(stack);
  std::vector<ServiceStatus> out;
  std::lock_guard lock(inner_->status_mu);
  for (const auto& [service, _] : def->file.services) {
    auto it = inner_->statuses.find({stack, service});
    if (it != inner_->statuses.end()) {
      out.push_back(it->second);
    } else {
      // No status is recorded for this service yet, so a default one stands in, carrying the
      // replica count the definition asks for.
      ServiceStatus s;
      s.service = service;
      s.replicas = def->wanted_replicas(service);
      out.push_back(std::move(s));
    }
  }
  return out;
}

StackStatus Controller::status(const std::string& stack) const {
  auto def = get_def(stack);
  StackStatus out;
  out.name = def->name;
  out.org = def->org.str();
  out.deployed_at = def->deployed_at;
  out.deployed_by = def->deployed_by;
  out.has_previous = static_cast<bool>(def->previous);
  {
    // Held only while copying. The observer and the failure records are asked afterwards, so a
    // slow observer does not keep workers from publishing statuses.
    std::lock_guard lock(inner_->status_mu);
    for (const auto& [service, _] : def->file.services) {
      auto it = inner_->statuses.find({stack, service});
      if (it != inner_->statuses.end()) {
        out.services.push_back(it->second);
      } else {
        ServiceStatus s;
        s.service = service;
        out.services.push_back(std::move(s));
      }
    }
  }
  // Starts true and is cleared by the first service in another state, so a stack without services
  // counts as converged.
  out.converged = true;
  for (auto& s : out.services) {
    if (inner_->observer) s.domains = inner_->observer->domains(stack, s.service);
    if (s.state != "converged") {
      out.converged = false;
      if (auto a = inner_->failures.last(stack, s.service)) {
        // Goes through text to rebuild the summary as a plain nlohmann::json value.
        s.last_failed_attempt = nlohmann::json::parse(a->summary().dump());
      }
    }
  }
  return out;
}

std::vector<StackStatus> Controller::list() const {
  // The names are copied first because status() takes defs_mu again through get_def, which would
  // deadlock if the lock were still held.
  std::vector<std::string> names;
  {
    std::lock_guard lock(inner_->defs_mu);
    for (const auto& [name, _] : inner_->defs) names.push_back(name);
  }
  std::vector<StackStatus> out;
  for (const auto& name : names) {
    try {
      out.push_back(status(name));
    } catch (const error::Error& e) {
      if (!e.is_not_found()) throw;  // removed in between
    }
  }
  return out;
}

std::optional<failure::FailedAttempt> Controller::last_failure(const std::string& stack, const std::string& service,
                                                               bool even_if_converged) const {
  {
    std::lock_guard lock(inner_->status_mu);
    auto it = inner_->statuses.find({stack, service});
    // A service without a recorded status is not taken as converged, so its last failure is still
    // returned.
    if (it != inner_->statuses.end() && it->second.state == "converged" && !even_if_converged) return std::nullopt;
  }
  return inner_->failures.last(stack, service);
}

std::map<std::string, std::string> Controller::logs(const std::string& stack, const std::string& service,
                                                    std::optional<std::uint32_t> slot, std::uint64_t lines) const {
  auto def = get_def(stack);
  auto it = def->file.services.find(service);
  if (it == def->file.services.end()) {
    throw error::Error::not_found(fmt::format("service {} in stack {}", service, def->name));
  }
  auto source = kyv_core::plan::ImageSource::parse(it->second.image);
  // An image without a protocol counts as not being an app container.
  bool app_container = source.protocol && *source.protocol == "oci";
  auto client = kyv_core::org::client(inner_->client, def->org);
  return failure::replica_logs(client, def->name, service, app_container, lines, slot);
}

std::vector<Event> RolloutView::events(std::uint64_t since, std::size_t limit) {
  // Drops the counter that Controller::events returns alongside the list.
  return c_.events(since, limit).second;
}

std::shared_ptr<const StackDef> RolloutView::definition(const std::string& qualified) {
  return c_.get_def(qualified);
}

std::vector<deployments::ServiceState> RolloutView::status(const std::string& qualified) {
  std::vector<deployments::ServiceState> out;
  for (const auto& s : c_.service_statuses(qualified)) {
    deployments::ServiceState st;
    st.service = s.service;
    st.rev = s.rev;
    // This is the number of replicas running, not the number wanted.
    st.replicas = s.running;
    st.state = s.state;
    st.message = s.message;
    out.push_back(std::move(st));
  }
  return out;
}

std::map<std::string, failure::FailedAttempt> RolloutView::failed_attempts(const std::string& qualified) {
  return c_.inner()->failures.of_stack(qualified);
}

// Signals all workers before waiting for any, so they wind down side by side. A part that does not
// end in time only turns the result false; the remaining steps still run.
bool Controller::shutdown(std::chrono::milliseconds limit) const {
  {
    std::lock_guard lock(inner_->workers_mu);
    for (auto& [_, w] : inner_->workers) {
      w->stop.store(true);
      // The flag is atomic, yet the notification is sent under the worker's mutex: a worker that
      // had checked the flag but not yet gone to sleep would otherwise miss it.
      std::lock_guard wl(w->mu);
      w->cv.notify_all();
    }
  }
  bool joined = inner_->stop_background();
  // Routes go before the wait for the workers, so traffic is not routed for as long as the slowest
  // one takes.
  inner_->balancer->clear();
  if (!stop_metrics(*inner_)) joined = false;
  // Closed before the join, so no thread can be added while waiting; start_thread throws from here
  // on.
  inner_->owned_threads.close();
  // A worker that stays past the bound holds its own reference to the
  // state; it ends whenever its call returns.
  if (!inner_->owned_threads.join_or_report(limit)) joined = false;
  // A worker that was mid-pass may have published a route meanwhile.
  inner_->balancer->clear();
  return joined;
}

}  // namespace kyv_core::stack::controller
