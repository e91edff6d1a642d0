// What the web interface's journeys share: kyv serve on the simulator,
// accounts made in its store before it starts, and the runner of one
// journey of web/tests (chromium through playwright-core), which checks the
// journey's report: every step done, no console error, page error or policy
// violation, no axe violation. Each journey prints its steps; a failure
// names the step that broke.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/web.h"
#include "serve_support.h"
#include "support/local_server.h"
#include "support/paths.h"

#ifdef KYV_WEB_NODE_MODULES
namespace web_test {

using daemon_test::shell_quote;

inline constexpr const char* kPassword = "a long enough password 1";

struct Account {
  const char* email;
  kyv_server::auth::Role role;
  bool platform_admin = false;
};

class Journeys : public ::testing::Test {
 protected:
  // Skips without the web interface; gives the simulator the host image
  // "base". A fixture's own SetUp calls this first and returns when skipped.
  void SetUp() override {
    if (kyv_server::web::builtin_assets().empty()) GTEST_SKIP() << "built without the web interface";
    sim_.add_image({"base"});
    std::filesystem::create_directories(serve_.state() / "dns");
    origin_ = fmt::format("http://localhost:{}", serve_.port());
  }

  // The accounts, members of the default org, all with kPassword.
  void accounts(std::initializer_list<Account> list) {
    auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
    auto org = kyv_core::org::OrgId::default_org();
    store->ensure_org(org);
    for (const auto& a : list) {
      auto u = store->create_user(a.email, a.email, std::string(kPassword), a.platform_admin);
      store->set_member(org, u.id, a.role);
    }
  }

  // Starts the daemon with its public URL the journeys' origin.
  void start(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--public-url", origin_});
    ASSERT_TRUE(serve_.start(args)) << serve_.err();
  }

  // Starts the daemon inside the simulator's network namespace (where its
  // guests' addresses are reached), listening on a port of the test's own;
  // the journeys then run in that namespace too.
  void start_in_netns(std::vector<std::string> args = {}) {
    netns_ = sim_.get("/sim/netns").at("path");
    serve_.wrapper = {"/usr/bin/nsenter", "--net=" + netns_};
    const int port = kyv_test::free_port();
    origin_ = fmt::format("http://localhost:{}", port);
    args.insert(args.end(), {"--listen", fmt::format("127.0.0.1:{}", port), "--public-url", origin_});
    ASSERT_TRUE(serve_.start(args, false)) << serve_.err();
  }

  nlohmann::json run(const std::string& script, const std::string& args) {
    const std::string in_netns = netns_.empty() ? "" : fmt::format("nsenter --net={} ", netns_);
    auto r = kyv_test::run_command(fmt::format("{}node {}/web/tests/{} {} {} {} {} 2>&1", in_netns,
                                               kyv_test::source_dir().string(), script, origin_, KYV_WEB_NODE_MODULES,
                                               KYV_WEB_SHOTS, args));
    std::cout << r.out.substr(0, r.out.rfind("{\"ok\"")) << std::flush;
    EXPECT_EQ(r.status, 0) << r.out;
    const auto at = r.out.rfind("{\"ok\"");
    if (at == std::string::npos) {
      ADD_FAILURE() << r.out;
      return nlohmann::json::object();
    }
    auto got = nlohmann::json::parse(r.out.substr(at));
    EXPECT_TRUE(got["ok"].get<bool>()) << got["failed"] << "\nsteps: " << got["steps"].dump() << "\n" << serve_.err();
    EXPECT_EQ(got["problems"], nlohmann::json::array()) << got["problems"].dump(2);
    EXPECT_EQ(got["axe"], nlohmann::json::array()) << got["axe"].dump(2);
    if (got.contains("timings")) std::cout << script << " timings: " << got["timings"].dump() << "\n";
    return got;
  }

  kyv_test::Sim sim_;
  daemon_test::Serve serve_{sim_};
  std::string origin_;
  std::string netns_;  // set by start_in_netns
};

}  // namespace web_test
#endif
