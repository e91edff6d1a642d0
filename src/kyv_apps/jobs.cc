#include "kyv_apps/jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_core/supervise.h"
#include "kyv_core/text.h"

namespace kyv_apps::jobs {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;

// ---- run registry ----

std::optional<RunGuard> Running::enter(const std::shared_ptr<Running>& registry, const OrgId& org,
                                       std::string_view kind, std::string_view name, bool exclusive) {
  Key key{org, std::string(kind), std::string(name)};
  std::lock_guard l(registry->mu_);
  auto& count = registry->counts_[key];
  if (exclusive && count > 0) return std::nullopt;
  ++count;
  return RunGuard(std::move(key), registry);
}

bool Running::is_running(const OrgId& org, std::string_view kind, std::string_view name) const {
  std::lock_guard l(mu_);
  auto it = counts_.find(Key{org, std::string(kind), std::string(name)});
  return it != counts_.end() && it->second > 0;
}

void Running::leave(const Key& key) {
  std::lock_guard l(mu_);
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  if (it->second <= 1) {
    counts_.erase(it);
  } else {
    --it->second;
  }
}

RunGuard& RunGuard::operator=(RunGuard&& o) noexcept {
  if (this != &o) {
    if (registry_) registry_->leave(key_);
    key_ = std::move(o.key_);
    registry_ = std::move(o.registry_);
  }
  return *this;
}

RunGuard::~RunGuard() {
  if (registry_) registry_->leave(key_);
}

// ---- names and places ----

std::string qualified(const OrgId& org, std::string_view stack) {
  if (org == OrgId::default_org()) return std::string(stack);
  return fmt::format("{}/{}", org.str(), stack);
}

std::vector<OrgId> orgs(const fs::path& root) {
  std::vector<OrgId> out{OrgId::default_org()};
  std::error_code ec;
  fs::directory_iterator it(root / "orgs", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!kyv_core::text::is_utf8(name) || !OrgId::valid(name) || name == "default") continue;
    out.push_back(OrgId::parse(name));
  }
  return out;
}

std::pair<std::string, std::string> resolve_target(const AppsAccess& apps, const OrgId& org, const Target& target) {
  if (target.app) {
    if (!apps.app_env) throw Error::not_found(fmt::format("app {} in org {}", *target.app, org.str()));
    auto [project, environment] = apps.app_env(org, *target.app);
    return {qualified(org, kyv_apps::app::stack_name(project, environment)), *target.app};
  }
  if (!target.stack || !target.service) throw Error::invalid("target: an app, or a stack and a service");
  return {qualified(org, *target.stack), *target.service};
}

namespace {

std::shared_ptr<const kyv_core::stack::controller::Controller> controller_of(const AppsAccess& apps) {
  auto c = apps.controller ? apps.controller() : nullptr;
  if (!c) throw Error::invalid("the stack controller is not running");
  return c;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

// ---- the service ----

Jobs Jobs::open(fs::path root, AppsAccess apps, Options options) {
  auto inner = std::make_shared<Inner>();
  inner->root = std::move(root);
  inner->apps = std::move(apps);
  if (options.clock) inner->clk = options.clock;
  inner->line = std::move(options.line);
  inner->before_record = std::move(options.before_record);
  Jobs jobs(inner);
  for (const auto& org : orgs(inner->root)) {
    std::vector<Job> listed;
    try {
      listed = jobs.list(org);
    } catch (const Error&) {
      continue;  // counts as no jobs
    }
    for (const auto& job : listed) jobs.runs(org, job.spec.name).recover();
  }
  jobs.remove_orphans();
  return jobs;
}

void Jobs::remove_orphans() const {
  // No run survives a restart, so every instance labelled kyv.job now was
  // left by a stopped daemon; runs of this one make theirs only later.
  std::vector<std::pair<std::string, std::string>> found;  // (project, name)
  try {
    auto listing = inner_->apps.client.in_project("").get("/1.0/instances?all-projects=true&recursion=1");
    if (listing.is_array()) {
      for (const auto& inst : listing) {
        if (!inst.is_object() || !inst.contains("config") || !inst["config"].is_object()) continue;
        if (!inst["config"].contains(fmt::format("user.{}", run::kJobLabel))) continue;
        found.emplace_back(inst.value("project", std::string("default")), inst.value("name", std::string()));
      }
    }
  } catch (const Error& e) {
    line(fmt::format("kyv serve: WARNING: job instances: {}", e.message()));
    return;
  }
  if (found.empty()) return;
  auto self = *this;
  try {
    inner_->threads.start("kyv-job-sweep", [self, found = std::move(found)] {
      for (const auto& [project, name] : found) {
        try {
          kyv_core::sandbox::Sandbox::remove(self.inner_->apps.client.in_project(project), name, true);
          self.line(fmt::format("kyv serve: removed job instance {} left by a stopped daemon", name));
        } catch (const Error& e) {
          if (!e.is_not_found()) self.line(fmt::format("kyv serve: WARNING: job instance {}: {}", name, e.message()));
        }
      }
    });
  } catch (const std::system_error& e) {
    line(fmt::format("kyv serve: WARNING: job instances: {}", e.code().message()));
  }
}

bool Jobs::shutdown(std::chrono::nanoseconds bound) const {
  return inner_->threads.join_or_report(std::chrono::duration_cast<std::chrono::milliseconds>(bound));
}

void Jobs::line(const std::string& text) const {
  if (inner_->line) {
    inner_->line(text);
    return;
  }
  std::string out = text + "\n";
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

std::int64_t Jobs::now_secs() const {
  long long s = inner_->clk->unix_seconds();
  return s > 0 ? static_cast<std::int64_t>(s) : 0;
}

void Jobs::wake() const {
  std::lock_guard l(inner_->scheduler_mu);
  inner_->scheduler.wake();
}

void Jobs::set_scheduler(Scheduler scheduler) const {
  std::lock_guard l(inner_->scheduler_mu);
  inner_->scheduler = std::move(scheduler);
}

fs::path Jobs::dir(const OrgId& org) const { return kyv_apps::app::org_root(inner_->root, org) / "jobs"; }

fs::path Jobs::job_path(const OrgId& org, std::string_view name) const {
  return dir(org) / std::string(name) / "job.json";
}

RunStore Jobs::runs(const OrgId& org, std::string_view name) const {
  return RunStore(dir(org) / std::string(name) / "runs", *inner_->clk);
}

Job Jobs::get(const OrgId& org, std::string_view name) const {
  validate_name("job", name);
  int err = 0;
  auto text = kyv_apps::app::read_file(job_path(org, name), &err);
  if (!text) {
    if (err == ENOENT) throw Error::not_found(fmt::format("job {} in org {}", name, org.str()));
    throw Error::io(IoError::from_errno(err));
  }
  return spec::job_from_text(*text);
}

std::vector<Job> Jobs::list(const OrgId& org) const {
  std::vector<Job> out;
  std::error_code ec;
  fs::directory_iterator it(dir(org), ec);
  if (ec) return out;
  auto skip = [&](const fs::path& path, std::int64_t mtime, const std::string& why) {
    {
      std::lock_guard l(inner_->skipped_mu);
      auto [at, fresh] = inner_->skipped.try_emplace(path.string(), mtime);
      if (!fresh && at->second == mtime) return;
      at->second = mtime;
    }
    line(fmt::format("kyv serve: skipping {}: {}", path.string(), why));
  };
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path() / "job.json";
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    int err = 0;
    auto text = kyv_apps::app::read_file(path, &err);
    // One file that cannot be read must not stop the org's other jobs.
    if (!text) {
      skip(path, mtime, IoError::from_errno(err).text);
      continue;
    }
    try {
      out.push_back(spec::job_from_text(*text));
    } catch (const Error& e) {
      skip(path, mtime, e.message());
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Job& a, const Job& b) { return a.spec.name < b.spec.name; });
  return out;
}

void Jobs::save(const OrgId& org, const Job& job) const {
  kyv_apps::app::write_atomic(job_path(org, job.spec.name), spec::job_to_text(job));
}

void Jobs::check_target(const OrgId& org, const JobSpec& s) const {
  auto [stack, service] = resolve_target(inner_->apps, org, s.target);
  if (!s.target.stack || s.target.app) return;
  auto def = controller_of(inner_->apps)->definition(stack);
  if (!def.file.services.contains(service)) {
    throw Error::not_found(fmt::format("service {} in stack {}", service, def.name));
  }
}

Job Jobs::create(const OrgId& org, const JobSpec& s) const {
  s.validate();
  check_target(org, s);
  std::lock_guard l(inner_->lock);
  struct stat st{};
  if (::stat(job_path(org, s.name).c_str(), &st) == 0) throw Error::already_exists(fmt::format("job {}", s.name));
  const std::int64_t now = now_secs();
  Job job{s, static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(now), now};
  save(org, job);
  wake();
  return job;
}

Job Jobs::update(const OrgId& org, std::string_view name, const nlohmann::json& patch) const {
  std::lock_guard l(inner_->lock);
  Job job = get(org, name);
  nlohmann::json value = spec::spec_to_value(job.spec);
  kyv_apps::app::merge_patch(value, patch);
  JobSpec next;
  try {
    next = spec::spec_from_value(value);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("job {}: {}", name, e.message()));
  }
  if (next.name != job.spec.name) throw Error::invalid("a job's name is fixed");
  next.validate();
  check_target(org, next);
  const std::int64_t now = now_secs();
  if (next.schedule != job.spec.schedule || next.timezone != job.spec.timezone ||
      (next.enabled && !job.spec.enabled)) {
    job.anchor = now;
  }
  job.spec = std::move(next);
  job.updated_at = static_cast<std::uint64_t>(now);
  save(org, job);
  wake();
  return job;
}

void Jobs::remove(const OrgId& org, std::string_view name) const {
  std::lock_guard l(inner_->lock);
  (void)get(org, name);
  if (inner_->running->is_running(org, "job", name)) {
    throw Error::invalid(fmt::format("job {} is running; delete it once that run finishes", name));
  }
  std::error_code ec;
  fs::remove_all(dir(org) / std::string(name), ec);
  if (ec) throw Error::io(IoError::from_errno(ec.value()));
}

Run Jobs::run_now(const OrgId& org, std::string_view name, std::string_view by) const {
  Job job = get(org, name);
  auto started = start(org, job.spec, RunTrigger::Manual, by, std::nullopt);
  if (!started) throw Error::invalid(fmt::format("job {} is still running (concurrency: skip)", name));
  return *started;
}

std::optional<std::int64_t> Jobs::next_run(const Job& job) const {
  if (!job.spec.enabled) return std::nullopt;
  try {
    const auto offset = kyv_core::cron::parse_offset(job.spec.timezone.value_or("UTC"));
    return kyv_core::cron::Schedule::parse_in(job.spec.schedule, offset).next_after(job.anchor);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::vector<Entry> Jobs::entries() {
  std::vector<Entry> out;
  for (const auto& org : orgs(inner_->root)) {
    std::vector<Job> listed;
    try {
      listed = list(org);
    } catch (const Error&) {
      continue;
    }
    for (const auto& job : listed) {
      if (!job.spec.enabled) continue;
      try {
        const auto offset = kyv_core::cron::parse_offset(job.spec.timezone.value_or("UTC"));
        auto schedule = kyv_core::cron::Schedule::parse_in(job.spec.schedule, offset);
        const auto grace = static_cast<std::int64_t>(parse_grace(job.spec.missed_grace));
        out.push_back(Entry{org, job.spec.name, std::move(schedule), job.anchor, grace});
      } catch (const Error&) {
        continue;  // left out without a message
      }
    }
  }
  return out;
}

void Jobs::fire(const Entry& entry, std::int64_t due, bool late) {
  Job job;
  {
    std::lock_guard l(inner_->lock);
    try {
      job = get(entry.org, entry.name);
    } catch (const Error&) {
      return;
    }
    if (job.anchor >= due) return;  // that slot was fired already
    job.anchor = due;
    try {
      save(entry.org, job);
    } catch (const Error& e) {
      line(fmt::format("kyv serve: job {}: {}", entry.name, e.message()));
      return;
    }
  }
  try {
    (void)start(entry.org, job.spec, late ? RunTrigger::Missed : RunTrigger::Schedule, "schedule", due);
  } catch (const Error& e) {
    line(fmt::format("kyv serve: job {}: {}", entry.name, e.message()));
  }
}

void Jobs::advance(const Entry& entry, std::int64_t now) {
  std::lock_guard l(inner_->lock);
  Job job;
  try {
    job = get(entry.org, entry.name);
  } catch (const Error&) {
    return;
  }
  job.anchor = now;
  try {
    save(entry.org, job);
  } catch (const Error&) {
    // the next pass advances it again
  }
}

// ---- runs ----

std::optional<Run> Jobs::start(const OrgId& org, const JobSpec& s, RunTrigger trigger, std::string_view by,
                               std::optional<std::int64_t> scheduled_for) const {
  RunStore store = runs(org, s.name);
  std::optional<RunGuard> guard;
  {
    // Entering and reading the job again under the store lock: a deletion
    // either sees this run in the registry or removed the job before it.
    std::lock_guard l(inner_->lock);
    guard = Running::enter(inner_->running, org, "job", s.name, s.concurrency == Concurrency::Skip);
    if (guard) {
      try {
        (void)get(org, s.name);
      } catch (const Error&) {
        guard.reset();
        throw;
      }
    }
  }
  if (!guard) {
    if (trigger == RunTrigger::Manual) return std::nullopt;
    auto [run, log] = store.start("job", trigger, by, scheduled_for, s.keep);
    run.status = RunStatus::Skipped;
    run.error = "the previous run was still going (concurrency: skip)";
    run.finish(runs::now_ms(*inner_->clk));
    log.close();
    run.output_bytes = log.total();
    store.save(run);
    return std::nullopt;
  }
  if (inner_->before_record) inner_->before_record();
  auto [run, log] = store.start("job", trigger, by, scheduled_for, s.keep);
  Run started = run;
  auto self = *this;
  // The thread owns what the run needs; the holder keeps it until the
  // thread has taken it, so a thread that cannot start gives it back.
  struct Moved {
    OrgId org;
    JobSpec spec;
    Run run;
    RunLog log;
    RunGuard guard;
  };
  auto moved = std::make_shared<Moved>(Moved{org, s, std::move(run), std::move(log), std::move(*guard)});
  try {
    inner_->threads.start(fmt::format("kyv-job-{}", s.name), [self, moved] {
      self.run_thread(moved->org, moved->spec, std::move(moved->run), std::move(moved->log), std::move(moved->guard));
    });
  } catch (const std::system_error& e) {
    const std::string why = fmt::format("start the run: {}", e.code().message());
    store.fail_unstarted(moved->run, moved->log, why, runs::now_ms(*inner_->clk));
    throw Error::invalid(why);
  }
  return started;
}

std::int32_t Jobs::attempt(const OrgId& org, const JobSpec& s, RunLog& log) const {
  const auto timeout = parse_timeout(s.timeout);
  auto [stack, service] = resolve_target(inner_->apps, org, s.target);
  kyv_core::exec::ExecOptions options;
  options.env = s.env;
  options.cwd = s.cwd;
  options.user = s.user;
  options.timeout = timeout;
  const auto& client = inner_->apps.client;
  if (s.mode == Mode::Exec) {
    const std::string instance = running_instance(client, org, stack, service);
    log.line(fmt::format("kyv: exec in {}: {}", instance, joined(s.command)));
    return exec_logged(client, org, instance, s.command, options, log);
  }
  auto def = controller_of(inner_->apps)->definition(stack);
  const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  auto sspec = one_off_spec(def, service, s.name, secs);
  std::vector<std::string> keys;
  for (auto k : sspec.secret_keys()) keys.emplace_back(k);
  std::map<std::string, std::string> values;
  if (!keys.empty()) {
    if (!inner_->apps.secrets) throw Error::invalid("the org secrets store is not open");
    values = kyv_core::stack::secrets::values(*inner_->apps.secrets, org, def.secrets, keys);
  }
  auto env = kyv_core::supervise::secret_env(sspec, values);
  sspec.environment.env_secrets.clear();
  for (auto& [k, v] : env) sspec.environment.vars[k] = v;
  const std::string name = *sspec.container_name;
  log.line(fmt::format("kyv: one-off instance {} from {}", name, sspec.image));
  auto bound = kyv_core::org::client(client, org);
  std::error_code ec;
  fs::create_directories(dir(org), ec);
  if (ec) throw Error::io(IoError::from_errno(ec.value()));
  std::optional<Error> failure;
  std::int32_t code = 0;
  try {
    kyv_core::sandbox::EnsureOptions ensure;
    ensure.lock_wait = std::chrono::seconds(900);
    ensure.wait_ready = true;
    auto [sandbox, report] = kyv_core::sandbox::Sandbox::connect_or_create_with_base(
        bound, sspec, {}, dir(org), ensure, [&log](std::string_view msg) { log.line(fmt::format("kyv: {}", msg)); });
    if (!sspec.secrets.empty() || !sspec.environment.file_secrets.empty()) {
      kyv_core::supervise::push_secrets(sandbox, sspec, values);
    }
    log.line(fmt::format("kyv: run: {}", joined(s.command)));
    code = exec_logged(client, org, name, s.command, options, log);
  } catch (const Error& e) {
    failure = e;
  }
  try {
    kyv_core::sandbox::Sandbox::remove(bound, name, true);
  } catch (const Error& e) {
    if (!e.is_not_found()) log.line(fmt::format("kyv: removing {}: {}", name, e.message()));
  }
  if (failure) throw *failure;
  return code;
}

void Jobs::run_thread(const OrgId& org, const JobSpec& s, Run run, RunLog log, RunGuard guard) const {
  RunStore store = runs(org, s.name);
  std::optional<std::int32_t> code;
  std::optional<std::string> failure;
  try {
    code = attempt(org, s, log);
  } catch (const Error& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::string stack = qualified(org, "");
  std::string service;
  try {
    std::tie(stack, service) = resolve_target(inner_->apps, org, s.target);
  } catch (const Error&) {
    // the event still belongs to its org
  }
  std::string kind = "job.failed";
  std::string level = "error";
  std::string message;
  if (code && *code == 0) {
    run.exit_code = 0;
    run.status = RunStatus::Succeeded;
    kind = "job.succeeded";
    level = "info";
    message = fmt::format("job {}: run {} succeeded", s.name, run.id);
  } else if (code) {
    run.exit_code = *code;
    run.error = fmt::format("exit code {}", *code);
    run.status = RunStatus::Failed;
    message = fmt::format("job {}: run {} failed with exit code {}", s.name, run.id, *code);
  } else {
    log.line(fmt::format("kyv: {}", *failure));
    run.error = *failure;
    run.status = RunStatus::Failed;
    message = fmt::format("job {}: run {} failed: {}", s.name, run.id, *failure);
  }
  run.finish(runs::now_ms(*inner_->clk));
  log.close();
  run.output_bytes = log.total();
  try {
    store.save(run);
  } catch (const Error& e) {
    line(fmt::format("kyv serve: job {}: run {}: {}", s.name, run.id, e.message()));
  }
  line(fmt::format("kyv serve: {}: {}", stack, message));
  if (auto c = inner_->apps.controller ? inner_->apps.controller() : nullptr) {
    c->emit_kind(kind, level, stack, service, std::nullopt, message);
  }
  (void)guard;  // dropped last: the job counts as running until here
}

}  // namespace kyv_apps::jobs
