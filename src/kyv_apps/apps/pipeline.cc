// The deploy pipeline: one queued deployment taken to its end. The image is
// settled (resolved, a database's, built from git, or an earlier
// deployment's), the app rendered and spliced into its environment's
// stack, the stack handed to the controller and the service followed
// until it has converged.
#include "kyv_apps/apps/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/render.h"
#include "kyv_apps/apps/records.h"
#include "kyv_apps/build.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/record.h"
#include "kyv_core/registry/oci.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_apps::apps {

namespace {

using kyv_core::error::Error;

std::string_view on_change_word(kyv_core::spec::secret::OnChange a) {
  switch (a) {
    case kyv_core::spec::secret::OnChange::None: return "none";
    case kyv_core::spec::secret::OnChange::Restart: return "restart";
    case kyv_core::spec::secret::OnChange::Roll: return "roll";
  }
  return "roll";
}

}  // namespace

BuildHook default_build_hook(const std::filesystem::path& root) {
  return [root](const kyv_core::client::Client& client, const build::BuildRequest& request, const LineFn& sink) {
    build::BuildOptions options = build::BuildOptions::from_env();
    options.state_root = root;
    return build::run_with(client, request, options, sink);
  };
}

app::git::Credentials Apps::credentials(const OrgId& org, const std::optional<app::git::GitAuth>& auth) const {
  app::git::Credentials out;
  if (!auth) return out;
  std::string value;
  try {
    if (!inner_->secrets) throw Error::invalid("no secrets store");
    value = inner_->secrets->get(org.str(), auth->secret).value;
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("git credential {}: {}", auth->secret, e.message()));
  }
  if (auth->kind == app::git::GitAuth::Kind::SshKey) {
    out.value = app::git::Credentials::SshKey{std::move(value)};
    return out;
  }
  if (!kyv_core::text::is_utf8(value)) throw Error::invalid("the git token is not text");
  app::git::Credentials::Token t;
  t.username = auth->username.value_or("x-access-token");
  t.token = std::string(kyv_core::flex::trim_white(value));
  out.value = std::move(t);
  return out;
}

std::pair<bool, std::string> Apps::wait_service(const std::string& stack, const std::string& service) const {
  return wait_service_with(stack, service, [] {});
}

std::pair<bool, std::string> Apps::wait_service_with(const std::string& stack, const std::string& service,
                                                     const std::function<void()>& progress) const {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    progress();
    auto def = inner_->controller.definition(stack);
    std::string rev = def.revision(service);
    auto it = def.file.services.find(service);
    if (it == def.file.services.end()) {
      throw Error::not_found(fmt::format("service {} in stack {}", service, def.name));
    }
    std::uint32_t wanted = def.wanted_replicas(service);
    auto status = inner_->controller.status(stack);
    for (const auto& s : status.services) {
      if (s.service != service || s.rev != rev || s.replicas != wanted) continue;
      if (s.state == "converged") {
        progress();
        return {true, ""};
      }
      // Right after a rollout a replica whose health check is still in
      // its start period reads failing; only a verdict ends the wait.
      bool starting = !s.instances.empty();
      for (const auto& i : s.instances) starting = starting && i.health == "starting";
      if (s.state == "failing" && starting) continue;
      if (s.state == "paused" || s.state == "failing") {
        progress();
        return {false, fmt::format("{}: {}", s.state, s.message.value_or(""))};
      }
    }
    if (std::chrono::steady_clock::now() - start >= inner_->converge_limit) {
      return {false, fmt::format("not converged after {}", kyv_core::error::format_duration(inner_->converge_limit))};
    }
    if (!inner_->sleep_for(inner_->poll)) throw Error::invalid(std::string(kInterrupted));
  }
}

void Apps::run(const OrgId& org, std::string_view a, std::uint64_t id) const {
  Deployment d;
  try {
    d = deployment(org, a, id);
  } catch (const Error&) {
    return;
  }
  fs::path path = log_path(org, a, id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  int fd = ec ? -1 : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string why = ec ? ec.message() : std::strerror(errno);
    std::fprintf(stderr, "kyv serve: app %s: deployment %llu: no log: %s\n", std::string(a).c_str(),
                 static_cast<unsigned long long>(id), why.c_str());
    return;
  }
  DeployLog log(inner_, org, std::string(a), id, fd, qualified_stack(org, a));
  // A deployment a stopped daemon left deploying, whose settings the
  // controller holds, is waited on again rather than run.
  bool resuming = false;
  {
    std::lock_guard lock(inner_->queues_mu);
    resuming = inner_->resuming.erase({org.str(), std::string(a), id}) > 0;
  }
  {
    // Taken on a fresh read under the lock a cancellation writes under:
    // a record that is no longer queued is not run.
    std::lock_guard lock(inner_->projects_lock);
    try {
      d = deployment(org, a, id);
    } catch (const Error&) {
      return;
    }
    if (d.status != (resuming ? Status::Deploying : Status::Queued)) return;
    if (inner_->is_stopping()) return;  // left as it is; the next start settles it
    std::optional<std::string> failure;
    try {
      if (!resuming) set_status(org, d, Status::Building);
    } catch (const Error& e) {
      failure = e.message();
    }
    if (failure) {
      final_step(org, d, log, failure);
      return;
    }
  }
  std::optional<std::string> failure;
  try {
    if (resuming) {
      resume(org, d, log);
    } else {
      pipeline(org, d, log);
    }
  } catch (const Error& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure && inner_->is_stopping()) failure = std::string(kInterrupted);
  final_step(org, d, log, failure);
}

void Apps::pipeline(const OrgId& org, Deployment& d, DeployLog& log) const {
  const std::string& name = d.app;
  app::App rec = get(org, name);
  const app::AppSpec& spec = rec.spec;
  std::optional<app::Rendered> rendered;
  if (d.rollback_of) {
    Deployment earlier = deployment(org, name, *d.rollback_of);
    log.line(fmt::format("rolling back to deployment {} ({})", earlier.id, earlier.image.value_or("?")));
    d.image = earlier.image;
    d.digest = earlier.digest;
    d.commit = earlier.commit;
    if (!earlier.rendered) throw Error::invalid(fmt::format("deployment {} kept no settings", earlier.id));
    rendered = std::move(earlier.rendered);
  } else {
    std::string img;
    std::optional<std::string> digest;
    if (const auto* ref = spec.source.image()) {
      log.line(fmt::format("image {}", *ref));
      std::tie(img, digest) = resolve(*ref, log);
    } else if (const auto* src = spec.source.database()) {
      std::string dbimage = src->image();
      log.line(fmt::format("database {} {}: image {}", src->engine.name(),
                           src->version.empty() ? std::string(src->engine.default_version()) : src->version, dbimage));
      for (const auto& secret : write_urls(org, spec, *src)) {
        log.line(fmt::format("secret {}: the connection URL", secret));
        for (const auto& c : inner_->controller.secret_changed(org, secret)) {
          std::string outcome =
              c.error ? fmt::format("not cycled: {}", *c.error) : std::string(on_change_word(c.action));
          log.line(fmt::format("secret {}: {}/{} {}", secret, c.stack, c.service, outcome));
        }
        SecretHook hook;
        {
          std::lock_guard lock(inner_->secret_hook_mu);
          hook = inner_->secret_hook;
        }
        if (hook) hook(org, secret);
      }
      std::tie(img, digest) = resolve(dbimage, log);
    } else if (const auto* git = spec.source.git()) {
      auto creds = credentials(org, git->auth);
      fs::path dir = source_dir(org, name);
      auto fetched = inner_->fetch(*git, creds, dir, [&log](const std::string& l) { log.line(l); });
      d.commit = Commit{fetched.sha, fetched.subject};
      save_dep(org, d);
      // What the forge holds now is what the next push continues from, so
      // a push missed while the daemon was down stops counting as stale
      // once a deployment has fetched past it.
      try {
        ref_seen_at(org, name, git->ref, fetched.sha);
      } catch (const Error& e) {
        log.line(fmt::format("the fetched commit is not remembered for the next push: {}", e.message()));
      }
      if (!spec.build) throw Error::invalid("a git source needs build settings");
      build::BuildRequest req;
      req.org = org;
      req.app = name;
      // Only the working tree reaches the build sandbox, never the
      // checkout's known_hosts or a key.
      req.context = fetched.dir;
      req.subdir = git->subdir;
      req.builder = spec.build->builder;
      req.tag = fetched.sha;
      for (const auto& [k, v] : spec.build->args) req.args.emplace_back(k, v);
      req.untrusted = spec.build->untrusted;
      log.line(fmt::format("building {} with {}", fetched.sha, spec.build->builder.debug()));
      auto built = inner_->build(inner_->client, req, [&log, this](std::string_view l) {
        // A stopping daemon ends the build at its next line.
        if (inner_->is_stopping()) throw Error::invalid(std::string(kInterrupted));
        log.line(l);
      });
      log.line(fmt::format("built {} ({})", built.image, built.digest));
      img = built.image;
      digest = built.digest;
    }
    d.image = img;
    d.digest = digest;
    rendered = app::render(spec, img);
  }
  d.rendered = std::move(rendered);
  set_status(org, d, Status::Deploying);

  const std::string stack = app::stack_name(spec.project, spec.environment);
  const std::string qualified = kyv_core::stack::qualified(org, stack);
  std::uint64_t mark = event_mark();
  {
    std::lock_guard lock(inner_->stack_lock);
    // A deletion may have taken the app out meanwhile; splicing it back
    // would leave a service without an app.
    {
      std::error_code ec;
      if (!fs::exists(app_dir(inner_->root, org, name) / "app.json", ec)) {
        throw Error::invalid(fmt::format("app {} was deleted", name));
      }
    }
    std::optional<kyv_core::spec::ComposeFile> current;
    try {
      current = inner_->controller.definition(qualified).file;
    } catch (const Error&) {
      current.reset();
    }
    auto doc = app::splice(current, stack, name, &*d.rendered);
    auto def = stack_def(org, stack, doc, d.by);
    if (inner_->stack_check) inner_->stack_check(def);
    auto changes = inner_->controller.deploy(std::move(def));
    for (const auto& c : changes) {
      if (c.service != name) continue;
      if (c.change == "unchanged") {
        log.line("settings unchanged: replacing the instances anyway");
        inner_->controller.redeploy(qualified, name);
      } else {
        log.line(fmt::format("stack {}: {} {} (rev {}, {} replicas)", stack, c.service, c.change, c.rev, c.replicas));
      }
      break;
    }
  }
  converge(org, d, log, stack, mark);
}

void Apps::converge(const OrgId& org, Deployment& d, DeployLog& log, const std::string& stack,
                    std::uint64_t mark) const {
  const std::string& name = d.app;
  const std::string qualified = kyv_core::stack::qualified(org, stack);
  // The controller pins an org registry image deployed by tag: the record
  // keeps that digest, so gc keeps the image while a rollback may want it,
  // and the rollback deploys that very image.
  if (!d.digest && d.image && d.image->starts_with("registry:") && d.image->find('@') == std::string::npos) {
    try {
      auto now = inner_->controller.get_def(qualified);
      if (auto it = now->images.find(name);
          it != now->images.end() && kyv_core::registry::oci::valid_digest(it->second)) {
        d.digest = it->second;
        d.image = fmt::format("{}@{}", *d.image, it->second);
        if (d.rendered) d.rendered->service.image = *d.image;
      }
    } catch (const Error&) {
      // removed meanwhile: the wait below says so
    }
  }
  const std::string prefix = fmt::format("app {}", name);
  auto progress = [&] {
    auto [seq, events] = inner_->controller.events(mark, 500);
    for (const auto& e : events) {
      if (e.stack != qualified || e.service != name) continue;
      if (e.message.starts_with(prefix)) continue;
      log.line(e.message);
    }
    mark = std::max(mark, seq);
  };
  auto [converged, reason] = wait_service_with(qualified, name, progress);
  if (!converged) throw Error::invalid(fmt::format("service {}: {}", name, reason));
  log.line(fmt::format("service {}.{} converged", name, stack));
  // The app's current deployment is written before the record says done:
  // a caller that saw "done" (a wait, then a rollback) reads it as current.
  {
    std::lock_guard lock(inner_->projects_lock);
    app::App now = get(org, name);
    now.current = d.id;
    save(inner_->root, org, now);
  }
  // Saved by final_step once the log's last line and the events are out, so
  // that whoever sees the record done finds them too.
  d.advance(Status::Done);
}

bool Apps::holds(const OrgId& org, const Deployment& d) const {
  if (!d.rendered) return false;
  try {
    const app::App rec = get(org, d.app);
    const std::string stack = app::stack_name(rec.spec.project, rec.spec.environment);
    const auto def = inner_->controller.definition(kyv_core::stack::qualified(org, stack));
    const auto running = def.file.services.find(d.app);
    if (running == def.file.services.end()) return false;
    const auto doc = app::splice(def.file, stack, d.app, &*d.rendered);
    const auto wanted = doc.services.find(d.app);
    return wanted != doc.services.end() &&
           kyv_core::record::to_json(wanted->second) == kyv_core::record::to_json(running->second);
  } catch (const Error&) {
    return false;
  }
}

void Apps::resume(const OrgId& org, Deployment& d, DeployLog& log) const {
  const app::App rec = get(org, d.app);
  log.line("kyv serve restarted during this deployment: waiting for its service again");
  // The controller's event numbers start again with the daemon.
  converge(org, d, log, app::stack_name(rec.spec.project, rec.spec.environment), 0);
}

void Apps::final_step(const OrgId& org, Deployment& d, DeployLog& log, const std::optional<std::string>& failure) const {
  std::string line = failure ? fmt::format("deployment {} failed: {}", d.id, *failure)
                             : fmt::format("deployment {} done", d.id);
  log.line(line);
  log.flush();
  if (failure) {
    d.error = *failure;
    try {
      d.advance(Status::Failed);
    } catch (const Error&) {
    }
  } else {
    event(org, d.app, "info", fmt::format("deployment {}: {}", d.id, word_list(Status{}).word(Status::Done)));
  }
  std::string stack = qualified_stack(org, d.app);
  std::fprintf(stderr, "kyv serve: %s: app %s: %s\n", stack.c_str(), d.app.c_str(), line.c_str());
  inner_->controller.emit_kind(failure ? "deploy.failed" : "deploy.succeeded", failure ? "error" : "info", stack, d.app,
                               std::nullopt, fmt::format("app {}: {}", d.app, line));
  // The record goes final last: a waiter that sees it finds the whole log
  // and both events.
  try {
    save_dep(org, d);
  } catch (const Error& e) {
    std::fprintf(stderr, "kyv serve: app %s: deployment %llu: %s\n", d.app.c_str(),
                 static_cast<unsigned long long>(d.id), e.message().c_str());
  }
}

}  // namespace kyv_apps::apps
