// The daemon's one stack controller: its shared state, start and stop,
// the workers it owns and the in-memory event log everything writes to.
#pragma once

#include <atomic>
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
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/balance.h"
#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/metrics.h"
#include "kyv_core/metrics_history.h"
#include "kyv_core/org.h"
#include "kyv_core/registry.h"
#include "kyv_core/stack/changes.h"
#include "kyv_core/stack/controller/dns.h"
#include "kyv_core/stack/controller/event.h"
#include "kyv_core/stack/controller/status.h"
#include "kyv_core/stack/deployments.h"
#include "kyv_core/stack/failure.h"
#include "kyv_core/stack/refresh.h"
#include "kyv_core/threads.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_core/stack/store.h"

namespace kyv_core::secrets {
class Secrets;
}

namespace kyv_core::stack {
struct StackDef;
}

namespace kyv_core::stack::controller {

// Who is told about traffic changes (the ingress).
class Observer {
 public:
  virtual ~Observer() = default;
  // The service's addresses now in rotation, sorted; empty when its worker ends.
  virtual void rotation(const std::string& stack, const std::string& service,
                        const std::vector<std::string>& addresses) = 0;
  // One address leaves rotation; may block up to `limit`.
  virtual void drain(const std::string& stack, const std::string& service, const std::string& address,
                     clock::Duration limit) = 0;
  // Every deployed definition, after one was installed or removed. Runs
  // under the deploy lock: it must not call a deploy operation itself.
  virtual void stacks_changed(std::vector<std::shared_ptr<const StackDef>> definitions) = 0;
  // The status records of the domains served for the service, shown as
  // they are.
  virtual std::vector<nlohmann::json> domains(const std::string& stack, const std::string& service) = 0;
};

// The published-port balancer the workers route through; the controller
// makes its own when given none.
using Routes = kyv_core::balance::Balancer;

// The host's org image registry, as far as deploys pin images through it.
class ImageResolver {
 public:
  virtual ~ImageResolver() = default;
  // The digest the reference names now in the org; NotFound when it has none.
  virtual std::string resolve(const org::OrgId& org, const registry::ImageRef& ref) = 0;
};

// What a service worker shares with the controller.
struct WorkerShared {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<const StackDef> def;  // under mu
  bool stop_request = false;            // under mu
  bool delete_volumes = false;          // under mu
  std::atomic<bool> stop{false};
  std::atomic<bool> retry_now{false};
};

using WorkerKey = std::pair<std::string, std::string>;  // (qualified stack, service)

using EventSink = std::function<void(const Event&)>;

// The last metrics sample: replaced whole after each successful one, never
// changed in place; copies share the host points.
struct Snapshot {
  kyv_core::metrics::HostSample host;
  std::shared_ptr<const std::vector<kyv_core::metrics::HostPoint>> points =
      std::make_shared<const std::vector<kyv_core::metrics::HostPoint>>();
  // "{project}/{name}" to the instance's sample.
  std::map<std::string, kyv_core::metrics::InstanceSample> instances;
  std::uint64_t sampled_at = 0;  // ms since the epoch
};

// (org, driver, entry name) -> its version, or the text of the error.
using PollResult = std::map<secrets::PollItem, std::variant<std::uint64_t, std::string>>;

// What wakes the controller's own background threads when it stops.
struct Background {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // under mu
};

struct Inner {
  Inner(kyv_core::client::Client client, Store store, clock::Duration interval,
        std::shared_ptr<kyv_core::secrets::Secrets> secrets, std::shared_ptr<Observer> observer,
        std::shared_ptr<Routes> balancer);
  ~Inner();
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  kyv_core::client::Client client;
  Store store;
  clock::Duration interval;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  std::shared_ptr<Observer> observer;
  std::shared_ptr<Routes> balancer;

  std::mutex deploy_mu;
  // The host's registry; none when it has no local registry.
  std::shared_ptr<ImageResolver> registry;

  std::mutex defs_mu;
  std::map<std::string, std::shared_ptr<const StackDef>> defs;

  std::mutex workers_mu;
  std::map<WorkerKey, std::shared_ptr<WorkerShared>> workers;

  std::mutex status_mu;
  std::map<WorkerKey, ServiceStatus> statuses;
  // Counts the statuses published, so a wait for a stack to settle wakes
  // on the one that settles it rather than on its next poll.
  std::uint64_t status_gen = 0;  // under status_mu
  std::condition_variable status_cv;

  failure::Failures failures;
  // How long a failed attempt waits for the replica's output.
  clock::Duration output_wait = failure::kOutputWait;
  // Where new replica ids come from.
  std::function<std::string()> new_id;

  // Definitions installed by a worker's automatic rollback, by stack
  // (under defs_mu): a rollout of one of them pauses on failure instead of
  // rolling back again.
  std::map<std::string, std::weak_ptr<const StackDef>> auto_rollbacks;
  bool is_auto_rollback(const std::string& stack, const std::shared_ptr<const StackDef>& def);

  std::mutex snapshot_mu;
  Snapshot snapshot;  // under snapshot_mu
  std::mutex metrics_sink_mu;
  kyv_core::metrics_history::Sink metrics_sink;  // under metrics_sink_mu; none until installed

  // The "kyv-metrics" thread: it holds the state only weakly and ends when
  // the state goes or the controller shuts down.
  struct MetricsLoop {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;  // under mu
    std::atomic<bool> ended{false};
    clock::Duration period = std::chrono::seconds(2);
  };
  std::shared_ptr<MetricsLoop> metrics = std::make_shared<MetricsLoop>();
  std::unique_ptr<threads::OwnedThread> metrics_thread;

  // When bound secrets of other drivers are asked again (under schedule_mu).
  std::mutex schedule_mu;
  secrets::RefreshSchedule schedule;
  // One secret check at a time per stack, by qualified name: a rotate that
  // hangs in one stack delays no other stack's check or deploy.
  std::mutex checks_mu;
  std::map<std::string, std::shared_ptr<std::mutex>> checks;
  // The apps' scope of service names; none until installed.
  std::mutex scope_mu;
  std::shared_ptr<const dns::ScopeFn> scope;

  // The secrets thread holds the state only weakly, so it lives apart
  // from `threads`; stopped by `stop_background`.
  std::shared_ptr<Background> background = std::make_shared<Background>();
  std::mutex secrets_thread_mu;
  std::unique_ptr<threads::OwnedThread> secrets_thread;  // under secrets_thread_mu once started
  // Wakes the background threads for good and joins them within the
  // shutdown bound (left to end with the call when called on one of them);
  // false, the one still running named, past it.
  bool stop_background();

  std::mutex events_mu;
  std::condition_variable events_cv;  // an event was added, or a wake
  std::uint64_t seq = 0;
  std::uint64_t wakes = 0;  // raised by `wake_event_waiters`
  std::deque<Event> ring;
  std::mutex sink_mu;
  std::shared_ptr<EventSink> sink;

  // Every thread the controller started, joined at shutdown (closed then:
  // no new thread starts).
  threads::OwnedThreads owned_threads;

  void emit_kind(std::optional<std::string> kind, const std::string& level, const std::string& stack,
                 const std::string& service, std::optional<std::string> instance, std::string message);

  // Starts a named thread the controller owns. An exception escaping
  // `body` is logged with the thread's name and ends the process. Throws
  // Io when the thread cannot start (also once shutdown began).
  void start_thread(std::string name, std::function<void()> body);
};

inline constexpr std::size_t kEventLogSize = 1000;
inline constexpr std::uint32_t kMaxReplicas = 100;
inline constexpr clock::Duration kShutdownBound = std::chrono::seconds(30);

// How often the secrets thread wakes: the interval, at least 1 s and at
// most 10 s.
clock::Duration secrets_period(clock::Duration interval);
// Starts "kyv-secrets"; a thread that cannot start is left out.
void start_secrets_thread(const std::shared_ptr<Inner>& inner);

// The thread name for a worker: "kyv-{}-{}", cut to what the platform takes.
std::string worker_thread_name(const std::string& qualified, const std::string& service);

// Starts the worker of (definition, service) on a thread of its own.
// Throws Io when the thread cannot start.
void spawn_worker(const std::shared_ptr<Inner>& inner, const std::shared_ptr<const StackDef>& def,
                  const std::string& service, const std::shared_ptr<WorkerShared>& shared);

// What a scale or redeploy does while the stack's last change still rolls
// out: `Take` builds on the definition being rolled out (the apps and the
// controller's own callers), `Refuse` fails, naming the service that is
// not at rest, so that two changes never interleave on one service's slots.
enum class WhileRolling { Take, Refuse };

class Controller {
 public:
  // Loads and resumes every stored stack. Fails only when the stored
  // definitions cannot be listed. `balancer` defaults to no routes.
  static Controller start_with(kyv_core::client::Client client, Store store, clock::Duration interval,
                               std::shared_ptr<kyv_core::secrets::Secrets> secrets,
                               std::shared_ptr<Observer> observer, std::shared_ptr<Routes> balancer = nullptr);

  // NotFound "stack {}".
  StackDef definition(const std::string& name) const;
  std::shared_ptr<const StackDef> get_def(const std::string& name) const;
  std::vector<std::shared_ptr<const StackDef>> definitions() const;

  // Installs a definition and hands it to the workers; cannot fail.
  void apply(std::shared_ptr<const StackDef> def) const;

  // Deploy operations. A stack is named by its qualified name.
  void validate(const StackDef& def) const;
  void pin_images(StackDef& def) const;
  std::vector<DeployChange> plan(const StackDef& def) const;
  std::vector<DeployChange> deploy(StackDef def) const;
  void scale(const std::string& stack, const std::string& service, std::uint32_t replicas,
             WhileRolling rolling = WhileRolling::Take) const;
  void redeploy(const std::string& stack, const std::string& service,
                WhileRolling rolling = WhileRolling::Take) const;
  std::vector<DeployChange> rollback(const std::string& stack) const;
  // The rollback a worker starts when a rollout fails.
  std::vector<DeployChange> rollback_after_failure(const std::string& stack) const;
  // Waits up to `wait` for the workers to retire the replicas. `removed`
  // gets the definition it took out before the wait, so a caller can clean
  // up after it even when the wait runs out.
  void remove(const std::string& stack, bool volumes, clock::Duration wait, clock::Clock& clk = clock::system(),
              std::shared_ptr<const StackDef>* removed = nullptr) const;

  // Secret changes. Checks of one stack never overlap; only saving the new
  // versions takes the deploy lock.
  void check_due_secrets() const;
  void poll(const std::vector<std::pair<std::string, std::string>>& due) const;
  std::vector<secrets::Cycle> check_bindings(const std::string& stack, const std::vector<std::string>& keys,
                                             bool quiet, const std::optional<PollResult>& versions) const;
  std::vector<secrets::Applied> run_rotate(const StackDef& def, const std::string& key,
                                           const std::string& value) const;
  // (driver, new version) of each entry refreshed, and the cycles.
  std::pair<std::vector<std::pair<std::string, std::uint64_t>>, std::vector<secrets::Cycle>> refresh_secret(
      const org::OrgId& org, const std::string& name) const;
  std::vector<secrets::Cycle> secret_changed(const org::OrgId& org, const std::string& name) const;
  // A caller that gets an error must not write the new value.
  std::vector<secrets::Applied> rotate_before_set(const org::OrgId& org, const std::string& name,
                                                  const std::string& value) const;
  void report_cycles(const std::string& stack, const std::vector<secrets::Cycle>& cycles) const;

  // Service names: the apps' scope callback (replacing an earlier one),
  // and a wake-up of every worker of the org's stacks.
  void set_dns_scope(dns::ScopeFn fn) const;
  void republish_dns(const org::OrgId& org) const;

  // Wakes the org's services that failed on a quota or limit; gives how many.
  std::size_t org_limits_changed(const org::OrgId& org) const;

  void emit_kind(std::optional<std::string> kind, const std::string& level, const std::string& stack,
                 const std::string& service, std::optional<std::string> instance, std::string message) const;
  void note(const std::string& level, const std::string& stack, const std::string& message) const;
  void service_event(const std::string& level, const std::string& stack, const std::string& service,
                     const std::string& message) const;

  // (counter, the newest `limit` events after `since`, oldest first).
  std::pair<std::uint64_t, std::vector<Event>> events(std::uint64_t since, std::size_t limit) const;
  std::pair<std::uint64_t, std::vector<Event>> wait_events(std::uint64_t since, std::size_t limit,
                                                           clock::Duration timeout,
                                                           clock::Clock& clk = clock::system()) const;
  std::uint64_t resume_from(std::uint64_t seq) const;
  void set_event_sink(EventSink sink) const;
  // Ends every `wait_events` going on now at once, with what it has (a
  // follower that is stopping looks at its stop flag then).
  void wake_event_waiters() const;

  // Stops every worker, clears the routes, and joins every thread within
  // 30 s (the workers within `limit`), naming on standard error any that is
  // still running; false then.
  bool shutdown(
      std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownBound)) const;

  // The services of a deployed stack as their workers last published
  // them; NotFound "stack {}".
  std::vector<ServiceStatus> service_statuses(const std::string& stack) const;
  // How many statuses were published so far; `wait_status_change` returns
  // when one more is, or when `timeout` passes.
  std::uint64_t status_generation() const;
  void wait_status_change(std::uint64_t since, clock::Duration timeout) const;

  // The stack as callers see it, with each unsettled service's last
  // failed attempt; NotFound "stack {}".
  StackStatus status(const std::string& stack) const;
  // Every deployed stack, by qualified name.
  std::vector<StackStatus> list() const;
  // None for a converged service unless `even_if_converged`.
  std::optional<failure::FailedAttempt> last_failure(const std::string& stack, const std::string& service,
                                                     bool even_if_converged) const;
  // The recent logs of the service's replicas, by instance name.
  std::map<std::string, std::string> logs(const std::string& stack, const std::string& service,
                                          std::optional<std::uint32_t> slot, std::uint64_t lines) const;

  // A copy of the last metrics snapshot; cannot fail.
  Snapshot snapshot() const;
  // Where every successful sample is offered from now on (none: nowhere).
  void set_metrics_sink(kyv_core::metrics_history::Sink sink) const;
  // The published-port balancer.
  const Routes& balancer() const { return *inner_->balancer; }

  const std::shared_ptr<Inner>& inner() const { return inner_; }
  // The controller that owns this state.
  static Controller attach(std::shared_ptr<Inner> inner) { return Controller(std::move(inner)); }

 private:
  explicit Controller(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::vector<DeployChange> rollback_to_previous(const std::string& stack, bool automatic) const;
  std::shared_ptr<Inner> inner_;
};

// The controller as a deployment follower reads it.
class RolloutView : public deployments::RolloutSource {
 public:
  explicit RolloutView(Controller c) : c_(std::move(c)) {}
  std::vector<Event> events(std::uint64_t since, std::size_t limit) override;
  std::shared_ptr<const StackDef> definition(const std::string& qualified) override;
  std::vector<deployments::ServiceState> status(const std::string& qualified) override;
  std::map<std::string, failure::FailedAttempt> failed_attempts(const std::string& qualified) override;

 private:
  Controller c_;
};

}  // namespace kyv_core::stack::controller
