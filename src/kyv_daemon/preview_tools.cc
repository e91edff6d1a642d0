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

const rec::Table<ListArgs>& ListArgs::table() {
  static const rec::Table<ListArgs> t("ListArgs",
                                      {rec::field("name", &ListArgs::name), rec::field("org", &ListArgs::org)});
  return t;
}

const rec::Table<One>& One::table() {
  static const rec::Table<One> t("One", {
                                            rec::field("name", &One::name).require(),
                                            rec::field("number", &One::number).require(),
                                            rec::field("wait", &One::wait),
                                            rec::field("timeout", &One::timeout),
                                            rec::field("org", &One::org),
                                        });
  return t;
}

const rec::Table<LogArgs>& LogArgs::table() {
  static const rec::Table<LogArgs> t("LogArgs", {
                                                    rec::field("name", &LogArgs::name).require(),
                                                    rec::field("number", &LogArgs::number).require(),
                                                    rec::field("deployment", &LogArgs::deployment).require(),
                                                    rec::field("offset", &LogArgs::offset),
                                                    rec::field("org", &LogArgs::org),
                                                });
  return t;
}

namespace {

json app_name(const char* description) { return {{"type", "string"}, {"description", description}}; }
json number_prop() {
  return {{"type", "integer"}, {"minimum", 1}, {"description", "The pull (merge) request number."}};
}
json wait_prop() { return {{"type", "boolean"}, {"description", "Wait until it finishes (default false)."}}; }
json timeout_prop() { return {{"type", "string"}, {"description", "How long wait may take (default 15m)."}}; }

std::string_view status_word(kyv_apps::apps::Status s) {
  using kyv_apps::apps::Status;
  switch (s) {
    case Status::Queued: return "queued";
    case Status::Building: return "building";
    case Status::Deploying: return "deploying";
    case Status::Done: return "done";
    case Status::Failed: return "failed";
    case Status::Superseded: return "superseded";
    case Status::Cancelled: return "cancelled";
  }
  return "queued";
}

}  // namespace

void register_tools(mcp::Registry& r, const Apps& apps_in) {
  const Apps apps = apps_in;
  const json read_only = {{"openWorldHint", false}, {"readOnlyHint", true}};
  const json destructive = {{"destructiveHint", true}, {"openWorldHint", false}};
  const json write = {{"destructiveHint", false}, {"openWorldHint", false}};

  r.register_tool(
      mcp::Tool::make("preview_list",
                      "The preview deployments of an app (or of every app in the org): one per open pull request, "
                      "with its stack, head commit, image, URL and status. Settings are the app's `previews` field "
                      "(app_update).",
                      obj({{"name", app_name("The app (default: every app).")}}, {}),
                      [apps](json args, const mcp::Caller&) {
                        const OrgId org = arg_org(args);
                        auto a = apps::read<ListArgs>(args);
                        std::vector<std::string> names;
                        if (a.name) {
                          names.push_back(apps.get(org, *a.name).spec.name);
                        } else {
                          for (const auto& app : apps.list(org)) names.push_back(app.spec.name);
                        }
                        json out = json::array();
                        for (const auto& n : names) {
                          for (const auto& p : apps.preview_list(org, n)) out.push_back(apps.preview_json(org, p));
                        }
                        return json{{"previews", out}};
                      })
          .with_title("List previews")
          .with_annotations(read_only));

  r.register_tool(
      mcp::Tool::make("preview_get",
                      "One preview: its pull request, stack, commit, image, URL and status, and its deployments "
                      "(newest first) with their logs' ids for preview_log.",
                      obj({{"name", app_name("The app.")}, {"number", number_prop()}}, {"name", "number"}),
                      [apps](json args, const mcp::Caller&) {
                        const OrgId org = arg_org(args);
                        auto a = apps::read<One>(args);
                        auto p = apps.preview_get(org, a.name, a.number);
                        json view = apps.preview_json(org, p);
                        json deps = json::array();
                        for (const auto& d : apps.preview_deployments(org, a.name, a.number)) {
                          deps.push_back(d.summary());
                        }
                        view["deployments"] = std::move(deps);
                        return view;
                      })
          .with_title("Get a preview")
          .with_annotations(read_only));

  r.register_tool(
      mcp::Tool::make("preview_log",
                      "A preview deployment's log (git, build and rollout lines) from byte `offset`; poll with the "
                      "returned offset until finished.",
                      obj({{"name", app_name("The app.")},
                           {"number", number_prop()},
                           {"deployment", {{"type", "integer"}, {"minimum", 1}}},
                           {"offset", {{"type", "integer"}, {"minimum", 0}}}},
                          {"name", "number", "deployment"}),
                      [apps](json args, const mcp::Caller&) {
                        const OrgId org = arg_org(args);
                        auto a = apps::read<LogArgs>(args);
                        // The status is the record's read before the text,
                        // the one "finished" comes from.
                        Deployment d = apps.preview_deployment(org, a.name, a.number, a.deployment);
                        auto [text, offset, finished] = apps.preview_log(org, a.name, a.number, a.deployment, a.offset);
                        // A final status never changes, so the later read agrees.
                        const bool done = kyv_apps::apps::is_final(d.status) && finished;
                        return json{{"finished", done},
                                    {"log", text},
                                    {"offset", offset},
                                    {"status", status_word(d.status)}};
                      })
          .with_title("A preview deployment's log")
          .with_annotations(read_only));

  r.register_tool(
      mcp::Tool::make("preview_redeploy",
                      "Fetch the pull request's head again, build it and roll the preview, as a push to it would.",
                      obj({{"name", app_name("The app.")},
                           {"number", number_prop()},
                           {"wait", wait_prop()},
                           {"timeout", timeout_prop()}},
                          {"name", "number"}),
                      [apps](json args, const mcp::Caller& caller) {
                        const OrgId org = arg_org(args);
                        auto a = apps::read<One>(args);
                        Deployment d = apps.preview_redeploy(org, a.name, a.number, apps::trigger_of(caller),
                                                             caller_name(caller));
                        if (a.wait) {
                          std::chrono::nanoseconds limit = std::chrono::seconds(900);
                          if (a.timeout) {
                            auto parsed = kyv_core::flex::parse_duration(*a.timeout);
                            if (!parsed) throw Error::invalid(parsed.error());
                            limit = parsed->to_nanos();
                          }
                          d = apps.preview_wait(org, a.name, a.number, d.id, limit);
                        }
                        return json{{"deployment", d.summary()}};
                      })
          .with_title("Redeploy a preview")
          .with_annotations(write));

  r.register_tool(
      mcp::Tool::make("preview_delete",
                      "Remove a preview now: its service (and its stack, with its last service), its volumes, its "
                      "build cache, its images in the registry and its records. A new push to the pull request makes "
                      "a new one. wait=true returns when it is gone.",
                      obj({{"name", app_name("The app.")},
                           {"number", number_prop()},
                           {"wait", wait_prop()},
                           {"timeout", timeout_prop()}},
                          {"name", "number"}),
                      [apps](json args, const mcp::Caller& caller) {
                        const OrgId org = arg_org(args);
                        auto a = apps::read<One>(args);
                        apps.preview_remove(org, a.name, a.number, fmt::format("deleted by {}", caller_name(caller)),
                                            a.wait);
                        return json{{"ok", true}, {"removed", a.wait}};
                      })
          .with_title("Delete a preview")
          .with_annotations(destructive));
}

}  // namespace kyv_daemon::daemon::previews
