// A workspace's named terminal sessions through kyv serve on the simulator:
// herdr (our stand-in over tmux) seeded into the workspace's image, the
// terminal websocket reattaching to the same shell, and the terminal tools
// listing, renaming and ending the sessions; without herdr, plain shells.
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_server/auth/store.h"
#include "kyv_server/web.h"
#include "serve_support.h"
#include "support/paths.h"

namespace {

using daemon_test::Curl;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_server::auth::Role;
using nlohmann::json;

constexpr std::string_view kTerminalPassword = "a long enough password 1";

class WorkspaceTerminals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    if (kyv_test::run_command("command -v tmux").status != 0) GTEST_SKIP() << "tmux is not installed";
    netns_ = sim_.get("/sim/netns").at("path");
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      const auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      for (auto [who, role] : {std::pair{"member", Role::Member}, std::pair{"viewer", Role::Viewer}}) {
        auto u = store->create_user(std::string(who) + "@example.com", who, std::nullopt, false);
        store->set_member(acme, u.id, role);
        tokens_[who] = store->create_api_token_scoped(u.id, acme, "t", std::nullopt, {}).secret;
      }
      // Someone who signs in to the web interface with a password.
      auto ann = store->create_user("ann@example.com", "Ann", std::string(kTerminalPassword), false);
      store->set_member(acme, ann.id, Role::Member);
    }
    std::filesystem::create_directories(serve_.state() / "dns");
    serve_.wrapper = {"/usr/bin/nsenter", "--net=" + netns_};
    port_ = kyv_test::free_port();
    ASSERT_TRUE(serve_.start({"--listen", fmt::format("127.0.0.1:{}", port_), "--public-url",
                              fmt::format("http://localhost:{}", port_)},
                             false))
        << serve_.err();
    ASSERT_EQ(local("org_create", {{"org", "acme"}}).status, 200);
    std::ifstream in(kyv_test::source_dir() / "tools/herdr-standin/herdr");
    std::stringstream herdr;
    herdr << in.rdbuf();
    auto r = sim_.request("POST", "/sim/images",
                          json{{"aliases", {"dev-herdr"}},
                               {"type", "container"},
                               {"files", {{{"path", "/usr/local/bin/herdr"}, {"content", herdr.str()}, {"mode", 0755}}}}}
                              .dump());
    ASSERT_LT(r.status, 300) << r.body;
    auto made = local("workspace_create", {{"org", "acme"}, {"image", "dev-herdr"}});
    ASSERT_EQ(made.status, 200) << made.body << serve_.err();
  }

  Curl local(const std::string& tool, const json& args) const {
    return serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
  }
  // A tool call as a person, over the daemon's TCP listener.
  std::pair<int, json> as(const std::string& who, const std::string& tool, const json& args) const {
    auto r = kyv_test::run_command(fmt::format(
        "nsenter --net={} curl -s -X POST -w '\\n%{{http_code}}' -H {} -H 'Content-Type: application/json' "
        "--data-binary {} http://127.0.0.1:{}/orgs/acme/api/v1/tools/{}",
        netns_, shell_quote("Authorization: Bearer " + tokens_.at(who)), shell_quote(args.dump()), port_, tool));
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {0, json()};
    json body = json::parse(r.out.substr(0, nl), nullptr, false);
    int status = std::atoi(r.out.c_str() + nl + 1);
    return {status, status == 200 ? body["result"] : body};
  }
  // One terminal websocket; `close` drops it once the plan is done.
  json terminal(const std::string& query, const json& plan, bool close) const {
    auto r = kyv_test::run_command(fmt::format(
        "nsenter --net={} /usr/bin/python3 {} {} {} {} {} 2>&1", netns_,
        shell_quote((kyv_test::source_dir() / "tests/kyv_daemon/term_client.py").string()),
        shell_quote(fmt::format("ws://127.0.0.1:{}/orgs/acme/api/v1/terminal?{}", port_, query)),
        shell_quote(tokens_.at("member")), shell_quote(plan.dump()), close ? "close" : ""));
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }
  static std::vector<std::string> names(const json& listing) {
    std::vector<std::string> out;
    for (const auto& s : listing["sessions"]) out.push_back(s["name"]);
    return out;
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string netns_;
  int port_ = 0;
  std::map<std::string, std::string> tokens_;
};

TEST_F(WorkspaceTerminals, ANamedSessionOutlivesItsConnection) {
  auto [st, before] = as("member", "workspace_terminals", json::object());
  ASSERT_EQ(st, 200) << before.dump();
  EXPECT_EQ(before["mode"], "herdr") << before.dump();
  EXPECT_TRUE(before["sessions"].empty());

  // A plain shell is the workspace's user, in its home.
  json plain = terminal("instance=workspace", json::array({json::array({"echo U=$(id -un) P=$(pwd)\n", "P=/"})}),
                        true);
  EXPECT_NE(plain["out"].get<std::string>().find("U=dev P=/home/dev"), std::string::npos) << plain.dump();

  json first = terminal("instance=workspace&session=main",
                        json::array({json::array({"export X=$((40+1)); echo set-$X\n", "set-41"})}), true);
  EXPECT_NE(first["out"].get<std::string>().find("set-41"), std::string::npos) << first.dump() << serve_.err();
  json again = terminal("instance=workspace&session=main", json::array({json::array({"echo got-$X\n", "got-41"})}),
                        true);
  EXPECT_NE(again["out"].get<std::string>().find("got-41"), std::string::npos) << again.dump();

  auto [st2, listed] = as("member", "workspace_terminals", json::object());
  EXPECT_EQ(names(listed), (std::vector<std::string>{"main"})) << listed.dump();
  EXPECT_EQ(listed["herdr_workspace"], "kyv web");

  // A viewer reads nothing: the tools are a member's.
  EXPECT_EQ(as("viewer", "workspace_terminals", json::object()).first, 403);

  auto [st3, renamed] = as("member", "workspace_terminal_update", {{"session", "main"}, {"rename", "build #2"}});
  EXPECT_EQ(st3, 200) << renamed.dump();
  EXPECT_EQ(names(as("member", "workspace_terminals", json::object()).second),
            (std::vector<std::string>{"build #2"}));
  // The renamed tab is the same shell.
  json renamed_shell = terminal("instance=workspace&session=build%20%232",
                                json::array({json::array({"echo still-$X\n", "still-41"})}), true);
  EXPECT_NE(renamed_shell["out"].get<std::string>().find("still-41"), std::string::npos) << renamed_shell.dump();

  auto [st4, ended] = as("member", "workspace_terminal_update", {{"session", "build #2"}, {"end", true}});
  EXPECT_EQ(ended["ended"], true) << ended.dump();
  EXPECT_EQ(as("member", "workspace_terminal_update", {{"session", "build #2"}, {"end", true}}).second["ended"],
            false);
  EXPECT_TRUE(as("member", "workspace_terminals", json::object()).second["sessions"].empty());

  // Without herdr the workspace has plain shells only.
  auto rm = local("instance_exec",
                  {{"org", "acme"}, {"name", "workspace"}, {"argv", {"rm", "/usr/local/bin/herdr"}}, {"user", "root"}});
  ASSERT_EQ(rm.status, 200) << rm.body;
  EXPECT_EQ(as("member", "workspace_terminals", json::object()).second["mode"], "shell");
  auto [st5, refused] = as("member", "workspace_terminal_update", {{"session", "main"}, {"end", true}});
  EXPECT_EQ(st5, 400) << refused.dump();
  EXPECT_EQ(refused["message"],
            "herdr is not installed in the workspace: its terminals are plain shells, which end when their tab closes");
}

// The same through the web interface, in chromium inside the daemon's
// namespace (it sends localhost to the loopback listener).
TEST_F(WorkspaceTerminals, TheWorkspacePageKeepsASessionAcrossAReload) {
#ifndef KYV_WEB_NODE_MODULES
  GTEST_SKIP() << "built without the web interface";
#else
  if (kyv_server::web::builtin_assets().empty()) GTEST_SKIP() << "built without the web interface";
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  // A dev server in the workspace for the Ports tab's preview.
  auto dev = local("instance_exec",
                   {{"org", "acme"},
                    {"name", "workspace"},
                    {"argv",
                     {"sh", "-c",
                      "mkdir -p /tmp/www && printf 'hello from the workspace' > /tmp/www/index.html && cd /tmp/www && "
                      "setsid /usr/bin/python3 -m http.server 3000 --bind 0.0.0.0 </dev/null >/dev/null 2>&1 & "
                      "for i in $(seq 400); do /usr/bin/python3 -c 'import socket; "
                      "socket.create_connection((\"127.0.0.1\", 3000))' 2>/dev/null && exit 0; sleep 0.05; done; "
                      "exit 1"}},
                    {"user", "root"}});
  ASSERT_EQ(dev.status, 200) << dev.body;
  ASSERT_EQ(json::parse(dev.body)["result"]["exit_code"], 0) << dev.body;
  auto r = kyv_test::run_command(fmt::format(
      "nsenter --net={} node {} {} {} ann@example.com {} {} 2>&1", netns_,
      shell_quote((kyv_test::source_dir() / "web/tests/terminal.mjs").string()),
      shell_quote(fmt::format("http://localhost:{}", port_)), KYV_WEB_NODE_MODULES, shell_quote(std::string(kTerminalPassword)),
      KYV_WEB_SHOTS));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto at = r.out.rfind("{\"ok\"");
  ASSERT_NE(at, std::string::npos) << r.out;
  json got = json::parse(r.out.substr(at));
  EXPECT_TRUE(got["ok"].get<bool>()) << got.dump(2) << serve_.err();
  EXPECT_EQ(got["problems"], json::array()) << got["problems"].dump(2);
  EXPECT_EQ(got["axe"], json::array()) << got["axe"].dump(2);
  EXPECT_TRUE(as("member", "workspace_terminals", json::object()).second["sessions"].empty());
  EXPECT_EQ(got["preview"]["url"], fmt::format("http://3000-workspace-acme.localhost:{}/", port_)) << got.dump();
  EXPECT_TRUE(as("member", "workspace_port_list", json::object()).second["ports"].empty());
#endif
}

}  // namespace
