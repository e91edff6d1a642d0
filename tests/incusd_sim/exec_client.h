// Commands run through the simulator's exec API the way the system's
// client runs them: websockets connected in the client's order, stdin
// ended, output read to the close.
#pragma once

#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "incusd_sim/ws_client.h"
#include "support/sim.h"

namespace kyv_test {

struct Exec {
  std::string operation;
  std::map<std::string, WsClient> ws;
};

// Starts a command and connects its websockets: control first, then the
// data streams.
inline Exec start_exec(const Sim& sim, nlohmann::json body, const std::string& instance = "web",
                       const std::string& project = "") {
  body["wait-for-websocket"] = true;
  if (!body.contains("environment")) body["environment"] = nlohmann::json::object();
  auto r = sim.request("POST",
                       "/1.0/instances/" + instance + "/exec" + (project.empty() ? "" : "?project=" + project),
                       body.dump());
  EXPECT_EQ(r.status, 202) << r.body;
  nlohmann::json env = r.json();
  Exec e;
  e.operation = env.at("operation").get<std::string>();
  nlohmann::json fds = env.at("metadata").at("metadata").at("fds");
  std::vector<std::string> order = {"control", "0"};
  if (!body.value("interactive", false)) {
    order.push_back("1");
    order.push_back("2");
  }
  EXPECT_EQ(fds.size(), order.size()) << fds.dump();
  for (const std::string& name : order) {
    e.ws.emplace(name, WsClient::open(sim.socket(), e.operation + "/websocket?secret=" +
                                                        fds.at(name).get<std::string>()));
  }
  return e;
}

// Ends stdin, collects stdout and stderr, answers the control close;
// gives {stdout, stderr, return}.
inline std::tuple<std::string, std::string, int> finish_exec(const Sim& sim, Exec& e, const std::string& input = "") {
  if (!input.empty()) e.ws.at("0").binary(input);
  e.ws.at("0").text("");
  e.ws.at("0").close();
  std::string err;
  std::thread t([&] { err = e.ws.at("2").read_until_close(); });
  std::string out = e.ws.at("1").read_until_close();
  t.join();
  nlohmann::json op = sim.wait(e.operation);
  e.ws.at("control").read_until_close();
  EXPECT_EQ(op.value("status", ""), "Success") << op.dump();
  return {out, err, op.at("metadata").value("return", -1)};
}

// Runs a command to its end; gives {stdout, stderr, return}.
inline std::tuple<std::string, std::string, int> run_exec(const Sim& sim, const std::string& instance,
                                                           std::vector<std::string> argv,
                                                           const std::string& project = "") {
  Exec e = start_exec(sim, {{"command", argv}}, instance, project);
  return finish_exec(sim, e);
}

// Runs a command in an instance that may stop at any moment (a replica a
// rollout replaces): false when the instance no longer runs it.
inline bool try_run_exec(const Sim& sim, const std::string& instance, std::vector<std::string> argv,
                         const std::string& project = "") {
  nlohmann::json body = {{"command", std::move(argv)}, {"wait-for-websocket", false}, {"record-output", false},
                         {"environment", nlohmann::json::object()}};
  auto r = sim.request("POST",
                       "/1.0/instances/" + instance + "/exec" + (project.empty() ? "" : "?project=" + project),
                       body.dump());
  if (r.status != 202) return false;
  nlohmann::json op = sim.wait(r.json().value("operation", ""));
  return op.value("status", "") == "Success";
}

}  // namespace kyv_test
