// The ingress's pure part of one applier pass: resolving every wanted route
// against the claims, then rendering the edge document, at 100, 1k and 10k
// routes. Half the routes hold claims; a tenth lose their host to another org.
// Then the manager itself: a whole pass (no edge) beside the real caddy's
// /load of the same document, the drain of a replica with requests in
// flight behind the real caddy, and the hooks' latency while the status is
// polled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "kyv_core/fd.h"
#include "kyv_core/ingress/caddy.h"
#include "kyv_core/ingress/caddy/edge.h"
#include "kyv_core/ingress/domain.h"
#include "kyv_core/ingress/manager.h"
#include "kyv_core/stack/def.h"
#include "support/main.h"

namespace {

using kyv_core::ingress::caddy::Params;
using kyv_core::ingress::caddy::Served;
using kyv_core::ingress::domain::Claim;
using kyv_core::ingress::domain::Route;

// The two lists resolve takes. make fills claims only for even indices, so it is half as long as
// routes at the sizes used here.
struct Input {
  std::vector<Route> routes;
  std::vector<Claim> claims;
};

// Builds the same n routes each time, with no randomness, so runs can be compared. Index 9 shows
// the conflict: its route belongs to org9 but asks for h8.example.com, and index 8, being even,
// has already put a claim by org8 on that host.
Input make(std::size_t n) {
  Input in;
  for (std::size_t i = 0; i < n; ++i) {
    Route r;
    // 50 divides 200, so a stack name stays with one org: indices 57 and 257 both give org7 and
    // stack57.
    r.org = fmt::format("org{}", i % 50);
    r.stack = fmt::format("stack{}", i % 200);
    r.service = "web";
    // Every tenth route asks for a host another org already has.
    r.host = i % 10 == 9 ? fmt::format("h{}.example.com", i - 1) : fmt::format("h{}.example.com", i);
    r.path = i % 3 == 0 ? "/" : fmt::format("/p{}", i % 7);
    r.port = 8080;
    // Copies r's strings, so it has to stay ahead of the move on the next line. Odd indices get no
    // claim, and those include the routes that ask for a neighbour's host.
    if (i % 2 == 0) in.claims.push_back({r.host, r.path, r.org, r.stack, r.service, 1000 + i});
    in.routes.push_back(std::move(r));
  }
  return in;
}

// The input is built before the loop, so the timed part is resolve alone, run again and again on
// the same routes and claims.
void BM_Resolve(benchmark::State& state) {
  auto in = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto res = kyv_core::ingress::domain::resolve(in.routes, in.claims, 5000);
    // Marks the result as used, so that the compiler cannot drop the work that made it.
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_Resolve)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Does the work of BM_Resolve and then turns the result into a document; the gap between the two
// rows is the cost of filling served and rendering.
void BM_ResolveAndRender(benchmark::State& state) {
  auto in = make(static_cast<std::size_t>(state.range(0)));
  Params p;
  p.admin_socket = "/run/kyv/admin.sock";
  p.storage = "/var/lib/kyv/ingress/caddy";
  // The optional from parse_ip is dereferenced unchecked because the text is a literal address.
  p.http = kyv_core::net::SocketAddr{*kyv_core::net::parse_ip("0.0.0.0"), 80};
  p.https = kyv_core::net::SocketAddr{*kyv_core::net::parse_ip("0.0.0.0"), 443};
  kyv_core::net::SocketAddr up{*kyv_core::net::parse_ip("10.0.0.5"), 8080};
  for (auto _ : state) {
    auto res = kyv_core::ingress::domain::resolve(in.routes, in.claims, 5000);
    std::vector<Served> served;
    // One allocation up front keeps regrowth of the vector out of the timing.
    served.reserve(res.routes.size());
    // Each route gets the same single upstream, so the document's size follows the number of
    // routes and not the number of replicas.
    for (auto& r : res.routes) served.push_back({r, {up}, std::nullopt});
    auto doc = kyv_core::ingress::caddy::render(p, served, {});
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ResolveAndRender)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

namespace ingress = kyv_core::ingress;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kCaddy = "/usr/bin/caddy";

// Makes a fresh directory and returns its path; the caller has to remove it. There is nothing to
// measure without one, so failure aborts.
fs::path temp_dir() {
  std::string t = (fs::temp_directory_path() / "kyv-ingress-bench-XXXXXX").string();
  // mkdtemp overwrites the trailing X's in place, which is why t is a writable string and holds
  // the real name afterwards.
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

// Lets the kernel choose a loopback port and reads the choice back. The socket closes on return,
// so the caller gets a number and not a reservation.
std::uint16_t free_port() {
  kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroing leaves sin_port at 0, which asks bind for any free port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// n plain-HTTP routes over 200 stacks of 50 orgs, every stack's service in
// rotation at one address.
std::vector<std::shared_ptr<const kyv_core::stack::StackDef>> defs_of(std::size_t n, std::uint16_t port) {
  std::vector<std::shared_ptr<const kyv_core::stack::StackDef>> out;
  // With fewer than 200 routes there is one stack per route, so none is left without a domain. n =
  // 1 gives just org0/stack0 with h0.example.com, the names BM_DrainLatency relies on.
  const std::size_t stacks = std::min<std::size_t>(200, n);
  for (std::size_t s = 0; s < stacks; ++s) {
    auto d = std::make_shared<kyv_core::stack::StackDef>();
    d->name = fmt::format("stack{}", s);
    d->org = kyv_core::org::OrgId::parse(fmt::format("org{}", s % 50));
    auto& domains = d->file.services["web"].domains;
    // Deals the hosts out in strides, each index landing in exactly one stack. For n = 1000,
    // stack3 gets h3, h203, h403, h603 and h803.
    for (std::size_t i = s; i < n; i += stacks) {
      kyv_core::spec::DomainSpec e;
      e.host = fmt::format("h{}.example.com", i);
      e.port = port;
      e.https = false;
      domains.push_back(e);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// A manager with n routes over its own temporary directory. The constructor does not start it: a
// benchmark either calls apply_once itself or calls start_linked.
struct Bench {
  fs::path root = temp_dir();
  std::shared_ptr<ingress::Manager> m;
  explicit Bench(std::size_t n, std::uint16_t http_port, std::uint16_t upstream_port = 8080) {
    ingress::IngressConfig c;
    c.http = kyv_core::net::SocketAddr{*kyv_core::net::parse_ip("127.0.0.1"), http_port};
    c.ca = ingress::Ca::internal();
    c.caddy_bin = kCaddy;
    ingress::ManagerOptions o;
    // Answers from memory for whichever org is asked about, with the parent domain of the hosts
    // defs_of makes.
    o.read_org = [](const kyv_core::client::Client&, const std::string&) {
      ingress::OrgIngress s;
      s.domains = {"example.com"};
      return s;
    };
    o.print = [](std::string_view) {};
    m = ingress::Manager::create(c, {}, nullptr, root, o);
    auto defs = defs_of(n, upstream_port);
    // Reads the names out of defs, so it must run before defs is moved into the manager below.
    for (const auto& d : defs) m->rotation(d->qualified(), "web", {*kyv_core::net::parse_ip("127.0.0.1")});
    m->stacks_changed(std::move(defs));
  }
  ~Bench() {
    // The manager is shut down and released before its directory is deleted, so it does not lose
    // its files while still at work.
    if (m) m->shutdown();
    m.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ApplierPass(benchmark::State& state) {
  Bench b(static_cast<std::size_t>(state.range(0)), free_port());
  std::optional<nlohmann::json> last;
  b.m->apply_once(last);  // claims made and saved once
  for (auto _ : state) b.m->apply_once(last);
  // Reports how many routes were really served, so a row can be checked against the size it asked
  // for.
  state.counters["routes"] = static_cast<double>(b.m->snapshot().served.size());
}
BENCHMARK(BM_ApplierPass)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CaddyLoad(benchmark::State& state) {
  if (!fs::exists(kCaddy)) {
    state.SkipWithError("caddy is not installed");
    return;
  }
  Bench b(static_cast<std::size_t>(state.range(0)), free_port());
  std::optional<nlohmann::json> none;
  // Nothing has started the manager, so this one pass is what fills the snapshot the document is
  // rendered from.
  b.m->apply_once(none);
  auto served = b.m->snapshot().served;
  nlohmann::json doc = ingress::caddy::render(b.m->params(), served, {});
  // caddy skips a document equal to the running one: alternate two.
  served.pop_back();
  nlohmann::json other = ingress::caddy::render(b.m->params(), served, {});
  auto edge = ingress::caddy::Edge::start(kCaddy, b.root / "ingress", b.m->admin_socket(), doc, nullptr,
                                          {&kyv_core::clock::system(), 20s, 15s, [](std::string_view) {}, std::nullopt});
  while (!edge->status().running) std::this_thread::sleep_for(10ms);
  // The edge starts on doc, so the first load must be other. False selects it, and from then on
  // each load differs from the one before.
  bool flip = false;
  for (auto _ : state) {
    edge->load(flip ? doc : other);
    flip = !flip;
  }
  // Stops caddy while its directory still exists; b removes that directory when it goes out of
  // scope.
  edge->shutdown();
}
BENCHMARK(BM_CaddyLoad)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// An upstream whose answers take 20 ms.
struct SlowReplica {
  kyv_core::fd::UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  // Atomic because the destructor sets it while the accept thread reads it.
  std::atomic<bool> stop{false};
  std::thread thread;
  // Needs no lock: the accept thread alone appends, and the destructor touches it only after
  // joining that thread.
  std::vector<std::thread> conns;
  SlowReplica() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener.get(), 64);
    socklen_t len = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // Reached when the destructor shuts the listener down. A connection that slips in after
        // stop is closed unanswered.
        if (fd < 0 || stop) {
          if (fd >= 0) ::close(fd);
          return;
        }
        // Each connection has its own thread, so slow answers overlap instead of queueing. fd is
        // captured by value, and the thread that gets it closes it.
        conns.emplace_back([fd] {
          char buf[4096];
          (void)::read(fd, buf, sizeof buf);
          std::this_thread::sleep_for(20ms);
          const char* r = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          (void)::write(fd, r, std::strlen(r));
          ::close(fd);
        });
      }
    });
  }
  // The order matters: stop is set first so the woken thread sees it, shutdown then ends the
  // blocked accept, and the connection threads are joined once no more can be added.
  ~SlowReplica() {
    stop = true;
    ::shutdown(listener.get(), SHUT_RDWR);
    thread.join();
    for (auto& t : conns) t.join();
  }
};

// Sends one request and returns its status, or 0 if the connection fails or the answer is too
// short to hold one.
int get(std::uint16_t port, const std::string& host) {
  kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  // Asking for close lets the read loop below use end of stream as the end of the answer.
  std::string req = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host);
  (void)::write(s.get(), req.data(), req.size());
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(s.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  // In "HTTP/1.1 200 OK" the status starts at offset 9, after "HTTP/1.1 ", and takes three
  // characters.
  return got.size() > 12 ? std::atoi(got.substr(9, 3).c_str()) : 0;
}

void BM_DrainLatency(benchmark::State& state) {
  if (!fs::exists(kCaddy)) {
    state.SkipWithError("caddy is not installed");
    return;
  }
  // Declared before b, so it is destroyed after it and the upstream outlives the manager that
  // points at it.
  SlowReplica replica;
  const std::uint16_t http = free_port();
  Bench b(1, http, replica.port);
  b.m->start_linked(nullptr);
  while (!b.m->edge()->status().running) std::this_thread::sleep_for(10ms);
  const auto ip = *kyv_core::net::parse_ip("127.0.0.1");
  double pass_ms = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The previous iteration emptied the rotation. The replica is put back and the change waited
    // for, all off the clock, so that the new requests have somewhere to go.
    b.m->rotation("org0/stack0", "web", {ip});
    auto t = std::chrono::steady_clock::now();
    b.m->wait_applied(b.m->snapshot().generation, 30s);
    pass_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    std::vector<std::future<int>> inflight;
    // launch::async forces a thread per request; a deferred one would not run until its get, after
    // the drain.
    for (int i = 0; i < 8; ++i) inflight.push_back(std::async(std::launch::async, [&] { return get(http, "h0.example.com"); }));
    // Holds the drain back until some upstream shows a request in flight; otherwise it could be
    // timed with nothing to wait for.
    while (true) {
      auto ups = b.m->edge()->upstreams();
      if (std::any_of(ups.begin(), ups.end(), [](const auto& u) { return u.second > 0; })) break;
    }
    state.ResumeTiming();
    // The timed part: the empty list takes the only address out of rotation, then the drain of
    // that address runs with a 10 s limit.
    b.m->rotation("org0/stack0", "web", {});
    b.m->drain("org0/stack0", "web", ip, 10s);
    state.PauseTiming();
    // Waits for all eight and counts each answer other than 200, including the 0 of a failed
    // connection.
    for (auto& f : inflight) failed += f.get() != 200;
    state.ResumeTiming();
  }
  state.counters["pass_ms"] = pass_ms / static_cast<double>(state.iterations());
  state.counters["failed_requests"] = static_cast<double>(failed);
}
// Wall time, because the waiting and the work happen in other threads and in caddy, which this
// thread's CPU time would miss.
BENCHMARK(BM_DrainLatency)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// rotation and domains at 10k routes; with range(1) the status is polled
// meanwhile. The counter is the p99 of one rotation and one domains call.
void BM_HooksP99(benchmark::State& state) {
  Bench b(10000, free_port());
  std::optional<nlohmann::json> none;
  b.m->apply_once(none);
  std::atomic<bool> stop{false};
  std::thread poller;
  if (state.range(0)) {
    poller = std::thread([&] {
      while (!stop) benchmark::DoNotOptimize(b.m->status(std::nullopt));
    });
  }
  std::vector<double> us;
  const auto a = *kyv_core::net::parse_ip("127.0.0.1");
  const auto c = *kyv_core::net::parse_ip("127.0.0.2");
  bool flip = false;
  for (auto _ : state) {
    // Each call is timed by hand, since a percentile needs the single samples and not the loop's
    // average.
    auto t = std::chrono::steady_clock::now();
    b.m->rotation("org7/stack7", "web", {flip ? a : c});
    benchmark::DoNotOptimize(b.m->domains("org7/stack7", "web"));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    flip = !flip;
  }
  // The poller uses b and stop by reference, so it is ended and joined before they go out of
  // scope.
  stop = true;
  if (poller.joinable()) poller.join();
  std::sort(us.begin(), us.end());
  // With 2000 samples this is index 1980 of the sorted list, leaving 19 slower ones above it.
  state.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
}
BENCHMARK(BM_HooksP99)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()
