// One caller's calls to a peer that never answers hold only that caller's
// share of the daemon: the calls past it are refused at once, another
// org's caller and the health check are answered meanwhile, the calls end
// as soon as their client goes, and one whose client waits is told which
// limit it ran out of.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_server/auth/store.h"
#include "serve_support.h"

namespace {

using daemon_test::Serve;
using daemon_test::shell_quote;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Accepts every connection, reads and drops what comes and never answers;
// counts the connections its clients still hold open.
class SilentPeer {
 public:
  SilentPeer() {
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentPeer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : stop_) ::close(fd);
  }
  int port() const { return listener_.port; }
  // Waits until exactly `n` connections are open; false at the limit.
  bool wait_open(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_ == n; });
  }
  std::size_t open() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  void run() {
    std::vector<int> conns;
    char buf[16384];
    for (;;) {
      std::vector<pollfd> p{{stop_[0], POLLIN, 0}, {listener_.fd.get(), POLLIN, 0}};
      for (int c : conns) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents) break;
      std::vector<int> kept;
      for (std::size_t i = 2; i < p.size(); ++i) {
        if (p[i].revents && ::recv(p[i].fd, buf, sizeof buf, 0) <= 0) {
          ::close(p[i].fd);
          continue;
        }
        kept.push_back(p[i].fd);
      }
      if (p[1].revents & POLLIN) {
        int c = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) kept.push_back(c);
      }
      conns = std::move(kept);
      std::lock_guard lock(mu_);
      open_ = conns.size();
      cv_.notify_all();
    }
    for (int c : conns) ::close(c);
  }

  kyv_test::LoopbackListener listener_ = kyv_test::listen_loopback(128);
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t open_ = 0;
};

// A curl of its own process, so that the test can take its client away.
struct Client {
  pid_t pid = -1;
  fs::path out;
  bool done = false;
  std::string answer() const {
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

Client spawn_curl(const std::string& url, const std::string& token, const std::string& body, fs::path out) {
  const std::string cmd = fmt::format(
      "exec curl -s -o {} -w '\\n%{{http_code}}' -X POST -H {} -H 'X-Kyv-Csrf: 1' -H 'Content-Type: application/json' "
      "--data-binary {} {} > {}.status",
      shell_quote(out.string()), shell_quote("Authorization: Bearer " + token), shell_quote(body), shell_quote(url),
      shell_quote(out.string()));
  Client c;
  c.out = std::move(out);
  std::vector<std::string> args = {"/bin/sh", "-c", cmd};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(::posix_spawn(&c.pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
  return c;
}

int status_of(const Client& c) {
  std::ifstream in(c.out.string() + ".status");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::atoi(s.c_str() + (s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1));
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CallFairness, OneCallerToASilentPeerHoldsOnlyItsShareAndLetsGoWithItsClient) {
  kyv_test::Sim sim;
  Serve s(sim);
  std::string ada, bob;
  {
    auto store = kyv_server::auth::AuthStore::open_with(s.state() / "kyv.db", {});
    auto acme = kyv_core::org::OrgId::parse("acme"), beta = kyv_core::org::OrgId::parse("beta");
    store->ensure_org(acme);
    store->ensure_org(beta);
    auto a = store->create_user("ada@example.com", "Ada", std::nullopt, false);
    store->set_member(acme, a.id, kyv_server::auth::Role::Admin);
    ada = store->create_api_token_scoped(a.id, acme, "probe", std::nullopt, {}).secret;
    auto b = store->create_user("bob@example.com", "Bob", std::nullopt, false);
    store->set_member(beta, b.id, kyv_server::auth::Role::Member);
    bob = store->create_api_token_scoped(b.id, beta, "b", std::nullopt, {}).secret;
  }
  fs::create_directories(s.state() / "dns");
  ASSERT_TRUE(s.start()) << s.err();
  for (const char* org : {"acme", "beta"}) {
    auto r = s.curl_unix("POST", "/api/v1/tools/org_create", json({{"org", org}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  SilentPeer peer;
  // Made over the socket, so that a loopback endpoint is allowed.
  auto made = s.curl_unix("POST", "/api/v1/tools/backup_destination_create",
                          json{{"org", "acme"},
                               {"name", "silent"},
                               {"endpoint", fmt::format("http://127.0.0.1:{}", peer.port())},
                               {"region", "us-east-1"},
                               {"bucket", "probe"},
                               {"path_style", true},
                               {"access_key", "k"},
                               {"secret_key", "s"}}
                              .dump());
  ASSERT_EQ(made.status, 200) << made.body;

  kyv_test::TempDir dir;
  const std::string url = fmt::format("http://127.0.0.1:{}/orgs/acme/api/v1/tools/backup_destination_test", s.port());
  const std::string body = json{{"name", "silent"}}.dump();
  std::vector<Client> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(spawn_curl(url, ada, body, dir.path() / fmt::format("c{}", i)));

  // Sixteen reach the peer; the rest are refused at once.
  ASSERT_TRUE(peer.wait_open(16, std::chrono::seconds(60))) << peer.open() << " open\n" << s.err().substr(0, 3000);
  std::size_t refused = 0;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (refused < 48 && Clock::now() < until) {
    for (auto& c : clients) {
      int st;
      if (c.done || ::waitpid(c.pid, &st, WNOHANG) != c.pid) continue;
      c.done = true;
      ++refused;
      EXPECT_EQ(status_of(c), 429) << c.answer();
      EXPECT_EQ(json::parse(c.answer(), nullptr, false).value("message", ""), "too many calls in flight for this caller");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(refused, 48u);
  EXPECT_EQ(peer.open(), 16u);

  // Meanwhile another org's caller and the health check are served.
  auto started = Clock::now();
  auto who = s.curl_tcp("POST", "/orgs/beta/api/v1/tools/whoami", {"Authorization: Bearer " + bob, "X-Kyv-Csrf: 1"});
  EXPECT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(s.curl_tcp("GET", "/healthz").status, 200);
  const auto served_in = Clock::now() - started;
  EXPECT_LT(served_in, std::chrono::seconds(2));

  // The clients go: every call ends at its wait, and the peer sees each
  // connection close.
  const auto gone = Clock::now();
  for (auto& c : clients) {
    if (c.done) continue;
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    c.done = true;
  }
  ASSERT_TRUE(peer.wait_open(0, std::chrono::seconds(15))) << peer.open() << " still open";
  const auto ended_in = Clock::now() - gone;
  std::printf("other org served in %lld ms; the calls ended %lld ms after their clients went\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(served_in).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended_in).count()));
  EXPECT_LT(ended_in, std::chrono::seconds(1));
  for (auto limit = Clock::now() + std::chrono::seconds(30);
       count_of(s.err(), "called backup_destination_test: error") < 16 && Clock::now() < limit;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(count_of(s.err(), "the caller went away"), 16u) << s.err().substr(0, 4000);

  // A client that waits is told, at the probe's limit, which limit it was.
  started = Clock::now();
  auto waited = s.curl_tcp("POST", "/orgs/acme/api/v1/tools/backup_destination_test",
                           {"Authorization: Bearer " + ada, "X-Kyv-Csrf: 1"}, body);
  const auto waited_for = Clock::now() - started;
  EXPECT_NE(waited.body.find("no complete answer within 15s"), std::string::npos) << waited.status << " " << waited.body;
  EXPECT_GE(waited_for, std::chrono::seconds(14));
  EXPECT_LT(waited_for, std::chrono::seconds(40));
}

}  // namespace
