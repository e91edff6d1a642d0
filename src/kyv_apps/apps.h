// The apps service: the one object through which the daemon stores apps,
// queues their deployments one at a time per app and runs each through the
// deploy pipeline into its environment's stack. `Apps` is a cheap handle
// around shared state; copies share it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kyv_apps/app/forge.h"
#include "kyv_apps/app/git.h"
#include "kyv_apps/app/preview.h"
#include "kyv_apps/app/records.h"
#include "kyv_apps/app/webhook.h"
#include "kyv_apps/apps/records.h"
#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/image_check.h"
#include "kyv_core/org.h"
#include "kyv_core/registry.h"
#include "kyv_core/registry/retention.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/controller/dns.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/threads.h"

namespace kyv_core::secrets {
class Secrets;
}

namespace kyv_apps::build {
struct BuildRequest;
struct BuiltImage;
}  // namespace kyv_apps::build

namespace kyv_apps::apps {

using kyv_core::org::OrgId;
namespace fs = std::filesystem;

// One line of text without its terminator.
using LineFn = std::function<void(std::string_view)>;
// (client, request, line sink) -> the built image; blocks until done.
using BuildHook = std::function<build::BuiltImage(const kyv_core::client::Client&, const build::BuildRequest&,
                                                  const LineFn&)>;
// (image reference, time limit) -> what the registry says.
using ProbeHook = std::function<kyv_core::image_check::ImageProbe(std::string_view, std::chrono::nanoseconds)>;
// (source, credentials, checkout directory, progress) -> the commit and
// the working tree.
using FetchHook = std::function<app::git::Fetched(const app::git::GitSource&, const app::git::Credentials&,
                                                  const fs::path&, const app::git::Progress&)>;
// Refuses a stack definition before it is handed to the controller (the
// ingress's domain check).
using StackCheck = std::function<void(const kyv_core::stack::StackDef&)>;
// (org, secret name): the secret's value changed.
using SecretHook = std::function<void(const OrgId&, const std::string&)>;

// (org, app record, provider, the deployments' `by`, the pull request) ->
// the webhook's answer; the previews' handler.
using PreviewWebhook = std::function<std::pair<std::uint16_t, nlohmann::json>(
    const OrgId&, const app::App&, app::webhook::Provider, const std::string&, const app::webhook::PullRequest&)>;

// Remembered webhook deliveries of each app (apps/<app>/deliveries).
inline constexpr std::size_t kDeliveries = 1000;

// The deploy queue of one app (or preview): the deployment waiting to run,
// whether a worker serves it and the one it took last.
struct Queue {
  std::optional<std::uint64_t> pending;
  bool running = false;
  std::optional<std::uint64_t> taken;
};

// What `preview_request` did with a pull-request event.
struct PreviewStarted {
  app::preview::Preview preview;
  Deployment deployment;
};
struct PreviewFull {
  std::uint32_t max = 0;
};
struct PreviewRemoving {};
struct PreviewAtHead {
  std::string commit;
};
using PreviewOutcome = std::variant<PreviewStarted, PreviewFull, PreviewRemoving, PreviewAtHead>;

// What `log_and_record` reads: the text from the offset, the offset where
// it ends, the log's length and the record.
struct LogRead {
  std::string text;
  std::uint64_t end = 0;
  std::uint64_t length = 0;
  Deployment record;
};

// The most a `log_and_record` call reads.
inline constexpr std::size_t kLogWindow = 1 << 20;
// At most `kLogWindow` bytes of a log from the offset, ending at a whole
// character unless the log ends there; a missing log reads empty.
LogRead read_log(const fs::path& path, std::uint64_t offset);
// "log" events per second and deployment; the rest is summarised.
inline constexpr std::size_t kLogEventsPerSecond = 20;
// Records kept per app after each queueing, besides the current one.
inline constexpr std::size_t kKeptRecords = 30;

// Who owns a compose stack: a project environment and when it was
// attached. Never stored.
struct ComposeOwner {
  std::string project;
  std::string environment;
  std::int64_t added_at = 0;
  bool operator==(const ComposeOwner&) const = default;
};
// Stack name to owner, from the project files.
using OwnerMap = std::map<std::string, ComposeOwner>;

// A compose stack attached to an environment, with its service names.
struct Member {
  std::string stack;
  std::int64_t added_at = 0;
  std::vector<std::string> services;
};

// A project name made from a stack name: the name itself, then "-2",
// "-3"... at most 19 characters, so its production stack fits 30.
std::string project_candidate(std::string_view stack, unsigned attempt);

// Which stack keeps each service name of one environment (names compared
// as published, sanitised): apps first, then stacks by attach time and
// name. (stack, service as written) -> the winner, for the losers only.
std::map<std::pair<std::string, std::string>, std::string> contest(const std::string& app_stack,
                                                                   const std::set<std::string>& apps,
                                                                   const std::vector<Member>& members);

// A compose service that does not get its environment's name for
// itself, because `winner` (a stack, or the app stack for an app) holds it.
struct Conflict {
  std::string service;
  std::string stack;
  std::string winner;
};

// The compose stacks an environment owns, with their services (none for
// a stack the controller does not hold), and their conflicts.
struct EnvironmentCompose {
  std::vector<Member> stacks;
  std::vector<Conflict> conflicts;
};

struct Inner;

// The open log of one running deployment: appends lines and reports them
// as events of the app's stack, at most `kLogEventsPerSecond` a second.
class DeployLog {
 public:
  DeployLog(std::shared_ptr<Inner> inner, OrgId org, std::string app, std::uint64_t id, int fd, std::string stack);
  ~DeployLog();
  DeployLog(const DeployLog&) = delete;
  DeployLog& operator=(const DeployLog&) = delete;

  void line(std::string_view text);
  // Emits the summary of lines held back from the event log, if any.
  void flush();
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<Inner> inner_;
  OrgId org_;
  std::string app_;
  std::uint64_t id_;
  int fd_;
  std::string stack_;  // qualified, computed when opened
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_{};
  std::size_t sent_ = 0;
  std::size_t held_ = 0;
};

class Apps;

// The open log of one running preview deployment: appends lines and
// reports each as a "log" event of the preview's stack. Never fails once
// open.
class PreviewLog {
 public:
  // Io when the file cannot be made.
  static std::unique_ptr<PreviewLog> open(const Apps& apps, const OrgId& org, const app::preview::Preview& p,
                                          std::uint64_t id);
  ~PreviewLog();
  PreviewLog(const PreviewLog&) = delete;
  PreviewLog& operator=(const PreviewLog&) = delete;
  void line(std::string_view text);

 private:
  PreviewLog(std::shared_ptr<Inner> inner, OrgId org, app::preview::Preview p, std::uint64_t id, int fd);
  std::shared_ptr<Inner> inner_;
  OrgId org_;
  app::preview::Preview preview_;
  std::uint64_t id_;
  int fd_;
};

// (source, credentials, checkout directory, progress, known-hosts file,
// whether submodule runs get the credentials) -> the fetched commit.
using PreviewFetchHook =
    std::function<app::git::Fetched(const app::git::GitSource&, const app::git::Credentials&, const fs::path&,
                                    const app::git::Progress&, const fs::path&, bool)>;

// Previews whose teardown runs, across every apps service of the process:
// (state root, org, app, number).
using TeardownKey = std::tuple<std::string, std::string, std::string, std::uint64_t>;

struct Inner {
  fs::path root;
  kyv_core::client::Client client;
  std::chrono::nanoseconds converge_limit = std::chrono::seconds(900);
  kyv_core::stack::controller::Controller controller;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  BuildHook build;
  ProbeHook probe;
  FetchHook fetch;
  PreviewFetchHook preview_fetch;
  // The host's image registry; null when the host has none.
  std::function<std::shared_ptr<kyv_core::registry::Registry>()> registry;
  // How long a teardown retries a busy volume, and how often.
  std::chrono::nanoseconds volume_retry_limit = std::chrono::seconds(180);
  std::chrono::nanoseconds volume_retry_every = std::chrono::seconds(2);
  // How long `preview_url` looks for a domain's URL.
  std::chrono::nanoseconds url_limit = std::chrono::seconds(15);
  // The preview upkeep's pass interval.
  std::chrono::nanoseconds upkeep_every = std::chrono::seconds(300);
  // The clock of the previews' retries, teardown waits and expiry.
  kyv_core::clock::Clock* clock = &kyv_core::clock::system();
  StackCheck stack_check;  // none: no check
  // How often the convergence wait polls.
  std::chrono::nanoseconds poll = std::chrono::milliseconds(500);

  std::mutex projects_lock;
  std::mutex stack_lock;
  std::mutex queues_mu;
  std::map<std::pair<std::string, std::string>, Queue> queues;  // under queues_mu
  std::condition_variable queue_left;  // a worker erased its app's entry
  // Deployments a stopped daemon left deploying whose settings the
  // controller holds: (org, app, id), waited on by the app's first worker.
  std::set<std::tuple<std::string, std::string, std::uint64_t>> resuming;  // under queues_mu
  std::mutex deliveries_mu;  // over every app's deliveries and pushed files
  std::mutex preview_mu;
  PreviewWebhook preview_webhook;  // under preview_mu; none: previews off
  std::mutex forge_mu;
  app::forge::ForgeAccess forge;  // under forge_mu; how git and statuses reach forges
  std::mutex secret_hook_mu;
  SecretHook secret_hook;  // set once
  std::mutex owners_mu;
  std::map<std::string, std::shared_ptr<const OwnerMap>> owners_cache;  // under owners_mu
  // Project files read, for the tests of the owners cache.
  std::atomic<std::uint64_t> project_reads{0};
  // Apps being deleted: no deployment is queued for them meanwhile.
  std::set<std::pair<std::string, std::string>> closing;  // under queues_mu

  // Shutdown: no new deployment is queued, waits end, workers are joined.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;  // under stop_mu
  bool upkeep_stopped = false;  // under stop_mu
  // The deploy workers and every thread `start_thread` starts.
  kyv_core::threads::OwnedThreads workers;

  // Tests: called by `enqueue` between releasing projects_lock and taking
  // the queue lock, with the new id.
  std::function<void(std::uint64_t)> between_locks;
  // Tests: called by project and environment creation after their first
  // checks, before projects_lock is taken.
  std::function<void()> before_projects_lock;
  // Tests: called by `environment_compose` once it has read the
  // controller's definitions, so a stack can go before its caller asks
  // the controller again.
  std::function<void()> after_compose_read;

  Inner(fs::path root, kyv_core::client::Client client, kyv_core::stack::controller::Controller controller,
        std::shared_ptr<kyv_core::secrets::Secrets> secrets)
      : root(std::move(root)),
        client(std::move(client)),
        controller(std::move(controller)),
        secrets(std::move(secrets)) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  bool is_stopping();
  // Sleeps up to `d`; false when the service began stopping.
  bool sleep_for(std::chrono::nanoseconds d);
};

class Apps {
 public:
  // The service on the data root, its unfinished deployments of an earlier
  // run marked failed. Never fails.
  static Apps open(const fs::path& root, kyv_core::client::Client client,
                   kyv_core::stack::controller::Controller controller,
                   std::shared_ptr<kyv_core::secrets::Secrets> secrets);
  // The same without the repair (tests that set hooks first).
  static Apps bare(const fs::path& root, kyv_core::client::Client client,
                   kyv_core::stack::controller::Controller controller,
                   std::shared_ptr<kyv_core::secrets::Secrets> secrets);

  const std::shared_ptr<Inner>& inner() const { return inner_; }
  const fs::path& root() const { return inner_->root; }

  // ---- paths ----
  static fs::path apps_dir(const fs::path& root, const OrgId& org);
  static fs::path app_dir(const fs::path& root, const OrgId& org, std::string_view app);
  fs::path source_dir(const OrgId& org, std::string_view app) const;
  fs::path deployments_dir(const OrgId& org, std::string_view app) const;
  fs::path dep_path(const OrgId& org, std::string_view app, std::uint64_t id) const;
  fs::path log_path(const OrgId& org, std::string_view app, std::uint64_t id) const;

  // ---- app records ----
  // The app name rule's refusal, NotFound "app {} in org {}", Io or Json.
  app::App get(const OrgId& org, std::string_view name) const;
  // Every readable app of the org by name; an unparsable one is skipped
  // with a line on standard error.
  std::vector<app::App> list(const OrgId& org) const;
  static void save(const fs::path& root, const OrgId& org, const app::App& a);
  kyv_core::stack::StackDef stack_def(const OrgId& org, std::string_view stack,
                                      const kyv_core::spec::ComposeFile& file, std::string_view deployed_by) const;
  // The stack of the app's environment, qualified; empty when the app or
  // its stack name cannot be had.
  std::string qualified_stack(const OrgId& org, std::string_view app) const;

  // ---- events ----
  void event(const OrgId& org, std::string_view app, std::string_view level, std::string_view message) const;
  std::uint64_t event_mark() const;

  // ---- deployment records ----
  void set_status(const OrgId& org, Deployment& d, Status to) const;
  void save_dep(const OrgId& org, const Deployment& d) const;
  Deployment deployment(const OrgId& org, std::string_view app, std::uint64_t id) const;
  // Highest id first.
  std::vector<Deployment> deployments(const OrgId& org, std::string_view app) const;
  void prune(const OrgId& org, std::string_view app, std::optional<std::uint64_t> keep) const;
  LogRead log_and_record(const OrgId& org, std::string_view app, std::uint64_t id, std::uint64_t offset) const;

  // ---- queue ----
  // The new queued record; never waits for the deployment. Refuses "kyv
  // serve is stopping" once shutdown began.
  Deployment enqueue(const OrgId& org, std::string_view app, Trigger trigger, std::string_view by,
                     std::optional<std::string> requested, std::optional<std::uint64_t> rollback_of) const;
  // Waits until the deployment's record is final or the limit passes;
  // gives the record as last read.
  Deployment wait(const OrgId& org, std::string_view app, std::uint64_t id, std::chrono::nanoseconds limit) const;

  // ---- rollback and cancellation ----
  Deployment rollback(const OrgId& org, std::string_view app, std::optional<std::uint64_t> target, Trigger trigger,
                      std::string_view by) const;
  bool cancel_queued(const OrgId& org, std::string_view app, std::uint64_t id, std::string_view reason) const;

  // ---- pipeline ----
  void run(const OrgId& org, std::string_view app, std::uint64_t id) const;
  // (converged, reason).
  std::pair<bool, std::string> wait_service_with(const std::string& stack, const std::string& service,
                                                 const std::function<void()>& progress) const;
  std::pair<bool, std::string> wait_service(const std::string& stack, const std::string& service) const;
  app::git::Credentials credentials(const OrgId& org, const std::optional<app::git::GitAuth>& auth) const;

  // ---- databases ----
  void database_credentials(const OrgId& org, const app::AppSpec& spec, const app::database::DatabaseSource& src) const;
  std::vector<std::string> write_urls(const OrgId& org, const app::AppSpec& spec,
                                      const app::database::DatabaseSource& src) const;
  std::vector<std::string> database_password_changed(const OrgId& org, std::string_view name) const;

  // ---- images ----
  // Nothing, a warning, or Invalid with the not-found text.
  std::optional<std::string> check_image(const std::optional<app::AppSpec>& old, const app::AppSpec& spec) const;
  // (reference to deploy, digest).
  std::pair<std::string, std::optional<std::string>> resolve(const std::string& image, DeployLog& log) const;

  // ---- projects ----
  // The name rule's refusal, NotFound "project {} in org {}", Io or Json.
  app::Project project_get(const OrgId& org, std::string_view name) const;
  // Every project whose file parses, by name; damaged files are skipped
  // with a line on standard error.
  std::vector<app::Project> projects_raw(const OrgId& org) const;
  void save_project(const OrgId& org, const app::Project& p) const;
  void invalidate_owners(const OrgId& org) const;
  bool stack_live(const OrgId& org, std::string_view stack) const;
  static bool app_rendered(const kyv_core::stack::StackDef& def);
  // Deployed and none of its services rendered from an app.
  bool compose_stack_exists(const OrgId& org, std::string_view stack) const;

  // As projects_raw, attachments narrowed to live stacks.
  std::vector<app::Project> project_list(const OrgId& org) const;
  app::Project project_create(const OrgId& org, std::string_view name, std::string_view description,
                              std::vector<std::string> environments) const;
  void project_delete(const OrgId& org, std::string_view name) const;
  app::Project environment_create(const OrgId& org, std::string_view project, std::string_view environment) const;
  app::Project environment_delete(const OrgId& org, std::string_view project, std::string_view environment) const;
  void check_env_stack_free(const OrgId& org, std::string_view project, std::string_view environment) const;

  // ---- compose ownership ----
  std::shared_ptr<const OwnerMap> owners(const OrgId& org) const;
  std::optional<ComposeOwner> compose_owner(const OrgId& org, std::string_view stack) const;
  // "ingress", "apps" or nothing.
  std::optional<std::string> managed_by(const OrgId& org, std::string_view stack) const;
  // (project, environment, whether the project is to be made).
  std::tuple<std::string, std::string, bool> default_owner(const OrgId& org, std::string_view stack) const;
  // The caller holds projects_lock.
  ComposeOwner attach_locked(const OrgId& org, std::string_view project, std::string_view environment,
                             std::string_view stack, bool may_create) const;
  ComposeOwner compose_attach(const OrgId& org, std::string_view project, std::string_view environment,
                              std::string_view stack, bool may_create) const;
  void compose_detach(const OrgId& org, std::string_view stack) const;
  std::map<std::string, std::shared_ptr<const kyv_core::stack::StackDef>> org_defs(const OrgId& org) const;
  static std::vector<Member> members(const OwnerMap& owners, std::string_view project, std::string_view environment,
                                     const std::map<std::string, std::shared_ptr<const kyv_core::stack::StackDef>>& defs);
  // Live compose stacks of the project (of one environment when given), by
  // name.
  std::vector<std::string> live_compose(const OrgId& org, std::string_view project,
                                        std::optional<std::string_view> environment) const;
  // Refuses a compose stack deployed into a project environment: an app
  // stack, or a service whose name an app or an earlier stack holds.
  void compose_check(const OrgId& org, std::string_view project, std::string_view environment,
                     std::string_view stack, const std::vector<std::string>& services) const;
  // The service names of the app stack; empty when it is not deployed.
  static std::set<std::string> app_names(
      const std::map<std::string, std::shared_ptr<const kyv_core::stack::StackDef>>& defs, const std::string& app_stack);
  EnvironmentCompose environment_compose(const OrgId& org, std::string_view project,
                                         std::string_view environment) const;
  // Where an owned compose stack's services are also published.
  std::optional<kyv_core::stack::controller::dns::DnsScope> dns_scope(const OrgId& org, std::string_view stack) const;
  // The controller's scope function; holds the service weakly.
  kyv_core::stack::controller::dns::ScopeFn scope_fn() const;
  // One line per stack adopted (or an error saying why not), then a DNS
  // republish per org touched.
  std::vector<std::expected<std::string, kyv_core::error::Error>> adopt_compose_stacks(
      const std::vector<std::pair<OrgId, std::string>>& stacks) const;

  // ---- app operations ----
  // Runs on the app's service rendered with a placeholder image, before
  // anything is written; none: no check.
  using CallerCheck = std::function<void(const kyv_core::spec::SandboxSpec&)>;
  // The new record and its webhook secret.
  std::pair<app::App, std::string> create(const OrgId& org, app::AppSpec spec,
                                          const CallerCheck& check = nullptr) const;
  app::App update(const OrgId& org, std::string_view name, const nlohmann::json& patch,
                  const CallerCheck& check = nullptr) const;
  app::App env_set(const OrgId& org, std::string_view name, std::string_view text,
                   const CallerCheck& check = nullptr) const;
  // The update's steps with a whole new specification in place of the
  // merged one; Invalid "app {} changed while applying; apply again" when
  // the stored specification is no longer `expected`.
  app::App replace(const OrgId& org, const app::AppSpec& expected, app::AppSpec next,
                   const CallerCheck& check = nullptr) const;
  void delete_app(const OrgId& org, std::string_view name) const;
  void check_secrets(const OrgId& org, const app::AppSpec& spec) const;
  std::pair<bool, std::string> wait_converged(const OrgId& org, std::string_view name) const;

  // The secret tools' hook after a secret changed: a database password
  // rewrites its URL secrets, whose users are cycled. Holds the service
  // weakly; errors go to standard error, never to the caller.
  std::function<void(const OrgId&, const std::string&)> secrets_changed_hook() const;

  // ---- webhooks and deploy keys ----
  // A forge's delivery as (HTTP status, JSON body); never fails.
  std::pair<std::uint16_t, nlohmann::json> webhook(std::string_view org, std::string_view app,
                                                   const app::webhook::Headers& headers,
                                                   const std::optional<std::string>& token,
                                                   std::string_view body) const;
  // The commit a followed ref is at as a fetch found it: the next push
  // continues from there (apps/<app>/pushed).
  void ref_seen_at(const OrgId& org, std::string_view app, const std::string& ref, const std::string& sha) const;
  // The stored secret, or a new one when missing or rotating.
  std::string webhook_secret(const OrgId& org, std::string_view app, bool rotate) const;
  // A new SSH key pair for a git app: the private half stored and named by
  // its source, the public half returned.
  std::string deploy_key(const OrgId& org, std::string_view app) const;
  // How fetches and commit statuses reach forges (the address guard's
  // switch, the trusted roots); set once by `kyv serve` before it serves.
  void set_forge_access(app::forge::ForgeAccess access) const;
  app::forge::ForgeAccess forge_access() const;

  void set_preview_webhook(PreviewWebhook handler) const;
  // Marks the preview removing and takes its pending deployment out of the
  // queue; the teardown then runs now (wait) or on a thread of its own.
  void preview_remove(const OrgId& org, std::string_view app, std::uint64_t number, std::string_view reason,
                      bool wait) const;

  // ---- previews: storage ----
  fs::path previews_dir(const OrgId& org, std::string_view app) const;
  fs::path preview_dir(const OrgId& org, std::string_view app, std::uint64_t number) const;
  fs::path preview_source_dir(const OrgId& org, std::string_view app, std::uint64_t number) const;
  // NotFound "preview of pull request {} of app {}", Io or Json.
  app::preview::Preview preview_get(const OrgId& org, std::string_view app, std::uint64_t number) const;
  void preview_save(const OrgId& org, const app::preview::Preview& p) const;
  // Ascending by number; a directory without a record is passed over, an
  // unreadable record too, with a line on standard error.
  std::vector<app::preview::Preview> preview_list(const OrgId& org, std::string_view app) const;
  Deployment preview_deployment(const OrgId& org, std::string_view app, std::uint64_t number, std::uint64_t id) const;
  // Newest first; unreadable records are left out.
  std::vector<Deployment> preview_deployments(const OrgId& org, std::string_view app, std::uint64_t number) const;
  fs::path pdep_path(const OrgId& org, std::string_view app, std::uint64_t number, std::uint64_t id) const;
  fs::path plog_path(const OrgId& org, std::string_view app, std::uint64_t number, std::uint64_t id) const;
  void pdep_save(const OrgId& org, std::uint64_t number, const Deployment& d) const;
  // Only building to deploying and deploying to done; saves the record.
  void pstatus(const OrgId& org, std::uint64_t number, Deployment& d, Status to) const;
  // A queued deployment ends superseded (by `by`, or by the removal); any
  // other record is left alone. Never fails.
  void supersede(const OrgId& org, std::string_view app, std::uint64_t number, std::uint64_t id,
                 std::optional<std::uint64_t> by) const;
  void pevent(const OrgId& org, const app::preview::Preview& p, std::string_view level, std::string_view text) const;
  void pkind(const OrgId& org, const app::preview::Preview& p, std::string_view kind, std::string_view level,
             std::string_view text) const;

  // ---- previews: requests and queue ----
  std::pair<std::uint16_t, nlohmann::json> preview_webhook(const OrgId& org, const app::App& a,
                                                           app::webhook::Provider provider, const std::string& by,
                                                           const app::webhook::PullRequest& pr) const;
  PreviewOutcome preview_request(const OrgId& org, std::string_view app, app::webhook::Provider provider,
                                 const app::webhook::PullRequest& pr, Trigger trigger, std::string_view by,
                                 std::string_view requested) const;
  Deployment preview_enqueue(const OrgId& org, std::string_view app, std::uint64_t number, Trigger trigger,
                             std::string_view by, std::optional<std::string> requested) const;
  Deployment preview_redeploy(const OrgId& org, std::string_view app, std::uint64_t number, Trigger trigger,
                              std::string_view by) const;
  // Installs `preview_webhook` as the webhook's pull-request handler.
  void install_previews() const;

  // ---- previews: the run ----
  void preview_run(const OrgId& org, std::string_view app, std::uint64_t number, std::uint64_t id) const;
  // Posts one commit status when the app's previews post them; what
  // happened goes to the sink. Never fails.
  void forge_status(const OrgId& org, const app::App& a, const app::preview::Preview& p, std::string_view sha,
                    std::string_view state, std::string_view description, const std::optional<std::string>& url,
                    const std::function<void(std::string_view)>& sink) const;
  std::optional<std::string> preview_url(const std::string& qualified, std::string_view app) const;
  Deployment preview_wait(const OrgId& org, std::string_view app, std::uint64_t number, std::uint64_t id,
                          std::chrono::nanoseconds limit) const;

  // ---- previews: teardown, upkeep and queries ----
  nlohmann::json preview_json(const OrgId& org, const app::preview::Preview& p) const;
  // (text, new offset, finished): at most `kLogWindow` bytes.
  std::tuple<std::string, std::uint64_t, bool> preview_log(const OrgId& org, std::string_view app,
                                                           std::uint64_t number, std::uint64_t id,
                                                           std::uint64_t offset) const;
  void preview_teardown(const OrgId& org, std::string_view app, std::uint64_t number, std::string_view reason) const;
  // The digests of the app's registry images that stacks of the org run.
  std::set<std::string> deployed_digests(const OrgId& org, std::string_view app) const;
  void previews_upkeep() const;
  // A thread that passes every `upkeep_every` until the service stops.
  void start_preview_upkeep() const;
  // Ends the upkeep's wait at once; the thread is joined by `shutdown`.
  void stop_preview_upkeep() const;

  // A thread of the service, joined by `shutdown`; false once stopping.
  bool start_thread(std::string name, std::function<void()> body) const;

  // ---- hooks ----
  // The secret-change hook; installed at most once (later calls are
  // ignored).
  void set_secret_hook(SecretHook hook) const;
  void set_stack_check(StackCheck check) const { inner_->stack_check = std::move(check); }

  // Refuses new deployments, ends the running ones' waits and joins the
  // workers within the bound; names those still running on standard
  // error and gives false then.
  bool shutdown(std::chrono::nanoseconds bound) const;

 private:
  explicit Apps(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  void repair() const;
  void repair_record(Deployment d, const fs::path& path) const;
  void start_worker(const OrgId& org, const std::string& queue) const;
  void worker(const OrgId& org, const std::string& queue) const;
  void start_preview_worker(const OrgId& org, const std::string& app, std::uint64_t number) const;
  void preview_worker(const OrgId& org, const std::string& app, std::uint64_t number) const;
  void pipeline(const OrgId& org, Deployment& d, DeployLog& log) const;
  // The answer to a push of what the app runs ("already deployed") or has
  // queued ("already queued"); none when it is new.
  std::optional<std::pair<std::uint16_t, nlohmann::json>> same_push(const OrgId& org, const app::App& rec,
                                                                    std::string_view ref, std::string_view sha) const;
  // Whether the controller's stack holds the service a deploying record
  // rendered (what the pipeline spliced in before a stop).
  bool holds(const OrgId& org, const Deployment& d) const;
  // A deployment resumed after a restart: the wait for its service, then
  // current and done as the pipeline's last steps.
  void resume(const OrgId& org, Deployment& d, DeployLog& log) const;
  // The pipeline's steps after the controller took the stack: the pin of a
  // registry image, the wait, current and done.
  void converge(const OrgId& org, Deployment& d, DeployLog& log, const std::string& stack, std::uint64_t mark) const;
  void final_step(const OrgId& org, Deployment& d, DeployLog& log, const std::optional<std::string>& failure) const;
  std::shared_ptr<Inner> inner_;
};

// The message of a deployment the daemon stopped during.
inline constexpr std::string_view kInterrupted = "interrupted: the daemon stopped during it";

// What every done deployment of every app of every org ran, one entry per
// deployment ("registry:APP[:TAG]@DIGEST" and its digest): retention keeps
// these, so a rollback to any kept deployment still finds its image.
// Unreadable apps and records are passed over.
std::vector<kyv_core::registry::DeployedImages> deployed_images(const Apps& apps);

}  // namespace kyv_apps::apps
