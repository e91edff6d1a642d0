// `kyv workspace image`: the host's workspace images, built by the daemon
// from recipe scripts; build (following its log), list, follow, remove.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv/args.h"
#include "kyv_core/clock.h"

namespace kyv::workspaces::images {

struct Build {
  std::optional<std::string> name, recipe, base, description, timeout;
  bool force = false;
  bool no_follow = false;
};
struct Ls {
  bool json = false;
};
struct Logs {
  std::string id;
};
struct Rm {
  std::string name;
};
using ImageCmd = std::variant<Build, Ls, Logs, Rm>;

// The `image` command with its four subcommands.
args::Command image_command();
ImageCmd read(const args::Matches& top);

// A build summary that is still running: an object whose state is exactly
// "running".
bool running(const nlohmann::json& build);
// The table, the default-image notice and the running-build lines.
std::string list_text(const nlohmann::json& answer, std::uint64_t now);

// Follows a build's log to its end: the lines on standard error, the
// closing line on standard output; 1 for a failed build. An answer that
// brought nothing new while the build runs is followed by the rest of a
// second, so a daemon that stops holding its answers is not hammered.
int follow(const std::string& id, const apps::Call& call = kyv::call_named,
           kyv_core::clock::Clock& clock = kyv_core::clock::system());

int image(ImageCmd cmd, const apps::Call& call = kyv::call_named, kyv_core::clock::Clock& clock = kyv_core::clock::system());

}  // namespace kyv::workspaces::images
