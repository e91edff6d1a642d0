// Pull-request events into preview deployments: the checks a webhook's
// event passes, the preview record it makes or updates, and the queue of
// one preview, whose worker runs its deployments one after another.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/names.h"

namespace kyv_apps::apps {

namespace {

using kyv_core::error::Error;
using app::webhook::Provider;
using app::webhook::PullRequestAction;

std::pair<std::string, std::string> queue_key(const OrgId& org, std::string_view a, std::uint64_t number) {
  return {org.str(), fmt::format("{}#pr-{}", a, number)};
}

bool previews_on(const app::AppSpec& spec) { return spec.previews && spec.previews->enabled; }

std::string provider_word(Provider p) {
  switch (p) {
    case Provider::GitHub: return "github";
    case Provider::Gitea: return "gitea";
    case Provider::GitLab: return "gitlab";
    case Provider::Generic: return "generic";
  }
  return "generic";
}

std::string error_text(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->message();
  return e.what();
}

}  // namespace

std::pair<std::uint16_t, nlohmann::json> Apps::preview_webhook(const OrgId& org, const app::App& a,
                                                               Provider provider, const std::string& by,
                                                               const app::webhook::PullRequest& pr) const {
  auto ignored = [](std::string text) { return std::pair<std::uint16_t, nlohmann::json>{200, {{"ignored", text}}}; };
  auto failed = [](const std::exception& e) {
    return std::pair<std::uint16_t, nlohmann::json>{500, {{"error", "preview"}, {"message", error_text(e)}}};
  };
  const auto& spec = a.spec;
  if (provider == Provider::Generic) return ignored("pull requests need a forge's signature, not ?token=");
  if (pr.action == PullRequestAction::Closed || pr.action == PullRequestAction::Merged) {
    try {
      preview_get(org, spec.name, pr.number);
    } catch (const std::exception&) {
      return ignored(fmt::format("pull request {} has no preview", pr.number));
    }
    try {
      preview_remove(org, spec.name, pr.number, pr.action == PullRequestAction::Merged ? "merged" : "closed", false);
    } catch (const std::exception& e) {
      return failed(e);
    }
    return {202, {{"preview", pr.number}, {"removing", true}}};
  }
  if (!previews_on(spec)) return ignored(fmt::format("previews are off for app {}", spec.name));
  if (pr.action == PullRequestAction::Other) return ignored(fmt::format("pull request {}: {}", pr.number, pr.action_text));
  auto bases = spec.previews->bases(spec);
  if (std::find(bases.begin(), bases.end(), pr.base_ref) == bases.end()) {
    return ignored(fmt::format("pull request {} targets {}, not {}", pr.number, pr.base_ref, fmt::join(bases, ", ")));
  }
  if (pr.fork && !spec.previews->forks) {
    return ignored(
        fmt::format("pull request {} is from a fork; previews for forks are off (previews.forks)", pr.number));
  }
  const std::string requested =
      fmt::format("pull request #{} {} {}: {}", pr.number, pr.action_text, pr.head_sha.value_or("?"), pr.title);
  PreviewOutcome out;
  try {
    out = preview_request(org, spec.name, provider, pr, Trigger::Webhook, by, requested);
  } catch (const std::exception& e) {
    return failed(e);
  }
  if (auto* s = std::get_if<PreviewStarted>(&out)) {
    return {202, {{"deployment", s->deployment.id}, {"preview", pr.number}, {"status", "queued"}}};
  }
  if (auto* f = std::get_if<PreviewFull>(&out)) {
    if (pr.head_sha) {
      // A status post may take longer than the forge waits for the answer.
      app::preview::Preview p;
      p.app = spec.name;
      p.number = pr.number;
      p.provider = provider_word(provider);
      p.fork = pr.fork;
      p.head_ref = pr.head_ref;
      p.base_ref = pr.base_ref;
      p.title = pr.title;
      p.head_sha = pr.head_sha;
      std::string description = fmt::format("no preview: the app has its {} previews already", f->max);
      Apps self = *this;
      start_thread("kyv-pr-full", [self, org, a, p, description] {
        self.forge_status(org, a, p, *p.head_sha, "error", description, std::nullopt, [](std::string_view) {});
      });
    }
    return ignored(fmt::format("app {} has its {} previews already (previews.max)", spec.name, f->max));
  }
  if (std::holds_alternative<PreviewRemoving>(out)) {
    return ignored(fmt::format("the preview of pull request {} is being removed", pr.number));
  }
  return ignored(fmt::format("the preview of pull request {} is at {} already", pr.number,
                             std::get<PreviewAtHead>(out).commit));
}

PreviewOutcome Apps::preview_request(const OrgId& org, std::string_view a, Provider provider,
                                     const app::webhook::PullRequest& pr, Trigger trigger, std::string_view by,
                                     std::string_view requested) const {
  app::preview::Preview p;
  bool created = false;
  {
    std::lock_guard lock(inner_->projects_lock);
    app::App rec = get(org, a);
    if (!previews_on(rec.spec)) throw Error::invalid(fmt::format("previews are off for app {}", a));
    const std::uint64_t now = kyv_core::stack::now_secs();
    try {
      p = preview_get(org, a, pr.number);
      if (p.removing) return PreviewRemoving{};
      if (pr.action == PullRequestAction::Synchronized && p.head_sha && pr.head_sha && *p.head_sha == *pr.head_sha) {
        return PreviewAtHead{*pr.head_sha};
      }
    } catch (const Error& e) {
      if (!e.is_not_found()) throw;
      std::uint32_t live = 0;
      for (const auto& q : preview_list(org, a)) {
        if (!q.removing) ++live;
      }
      if (live >= rec.spec.previews->max) return PreviewFull{rec.spec.previews->max};
      p = app::preview::Preview{};
      p.app = std::string(a);
      p.number = pr.number;
      p.stack = app::preview::preview_stack(rec.spec.project, rec.spec.environment, a, pr.number);
      p.provider = provider_word(provider);
      p.created_at = now;
      p.next_deployment = 1;
      created = true;
    }
    p.fork = p.fork || pr.fork;
    p.head_ref = pr.head_ref;
    p.title = pr.title;
    p.base_ref = pr.base_ref;
    p.head_sha = pr.head_sha;
    p.updated_at = now;
    preview_save(org, p);
  }
  if (created) pkind(org, p, "preview.created", "info", fmt::format("created for {} ({})", p.head_ref, p.title));
  Deployment d = preview_enqueue(org, a, pr.number, trigger, by, std::string(requested));
  try {
    p = preview_get(org, a, pr.number);
  } catch (const Error&) {
  }
  return PreviewStarted{std::move(p), std::move(d)};
}

Deployment Apps::preview_enqueue(const OrgId& org, std::string_view a, std::uint64_t number, Trigger trigger,
                                 std::string_view by, std::optional<std::string> requested) const {
  if (inner_->is_stopping()) throw Error::invalid("kyv serve is stopping");
  Deployment d;
  app::preview::Preview p;
  {
    std::lock_guard lock(inner_->projects_lock);
    p = preview_get(org, a, number);
    if (p.removing) throw Error::invalid(fmt::format("the preview of pull request {} is being removed", number));
    d.id = p.next_deployment;
    p.next_deployment += 1;
    preview_save(org, p);
    d.app = std::string(a);
    d.trigger = trigger;
    d.by = std::string(by);
    d.requested = std::move(requested);
    d.status = Status::Queued;
    d.created_at = now_ms();
    pdep_save(org, number, d);
    auto all = preview_deployments(org, a, number);
    for (std::size_t i = 10; i < all.size(); ++i) {
      if (p.current && *p.current == all[i].id) continue;
      std::error_code ec;
      fs::remove(pdep_path(org, a, number, all[i].id), ec);
      fs::remove(plog_path(org, a, number, all[i].id), ec);
    }
  }
  pevent(org, p, "info", fmt::format("deployment {} queued by {}", d.id, by));
  bool start = false;
  {
    std::lock_guard lock(inner_->queues_mu);
    Queue& q = inner_->queues[queue_key(org, a, number)];
    auto older = std::exchange(q.pending, d.id);
    if (older) supersede(org, a, number, *older, d.id);
    start = !q.running;
    q.running = true;
  }
  if (start) start_preview_worker(org, std::string(a), number);
  return d;
}

Deployment Apps::preview_redeploy(const OrgId& org, std::string_view a, std::uint64_t number, Trigger trigger,
                                  std::string_view by) const {
  app::App rec = get(org, a);
  if (!previews_on(rec.spec)) throw Error::invalid(fmt::format("previews are off for app {}", a));
  auto p = preview_get(org, a, number);
  if (p.removing) throw Error::invalid(fmt::format("the preview of pull request {} is being removed", number));
  return preview_enqueue(org, a, number, trigger, by, std::string("redeploy"));
}

void Apps::start_preview_worker(const OrgId& org, const std::string& a, std::uint64_t number) const {
  Apps self = *this;
  bool started = start_thread(fmt::format("kyv-pr-{}", number), [self, org, a, number] {
    self.preview_worker(org, a, number);
  });
  if (!started) {
    // Stopping: the record stays queued; the next start marks it interrupted.
    std::lock_guard lock(inner_->queues_mu);
    inner_->queues.erase(queue_key(org, a, number));
  }
}

void Apps::preview_worker(const OrgId& org, const std::string& a, std::uint64_t number) const {
  const auto key = queue_key(org, a, number);
  for (;;) {
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(inner_->queues_mu);
      Queue& q = inner_->queues[key];
      id = std::exchange(q.pending, std::nullopt);
      if (!id) {
        inner_->queues.erase(key);
        return;
      }
    }
    try {
      preview_run(org, a, number, *id);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kyv serve: app %s preview #%llu: deployment %llu: %s\n", a.c_str(),
                   static_cast<unsigned long long>(number), static_cast<unsigned long long>(*id),
                   error_text(e).c_str());
    }
  }
}

bool Apps::start_thread(std::string name, std::function<void()> body) const {
  if (inner_->is_stopping()) return false;
  return inner_->workers.start(name, [name, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kyv serve: thread %s failed: %s\n", name.c_str(), error_text(e).c_str());
    }
  });
}

}  // namespace kyv_apps::apps
