// Removing a preview with everything it made (its service or stack, its
// volumes and build cache, its images, its checkout and records), the
// upkeep that expires forgotten previews and retries failed removals, and
// the views the preview tools show.
#include <cstdio>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/render.h"
#include "kyv_apps/apps.h"
#include "kyv_apps/build/sandbox.h"
#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/registry.h"
#include "kyv_core/registry/retention.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/stack/controller/workers_wait.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/volume.h"

namespace kyv_apps::apps {

namespace {

using kyv_core::error::Error;

std::string error_text(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->message();
  return e.what();
}

std::pair<std::string, std::string> queue_key(const OrgId& org, std::string_view a, std::uint64_t number) {
  return {org.str(), fmt::format("{}#pr-{}", a, number)};
}

std::mutex g_teardowns_mu;
std::set<TeardownKey> g_teardowns;  // under g_teardowns_mu

// The entry is taken out however the teardown ends.
struct Done {
  TeardownKey key;
  ~Done() {
    std::lock_guard lock(g_teardowns_mu);
    g_teardowns.erase(key);
  }
};

}  // namespace

nlohmann::json Apps::preview_json(const OrgId& org, const app::preview::Preview& p) const {
  nlohmann::json j = kyv_core::record::to_json_value(p);
  std::vector<Deployment> deps;
  try {
    deps = preview_deployments(org, p.app, p.number);
  } catch (const std::exception&) {
  }
  if (p.removing) {
    j["status"] = "removing";
  } else if (deps.empty()) {
    j["status"] = "new";
  } else {
    j["status"] = status_word(deps.front().status);
  }
  j["last_deployment"] = deps.empty() ? nlohmann::json(nullptr) : deps.front().summary();
  return j;
}

std::tuple<std::string, std::uint64_t, bool> Apps::preview_log(const OrgId& org, std::string_view a,
                                                               std::uint64_t number, std::uint64_t id,
                                                               std::uint64_t offset) const {
  Deployment d = preview_deployment(org, a, number, id);
  LogRead r = read_log(plog_path(org, a, number, id), offset);
  // "finished" only once the whole log has been read.
  const bool finished = is_final(d.status) && r.end >= r.length;
  return {std::move(r.text), r.end, finished};
}

void Apps::preview_remove(const OrgId& org, std::string_view a, std::uint64_t number, std::string_view reason,
                          bool wait) const {
  app::preview::Preview p;
  bool started = false;
  {
    std::lock_guard lock(inner_->projects_lock);
    p = preview_get(org, a, number);
    if (!p.removing) {
      p.removing = true;
      preview_save(org, p);
      started = true;
    }
  }
  if (started) pevent(org, p, "info", fmt::format("removing ({})", reason));
  {
    std::lock_guard lock(inner_->queues_mu);
    auto it = inner_->queues.find(queue_key(org, a, number));
    if (it != inner_->queues.end() && it->second.pending) {
      supersede(org, a, number, *std::exchange(it->second.pending, std::nullopt), std::nullopt);
    }
  }
  if (wait) {
    preview_teardown(org, a, number, reason);
    return;
  }
  Apps self = *this;
  std::string app(a);
  std::string why(reason);
  start_thread(fmt::format("kyv-prrm-{}", number), [self, org, app, number, why] {
    try {
      self.preview_teardown(org, app, number, why);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kyv serve: app %s preview #%llu: removal failed: %s (retried later)\n", app.c_str(),
                   static_cast<unsigned long long>(number), error_text(e).c_str());
    }
  });
}

void Apps::preview_teardown(const OrgId& org, std::string_view a, std::uint64_t number,
                            std::string_view reason) const {
  TeardownKey key{inner_->root.string(), org.str(), std::string(a), number};
  {
    std::lock_guard lock(g_teardowns_mu);
    if (!g_teardowns.insert(key).second) return;
  }
  Done done{key};
  auto& clk = *inner_->clock;

  // A running deployment ends first; it is never interrupted.
  const auto began = clk.now();
  const auto wait_limit = inner_->converge_limit + std::chrono::seconds(2700);
  for (;;) {
    {
      std::lock_guard lock(inner_->queues_mu);
      if (!inner_->queues.contains(queue_key(org, a, number))) break;
    }
    if (clk.now() - began >= wait_limit) {
      throw Error::invalid(fmt::format("preview #{} of {}: its deploy is still running", number, a));
    }
    if (inner_->is_stopping()) throw Error::invalid(std::string(kInterrupted));
    clk.sleep_for(inner_->poll);
  }

  app::preview::Preview p = preview_get(org, a, number);
  std::vector<Deployment> deps = preview_deployments(org, a, number);

  // The stack: the preview's service out; the stack removed with its last.
  const std::string qualified = kyv_core::stack::qualified(org, p.stack);
  bool removed_stack = false;
  {
    std::lock_guard lock(inner_->stack_lock);
    std::optional<kyv_core::spec::ComposeFile> current;
    try {
      current = inner_->controller.definition(qualified).file;
    } catch (const Error& e) {
      if (!e.is_not_found()) throw;
    }
    if (current && current->services.contains(std::string(a))) {
      auto doc = app::splice(current, p.stack, a, nullptr);
      if (doc.services.empty()) {
        // No wait under the lock: every app deploy of every org shares it.
        inner_->controller.remove(qualified, false, std::chrono::nanoseconds::zero());
        removed_stack = true;
      } else {
        inner_->controller.deploy(stack_def(org, p.stack, doc, "preview removal"));
      }
    }
  }
  if (removed_stack) {
    // The workers retire the replicas at once: the first look waits for
    // them to have ended (at most one period), not a whole period after a
    // look taken while they were still at it.
    kyv_core::stack::controller::wait_workers_ended(inner_->controller, qualified, inner_->poll);
    auto bound = kyv_core::org::client(inner_->client, org);
    const auto start = clk.now();
    while (clk.now() - start < std::chrono::seconds(300)) {
      std::vector<kyv_core::stack::controller::Inst> left;
      try {
        left = kyv_core::stack::controller::instances::list_instances(bound, p.stack, std::nullopt);
      } catch (const std::exception&) {
        break;
      }
      if (left.empty()) break;
      if (inner_->is_stopping()) throw Error::invalid(std::string(kInterrupted));
      clk.sleep_for(inner_->poll);
    }
  }

  // Volumes: those the preview's deployments named, and a fork's caches.
  std::set<std::string> named;
  for (const auto& d : deps) {
    if (!d.rendered) continue;
    for (const auto& [k, v] : d.rendered->volumes) {
      if (v.name) named.insert(*v.name);
    }
  }
  std::vector<std::string> volumes(named.begin(), named.end());
  if (p.fork) {
    const std::string key_text = app::preview::cache_key(a, number, true);
    volumes.push_back(build::cache_volume(key_text, true));
    volumes.push_back(build::cache_volume(key_text, false));
  }
  if (!volumes.empty()) {
    auto bound = kyv_core::org::client(inner_->client, org);
    const std::string pool = kyv_core::sandbox::host_facts(bound).pick_pool(std::nullopt);
    for (const auto& v : volumes) {
      const auto start = clk.now();
      for (;;) {
        try {
          kyv_core::volume::remove(bound, pool, v);
          break;
        } catch (const Error& e) {
          if (e.is_not_found()) break;
          if (clk.now() - start >= inner_->volume_retry_limit) {
            // A refusal that names the volume itself is passed on as it reads.
            std::string m = e.message();
            if (m.rfind(fmt::format("volume {} ", v), 0) != 0) m = fmt::format("volume {}: {}", v, m);
            throw Error::invalid(std::move(m));
          }
        }
        if (inner_->is_stopping()) throw Error::invalid(std::string(kInterrupted));
        clk.sleep_for(inner_->volume_retry_every);
      }
      pevent(org, p, "info", fmt::format("volume {} deleted", v));
    }
  }

  // Images: the preview's tags, except those a stack of the org still runs.
  auto registry = inner_->registry();
  if (registry) {
    auto keep = deployed_digests(org, a);
    for (const auto& t : registry->delete_tags(
             org, a, [&](const std::string& tag) { return kyv_core::registry::preview_tag_number(tag) == number; },
             keep)) {
      pevent(org, p, "info", fmt::format("image {} deleted", t));
    }
  }

  // Files: renamed aside under the lock, deleted after it.
  const fs::path dir = preview_dir(org, a, number);
  const fs::path src = preview_source_dir(org, a, number);
  const std::string suffix = fmt::format(".removing-{}", now_ms());
  fs::path dir_aside = dir;
  dir_aside += suffix;
  fs::path src_aside = src;
  src_aside += suffix;
  {
    std::lock_guard lock(inner_->projects_lock);
    std::error_code ec;
    fs::rename(src, src_aside, ec);
    ec.clear();
    fs::rename(dir, dir_aside, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
    }
  }
  std::error_code ec;
  fs::remove_all(src_aside, ec);
  fs::remove_all(dir_aside, ec);
  pkind(org, p, "preview.removed", "info", fmt::format("removed ({})", reason));
}

std::set<std::string> Apps::deployed_digests(const OrgId& org, std::string_view a) const {
  std::set<std::string> out;
  for (const auto& def : inner_->controller.definitions()) {
    if (!def || def->org != org) continue;
    for (const auto& [name, svc] : def->file.services) {
      if (!svc.image.starts_with("registry:")) continue;
      try {
        auto ref = kyv_core::registry::ImageRef::parse(std::string_view(svc.image).substr(9));
        if (ref.app != a) continue;
        if (ref.digest) {
          out.insert(*ref.digest);
          continue;
        }
        const std::string pinned = def->instance_image(name, svc.image);
        auto at = pinned.rfind('@');
        if (pinned != svc.image && at != std::string::npos) out.insert(pinned.substr(at + 1));
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

void Apps::previews_upkeep() const {
  std::vector<OrgId> orgs{OrgId::default_org()};
  std::error_code ec;
  fs::directory_iterator it(inner_->root / "orgs", ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (!OrgId::valid(name) || name == "default") continue;
      orgs.push_back(OrgId::parse(name));
    }
  }
  const long long now = inner_->clock->unix_seconds();
  for (const auto& org : orgs) {
    std::vector<app::App> apps;
    try {
      apps = list(org);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& a : apps) {
      std::optional<std::uint64_t> ttl;
      if (a.spec.previews) ttl = a.spec.previews->ttl_secs();
      std::vector<app::preview::Preview> previews;
      try {
        previews = preview_list(org, a.spec.name);
      } catch (const std::exception&) {
        continue;
      }
      for (const auto& p : previews) {
        try {
          if (p.removing) {
            preview_remove(org, a.spec.name, p.number, "retrying removal", false);
          } else if (ttl) {
            const long long age = std::max<long long>(0, now - static_cast<long long>(p.updated_at));
            if (static_cast<std::uint64_t>(age) > *ttl) {
              preview_remove(org, a.spec.name, p.number, "expired: not updated within previews.ttl", false);
            }
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "kyv serve: app %s preview #%llu: %s\n", a.spec.name.c_str(),
                       static_cast<unsigned long long>(p.number), error_text(e).c_str());
        }
      }
    }
  }
}

void Apps::start_preview_upkeep() const {
  Apps self = *this;
  start_thread("kyv-preview-upkeep", [self] {
    Inner& in = *self.inner();
    for (;;) {
      {
        std::unique_lock lock(in.stop_mu);
        if (in.stop_cv.wait_for(lock, in.upkeep_every, [&] { return in.stopping || in.upkeep_stopped; })) return;
      }
      self.previews_upkeep();
    }
  });
}

void Apps::stop_preview_upkeep() const {
  {
    std::lock_guard lock(inner_->stop_mu);
    inner_->upkeep_stopped = true;
  }
  inner_->stop_cv.notify_all();
}

}  // namespace kyv_apps::apps
