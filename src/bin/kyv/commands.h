// The grammars and handlers of the commands the command line runs itself
// (volumes on the local incusd, the machine notice, the ingress report,
// host setup and the local sandbox commands).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/args.h"
#include "kyv/ctx.h"
#include "kyv_core/spec/sandbox.h"

namespace kyv {

// Subcommand tables attached to the root command.
args::Command volume_command();
args::Command machine_command();
args::Command port_command();
args::Command device_command();

// `kyv volume create|ls|inspect|rm` against the local incusd.
int volume_local(const Ctx& ctx, const std::string& sub, const args::Matches& m);

namespace machine {
// Every `kyv machine` subcommand fails: incus runs natively here.
int machine(const Ctx& ctx, const std::string& sub, const args::Matches& m);
}  // namespace machine

namespace serve {
// `kyv ingress`: the daemon's ingress status, as JSON or a short report.
int ingress_status(bool json);
// The report of one status answer: what goes to stdout and to stderr.
struct IngressText {
  std::string out;
  std::string err;
};
IngressText ingress_text(const nlohmann::json& answer);
}  // namespace serve

// The local sandbox commands (start, stop, restart, rm, ls, inspect,
// prune): true when `cmd` is one of them, with its status set.
bool run_sandbox_command(const std::string& cmd, const Ctx& ctx, const args::Matches& m, int& status);

namespace instances {
// `kyv create`: one sandbox from flags (with --ensure, reconciled).
int create(const Ctx& ctx, const args::Matches& m);
// The record `kyv create` builds from its flags; Invalid for a bad flag.
kyv_core::spec::SandboxSpec create_spec(const args::Matches& m);
// `kyv exec`: one command in a sandbox, attached to this terminal; its
// exit status (125 when the run itself fails).
int exec(const Ctx& ctx, const args::Matches& m);
// `kyv ps`: the compose project's sandboxes, or the running ones.
int ps(const Ctx& ctx, const std::vector<std::string>& services, bool json);
// `kyv port` and `kyv device` on one sandbox's own devices.
int port(const Ctx& ctx, const std::string& sub, const args::Matches& m);
int device(const Ctx& ctx, const std::string& sub, const args::Matches& m);
// `kyv volume`: the local subcommands, or the daemon's.
int volume(const Ctx& ctx, const std::string& sub, const args::Matches& m);
}  // namespace instances

// The labels shown in `kyv ls`: "key=value" for every key not under "kyv.".
std::vector<std::string> labels_brief(const std::map<std::string, std::string>& labels);

}  // namespace kyv
