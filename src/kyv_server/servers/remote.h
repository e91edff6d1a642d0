// A terminal or SSH session relayed through an agent: the same websocket a
// browser or `kyv ssh-proxy` opens on a daemon, opened on the agent over
// mutual TLS with the caller's assertion, served to the control plane's own
// websocket bridge as a local session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyv_core/client/websocket.h"
#include "kyv_core/org.h"
#include "kyv_server/server/ssh/request.h"
#include "kyv_server/server/terminal.h"
#include "kyv_server/servers/client.h"
#include "kyv_server/servers/wire.h"

namespace kyv_server::servers::client {

class RemotePty : public server::terminal::Pty {
 public:
  RemotePty(kyv_core::client::websocket::WebSocket socket, std::string target)
      : socket_(std::move(socket)), target_(std::move(target)) {}
  void input(std::string_view bytes) override;
  void resize(std::uint16_t cols, std::uint16_t rows) override;
  server::terminal::PtyOutput output(std::chrono::milliseconds wait) override;
  // The agent's socket: the bridge reads output as soon as it arrives.
  // Frames already taken in are drained by the bridge's reads, which go on
  // until one answers idle.
  int wake_fd() override { return socket_.fd(); }
  void close() override;
  std::optional<std::string> target() const override { return target_; }
  std::optional<nlohmann::json> details() const override { return std::nullopt; }

 private:
  void send(bool binary, std::string_view data);
  kyv_core::client::websocket::WebSocket socket_;
  std::string target_;
  bool closed_ = false;
};

// "/orgs/{org}/api/v1/terminal?..." on the agent.
std::unique_ptr<server::terminal::Pty> terminal(const AgentClient& agent, const wire::Assertion& assertion,
                                                const kyv_core::org::OrgId& org,
                                                const server::terminal::TermRequest& request);
// "/orgs/{org}/api/v1/ssh?instance=..." with the keys to accept in their header.
std::unique_ptr<server::terminal::Pty> ssh(const AgentClient& agent, const wire::Assertion& assertion,
                                           const kyv_core::org::OrgId& org, const server::ssh::SshRequest& request,
                                           const std::vector<std::string>& keys);
RemotePty websocket(const AgentClient& agent, const std::string& path, const wire::Assertion& assertion,
                    const std::optional<std::pair<std::string, std::string>>& extra, std::string target);

}  // namespace kyv_server::servers::client
