// `kyv app` and `kyv project`: apps and the projects they live in, every
// action a daemon tool; and the helpers other daemon-backed commands share
// to build tool arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/args.h"
#include "kyv/ctx.h"
#include "kyv_core/clock.h"

namespace kyv::apps {

// The argument object with "org" set to the global --org when it is given
// (replacing any member of that name); unchanged without it, so the route
// of `kyv::call` and the daemon's default org decide.
nlohmann::json with_org(const Ctx& ctx, nlohmann::json args);
nlohmann::json with_org(const std::optional<std::string>& org, nlohmann::json args);

// The per-replica resources object, absent when neither is given.
std::optional<nlohmann::json> resources_arg(const std::optional<std::string>& cpus,
                                            const std::optional<std::string>& memory);

// KEY=VALUE split at the first "="; Invalid "{what} {value}: expected
// KEY=VALUE" without one.
std::pair<std::string, std::string> kv(const std::string& text, const std::string& what);

// A file's text, or standard input's for no path or "-"; at most what
// kyv serve takes in one request.
std::string read_text(const std::optional<std::string>& path);

// One tool call, as `kyv::call` makes it; tests give scripted answers.
using Call = std::function<nlohmann::json(const std::string& tool, const nlohmann::json& args, Duration deadline)>;

// Follows a deployment's log to its end: the log on standard output, the
// status line on standard error; 0 when it ended "done", else 1.
int follow(const std::optional<std::string>& org, const std::string& name, std::uint64_t deployment,
           const Call& call = kyv::call_named, kyv_core::clock::Clock& clock = kyv_core::clock::system());

// The answer's "warning" lines on standard error.
std::string warning_text(const nlohmann::json& answer);
void print_warning(const nlohmann::json& answer);

// One app as labelled lines.
std::string app_text(const nlohmann::json& app);
void print_app(const nlohmann::json& app);

// The parsed `kyv app create`.
struct AppCreate {
  std::string name;
  std::string project;
  std::optional<std::string> environment;
  std::optional<std::string> image;
  std::optional<std::string> git;
  std::optional<std::string> reference;
  std::optional<std::string> subdir;
  std::optional<std::string> token_secret;
  std::optional<std::string> ssh_key_secret;
  std::string builder = "railpack";
  std::optional<std::string> dockerfile;
  std::vector<std::string> build_args;
  std::vector<std::string> env;
  std::optional<std::string> env_from;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> replicas;
  std::vector<std::string> publish;
  std::vector<std::string> volumes;
  std::vector<std::string> domains;
  std::optional<std::string> command;
  std::optional<std::string> cpus;
  std::optional<std::string> memory;
  bool deploy = false;
};
AppCreate read_create(const args::Matches& m);

// The build arguments of repeated KEY=VALUE values: one entry per key, the
// last one given, in key order.
nlohmann::json build_args_map(const std::vector<std::string>& values, const std::string& what);

// The app_create argument object (without the org).
nlohmann::json create_args(const AppCreate& c);

// The parsed `kyv app update`.
struct AppUpdate {
  std::string name;
  std::optional<std::string> file;
  std::optional<std::string> image;
  std::optional<std::string> reference;
  std::optional<std::uint32_t> replicas;
  std::optional<std::uint16_t> port;
  std::optional<std::string> cpus;
  std::optional<std::string> memory;
  bool deploy = false;
};
AppUpdate read_update(const args::Matches& m);
// The merge patch app_update takes (without the org): the file's mapping,
// then the flags over it, then the name.
nlohmann::json update_patch(const AppUpdate& u);

// The deployments table.
std::string deployments_text(const nlohmann::json& answer);
// The apps table of `app ls`.
std::string apps_text(const nlohmann::json& answer);
// The projects table of `project ls`.
std::string projects_text(const nlohmann::json& answer);

// What the replica commands print: `logs` (standard output), `top` and
// `events`.
std::string logs_text(const nlohmann::json& answer);
std::string top_text(const nlohmann::json& answer);
std::string events_text(const nlohmann::json& answer);

args::Command app_command();
args::Command project_command();

int app(const Ctx& ctx, const args::Matches& m);
int project(const Ctx& ctx, const args::Matches& m);

}  // namespace kyv::apps
