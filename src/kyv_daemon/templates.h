// The template service: a catalog template deployed as apps of one org in
// dependency order, the instance records under templates/instances/, a
// stopped deploy resumed where it stopped, an instance taken apart, a
// template described for a caller; and the eight template tools.
//
// One mutex per (org, instance name) orders a deploy's checks and writes,
// the outcome a run records and a removal, so a finished run never brings
// back a removed instance. The runs in progress are known in memory: a
// second deploy of a running instance is refused rather than repeated.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/apps.h"
#include "kyv_apps/templates.h"
#include "kyv_core/org.h"
#include "kyv_core/secrets.h"
#include "kyv_daemon/template_args.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_apps::templates::catalog {
class Catalogs;
}

namespace kyv_daemon::daemon {
class OwnedThread;
}

namespace kyv_daemon::daemon::templates {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kyv_core::org::OrgId;
using kyv_server::server::mcp::Caller;

// The wait per app: `timeout` read as a duration, 1800 s when absent;
// Invalid with the parser's message.
std::chrono::nanoseconds wait_limit(const DeployArgs& args);

struct Outcome {
  std::vector<Json> reports;
  std::optional<kyv_apps::templates::Stopped> stopped;
};

// Deploys the apps one after another, stopping at the first that does not
// reach done and cancelling the queued template deployments after it.
// `done` is told each app that deployed.
Outcome deploy_in_order(const kyv_apps::apps::Apps& apps, const OrgId& org, const std::vector<std::string>& order,
                        std::optional<std::uint64_t> first_id, kyv_apps::apps::Trigger trigger, const std::string& by,
                        std::chrono::nanoseconds limit, const std::function<void(std::size_t)>& done = nullptr);

inline constexpr std::string_view kNotFinished = "not finished: the deploy is running or the daemon stopped during it";

class Templates {
 public:
  Templates(fs::path root, kyv_apps::apps::Apps apps, std::shared_ptr<kyv_core::secrets::Secrets> secrets,
            std::optional<kyv_core::net::IpAddr> public_ip);

  // The daemon's one catalogs object, put in before any tool is built.
  void set_catalogs(std::shared_ptr<kyv_apps::templates::catalog::Catalogs> c);
  const std::shared_ptr<kyv_apps::templates::catalog::Catalogs>& catalogs() const;

  fs::path instances_dir(const OrgId& org) const;
  fs::path instance_path(const OrgId& org, std::string_view name) const;
  std::optional<kyv_apps::templates::Instance> read_instance(const OrgId& org, std::string_view name) const;
  std::vector<kyv_apps::templates::Instance> instances(const OrgId& org) const;

  Json deploy(const OrgId& org, const DeployArgs& args, const Caller& caller) const;
  Json remove(const OrgId& org, std::string_view name) const;
  Json describe(std::string_view ref) const;
  void record_outcome(const OrgId& org, const std::string& name,
                      const std::optional<kyv_apps::templates::Stopped>& outcome) const;

  // Joins the background runs (after the apps service stopped, which ends
  // their waits); false when one is still running at the bound.
  bool shutdown(std::chrono::milliseconds bound) const;

  // Tests: the planning facts (entrypoints, free ports) and a point between
  // the outcome's read and its write.
  void set_facts(kyv_apps::templates::Facts facts) const;
  std::function<void()>& before_outcome_write() const;
  // Tests: made to fail the start of a background run.
  std::function<bool()>& refuse_thread() const;
  // Tests: runs before each step of a failed deploy's undo ("app NAME",
  // "secret NAME"); an Error it throws fails that step.
  std::function<void(const std::string&)>& before_undo_step() const;

 private:
  struct State;
  std::shared_ptr<std::mutex> instance_lock(const OrgId& org, std::string_view name) const;
  Json resume(const OrgId& org, const kyv_apps::templates::Instance& record, const DeployArgs& args,
              const Caller& caller, std::unique_lock<std::mutex> held) const;
  Json run_deploy(const OrgId& org, const std::string& name, const std::vector<std::string>& order,
                  const DeployArgs& args, const Caller& caller, Json answer) const;
  void advance_stopped(const OrgId& org, const std::string& name, const std::vector<std::string>& order,
                       std::size_t done) const;
  void finish_run(const OrgId& org, const std::string& name) const;
  std::shared_ptr<State> s_;
};

// The eight tools, in their fixed order; the registry's first refusal ends
// it.
void register_tools(kyv_server::server::mcp::Registry& r, const Templates& t);

}  // namespace kyv_daemon::daemon::templates
