// `kyv server`: the servers this control plane places orgs on, managed
// through the daemon's fleet tools, and the follower that shows a server
// (or an org's dedicated VM) being provisioned until it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv/args.h"
#include "kyv_core/clock.h"
#include "kyv_daemon/server_args.h"

namespace kyv::servers {

// The tools' argument records.
namespace tools = kyv_daemon::daemon::server_tools;

struct Add {
  std::string name;
  std::string ssh;
  std::uint16_t port = 22;
  std::string key;
  std::optional<std::string> address;
  std::uint16_t agent_port = 7443;
  std::vector<std::string> allow_from;
  std::optional<std::string> kyv_binary;
  std::optional<std::string> kyv_version;
  bool self_binary = false;
  bool public_ingress = false;
};
struct Ls {
  bool json = false;
};
struct Show {
  std::string name;
  bool json = false;
};
struct Rm {
  std::string name;
};
struct RotateCert {
  std::string name;
};
struct Upgrade {
  std::optional<std::string> name;
  bool all = false;
  std::optional<std::string> kyv_version;
  std::optional<std::string> kyv_binary;
};
using ServerCmd = std::variant<Add, Ls, Show, Rm, RotateCert, Upgrade>;

args::Command server_command();
// `top` holds the matches of `server` itself.
ServerCmd read(const args::Matches& top);

// Polls the provisioning run `name` once a second, printing each step as
// it starts and each new log line on standard error; the run's result once
// it is done, OperationFailed "add server {name}" once it failed.
nlohmann::json follow(const std::string& name, const apps::Call& call = kyv::call_platform_named,
                      kyv_core::clock::Clock& clock = kyv_core::clock::system());

// A path as the daemon should read it: absolute with its links resolved,
// or as given when it does not resolve.
std::string daemon_path(const std::string& path);

// The tool arguments of `add` and `upgrade`.
tools::AddArgs add_args(const Add& a);
tools::UpgradeArgs upgrade_args(const Upgrade& u);

// "s1 at 10.0.0.5:7443 (kyv 1.8.0, incus 6.0)" for a server's view.
std::string summary(const nlohmann::json& view);
// One row of the `ls` table, and the whole table for a `server_list` answer.
std::vector<std::string> row(const nlohmann::json& view);
std::string list_text(const nlohmann::json& answer);

struct Reported {
  struct Line {
    bool to_stderr = false;  // a failure; results go to standard output
    std::string text;        // cleaned, with its line end
  };
  std::vector<Line> lines;
  int failed = 0;
};
// The lines an upgrade answer gives: one entry, or `servers` with `all`.
Reported upgrade_report(const nlohmann::json& answer, bool all);

int server(const ServerCmd& cmd, const apps::Call& call = kyv::call_platform_named,
           kyv_core::clock::Clock& clock = kyv_core::clock::system());

}  // namespace kyv::servers
