// `kyv stack`: deploys a local compose file as a stack on the daemon and
// makes the rest of the stack tools usable from a terminal and from
// scripts. Every subcommand is a client of the daemon's stack tools.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/args.h"
#include "kyv/ctx.h"
#include "kyv/kube.h"

namespace kyv::stack {

// The most kyv serve takes in one request.
inline constexpr std::size_t kMaxRequest = std::size_t{4} << 20;

// The grammar of `kyv stack` and its subcommands.
args::Command stack_command();

// The parsed `kyv stack`, one record per subcommand; `name` is always the
// stack's name.
struct Deploy {
  std::vector<std::string> files;  // the subcommand's own -f, in order
  std::optional<std::string> name;
  bool detach = false;
  std::string timeout = "10m";
  std::optional<std::string> project;
  std::optional<std::string> environment;
  bool no_reuse_secrets = false;
};
struct Ls {
  bool json = false;
};
struct Ps {
  std::string name;
  bool json = false;
};
struct Rm {
  std::string name;
  bool volumes = false;
};
// The rollout a change starts is waited for, as a deploy's is, unless
// `detach`.
struct Rollback {
  std::string name;
  std::optional<std::uint64_t> to;
  bool detach = false;
  std::string timeout = "10m";
};
struct Deployments {
  std::string name;
  bool json = false;
};
struct Env {
  std::string name;
};
struct EnvSet {
  std::string name;
  std::optional<std::string> file;  // standard input without it
  bool deploy = false;
};
struct Scale {
  std::string name;
  std::vector<std::string> services;  // SERVICE=N as typed
  bool detach = false;
  std::string timeout = "10m";
};
struct Redeploy {
  std::string name;
  std::string service;
  bool detach = false;
  std::string timeout = "10m";
};
struct Logs {
  std::string name;
  std::string service;
  std::optional<std::uint32_t> slot;
  std::size_t lines = 100;
  std::optional<std::string> since;
  bool failed = false;
};
struct Exec {
  std::string name;
  std::string service;
  kube::ExecArgs exec;
};
struct Config {
  std::string name;
};
using StackCmd = std::variant<Deploy, Ls, Ps, Rm, Rollback, Deployments, Env, EnvSet, Scale, Redeploy, Logs, Exec,
                              Config>;

// The record of a parse (`m` is the matches of `stack`); a usage error for
// a missing subcommand or required field.
StackCmd read(const args::Matches& m);

// Runs the parsed subcommand (`m` is the matches of `stack`); its exit
// status.
int stack(const Ctx& ctx, const args::Matches& m);

// The stack_deploy arguments when the stack has an environment on the
// daemon: the one compose file's text as it is, the variables the daemon
// lacks and the secrets it cannot resolve itself.
nlohmann::json env_deploy_args(const Ctx& ctx, const std::string& name, const std::string& env_text, bool wait,
                               const std::string& timeout);
// The stack_deploy arguments resolved here: the loaded document and every
// secret's value.
nlohmann::json resolved_deploy_args(const Ctx& ctx, const std::string& name, bool wait, const std::string& timeout);
// Fits deploy arguments to the daemon they go to: `base_dir` names a
// directory of this machine, which only the daemon on it can use (`local`);
// one that is not UTF-8 cannot be sent at all.
void for_route(nlohmann::json& args, bool local);

// What `kyv stack deploy` sends: the daemon-environment form when the
// stored environment holds anything but white space, else the resolved
// form; fitted to its road (`local`) and with the deploy's own options.
// A daemon reached through KYV_URL takes no document resolved here, so it
// gets the file's text with every variable filled from here instead.
struct DeployOptions {
  std::string name;
  std::optional<std::string> env_text;  // the stack's environment on the daemon
  bool wait = true;
  std::string timeout = "10m";
  std::optional<std::string> project;
  std::optional<std::string> environment;
  bool no_reuse_secrets = false;
  bool local = true;  // the call goes to this machine's daemon
};
nlohmann::json deploy_args(const Ctx& ctx, const DeployOptions& o);

// Warnings for the secrets the daemon reused; `inspect` gives the org
// secret's description, or nothing when it cannot be read.
using Inspect = std::function<std::optional<nlohmann::json>(const std::string& secret)>;
std::string reused_text(const std::string& stack, const nlohmann::json& answer, const Inspect& inspect);
void warn_reused(const Ctx& ctx, const std::string& stack, const nlohmann::json& answer);

// A stack's status: the replica table (stdout) and the services' notes
// (stderr).
struct StackText {
  std::string table;
  std::string notes;
};
StackText stack_text(const nlohmann::json& status);
void print_stack(const nlohmann::json& status);

// The SERVICE=N items of `kyv stack scale`, all checked before any is
// applied.
struct ScaleItem {
  std::string service;
  std::uint32_t replicas = 0;
};
std::vector<ScaleItem> scale_items(const std::vector<std::string>& items);

// The roll report of a secret's new version, as printed on standard error.
std::string rolled_text(const std::string& name, const nlohmann::json& answer);
void print_rolled(const std::string& name, const nlohmann::json& answer);

}  // namespace kyv::stack
