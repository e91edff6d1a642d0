// `kyv app previews`: the per-pull-request previews of an app, listed,
// shown, their deployment logs read or followed, rebuilt and removed, all
// through the daemon's preview tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv/args.h"
#include "kyv_core/clock.h"

namespace kyv::apps {

// The parsed `kyv app previews` subcommand.
struct PreviewCmd {
  enum class Sub { Ls, Show, Logs, Redeploy, Rm };
  Sub sub = Sub::Ls;
  std::optional<std::string> name;  // required except for ls
  std::uint64_t number = 0;
  std::optional<std::uint64_t> deployment;
  bool json = false;
  bool follow = false;
  bool detach = false;
};
// Reads the matches of the `previews` level.
PreviewCmd read_previews(const args::Matches& m);

// The previews table of `ls`, and the detail lines of `show`.
std::string previews_text(const nlohmann::json& answer);
std::string preview_text(const nlohmann::json& answer);

// Prints a preview deployment's log from its start; with `follow`, polls
// every 500 ms until the deployment finishes: 0 when it ended "done", else
// 1. Without `follow`, one read and 0.
int preview_follow(const std::optional<std::string>& org, const std::string& name, std::uint64_t number,
                   std::uint64_t deployment, bool follow, const Call& call = kyv::call_named,
                   kyv_core::clock::Clock& clock = kyv_core::clock::system());

args::Command previews_command();

// Runs one previews subcommand in the org (absent: the daemon's default).
int previews(const std::optional<std::string>& org, const PreviewCmd& cmd, const Call& call = kyv::call_named,
             kyv_core::clock::Clock& clock = kyv_core::clock::system());

}  // namespace kyv::apps
