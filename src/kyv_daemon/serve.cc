// kyv serve: the start-up list, the serving, and the shutdown list, each
// step a function named as docs/development/architecture.md lists it, with
// the words that list uses.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kyv_apps/apps.h"
#include "kyv_apps/build.h"
#include "kyv_apps/backup.h"
#include "kyv_apps/jobs.h"
#include "kyv_apps/monitor/heartbeat.h"
#include "kyv_apps/monitor/service.h"
#include "kyv_apps/notify.h"
#include "kyv_apps/volume_backup.h"
#include "kyv_apps/volume_backup/export.h"
#include "kyv_apps/volume_backup/schedule.h"
#include "kyv_apps/templates/catalog.h"
#include "kyv_core/text.h"
#include "kyv_core/discovery.h"
#include "kyv_core/ingress/manager.h"
#include "kyv_core/net.h"
#include "kyv_core/org/info.h"
#include "kyv_core/registry.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/deployments.h"
#include "kyv_core/stack/migrate.h"
#include "kyv_core/stack/store.h"
#include "kyv_daemon/forwarder.h"
#include "kyv_daemon/ports.h"
#include "kyv_daemon/workspace.h"
#include "kyv_daemon/workspaces/preview.h"
#include "kyv_daemon/agent.h"
#include "kyv_daemon/apps_service.h"
#include "kyv_daemon/audit.h"
#include "kyv_daemon/audit_stream.h"
#include "kyv_daemon/auth_routes.h"
#include "kyv_daemon/build_jobs.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/daemon.h"
#include "kyv_daemon/default_org.h"
#include "kyv_daemon/event_fanout.h"
#include "kyv_daemon/templates.h"
#include "kyv_daemon/templates/logo.h"
#include "kyv_egress/start.h"
#include "kyv_daemon/gate.h"
#include "kyv_daemon/hooks.h"
#include "kyv_daemon/host_monitor.h"
#include "kyv_daemon/monitor_tools.h"
#include "kyv_daemon/orgs.h"
#include "kyv_daemon/owned_thread.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/secret_drivers.h"
#include "kyv_daemon/secret_hooks.h"
#include "kyv_daemon/server_tools.h"
#include "kyv_daemon/servers/route.h"
#include "kyv_daemon/servers/webhooks.h"
#include "kyv_daemon/ssh.h"
#include "kyv_daemon/stack_removals.h"
#include "kyv_daemon/stack_tools.h"
#include "kyv_daemon/stack_views.h"
#include "kyv_daemon/startup.h"
#include "kyv_daemon/stop_log.h"
#include "kyv_daemon/superadmin_tools.h"
#include "kyv_daemon/webhook_route.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/http.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/history/recorder.h"
#include "kyv_server/server.h"
#include "kyv_server/server/conn.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/servers.h"

namespace kyv_daemon::daemon {

using kyv_core::error::Error;
namespace server = kyv_server::server;
namespace mcp = kyv_server::server::mcp;
namespace fs = std::filesystem;

std::filesystem::path state_root(const ServeConfig& config) {
  return config.state_dir ? *config.state_dir : kyv_core::stack::Store::default_dir();
}

namespace {

// How long shutdown waits for each long-lived thread.
constexpr std::chrono::seconds kJoinLimit{10};
// A bootstrap's steps are long: runs get a bound of their own.
constexpr std::chrono::seconds kProvisionLimit{30};

// A bootstrap's private key lives only while its run does; one killed
// mid-run left its key behind, so none survives a start.
void clear_bootstrap_keys(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw kyv_core::error::Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with("bootstrap-key-")) std::filesystem::remove(entry.path(), ec);
  }
}

void line(const std::string& text) { default_org::stderr_line(text); }

// The event streams' settings; KYV_STREAM_KEEPALIVE_MS shortens the
// keep-alive period (tests watch it without waiting 15 s).
audit::StreamOptions stream_options() {
  audit::StreamOptions o;
  if (const char* v = std::getenv("KYV_STREAM_KEEPALIVE_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms >= 10 && ms <= 15000) o.keepalive = std::chrono::milliseconds(ms);
  }
  return o;
}

// What start-up has started, stopped in order however start-up ends: the
// producers of the history first, then (after a clean serve only)
// "serve.stopped", then the recorder drains.
struct Started {
  std::unique_ptr<default_org::Watcher> watcher;
  std::shared_ptr<kyv_server::history::Recorder> recorder;
  std::shared_ptr<std::atomic<bool>> incus_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<kyv_server::history::Waker> incus_wake = std::make_shared<kyv_server::history::Waker>();
  std::unique_ptr<OwnedThread> follower;
  // The event streams' fan-out; it reads the controller's log.
  std::shared_ptr<EventFanout> event_fanout;
  std::shared_ptr<kyv_egress::Manager> egress_manager;
  std::shared_ptr<std::atomic<bool>> egress_stop;
  std::unique_ptr<kyv_core::threads::OwnedThread> egress;
  std::shared_ptr<const kyv_core::stack::controller::Controller> controller;
  std::optional<kyv_core::metrics_history::History> metrics;
  std::shared_ptr<kyv_core::ingress::Manager> ingress;
  std::shared_ptr<const kyv_core::stack::deployments::StackMeta> stack_meta;
  std::shared_ptr<const kyv_apps::notify::Notifier> notifier;
  std::shared_ptr<kyv_apps::monitor::service::Monitors> monitors;
  std::optional<kyv_apps::apps::Apps> apps;
  std::shared_ptr<templates::Templates> templates;
  std::optional<kyv_apps::jobs::Scheduler> scheduler;
  std::unique_ptr<OwnedThread> scheduler_thread;
  std::shared_ptr<const kyv_apps::jobs::Jobs> jobs;
  std::shared_ptr<builds::Jobs> build_jobs = std::make_shared<builds::Jobs>();
  // The stack removals that outlasted their wait.
  std::shared_ptr<stack_removals::Removals> removals;
  // The fleet of a control plane, and its heartbeat and mirror threads.
  std::shared_ptr<kyv_server::servers::Servers> servers;
  std::shared_ptr<kyv_core::threads::OwnedThreads> fleet_threads = std::make_shared<kyv_core::threads::OwnedThreads>();
  // The server tools' background provisioning runs.
  std::shared_ptr<server_tools::Provisions> provisions = std::make_shared<server_tools::Provisions>();
  std::shared_ptr<const kyv_apps::backup::Backups> backups;
  std::shared_ptr<workspaces::Workspaces> workspaces;
  bool all_joined = true;
  // Set once the listeners are handed to the server: from then on the stop
  // is a clean one, whatever the server returns.
  bool serving = false;

  Started() = default;
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() { stop(false); }

  // A service whose stop joined its threads goes now; one with a thread
  // still running past its bound is kept, since that thread may still use
  // it: the process then ends at once after the last step (`serve` never
  // destroys what was kept).
  template <class Service>
  void let_go(Service& service, bool joined) {
    if (joined) {
      service.reset();
    } else {
      all_joined = false;
    }
  }

  // The shutdown, its steps in order; each joins its services' threads
  // within a bound.
  void stop(bool clean) {
    StopLog log(line);
    stop_work_in_flight(log);
    stop_bridges_and_followers(log);
    stop_controller_readers(log);
    stop_controller_and_history(log, clean);
    stop_runs(log);
    stop_ingress_and_watcher(log);
  }

  // Relayed websockets end, preview upkeep, running builds' commands, build
  // jobs, stack removals.
  void stop_work_in_flight(StopLog& log) {
    // Relayed websockets end within a quarter second, before the services
    // their connections reach.
    forwarder::stopping.store(true);
    if (apps) apps->stop_preview_upkeep();
    // Running builds' commands end now, so that their guards delete their
    // sandboxes and archives within the shutdown bound.
    kyv_apps::build::stop_running();
    // The build threads note into the controller: they end before it.
    if (build_jobs) {
      log.step("the build jobs");
      let_go(build_jobs, build_jobs->shutdown(kJoinLimit));
    }
    // The removals' threads read the controller: they end before it, what
    // they had not finished left to the next start.
    if (removals) {
      log.step("the stack removals");
      let_go(removals, removals->shutdown(kJoinLimit));
    }
  }

  // Workspaces (org bridges), egress manager, incus-events follower.
  void stop_bridges_and_followers(StopLog& log) {
    // The org bridges stop once the server has: every listener joined.
    if (workspaces) {
      log.step("the workspaces' org bridges");
      workspaces->shutdown(kJoinLimit);
      workspaces.reset();
    }
    if (egress_manager) {
      log.step("the egress manager");
      egress_stop->store(true);
      egress_manager->kick();
      // Its thread holds the manager: both may go whatever the join gives.
      if (!egress->join_or_report(kJoinLimit)) all_joined = false;
      egress.reset();
      egress_manager.reset();
    }
    incus_stop->store(true, std::memory_order_relaxed);
    incus_wake->wake();
    if (follower) {
      log.step("the incus-events follower");
      let_go(follower, follower->join_or_report(kJoinLimit));
    }
  }

  // Event streams, deployment followers, notifier, monitors, the fleet
  // (provisions, heartbeat, mirrors), apps service, template runs.
  void stop_controller_readers(StopLog& log) {
    // The event streams and the deployment followers read the controller:
    // they end first.
    if (event_fanout) {
      log.step("the event streams");
      const bool stopped = event_fanout->stop(kJoinLimit);
      if (!stopped) line("kyv serve: WARNING: the event streams did not stop in time");
      let_go(event_fanout, stopped);
    }
    if (stack_meta) {
      log.step("the deployment followers");
      stack_meta->stop_followers();
      stack_meta.reset();
    }
    // The notifier stops once the server has drained and before the stack
    // controller whose event log it follows.
    if (notifier) {
      log.step("the notifier");
      let_go(notifier, notifier->shutdown(kJoinLimit));
    }
    // The monitors' workers emit into the controller's log: they end
    // before it, each after its current check.
    if (monitors) {
      log.step("the monitors");
      monitors->request_stop();
      let_go(monitors, monitors->join_for(kJoinLimit));
    }
    // The fleet's heartbeat and mirrors emit into the controller's log:
    // one stop flag, then one bound for them all, before it stops (a
    // mirror's long poll notices the flag within 250 ms).
    if (servers) {
      log.step("the fleet's provisioning runs");
      servers->stop();
      // Runs still going when the bound passes end failed as interrupted.
      if (provisions && !provisions->shutdown(kProvisionLimit)) all_joined = false;
      log.step("the fleet's heartbeat and mirrors");
      const bool joined = fleet_threads->join_or_report(kJoinLimit);
      if (!joined) line("kyv serve: WARNING: the fleet's threads did not stop in time");
      let_go(servers, joined);
    }
    // The deploy workers call the controller: they end before it.
    if (apps) {
      log.step("the apps service");
      const bool apps_joined = apps->shutdown(kyv_core::stack::controller::kShutdownBound);
      log.step("the template runs");
      // The template runs' waits ended with the apps service's.
      if (templates) let_go(templates, templates->shutdown(kJoinLimit));
      let_go(apps, apps_joined);
    }
  }

  // Stack controller, metrics history, "serve.stopped" in the history (a
  // clean stop only), the recorder drains.
  void stop_controller_and_history(StopLog& log, bool clean) {
    // The stack controller stops before the recorder it feeds.
    if (controller) {
      log.step("the stack controller");
      // A thread still running past its bound (named by the shutdown) keeps
      // the process from a clean exit.
      let_go(controller, controller->shutdown());
    }
    // The metrics history's writer drains what the controller sent it.
    if (metrics) {
      log.step("the metrics history");
      let_go(metrics, metrics->stop());
    }
    if (recorder) {
      log.step("the history recorder");
      if (clean) recorder->record(stopped_record());
      let_go(recorder, recorder->shutdown(kJoinLimit));
    }
  }

  // Scheduler, job runs, backup runs and restores.
  void stop_runs(StopLog& log) {
    // The scheduler: its stop flag and a wake end its wait at once. Runs in
    // progress get the bound to end; one still going is left to the next
    // start, which repairs its record.
    if (scheduler) {
      log.step("the scheduler");
      scheduler->stop();
      // Its thread runs the scheduler itself: both stay when it overstays.
      const bool joined = !scheduler_thread || scheduler_thread->join_or_report(kJoinLimit);
      let_go(scheduler_thread, joined);
      let_go(scheduler, joined);
    }
    if (jobs) {
      log.step("the job runs");
      const bool joined = jobs->shutdown(kJoinLimit);
      if (!joined) line("kyv serve: WARNING: job runs were still going at the stop");
      let_go(jobs, joined);
    }
    if (backups) {
      log.step("the backup runs and restores");
      const bool joined = backups->shutdown(kJoinLimit);
      if (!joined) line("kyv serve: WARNING: backup runs or restores were still going at the stop");
      let_go(backups, joined);
    }
  }

  // Ingress, the service-name watcher (service-names).
  void stop_ingress_and_watcher(StopLog& log) {
    if (ingress) {
      log.step("the ingress");
      let_go(ingress, ingress->shutdown(kJoinLimit));
    }
    if (watcher) {
      log.step("the service-name watcher");
      const bool stopped = watcher->stop(kJoinLimit);
      if (!stopped) line("kyv serve: WARNING: the service-name watcher did not stop in time");
      let_go(watcher, stopped);
    }
  }
};

// The reconcile interval; a zero one would make every worker spin.
kyv_core::clock::Duration controller_interval(const ServeConfig& config) {
  auto interval = config.interval.to_nanos();
  return interval > kyv_core::clock::Duration::zero() ? interval : std::chrono::seconds(5);
}

std::shared_ptr<kyv_server::auth::AuthStore> open_accounts(const fs::path& path, const ServeConfig& config) {
  try {
    return std::shared_ptr<kyv_server::auth::AuthStore>(kyv_server::auth::AuthStore::open_with(path, config.accounts));
  } catch (const kyv_server::auth::AuthError& e) {
    throw Error::invalid(fmt::format("open {}: {}", path.string(), e.what()));
  }
}

// What the steps of start-up hand each other: made by one step, read by
// the ones after it. `started` keeps what must be stopped.
struct Assembly {
  Assembly(kyv_core::client::Client c, const ServeConfig& cfg, Started& s)
      : client(std::move(c)), config(cfg), started(s) {}

  kyv_core::client::Client client;
  const ServeConfig& config;
  Started& started;
  fs::path root;
  std::optional<Reinitialised> reinitialised;
  std::optional<kyv_core::stack::Store> stacks;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  std::shared_ptr<kyv_server::auth::AuthStore> accounts;
  std::shared_ptr<kyv_server::audit::AuditLog> audit;
  std::shared_ptr<server::access::AccessValidator> validator;
  std::shared_ptr<const superadmin::Gate> gate;
  // The audit and history streams' stop flag: made with the listeners,
  // before any stream can run.
  std::shared_ptr<std::optional<server::listen::Shutdown>> streams_stop =
      std::make_shared<std::optional<server::listen::Shutdown>>();
  server::Route streams;
  server::Route remote_routes;
  std::shared_ptr<kyv_apps::templates::catalog::Catalogs> catalogs;
  // Filled in once the tool endpoint's hooks exist, before serving starts.
  std::shared_ptr<templates::logo::Admission> logo_admission = std::make_shared<templates::logo::Admission>();
  // The accounts API's look at a request's head, before its body is read.
  kyv_server::server::http::HeadCheck accounts_early;
  std::shared_ptr<kyv_core::registry::Registry> image_registry;
  std::shared_ptr<const AppsPort> apps;
  std::shared_ptr<kyv_apps::jobs::Jobs> jobs;
  std::shared_ptr<kyv_apps::backup::Backups> backups;
  std::shared_ptr<const kyv_apps::volume_backup::VolumeBackups> volumes;
  std::shared_ptr<Daemon> d;
  std::shared_ptr<const mcp::Registry> tools;
  server::listen::Shutdown shutdown;
  mcp::Hooks hooks;
  std::vector<server::Listener> listeners;
  std::shared_ptr<const agent::Agent> fleet_agent;
};

// The operator's own CA (--ca-file), before any client runs on its behalf.
void trust_operator_ca(Assembly& a) {
  auto anchors = kyv_core::net::RootStore::from_pem_files(a.config.ca_file);
  if (!anchors) throw Error::invalid(fmt::format("--ca-file {}", anchors.error()));
  kyv_core::net::set_operator_roots(*anchors);
}

// Incusd: checked first (and whether it runs OCI images).
void check_incusd(Assembly& a) {
  try {
    a.client.get("/1.0");
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("kyv serve needs incusd: {}", e.message()));
  }
  if (auto why = a.client.oci_unsupported()) line(fmt::format("kyv serve: WARNING: {}", *why));
}

// The state root's checks, the stack store, the DNS directory, the default
// org.
void open_state(Assembly& a) {
  const ServeConfig& config = a.config;
  a.root = state_root(config);
  a.reinitialised = check_state(a.root, config.reinitialise, config.agent.has_value());
  a.stacks.emplace(kyv_core::stack::Store::open(a.root));
  a.started.stack_meta = std::make_shared<const kyv_core::stack::deployments::StackMeta>(a.root);
  make_dns_reachable(kyv_core::discovery::root(), a.root, line);
  if (!config.agent) a.started.watcher = default_org::ensure(a.client, *a.stacks, line);
}

// Secrets (the store, its drivers).
void open_secrets(Assembly& a) {
  auto secrets_config = kyv_core::secrets::keys::SecretsConfig::load(a.config.secrets_config);
  auto opened = kyv_core::secrets::Secrets::open(a.root, a.config.key_sources, secrets_config);
  for (const auto& n : opened.notes) line(fmt::format("kyv serve: {}", n));
  a.secrets = opened.store;
  with_external_drivers(*a.secrets, a.root);
}

// Stack migrations (never stop start-up).
void migrate_stacks(Assembly& a) {
  for (const auto& o : kyv_core::stack::migrate::run(*a.stacks, *a.secrets, a.client)) {
    if (const auto* m = std::get_if<kyv_core::stack::migrate::Migrated>(&o)) {
      line(fmt::format("kyv serve: {}", m->display()));
    } else if (const auto* failure = std::get_if<std::string>(&o)) {
      line(fmt::format("kyv serve: WARNING: {}", *failure));
    }
  }
}

// Accounts (kyv.db), audit (audit.db), the history recorder and the
// incus-events follower.
void open_accounts_and_history(Assembly& a) {
  const ServeConfig& config = a.config;
  Started& started = a.started;
  a.accounts = open_accounts(a.root / "kyv.db", config);
  a.audit = kyv_server::audit::AuditLog::open(a.root / "audit.db", audit_options(config));
  if (a.reinitialised) {
    line(reinitialised_line(a.root, *a.reinitialised));
    a.audit->append(reinitialised_entry(*a.reinitialised));
  } else if (config.reinitialise) {
    line("kyv serve: --reinitialise changes nothing: the identity store and audit log were not both lost");
  }
  // Calls the last stop cut short end in the log before any new one starts.
  (void)audit::close_interrupted(*a.audit);
  started.recorder = kyv_server::history::Recorder::start(a.audit);
  started.follower = history_start(a.audit, started.recorder, a.client, started.incus_stop, started.incus_wake);
  line(audit_line(a.audit->path(), config));
}

// An agent's refusal of --listen, the edge header's trust, Cloudflare
// Access, the superadmin gate, the fleet (Servers), the audit and history
// streams, the template catalogs (none read), the accounts routes.
void prepare_access(Assembly& a) {
  const ServeConfig& config = a.config;
  Started& started = a.started;
  const fs::path& root = a.root;
  if (config.agent && !config.listen.empty()) {
    throw Error::invalid("--agent serves its control plane only: drop --listen (users reach the control plane)");
  }
  // The edge's client-address header counts only behind a configured edge.
  kyv_server::auth::http::trust_edge_header(config.access.has_value() ||
                                            (config.ingress && !config.ingress->http && !config.ingress->https));
  if (config.access) {
    a.validator = std::make_shared<server::access::AccessValidator>(config.access->team_domain, config.access->aud);
  }
  // The superadmin gate: superadmin tokens, listed tailnet peers and edge
  // identities; the context's seams carry it.
  a.gate = superadmin::gate(config, a.accounts, a.validator);
  // The fleet opens here, unless this host is an agent; a fleet that
  // cannot open ends the start.
  if (!config.agent) {
    clear_bootstrap_keys(root / "servers");
    started.servers = kyv_server::servers::Servers::open(root);
  }
  // The audit and history streams, on every listener (the unix socket has
  // no principal and answers 401 there). They end when the daemon stops.
  audit::StreamOptions stream_opts = stream_options();
  stream_opts.stopping = [streams_stop = a.streams_stop] { return *streams_stop && (*streams_stop)->is_set(); };
  a.streams = audit::stream_route(a.audit, a.accounts, std::move(stream_opts));
  // The template catalogs, built without reading any: a broken
  // catalogs.json or an unreachable catalog never delays start-up.
  a.catalogs = kyv_apps::templates::catalog::Catalogs::make(root);
  if (config.listen.empty()) return;
  // The template-logo route comes first.
  server::Route logo_route = templates::logo::route(
      a.catalogs, templates::logo::Logos::with_fetch(root, templates::logo::https_get), a.logo_admission);
  kyv_server::auth::http::ApiConfig api;
  api.agent_ways = a.gate->agent_ways();
  api.public_url = config.public_url;
  api.superadmin = [resolve = a.gate->resolver()](
                       const kyv_server::server::http::Request& req) -> std::optional<kyv_server::auth::Principal> {
    if (auto sa = resolve(req)) return sa->principal;
    return std::nullopt;
  };
  api.agent = a.gate->agent_fn();
  api.edge = a.gate->edge_fn();
  api.open_signup = config.open_signup;
  api.org_lister = orgs::org_lister(orgs::existing_fn(a.client, started.servers));
  api.setup_token_file = root / "setup-token";
  // As printed, the hint must reach this kyv.db whatever socket the
  // daemon answers on.
  if (root != kyv_core::stack::Store::default_dir()) {
    api.first_user_command = "kyv user create EMAIL --state-dir " + kyv_daemon::workspace::shell_quote(root.string());
  }
  api.audit_log = a.audit;
  api.open_signup = config.open_signup;
  // The sign-in providers; a client secret kept in org `default` is read
  // at each exchange.
  auto built = config.oauth.providers(
      [secrets = a.secrets](const std::string& name) { return client_secret(secrets, name); });
  for (const auto& w : built.warnings) line(fmt::format("kyv serve: {}", w));
  api.providers = std::move(built.providers);
  server::Route rest = auth_routes(root, line, a.accounts, std::move(api), a.streams, &a.accounts_early);
  a.remote_routes = std::make_shared<const std::function<std::optional<kyv_server::server::http::Response>(
      const kyv_server::server::http::Request&)>>([logo_route, rest](const kyv_server::server::http::Request& req) {
    if (auto r = (*logo_route)(req)) return r;
    return rest ? (*rest)(req) : std::nullopt;
  });
}

// The local image registry, builds a killed daemon left behind. The
// registry opens with the daemon's own state root: builds push to it and
// deploys pin registry: images through it. A host without one starts
// without it.
void open_image_registry(Assembly& a) {
  kyv_apps::build::BuildOptions::set_state_root(a.root);
  kyv_apps::build::Releases::set(a.config.releases);
  try {
    if (auto opened = kyv_core::registry::Registry::open(a.client, a.root)) {
      a.image_registry = *opened;
      kyv_core::registry::install(a.image_registry);
    }
  } catch (const Error& e) {
    line(fmt::format("kyv serve: WARNING: the local image registry cannot be read: {}", e.message()));
  }
  // Builds a killed daemon left behind go before any build can start.
  try {
    kyv_apps::build::remove_leftovers(a.client, a.root, line);
  } catch (const Error& e) {
    line(fmt::format("kyv serve: WARNING: builds left by an earlier run not looked for: {}", e.message()));
  }
}

// The ingress manager (caddy), built before the stack controller, whose
// observer it is.
void create_ingress(Assembly& a) {
  if (a.config.ingress) {
    a.started.ingress = kyv_core::ingress::Manager::create(*a.config.ingress, a.client, a.secrets, a.root);
  }
}

// The stack controller: every stored stack resumes.
void start_controller(Assembly& a) {
  Started& started = a.started;
  started.controller = std::make_shared<const kyv_core::stack::controller::Controller>(
      kyv_core::stack::controller::Controller::start_with(a.client, *a.stacks, controller_interval(a.config), a.secrets,
                                                          started.ingress ? started.ingress->observer() : nullptr));
  if (a.image_registry) {
    struct Resolver : kyv_core::stack::controller::ImageResolver {
      std::shared_ptr<kyv_core::registry::Registry> registry;
      std::string resolve(const kyv_core::org::OrgId& org, const kyv_core::registry::ImageRef& ref) override {
        return registry->resolve(org, ref);
      }
    };
    auto resolver = std::make_shared<Resolver>();
    resolver->registry = a.image_registry;
    started.controller->inner()->registry = std::move(resolver);
  }
}

// The ingress serves what the controller runs; unfinished stack
// deployments settled: those a stopped daemon left are settled by what the
// controller reaches, before any deployment can start.
void serve_ingress(Assembly& a) {
  Started& started = a.started;
  if (started.ingress) started.ingress->start(*started.controller);
  started.stack_meta->recover(std::make_shared<kyv_core::stack::controller::RolloutView>(*started.controller));
}

// The apps service (forges, adopted compose stacks), the notifier, the
// monitors and heartbeat, the secret hooks. Deployments a stopped daemon
// left unfinished read failed from here on.
void start_apps(Assembly& a) {
  const ServeConfig& config = a.config;
  Started& started = a.started;
  const fs::path& root = a.root;
  const auto& secrets = a.secrets;
  started.apps.emplace(kyv_apps::apps::Apps::open(root, a.client, *started.controller, secrets));
  started.apps->set_forge_access(
      kyv_apps::app::forge::prepare_access(root, config.allow_private_forges, config.forge_ca));
  if (started.ingress) {
    std::weak_ptr<kyv_core::ingress::Manager> ingress = started.ingress;
    started.apps->set_stack_check([ingress](const kyv_core::stack::StackDef& def) {
      if (auto i = ingress.lock()) i->check(def);
    });
  }
  // Compose stacks no project owns yet are adopted before their names are
  // scoped per environment; no refusal stops the start.
  {
    std::vector<std::pair<kyv_core::org::OrgId, std::string>> stacks;
    for (const auto& def : started.controller->definitions()) stacks.emplace_back(def->org, def->name);
    for (const auto& r : started.apps->adopt_compose_stacks(stacks)) {
      if (r) {
        std::fprintf(stderr, "kyv serve: %s\n", r->c_str());
      } else {
        std::fprintf(stderr, "kyv serve: WARNING: %s\n", r.error().message().c_str());
      }
    }
    started.controller->set_dns_scope(started.apps->scope_fn());
  }
  // The notifier follows the controller's events; the apps service says
  // which project an event's app belongs to.
  started.notifier = std::make_shared<const kyv_apps::notify::Notifier>(
      kyv_apps::notify::Notifier::open(root, secrets, notify_projects(*started.apps)));
  started.notifier->start(*started.controller);
  {
    monitors::StartOptions mo;
    mo.root = root;
    if (config.public_url && !config.public_url->empty()) mo.public_url = config.public_url;
    mo.apps = started.apps ? &*started.apps : nullptr;
    mo.controller = started.controller.get();
    mo.secrets = secrets.get();
    started.monitors = monitors::start(std::move(mo), started.notifier);
    if (config.heartbeat) {
      kyv_apps::monitor::heartbeat::Heartbeat hb;
      hb.url = config.heartbeat->url;
      hb.interval = config.heartbeat->interval.to_nanos();
      hb.start(*started.monitors);
    }
  }
  // The secret tools reach the controller's rotate, change and refresh
  // steps through these; they hold it weakly, so its shutdown frees it.
  std::weak_ptr<const kyv_core::stack::controller::Controller> weak = started.controller;
  secret_hooks::Hooks h;
  h.rotate_before_set = [weak](const kyv_core::org::OrgId& org, const std::string& name, const std::string& value) {
    auto c = weak.lock();
    return c ? c->rotate_before_set(org, name, value) : std::vector<kyv_core::stack::secrets::Applied>{};
  };
  h.secret_changed = [weak](const kyv_core::org::OrgId& org, const std::string& name) {
    auto c = weak.lock();
    return c ? c->secret_changed(org, name) : std::vector<kyv_core::stack::secrets::Cycle>{};
  };
  h.refresh_secret = [weak](const kyv_core::org::OrgId& org, const std::string& name) {
    auto c = weak.lock();
    return c ? c->refresh_secret(org, name)
             : std::pair<std::vector<std::pair<std::string, std::uint64_t>>,
                         std::vector<kyv_core::stack::secrets::Cycle>>{};
  };
  h.apps_changed = started.apps->secrets_changed_hook();
  h.org_limits_changed = [weak](const kyv_core::org::OrgId& org) {
    auto c = weak.lock();
    return c ? c->org_limits_changed(org) : std::size_t{0};
  };
  secret_hooks::install(std::move(h));
}

// The history records the controller's events.
void record_controller_events(Assembly& a) {
  a.started.controller->set_event_sink(a.started.recorder->controller_sink());
}

// The metrics history, previews' upkeep, jobs, database backups, volume
// backups, the scheduler.
void start_schedules(Assembly& a) {
  Started& started = a.started;
  const fs::path& root = a.root;
  // The metrics history, fed by the controller's samples.
  started.metrics.emplace(root);
  started.controller->set_metrics_sink(started.metrics->start());
  if (started.apps) {
    started.apps->install_previews();
    started.apps->start_preview_upkeep();
  }
  // The daemon's apps port: the apps service's answers, which the jobs
  // reach app records through too.
  a.apps = started.apps ? apps_port(*started.apps) : AppsPort::none();
  kyv_apps::jobs::AppsAccess jobs_access;
  jobs_access.client = a.client;
  jobs_access.secrets = a.secrets;
  jobs_access.app_env = [apps = a.apps](const kyv_core::org::OrgId& org, const std::string& name) {
    auto app = apps->get(org, name);
    return std::pair<std::string, std::string>{app.project, app.environment};
  };
  {
    std::weak_ptr<const kyv_core::stack::controller::Controller> weak = started.controller;
    jobs_access.controller = [weak] { return weak.lock(); };
  }
  a.jobs = std::make_shared<kyv_apps::jobs::Jobs>(kyv_apps::jobs::Jobs::open(root, std::move(jobs_access)));
  started.jobs = a.jobs;
  a.backups = std::make_shared<kyv_apps::backup::Backups>(kyv_apps::backup::Backups::open(root, *started.apps));
  started.backups = a.backups;
  kyv_apps::volume_backup::Options volume_options;
  volume_options.sweep = true;
  // Weak: the backups hold the volume side, which holds this.
  volume_options.backup_sources = [weak = std::weak_ptr<kyv_apps::backup::Backups>(a.backups)](
                                      const kyv_core::org::OrgId& org) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    try {
      auto backups = weak.lock();
      if (!backups) return out;
      for (const auto& b : backups->list(org)) out.emplace_back(b.spec.name, b.spec.volume);
    } catch (const Error&) {
      // an unreadable schedules directory names no volume
    }
    return out;
  };
  a.volumes = std::make_shared<const kyv_apps::volume_backup::VolumeBackups>(
      kyv_apps::volume_backup::VolumeBackups::open(root, *started.apps, std::move(volume_options)));
  a.backups->set_volumes(std::make_shared<const kyv_apps::volume_backup::export_::Side>(*a.volumes));
  // One scheduler over the jobs, then the backups and the volume backups,
  // in that order.
  try {
    started.scheduler = kyv_apps::jobs::Scheduler::start(
        {a.jobs, a.backups, std::make_shared<kyv_apps::volume_backup::schedule::Schedule>(*a.volumes)},
        kyv_core::clock::system(), [&started](const std::string& name, std::function<void()> body) {
          started.scheduler_thread = std::make_unique<OwnedThread>(name, std::move(body));
        });
  } catch (const std::system_error& e) {
    throw Error::invalid(fmt::format("spawn the scheduler: {}", e.code().message()));
  }
  a.jobs->set_scheduler(*started.scheduler);
  a.backups->set_scheduler(*started.scheduler);
  a.volumes->set_scheduler(*started.scheduler);
}

// The workspace MCP port checked against the ingress's tunnel port.
void check_workspace_mcp_port(Assembly& a) {
  if (a.config.ingress && a.config.ingress->tunnel_port == a.config.workspace_mcp_port) {
    throw Error::invalid(fmt::format("--workspace-mcp-port {} is the ingress's tunnel port; pick another",
                                     a.config.workspace_mcp_port));
  }
}

// The workspaces service: its token index from the stored records.
void open_workspaces(Assembly& a) {
  const ServeConfig& config = a.config;
  Started& started = a.started;
  workspaces::Workspaces::Options wo;
  wo.root = a.root;
  wo.client = a.client;
  wo.secrets = a.secrets;
  wo.recorder = started.recorder;
  wo.mcp_port = config.workspace_mcp_port;
  wo.pool = config.workspace_pool;
  if (config.workspace_home_root) wo.home_root = fs::path(*config.workspace_home_root);
  started.workspaces = workspaces::Workspaces::make(std::move(wo));
  std::optional<workspaces::preview::PreviewBase> preview_base;
  if (config.preview_domain && !kyv_core::text::trim(*config.preview_domain).empty()) {
    preview_base = workspaces::preview::PreviewBase::parse(*config.preview_domain);
  }
  started.workspaces->previews().set_base(std::move(preview_base));
  std::weak_ptr<workspaces::Workspaces> weak = started.workspaces;
  secret_hooks::Hooks h = secret_hooks::current();
  h.workspaces_changed = [weak](const kyv_core::org::OrgId& org, const std::string& name) {
    auto w = weak.lock();
    return w ? w->secret_changed(org, name) : std::vector<std::pair<std::string, std::string>>{};
  };
  h.workspaces_use = [weak](const kyv_core::org::OrgId& org, const std::string& name) {
    auto w = weak.lock();
    return w && w->uses(org, name);
  };
  secret_hooks::install(std::move(h));
}

// The egress proxies, one per egress network, kept by the manager.
void start_egress(Assembly& a) {
  auto [manager, stop] =
      kyv_egress::prepare({a.root, a.config.egress_pins, a.config.egress_ca}, a.client, a.secrets);
  a.started.egress_manager = manager;
  a.started.egress_stop = stop;
  a.started.egress = kyv_egress::Manager::spawn(manager, stop);
}

// The daemon context: what the tools reach.
void make_context(Assembly& a) {
  const ServeConfig& config = a.config;
  Started& started = a.started;
  auto d = std::make_shared<Daemon>();
  a.d = d;
  d->client = a.client;
  d->controller = started.controller;
  d->policy = config.remote;
  d->state_dir = a.root;
  d->secrets = a.secrets;
  d->auth = a.accounts;
  d->agent_ways = a.gate->agent_ways();
  d->audit = a.audit;
  d->public_url = config.public_url;
  d->egress = started.egress_manager;
  d->ingress = started.ingress;
  d->stack_meta = started.stack_meta;
  d->notifier = started.notifier;
  d->monitors = started.monitors;
  d->apps = a.apps;
  if (started.apps) d->app_service = std::make_shared<const kyv_apps::apps::Apps>(*started.apps);
  d->build_jobs = started.build_jobs;
  d->jobs = a.jobs;
  d->backups = a.backups;
  d->volumes = a.volumes;
  d->metrics = started.metrics;
  d->workspaces = started.workspaces;
  d->host = {{"listen", config.listen},
             {"state_dir", a.root.string()},
             {"public_url", config.public_url ? nlohmann::json(*config.public_url) : nlohmann::json(nullptr)},
             {"allow_unauthenticated", config.allow_unauthenticated}};
}

// The template service; stack removals an earlier run left.
void start_templates(Assembly& a) {
  Started& started = a.started;
  Daemon& d = *a.d;
  // The template catalogs, and the template service reading them.
  d.catalogs = a.catalogs;
  if (started.apps) {
    std::optional<kyv_core::net::IpAddr> public_ip;
    if (a.config.ingress) public_ip = a.config.ingress->public_ip;
    started.templates = std::make_shared<templates::Templates>(a.root, *started.apps, a.secrets, public_ip);
    started.templates->set_catalogs(a.catalogs);
    d.templates = started.templates;
  }
  started.removals = std::make_shared<stack_removals::Removals>(a.root / "stack-removals.json");
  d.removals = started.removals;
  tools::finish_left_removals(d);
}

// The fleet's heartbeat and event mirrors, feeding the controller's event
// log.
void start_fleet(Assembly& a) {
  Started& started = a.started;
  a.d->servers = started.servers;
  if (!started.servers) return;
  a.d->provisions = started.provisions;
  std::weak_ptr<kyv_core::stack::controller::Inner> inner = started.controller->inner();
  auto threads = started.fleet_threads;
  started.servers->start(
      [inner](std::optional<std::string> kind, const std::string& level, const std::string& stack,
              const std::string& service, std::optional<std::string> instance, std::string message) {
        if (auto i = inner.lock()) {
          i->emit_kind(std::move(kind), level, stack, service, std::move(instance), std::move(message));
        }
      },
      [threads](const std::string& name, std::function<void()> body) { threads->start(name, std::move(body)); });
}

// The superadmin seams, the tool registry, the stop signals, the event
// fan-out, the hooks, the audit hooks, the org router.
void prepare_tools(Assembly& a) {
  const ServeConfig& config = a.config;
  Started& started = a.started;
  const auto& d = a.d;
  const auto& gate = a.gate;
  d->seams.superadmin_tools = std::make_shared<const superadmin::ToolContext>(
      superadmin::ToolContext{a.client, a.accounts, gate, superadmin::host_summary(config, *gate)});
  d->seams.superadmin = [gate](const kyv_server::server::http::Request& req,
                               const kyv_server::server::access::Identity* edge) -> mcp::Authenticated {
    auto found = gate->resolve(req, edge);
    switch (found.kind) {
      case superadmin::Gate::Resolved::Kind::Superadmin:
        return found.superadmin;
      case superadmin::Gate::Resolved::Kind::Refused:
        return mcp::InvalidCredentials{};
      case superadmin::Gate::Resolved::Kind::None:
        break;
    }
    return mcp::NoCredentials{};
  };
  d->seams.agent = [gate](const kyv_server::server::http::Request& req,
                          const kyv_server::server::access::Identity* edge) { return gate->agent(req, edge); };

  a.tools = registry(d);
  a.shutdown = server::listen::Shutdown::on_signals();
  *a.streams_stop = a.shutdown;
  forwarder::stop_with(a.shutdown);
  tools::stop_event_waits_with(a.shutdown);
  auto events = std::make_shared<const ControllerEvents>(started.controller, a.shutdown);
  started.event_fanout = EventFanout::start(events, EventFanout::Options{stream_options().keepalive});
  a.hooks = hooks(d, events, config.allow_unauthenticated, started.event_fanout);
  superadmin::announce(config, *gate, *a.accounts);
  a.hooks.accepted = audit::accepted_hook(a.audit, config.audit_all);
  a.hooks.audit = audit::hook(a.audit, config.audit_all);
  {
    kyv_server::server::mcp::Endpoint auth_only;
    auth_only.access = a.validator;
    auth_only.hooks = a.hooks;
    *a.logo_admission = templates::logo::admit(
        [auth_only](const kyv_server::server::http::Request& req) { return auth_only.authenticate(req); },
        config.allow_unauthenticated);
  }
  // A control plane's org router: calls for an org placed on a server run
  // there.
  if (d->servers) a.hooks.route = kyv_daemon::daemon::servers::route(d);
}

// The listeners: the unix socket, an agent's TLS listener, each --listen
// (webhooks, previews).
void open_listeners(Assembly& a) {
  const ServeConfig& config = a.config;
  Started& started = a.started;
  const auto& d = a.d;
  a.listeners.push_back(
      server::Listener(server::BindUnix{config.socket ? *config.socket : server::default_socket_path()})
          .with_routes(a.streams));
  // The agent's listener on a fleet agent: its control plane alone.
  if (config.agent) {
    a.fleet_agent = agent::open(config.agent->listen, config.agent->tls_dir, a.root, line,
                                [controller = started.controller, client = a.client] {
                                  return agent::heartbeat_facts(*controller, client);
                                },
                                [controller = started.controller](std::uint64_t range_secs) {
                                  return host_monitor::local(*controller, range_secs);
                                });
    a.listeners.push_back(agent::listener(a.fleet_agent));
  }
  std::vector<std::string> unauthenticated;
  // Forges post to every TCP listener; the unix socket, the agent's
  // listener and the org bridges take no webhooks.
  server::Route webhooks;
  if (started.apps) {
    server::Route table = kyv_daemon::daemon::apps::webhook_routes(
        [svc = *started.apps](const std::string& org, const std::string& app,
                              const kyv_apps::app::webhook::Headers& headers, const std::optional<std::string>& token,
                              const std::string& body) { return svc.webhook(org, app, headers, token, body); });
    // A placed org's apps live on its server: its deliveries go there,
    // audited here like local ones.
    if (started.servers) table = servers::forward_webhooks(std::move(table), started.servers);
    webhooks = audit::audited_webhooks(std::move(table), a.audit);
  }
  // Asked before every other route: a preview origin's requests never
  // reach the tool endpoint.
  const server::Route previews = workspaces::preview::route(d);
  // The accounts API's head check, for requests the previews do not take.
  kyv_server::server::http::HeadCheck early;
  if (a.accounts_early) {
    early = std::make_shared<const kyv_server::server::http::HeadCheck::element_type>(
        [weak = std::weak_ptr<const Daemon>(d), accounts_early = a.accounts_early](
            const kyv_server::server::http::Request& head) -> std::optional<kyv_server::server::http::Response> {
          auto daemon = weak.lock();
          if (daemon && daemon->workspaces &&
              workspaces::preview::label_of(head, daemon->workspaces->previews().base())) {
            return std::nullopt;
          }
          return (*accounts_early)(head);
        });
  }
  for (const auto& address : config.listen) {
    server::Listener l = tcp_listener(address, a.validator, a.remote_routes);
    if (l.unauthenticated) unauthenticated.push_back(address);
    l = std::move(l).with_preview(previews).with_early(early);
    if (webhooks) l = std::move(l).with_public_routes(webhooks);
    a.listeners.push_back(std::move(l));
  }
  if (config.allow_unauthenticated) line(unauthenticated_warning(unauthenticated));
}

// The org bridges, the workspaces' upkeep and published ports. The bridges
// serve with the remote listeners' tool policy and hooks; each org with a
// workspace gets its bridge now.
void start_org_bridges(Assembly& a) {
  Started& started = a.started;
  const mcp::ToolPolicy bridge_policy{a.config.tools.allow, a.config.tools.deny};
  mcp::HealthFn bridge_health = std::make_shared<const std::function<std::pair<bool, nlohmann::json>()>>(
      [controller = started.controller] {
        return std::pair<bool, nlohmann::json>{true, health(stacks_health(*controller))};
      });
  workspaces::Serving serving;
  serving.listener = std::make_shared<const server::Listener>(server::BindTcp{"org-bridge"});
  serving.endpoints = mcp::endpoints(a.tools, bridge_health, [hk = a.hooks, bridge_policy](const server::Listener&) {
    return mcp::ListenerSettings{bridge_policy, hk};
  });
  started.workspaces->set_serving(std::move(serving));
  for (const auto& org : started.workspaces->store().orgs()) started.workspaces->ensure_bridge(org);
  // The upkeep: runs cut off by the last stop marked, then the thread.
  workspaces::Upkeep upkeep;
  upkeep.snapshot = [controller = started.controller] { return controller->snapshot(); };
  upkeep.emit = [controller = started.controller](const std::string& kind, const std::string& level,
                                                  const std::string& stack, const std::string& service,
                                                  const std::string& message) {
    controller->emit_kind(kind, level, stack, service, std::nullopt, message);
  };
  upkeep.local = [servers = started.servers](const kyv_core::org::OrgId& org) {
    return !servers || !servers->placement(org);
  };
  started.workspaces->start(std::move(upkeep));
  workspaces::ports::start(a.d);
}

// The endpoints; serving until a stop signal.
void serve_until_stopped(Assembly& a) {
  Started& started = a.started;
  const mcp::Hooks& hk = a.hooks;
  const mcp::ToolPolicy remote_policy{a.config.tools.allow, a.config.tools.deny};
  mcp::HealthFn health_fn = std::make_shared<const std::function<std::pair<bool, nlohmann::json>()>>(
      [controller = started.controller] {
        return std::pair<bool, nlohmann::json>{true, health(stacks_health(*controller))};
      });
  // The agent's listener serves SSH only as its control plane forwards it.
  mcp::Hooks agent_base = hk;
  if (a.fleet_agent) {
    agent_base.ssh = mcp::hook<std::unique_ptr<kyv_server::server::terminal::Pty>(
        const mcp::Caller&, const kyv_core::org::OrgId&, const kyv_server::server::ssh::SshRequest&)>(
        ssh::forwarded(a.d));
  }
  const mcp::Hooks agent_hooks = a.fleet_agent ? agent::hooks(a.fleet_agent, std::move(agent_base)) : hk;
  auto endpoints = mcp::endpoints(a.tools, health_fn, [hk, agent_hooks, remote_policy](const server::Listener& l) {
    if (std::holds_alternative<server::BindUnix>(l.bind)) return mcp::ListenerSettings{{}, hk};
    // The control plane applied its own policy before it relayed the call.
    if (std::holds_alternative<server::BindTls>(l.bind)) return mcp::ListenerSettings{{}, agent_hooks};
    return mcp::ListenerSettings{remote_policy, hk};
  });
  started.serving = true;
  server::serve_until_shared(std::move(a.listeners), endpoints, a.shutdown);
}

// The body of serve between start-up and shutdown, its steps in order;
// `started` keeps what must be stopped.
void run(kyv_core::client::Client client, const ServeConfig& config, Started& started) {
  Assembly a(std::move(client), config, started);
  trust_operator_ca(a);
  check_incusd(a);
  open_state(a);
  open_secrets(a);
  migrate_stacks(a);
  open_accounts_and_history(a);
  prepare_access(a);
  open_image_registry(a);
  create_ingress(a);
  start_controller(a);
  serve_ingress(a);
  start_apps(a);
  record_controller_events(a);
  start_schedules(a);
  check_workspace_mcp_port(a);
  open_workspaces(a);
  start_egress(a);
  make_context(a);
  start_templates(a);
  start_fleet(a);
  prepare_tools(a);
  open_listeners(a);
  start_org_bridges(a);
  serve_until_stopped(a);
}

}  // namespace

void serve(kyv_core::client::Client client, ServeConfig config) {
  kyv_server::server::conn::tune_allocator();
  int status = 0;
  std::optional<Error> failure;
  auto started = std::make_unique<Started>();
  try {
    run(std::move(client), config, *started);
  } catch (const Error& e) {
    failure = e;
  }
  // A daemon that served stops cleanly even when its server failed; a
  // start-up that failed stops what it started, without the stop record.
  started->stop(started->serving);
  const bool joined = started->all_joined;
  if (joined) {
    started.reset();
  } else {
    // What a thread past its bound may still use is never destroyed: the
    // process ends now.
    (void)started.release();
    if (failure) {
      std::fputs(fmt::format("kyv: {}\n", failure->message()).c_str(), stderr);
      status = 1;
    }
    exit_now(status);
  }
  if (failure) throw *failure;
}

}  // namespace kyv_daemon::daemon
