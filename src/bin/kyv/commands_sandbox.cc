#include <cstdio>

#include <fmt/format.h>

#include "kyv/commands.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/sandbox/prune.h"

namespace kyv {

using kyv_core::error::Error;

namespace {

int prune(const Ctx& ctx, const args::Matches& m) {
  if (!m.flag("missing_path")) throw Error::invalid("prune needs a criterion: --missing-path");
  bool json = m.flag("json");
  bool quiet = ctx.quiet;
  // Without --json the progress lines are the report itself, on stdout;
  // with it they move to stderr, where -q silences them.
  auto progress = [json, quiet](std::string_view line) {
    if (json && quiet) return;
    std::string text = fmt::format("{}\n", line);
    std::fwrite(text.data(), 1, text.size(), json ? stderr : stdout);
    if (!json) std::fflush(stdout);
  };
  bool dry_run = !m.flag("yes");
  auto items = kyv_core::sandbox::prune_missing_path(ctx.client(), *m.get("label"), dry_run, progress);
  if (json) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& i : items) j.push_back(i.serialize());
    print_json(j);
    return 0;
  }
  if (items.empty()) {
    std::fputs("nothing to prune\n", stdout);
  } else if (dry_run) {
    std::printf("dry run; re-run with -y to delete (%zu sandbox(es))\n", items.size());
  }
  return 0;
}

}  // namespace

bool run_sandbox_command(const std::string& cmd, const Ctx& ctx, const args::Matches& m, int& status) {
  if (cmd == "prune") {
    status = prune(ctx, m);
    return true;
  }
  return false;
}

}  // namespace kyv
