// One queued deployment of a preview carried out: the pull request's head
// fetched, built into the org registry, rendered as the preview's own
// service, spliced into the preview's stack, deployed and followed until it
// converged, with commit statuses at the forge along the way.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/render.h"
#include "kyv_apps/apps.h"
#include "kyv_apps/build.h"
#include "kyv_core/error.h"
#include "kyv_core/registry.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_apps::apps {

namespace {

using kyv_core::error::Error;
using app::webhook::Provider;

std::string error_text(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->message();
  return e.what();
}

Provider provider_of(std::string_view word) {
  if (word == "github") return Provider::GitHub;
  if (word == "gitea") return Provider::Gitea;
  if (word == "gitlab") return Provider::GitLab;
  return Provider::Generic;
}

bool same_commit(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// The first `n` characters of UTF-8 text (bytes of a broken sequence count
// one each).
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(s.size(), i + len);
  }
  return std::string(s.substr(0, i));
}

}  // namespace

// ---- the log ----

PreviewLog::PreviewLog(std::shared_ptr<Inner> inner, OrgId org, app::preview::Preview p, std::uint64_t id, int fd)
    : inner_(std::move(inner)), org_(std::move(org)), preview_(std::move(p)), id_(id), fd_(fd) {}

PreviewLog::~PreviewLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<PreviewLog> PreviewLog::open(const Apps& apps, const OrgId& org, const app::preview::Preview& p,
                                             std::uint64_t id) {
  fs::path path = apps.plog_path(org, p.app, p.number, id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::io(kyv_core::error::IoError::from_errno(errno));
  return std::unique_ptr<PreviewLog>(new PreviewLog(apps.inner(), org, p, id, fd));
}

void PreviewLog::line(std::string_view text) {
  std::string l(text);
  l += '\n';
  std::size_t done = 0;
  while (done < l.size()) {
    ssize_t n = ::write(fd_, l.data() + done, l.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // lost from the file, still an event
    done += static_cast<std::size_t>(n);
  }
  inner_->controller.emit_kind(std::nullopt, "log", kyv_core::stack::qualified(org_, preview_.stack), preview_.app,
                               std::nullopt,
                               fmt::format("app {} preview #{}: #{}: {}", preview_.app, preview_.number, id_, text));
}

// ---- statuses ----

void Apps::forge_status(const OrgId& org, const app::App& a, const app::preview::Preview& p, std::string_view sha,
                        std::string_view state, std::string_view description, const std::optional<std::string>& url,
                        const std::function<void(std::string_view)>& sink) const {
  const auto& spec = a.spec;
  if (!spec.previews || !spec.previews->status || !spec.source.git()) return;
  const auto& settings = *spec.previews->status;
  const auto& git = *spec.source.git();
  try {
    app::forge::ForgeKind kind;
    if (settings.kind) {
      kind = *settings.kind;
    } else if (p.provider == "github") {
      kind = app::forge::ForgeKind::GitHub;
    } else if (p.provider == "gitea") {
      kind = app::forge::ForgeKind::Gitea;
    } else {
      throw Error::invalid(
          fmt::format("commit statuses for {} are not supported; set previews.status.kind", p.provider));
    }
    std::string base = app::forge::api_base(kind, git.url, settings.api_url);
    auto repo = app::forge::repo_of(git.url);
    if (!repo) throw Error::invalid(fmt::format("cannot tell the repository of {}", git.url));
    if (!inner_->secrets) throw Error::invalid("no secrets store");
    std::string token = inner_->secrets->get(org.str(), settings.token_secret).value;
    if (!kyv_core::text::is_utf8(token)) throw Error::invalid("the forge token is not text");
    app::forge::CommitStatus status{std::string(state), std::string(description), url};
    app::forge::post_status(kind, base, repo->owner_repo, token, sha, status, forge_access());
    sink(fmt::format("commit status {} posted", state));
  } catch (const std::exception& e) {
    sink(fmt::format("note: commit status not posted: {}", error_text(e)));
  }
}

std::optional<std::string> Apps::preview_url(const std::string& qualified, std::string_view app) const {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    try {
      auto status = inner_->controller.status(qualified);
      for (const auto& s : status.services) {
        if (s.service != app) continue;
        for (const auto& d : s.domains) {
          if (d.is_object() && d.contains("url") && d["url"].is_string()) return d["url"].get<std::string>();
        }
      }
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() - start >= inner_->url_limit) return std::nullopt;
    if (!inner_->sleep_for(inner_->poll)) return std::nullopt;
  }
}

Deployment Apps::preview_wait(const OrgId& org, std::string_view a, std::uint64_t number, std::uint64_t id,
                              std::chrono::nanoseconds limit) const {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    Deployment d = preview_deployment(org, a, number, id);
    if (is_final(d.status) || std::chrono::steady_clock::now() - start >= limit) return d;
    auto left = limit - (std::chrono::steady_clock::now() - start);
    if (!inner_->sleep_for(std::min<std::chrono::nanoseconds>(left, inner_->poll))) {
      return preview_deployment(org, a, number, id);
    }
  }
}

// ---- the run ----

void Apps::preview_run(const OrgId& org, std::string_view a, std::uint64_t number, std::uint64_t id) const {
  Deployment d;
  app::preview::Preview first;
  try {
    d = preview_deployment(org, a, number, id);
    first = preview_get(org, a, number);
  } catch (const std::exception&) {
    return;
  }
  std::unique_ptr<PreviewLog> log;
  try {
    log = PreviewLog::open(*this, org, first, id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kyv serve: app %s preview #%llu: deployment %llu: no log: %s\n", std::string(a).c_str(),
                 static_cast<unsigned long long>(number), static_cast<unsigned long long>(id), error_text(e).c_str());
    return;
  }
  auto line = [&](std::string_view text) { log->line(text); };
  std::optional<app::App> rec;
  std::optional<std::string> url;
  std::optional<std::string> failure;
  try {
    if (d.status != Status::Queued) {
      throw Error::invalid(fmt::format("deployment {}: cannot go from {} to {}", d.id, status_name(d.status),
                                       status_name(Status::Building)));
    }
    if (inner_->is_stopping()) return;  // left queued; the next start marks it interrupted
    d.advance(Status::Building);
    pdep_save(org, number, d);

    rec = get(org, a);
    const app::AppSpec& spec = rec->spec;
    if (!spec.previews || !spec.previews->enabled) throw Error::invalid(fmt::format("previews are off for app {}", a));
    app::preview::Preview p = preview_get(org, a, number);
    const auto* git = spec.source.git();
    if (!git) throw Error::invalid(fmt::format("app {} has no git source", a));
    if (p.head_sha) forge_status(org, *rec, p, *p.head_sha, "pending", "building the preview", std::nullopt, line);

    app::git::GitSource src = *git;
    src.ref = app::webhook::PullRequest::head_ref_in_base(provider_of(p.provider), number);
    auto creds = credentials(org, git->auth);
    // The app's pinned host keys, never ones learnt anew per pull request;
    // a fork's submodules never get the app's credentials.
    auto fetched = inner_->preview_fetch(src, creds, preview_source_dir(org, a, number), line,
                                         source_dir(org, a) / "known_hosts", !p.fork);
    if (p.head_sha && !same_commit(fetched.sha, *p.head_sha)) {
      line(fmt::format("note: the pull request's head is {} now, not {} as the event said", fetched.sha, *p.head_sha));
    }
    d.commit = Commit{fetched.sha, fetched.subject};
    pdep_save(org, number, d);
    if (!spec.build) throw Error::invalid("a git source needs build settings");
    if (p.fork && !spec.build->untrusted) line("a fork's pull request: building in a VM");

    build::BuildRequest req;
    req.org = org;
    req.app = std::string(a);
    req.context = fetched.dir;
    req.subdir = git->subdir;
    req.builder = spec.build->builder;
    for (const auto& [k, v] : spec.build->args) req.args.emplace_back(k, v);
    req.tag = app::preview::preview_tag(number, fetched.sha);
    req.cache_key = app::preview::cache_key(a, number, p.fork);
    req.untrusted = spec.build->untrusted || p.fork;
    line(fmt::format("building {} with {}", fetched.sha, spec.build->builder.debug()));
    auto built = inner_->build(inner_->client, req, [&](std::string_view l) {
      if (inner_->is_stopping()) throw Error::invalid(std::string(kInterrupted));
      line(l);
    });
    line(fmt::format("built {} ({})", built.image, built.digest));

    std::vector<std::string> notes;
    app::AppSpec pspec = app::preview::preview_spec(spec, *spec.previews, number, p.fork, notes);
    app::Rendered rendered = app::preview::render_preview(pspec, built.image, p.stack, number, notes);
    for (const auto& n : notes) line(fmt::format("note: {}", n));
    d.image = built.image;
    d.digest = built.digest;
    d.rendered = rendered;
    pstatus(org, number, d, Status::Deploying);

    const std::string qualified = kyv_core::stack::qualified(org, p.stack);
    std::uint64_t mark = event_mark();
    {
      std::lock_guard lock(inner_->stack_lock);
      if (preview_get(org, a, number).removing) throw Error::invalid("the preview is being removed");
      std::optional<kyv_core::spec::ComposeFile> current;
      try {
        current = inner_->controller.definition(qualified).file;
      } catch (const Error&) {
        current.reset();
      }
      if (current) {
        // A stack of the org that is not a preview's is never spliced into
        // (and later removed with the preview).
        std::vector<std::string> others;
        for (const auto& [name, svc] : current->services) {
          if (!svc.labels.contains("kyv.preview")) others.push_back(name);
        }
        if (!others.empty()) {
          std::string joined;
          for (const auto& o : others) joined += (joined.empty() ? "" : ", ") + o;
          throw Error::invalid(fmt::format(
              "stack {} holds services that are not previews ({}); a preview needs a stack of its own", p.stack,
              joined));
        }
      }
      auto doc = app::splice(current, p.stack, a, &rendered);
      auto def = stack_def(org, p.stack, doc, d.by);
      if (inner_->stack_check) inner_->stack_check(def);
      auto changes = inner_->controller.deploy(std::move(def));
      for (const auto& c : changes) {
        if (c.service != a) continue;
        if (c.change == "unchanged") {
          line("settings unchanged: replacing the instances anyway");
          inner_->controller.redeploy(qualified, std::string(a));
        } else {
          line(fmt::format("stack {}: {} {} (rev {}, {} replicas)", p.stack, c.service, c.change, c.rev, c.replicas));
        }
        break;
      }
    }
    const std::string prefix = fmt::format("app {} preview #{}", a, number);
    auto progress = [&] {
      auto [seq, events] = inner_->controller.events(mark, 500);
      for (const auto& e : events) {
        if (e.stack != qualified || e.service != a) continue;
        if (e.message.starts_with(prefix)) continue;
        line(e.message);
      }
      mark = std::max(mark, seq);
    };
    auto [converged, reason] = wait_service_with(qualified, std::string(a), progress);
    if (!converged) throw Error::invalid(fmt::format("service {}: {}", a, reason));
    line(fmt::format("service {}.{} converged", p.stack, a));
    // A service without domains never shows a URL: no wait for one.
    if (!rendered.service.domains.empty()) url = preview_url(qualified, a);
    // The preview shows what it serves before its deployment reads done,
    // so whoever waited for the deployment finds it there.
    {
      std::lock_guard lock(inner_->projects_lock);
      app::preview::Preview now = preview_get(org, a, number);
      now.current = d.id;
      now.sha = fetched.sha;
      now.image = built.image;
      now.url = url;
      preview_save(org, now);
    }
    pstatus(org, number, d, Status::Done);
    const std::string prefix_tag = fmt::format("pr-{}-", number);
    try {
      auto registry = inner_->registry();
      if (!registry) throw Error::invalid("no local registry on this host");
      std::set<std::string> keep = deployed_digests(org, a);
      keep.insert(built.digest);
      for (const auto& t : registry->delete_tags(
               org, a, [&](const std::string& tag) { return tag.starts_with(prefix_tag); }, keep)) {
        line(fmt::format("deleted the older image {}", t));
      }
    } catch (const std::exception& e) {
      line(fmt::format("note: older images kept: {}", error_text(e)));
    }
    if (url) {
      forge_status(org, *rec, p, fetched.sha, "success", "preview ready", url, line);
    } else {
      forge_status(org, *rec, p, fetched.sha, "success", "preview deployed (no URL)", std::nullopt, line);
    }
  } catch (const std::exception& e) {
    failure = error_text(e);
    if (inner_->is_stopping()) failure = std::string(kInterrupted);
  }

  app::preview::Preview p = first;
  try {
    p = preview_get(org, a, number);
  } catch (const std::exception&) {
  }
  if (failure) {
    const std::string text = fmt::format("deployment {} failed: {}", d.id, *failure);
    line(text);
    d.error = *failure;
    if (d.status == Status::Queued || d.status == Status::Building || d.status == Status::Deploying) {
      d.advance(Status::Failed);
    }
    pkind(org, p, "deploy.failed", "error", text);
    std::optional<std::string> commit = d.commit ? std::optional<std::string>(d.commit->sha) : p.head_sha;
    try {
      if (!rec) rec = get(org, a);
    } catch (const std::exception&) {
    }
    if (rec && commit) {
      forge_status(org, *rec, p, *commit, "failure", fmt::format("preview failed: {}", first_chars(*failure, 120)),
                   std::nullopt, line);
    }
  } else {
    const std::string text = fmt::format("deployment {} done: {}", d.id, url.value_or("no URL"));
    line(text);
    pkind(org, p, "deploy.succeeded", "info", text);
  }
  try {
    pdep_save(org, number, d);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kyv serve: app %s preview #%llu: deployment %llu: %s\n", std::string(a).c_str(),
                 static_cast<unsigned long long>(number), static_cast<unsigned long long>(id), error_text(e).c_str());
  }
}

}  // namespace kyv_apps::apps
