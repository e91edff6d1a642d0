// `kyv instance`: the kubectl-like view of everything the daemon runs in an
// org (replicas, databases, the workspace, tunnels, builds, sandboxes),
// every subcommand one instance-view tool call; and its detail printer and
// age cell.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv/args.h"
#include "kyv/ctx.h"

namespace kyv::kube {

args::Command instance_command();

// Runs the parsed subcommand of `kyv instance`; the exit status (the
// relayed one for exec). `call` is the daemon's tool call.
int instance(const Ctx& ctx, const args::Matches& m, const apps::Call& call = kyv::call_named);

// An age in seconds as one cell: "59s", "1m", "23h", "1d"; "-" for a value
// that is not a whole number.
std::string age(const nlohmann::json& v);

// The `ls` table of an instance_list answer.
std::string list_text(const nlohmann::json& answer);
// The detail view of an instance_get answer, and its printer.
std::string describe_text(const nlohmann::json& detail);
void describe(const nlohmann::json& detail);
// What `restart` reports on standard error for an instance_restart answer.
std::string restart_text(const nlohmann::json& answer, const std::string& name);

}  // namespace kyv::kube
