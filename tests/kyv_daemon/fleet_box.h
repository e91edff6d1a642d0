// A server of a test fleet: an agent (`kyv serve --agent`) on a simulator
// of its own, enrolled in a control plane's fleet with a certificate from
// its CA.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_server/servers.h"
#include "serve_support.h"
#include "support/poll.h"

namespace daemon_test {

struct FleetBox {
  std::string name;
  kyv_test::Sim sim;
  kyv_test::TempDir tls;
  std::uint16_t port = static_cast<std::uint16_t>(kyv_test::free_port());
  // Where the agent listens and the control plane dials it (a lab box's
  // own address).
  std::string address = "127.0.0.1";
  Serve agent{sim};

  explicit FleetBox(std::string n) : name(std::move(n)) { sim.add_image({"base"}); }

  // Records the box in the fleet, starts its agent and (unless the caller
  // cannot reach it from here) waits for its heartbeat.
  ::testing::AssertionResult enroll(kyv_server::servers::Servers& fleet, bool wait = true) {
    namespace servers = kyv_server::servers;
    const auto [cert, key] = fleet.ca().issue_server(name, address);
    std::ofstream(tls.path() / "ca.crt") << fleet.ca().cert_pem();
    std::ofstream(tls.path() / "tls.crt") << cert;
    std::ofstream(tls.path() / "tls.key") << key;
    servers::ServerRecord r;
    r.name = name;
    r.address = address;
    r.port = port;
    r.fingerprint = servers::pki::fingerprint_pem(cert);
    fleet.add_record(r);
    if (!start()) return ::testing::AssertionFailure() << name << "'s agent did not start: " << agent.err();
    if (!wait) return ::testing::AssertionSuccess();
    const bool up = kyv_test::eventually([&] {
      try {
        fleet.client(name).internal("GET", "/internal/v1/heartbeat", std::nullopt, std::chrono::seconds(5));
        return true;
      } catch (const kyv_core::error::Error&) {
        return false;
      }
    });
    if (!up) return ::testing::AssertionFailure() << name << "'s agent does not answer: " << agent.err();
    return ::testing::AssertionSuccess();
  }

  bool start() {
    return agent.start({"--agent", "--agent-listen", fmt::format("{}:{}", address, port), "--agent-tls",
                        tls.path().string()},
                       false);
  }
};

}  // namespace daemon_test
