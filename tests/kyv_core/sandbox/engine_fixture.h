// A simulated incusd with a client on it and the per-name locks in the
// test's own directory, for the engine's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_test {

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    client.socket = sim.socket();
  }

  // The decoded bodies of the requests with that method and path prefix.
  std::vector<nlohmann::json> bodies(std::string_view method, std::string_view prefix) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : sim.requests(method, prefix)) {
      const auto& b = r["body"];
      out.push_back(b.is_string() && !b.get<std::string>().empty() ? nlohmann::json::parse(b.get<std::string>())
                                                                    : nlohmann::json());
    }
    return out;
  }
  // Method and path of every logged request, in order.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& r : sim.log()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  nlohmann::json instance(const std::string& name) const { return sim.get("/1.0/instances/" + name); }

  Sim sim;
  ScopedEnv env;
  kyv_core::client::Client client;
};

}  // namespace kyv_test
