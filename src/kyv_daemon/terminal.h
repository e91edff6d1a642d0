// The web terminal: where a terminal websocket's shell runs (an app's
// replica, an instance of the org, a workspace as its user or attached to
// one of its herdr sessions) and the session over that shell's exec.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_core/org.h"
#include "kyv_core/stack/controller/status.h"
#include "kyv_daemon/workspaces.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/terminal.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::terminal {

using kyv_core::org::OrgId;
using kyv_server::server::mcp::Caller;
using kyv_server::server::terminal::Pty;
using kyv_server::server::terminal::PtyOutput;
using kyv_server::server::terminal::TermRequest;

using Hook = std::function<std::unique_ptr<Pty>(const Caller&, const OrgId&, const TermRequest&)>;

// Who a workspace's shell runs as, and its home.
struct Env {
  std::string user;
  std::string home;
};
// "/root" for root, "/home/USER" for anyone else.
Env workspace_env(std::string_view user);

// bash as a login shell when the image has it, else sh.
const std::vector<std::string>& login_shell();

// A command with a pseudo-terminal in an instance.
class ExecPty : public Pty {
 public:
  ExecPty(kyv_core::exec::ExecStream stream, std::string instance);
  ~ExecPty() override;

  void input(std::string_view bytes) override;
  void resize(std::uint16_t cols, std::uint16_t rows) override;
  PtyOutput output(std::chrono::milliseconds wait) override;
  int wake_fd() override { return stream_.events.wake_fd(); }
  void clear_wake() override { stream_.events.clear_wake(); }
  // Kills the command once; always lets the live-session count go.
  void close() override;
  std::optional<std::string> target() const override { return instance_; }
  std::optional<nlohmann::json> details() const override { return std::nullopt; }

  void attach(workspaces::SessionGuard guard) { session_.emplace(std::move(guard)); }

 private:
  kyv_core::exec::ExecStream stream_;
  kyv_core::exec::ExecController controller_;
  std::string instance_;
  std::optional<workspaces::SessionGuard> session_;
  bool closed_ = false;
};

// Starts argv on a pseudo-terminal of cols×rows in the instance.
std::unique_ptr<ExecPty> shell(const kyv_core::client::Client& client, std::string_view instance, std::uint16_t cols,
                               std::uint16_t rows, const std::optional<Env>& env, std::vector<std::string> argv);

// The replica a terminal opens on: the one of `slot`, else the running one
// in rotation with the lowest slot. Throws the refusal.
const kyv_core::stack::controller::InstanceStatus& pick_replica(const kyv_core::stack::controller::ServiceStatus& s,
                                                                 std::string_view app,
                                                                 std::optional<std::uint32_t> slot);

// The daemon's terminal hook.
Hook terminal(std::shared_ptr<const Daemon> d);

}  // namespace kyv_daemon::daemon::terminal
