// The running ingress: the applier thread and the real caddy (or the admin
// stand-in where the requests caddy gets must be counted), with the
// controller's side recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_core/fd.h"
#include "kyv_core/ingress/applier.h"
#include "kyv_core/ingress/manager.h"
#include "kyv_core/rpc.h"
#include "kyv_core/stack/controller/controller.h"
#include "manager_fixture.h"
#include "pebble.h"
#include "support/cloudflare_mock.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/release_mirror.h"
#include "support/scoped_env.h"

namespace kyv_core::ingress {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyv_test::eventually;
using testing::def_of;
using testing::entry;
using testing::http_status;
using testing::org_with;

const fs::path kCaddy = "/usr/bin/caddy";

// Base64 of a small JSON object, in the shape the tunnel test files as an org's tunnel token.
std::string rpc_token() { return rpc::b64_encode(R"({"a":"acct","t":"tun1","s":"x"})"); }

// Runs a whole Manager with its threads against fake org settings, a recording link and captured
// output lines. Options, org records and before_start have to be set before start(), which hands
// them over. After that a test makes a change, calls settle() and looks at the status, the events
// or a real HTTP answer.
class IngressLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kCaddy)) GTEST_SKIP() << "caddy is not installed (scripts/install-deps)";
  }
  void TearDown() override {
    // m is null when the test was skipped or ended before start(). Otherwise the threads are
    // stopped here, while orgs, lines and link, which they use, still exist.
    if (m) m->shutdown();
  }
  std::shared_ptr<Manager> start(IngressConfig c = {}, std::optional<fs::path> bin = kCaddy) {
    // The plain HTTP listener is filled in only when the test named no listener of its own. An
    // unset CA becomes the internal one, so no outside CA is asked for certificates.
    if (!c.http && !c.https) c.http = net::SocketAddr{*net::parse_ip("127.0.0.1"), static_cast<std::uint16_t>(http_port)};
    if (c.ca == Ca{}) c.ca = Ca::internal();
    c.caddy_bin = bin;
    options.read_org = orgs.reader();
    options.print = lines.sink();
    m = Manager::create(std::move(c), {}, nullptr, root.path(), options);
    // Runs between creation and linking, so that definitions given here are already known to the
    // first pass.
    if (before_start) before_start(*m);
    m->start_linked(link);
    // Until caddy answers, a load is only kept for the supervisor to post.
    EXPECT_TRUE(eventually([&] { return m->edge()->status().running; }, 60s)) << m->edge()->status().to_json();
    // Returning only after a finished pass gives the tests a fixed starting point for counting
    // events, loads and reads.
    settle();
    return m;
  }
  // Until a pass that began after every wake-up so far has finished.
  void settle() {
    // The generation has to be read after the caller's changes. A number taken earlier might
    // already be applied, and the wait would end before those changes took effect.
    auto g = m->snapshot().generation;
    ASSERT_TRUE(m->wait_applied(g, 60s)) << "no pass finished";
  }
  // The answer's status; a listener caddy is still opening is waited for.
  int get(const std::string& host, std::string* body = nullptr) {
    int status = 0;
    // Only status 0, meaning no answer, is retried. A 503 is returned at once, so a caller that
    // expects new routes must call settle() first or it may see the old answer.
    eventually([&] { return (status = http_status(static_cast<std::uint16_t>(http_port), host, "/", body)) != 0; },
               10s);
    EXPECT_NE(status, 0) << m->status(std::nullopt).dump(1) << nlohmann::json(lines.all).dump(1);
    return status;
  }

  kyv_test::TempDir root;
  int http_port = kyv_test::free_port();
  testing::Orgs orgs;
  testing::Lines lines;
  std::shared_ptr<testing::FakeLink> link = std::make_shared<testing::FakeLink>();
  ManagerOptions options;
  std::function<void(Manager&)> before_start;
  std::shared_ptr<Manager> m;
};

// An upstream that answers "hello", each answer held until released.
struct Replica {
  explicit Replica(bool hold = false) : held(hold) {}
  void release() {
    {
      // The flag changes under the lock so that a handler between its test of held and its wait
      // cannot miss the wake-up.
      std::lock_guard lk(mu);
      held = false;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool held;
  // Declared after the mutex, the condition variable and the flag: they are ready before a handler
  // can run, and the server is destroyed before them.
  kyv_test::LocalServer server{[this](int fd) {
    kyv_test::read_http_request(fd);
    {
      std::unique_lock lk(mu);
      // Once released, later requests pass straight through, because the predicate is tested
      // before waiting.
      cv.wait(lk, [&] { return !held; });
    }
    kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  }};
  std::uint16_t port() const { return server.port(); }
};

TEST_F(IngressLive, ServesTheReplicasInRotationAnd503WithoutThem) {
  Replica replica;
  orgs.set("acme", org_with({"example.com"}));
  start();
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("shop.example.com", replica.port())}}})});
  settle();
  std::string body;
  // The route exists as soon as the stack is defined, but its rotation is still empty, so caddy
  // answers 503 itself. That is a normal state, which is why the status below shows no error.
  EXPECT_EQ(get("shop.example.com", &body), 503);
  auto status = m->status(std::nullopt);
  EXPECT_EQ(status["routes"][0]["domain"]["state"], "no-replicas");
  EXPECT_EQ(status["caddy"]["running"], true);
  EXPECT_TRUE(status["error"].is_null());

  m->rotation("acme/shop", "web", {*net::parse_ip("127.0.0.1")});
  settle();
  EXPECT_EQ(get("shop.example.com", &body), 200);
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(m->status(std::nullopt)["routes"][0]["domain"]["state"], "serving");
  // The argument limits the status to the named orgs. beta owns nothing, so acme's route must not
  // appear.
  EXPECT_EQ(m->status(std::vector<std::string>{"beta"})["routes"].size(), 0u);

  m->rotation("acme/shop", "web", {});
  settle();
  EXPECT_EQ(get("shop.example.com"), 503);
}

TEST_F(IngressLive, ABraceNamedServiceIsShownLiterally) {
  orgs.set("acme", org_with({}));
  start();
  // caddy expands placeholders of the form {env.NAME} in response texts. The service name ends up
  // in the 503 body, so it has to be escaped when the document is rendered.
  m->stacks_changed({def_of("acme", "shop", {{"{env.HOME}", {entry("shop.example.com", 8080)}}})});
  settle();
  std::string body;
  EXPECT_EQ(get("shop.example.com", &body), 503);
  EXPECT_NE(body.find("{env.HOME}"), std::string::npos) << body;
  // An expanded placeholder would show the value of HOME in the body, so its absence is checked as
  // well as the literal name.
  EXPECT_EQ(body.find(getenv("HOME") ? getenv("HOME") : "/root"), std::string::npos) << body;
}

TEST_F(IngressLive, AConflictIsReportedOnceWhileItLasts) {
  orgs.set("acme", org_with({"example.com"}));
  orgs.set("beta", org_with({"example.com"}));
  start();
  auto beta = def_of("beta", "store", {{"web", {entry("shop.example.com")}}});
  auto acme = def_of("acme", "shop", {{"web", {entry("shop.example.com")}}});
  auto acme_off = def_of("acme", "shop", {{"web", {}}});
  // beta is applied alone first and so holds the host. When acme asks for it later it loses, even
  // though it comes first in the next list.
  m->stacks_changed({beta});
  settle();
  m->stacks_changed({acme, beta});
  settle();
  // A further pass over the same definitions meets the same conflict and must not report it again.
  m->kick();
  settle();
  const testing::Event conflict{std::nullopt, "warn", "acme/shop", "web",
                                "domain conflict: shop.example.com is already served by another org"};
  EXPECT_EQ(link->events(), std::vector<testing::Event>{conflict});
  EXPECT_EQ(lines.starting("kyv serve: acme/shop/web: ").size(), 1u);
  EXPECT_EQ(m->status(std::nullopt)["conflicts"][0]["reason"], "shop.example.com is already served by another org");
  // Gone for a pass and back: reported again.
  m->stacks_changed({acme_off, beta});
  // This pass runs without the conflict, which clears the memory of having reported it. Without
  // the settle() the two changes could merge into one pass and no second event would come.
  settle();
  m->stacks_changed({acme, beta});
  settle();
  EXPECT_EQ(link->events(), (std::vector<testing::Event>{conflict, conflict}));
}

TEST_F(IngressLive, RefusalsAreReportedAsEvents) {
  orgs.set("acme", org_with({"example.com"}));
  orgs.fail("beta", 1);
  start();
  // One stack has a host outside its org's domains next to a good one, and only the bad host is
  // refused. The other stack's org cannot be read, so its whole service is refused.
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("shop.example.org"), entry("ok.example.com")}}}),
                     def_of("beta", "b", {{"api", {entry("b.example.com")}}})});
  settle();
  m->kick();
  settle();
  EXPECT_EQ(link->events(),
            (std::vector<testing::Event>{
                {std::nullopt, "warn", "acme/shop", "web",
                 "domain refused: shop.example.org is outside org acme's domains (example.com)"},
                {std::nullopt, "warn", "beta/b", "api", "domain refused: org settings: org beta not found"},
            }));
  auto refused = m->status(std::nullopt)["refused"];
  // beta has no record on the second read either: the same refusal, not reported again.
  ASSERT_EQ(refused.size(), 2u) << refused;
  EXPECT_EQ(refused[1]["stack"], "beta/b");
  // The refusal concerns the org and not a single host, so the host is empty.
  EXPECT_EQ(refused[1]["host"], "");
}

TEST_F(IngressLive, ThreeWakeupsDuringAPassGiveOneMorePass) {
  // With no caching each pass reads the org record, which makes the read count a pass count. The
  // ten minute interval keeps timed passes out of it.
  options.org_cache_ttl = 0ms;
  options.pass_interval = 10min;
  orgs.set("acme", org_with({}));
  orgs.hold(true);
  before_start = [&](Manager& mg) { mg.stacks_changed({def_of("acme", "shop", {{"web", {entry("a.example.com")}}})}); };
  // start() does not return until a pass has finished, and the first pass is held in its org read,
  // so the kicks and the release must come from another thread.
  std::thread t([&] {
    ASSERT_TRUE(orgs.wait_held_read());
    m->kick();
    m->kick();
    m->kick();
    orgs.hold(false);
  });
  start();
  t.join();
  settle();
  // One read belongs to the held pass and one to the pass after it: the three kicks merged into a
  // single wake-up.
  EXPECT_EQ(orgs.reads("acme"), 2);
}

// A pass held past the stop's bound: the stop names the applier, still
// stops caddy, and keeps the thread, which a later stop joins once the pass
// has ended.
TEST_F(IngressLive, AStopNamesAnApplierThatOverstaysItsBound) {
  options.org_cache_ttl = 0ms;
  orgs.set("acme", org_with({}));
  start();
  // Held only after start(), which itself needs a finished pass. The change below then triggers a
  // pass that gets stuck in its org read.
  orgs.hold(true);
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("a.example.com")}}})});
  ASSERT_TRUE(orgs.wait_held_read());
  // Taken before the stop, because the process id is needed afterwards to see that the process is
  // gone.
  const auto pid = m->edge()->status().pid;
  ASSERT_TRUE(pid);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(m->shutdown(20ms));
  // The edge's supervisor may take longer than that too, and is named then.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("kyv serve: thread kyv-ingress did not stop within 20ms\n")) << err;
  // caddy itself is stopped and reaped.
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1);
  // The pass has to be let go before the second stop, which would otherwise wait its full 30 s and
  // return false again.
  orgs.hold(false);
  EXPECT_TRUE(m->shutdown(30s));
  EXPECT_FALSE(m->edge()->status().running);
}

TEST_F(IngressLive, ARefusedDocumentIsPrintedOnceAndKeptAsTheError) {
  options.org_cache_ttl = 0ms;
  orgs.set("acme", org_with({}));
  start();
  // Port 1 on a foreign address cannot be bound: caddy refuses the load.
  auto bad = def_of("acme", "shop", {{"web", {entry("a.example.com")}}});
  m->stacks_changed({bad});
  settle();
  ASSERT_TRUE(m->status(std::nullopt)["error"].is_null()) << m->status(std::nullopt);
  // A second org on the tunnel with a bridge address this host lacks.
  OrgIngress tunnel = org_with({});
  tunnel.tunnel = true;
  tunnel.subnet = "192.0.2.1/24";
  orgs.set("beta", tunnel);
  m->stacks_changed({bad, def_of("beta", "t", {{"web", {entry("t.example.com")}}})});
  settle();
  // The second pass fails in the same way, yet the count below stays at one line, because a
  // repeated error is not printed again.
  m->kick();
  settle();
  auto error = m->status(std::nullopt)["error"];
  ASSERT_TRUE(error.is_string());
  EXPECT_NE(error.get<std::string>().find("caddy refused the config"), std::string::npos) << error;
  EXPECT_EQ(lines.starting("kyv serve: ingress: ").size(), 1u);
  // The edge keeps serving the last document it took.
  EXPECT_EQ(get("a.example.com"), 503);
  // Without the tunnel the document loads again. That clears the error and also lets the next
  // failure be printed, which brings the count from 1 to 2.
  orgs.set("beta", org_with({}));
  m->stacks_changed({bad});
  settle();
  EXPECT_TRUE(m->status(std::nullopt)["error"].is_null());
  // After a good pass the same failure is printed again.
  orgs.set("beta", tunnel);
  m->stacks_changed({bad, def_of("beta", "t", {{"web", {entry("t.example.com")}}})});
  settle();
  EXPECT_EQ(lines.starting("kyv serve: ingress: ").size(), 2u);
}

TEST_F(IngressLive, WithoutWakeupsAPassRunsEveryInterval) {
  // The short interval drives the passes, and uncached org reads make each of them countable.
  options.pass_interval = 200ms;
  options.org_cache_ttl = 0ms;
  orgs.set("acme", org_with({}));
  before_start = [&](Manager& mg) { mg.stacks_changed({def_of("acme", "shop", {{"web", {entry("a.example.com")}}})}); };
  start();
  const auto g = m->snapshot().generation;
  EXPECT_TRUE(eventually([&] { return orgs.reads("acme") >= 4; }, 30s));
  // Timed passes leave the generation alone; it stands for wake-ups, so settle() does not depend
  // on the timer.
  EXPECT_EQ(m->snapshot().generation, g);
}

TEST_F(IngressLive, AnUnchangedPassLoadsNothing) {
  const fs::path standin = kyv_test::source_dir() / "tests/kyv_core/ingress/fixtures/caddy_standin.py";
  orgs.set("acme", org_with({}));
  start({}, standin);
  auto loads = [&] {
    std::ifstream in(root.path() / "ingress" / "requests");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.starts_with("POST /load ");
    return n;
  };
  // The loads made during start() are a baseline, so the checks below hold however many there
  // were.
  int first = loads();
  m->kick();
  settle();
  m->rotation("acme/shop", "web", {*net::parse_ip("10.0.0.5")});  // nothing served yet: no wake
  m->kick();
  settle();
  EXPECT_EQ(loads(), first);
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("a.example.com")}}})});
  settle();
  // One change of definitions costs exactly one load, which also shows that the counter works and
  // the equality above is no accident.
  EXPECT_EQ(loads(), first + 1);
}

TEST_F(IngressLive, DrainWaitsForTheRequestsInFlight) {
  Replica replica(true);
  orgs.set("acme", org_with({}));
  start();
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("shop.example.com", replica.port())}}})});
  m->rotation("acme/shop", "web", {*net::parse_ip("127.0.0.1")});
  settle();
  auto edge = m->edge();
  auto in_flight = [&] {
    // Asks caddy for its own count of open requests per upstream, keyed by address and port.
    for (const auto& [address, n] : edge->upstreams()) {
      if (address == fmt::format("127.0.0.1:{}", replica.port()) && n > 0) return true;
    }
    return false;
  };
  auto request = std::async(std::launch::async, [&] { return get("shop.example.com"); });
  // The drain must not begin before caddy counts the request, or it could find nothing in flight
  // and return at once.
  ASSERT_TRUE(eventually(in_flight, 30s));

  // Out of rotation, then drained: it waits while the request runs.
  m->rotation("acme/shop", "web", {});
  auto drained = std::async(std::launch::async, [&] {
    m->drain("acme/shop", "web", *net::parse_ip("127.0.0.1"), 30s);
  });
  // A timeout is the wanted result: the replica is already out of rotation, but its one request is
  // still held.
  EXPECT_EQ(drained.wait_for(500ms), std::future_status::timeout);
  replica.release();
  EXPECT_EQ(request.get(), 200);
  EXPECT_EQ(drained.wait_for(20s), std::future_status::ready);
}

// Without --caddy-bin the edge is the release the manager downloads, once
// the release's checksum file vouches for it, and it serves.
TEST_F(IngressLive, WithoutACaddyBinTheCheckedDownloadServes) {
  kyv_test::ReleaseMirror mirror{kyv_test::ReleaseMirror::Loopback{}};
  fs::create_directories(root.path() / "pack");
  // The installed caddy is packed under the name of the release the manager asks for, so no
  // outside download is needed and the binary can really serve.
  fs::copy_file(kCaddy, root.path() / "pack/caddy");
  const auto packed = kyv_test::run_command(
      fmt::format("tar -czf {0}/caddy.tar.gz -C {0}/pack caddy && sha512sum {0}/caddy.tar.gz", root.path().string()));
  ASSERT_EQ(packed.status, 0) << packed.out;
  std::ifstream in(root.path() / "caddy.tar.gz", std::ios::binary);
  mirror.put("/v2.11.6/caddy_2.11.6_linux_amd64.tar.gz", std::string(std::istreambuf_iterator<char>(in), {}));
  // sha512sum prints the hash, then the path. The part before the first space is kept and joined
  // to the release's own file name, which is the name the manager looks up.
  mirror.put("/v2.11.6/caddy_2.11.6_checksums.txt",
             packed.out.substr(0, packed.out.find(' ')) + "  caddy_2.11.6_linux_amd64.tar.gz\n");
  // The mirror serves TLS from its own CA, so the download is given a root store built from that
  // CA.
  auto roots = net::RootStore::from_pem(mirror.ca_pem());
  ASSERT_TRUE(roots) << roots.error();
  options.release = caddy::ReleaseSource{mirror.base(), "amd64", "", net::tls_with_roots(*roots)};

  Replica replica(false);
  orgs.set("acme", org_with({"example.com"}));
  start({}, std::nullopt);
  // The installed file carries the version in its name.
  EXPECT_TRUE(fs::exists(root.path() / "ingress" / "bin" / "caddy-2.11.6"));
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("shop.example.com", replica.port())}}})});
  m->rotation("acme/shop", "web", {*net::parse_ip("127.0.0.1")});
  settle();
  EXPECT_EQ(get("shop.example.com"), 200);
}

// A replica on a loopback address of its own and a given port, whose
// answers take 30 ms; it stops accepting once drained.
class SlowReplica {
 public:
  SlowReplica(const char* ip, std::uint16_t port) {
    listener_ = kyv_core::fd::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // A failed bind or listen is kept as a flag, not raised, so that a test can skip on a host
    // without these loopback addresses.
    ok_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_.get(), 64) == 0;
    if (ok_) thread_ = std::thread([this] { loop(); });
  }
  ~SlowReplica() { stop(); }
  bool ok() const { return ok_; }
  // Stopped as a replica is: the requests it is still answering are cut.
  void stop() {
    // The test stops the old replica itself and the destructor calls stop() again; the exchange
    // turns the second call into a no-op.
    if (stopped_.exchange(true)) return;
    ::shutdown(listener_.get(), SHUT_RDWR);
    // The accept thread is joined first. From then on conns_ can no longer grow, so the loop at
    // the end may walk it without a lock.
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lk(mu_);
      // The descriptors are only shut down here, which cuts the exchange; closing them stays with
      // the connection threads that own them.
      for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
  }

 private:
  void loop() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // A connection that was accepted while the stop began is dropped without an answer and gets
      // no thread.
      if (stopped_) {
        ::close(fd);
        return;
      }
      {
        std::lock_guard lk(mu_);
        // Entered before its thread starts, so that a stop at any later moment finds the
        // descriptor.
        active_.insert(fd);
      }
      conns_.emplace_back([this, fd] {
        kyv_test::read_http_request(fd);
        std::this_thread::sleep_for(30ms);  // the replica's own work time
        if (!stopped_) {
          kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        }
        // The erase and the close happen under one lock. stop() therefore cannot shut down a
        // number that has been closed and given to another connection.
        std::lock_guard lk(mu_);
        active_.erase(fd);
        ::close(fd);
      });
    }
  }
  kyv_core::fd::UniqueFd listener_;
  bool ok_ = false;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::set<int> active_;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

TEST_F(IngressLive, AReplacementDrainsWithoutAFailedRequest) {
  const auto port = static_cast<std::uint16_t>(kyv_test::free_port());
  auto old_replica = std::make_unique<SlowReplica>("127.0.0.2", port);
  // Both replicas use one port, since the service entry names a single port for all of its
  // addresses. They can share it because their loopback addresses differ.
  SlowReplica new_replica("127.0.0.3", port);
  if (!old_replica->ok() || !new_replica.ok()) GTEST_SKIP() << "no 127.0.0.2 and 127.0.0.3 here";
  orgs.set("acme", org_with({}));
  start();
  const auto a = *net::parse_ip("127.0.0.2");
  const auto b = *net::parse_ip("127.0.0.3");
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("shop.example.com", port)}}})});
  m->rotation("acme/shop", "web", {a});
  settle();
  ASSERT_EQ(get("shop.example.com"), 200);

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    // Four clients send requests without a pause through the whole replacement, so a gap in
    // service would show up as a status other than 200.
    clients.emplace_back([&] {
      while (!stop) {
        int st = http_status(static_cast<std::uint16_t>(http_port), "shop.example.com");
        (st == 200 ? ok : failed)++;
      }
    });
  }
  // Waits until traffic is really flowing before anything is replaced.
  ASSERT_TRUE(eventually([&] { return ok.load() > 20; }, 30s));
  // As the controller replaces a replica: the new one joins, the old one
  // leaves the rotation, is drained, then stopped.
  m->rotation("acme/shop", "web", {a, b});
  // The new replica has to be live in caddy before the old one leaves, or there could be a moment
  // without an upstream.
  settle();
  m->rotation("acme/shop", "web", {b});
  // No settle() stands between the two calls: drain() comes right after the change of rotation and
  // has to cover the pass that drops the old address as well as the requests still running.
  m->drain("acme/shop", "web", a, 10s);
  old_replica->stop();
  const int after = ok.load();
  // More than 20 further answers after the old replica has stopped show that the new one carries
  // the traffic alone.
  EXPECT_TRUE(eventually([&] { return ok.load() > after + 20; }, 30s));
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0) << ok.load() << " answered";
}

TEST_F(IngressLive, DrainGivesUpAtTheLimit) {
  Replica replica(true);
  orgs.set("acme", org_with({}));
  start();
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("shop.example.com", replica.port())}}})});
  m->rotation("acme/shop", "web", {*net::parse_ip("127.0.0.1")});
  settle();
  auto request = std::async(std::launch::async, [&] { return get("shop.example.com"); });
  ASSERT_TRUE(eventually([&] {
    for (const auto& [address, n] : m->edge()->upstreams()) {
      if (n > 0) return true;
    }
    return false;
  }));
  auto t0 = std::chrono::steady_clock::now();
  // The upstream never answers within this second, so only the limit can end the drain. The lower
  // bound shows that it waited the full time, and the upper one leaves room for a slow machine.
  m->drain("acme/shop", "web", *net::parse_ip("127.0.0.1"), 1s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  // Another replica's address is not waited for.
  t0 = std::chrono::steady_clock::now();
  m->drain("acme/shop", "web", *net::parse_ip("127.0.0.10"), 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The held answer is let go before the request's result is taken, since get() would otherwise
  // block on it.
  replica.release();
  EXPECT_EQ(request.get(), 200);
}

TEST_F(IngressLive, TunnelOrgsAreKeptInStepWithTheProvider) {
  kyv_test::CloudflareMock mock;
  mock.control({{"zones", {{"example.com", "z1"}}}});
  // The mock provider listens on a local address, which the API client has to be allowed to call.
  options.api_options.allow_private = true;
  options.org_cache_ttl = 0ms;
  IngressConfig c;
  c.cloudflare_api = mock.base();
  c.tunnel_port = static_cast<std::uint16_t>(kyv_test::free_port());
  OrgIngress acme = org_with({"example.com"});
  acme.tunnel = true;
  acme.subnet = "127.0.0.1/8";
  orgs.set("acme", acme);
  link->set_secret("acme", "cloudflare-tunnel-token", rpc_token());
  // With the API token filed next to the tunnel token the manager keeps the provider's records
  // itself, which the status shows as api_managed.
  link->set_secret("acme", "cloudflare-api-token", "api-token");
  start(c);
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("shop.example.com")}}})});
  settle();
  auto t = m->status(std::nullopt)["tunnels"][0];
  EXPECT_EQ(t["org"], "acme");
  EXPECT_EQ(t["origin"], fmt::format("http://127.0.0.1:{}", c.tunnel_port));
  EXPECT_EQ(t["stack"], true);
  EXPECT_EQ(t["api_managed"], true);
  EXPECT_FALSE(t.contains("error")) << t;
  EXPECT_EQ(t["last_sync"]["created"], nlohmann::json::array({"shop.example.com"}));
  EXPECT_TRUE(link->definition("acme/kyv-tunnel"));
  EXPECT_EQ(m->status(std::nullopt)["routes"][0]["domain"]["provider"], "cloudflare-tunnel");
  // The tunnel listener routes by host like the public ones.
  EXPECT_EQ(http_status(c.tunnel_port, "shop.example.com"), 503) << m->status(std::nullopt).dump(1) << nlohmann::json(lines.all).dump(1);

  // Nothing changed within 601 s: no provider call.
  auto calls = mock.requests().size();
  m->kick();
  settle();
  EXPECT_EQ(mock.requests().size(), calls);

  // A failed org read does not make the org leave.
  orgs.fail("acme", 1);
  m->kick();
  settle();
  // The tunnel entry is still listed after the failed read but now carries the error, and the
  // connector stack has not been removed.
  t = m->status(std::nullopt)["tunnels"][0];
  EXPECT_EQ(t["org"], "acme");
  EXPECT_NE(t.value("error", "").find("org settings: "), std::string::npos) << t;
  EXPECT_TRUE(link->removed.empty());

  // Leaving the provider removes the connector, not the provider's records.
  acme.tunnel = false;
  orgs.set("acme", acme);
  m->kick();
  settle();
  EXPECT_EQ(m->status(std::nullopt)["tunnels"].size(), 0u);
  EXPECT_EQ(link->removed, std::vector<std::string>{"acme/kyv-tunnel"});
  // The record made for shop.example.com is still there, so traffic settings at the provider
  // outlive the local connector.
  EXPECT_EQ(mock.state()["records"].size(), 1u);
}

TEST_F(IngressLive, CertificateEventsAreReportedOncePerChange) {
  orgs.set("acme", org_with({}));
  start();  // the internal CA, filed as "local"
  // Two stacks share one host, told apart by path, so a certificate event for that host concerns
  // both of them.
  m->stacks_changed({def_of("acme", "shop", {{"web", {entry("a.example.com")}}}),
                     def_of("acme", "blog", {{"web", {entry("a.example.com", 8080, false, "/blog")}}})});
  settle();
  // Of these seven events three are reported, each to both stacks, which makes six entries. The
  // repeated success and the repeated failure change nothing, and the one from another issuer does
  // not belong to the configured CA. The unserved host has no stack to tell, but its state is
  // still kept.
  m->cert_event(caddy::log::Issued{"a.example.com", "local"});
  m->cert_event(caddy::log::Issued{"a.example.com", "local"});
  m->cert_event(caddy::log::Issued{"a.example.com", "acme-v02.api.letsencrypt.org-directory"});
  m->cert_event(caddy::log::Issued{"unserved.example.com", ""});
  m->cert_event(caddy::log::Failed{"a.example.com", "rate limited"});
  m->cert_event(caddy::log::Failed{"a.example.com", "rate limited"});
  m->cert_event(caddy::log::Failed{"a.example.com", "timeout"});
  const std::string ok = "certificate issued for a.example.com (local)";
  const std::string rate = "certificate for a.example.com failed: rate limited";
  const std::string timeout = "certificate for a.example.com failed: timeout";
  // Within one change acme/blog comes before acme/shop, although it was defined second.
  EXPECT_EQ(link->events(), (std::vector<testing::Event>{
                                {"cert.issued", "info", "acme/blog", "web", ok},
                                {"cert.issued", "info", "acme/shop", "web", ok},
                                {"cert.failed", "warn", "acme/blog", "web", rate},
                                {"cert.failed", "warn", "acme/shop", "web", rate},
                                {"cert.failed", "warn", "acme/blog", "web", timeout},
                                {"cert.failed", "warn", "acme/shop", "web", timeout},
                            }));
  EXPECT_EQ(lines.starting("kyv serve: acme/shop: certificate").size(), 3u);
  EXPECT_TRUE(m->snapshot().certs.contains("unserved.example.com"));
}

TEST_F(IngressLive, TheDrainHoldIsADocumentCaddyTakes) {
  orgs.set("acme", org_with({}));
  start();
  const fs::path file = root.path() / "held.json";
  // One address of each family, because an IPv6 address needs brackets before its port in caddy's
  // dial syntax.
  std::vector<net::SocketAddr> held{{*net::parse_ip("10.0.0.5"), 8080}, {*net::parse_ip("fd00::5"), 8080}};
  caddy::Served s;
  s.route.org = "acme";
  s.route.stack = "shop";
  s.route.service = "web";
  s.route.host = "a.example.com";
  s.route.port = 8080;
  s.route.tls = false;
  auto doc = applier::hold_upstreams(caddy::render(m->params(), {s}, {}), held);
  std::ofstream(file) << doc.dump();
  // caddy validate loads and sets up the config without serving it, so a wrong module or field
  // gives a nonzero exit status.
  auto r = kyv_test::run_command(fmt::format("{} validate --config {} 2>&1", kCaddy.string(), file.string()));
  EXPECT_EQ(r.status, 0) << r.out;
  // With nothing to hold the document comes back unchanged, so an idle drain list does not make a
  // document look new.
  EXPECT_EQ(applier::hold_upstreams(caddy::render(m->params(), {s}, {}), {}), caddy::render(m->params(), {s}, {}));
}

TEST_F(IngressLive, PebbleIssuesTheCertificateOfAServedHost) {
  if (!fs::exists("/usr/bin/pebble")) GTEST_SKIP() << "pebble is not installed (scripts/install-deps)";
  kyv_test::TempDir acme;
  ASSERT_EQ(kyv_test::pebble_tls(acme.path()), "");
  kyv_test::Pebble pebble(acme.path(), "valid", true);
  ASSERT_TRUE(eventually([&] { return pebble.ready(); }, 30s));
  kyv_test::ScopedEnv env;
  // Has to be set before start(): caddy inherits the environment and needs pebble's certificate as
  // a trusted root to reach the ACME directory over HTTPS.
  env.set("SSL_CERT_FILE", (acme.path() / "cert.pem").string());

  Replica replica;
  const auto https_port = static_cast<std::uint16_t>(kyv_test::free_port());
  IngressConfig c;
  // start() fills in a listener only when both are missing, so the HTTP one is named here next to
  // the HTTPS one.
  c.http = net::SocketAddr{*net::parse_ip("127.0.0.1"), static_cast<std::uint16_t>(http_port)};
  c.https = net::SocketAddr{*net::parse_ip("127.0.0.1"), https_port};
  c.ca = Ca::acme(pebble.directory());
  orgs.set("acme", org_with({}));
  start(c);
  // One host, two services of one stack: one event each, in service order.
  m->stacks_changed({def_of("acme", "shop",
                            {{"web", {entry("ok.kyv.test", replica.port(), true)}},
                             {"api", {entry("ok.kyv.test", replica.port(), true, "/api")}}})});
  m->rotation("acme/shop", "web", {*net::parse_ip("127.0.0.1")});
  m->rotation("acme/shop", "api", {*net::parse_ip("127.0.0.1")});
  settle();
  auto issued = [&] {
    std::vector<testing::Event> out;
    // Other kinds of event may arrive as well, so only the issued ones are compared.
    for (const auto& e : link->events()) {
      if (e.kind == "cert.issued") out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return issued().size() >= 2; }, 90s)) << nlohmann::json(lines.all).dump(1);
  // Debian's caddy names no issuer in its line; the pinned release does.
  std::string message = issued()[0].message;
  EXPECT_TRUE(message == "certificate issued for ok.kyv.test ()" ||
              message == fmt::format("certificate issued for ok.kyv.test ({})", c.ca.issuer_key()))
      << message;
  // One certificate covers the host, so both services get the same text; api comes before web
  // although web was defined first.
  EXPECT_EQ(issued(), (std::vector<testing::Event>{{"cert.issued", "info", "acme/shop", "api", message},
                                                   {"cert.issued", "info", "acme/shop", "web", message}}));
  EXPECT_EQ(m->status(std::nullopt)["routes"][0]["domain"]["cert"], "issued");
  // Served over HTTPS with pebble's certificate.
  auto r = kyv_test::run_command(fmt::format(
      "curl -sk --resolve ok.kyv.test:{0}:127.0.0.1 -w ' %{{http_code}}' https://ok.kyv.test:{0}/ 2>&1; "
      "echo | openssl s_client -connect 127.0.0.1:{0} -servername ok.kyv.test 2>/dev/null | grep -i issuer",
      https_port));
  // curl prints the body and then a space and the status code, hence "hello 200". It runs with -k
  // because pebble's root is not among its trusted ones, so the issuer is checked separately
  // through openssl.
  EXPECT_NE(r.out.find("hello 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Pebble"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kyv_core::ingress
