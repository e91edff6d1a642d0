// What a tool says when what it is asked about is missing, on a fresh
// `kyv serve`: the missing parent is named before its child (the stack
// before its deployment, the volume before its snapshots), a stack's replica
// is an instance and never a sandbox, an empty name is "name is required",
// and a listing under a missing parent is refused rather than answered
// with an empty list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/serve_client.h"
#include "serve_support.h"

namespace {

using daemon_test::Serve;
using nlohmann::json;

struct Row {
  const char* tool;
  json args;
  const char* code;
  const char* message;
};

// Grouped by family; each row is one (tool, what is missing).
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      // Stacks.
      {"stack_status", {{"name", "nope"}}, "not_found", "stack nope not found"},
      {"stack_deployment_get", {{"name", "nope"}, {"id", 1}}, "not_found", "stack nope not found"},
      {"stack_deployments", {{"name", "nope"}}, "not_found", "stack nope not found"},
      {"stack_status", {{"name", ""}}, "invalid", "name is required"},
      // Apps, projects and environments.
      {"app_get", {{"name", "nope"}}, "not_found", "app nope in org default not found"},
      {"app_get", {{"name", ""}}, "invalid", "name is required"},
      {"app_deployments", {{"name", "nope"}}, "not_found", "app nope in org default not found"},
      {"app_deployment_log", {{"name", "nope"}, {"deployment", 1}}, "not_found", "app nope in org default not found"},
      {"app_rollback", {{"name", "nope"}}, "not_found", "app nope in org default not found"},
      {"app_export", {{"name", "nope"}}, "not_found", "app nope in org default not found"},
      {"project_delete", {{"name", "nope"}}, "not_found", "project nope in org default not found"},
      {"environment_list", {{"project", "nope"}}, "not_found", "project nope in org default not found"},
      {"environment_delete", {{"project", "nope"}, {"name", "qa"}}, "not_found", "project nope in org default not found"},
      {"environment_create", {{"project", "nope"}, {"name", ""}}, "invalid", "name is required"},
      // Previews.
      {"preview_list", {{"name", "nope"}}, "not_found", "app nope in org default not found"},
      {"preview_get", {{"name", "nope"}, {"number", 1}}, "not_found", "app nope in org default not found"},
      {"preview_log", {{"name", "nope"}, {"number", 1}, {"deployment", 1}}, "not_found", "app nope in org default not found"},
      {"preview_redeploy", {{"name", "nope"}, {"number", 1}}, "not_found", "app nope in org default not found"},
      {"preview_delete", {{"name", "nope"}, {"number", 1}}, "not_found", "app nope in org default not found"},
      // Builds.
      {"build_logs", {{"id", "nope"}}, "not_found", "build nope in org default not found"},
      {"build_logs", {{"id", ""}}, "invalid", "id is required"},
      // Templates.
      {"template_instance_delete", {{"name", ""}}, "invalid", "name is required"},
      {"template_catalog_remove", {{"name", "nope"}}, "not_found", "catalog nope not found"},
      // Databases, backups and jobs.
      {"database_get", {{"name", "nope"}}, "not_found", "database nope in org default not found"},
      {"backup_list", {{"name", "nope"}}, "not_found", "backup nope in org default not found"},
      {"backup_list", {{"database", "nope"}}, "not_found", "database nope in org default not found"},
      {"backup_runs", {{"name", "nope"}}, "not_found", "backup nope in org default not found"},
      {"backup_run_log", {{"name", "nope"}, {"run", 1}}, "not_found", "backup nope in org default not found"},
      {"backup_run", {{"name", "nope"}}, "not_found", "backup nope in org default not found"},
      {"backup_destination_test", {{"name", "nope"}}, "not_found", "destination nope in org default not found"},
      {"job_get", {{"name", "nope"}}, "not_found", "job nope in org default not found"},
      {"job_runs", {{"name", "nope"}}, "not_found", "job nope in org default not found"},
      {"job_run_log", {{"name", "nope"}, {"run", 1}}, "not_found", "job nope in org default not found"},
      {"job_get", {{"name", ""}}, "invalid", "name is required"},
      // Volumes.
      {"volume_get", {{"name", "zz-none"}}, "not_found", "volume zz-none in pool default not found"},
      {"volume_snapshot_list", {{"name", "zz-none"}}, "not_found", "volume zz-none in pool default not found"},
      {"volume_snapshot_runs", {{"name", "zz-none"}}, "not_found", "volume zz-none in pool default not found"},
      {"volume_snapshot_run_log", {{"name", "zz-none"}, {"run", 1}}, "not_found",
       "volume zz-none in pool default not found"},
      {"volume_snapshot_delete", {{"name", "zz-none"}, {"snapshot", "s"}}, "not_found",
       "volume zz-none in pool default not found"},
      {"volume_restore_list", {{"name", "zz-none"}}, "not_found", "volume zz-none in pool default not found"},
      {"volume_get", {{"name", ""}}, "invalid", "name is required"},
      // Workspaces, their ports, terminals and images, and SSH host keys.
      {"workspace_stop", {{"org", "nope"}, {"name", "nope"}}, "not_found", "org nope not found"},
      {"workspace_start", {{"name", "nope"}}, "not_found", "org default has no workspace nope"},
      {"workspace_start", json::object(), "not_found", "org default has no workspace"},
      {"workspace_port_list", json::object(), "not_found", "org default has no workspace"},
      {"workspace_port_list", {{"name", "nope"}}, "not_found", "org default has no workspace nope"},
      {"workspace_port_remove", {{"name", "nope"}, {"port", 3000}}, "not_found", "org default has no workspace nope"},
      {"workspace_port_open", {{"name", "nope"}, {"port", 3000}}, "not_found", "org default has no workspace nope"},
      {"workspace_terminals", {{"name", "nope"}}, "not_found", "org default has no workspace nope"},
      {"workspace_terminal_update", {{"name", "nope"}, {"session", "main"}}, "not_found",
       "org default has no workspace nope"},
      {"workspace_terminal_update", {{"session", ""}}, "invalid", "session is required"},
      {"workspace_image_logs", {{"id", "nope"}}, "not_found", "image build nope not found"},
      {"workspace_image_logs", {{"id", ""}}, "invalid", "id is required"},
      {"workspace_image_remove", {{"name", ""}}, "invalid", "name is required"},
      {"ssh_host_keys", {{"name", "nope"}}, "not_found", "instance nope not found"},
      {"ssh_host_keys", {{"name", ""}}, "invalid", "name is required"},
  };
  return r;
}

TEST(ToolRefusals, EachNamesWhatIsMissing) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start({}, false)) << s.err();
  std::vector<std::string> faults;
  for (const auto& row : rows()) {
    std::string got_code = "(none)";
    std::string got = "(the call succeeded)";
    try {
      kyv_core::serve_client::call_tool(s.socket(), row.tool, row.args, std::chrono::seconds(60));
    } catch (const kyv_core::error::Error& e) {
      got = e.message();
      got_code = e.code();
    }
    if (got != row.message || got_code != row.code) {
      faults.push_back(fmt::format("{} {}: {} {:?}, want {} {:?}", row.tool, row.args.dump(), got_code, got,
                                   row.code, row.message));
    }
  }
  EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));
}

}  // namespace
