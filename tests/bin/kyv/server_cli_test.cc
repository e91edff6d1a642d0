// `kyv server` and `kyv org` on the fleet as a user runs them: the real
// binary against a scripted stand-in daemon for the answers a real fleet
// will not give, and against `kyv serve` with an agent on the simulator.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_daemon/serve_support.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/servers.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::shell_quote;
using kyv_test::KyvRun;
using kyv_test::TempDir;
using Json = nlohmann::json;

// A stand-in daemon on a unix socket: each tools/call gets the next
// scripted answer for its tool (the last one again once the script runs
// out) and is recorded. An answer {"isError": true, ...} is sent as the
// call's failed result.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  ~ScriptedDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fs::remove(path_);
  }
  void script(const std::string& tool, std::vector<Json> answers) {
    std::lock_guard l(mu_);
    script_[tool] = {std::move(answers), 0};
  }
  // Each call's tool and arguments, in order; forgotten once read.
  std::vector<std::pair<std::string, Json>> take_calls() {
    std::lock_guard l(mu_);
    return std::exchange(calls_, {});
  }
  static Json failure(const std::string& code, const std::string& message) {
    return {{"isError", true}, {"structuredContent", {{"code", code}, {"message", message}}}};
  }

 private:
  void serve(int c) {
    std::string got;
    char buf[4096];
    std::size_t body_at = std::string::npos;
    std::size_t len = 0;
    while (body_at == std::string::npos || got.size() < body_at + len) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;  // a readiness probe connects and goes
      got.append(buf, static_cast<std::size_t>(n));
      if (body_at == std::string::npos) {
        auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_at = end + 4;
        auto cl = got.find("ontent-Length: ");
        if (cl == std::string::npos) cl = got.find("ontent-length: ");
        len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 15));
      }
    }
    Json request = kyv_core::json_parse::parse(got.substr(body_at, len));
    const std::string tool = request["params"]["name"];
    Json answer = Json::object();
    {
      std::lock_guard l(mu_);
      calls_.emplace_back(tool, request["params"].value("arguments", Json::object()));
      auto it = script_.find(tool);
      if (it != script_.end() && !it->second.first.empty()) {
        auto& [answers, next] = it->second;
        answer = answers[std::min(next++, answers.size() - 1)];
      }
    }
    Json result = answer.is_object() && answer.contains("isError") ? answer : Json{{"structuredContent", answer}};
    std::string body = Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}}.dump();
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(c, resp.data(), resp.size());
  }

  fs::path path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::vector<Json>, std::size_t>> script_;
  std::vector<std::pair<std::string, Json>> calls_;
};

using Calls = std::vector<std::pair<std::string, Json>>;

class ServerStandIn : public ::testing::Test {
 protected:
  // kyv run in the test's directory against the stand-in and the simulator.
  KyvRun kyv(const std::string& args) {
    return kyv_test::run_kyv(
        "cd " + shell_quote(dir_.path().string()) + " && env -u KYV_ORG -u KYV_URL -u KYV_TOKEN INCUS_SOCKET=" +
            shell_quote(sim_.socket().string()) + " KYV_SERVE_SOCKET=" + shell_quote(sock().string()) +
            " KYV_SERVE_STATE_DIR=" + shell_quote((dir_.path() / "state").string()),
        args + " </dev/null");
  }
  fs::path sock() const { return dir_.path() / "serve.sock"; }

  kyv_test::Sim sim_;
  TempDir dir_;
  ScriptedDaemon daemon_{sock()};
};

const Json kStepsDone = Json::parse(R"([{"title":"Check the box over SSH","state":"done"},
  {"title":"Install incus and kyv","state":"done"},{"title":"Wait for the agent's heartbeat","state":"done"}])");

TEST_F(ServerStandIn, AddFollowsTheBootstrapToItsSummaryLine) {
  std::ofstream(dir_.path() / "k") << "key";
  const Json running = {{"state", "running"},
                        {"steps", Json::parse(R"([{"title":"Check the box over SSH","state":"running"},
                          {"title":"Install incus and kyv","state":"pending"}])")},
                        {"log", {"ssh root@box: ok", "\x1b[1mbold\x1b[0m"}},
                        {"log_start", 0}};
  const Json done = {{"state", "done"},
                     {"steps", kStepsDone},
                     {"log", {"installing", "heartbeat seen"}},
                     {"log_start", 2},
                     {"result",
                      {{"name", "s1"},
                       {"address", "192.0.2.9"},
                       {"port", 7443},
                       {"kyv_version", "1.8.0"},
                       {"health", {{"heartbeat", {{"incus", "6.0"}}}}}}}};
  daemon_.script("server_add", {{{"ok", true}}});
  daemon_.script("server_provision_get", {running, done});
  auto r = kyv("server add s1 --ssh root@box --key ./k --self-binary --allow-from 10.0.0.0/8 --address 192.0.2.9");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "s1 at 192.0.2.9:7443 (kyv 1.8.0, incus 6.0)\n");
  // The log is copied as the run wrote it; step titles are the daemon's text.
  EXPECT_EQ(r.err,
            "bootstrapping s1 (a few minutes on a fresh box)\n"
            "==> Check the box over SSH\n"
            "    ssh root@box: ok\n"
            "    \x1b[1mbold\x1b[0m\n"
            "==> Install incus and kyv\n"
            "==> Wait for the agent's heartbeat\n"
            "    installing\n"
            "    heartbeat seen\n");
  const Calls calls = daemon_.take_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::pair<std::string, Json>{"server_add",
                                                    {{"name", "s1"},
                                                     {"ssh", "root@box"},
                                                     {"ssh_port", 22},
                                                     {"key", fs::canonical(dir_.path() / "k").string()},
                                                     {"agent_port", 7443},
                                                     {"allow_from", {"10.0.0.0/8"}},
                                                     {"public_ingress", false},
                                                     {"address", "192.0.2.9"},
                                                     {"self_binary", true},
                                                     {"wait", false}}}));
  EXPECT_EQ(calls[1], (std::pair<std::string, Json>{"server_provision_get", {{"name", "s1"}}}));
  EXPECT_EQ(calls[2], calls[1]);

  // A run that failed without saying why; then a refusal before any run.
  daemon_.script("server_provision_get", {{{"state", "failed"}, {"steps", kStepsDone}}});
  r = kyv("server add s1 --ssh root@box --key ./k");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("kyv: add server s1 failed: failed (every step is idempotent: run the same command "
                              "again to retry)\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  daemon_.take_calls();
  daemon_.script("server_add", {ScriptedDaemon::failure("invalid_argument", "pass exactly one of key or ssh_key")});
  r = kyv("server add s1 --ssh root@box --key ./missing-key");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bootstrapping s1 (a few minutes on a fresh box)\nkyv: pass exactly one of key or ssh_key\n");
  const Calls refused = daemon_.take_calls();
  ASSERT_EQ(refused.size(), 1u);
  // A key that does not resolve goes as typed: the daemon says what is wrong.
  EXPECT_EQ(refused[0].second["key"], "./missing-key");
}

TEST_F(ServerStandIn, ListingShowingRemovingRotatingAndUpgrading) {
  daemon_.script(
      "server_list",
      {Json::parse(R"({"servers":[
        {"name":"s1","kind":"ssh","address":"192.0.2.9","port":7443,"orgs":["a","b"],
         "health":{"state":"up","heartbeat":{"kyv":"1.8.0","incus":"6.0",
           "host":{"cpu_pct":12.6,"cpus":4,"mem_used":8589934592,"mem_total":17179869184}}},
         "version":{"skew":true}},
        {"name":"vm-acme","kind":"vm","address":"10.1.0.2","port":7443,"orgs":[],
         "health":{"state":"up","heartbeat":{"kyv":"1.8.0","host":{"cpu_pct":3,"cpus":2,"mem_used":2.5,"mem_total":4294967296}}},
         "version":{"skew":false}}],
       "provisions":[{"name":"s2"}],"dedicated_vm":{"supported":true},"suggested_allow_from":["203.0.113.1"]})"),
       Json::object()});
  auto r = kyv("server ls");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "SERVER   KIND          ADDRESS         STATE  KYV              CPU       MEMORY        ORGS\n"
            "s1       ssh           192.0.2.9:7443  up     1.8.0 (differs)  13% of 4  8.0/16.0 GiB  a,b\n"
            "vm-acme  dedicated vm  10.1.0.2:7443   up     1.8.0            3% of 2   -             -\n");
  EXPECT_EQ(r.err, "");
  // The second answer has no servers at all.
  r = kyv("server ls --json");
  EXPECT_EQ(r.out, "null\n");
  EXPECT_EQ(daemon_.take_calls(), (Calls{{"server_list", Json::object()}, {"server_list", Json::object()}}));

  daemon_.script("server_show", {{{"name", "s1"}, {"fingerprint", "ab:cd"}, {"orgs", {"a"}}}});
  auto plain = kyv("server show s1");
  auto json = kyv("server show s1 --json");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, json.out);
  EXPECT_EQ(Json::parse(plain.out)["fingerprint"], "ab:cd");

  daemon_.script("server_remove", {{{"ok", true}, {"removed", "s1"}, {"note", "deleted VM vm-acme in project kyv-fleet"}},
                                   {{"ok", true}, {"removed", "s1"}}});
  r = kyv("server rm s1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "note: deleted VM vm-acme in project kyv-fleet\n");
  r = kyv("server remove s1");
  EXPECT_EQ(r.out + r.err, "");

  daemon_.script("server_rotate_cert", {{{"name", "other"}, {"fingerprint", "12:34"}}});
  r = kyv("server rotate-cert s1");
  EXPECT_EQ(r.out, "s1: certificate 12:34\n");

  const std::string upgrading =
      "upgrading (a minute or two per server; calls for its orgs fail while its agent restarts)\n";
  daemon_.script("server_upgrade",
                 {Json::parse(R"({"servers":[
                    {"name":"s1","upgraded":true,"from":{"kyv":"1.8.0","build":"0123456789abcdef0123"},
                     "to":{"kyv":"1.9.0","build":"fedcba9876543210"}},
                    {"name":"s2","upgraded":false,"error":"the agent did not answer with the new build; the box put the old one back"},
                    {"name":"s3","upgraded":false,"note":"already runs this build"}],"failed":1})"),
                  {{"name", "s1"}, {"upgraded", false}, {"note", "already runs this build"}}});
  r = kyv("server upgrade --all");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "s1: kyv 1.8.0 (0123456789ab) -> kyv 1.9.0 (fedcba987654)\ns3: already runs this build\n");
  EXPECT_EQ(r.err, upgrading +
                       "s2: failed: the agent did not answer with the new build; the box put the old one back\n");
  r = kyv("server upgrade s1 --kyv-version 1.9.0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "s1: already runs this build\n");
  EXPECT_EQ(r.err, upgrading);

  // No server call names an org.
  for (const auto& [tool, args] : daemon_.take_calls()) EXPECT_FALSE(args.contains("org")) << tool << args;
  EXPECT_EQ(kyv("--org acme server rm s1").status, 0);
  EXPECT_EQ(daemon_.take_calls(), (Calls{{"server_remove", {{"name", "s1"}}}}));
}

TEST_F(ServerStandIn, OrgsOnAnotherServerOrInADedicatedVmGoThroughTheDaemon) {
  const Json created = {{"name", "acme"}, {"server", "s1"}, {"placement", "s1"}, {"project", "kyv-acme"},
                        {"network", "kyvbr-acme"}, {"subnet", "10.20.0.1/24"}};
  daemon_.script("org_create", {created});
  auto r = kyv("org create acme --server s1 --cpus 4 --memory 8GiB --allow-egress none --allow-udp 203.0.113.7:3478");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "acme on server s1 (project kyv-acme, network kyvbr-acme 10.20.0.1/24)\n");
  EXPECT_EQ(daemon_.take_calls(), (Calls{{"org_create",
                                          {{"org", "acme"},
                                           {"placement", {{"server", "s1"}}},
                                           {"cpus", 4},
                                           {"memory", "8GiB"},
                                           {"egress", Json::array()},
                                           {"udp", {"203.0.113.7:3478"}}}}}));

  // Settings an org elsewhere cannot take from here: refused, nothing sent.
  for (const char* extra : {"--bind-root /tmp", "--allow-domain example.com", "--ingress caddy",
                            "--cloudflare-account a1", "--cloudflare-zone z1"}) {
    for (const char* where : {"--server s1", "--vm"}) {
      r = kyv(fmt::format("org create acme {} {}", where, extra));
      EXPECT_EQ(r.status, 1) << extra;
      EXPECT_EQ(r.err,
                "kyv: --server, --vm: bind roots, domains and the ingress provider of an org on a server are not set "
                "from here yet\n")
          << extra;
    }
  }
  EXPECT_EQ(daemon_.take_calls(), Calls{});

  Json in_vm = created;
  in_vm["server"] = "vm-beta";
  in_vm["name"] = "beta";
  daemon_.script("org_create", {{{"ok", true}}});
  daemon_.script("server_provision_get",
                 {{{"state", "running"}, {"steps", {{{"title", "Make the VM"}, {"state", "running"}}}}},
                  {{"state", "done"}, {"steps", {{{"title", "Make the VM"}, {"state", "done"}}}}, {"result", in_vm}}});
  r = kyv("org create beta --vm --vm-cpus 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "making a dedicated VM for beta (vm-beta; a few minutes the first time)\n==> Make the VM\n");
  EXPECT_EQ(r.out, "beta on server vm-beta (project kyv-acme, network kyvbr-acme 10.20.0.1/24)\n");
  EXPECT_EQ(daemon_.take_calls(),
            (Calls{{"org_create", {{"org", "beta"}, {"placement", {{"vm", {{"cpus", 2}}}}}, {"wait", false}}},
                   {"server_provision_get", {{"name", "vm-beta"}}},
                   {"server_provision_get", {{"name", "vm-beta"}}}}));
  daemon_.script("server_provision_get", {{{"state", "failed"}, {"error", "no room for 4GiB"}}});
  r = kyv("org create beta --vm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "making a dedicated VM for beta (vm-beta; a few minutes the first time)\n"
            "kyv: add server vm-beta failed: no room for 4GiB (every step is idempotent: run the same command again "
            "to retry)\n");
  EXPECT_EQ(daemon_.take_calls()[0].second["placement"], Json({{"vm", Json::object()}}));

  // An org this host's incusd does not have: the daemon's view of it.
  daemon_.script("org_get", {{{"name", "ghost"}, {"server", "s1"}}, ScriptedDaemon::failure("not_found", "no org ghost")});
  r = kyv("org show ghost");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Json({{"name", "ghost"}, {"server", "s1"}}));
  r = kyv("org show ghost");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("no org ghost"), std::string::npos) << "the local not-found, not the daemon's: " << r.err;

  daemon_.script("org_delete", {{{"ok", true}, {"deleted_vm", "vm-ghost"}, {"notes", {"its backups stay", 3}}}});
  r = kyv("org rm ghost --delete-vm");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "deleted its VM vm-ghost\nnote: its backups stay\nnote: \n");
  const Calls calls = daemon_.take_calls();
  EXPECT_EQ(calls.back(),
            (std::pair<std::string, Json>{"org_delete", {{"org", "ghost"}, {"force", false}, {"delete_vm", true}}}));
}

// The fleet for real: `kyv serve` as the control plane with two recorded
// servers, box1 an agent (`kyv serve --agent`) on the same simulator with
// acme placed on it, box2 a box nobody answers for.
class ServerFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fleet = kyv_server::servers::Servers::open(control_.state());
    port_ = static_cast<std::uint16_t>(kyv_test::free_port());
    const auto [cert, key] = fleet->ca().issue_server("box1", "127.0.0.1");
    const fs::path tls = tls_.path();
    std::ofstream(tls / "ca.crt") << fleet->ca().cert_pem();
    std::ofstream(tls / "tls.crt") << cert;
    std::ofstream(tls / "tls.key") << key;
    kyv_server::servers::ServerRecord r;
    r.name = "box1";
    r.address = "127.0.0.1";
    r.port = port_;
    r.ssh = "root@127.0.0.1";
    r.fingerprint = kyv_server::servers::pki::fingerprint_pem(cert);
    fingerprint_ = r.fingerprint;
    fleet->add_record(r);
    kyv_server::servers::ServerRecord gone;
    gone.name = "box2";
    gone.address = "127.0.0.1";
    gone.port = static_cast<std::uint16_t>(kyv_test::free_port());
    gone.ssh = "root@192.0.2.7";
    gone.ssh_port = 22;
    fleet->add_record(gone);
    ASSERT_TRUE(agent_.start({"--agent", "--agent-listen", fmt::format("127.0.0.1:{}", port_), "--agent-tls",
                              tls.string()},
                             false))
        << agent_.err();
    // Placing an org tells the agent, whose listener is up once a heartbeat answers.
    ASSERT_TRUE(kyv_test::eventually([&] {
      try {
        fleet->client("box1").internal("GET", "/internal/v1/heartbeat", std::nullopt, std::chrono::seconds(5));
        return true;
      } catch (const kyv_core::error::Error&) {
        return false;
      }
    })) << agent_.err();
    fleet->place(kyv_core::org::OrgId::parse("acme"), "box1");
    fleet.reset();
    {
      auto store = kyv_server::auth::AuthStore::open_with(control_.state() / "kyv.db", {});
      auto ops = store->create_user("ops@example.com", "ops", std::nullopt, true);
      admin_token_ = store->create_api_token_scoped(ops.id, std::nullopt, "fleet", std::nullopt, {}).secret;
    }
    ASSERT_TRUE(control_.start()) << control_.err();
  }
  KyvRun kyv(const std::string& args) {
    return kyv_test::run_kyv("env -u KYV_ORG -u KYV_URL -u KYV_TOKEN KYV_SERVE_SOCKET=" +
                                 shell_quote(control_.socket().string()),
                             args + " </dev/null");
  }
  // The same commands from another machine: no local socket, the daemon's
  // URL and a platform admin's token.
  KyvRun remote(const std::string& args) {
    return kyv_test::run_kyv(
        "cd " + shell_quote(tls_.path().string()) + " && env -u KYV_ORG KYV_SERVE_SOCKET=" +
            shell_quote((tls_.path() / "none.sock").string()) +
            fmt::format(" KYV_URL=http://127.0.0.1:{} KYV_TOKEN=", control_.port()) + shell_quote(admin_token_),
        args + " </dev/null");
  }
  static std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  // The row of `kyv server ls` that starts with the name.
  std::string row(const std::string& table, const std::string& name) {
    auto at = table.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    return table.substr(at + 1, table.find('\n', at + 1) - at - 1);
  }

  kyv_test::Sim sim_;
  daemon_test::Serve control_{sim_};
  daemon_test::Serve agent_{sim_};
  TempDir tls_;
  std::uint16_t port_ = 0;
  std::string fingerprint_;
  std::string admin_token_;
};

TEST_F(ServerFleet, ListShowRotateAndRemove) {
  std::string table;
  ASSERT_TRUE(kyv_test::eventually([&] {
    table = kyv("server ls").out;
    // Memory comes with the heartbeat's host figures once the agent took
    // its first sample of the host.
    const std::string box1 = row(table, "box1");
    return box1.find(" up ") != std::string::npos && box1.find(" GiB ") != std::string::npos &&
           box1.find("/0.0 GiB") == std::string::npos &&
           row(table, "box2").find(" unreachable ") != std::string::npos;
  }, std::chrono::seconds(60))) << table << control_.err();
  EXPECT_TRUE(table.starts_with("SERVER  KIND  ADDRESS")) << table;
  const auto box1 = words(row(table, "box1"));
  ASSERT_GE(box1.size(), 8u) << table;
  EXPECT_EQ(std::vector<std::string>(box1.begin(), box1.begin() + 5),
            (std::vector<std::string>{"box1", "ssh", fmt::format("127.0.0.1:{}", port_), "up", "1.8.0"}))
      << "the same build, no skew: " << table;
  EXPECT_EQ(box1.back(), "acme") << table;
  // CPU is a share of the host's CPUs once two samples gave one, else "-".
  EXPECT_TRUE(std::regex_search(row(table, "box1"), std::regex(" (-|[0-9]+% of [0-9]+) +[0-9]+\\.[0-9]/[0-9]+\\.[0-9] GiB ")))
      << table;
  EXPECT_EQ(words(row(table, "box2"))[3], "unreachable") << table;
  EXPECT_EQ(words(row(table, "box2"))[4], "-") << "no heartbeat, no release: " << table;

  // The same rows from afar; the host's figures may have moved meanwhile.
  auto far = remote("server ls");
  EXPECT_EQ(far.status, 0) << far.err;
  EXPECT_EQ(far.out.substr(0, far.out.find('\n')), table.substr(0, table.find('\n')));
  for (const char* name : {"box1", "box2"}) {
    const auto near_words = words(row(table, name));
    const auto far_words = words(row(far.out, name));
    ASSERT_GE(far_words.size(), 5u) << far.out;
    EXPECT_EQ(std::vector<std::string>(far_words.begin(), far_words.begin() + 5),
              std::vector<std::string>(near_words.begin(), near_words.begin() + 5))
        << far.out;
    EXPECT_EQ(far_words.back(), near_words.back()) << far.out;
  }
  // Paths on this machine mean nothing to a daemon elsewhere.
  std::ofstream(tls_.path() / "k") << "key";
  auto pathy = remote("server add box3 --ssh root@192.0.2.8 --key ./k");
  EXPECT_EQ(pathy.status, 1);
  EXPECT_NE(pathy.err.find("key and kyv_binary are paths on the control plane's host: local CLI only (send ssh_key)\n"),
            std::string::npos)
      << pathy.err;

  auto shown = kyv("server show box1");
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The same view either way; a heartbeat may land between the two.
  auto without_health = [](std::string text) {
    Json v = Json::parse(text);
    v.erase("health");
    return v;
  };
  EXPECT_EQ(without_health(shown.out), without_health(kyv("server show box1 --json").out));
  EXPECT_EQ(Json::parse(shown.out)["fingerprint"], fingerprint_);
  auto listed = Json::parse(kyv("server ls --json").out);
  ASSERT_TRUE(listed.is_array()) << listed;
  EXPECT_EQ(listed.size(), 2u);

  auto rotated = kyv("server rotate-cert box1");
  ASSERT_EQ(rotated.status, 0) << rotated.err << control_.err();
  ASSERT_TRUE(rotated.out.starts_with("box1: certificate ")) << rotated.out;
  const std::string fresh = rotated.out.substr(18, rotated.out.size() - 19);
  EXPECT_NE(fresh, fingerprint_);
  EXPECT_EQ(Json::parse(kyv("server show box1").out)["fingerprint"], fresh);
  // The agent serves the new certificate, and the control plane reaches it
  // with it: a second rotation goes over the first one's connection.
  EXPECT_NE(agent_.err().find("now serving certificate " + fresh), std::string::npos) << agent_.err();
  auto again = kyv("server rotate-cert box1");
  ASSERT_EQ(again.status, 0) << again.err << control_.err();
  EXPECT_NE(again.out, rotated.out);

  auto held = kyv("server rm box1");
  EXPECT_EQ(held.status, 1);
  EXPECT_NE(held.err.find("acme"), std::string::npos) << held.err;
  EXPECT_TRUE(held.err.starts_with("kyv: ")) << held.err;
  auto removed = kyv("server rm box2");
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err,
            "note: the agent still runs on root@192.0.2.7: stop it there with `systemctl disable --now "
            "kyv-agent.service`\n");
  EXPECT_EQ(row(kyv("server ls").out, "box2"), "");
  auto unknown = kyv("server show box2");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("kyv: ")) << unknown.err;
}

// Through the org router and the server tools, not a stand-in: the org is
// made on the agent, shown with its placement, holds its server, and goes.
TEST_F(ServerFleet, AnOrgOnTheServerAndAnUpgradeGoThroughTheDaemon) {
  // `kyv org show` and `rm` look in this host's incusd first; here the agent
  // shares the control plane's simulator, so the command is given one of
  // its own, where the org is not, as on a real control plane.
  kyv_test::Sim here;
  auto org_cmd = [&](const std::string& args) {
    return kyv_test::run_kyv("env -u KYV_ORG -u KYV_URL -u KYV_TOKEN INCUS_SOCKET=" + shell_quote(here.socket().string()) +
                                 " KYV_SERVE_SOCKET=" + shell_quote(control_.socket().string()),
                             args + " </dev/null");
  };
  auto made = org_cmd("org create beta --server box1");
  ASSERT_EQ(made.status, 0) << made.err << control_.err() << agent_.err();
  EXPECT_TRUE(made.out.starts_with("beta on server box1 (project kyv-beta, network ")) << made.out;
  EXPECT_EQ(made.err, "") << made.err;

  auto shown = org_cmd("org show beta");
  ASSERT_EQ(shown.status, 0) << shown.err;
  const Json org = Json::parse(shown.out);
  EXPECT_EQ(org["server"], "box1") << shown.out;
  EXPECT_EQ(org["placement"]["kind"], "server") << shown.out;
  EXPECT_EQ(org["placement"]["server"], "box1") << shown.out;

  auto moved = org_cmd("org create beta --server box2");
  EXPECT_EQ(moved.status, 1);
  EXPECT_TRUE(moved.err.starts_with("kyv: ")) << moved.err;

  auto held = kyv("server rm box1");
  EXPECT_EQ(held.status, 1);
  EXPECT_NE(held.err.find("beta"), std::string::npos) << held.err;

  auto gone = org_cmd("org rm beta");
  ASSERT_EQ(gone.status, 0) << gone.err << control_.err();
  EXPECT_EQ(org_cmd("org show beta").status, 1);

  auto same = kyv("server upgrade box1");
  EXPECT_EQ(same.status, 0) << same.err << control_.err();
  EXPECT_EQ(same.out, "box1: already runs this build\n") << same.err;
  auto far = remote("server upgrade box1");
  EXPECT_EQ(far.status, 0) << far.err;
  EXPECT_EQ(far.out, same.out);
}

}  // namespace
