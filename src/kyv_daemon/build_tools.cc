#include "kyv_daemon/build_tools.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/record.h"
#include "kyv_core/registry.h"
#include "kyv_core/registry/retention.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/remote_policy.h"

namespace kyv_daemon::daemon::builds {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
namespace build = kyv_apps::build;
using kyv_core::error::Error;
using nlohmann::json;

const rec::Table<BuildRunArgs>& BuildRunArgs::table() {
  auto text = [](const char* name, std::optional<std::string> BuildRunArgs::*member, const char* description) {
    return rec::field(name, member).describe(description);
  };
  static const rec::Table<BuildRunArgs> t(
      "BuildRun",
      {rec::field("org", &BuildRunArgs::org),
       rec::field("app", &BuildRunArgs::app)
           .require()
           .describe("The app: names the repository (<org>/<app>) and the build cache. [a-z0-9][a-z0-9._-]*, up to "
                     "40 characters."),
       rec::field("context", &BuildRunArgs::context)
           .require()
           .describe("Absolute path of the source directory on the host (read, never written). Remote callers: "
                     "under a --bind-root."),
       text("subdir", &BuildRunArgs::subdir, "Build from this subdirectory of the context."),
       rec::field("builder", &BuildRunArgs::builder)
           .words({"railpack", "nixpacks", "dockerfile"})
           .describe("How to build (default railpack, or dockerfile when `dockerfile` is set)."),
       text("dockerfile", &BuildRunArgs::dockerfile, "Dockerfile path relative to the context (default Dockerfile)."),
       text("target", &BuildRunArgs::target, "Dockerfile stage to build."),
       rec::field("args", &BuildRunArgs::args)
           .describe("Build arguments (Dockerfile ARGs; environment for railpack and nixpacks)."),
       text("tag", &BuildRunArgs::tag, "The tag to push (default latest)."),
       rec::field("untrusted", &BuildRunArgs::untrusted).describe("Build in a VM (its own kernel)."),
       text("timeout", &BuildRunArgs::timeout, "Longest the build may take, e.g. 30m (the default).")});
  return t;
}

const rec::Table<BuildLogsArgs>& BuildLogsArgs::table() {
  static const rec::Table<BuildLogsArgs> t(
      "BuildLogs", {rec::field("org", &BuildLogsArgs::org), rec::field("id", &BuildLogsArgs::id).require().nonempty().describe("The build's id, from build_run or build_list."),
                    rec::field("since", &BuildLogsArgs::since).describe("The first log line to return, counted from 0 (default 0: all)."),
                    rec::field("wait", &BuildLogsArgs::wait).maximum(30).describe("Seconds to hold the call for new lines or the end (default 0).")});
  return t;
}

const rec::Table<RegistryGcArgs>& RegistryGcArgs::table() {
  static const rec::Table<RegistryGcArgs> t("RegistryGc", {rec::field("org", &RegistryGcArgs::org),
                                                           rec::field("keep", &RegistryGcArgs::keep).describe("Tags kept per repository, the newest (default 10)."),
                                                           rec::field("dry_run", &RegistryGcArgs::dry_run).describe("Report what would go, and delete nothing (default false).")});
  return t;
}

namespace {

const char* const kRunText =
    "Start a build of a source directory into an image in the org's local registry. It runs in a fresh sandbox in "
    "the org (a VM with untrusted=true), never on the host, and is pushed as <org>/<app>:<tag>. Returns an id at "
    "once: follow it with build_logs. The result's `image` (registry:APP:TAG@DIGEST) goes in a compose `image:`.";
const char* const kLogsText =
    "A build's state and its log lines from `since` (a line number; 0 for all). `wait` (seconds, at most 30) holds "
    "the call until there are new lines or the build ends. Done when `state` is succeeded (then `image` and "
    "`digest`) or failed (`error`).";
const char* const kListText = "The org's recent builds (running and finished), newest first.";
const char* const kRegistryListText =
    "The org's images in the local registry: each app's tags with their digests and push times, newest first. Run "
    "one with image: registry:APP:TAG (or @DIGEST) in a compose file.";
const char* const kGcText =
    "Retention for the whole local registry (platform admins): per repository keep the newest `keep` tags (default "
    "10) and every image a deployed stack runs or would roll back to, delete the rest, and reclaim their storage. "
    "dry_run reports only.";

build::Builder choose_builder(const BuildRunArgs& a) {
  auto refuse = [&] {
    return Error::invalid(
        fmt::format("builder {}: railpack, nixpacks or dockerfile (a dockerfile path needs the dockerfile builder)",
                    kyv_core::text::quote(a.builder.value_or(""))));
  };
  if (!a.builder) {
    if (a.dockerfile) return build::Builder::dockerfile(*a.dockerfile, a.target);
    return build::Builder::railpack();
  }
  const std::string& b = *a.builder;
  if (b == "dockerfile") return build::Builder::dockerfile(a.dockerfile.value_or("Dockerfile"), a.target);
  if (a.dockerfile) throw refuse();
  if (b == "railpack") return build::Builder::railpack();
  if (b == "nixpacks") return build::Builder::nixpacks();
  if (b == "buildpacks") return build::Builder::buildpacks();
  throw refuse();
}

// The note's line on standard error and its event, as the controller's
// note makes them; only the line when no controller runs.
void note(const Ctx& ctx, const std::string& level, const std::string& stack, const std::string& message) {
  if (ctx.controller) {
    ctx.controller->note(level, stack, message);
  } else {
    std::fputs(fmt::format("kyv serve: {}: {}\n", stack, message).c_str(), stderr);
  }
}

json build_run(const std::shared_ptr<const Ctx>& ctx, const std::shared_ptr<Jobs>& jobs, const BuildRunArgs& a,
               const Caller& caller) {
  const OrgId org = arg_org(a.org);
  if (a.context.empty() || a.context.front() != '/') throw Error::invalid("context must be an absolute path");
  std::string context = a.context;
  // The build reads the canonical path checked, never the caller's text,
  // so a link swapped in after the check is not followed.
  if (is_remote(caller)) context = policy::check_bind(ctx->policy.bind_roots, a.context, "/");
  build::Builder builder = choose_builder(a);

  build::BuildRequest req;
  req.org = org;
  req.app = a.app;
  req.context = context;
  req.subdir = a.subdir;
  req.builder = std::move(builder);
  req.tag = a.tag.value_or("latest");
  for (const auto& [k, v] : a.args) req.args.emplace_back(k, v);
  req.untrusted = a.untrusted;

  build::BuildOptions options = build::BuildOptions::from_env();
  if (a.timeout) {
    auto parsed = kyv_core::flex::parse_duration(*a.timeout);
    if (!parsed) throw Error::invalid(parsed.error());
    // Saturated: a limit past what the clock holds is the longest one.
    options.timeout = parsed->to_nanos();
  }
  (void)kyv_core::registry::Registry::shared(ctx->client);

  auto job = std::make_shared<Job>(org, a.app, req.tag, kyv_core::stack::now_secs());
  const std::string id = jobs->add(job);
  const std::string stack = kyv_core::stack::qualified(org, "build:" + a.app);
  note(*ctx, "info", stack,
       fmt::format("build {} of {}:{} started by {}", id, a.app, req.tag, caller_name(caller)));
  jobs->start(id, job, [ctx, req, options, stack, job] {
    build::BuiltImage built;
    std::optional<std::string> failure;
    try {
      built = ctx->build(ctx->client, req, options, [&job](std::string_view line) { job->push(line); });
    } catch (const Error& e) {
      failure = e.message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      job->push(fmt::format("error: {}", *failure));
      note(*ctx, "error", stack, fmt::format("build of {}:{} failed: {}", req.app, req.tag, *failure));
      job->finish(Failed{*failure});
    } else {
      note(*ctx, "info", stack, fmt::format("build of {}:{} succeeded: {}", req.app, req.tag, built.image));
      job->finish(built);
    }
  });
  return {{"id", id}, {"org", org.str()}, {"app", a.app}, {"tag", req.tag}};
}

void add_definition(std::vector<kyv_core::registry::DeployedImages>& out, const kyv_core::stack::StackDef& def) {
  kyv_core::registry::DeployedImages d{def.org, {}};
  for (const auto& [name, service] : def.file.services) {
    auto pinned = def.images.find(name);
    d.services.push_back({service.image, pinned == def.images.end() ? std::nullopt
                                                                     : std::optional<std::string>(pinned->second)});
  }
  out.push_back(std::move(d));
}

}  // namespace

std::set<std::string> protected_images(const Ctx& ctx) {
  std::vector<kyv_core::registry::DeployedImages> defs;
  if (ctx.controller) {
    for (const auto& def : ctx.controller->definitions()) {
      if (!def) continue;
      add_definition(defs, *def);
      for (const kyv_core::stack::StackDef* p = def->previous ? &*def->previous : nullptr; p;
           p = p->previous ? &*p->previous : nullptr) {
        add_definition(defs, *p);
      }
    }
  }
  if (ctx.apps) {
    for (auto& d : kyv_apps::apps::deployed_images(*ctx.apps)) defs.push_back(std::move(d));
  }
  return kyv_core::registry::protected_by(defs);
}

void register_tools(mcp::Registry& r, std::shared_ptr<const Ctx> ctx, std::shared_ptr<Jobs> jobs) {
  add_tool(r, kBuildRun, {"Start a build", kRunText, Hints::write().open()},
           [ctx, jobs](BuildRunArgs in, const Caller& caller) { return build_run(ctx, jobs, in, caller); });
  add_tool(r, kBuildLogs, {"Follow a build", kLogsText, Hints::read()}, [jobs](BuildLogsArgs in, const Caller&) {
    return jobs->logs(arg_org(in.org), in.id, in.since, in.wait);
  });
  add_tool(r, kBuildList, {"List builds", kListText, Hints::read()},
           [jobs](OrgArgs in, const Caller&) { return json{{"builds", jobs->list(arg_org(in.org))}}; });
  add_tool(r, kRegistryList, {"List images", kRegistryListText, Hints::read()}, [ctx](OrgArgs in, const Caller&) {
    const OrgId org = arg_org(in.org);
    auto reg = kyv_core::registry::Registry::shared(ctx->client);
    json repos = json::array();
    for (const auto& repo : reg->list(org)) repos.push_back(repo.to_json());
    return json{{"registry", reg->status_json()}, {"repositories", repos}};
  });
  add_tool(r, kRegistryGc, {"Registry retention", kGcText, Hints::destructive()}, [ctx](RegistryGcArgs a, const Caller&) {
    auto reg = kyv_core::registry::Registry::shared(ctx->client);
    std::set<std::string> keep_images = protected_images(*ctx);
    std::vector<std::string> log;
    auto report = reg->gc(static_cast<std::size_t>(a.keep.value_or(10)), keep_images, a.dry_run,
                          [&log](const std::string& line) { log.push_back(line); });
    json out = report.to_json();
    out["log"] = log;
    return out;
  });
}

void register_tools(mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  auto ctx = std::make_shared<Ctx>();
  ctx->client = d->client;
  ctx->policy = d->policy;
  ctx->controller = d->controller;
  ctx->apps = d->app_service;
  register_tools(r, std::move(ctx), d->build_jobs ? d->build_jobs : std::make_shared<Jobs>());
}

}  // namespace kyv_daemon::daemon::builds
