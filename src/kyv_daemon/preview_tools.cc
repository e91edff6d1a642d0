#include "kyv_daemon/preview_tools.h"

#include <chrono>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_daemon/app_tools.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::previews {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
using kyv_apps::apps::Apps;
using kyv_apps::apps::Deployment;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;

namespace {
constexpr const char* kNumber = "The pull (merge) request number.";
constexpr const char* kWait = "Wait until it finishes (default false).";
}  // namespace

const rec::Table<PreviewArgs>& PreviewArgs::table() {
  static const rec::Table<PreviewArgs> t(
      "PreviewArgs", {rec::field("name", &PreviewArgs::name).require().nonempty().describe(kAppName),
                      rec::field("number", &PreviewArgs::number).require().minimum(1).describe(kNumber),
                      rec::field("org", &PreviewArgs::org)});
  return t;
}

const rec::Table<PreviewWaitArgs>& PreviewWaitArgs::table() {
  static const rec::Table<PreviewWaitArgs> t(
      "PreviewWaitArgs",
      {rec::field("name", &PreviewWaitArgs::name).require().nonempty().describe(kAppName),
       rec::field("number", &PreviewWaitArgs::number).require().minimum(1).describe(kNumber),
       rec::field("wait", &PreviewWaitArgs::wait).describe(kWait),
       rec::field("timeout", &PreviewWaitArgs::timeout).describe("How long wait may take (default 15m)."),
       rec::field("org", &PreviewWaitArgs::org)});
  return t;
}

const rec::Table<PreviewDeleteArgs>& PreviewDeleteArgs::table() {
  static const rec::Table<PreviewDeleteArgs> t(
      "PreviewDeleteArgs", {rec::field("name", &PreviewDeleteArgs::name).require().nonempty().describe(kAppName),
                            rec::field("number", &PreviewDeleteArgs::number).require().minimum(1).describe(kNumber),
                            rec::field("wait", &PreviewDeleteArgs::wait).describe(kWait),
                            rec::field("org", &PreviewDeleteArgs::org)});
  return t;
}

const rec::Table<PreviewLogArgs>& PreviewLogArgs::table() {
  static const rec::Table<PreviewLogArgs> t(
      "PreviewLogArgs", {rec::field("name", &PreviewLogArgs::name).require().nonempty().describe(kAppName),
                         rec::field("number", &PreviewLogArgs::number).require().minimum(1).describe(kNumber),
                         rec::field("deployment", &PreviewLogArgs::deployment)
                             .require()
                             .minimum(1)
                             .describe("The deployment's id, from preview_get."),
                         rec::field("offset", &PreviewLogArgs::offset)
                             .describe(kLogOffset),
                         rec::field("org", &PreviewLogArgs::org)});
  return t;
}

void register_tools(mcp::Registry& r, const Apps& apps_in) {
  const Apps apps = apps_in;

  add_tool(r, kPreviewList,
           {"List previews",
            "The preview deployments of an app (or of every app in the org): one per open pull request, with its "
            "stack, head commit, image, URL and status. Settings are the app's `previews` field (app_update).",
            Hints::read()},
           [apps](NameArgs<kAppsName, false> in, const mcp::Caller&) {
             const OrgId org = arg_org(in.org);
             std::vector<std::string> names;
             if (in.name) {
               names.push_back(apps.get(org, *in.name).spec.name);
             } else {
               for (const auto& app : apps.list(org)) names.push_back(app.spec.name);
             }
             json out = json::array();
             for (const auto& n : names) {
               for (const auto& p : apps.preview_list(org, n)) out.push_back(apps.preview_json(org, p));
             }
             return json{{"previews", out}};
           });

  // Each tool of one preview reads the app first, so a missing app is named
  // as the app, not as its preview.
  add_tool(r, kPreviewGet,
           {"Get a preview",
            "One preview: its pull request, stack, commit, image, URL and status, and its deployments (newest first) "
            "with their logs' ids for preview_log.",
            Hints::read()},
           [apps](PreviewArgs in, const mcp::Caller&) {
             const OrgId org = arg_org(in.org);
             (void)apps.get(org, in.name);
             auto p = apps.preview_get(org, in.name, in.number);
             json view = apps.preview_json(org, p);
             json deps = json::array();
             for (const auto& d : apps.preview_deployments(org, in.name, in.number)) deps.push_back(d.summary());
             view["deployments"] = std::move(deps);
             return view;
           });

  add_tool(r, kPreviewLog,
           {"A preview deployment's log",
            "A preview deployment's log (git, build and rollout lines) from byte `offset`; poll with the returned "
            "offset until finished.",
            Hints::read()},
           [apps](PreviewLogArgs in, const mcp::Caller&) {
             const OrgId org = arg_org(in.org);
             (void)apps.get(org, in.name);
             (void)apps.preview_get(org, in.name, in.number);
             // The status is the record's read before the text, the one
             // "finished" comes from.
             Deployment d = apps.preview_deployment(org, in.name, in.number, in.deployment);
             auto [text, offset, finished] = apps.preview_log(org, in.name, in.number, in.deployment, in.offset);
             // A final status never changes, so the later read agrees.
             const bool done = kyv_apps::apps::is_final(d.status) && finished;
             return json{{"finished", done},
                         {"log", text},
                         {"offset", offset},
                         {"status", kyv_apps::apps::status_word(d.status)}};
           });

  add_tool(r, kPreviewRedeploy,
           {"Redeploy a preview",
            "Fetch the pull request's head again, build it and roll the preview, as a push to it would.",
            Hints::write()},
           [apps](PreviewWaitArgs in, const mcp::Caller& caller) {
             const OrgId org = arg_org(in.org);
             Deployment d =
                 apps.preview_redeploy(org, in.name, in.number, apps::trigger_of(caller), caller_name(caller));
             if (in.wait) {
               std::chrono::nanoseconds limit = std::chrono::seconds(900);
               if (in.timeout) {
                 auto parsed = kyv_core::flex::parse_duration(*in.timeout);
                 if (!parsed) throw Error::invalid(parsed.error());
                 limit = parsed->to_nanos();
               }
               d = apps.preview_wait(org, in.name, in.number, d.id, limit);
             }
             return json{{"deployment", d.summary()}};
           });

  // The removal takes no time limit, so the tool takes none.
  add_tool(r, kPreviewDelete,
           {"Delete a preview",
            "Remove a preview now: its service (and its stack, with its last service), its volumes, its build cache, "
            "its images in the registry and its records. A new push to the pull request makes a new one. wait=true "
            "returns when it is gone.",
            Hints::destructive()},
           [apps](PreviewDeleteArgs in, const mcp::Caller& caller) {
             const OrgId org = arg_org(in.org);
             (void)apps.get(org, in.name);
             apps.preview_remove(org, in.name, in.number, fmt::format("deleted by {}", caller_name(caller)), in.wait);
             return json{{"ok", true}, {"removed", in.wait}};
           });
}

}  // namespace kyv_daemon::daemon::previews
