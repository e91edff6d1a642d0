// The build and registry tools: build_run starts an image build of a host
// directory into the org registry as a followable job, build_logs and
// build_list read the jobs, registry_list lists an org's images and
// registry_gc (platform admins) collects old tags without losing an image
// that a stack runs or would roll back to, or that an app's kept
// deployment names.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "kyv_apps/apps.h"
#include "kyv_apps/build.h"
#include "kyv_core/client.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_daemon/build_args.h"
#include "kyv_daemon/build_jobs.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/daemon.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::builds {

// The build function: the subsystem's own, or a stand-in in tests.
using BuildFn = std::function<kyv_apps::build::BuiltImage(
    const kyv_core::client::Client&, const kyv_apps::build::BuildRequest&, const kyv_apps::build::BuildOptions&,
    const kyv_apps::build::LineSink&)>;

struct Ctx {
  kyv_core::client::Client client;
  RemotePolicy policy;
  // Notes and events of builds, and the deployed definitions gc keeps.
  std::shared_ptr<const kyv_core::stack::controller::Controller> controller;
  // The apps service: the images its done deployments name are kept too.
  std::shared_ptr<const kyv_apps::apps::Apps> apps;
  BuildFn build = kyv_apps::build::run_with;
};

// The images every deployed stack definition runs or would roll back to,
// with the images of the apps' done deployments.
std::set<std::string> protected_images(const Ctx& ctx);

// build_run, build_logs, build_list, registry_list, registry_gc, in that
// order, over `jobs`; the first registration error is thrown.
void register_tools(kyv_server::server::mcp::Registry& r, std::shared_ptr<const Ctx> ctx,
                    std::shared_ptr<Jobs> jobs);

// The same for the daemon: its client, policy, controller, apps service and
// build jobs (a table of its own when it has none).
void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::builds
