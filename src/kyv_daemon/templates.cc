#include "kyv_daemon/templates.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/templates/catalog.h"
#include "kyv_apps/templates/generate.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"
#include "kyv_daemon/owned_thread.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::templates {

namespace tpl = kyv_apps::templates;
namespace catalog = kyv_apps::templates::catalog;
using kyv_apps::apps::Apps;
using kyv_apps::apps::Status;
using kyv_apps::apps::Trigger;
using kyv_core::error::Error;
using kyv_core::text::quote;

namespace {

void log_line(const std::string& s) { std::fputs((s + "\n").c_str(), stderr); }

Json plain(const tpl::OrderedJson& o) {
  return kyv_core::json_parse::parse(o.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A deploy of an instance whose run is going on: a conflict.
Error still_deploying(const std::string& name) {
  return Error(kyv_core::error::Remote{
      "already_exists", fmt::format("template instance {} is still deploying", quote(name)), nullptr});
}

// The `stopped` an answer shows: a finished run's outcome, never the
// marker a run in progress keeps in the record for a resume.
Json shown_stopped(const std::optional<tpl::Stopped>& stopped) {
  if (!stopped || stopped->reason == kNotFinished) return nullptr;
  return Json{{"app", stopped->app}, {"reason", stopped->reason}, {"not_started", stopped->not_started}};
}

std::string lower(std::string s) { return kyv_core::text::to_lower_ascii(s); }

}  // namespace

std::chrono::nanoseconds wait_limit(const DeployArgs& args) {
  if (!args.timeout) return std::chrono::seconds(1800);
  auto d = kyv_core::flex::parse_duration(*args.timeout);
  if (!d) throw Error::invalid(d.error());
  return d->to_nanos();
}

// ---- ordered deploys ----

Outcome deploy_in_order(const Apps& apps, const OrgId& org, const std::vector<std::string>& order,
                        std::optional<std::uint64_t> first_id, Trigger trigger, const std::string& by,
                        std::chrono::nanoseconds limit, const std::function<void(std::size_t)>& done) {
  Outcome out;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& app = order[i];
    std::string reason;
    try {
      kyv_apps::apps::Deployment d = (i == 0 && first_id)
                                         ? apps.deployment(org, app, *first_id)
                                         : apps.enqueue(org, app, trigger, by, std::string("template"), std::nullopt);
      d = apps.wait(org, app, d.id, limit);
      out.reports.push_back({{"app", app}, {"deployment", d.summary()}});
      if (d.status == Status::Done) {
        if (done) done(i);
        continue;
      }
      log_line(fmt::format("kyv serve: template deploy in {}: {} did not deploy ({}); stopping", org.str(), app,
                           kyv_apps::apps::status_name(d.status)));
      if (d.error && !d.error->empty()) {
        reason = *d.error;
      } else if (d.status == Status::Queued || d.status == Status::Building || d.status == Status::Deploying) {
        reason = lower(fmt::format("still {} after {}", kyv_apps::apps::status_name(d.status),
                                   kyv_core::error::format_duration(limit)));
      } else {
        reason = lower(std::string(kyv_apps::apps::status_name(d.status)));
      }
    } catch (const Error& e) {
      log_line(fmt::format("kyv serve: template deploy in {}: {}: {}", org.str(), app, e.message()));
      out.reports.push_back({{"app", app}, {"error", e.message()}});
      reason = e.message();
    }
    std::vector<std::string> rest(order.begin() + static_cast<std::ptrdiff_t>(i) + 1, order.end());
    const std::string cancel = fmt::format("template deploy stopped: {} failed", app);
    for (const auto& later : rest) {
      std::vector<kyv_apps::apps::Deployment> deps;
      try {
        deps = apps.deployments(org, later);
      } catch (const Error&) {
        continue;
      }
      for (const auto& d : deps) {
        if (d.status == Status::Queued && d.requested && *d.requested == "template") {
          try {
            apps.cancel_queued(org, later, d.id, cancel);
          } catch (const Error&) {
          }
        }
      }
    }
    out.stopped = tpl::Stopped{app, reason, std::move(rest)};
    return out;
  }
  return out;
}

// ---- the service ----

struct Templates::State {
  explicit State(Apps a) : apps(std::move(a)) {}
  fs::path root;
  std::shared_ptr<catalog::Catalogs> catalogs;
  Apps apps;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  mutable std::mutex facts_mu;
  tpl::Facts facts;

  std::mutex mu;  // the maps below
  std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::set<std::string> running;
  std::vector<std::unique_ptr<OwnedThread>> threads;

  std::function<void()> before_outcome_write;
  std::function<bool()> refuse_thread;
  std::function<void(const std::string&)> before_undo_step;
};

namespace {

std::string key_of(const OrgId& org, std::string_view name) { return fmt::format("{}/{}", org.str(), name); }

std::string read_text(const fs::path& p, bool& missing) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::error_code ec;
    missing = !fs::exists(p, ec) && !ec;
    if (missing) return {};
    throw Error::io(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other,
                                                     fmt::format("read {}: cannot open", p.string())));
  }
  missing = false;
  std::string s((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) {
    throw Error::io(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other,
                                                     fmt::format("read {}: read failed", p.string())));
  }
  return s;
}

}  // namespace

Templates::Templates(fs::path root, Apps apps, std::shared_ptr<kyv_core::secrets::Secrets> secrets,
                     std::optional<kyv_core::net::IpAddr> public_ip)
    : s_(std::make_shared<State>(std::move(apps))) {
  s_->root = std::move(root);
  s_->secrets = std::move(secrets);
  s_->catalogs = catalog::Catalogs::make(s_->root);
  s_->facts.entrypoint = [](const std::string& image) { return tpl::skopeo_entrypoint(image); };
  s_->facts.free_port = [] { return tpl::generate::free_port(); };
  s_->facts.public_ip = public_ip;
}

void Templates::set_catalogs(std::shared_ptr<catalog::Catalogs> c) { s_->catalogs = std::move(c); }
const std::shared_ptr<catalog::Catalogs>& Templates::catalogs() const { return s_->catalogs; }

void Templates::set_facts(tpl::Facts facts) const {
  std::lock_guard lock(s_->facts_mu);
  s_->facts = std::move(facts);
}
std::function<void()>& Templates::before_outcome_write() const { return s_->before_outcome_write; }
std::function<bool()>& Templates::refuse_thread() const { return s_->refuse_thread; }
std::function<void(const std::string&)>& Templates::before_undo_step() const { return s_->before_undo_step; }

fs::path Templates::instances_dir(const OrgId& org) const {
  return kyv_apps::app::org_root(s_->root, org) / "templates" / "instances";
}

fs::path Templates::instance_path(const OrgId& org, std::string_view name) const {
  kyv_apps::app::validate_app_name(name);
  return instances_dir(org) / fmt::format("{}.json", name);
}

std::optional<tpl::Instance> Templates::read_instance(const OrgId& org, std::string_view name) const {
  auto p = instance_path(org, name);
  bool missing = false;
  std::string text = read_text(p, missing);
  if (missing) return std::nullopt;
  return tpl::Instance::from_json(text);
}

std::vector<tpl::Instance> Templates::instances(const OrgId& org) const {
  std::vector<tpl::Instance> out;
  std::error_code ec;
  fs::directory_iterator it(instances_dir(org), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  }
  for (const auto& entry : it) {
    if (entry.path().extension() != ".json") continue;
    bool missing = false;
    std::string text = read_text(entry.path(), missing);
    if (missing) continue;
    try {
      out.push_back(tpl::Instance::from_json(text));
    } catch (const Error&) {
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::shared_ptr<std::mutex> Templates::instance_lock(const OrgId& org, std::string_view name) const {
  std::lock_guard lock(s_->mu);
  auto& m = s_->locks[key_of(org, name)];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Json Templates::deploy(const OrgId& org, const DeployArgs& args, const Caller& caller) const {
  // A bad limit is refused before anything exists, in dry runs too.
  (void)wait_limit(args);
  // 1.
  catalog::Resolved found = s_->catalogs->get(args.template_ref);
  if (!found.tmpl) {
    std::string reasons;
    if (found.report) {
      for (const auto& r : found.report->refusals) {
        if (!reasons.empty()) reasons += "; ";
        reasons += r;
      }
    }
    throw Error::invalid(fmt::format("template {} cannot run on kyv: {}", args.template_ref, reasons));
  }
  const tpl::Template& t = *found.tmpl;
  const std::string& ref = found.summary.ref;
  // 2-3.
  std::string name;
  if (args.name) {
    name = *args.name;
  } else {
    name = t.id.substr(0, std::min<std::size_t>(20, t.id.size()));
    while (!name.empty() && name.back() == '-') name.pop_back();
  }
  std::string environment = args.environment.value_or("production");
  tpl::Params params{org.str(), args.project, environment, name, args.values};

  // 4. The instance's mutex, held to the record's write.
  std::shared_ptr<std::mutex> m;
  std::unique_lock<std::mutex> held;
  if (!args.dry_run) {
    kyv_apps::app::validate_app_name(name);
    // Refused at once, without waiting for the run's own use of the lock.
    {
      std::lock_guard lock(s_->mu);
      if (s_->running.contains(key_of(org, name))) {
        throw still_deploying(name);
      }
    }
    m = instance_lock(org, name);
    held = std::unique_lock<std::mutex>(*m);
    {
      std::lock_guard lock(s_->mu);
      if (s_->running.contains(key_of(org, name))) {
        throw still_deploying(name);
      }
    }
    auto existing = read_instance(org, name);
    if (existing && existing->stopped && existing->template_ref == ref) {
      return resume(org, *existing, args, caller, std::move(held));
    }
  }
  // 5.
  tpl::Facts facts;
  {
    std::lock_guard lock(s_->facts_mu);
    facts = s_->facts;
  }
  tpl::Plan plan = tpl::plan(t, params, facts);
  // 6.
  std::vector<std::string> taken;
  {
    std::error_code ec;
    if (fs::exists(instance_path(org, plan.name), ec)) taken.push_back(fmt::format("template instance {}", plan.name));
  }
  for (const auto& spec : plan.apps) {
    try {
      s_->apps.get(org, spec.name);
      taken.push_back(fmt::format("app {}", spec.name));
    } catch (const Error&) {
    }
  }
  for (const auto& sec : plan.secrets) {
    try {
      s_->secrets->holder(org.str(), sec.name);
      taken.push_back(fmt::format("secret {}", sec.name));
    } catch (const Error&) {
    }
  }
  // 7.
  Json answer = {{"plan", plain(tpl::to_json(plan))}, {"ref", ref}};
  // 8-9.
  if (!taken.empty()) {
    std::string joined;
    for (const auto& x : taken) {
      if (!joined.empty()) joined += ", ";
      joined += x;
    }
    std::string message = fmt::format("{} already exist{} in org {}; pick another name (name=...)", joined,
                                      taken.size() == 1 ? "s" : "", org.str());
    if (args.dry_run) {
      answer["conflicts"] = taken;
      answer["error"] = message;
      return answer;
    }
    throw Error(kyv_core::error::Remote{"already_exists", message, nullptr});
  }
  if (args.dry_run) {
    answer["dry_run"] = true;
    return answer;
  }
  // 10.
  try {
    auto p = s_->apps.project_get(org, plan.project);
    if (std::find(p.environments.begin(), p.environments.end(), plan.environment) == p.environments.end()) {
      s_->apps.environment_create(org, plan.project, plan.environment);
    }
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
    s_->apps.project_create(org, plan.project, "", {plan.environment});
  }
  // 11-13, undone on the first failure.
  std::vector<std::string> made_secrets;
  std::vector<std::string> made_apps;
  auto undo = [&] {
    for (auto it = made_apps.rbegin(); it != made_apps.rend(); ++it) {
      try {
        if (s_->before_undo_step) s_->before_undo_step("app " + *it);
        s_->apps.delete_app(org, *it);
      } catch (const Error& e) {
        log_line(fmt::format("kyv serve: template deploy in {}: undo app {}: {}", org.str(), *it, e.message()));
      }
    }
    for (const auto& s : made_secrets) {
      try {
        if (s_->before_undo_step) s_->before_undo_step("secret " + s);
        s_->secrets->remove(org.str(), s);
      } catch (const Error& e) {
        log_line(fmt::format("kyv serve: template deploy in {}: undo secret {}: {}", org.str(), s, e.message()));
      }
    }
  };
  tpl::Instance record;
  try {
    const std::map<std::string, std::string> labels = {{"kyv.template", ref}, {"kyv.template.instance", plan.name}};
    for (const auto& sec : plan.secrets) {
      s_->secrets->create(org.str(), sec.name, std::nullopt, sec.value, labels);
      made_secrets.push_back(sec.name);
    }
    for (const auto& spec : plan.apps) {
      s_->apps.create(org, spec);
      made_apps.push_back(spec.name);
    }
    record.name = plan.name;
    record.template_ref = ref;
    record.version = plan.version;
    record.project = plan.project;
    record.environment = plan.environment;
    record.apps = plan.order;
    record.secrets = made_secrets;
    for (const auto& v : plan.variables) {
      if (v.value) record.variables[v.name] = *v.value;
    }
    record.urls = plan.urls;
    record.created_at = kyv_core::stack::now_secs();
    record.created_by = caller_name(caller);
    if (!plan.order.empty()) {
      record.stopped = tpl::Stopped{plan.order.front(), std::string(kNotFinished),
                                    std::vector<std::string>(plan.order.begin() + 1, plan.order.end())};
    }
    kyv_apps::app::write_atomic(instance_path(org, plan.name), tpl::to_json_pretty(record));
  } catch (const Error&) {
    undo();
    throw;
  }
  {
    std::lock_guard lock(s_->mu);
    s_->running.insert(key_of(org, plan.name));
  }
  held.unlock();
  // 14.
  answer["instance"] = plain(tpl::to_json(record));
  return run_deploy(org, plan.name, plan.order, args, caller, std::move(answer));
}

Json Templates::resume(const OrgId& org, const tpl::Instance& record, const DeployArgs& args, const Caller& caller,
                       std::unique_lock<std::mutex> held) const {
  const tpl::Stopped& stopped = *record.stopped;
  std::vector<std::string> list;
  for (const auto& app : record.apps) {
    bool wanted = app == stopped.app ||
                  std::find(stopped.not_started.begin(), stopped.not_started.end(), app) != stopped.not_started.end();
    if (!wanted) continue;
    try {
      s_->apps.get(org, app);
      list.push_back(app);
    } catch (const Error&) {
    }
  }
  Json answer = {{"instance", plain(tpl::to_json(record))}, {"resumed", list}};
  // Until the run ends, the record says where a later deploy would resume.
  if (!list.empty()) {
    tpl::Instance marked = record;
    marked.stopped =
        tpl::Stopped{list.front(), std::string(kNotFinished), std::vector<std::string>(list.begin() + 1, list.end())};
    try {
      kyv_apps::app::write_atomic(instance_path(org, record.name), tpl::to_json_pretty(marked));
    } catch (const Error& e) {
      log_line(fmt::format("kyv serve: template deploy in {}: instance {}: {}", org.str(), record.name, e.message()));
    }
  }
  {
    std::lock_guard lock(s_->mu);
    s_->running.insert(key_of(org, record.name));
  }
  held.unlock();
  return run_deploy(org, record.name, list, args, caller, std::move(answer));
}

void Templates::finish_run(const OrgId& org, const std::string& name) const {
  std::lock_guard lock(s_->mu);
  s_->running.erase(key_of(org, name));
}

void Templates::advance_stopped(const OrgId& org, const std::string& name, const std::vector<std::string>& order,
                                std::size_t done) const {
  if (done + 1 >= order.size()) return;  // the outcome is written next
  std::optional<tpl::Stopped> next =
      tpl::Stopped{order[done + 1], std::string(kNotFinished),
                   std::vector<std::string>(order.begin() + static_cast<std::ptrdiff_t>(done) + 2, order.end())};
  record_outcome(org, name, next);
}

Json Templates::run_deploy(const OrgId& org, const std::string& name, const std::vector<std::string>& order,
                           const DeployArgs& args, const Caller& caller, Json answer) const {
  struct Ended {
    const Templates* t;
    OrgId org;
    std::string name;
    bool armed = true;
    ~Ended() {
      if (armed) t->finish_run(org, name);
    }
  } ended{this, org, name};
  const Trigger trigger = caller.get<Caller::Local>() ? Trigger::Manual : Trigger::Api;
  const std::string by = caller.text();
  const auto limit = wait_limit(args);
  std::optional<std::uint64_t> first_id;
  if (!order.empty() && !args.wait) {
    try {
      auto d = s_->apps.enqueue(org, order.front(), trigger, by, std::string("template"), std::nullopt);
      first_id = d.id;
      answer["first_deployment"] = {{"app", order.front()}, {"id", d.id}};
    } catch (const Error&) {
    }
  }
  auto progress = [this, org, name, order](std::size_t done) { advance_stopped(org, name, order, done); };
  Json* instance = answer.contains("instance") && answer["instance"].is_object() ? &answer["instance"] : nullptr;
  if (instance && (*instance)["stopped"].is_object() && (*instance)["stopped"].value("reason", "") == kNotFinished) {
    (*instance)["stopped"] = nullptr;
  }
  if (args.wait) {
    Outcome o = deploy_in_order(s_->apps, org, order, std::nullopt, trigger, by, limit, progress);
    record_outcome(org, name, o.stopped);
    if (instance) (*instance)["stopped"] = shown_stopped(o.stopped);
    answer["deployments"] = o.reports;
    return answer;
  }
  Templates self = *this;
  auto body = [self, org, name, order, first_id, trigger, by, limit, progress] {
    Outcome o = deploy_in_order(self.s_->apps, org, order, first_id, trigger, by, limit, progress);
    self.record_outcome(org, name, o.stopped);
    self.finish_run(org, name);
  };
  try {
    if (s_->refuse_thread && s_->refuse_thread()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::lock_guard lock(s_->mu);
    std::erase_if(s_->threads, [](const auto& t) { return t->join_for(std::chrono::milliseconds(0)); });
    s_->threads.push_back(std::make_unique<OwnedThread>(fmt::format("template-{}", name), body));
    ended.armed = false;
  } catch (const std::system_error& e) {
    std::string reason = fmt::format("start the deploy: {}", e.code().message());
    if (!order.empty()) {
      record_outcome(org, name, tpl::Stopped{order.front(), reason, std::vector<std::string>(order.begin() + 1, order.end())});
    }
    throw Error::invalid(reason);
  }
  answer["deploying"] = order;
  return answer;
}

void Templates::record_outcome(const OrgId& org, const std::string& name,
                               const std::optional<tpl::Stopped>& outcome) const {
  std::shared_ptr<std::mutex> m;
  try {
    instance_path(org, name);
  } catch (const Error& e) {
    log_line(fmt::format("kyv serve: template deploy in {}: instance {}: {}", org.str(), name, e.message()));
    return;
  }
  m = instance_lock(org, name);
  std::lock_guard held(*m);
  std::optional<tpl::Instance> record;
  try {
    record = read_instance(org, name);
  } catch (const Error&) {
    return;
  }
  if (!record) return;
  if (record->stopped == outcome) return;
  if (s_->before_outcome_write) s_->before_outcome_write();
  std::error_code ec;
  // A removal between the read and here already took the record away.
  if (!fs::exists(instance_path(org, name), ec)) return;
  record->stopped = outcome;
  try {
    kyv_apps::app::write_atomic(instance_path(org, name), tpl::to_json_pretty(*record));
  } catch (const Error& e) {
    log_line(fmt::format("kyv serve: template deploy in {}: instance {}: {}", org.str(), name, e.message()));
  }
}

Json Templates::remove(const OrgId& org, std::string_view name) const {
  auto path = instance_path(org, name);
  auto m = instance_lock(org, name);
  std::lock_guard held(*m);
  auto record = read_instance(org, name);
  if (!record) throw Error::not_found(fmt::format("template instance {}", name));
  std::vector<std::string> apps;
  for (auto it = record->apps.rbegin(); it != record->apps.rend(); ++it) {
    try {
      s_->apps.delete_app(org, *it);
      apps.push_back(*it);
    } catch (const Error& e) {
      if (!e.is_not_found()) throw;
    }
  }
  const std::string prefix = fmt::format("tpl.{}.", name);
  std::vector<std::string> secrets;
  for (const auto& meta : s_->secrets->list(org.str())) {
    bool named = std::find(record->secrets.begin(), record->secrets.end(), meta.name) != record->secrets.end();
    if (!meta.name.starts_with(prefix) && !named) continue;
    s_->secrets->remove(org.str(), meta.name);
    secrets.push_back(meta.name);
  }
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  return {{"apps", apps}, {"secrets", secrets}};
}

Json Templates::describe(std::string_view ref) const {
  catalog::Resolved found = s_->catalogs->get(ref);
  Json answer = {{"template", plain(catalog::to_json(found.summary))}};
  if (found.report) answer["compatibility"] = plain(tpl::shared::to_json(*found.report));
  if (!found.tmpl) return answer;
  const tpl::Template& t = *found.tmpl;
  Json vars = Json::array();
  for (const auto& v : t.variables) {
    if (v.value) continue;
    Json j = plain(tpl::to_json(v));
    bool asked = v.type == tpl::VarKind::String || v.type == tpl::VarKind::Email || v.type == tpl::VarKind::Url ||
                 v.type == tpl::VarKind::Int;
    j["required"] = v.required.value_or(false) || (!v.default_value && asked);
    j["generated"] = tpl::is_generated(v.type);
    vars.push_back(std::move(j));
  }
  answer["variables"] = std::move(vars);
  Json apps = Json::array();
  for (const auto& a : t.apps) {
    Json files = Json::array();
    for (const auto& f : a.files) files.push_back(f.path);
    apps.push_back({{"key", a.name},
                    {"image", a.image},
                    {"port", a.port ? Json(*a.port) : Json(nullptr)},
                    {"domains", a.domains.size()},
                    {"volumes", a.volumes},
                    {"files", files},
                    {"depends_on", a.depends_on}});
  }
  answer["apps"] = std::move(apps);
  if (t.main) {
    answer["main"] = *t.main;
  } else if (t.apps.size() == 1) {
    answer["main"] = t.apps.front().name;
  } else {
    answer["main"] = nullptr;
  }
  answer["notes"] = t.notes;
  answer["definition"] = plain(tpl::to_json(t));
  return answer;
}

bool Templates::shutdown(std::chrono::milliseconds bound) const {
  std::vector<std::unique_ptr<OwnedThread>> threads;
  {
    std::lock_guard lock(s_->mu);
    threads.swap(s_->threads);
  }
  bool all = true;
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (auto& t : threads) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!t->join_for(std::max(left, std::chrono::milliseconds(0)))) all = false;
  }
  // A run still waiting is left to the process's end (the daemon then
  // exits at once).
  return all;
}

}  // namespace kyv_daemon::daemon::templates
