// Workspace previews through kyv serve on the simulator, inside its
// host-side namespace: dev servers run in the workspace, curl and a
// websocket client play the browser on the preview origins.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "incusd_sim/exec_client.h"
#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/paths.h"

namespace {

using daemon_test::Curl;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_server::auth::Role;
using nlohmann::json;

// The guest's dev servers: a static file on 0.0.0.0:3000, the same on
// 127.0.0.1:4000 (out of the preview's reach), a websocket echo on 8765.
constexpr const char* kDevServers = R"(mkdir -p /tmp/www && printf 'hello from the workspace' > /tmp/www/index.html
cat > /tmp/echo.py <<'EOF'
import asyncio, websockets
async def echo(ws, path=None):
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, "0.0.0.0", 8765):
        await asyncio.Future()
asyncio.run(main())
EOF
cd /tmp/www
setsid /usr/bin/python3 -m http.server 3000 --bind 0.0.0.0 </dev/null >/dev/null 2>&1 &
setsid /usr/bin/python3 -m http.server 4000 --bind 127.0.0.1 </dev/null >/dev/null 2>&1 &
setsid /usr/bin/python3 /tmp/echo.py </dev/null >/tmp/echo.log 2>&1 &
for i in $(seq 400); do /usr/bin/python3 -c 'import socket; [socket.create_connection(("127.0.0.1", p)) for p in (3000, 4000, 8765)]' 2>/dev/null && exit 0; sleep 0.05; done
cat /tmp/echo.log; exit 1
)";

// A websocket client on a preview origin: sends each argument, prints each
// answer on a line, then "end" once the server closes (or "held" and waits
// for that close when told to hold).
constexpr const char* kWsClient = R"(import asyncio, sys, websockets
async def main():
    url, port, cookie, hold = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "hold"
    async with websockets.connect(url, host="127.0.0.1", port=port, extra_headers={"Cookie": cookie}) as ws:
        for m in sys.argv[5:]:
            await ws.send(m)
            print(await ws.recv(), flush=True)
        if hold:
            print("held", flush=True)
            try:
                await ws.recv()
            except websockets.ConnectionClosed:
                pass
            print("end", flush=True)
asyncio.run(main())
)";

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

class PreviewServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    netns_ = sim_.get("/sim/netns").at("path");
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      const auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      auto u = store->create_user("member@example.com", "member", std::nullopt, false);
      store->set_member(acme, u.id, Role::Member);
      token_ = store->create_api_token_scoped(u.id, acme, "t", std::nullopt, {}).secret;
    }
    serve_.wrapper = {"/usr/bin/nsenter", "--net=" + netns_};
    port_ = kyv_test::free_port();
    ASSERT_TRUE(serve_.start({"--listen", fmt::format("127.0.0.1:{}", port_)}, false)) << serve_.err();
    ASSERT_EQ(local("org_create", {{"org", "acme"}}).status, 200);
    sim_.add_image({"dev-base"}, "container", {{"description", "the dev base"}});
    auto made = local("workspace_create", {{"org", "acme"}});
    ASSERT_EQ(made.status, 200) << made.body << serve_.err();
    auto [out, err, rc] = kyv_test::run_exec(sim_, "workspace", {"sh", "-c", kDevServers}, "kyv-acme");
    ASSERT_EQ(rc, 0) << out << err;
    for (int p : {3000, 4000, 8765}) ASSERT_EQ(member("workspace_port_add", {{"port", p}}).status, 200);
  }

  Curl local(const std::string& tool, const json& args) const {
    return serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
  }
  Curl member(const std::string& tool, json args) const {
    args["org"] = "acme";
    auto r = kyv_test::run_command(fmt::format(
        "nsenter --net={} curl -s -X POST -w '\\n%{{http_code}}' -H {} -H 'Content-Type: application/json' "
        "--data-binary {} http://127.0.0.1:{}/api/v1/tools/{}",
        netns_, shell_quote("Authorization: Bearer " + token_), shell_quote(args.dump()), port_, tool));
    Curl c;
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return c;
    c.body = r.out.substr(0, nl);
    c.status = std::atoi(r.out.c_str() + nl + 1);
    return c;
  }

  // A one-time link for the port, as the Ports tab gets it.
  std::string link(int port) const {
    auto open = member("workspace_port_open", {{"port", port}, {"origin", fmt::format("http://localhost:{}", port_)}});
    EXPECT_EQ(open.status, 200) << open.body;
    return json::parse(open.body)["result"].value("url", "");
  }
  std::string origin(int port) const { return fmt::format("http://{}-workspace-acme.localhost:{}", port, port_); }

  // A GET on a preview origin; every name reaches the daemon's listener.
  Answer get(const std::string& url, const std::string& cookie = "") const {
    std::string cmd = fmt::format("nsenter --net={} curl -s -i --connect-to ::127.0.0.1:{} -w '\\n%{{http_code}}'",
                                  netns_, port_);
    if (!cookie.empty()) cmd += " -H " + shell_quote("Cookie: kyv_preview=" + cookie);
    auto r = kyv_test::run_command(cmd + " " + shell_quote(url));
    Answer a;
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(r.out.c_str() + nl + 1);
    std::string all = r.out.substr(0, nl);
    auto split = all.find("\r\n\r\n");
    a.head = all.substr(0, split);
    a.body = split == std::string::npos ? "" : all.substr(split + 4);
    return a;
  }
  // The link redeemed: the session's cookie value.
  std::string redeem(int port) const {
    Answer a = get(link(port));
    EXPECT_EQ(a.status, 200) << a.head << a.body;
    std::smatch m;
    if (!std::regex_search(a.head, m, std::regex("Set-Cookie: kyv_preview=([0-9a-f]{64});"))) return "";
    return m[1];
  }
  // Asks until the answer is what is wanted, within a bound (the ports
  // pass runs every 10 s and follows the workspace's state).
  Answer until(const std::string& url, const std::string& cookie, const std::function<bool(const Answer&)>& done) const {
    Answer a;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      a = get(url, cookie);
      if (done(a)) return a;
      ::usleep(100'000);
    }
    return a;
  }
  static std::function<bool(const Answer&)> says(std::string text) {
    return [text](const Answer& a) { return a.body.find(text) != std::string::npos; };
  }
  std::string ws_command(int port, const std::string& cookie, bool hold, const std::vector<std::string>& messages) const {
    std::string cmd = fmt::format("nsenter --net={} /usr/bin/python3 -c {} {} {} {} {}", netns_, shell_quote(kWsClient),
                                  shell_quote(fmt::format("ws://{}-workspace-acme.localhost:{}/", port, port_)), port_,
                                  shell_quote("kyv_preview=" + cookie), hold ? "hold" : "once");
    for (const auto& m : messages) cmd += " " + shell_quote(m);
    return cmd;
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string netns_;
  int port_ = 0;
  std::string token_;
};

TEST_F(PreviewServe, ALinkOpensTheDevServerOnItsOwnOrigin) {
  const std::string url = link(3000);
  ASSERT_TRUE(url.starts_with(origin(3000) + "/__kyv_preview?token=")) << url;
  Answer opened = get(url + "&next=%2Findex.html");
  ASSERT_EQ(opened.status, 200) << opened.head << opened.body;
  EXPECT_NE(opened.body.find("Opening the preview..."), std::string::npos);
  EXPECT_NE(opened.head.find("Refresh: 0;url=/index.html"), std::string::npos) << opened.head;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(opened.head, m, std::regex("Set-Cookie: kyv_preview=([0-9a-f]{64}); Path=/; "
                                                           "HttpOnly; SameSite=Strict; Max-Age=28800\r")))
      << opened.head;
  const std::string cookie = m[1];
  EXPECT_EQ(get(url).status, 403);

  // The cookie opens the dev server, again on a later request.
  Answer page = until(origin(3000) + "/index.html", cookie, says("hello from the workspace"));
  EXPECT_EQ(page.status, 200) << page.head << page.body;
  EXPECT_EQ(page.body, "hello from the workspace");
  EXPECT_EQ(get(origin(3000) + "/", cookie).body, "hello from the workspace");
  // Without it, or on another port's origin, a link is needed.
  EXPECT_EQ(get(origin(3000) + "/").status, 401);
  EXPECT_EQ(get(origin(8765) + "/", cookie).status, 401);

  // A link redeemed on another label's origin is refused and used up.
  const std::string other = link(3000);
  const std::string moved = std::regex_replace(other, std::regex("^http://3000-"), "http://4000-");
  EXPECT_EQ(get(moved).status, 403);
  EXPECT_EQ(get(other).status, 403);

  // A server listening on 127.0.0.1 only is out of reach: the hint.
  Answer hint = get(origin(4000) + "/", redeem(4000));
  EXPECT_EQ(hint.status, 502);
  EXPECT_NE(hint.body.find("Port 4000 of workspace workspace: nothing answers on "), std::string::npos) << hint.body;
  EXPECT_NE(hint.body.find("Is the server running, listening on 0.0.0.0 (not 127.0.0.1)?"), std::string::npos);
  EXPECT_NE(hint.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos);

  // Unpublished, the port's previews end at the next request.
  ASSERT_EQ(member("workspace_port_remove", {{"port", 3000}}).status, 200);
  Answer gone = get(origin(3000) + "/", cookie);
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("This port is no longer published."), std::string::npos);

  // A stopped workspace is not running.
  const std::string ws_cookie = redeem(8765);
  auto stop = member("workspace_stop", {{"confirm", true}});
  ASSERT_EQ(stop.status, 200) << stop.body;
  Answer stopped = until(origin(8765) + "/", ws_cookie, says("is not running"));
  EXPECT_EQ(stopped.status, 502) << stopped.body;
  EXPECT_NE(stopped.body.find("Workspace workspace is not running."), std::string::npos) << stopped.body;
}

TEST_F(PreviewServe, InChromiumTheLinkOpensThePageAndTheCookieOutlivesAReload) {
  const auto modules = kyv_test::source_dir() / "tests/browser/node_modules";
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists(modules / "playwright-core")) {
    GTEST_SKIP() << "chromium or playwright-core is not installed";
  }
  // Once the ports pass has the workspace's address.
  ASSERT_EQ(until(origin(3000) + "/", redeem(3000), says("hello from the workspace")).status, 200);
  // Chromium runs in the daemon's namespace and sends every *.localhost
  // name to the loopback listener itself.
  auto r = kyv_test::run_command(fmt::format(
      "nsenter --net={} node {} {} {} {} 2>&1", netns_,
      shell_quote((kyv_test::source_dir() / "tests/kyv_daemon/preview_browser.mjs").string()),
      shell_quote(modules.string()), shell_quote(link(3000) + "&next=%2Findex.html%3Fx%3D1"), shell_quote(link(8765))));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto at = r.out.rfind("{\"ok\"");
  ASSERT_NE(at, std::string::npos) << r.out;
  json got = json::parse(r.out.substr(at));
  ASSERT_TRUE(got["ok"].get<bool>()) << got.dump(2) << serve_.err();
  EXPECT_EQ(got["opening"]["status"], 200);
  EXPECT_EQ(got["opening"]["refresh"], "0;url=/index.html?x=1");
  EXPECT_EQ(got["page"]["url"], origin(3000) + "/index.html?x=1");
  EXPECT_EQ(got["page"]["text"], "hello from the workspace");
  EXPECT_EQ(got["reloaded"], json({{"status", 200}, {"text", "hello from the workspace"}}));
  EXPECT_EQ(got["cookie"], json({{"httpOnly", true}, {"path", "/"}, {"sameSite", "Strict"}}));
  EXPECT_EQ(got["again"]["status"], 403);
  EXPECT_NE(got["again"]["text"].get<std::string>().find("This preview link was used already"), std::string::npos);
  EXPECT_EQ(got["echo"], "through <the> preview");
}

TEST_F(PreviewServe, WebsocketsAreRelayedAndEndWithTheDaemon) {
  const std::string cookie = redeem(8765);
  // The echo server answers a plain GET itself, refusing it.
  Answer plain = until(origin(8765) + "/", cookie, [](const Answer& a) { return a.status != 502; });
  ASSERT_NE(plain.status, 502) << plain.body;
  auto echo = kyv_test::run_command(ws_command(8765, cookie, false, {"one", "two <&>"}) + " 2>&1");
  EXPECT_EQ(echo.out, "one\ntwo <&>\n");

  // An open relay ends as soon as the daemon stops, not after its drain.
  FILE* held = ::popen((ws_command(8765, cookie, true, {"ready"}) + " 2>&1").c_str(), "r");
  ASSERT_NE(held, nullptr);
  char line[256];
  std::string seen;
  while (seen.find("held\n") == std::string::npos && std::fgets(line, sizeof line, held)) seen += line;
  ASSERT_EQ(seen, "ready\nheld\n");
  EXPECT_EQ(serve_.stop(), 0);
  while (std::fgets(line, sizeof line, held)) seen += line;
  ::pclose(held);
  EXPECT_EQ(seen, "ready\nheld\nend\n");
  EXPECT_EQ(serve_.err().find("still running"), std::string::npos) << serve_.err();
}

}  // namespace
