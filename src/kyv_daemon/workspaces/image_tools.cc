#include "kyv_daemon/workspaces/image_tools.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/record.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/owned_thread.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspaces/args.h"
#include "kyv_daemon/workspaces/settings.h"

namespace kyv_daemon::daemon::workspaces::image_tools {

using kyv_core::error::Error;
using kyv_server::server::mcp::Caller;
using nlohmann::json;
namespace wi = kyv_apps::build::workspace_image;

namespace {

constexpr std::uint64_t kLongestWait = 30;

std::uint64_t now_secs() { return kyv_core::stack::now_secs(); }

void gate(const Caller& caller, const char* what) {
  if (!settings::host_wide(caller)) {
    throw Error::forbidden(fmt::format("{} is for platform admins (images are shared by every org on the host)", what));
  }
}

void run_build(const kyv_core::client::Client& client, const wi::ImageBuild& request, const std::shared_ptr<Job>& job,
               const std::shared_ptr<kyv_server::history::Recorder>& recorder, const std::shared_ptr<Jobs>& jobs) {
  Outcome outcome;
  std::string message;
  std::string level = "info";
  json result = nullptr;
  try {
    auto built = wi::build(client, request, [&](std::string_view line) {
      // The daemon is stopping: the build ends at its next line.
      if (jobs->stopping()) throw Error::invalid("the daemon is stopping");
      job->push(std::string(line));
    });
    message = built.up_to_date ? fmt::format("workspace image {} is up to date", built.name)
                               : fmt::format("workspace image {} built in {}s", built.name, built.seconds);
    result = built.to_json();
    outcome = std::move(built);
  } catch (const Error& e) {
    message = fmt::format("workspace image {} not built: {}", request.name, e.message());
    level = "error";
    job->push("error: " + e.message());
    outcome = Failed{e.message()};
  }
  std::fputs(fmt::format("kyv serve: {}\n", message).c_str(), stderr);
  if (recorder) {
    kyv_server::history::NewRecord r;
    r.source = "controller";
    r.kind = "workspace_image.build";
    r.object_type = "image";
    r.object = request.name;
    r.objects = {request.name};
    r.actor = job->by;
    r.level = level;
    r.message = message;
    r.details = {{"base", request.base}, {"recipe_sha256", wi::recipe_sha256(request.recipe)}, {"result", result}};
    recorder->record(std::move(r));
  }
  job->finish(std::move(outcome));
}

json build_tool(const Daemon& d, const std::shared_ptr<Jobs>& jobs, const ImageBuildArgs& a, const Caller& caller) {
  gate(caller, "building workspace images");
  const std::string by = caller.text();
  auto request = wi::ImageBuild::default_recipe(by);
  if (a.name) {
    const auto n = kyv_core::text::trim(*a.name);
    if (!n.empty()) request.name = std::string(n);
  }
  if (a.base) {
    const auto b = kyv_core::text::trim(*a.base);
    if (!b.empty()) request.base = std::string(b);
  }
  if (a.recipe) request.recipe = *a.recipe;
  request.description = a.description;
  if (a.timeout) {
    auto parsed = kyv_core::flex::parse_duration(*a.timeout);
    if (!parsed) throw Error::invalid(parsed.error());
    request.timeout = parsed->to_nanos();
  }
  request.force = a.force;
  wi::check(request);
  const std::string id = fmt::format("wi{}-{}{}", now_secs(), kyv_core::stack::new_id(), kyv_core::stack::new_id());
  auto job = std::make_shared<Job>();
  job->name = request.name;
  job->by = by;
  job->started_at = now_secs();
  jobs->add(id, job);
  std::unique_ptr<OwnedThread> thread;
  try {
    thread = d.workspaces->start_thread(
        "kyv-wsimage-" + request.name,
        [client = d.client, request, job, recorder = d.workspaces->recorder(), jobs] {
          run_build(client, request, job, recorder, jobs);
        });
  } catch (const std::exception& e) {
    // A build that never started is not left "running" in the table.
    jobs->drop(id);
    kyv_core::error::IoError io;
    io.text = std::string("cannot start a build thread: ") + e.what();
    throw Error::io(std::move(io));
  }
  jobs->own(std::move(thread));
  return {{"base", request.base},
          {"id", id},
          {"message", "Building: follow it with workspace_image_logs."},
          {"name", request.name}};
}

json logs_tool(const std::shared_ptr<Jobs>& jobs, const ImageLogArgs& a, const Caller& caller) {
  gate(caller, "workspace image builds");
  auto job = jobs->find(a.id);
  if (!job) throw Error::not_found(fmt::format("image build {}", a.id));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(a.wait, kLongestWait));
  std::vector<std::string> lines;
  std::uint64_t next = 0;
  bool truncated = false;
  {
    std::unique_lock lock(job->mu);
    auto& s = job->state;
    while (std::holds_alternative<Running>(s.outcome) && a.since >= s.dropped + s.lines.size()) {
      if (job->changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    const std::uint64_t skip = a.since > s.dropped ? a.since - s.dropped : 0;
    for (std::uint64_t i = skip; i < s.lines.size(); ++i) lines.push_back(s.lines[i]);
    next = s.dropped + s.lines.size();
    truncated = a.since < s.dropped;
  }
  json out = job->summary(a.id);
  out["lines"] = lines;
  out["next"] = next;
  if (truncated) out["truncated"] = true;
  return out;
}

json list_tool(const Daemon& d, const std::shared_ptr<Jobs>& jobs, const Caller& caller) {
  gate(caller, "workspace images");
  auto images = wi::list(d.client);
  const json* def = nullptr;
  if (images.is_array()) {
    for (const auto& img : images) {
      const auto aliases = img.value("aliases", json::array());
      if (aliases.is_array() && std::find(aliases.begin(), aliases.end(), json("kyv-workspace")) != aliases.end()) {
        def = &img;
        break;
      }
    }
  }
  auto builds = jobs->running();
  std::reverse(builds.begin(), builds.end());
  return {{"builds", builds},
          {"default",
           {{"current", def && def->value("default_recipe", false)},
            {"exists", def != nullptr},
            {"name", "kyv-workspace"},
            {"recipe_sha256", wi::recipe_sha256(wi::default_recipe_text())}}},
          {"images", images}};
}

json remove_tool(const Daemon& d, const ImageNamed& a, const Caller& caller) {
  gate(caller, "removing workspace images");
  const auto found = wi::remove(d.client, a.name);
  std::fputs(fmt::format("kyv serve: workspace image {} removed by {}\n", a.name, caller.text()).c_str(), stderr);
  const bool deleted =
      std::all_of(found.aliases.begin(), found.aliases.end(), [&](const std::string& x) { return x == a.name; });
  return {{"fingerprint", found.fingerprint}, {"image_deleted", deleted}, {"name", a.name}, {"ok", true}};
}

}  // namespace

void Job::push(std::string line) {
  {
    std::lock_guard lock(mu);
    state.lines.push_back(std::move(line));
    if (state.lines.size() > kMaxLines) {
      state.lines.pop_front();
      ++state.dropped;
    }
  }
  changed.notify_all();
}

void Job::finish(Outcome outcome) {
  {
    std::lock_guard lock(mu);
    state.outcome = std::move(outcome);
    state.finished_at = now_secs();
  }
  changed.notify_all();
}

bool Job::running() const {
  std::lock_guard lock(mu);
  return std::holds_alternative<Running>(state.outcome);
}

json Job::summary(const std::string& id) const {
  std::lock_guard lock(mu);
  json out = {{"by", by},
              {"finished_at", state.finished_at ? json(*state.finished_at) : json(nullptr)},
              {"id", id},
              {"name", name},
              {"started_at", started_at}};
  if (const auto* b = std::get_if<wi::Built>(&state.outcome)) {
    out["image"] = b->to_json();
    out["state"] = "succeeded";
  } else if (const auto* f = std::get_if<Failed>(&state.outcome)) {
    out["error"] = f->error;
    out["state"] = "failed";
  } else {
    out["state"] = "running";
  }
  return out;
}

Jobs::~Jobs() { shutdown(std::chrono::seconds(10)); }

void Jobs::add(const std::string& id, std::shared_ptr<Job> job) {
  std::lock_guard lock(mu_);
  jobs_.insert_or_assign(id, std::move(job));
  std::vector<std::string> finished;
  for (const auto& [k, j] : jobs_) {
    if (!j->running()) finished.push_back(k);
  }
  for (std::size_t i = 0; i + kKeepFinished < finished.size(); ++i) jobs_.erase(finished[i]);
  // Threads of builds that ended are joined as new ones come.
  std::erase_if(threads_, [](const auto& t) { return t->join_for(std::chrono::milliseconds(0)); });
}

void Jobs::drop(const std::string& id) {
  std::lock_guard lock(mu_);
  jobs_.erase(id);
}

std::shared_ptr<Job> Jobs::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::vector<json> Jobs::running() const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (const auto& [k, j] : jobs_) out.push_back(j->summary(k));
  return out;
}

void Jobs::own(std::unique_ptr<OwnedThread> thread) {
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(thread));
}

void Jobs::shutdown(std::chrono::milliseconds bound) {
  stopping_ = true;
  std::vector<std::unique_ptr<OwnedThread>> threads;
  {
    std::lock_guard lock(mu_);
    threads = std::move(threads_);
    threads_.clear();
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  for (auto& t : threads) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!t->join_for(std::max(left, std::chrono::milliseconds(0)))) {
      std::fputs("kyv serve: WARNING: a workspace image build did not stop in time\n", stderr);
    }
  }
}

void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  auto jobs = std::make_shared<Jobs>();
  d->workspaces->at_shutdown([jobs](std::chrono::milliseconds bound) { jobs->shutdown(bound); });
  // The `org` of these tools is read and not used: images belong to the host.
  add_tool(r, kWorkspaceImageBuild,
           {"Build a workspace image",
            "Build a workspace image from a recipe script (platform admins): launch a temporary container from `base` "
            "in kyv's system project, run the recipe in it as root, stop it, publish it as the local image `name`, "
            "and delete the container. Without `recipe`, kyv's default recipe (Ubuntu 24.04, dev at uid 1000, mise, "
            "Claude Code, omp, herdr) as kyv-workspace. Returns an id at once: follow it with workspace_image_logs. A "
            "failure publishes nothing; the same recipe and base again is a no-op unless force. Only images kyv built "
            "can be replaced.",
            Hints::write().open()},
           [d, jobs](const ImageBuildArgs& a, const Caller& c) { return build_tool(*d, jobs, a, c); });
  add_tool(r, kWorkspaceImageLogs,
           {"Follow a workspace image build",
            "A workspace image build's state and its log lines from `since` (0 for all); `wait` (seconds, at most 30) "
            "holds the call until there are new lines or the build ends. Done when `state` is succeeded (`image`) or "
            "failed (`error`).",
            Hints::read()},
           [jobs](const ImageLogArgs& a, const Caller& c) { return logs_tool(jobs, a, c); });
  add_tool(r, kWorkspaceImageList,
           {"List workspace images",
            "The workspace images kyv built on this host (alias, description, size, base, recipe hash, who built it "
            "and when), the builds running or recently finished, and whether the default recipe's image "
            "(kyv-workspace) exists and is current. Platform admins.",
            Hints::read()},
           [d, jobs](const OrgArgs&, const Caller& c) { return list_tool(*d, jobs, c); });
  add_tool(r, kWorkspaceImageRemove,
           {"Remove a workspace image",
            "Remove a workspace image kyv built (platform admins), by its alias: the alias, and the image when nothing "
            "else names it. Images kyv did not build (dev-base, any other) are refused. Workspaces already made from "
            "it keep running; rebuilding one needs another image.",
            Hints::destructive()},
           [d](const ImageNamed& a, const Caller& c) { return remove_tool(*d, a, c); });
}

}  // namespace kyv_daemon::daemon::workspaces::image_tools
