#include "kyv/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kyv_core/ingress/status.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv {
namespace {

using nlohmann::json;

TEST(Ingress, ReportOfOneAnswer) {
  struct Case {
    const char* what;
    json answer;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"off with a message", {{"enabled", false}, {"message", "no ingress listener"}}, "no ingress listener\n", ""},
      {"off without one", {{"enabled", false}}, "ingress off\n", ""},
      {"an empty object", json::object(), "ingress off\n", ""},
      {"not an object", json::array(), "ingress off\n", ""},
      {"the string true is not true", {{"enabled", "true"}}, "ingress off\n", ""},
      {"enabled without caddy",
       {{"enabled", true}},
       "edge: caddy ? down (http -, https -, ca -)\nURL  STACK  SERVICE  STATE  CERT  UPSTREAMS\n",
       ""},
      {"the top-level error wins over caddy's last error",
       {{"enabled", true},
        {"error", "boom"},
        {"http", ":80"},
        {"caddy", {{"version", "2.8"}, {"running", true}, {"last_error", "old"}}}},
       "edge: caddy 2.8 running (http :80, https -, ca -): boom\nURL  STACK  SERVICE  STATE  CERT  UPSTREAMS\n",
       ""},
      {"caddy's last error when no top-level one",
       {{"enabled", true}, {"caddy", {{"last_error", "old"}}}},
       "edge: caddy ? down (http -, https -, ca -): old\nURL  STACK  SERVICE  STATE  CERT  UPSTREAMS\n",
       ""},
      {"routes, conflicts, refused and tunnels",
       {{"enabled", true},
        {"routes",
         {{{"org", "acme"}, {"stack", "shop"}, {"service", "web"},
           {"domain", {{"url", "https://a.example"}, {"state", "ok"}, {"cert", "valid"}, {"upstreams", {1, 2}}}}},
          {{"stack", "blog"}, {"domain", {{"url", "https://b.example"}, {"upstreams", "x"}}}}}},
        {"conflicts", {{{"stack", "s"}, {"service", "w"}, {"host", "h.example"}, {"reason", "taken"}}}},
        {"refused", {{{"stack", "s"}, {"reason", "bad"}}}},
        {"tunnels",
         {{{"org", "acme"}, {"stack", true}, {"api_managed", true}, {"error", "down"}}, {{"origin", "o"}}}}},
       "edge: caddy ? down (http -, https -, ca -)\n"
       "URL                STACK      SERVICE  STATE  CERT   UPSTREAMS\n"
       "https://a.example  acme/shop  web      ok     valid  2\n"
       "https://b.example  /blog                             0\n",
       "conflict: s/w h.example: taken\n"
       "refused: s/: bad\n"
       "tunnel acme: origin -, cloudflared deployed, rules and DNS managed by kyv: down\n"
       "tunnel : origin o, cloudflared not deployed, rules and DNS set in the Cloudflare dashboard\n"},
      {"sections that are not lists print nothing",
       {{"enabled", true}, {"routes", json::object()}, {"tunnels", "x"}},
       "edge: caddy ? down (http -, https -, ca -)\nURL  STACK  SERVICE  STATE  CERT  UPSTREAMS\n",
       ""},
  };
  for (const auto& c : cases) {
    auto t = serve::ingress_text(c.answer);
    EXPECT_EQ(t.out, c.out) << c.what;
    EXPECT_EQ(t.err, c.err) << c.what;
  }
}

// The document the daemon builds reads as the command expects it.
TEST(Ingress, ReportOfTheDaemonsDocument) {
  namespace in = kyv_core::ingress;
  in::StatusSettings settings;
  settings.https = kyv_core::net::SocketAddr{*kyv_core::net::parse_ip("0.0.0.0"), 8443};
  settings.ca = in::caddy::Ca::internal();
  std::optional<std::string> last_error;
  kyv_core::ingress::domain::Route r;
  r.org = "acme";
  r.stack = "shop";
  r.service = "web";
  r.host = "shop.example.com";
  r.port = 80;
  std::vector<in::caddy::Served> served{{r, {{*kyv_core::net::parse_ip("10.0.0.5"), 80}}, std::nullopt}};
  auto lost = r;
  lost.org = "beta";
  std::vector<in::domain::Conflict> conflicts{{lost, "shop.example.com is already served by another org"}};
  in::RefusedMap refused;
  refused[{"beta/blog", "web"}] = {{"", "", "org settings: boom"}};
  std::map<std::string, in::CertState> certs{{"shop.example.com", {"issued", "local", std::nullopt, 1}}};
  std::map<std::string, in::TunnelStatus> tunnels;
  tunnels["beta"].org = "beta";
  in::StatusView view{settings, json{{"version", "2.6.2"}, {"running", true}}, last_error, served, conflicts,
                      refused, certs, tunnels};
  auto t = serve::ingress_text(in::status_document(view, std::nullopt));
  EXPECT_EQ(t.out,
            "edge: caddy 2.6.2 running (http -, https 0.0.0.0:8443, ca internal)\n"
            "URL                             STACK      SERVICE  STATE    CERT    UPSTREAMS\n"
            "https://shop.example.com:8443/  acme/shop  web      serving  issued  1\n");
  EXPECT_EQ(t.err,
            "conflict: shop/web shop.example.com: shop.example.com is already served by another org\n"
            "refused: beta/blog/web: org settings: boom\n"
            "tunnel beta: origin -, cloudflared not deployed, rules and DNS set in the Cloudflare dashboard\n");
}

TEST(Ls, LabelsBriefHidesTheSystemsOwn) {
  EXPECT_EQ(labels_brief({{"app", "shop"}, {"kyv.project", "x"}, {"kyvx", "1"}}),
            (std::vector<std::string>{"app=shop", "kyvx=1"}));
  EXPECT_TRUE(labels_brief({{"kyv.a", "1"}}).empty());
}

// The real binary (here with the simulator as incusd); stdout and stderr apart.
using kyv_test::KyvRun;
using kyv_test::run_kyv;

struct Binary : ::testing::Test {
  kyv_test::Sim sim;
  std::string env() const { return "INCUS_SOCKET=" + sim.socket().string(); }
  KyvRun kyv(const std::string& args) const { return run_kyv(env(), args); }
};

TEST_F(Binary, VolumeCommands) {
  KyvRun first = kyv("volume create data -c size=1GiB");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "data (pool default): created\n");
  KyvRun again = kyv("volume create data");
  EXPECT_EQ(again.err, "data (pool default): already exists\n");
  KyvRun quiet = kyv("-q volume create data");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");

  KyvRun bad_pool = kyv("volume create other --pool nosuchpool");
  EXPECT_EQ(bad_pool.status, 1);
  EXPECT_EQ(bad_pool.err.rfind("kyv: ", 0), 0u) << bad_pool.err;
  EXPECT_TRUE(sim.requests("POST", "/1.0/storage-pools/nosuchpool").empty());
  KyvRun bad_kv = kyv("volume create other --config novalue");
  EXPECT_EQ(bad_kv.status, 1) << bad_kv.err;

  sim.add_instance("web", "default", "Stopped", "container",
                   {{"devices", {{"data", {{"type", "disk"}, {"pool", "default"}, {"source", "data"}, {"path", "/d"}}}}}});
  sim.add_instance("api", "default", "Stopped", "container",
                   {{"devices", {{"data", {{"type", "disk"}, {"pool", "default"}, {"source", "data"}, {"path", "/d"}}}}}});
  KyvRun ls = kyv("volume ls");
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "NAME  POOL     USED BY\ndata  default  2\n");
  KyvRun ls_json = kyv("volume ls --pool default --json");
  auto list = json::parse(ls_json.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["used_by"].size(), 2u);

  KyvRun a = kyv("volume inspect data");
  KyvRun b = kyv("volume inspect data --json");
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(nlohmann::ordered_json::parse(a.out).begin().key(), "name");  // declared order, not sorted
  KyvRun missing = kyv("volume inspect nope");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "kyv: volume nope in pool default not found\n");

  KyvRun used = kyv("volume rm data");
  EXPECT_EQ(used.status, 1) << used.err;
  EXPECT_EQ(kyv("volume inspect data").status, 0);

  sim.create_project("kyv-acme");
  KyvRun org = kyv("--org acme volume ls --json");
  EXPECT_EQ(org.status, 0) << org.err;
  EXPECT_EQ(json::parse(org.out), json::array());
  bool asked = false;
  for (const auto& r : sim.requests("GET", "/1.0/storage-pools/default/volumes/custom")) {
    asked = asked || r["path"].get<std::string>().find("project=kyv-acme") != std::string::npos;
  }
  EXPECT_TRUE(asked) << sim.log().dump();
}

TEST_F(Binary, MachineIsForMacOs) {
  for (const char* args : {"machine init", "machine status --json", "machine ssh dev -- ls"}) {
    KyvRun r = kyv(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err.rfind("kyv: kyv machine is for macOS, where incus cannot run natively; on Linux, install incus "
                          "on the host (https://",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(kyv("machine init --cpus many").status, 2);
  EXPECT_TRUE(sim.log().empty());
}

TEST_F(Binary, PruneNeedsACriterion) {
  KyvRun r = kyv("prune --label src");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kyv: prune needs a criterion: --missing-path\n");
  EXPECT_TRUE(sim.log().empty());
  KyvRun none = kyv("prune --label src --missing-path");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "nothing to prune\n");

  kyv_test::TempDir gone_parent;
  std::string gone = (gone_parent.path() / "gone").string();
  for (const char* n : {"a", "b"}) {
    sim.add_instance(n, "default", "Stopped", "container", {{"config", {{"user.src", gone}}}});
  }
  KyvRun dry = kyv("prune --label src --missing-path");
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(dry.out.ends_with("dry run; re-run with -y to delete (2 sandbox(es))\n")) << dry.out;
  KyvRun json_quiet = kyv("prune --label src --missing-path --json -q");
  EXPECT_EQ(json_quiet.err, "");
  EXPECT_EQ(json::parse(json_quiet.out).size(), 2u);
}

TEST(BinaryDaemon, IngressThroughTheLocalDaemon) {
  kyv_test::TempDir dir;
  auto socket = dir.path() / "serve.sock";
  std::string body =
      R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"enabled":true,"conflicts":[{"stack":"s","service":"w","host":"h","reason":"r"}]}}})";
  kyv_test::LocalServer daemon(socket, [&](int fd) {
    kyv_test::read_http_request(fd);
    kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
  });
  std::string env = "KYV_SERVE_SOCKET=" + socket.string();
  KyvRun text = run_kyv(env, "ingress");
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "edge: caddy ? down (http -, https -, ca -)\nURL  STACK  SERVICE  STATE  CERT  UPSTREAMS\n");
  EXPECT_EQ(text.err, "conflict: s/w h: r\n");
  KyvRun js = run_kyv(env, "ingress --json");
  EXPECT_EQ(js.status, 0);
  EXPECT_EQ(js.err, "");
  EXPECT_EQ(json::parse(js.out)["enabled"], true);

  KyvRun none = run_kyv("env -u KYV_URL KYV_SERVE_SOCKET=" + (dir.path() / "none.sock").string(), "ingress");
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.ends_with("; start it with `kyv serve`, or install it with `kyv serve install`\n")) << none.err;
}

}  // namespace
}  // namespace kyv

namespace kyv {
namespace {

std::string status_of(const kyv_test::Sim& sim, const std::string& name) {
  return sim.get("/1.0/instances/" + name)["status"].get<std::string>();
}

TEST_F(Binary, EachStopsAtTheFirstFailure) {
  sim.add_instance("a", "default", "Running");
  sim.add_instance("c", "default", "Running");
  KyvRun r = kyv("stop a b c");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("kyv: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("b"), std::string::npos) << r.err;
  EXPECT_EQ(status_of(sim, "a"), "Stopped");
  EXPECT_EQ(status_of(sim, "c"), "Running");
  for (const char* cmd : {"start", "stop", "restart", "rm"}) {
    KyvRun none = kyv(cmd);
    EXPECT_EQ(none.status, 0) << cmd << none.err;
  }
}

TEST_F(Binary, RestartStopsCleanlyWithinThirtySeconds) {
  sim.add_instance("web", "default", "Running");
  sim.clear_log();
  KyvRun r = kyv("restart web");
  EXPECT_EQ(r.status, 0) << r.err;
  auto puts = sim.requests("PUT", "/1.0/instances/web/state");
  ASSERT_GE(puts.size(), 2u) << sim.log().dump();
  auto stop = puts[0]["body"].is_string() ? nlohmann::json::parse(puts[0]["body"].get<std::string>()) : puts[0]["body"];
  EXPECT_EQ(stop["action"], "stop");
  EXPECT_EQ(stop["force"], false);
  EXPECT_EQ(stop["timeout"], 30);
  EXPECT_EQ(status_of(sim, "web"), "Running");
}

TEST_F(Binary, RemoveAndItsHiddenNames) {
  for (const char* n : {"a", "b", "c"}) sim.add_instance(n);
  EXPECT_EQ(kyv("rm a").status, 0);
  EXPECT_EQ(kyv("remove b").status, 0);
  EXPECT_EQ(kyv("delete c").status, 0);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/c").status, 404);
  sim.add_instance("up", "default", "Running");
  EXPECT_EQ(kyv("rm up").status, 1);
  EXPECT_EQ(kyv("rm -f up").status, 0);
}

TEST_F(Binary, ListHidesTheSystemsLabelsAndMasksSecrets) {
  sim.add_instance("web", "default", "Running", "container",
                   {{"config",
                     {{"user.app", "shop"},
                      {"user.kyv.project", "x"},
                      {"environment.DB_PASSWORD", "hunter2"},
                      {"user.kyv.secret-keys", "environment.DB_PASSWORD"}}}});
  sim.add_instance("db", "default", "Stopped", "virtual-machine", {{"config", {{"user.kyv.project", "x"}}}});
  KyvRun r = kyv("ls");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME  STATUS   TYPE             LABELS\n"
            "db    STOPPED  virtual-machine\n"
            "web   RUNNING  container        app=shop\n");
  KyvRun filtered = kyv("list -l app=shop --json");
  EXPECT_EQ(filtered.status, 0) << filtered.err;
  auto j = nlohmann::json::parse(filtered.out);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["name"], "web");
  EXPECT_EQ(filtered.out.find("hunter2"), std::string::npos) << filtered.out;
  EXPECT_EQ(j[0]["config"]["environment.DB_PASSWORD"], "(secret)");

  KyvRun yaml = kyv("inspect web");
  EXPECT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_EQ(yaml.out.rfind("name: web\n", 0), 0u) << yaml.out;
  EXPECT_EQ(yaml.out.find("hunter2"), std::string::npos) << yaml.out;
  KyvRun js = kyv("inspect web --json");
  EXPECT_EQ(js.out.find("hunter2"), std::string::npos) << js.out;
  KyvRun missing = kyv("inspect nope");
  EXPECT_EQ(missing.status, 1);
}

TEST_F(Binary, InspectTakesAComposeServiceName) {
  sim.add_instance("shop-web");
  sim.add_instance("web");
  kyv_test::TempDir dir;
  std::ofstream(dir.path() / "kyv.yaml")
      << "name: shop\nservices:\n  web:\n    image: images:debian/12\n    container_name: shop-web\n";
  auto in = [&](const std::filesystem::path& cwd, const std::string& args) {
    return run_kyv("cd " + cwd.string() + " && " + env(), args);
  };
  KyvRun with = in(dir.path(), "inspect web --json");
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(nlohmann::json::parse(with.out)["name"], "shop-web");
  kyv_test::TempDir empty;
  KyvRun without = in(empty.path(), "inspect web --json");
  EXPECT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(nlohmann::json::parse(without.out)["name"], "web");
  KyvRun other = in(dir.path(), "-f " + (dir.path() / "kyv.yaml").string() + " inspect shop-web --json");
  EXPECT_EQ(nlohmann::json::parse(other.out)["name"], "shop-web");
}

}  // namespace
}  // namespace kyv

namespace kyv {
namespace {

TEST_F(Binary, PsOfTheComposeProjectOrOfRunningSandboxes) {
  kyv_test::TempDir empty;
  auto in = [&](const std::filesystem::path& cwd, const std::string& args) {
    return run_kyv("cd " + cwd.string() + " && " + env(), args);
  };
  KyvRun none = in(empty.path(), "ps");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "SERVICE  NAME  STATUS\n");
  EXPECT_EQ(in(empty.path(), "ps --json").out, "[]\n");
  EXPECT_EQ(in(empty.path(), "ps web").err, "kyv: no compose file; `kyv ps` without one lists running sandboxes\n");

  sim.add_instance("loose", "default", "Running");
  sim.add_instance("idle", "default", "Stopped");
  EXPECT_EQ(in(empty.path(), "ps").out, "SERVICE  NAME   STATUS\n-        loose  RUNNING\n");

  kyv_test::TempDir dir;
  std::ofstream(dir.path() / "kyv.yaml") << "name: shop\nservices:\n"
                                             "  web:\n    image: images:debian/12\n    container_name: shop-web\n"
                                             "    depends_on: [db]\n"
                                             "  db:\n    image: images:debian/12\n    container_name: shop-db\n";
  sim.add_instance("shop-db", "default", "Stopped");
  KyvRun table = in(dir.path(), "ps web db");
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "SERVICE  NAME      STATUS\n"
            "db       shop-db   STOPPED\n"
            "web      shop-web  MISSING\n");
  auto j = nlohmann::json::parse(in(dir.path(), "ps --json").out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1], (nlohmann::json{{"service", "web"}, {"name", "shop-web"}, {"status", "missing"}}));
  EXPECT_EQ(in(dir.path(), "ps nope").status, 1);
}

TEST_F(Binary, PortsAndDevices) {
  // Stopped, so the proxy binds no host port: only the devices are read.
  sim.add_instance("web", "default", "Stopped", "container",
                   {{"devices",
                     {{"http", {{"type", "proxy"}, {"listen", "tcp:127.0.0.1:8080"}, {"connect", "tcp:127.0.0.1:80"}}},
                      {"data", {{"type", "disk"}, {"path", "/d"}, {"source", "/tmp"}}},
                      {"nic", {{"type", "nic"}}}}}});
  EXPECT_EQ(kyv("port get web http").out, "tcp:127.0.0.1:8080\n");
  EXPECT_EQ(kyv("port get web http connect").out, "tcp:127.0.0.1:80\n");
  EXPECT_EQ(kyv("port get web http nat").err, "kyv: property nat of web/http not found\n");
  EXPECT_EQ(kyv("port get web data").err, "kyv: proxy device data on web not found\n");
  EXPECT_EQ(nlohmann::json::parse(kyv("port get web http --json").out)["type"], "proxy");
  EXPECT_EQ(kyv("port ls web").out,
            "DEVICE  BIND  LISTEN              CONNECT\n"
            "http          tcp:127.0.0.1:8080  tcp:127.0.0.1:80\n");
  EXPECT_EQ(kyv("device ls web").out,
            "DEVICE  TYPE   PROPERTIES\n"
            "data    disk   path=/d source=/tmp\n"
            "http    proxy  connect=tcp:127.0.0.1:80 listen=tcp:127.0.0.1:8080\n"
            "nic     nic\n");
  sim.add_instance("odd", "default", "Stopped", "container", {{"devices", {{"x", {{"path", "/x"}}}}}});
  EXPECT_EQ(kyv("device ls odd").out, "DEVICE  TYPE  PROPERTIES\nx             path=/x\n");
  KyvRun rm = kyv("port rm web nothere data");
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.err, "web: no device nothere\n");
  EXPECT_EQ(kyv("-q device rm web nothere").err, "");
  EXPECT_EQ(kyv("device rm web").status, 0);
  EXPECT_EQ(kyv("device rm nope").status, 1);
  auto left = nlohmann::json::parse(kyv("device ls web --json").out);
  EXPECT_FALSE(left.contains("data"));
  EXPECT_TRUE(left.contains("http"));
  sim.add_instance("bare");
  EXPECT_EQ(kyv("port ls bare --json").out, "{}\n");
}

}  // namespace
}  // namespace kyv

namespace kyv {
namespace {

TEST_F(Binary, ExecRunsInTheSandboxAndEndsWithItsStatus) {
  sim.add_instance("web", "default", "Running");
  KyvRun out = kyv("exec web -- sh -c 'echo hi; exit 3' < /dev/null");
  EXPECT_EQ(out.status, 3) << out.err;
  EXPECT_EQ(out.out, "hi\n");
  // The command line after the target is the command's, options included.
  KyvRun words = kyv("exec web echo -n -e x < /dev/null");
  EXPECT_EQ(words.status, 0) << words.err;
  EXPECT_EQ(words.out, "x");
  KyvRun env_last = kyv("exec -e A=1 -e A=2 web -- sh -c 'echo $A' < /dev/null");
  EXPECT_EQ(env_last.out, "2\n") << env_last.err;
  KyvRun piped = run_kyv("echo data |" + env(), "exec web -- cat");
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err, "kyv: stdin is not forwarded without -i (pass -i to feed it, -n to drop it quietly)\n");
  KyvRun fed = run_kyv("echo data |" + env(), "exec -i web -- cat");
  EXPECT_EQ(fed.out, "data\n") << fed.err;
  KyvRun quiet = run_kyv("echo data |" + env(), "exec -n web -- cat");
  EXPECT_EQ(quiet.err, "");
  // No command at all is the grammar's refusal, before incusd is asked.
  KyvRun none = kyv("exec web < /dev/null");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("ARGV"), std::string::npos) << none.err;
  EXPECT_EQ(kyv("exec web -- < /dev/null").status, 2);
  KyvRun bad_env = kyv("exec -e NOEQUALS web -- true < /dev/null");
  EXPECT_EQ(bad_env.status, 1);
  EXPECT_EQ(bad_env.err, "kyv: expected KEY=VALUE, got \"NOEQUALS\"\n");
  KyvRun missing = kyv("exec nope -- true < /dev/null");
  EXPECT_EQ(missing.status, 1);
}

// kyv widens the pipes it reads its input from and writes its output to,
// never narrowing one already wider: with the default 64 KiB the two sides
// of each pipe wake each other every 64 KiB.
TEST_F(Binary, ExecWidensItsOwnPipes) {
  sim.add_instance("web", "default", "Running");
  struct Case {
    const char* name;
    int out_before;
    int in_after, out_after;
  } cases[] = {{"default pipes", 0, 256 << 10, 256 << 10}, {"a wider output pipe kept", 1 << 20, 256 << 10, 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    if (c.out_before) {
      ASSERT_EQ(::fcntl(out[0], F_SETPIPE_SZ, c.out_before), c.out_before);
    }
    ASSERT_EQ(::write(in[1], "data", 4), 4);
    ::close(in[1]);
    // Through /proc the command's shell opens these same pipes.
    const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/";
    KyvRun r = kyv("exec -i web -- cat < " + self + std::to_string(in[0]) + " > " + self + std::to_string(out[1]));
    EXPECT_EQ(r.status, 0) << r.err;
    char got[8] = {};
    EXPECT_EQ(::read(out[0], got, sizeof got), 4);
    EXPECT_EQ(std::string(got), "data");
    EXPECT_EQ(::fcntl(in[0], F_GETPIPE_SZ), c.in_after);
    EXPECT_EQ(::fcntl(out[0], F_GETPIPE_SZ), c.out_after);
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
  }
}

TEST_F(Binary, ExecTargetsOfAComposeProject) {
  sim.add_instance("shop-web", "default", "Running");
  sim.add_instance("loose", "default", "Running");
  kyv_test::TempDir dir;
  std::ofstream(dir.path() / "kyv.yaml") << "name: shop\nservices:\n"
                                             "  web:\n    image: images:debian/12\n    container_name: shop-web\n"
                                             "    exec:\n      env:\n        WHO: service\n";
  auto in = [&](const std::string& args) { return run_kyv("cd " + dir.path().string() + " && " + env(), args + " < /dev/null"); };
  EXPECT_EQ(in("exec web -- sh -c 'echo $WHO'").out, "service\n");
  EXPECT_EQ(in("exec shop-web -- sh -c 'echo $WHO'").out, "service\n");
  EXPECT_EQ(in("exec -e WHO=me web -- sh -c 'echo $WHO'").out, "me\n");
  KyvRun loose = in("exec loose -- echo ok");
  EXPECT_EQ(loose.status, 0) << loose.err;
  KyvRun named = in("exec -f kyv.yaml loose -- echo ok");
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err.rfind("kyv: no sandbox \"loose\" in ", 0), 0u) << named.err;
}

}  // namespace
}  // namespace kyv

namespace kyv {
namespace {

TEST_F(Binary, AnInvalidOrgStopsBeforeIncusd) {
  for (const char* args : {"--org Acme ls", "ls --org abcdefghijabcdefghijabcdefghijab", "--org system volume ls",
                           "--org Acme --project other stop web"}) {
    KyvRun r = kyv(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err.rfind("kyv: ", 0), 0u) << r.err;
  }
  EXPECT_TRUE(sim.log().empty()) << sim.log().dump();
  sim.create_project("kyv-acme");
  sim.add_instance("web", "kyv-acme");
  sim.clear_log();
  KyvRun before = kyv("--org acme ls --json");
  KyvRun after = kyv("ls --org acme --json");
  EXPECT_EQ(before.out, after.out);
  EXPECT_EQ(nlohmann::json::parse(before.out).size(), 1u);
  KyvRun other = run_kyv(env() + " KYV_ORG=acme", "ls --json --project default");
  EXPECT_EQ(nlohmann::json::parse(other.out).size(), 0u) << other.err;
}

}  // namespace
}  // namespace kyv

namespace kyv {
namespace {

TEST_F(Binary, StopDeadlineAndForce) {
  struct Case {
    const char* args;
    bool force;
    int timeout;
  };
  const Case cases[] = {
      {"stop web", false, 30},
      {"stop -t 2m web", false, 120},
      {"stop --timeout=5 web", false, 5},
  };
  for (const auto& c : cases) {
    sim.add_instance("web", "default", "Running");
    sim.clear_log();
    KyvRun r = kyv(c.args);
    EXPECT_EQ(r.status, 0) << c.args << r.err;
    auto puts = sim.requests("PUT", "/1.0/instances/web/state");
    ASSERT_FALSE(puts.empty()) << c.args;
    auto body = puts[0]["body"].is_string() ? nlohmann::json::parse(puts[0]["body"].get<std::string>()) : puts[0]["body"];
    EXPECT_EQ(body["action"], "stop") << c.args;
    EXPECT_EQ(body["timeout"], c.timeout) << c.args;
    ASSERT_EQ(kyv("rm -f web").status, 0);
  }
  sim.add_instance("web", "default", "Running");
  sim.clear_log();
  EXPECT_EQ(kyv("stop -f web").status, 0);
  auto puts = sim.requests("PUT", "/1.0/instances/web/state");
  ASSERT_FALSE(puts.empty());
  auto body = puts[0]["body"].is_string() ? nlohmann::json::parse(puts[0]["body"].get<std::string>()) : puts[0]["body"];
  EXPECT_EQ(body["force"], true);
}

}  // namespace
}  // namespace kyv
