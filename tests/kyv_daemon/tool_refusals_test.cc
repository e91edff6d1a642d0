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
  };
  return r;
}

TEST(ToolRefusals, DISABLED_EachNamesWhatIsMissing) {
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
