/*
 * Upgrades a GET on an instance's sftp path to an SFTP stream. The server process starts under the
 * state lock, while a failure can still be answered as an HTTP error; the 101 answer and the
 * bridging follow in the takeover, after the lock is released.
 */
#include <fcntl.h>

#include <fmt/format.h>

#include "envelope.h"
#include "exec.h"
#include "guest/guest.h"
#include "guest/sftp_bridge.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/text.h"
#include "runtimes.h"
#include "state.h"

namespace incusd_sim {

namespace {

namespace text = kyv_core::text;

Response sftp_get(Ctx& c) {
  const std::string project = c.req.project();
  const std::string& name = c.param("name");
  auto upgrade = c.req.header("Upgrade");
  if (!upgrade || text::trim(*upgrade) != "sftp") throw HttpError{400, "Missing or invalid upgrade header"};

  std::optional<guest::Process> server;
  {
    std::lock_guard lk(c.state.mu);
    Instance& inst = c.state.instance(project, name);
    // A container's files are there whatever its state; a VM's only
    // through its running agent.
    if (inst.type == "virtual-machine" && inst.status != "Running") {
      throw HttpError{400, "Instance is not running"};
    }
    check_agent(c, inst);
    // A running instance's files as its commands see them (volumes
    // included); a stopped container's from its root alone.
    guest::Guest g(c.state.rootfs(project, name), name);
    if (inst.status == "Running") {
      g = runtime::guest_for(c.state, inst);
    } else {
      g.prepare();
    }
    sync_owners(c.state, inst);
    try {
      server.emplace(guest::start_sftp_server(g));
    } catch (const kyv_core::error::Error& e) {
      throw HttpError{500, fmt::format("Failed to start the SFTP server: {}", e.message())};
    }
  }
  Response r;
  // The shared pointer lets the closure be copied without copying the process. The takeover moves
  // the process out, so it can serve one connection.
  auto shared = std::make_shared<guest::Process>(std::move(*server));
  r.takeover = [shared](int fd) {
    if (!write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: sftp\r\nConnection: Upgrade\r\n\r\n")) return;
    // The bridge gets a duplicate to own, since fd itself still belongs to the connection's task,
    // which closes it.
    kyv_core::fd::UniqueFd mine(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!mine) return;
    guest::bridge_sftp(std::move(*shared), std::move(mine));
  };
  return r;
}

}  // namespace

void register_sftp(Router& r) { r.add("GET", "/1.0/instances/{name}/sftp", sftp_get); }

}  // namespace incusd_sim
