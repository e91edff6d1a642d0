// The tool endpoint in one run: a no-op tool over REST and MCP, on loopback
// TCP and on the unix socket, one connection per call, beside calling its
// handler directly; an MCP batch of 100 calls; one event to 200 event-stream
// subscribers (time to the last, events delivered per second); and the
// keystroke-to-echo
// latency of a terminal websocket to `cat` beside `ssh` to a loopback sshd
// running `cat` (p50 and p99 as counters).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/client/websocket.h"
#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_server/server/listen.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server/terminal.h"
#include "support/main.h"
#include "support/run.h"

// Measures request and event latency against one in-process server, which is built on first use by
// daemon() and then shared by the benchmarks. Client helpers dial its TCP port or unix socket and
// go through the real listeners, while the direct benchmark takes the no-op handler from the same
// registry as a baseline. Event streams wait on a shared Broadcast, whose mutex guards the
// sequence number and the stop flag. The terminal route is served by a `cat` on pipes, so an echo
// crosses the websocket twice and the child once. Teardown must release the streams before it
// drains the servers.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace listen = kyv_server::server::listen;
namespace http = kyv_server::server::http;
namespace mcp = kyv_server::server::mcp;
namespace terminal = kyv_server::server::terminal;
namespace ws = kyv_core::client::websocket;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A `cat` behind pipes as a terminal session.
class CatPty : public terminal::Pty {
 public:
  // Each pipe has one end for the child and one for this object: in[0] and out[1] go to `cat`,
  // in[1] and out[0] stay here. The parent's copies of the child's ends are closed after the
  // spawn, since an open write end here would keep output() from ever seeing end of file.
  CatPty() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = kyv_bench::spawn_cat(in[0], out[1]);
    if (pid_ < 0) throw std::runtime_error("spawn cat");
    ::close(in[0]);
    ::close(out[1]);
    in_ = kyv_core::fd::UniqueFd(in[1]);
    out_ = kyv_core::fd::UniqueFd(out[0]);
    ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
  }
  ~CatPty() override { close(); }
  // Loops because a write to a pipe may take only part of the bytes.
  void input(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void resize(std::uint16_t, std::uint16_t) override {}
  // Returns at once whatever wait is asked for, because out_ is non-blocking. A read of 0 means
  // every write end is closed and is reported as an exit with code 0; a negative result, such as
  // an empty pipe, is reported as idle.
  terminal::PtyOutput output(std::chrono::milliseconds) override {
    char buf[4096];
    ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n > 0) return terminal::PtyData{std::string(buf, static_cast<std::size_t>(n))};
    if (n == 0) return terminal::PtyExited{0};
    return terminal::PtyIdle{};
  }
  // Can be called more than once, as the destructor calls it again after an explicit close.
  // Resetting pid_ to 0 keeps the second call from signalling a process id that has already been
  // reaped and may belong to another process. The wait after the kill leaves no zombie behind.
  void close() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  std::optional<std::string> target() const override { return std::nullopt; }
  std::optional<json> details() const override { return std::nullopt; }

 private:
  pid_t pid_ = 0;
  kyv_core::fd::UniqueFd in_, out_;
};

// Events published to every open stream.
struct Broadcast {
  // Guards seq and stop, which the streams read in their wait condition.
  std::mutex mu;
  std::condition_variable cv;
  // Number of events published so far; a stream compares it with the last number it has seen, so
  // no list of subscribers is needed.
  std::uint64_t seq = 0;
  bool stop = false;
  // Raises the number under the lock before waking the streams, so a stream that is just about to
  // wait either sees the new value or gets the notification.
  void publish() {
    std::lock_guard lock(mu);
    ++seq;
    cv.notify_all();
  }
};

// The endpoint with its no-op tool on a loopback port and a unix socket.
struct Daemon {
  std::shared_ptr<Broadcast> events = std::make_shared<Broadcast>();
  // The process id in the name keeps two runs on the same machine apart.
  fs::path dir = fs::temp_directory_path() / fmt::format("kyv-tool-bench-{}", ::getpid());
  std::shared_ptr<mcp::Endpoint> endpoint = std::make_shared<mcp::Endpoint>();
  listen::Shutdown stop;
  std::shared_ptr<listen::HttpServer> tcp_server, unix_server;
  std::thread tcp_thread, unix_thread;
  int port = 0;

  Daemon() {
    kyv_core::process::init();
    fs::create_directories(dir);
    auto reg = std::make_shared<mcp::Registry>();
    reg->register_tool(mcp::Tool::make("noop", "does nothing", json{{"type", "object"}},
                                       [](json, const mcp::Caller&) { return json::object(); }));
    reg->register_tool(mcp::Tool::make("sandbox_exec", "", json::object(), [](json a, const mcp::Caller&) { return a; }));
    endpoint->registry = reg;
    endpoint->hooks.terminal = mcp::hook<std::unique_ptr<terminal::Pty>(const mcp::Caller&, const mcp::OrgId&,
                                                                        const terminal::TermRequest&)>(
        [](const mcp::Caller&, const mcp::OrgId&, const terminal::TermRequest&) {
          return std::make_unique<CatPty>();
        });
    // The stream functions capture the shared pointer and not this object, so the Broadcast lives
    // as long as any stream still uses it.
    auto b = events;
    endpoint->hooks.events = mcp::hook<http::StreamFn(const mcp::Caller&, std::uint64_t)>(
        [b](const mcp::Caller&, std::uint64_t) -> http::StreamFn {
          return [b](http::Sink& sink) -> std::error_code {
            // The starting number is taken before ": ready" is written. A subscriber that has read
            // the marker is therefore sent any later event; taken after the write, an event
            // published in between would be counted as seen and lost to that subscriber.
            std::uint64_t seen;
            {
              std::lock_guard lock(b->mu);
              seen = b->seq;
            }
            if (auto ec = sink.write_all(": ready\n\n")) return ec;
            if (auto ec = sink.flush()) return ec;
            for (;;) {
              {
                std::unique_lock lock(b->mu);
                // The predicate also covers an event published while the previous one was being
                // written: seq is then already above seen and the wait returns without a
                // notification.
                b->cv.wait(lock, [&] { return b->stop || b->seq > seen; });
                if (b->stop) return {};
                // Jumps to the newest number, so a stream that falls behind skips events: with
                // seen at 5 and seq at 7 it sends only id 7. The fan-out benchmark avoids this by
                // publishing one event per round.
                seen = b->seq;
              }
              // Written with the lock released, so a slow subscriber holds up neither publish()
              // nor the other streams. For event 7 the text is "id: 7", then "data: {"n":7}" and
              // the blank line that ends an event.
              if (auto ec = sink.write_all(fmt::format("id: {}\ndata: {{\"n\":{}}}\n\n", seen, seen))) return ec;
              if (auto ec = sink.flush()) return ec;
            }
          };
        });
    auto e = endpoint;
    http::Handler h = std::make_shared<const std::function<http::Response(const http::Request&)>>(
        [e](const http::Request& r) { return e->handle(r); });
    // Port 0 lets the kernel choose a free port. It is read back on the next line, before the
    // listener is moved into its thread.
    auto tcp = listen::HttpListener::bind_tcp("127.0.0.1:0");
    port = tcp.local_address().port();
    auto sock = listen::HttpListener::bind_unix(dir / "serve.sock");
    tcp_server = std::make_shared<listen::HttpServer>(stop, kyv_server::server::conn::Limits{});
    unix_server = std::make_shared<listen::HttpServer>(stop, kyv_server::server::conn::Limits{});
    // The lambda is mutable because the listener is moved out of its capture into run(). The
    // handler is copied, so both servers answer through the same endpoint.
    tcp_thread = std::thread([this, l = std::move(tcp), h]() mutable { listen::HttpServer::run(tcp_server, std::move(l), h); });
    unix_thread = std::thread([this, l = std::move(sock), h]() mutable { listen::HttpServer::run(unix_server, std::move(l), h); });
  }
  // Order matters here. Setting the events' stop flag first wakes the streams that sit in the
  // condition wait, which would otherwise keep their connections busy during the drain. The
  // listeners are then stopped and their threads joined, the servers get up to 10 seconds each to
  // drain, and the directory with the socket goes last.
  ~Daemon() {
    {
      std::lock_guard lock(events->mu);
      events->stop = true;
      events->cv.notify_all();
    }
    stop.set();
    tcp_thread.join();
    unix_thread.join();
    listen::HttpServer::drain(*tcp_server, std::chrono::seconds(10));
    listen::HttpServer::drain(*unix_server, std::chrono::seconds(10));
    fs::remove_all(dir);
  }
};

// A function-local static: built by the first caller, with the language guarding against
// concurrent construction, and destroyed at process exit.
Daemon& daemon() {
  static Daemon d;
  return d;
}

// Opens a new connection on every call and returns an empty descriptor when the connect fails.
kyv_core::fd::UniqueFd dial(bool unix_socket) {
  if (unix_socket) {
    kyv_core::fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroing the address also supplies the terminator after the path copied into sun_path.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = (daemon().dir / "serve.sock").string();
    std::memcpy(a.sun_path, p.data(), p.size());
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return s;
  }
  kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(daemon().port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return s;
}

// One request on a fresh connection, read to the close; the answer's size.
std::size_t round_trip(bool unix_socket, const std::string& request) {
  auto s = dial(unix_socket);
  if (!s) return 0;
  for (std::string_view rest = request; !rest.empty();) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE would
    // end the whole benchmark.
    ssize_t n = ::send(s.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return 0;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::size_t total = 0;
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

// Content-Length is counted from the body, so "{}" sends 2.
std::string post(const std::string& path, const std::string& body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nX-Kyv-Csrf: 1\r\n"
                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                     path, body.size(), body);
}

// The tool is looked up once outside the loop, so the time covers the handler call and its two
// JSON objects, without registry lookup, HTTP or sockets.
void BM_HandlerDirect(benchmark::State& state) {
  const mcp::Tool* tool = daemon().endpoint->registry->find("noop");
  mcp::Caller caller{mcp::Caller::Local{0}};
  for (auto _ : state) benchmark::DoNotOptimize((*tool->handler)(json::object(), caller));
}
BENCHMARK(BM_HandlerDirect)->Unit(benchmark::kMicrosecond);

// The argument picks the transport: 0 for loopback TCP, 1 for the unix socket. The request text is
// built before the loop, so an iteration covers connect, send and the answer up to the close.
void BM_Rest(benchmark::State& state) {
  bool unix_socket = state.range(0) == 1;
  std::string req = post("/api/v1/tools/noop", "{}");
  for (auto _ : state) {
    if (round_trip(unix_socket, req) == 0) state.SkipWithError("no answer");
  }
  state.SetLabel(unix_socket ? "unix socket" : "loopback TCP");
}
BENCHMARK(BM_Rest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Same tool and same two transports as BM_Rest, so the difference between them is the cost of the
// JSON-RPC path.
void BM_Mcp(benchmark::State& state) {
  bool unix_socket = state.range(0) == 1;
  std::string req = post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"noop","arguments":{}}})");
  for (auto _ : state) {
    if (round_trip(unix_socket, req) == 0) state.SkipWithError("no answer");
  }
  state.SetLabel(unix_socket ? "unix socket" : "loopback TCP");
}
BENCHMARK(BM_Mcp)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Sends the 100 calls, with ids 0 to 99, as one JSON array in one request over TCP.
void BM_McpBatch100(benchmark::State& state) {
  json batch = json::array();
  for (int i = 0; i < 100; ++i) {
    batch.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                     {"params", {{"name", "noop"}, {"arguments", json::object()}}}});
  }
  std::string req = post("/mcp", batch.dump());
  for (auto _ : state) {
    if (round_trip(false, req) == 0) state.SkipWithError("no answer");
  }
  // Counts calls and not round trips: 50 iterations are reported as 5,000 items.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_McpBatch100)->Unit(benchmark::kMicrosecond);

// 200 open event streams; each round publishes one event and waits until
// every subscriber has read it.
void BM_EventFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<kyv_core::fd::UniqueFd> subs;
  std::string get = "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    auto s = dial(false);
    if (!s || ::send(s.get(), get.data(), get.size(), MSG_NOSIGNAL) <= 0) {
      state.SkipWithError("cannot subscribe");
      return;
    }
    std::string got;
    char buf[4096];
    // Waits for the marker before the stream counts as subscribed, since from then on its starting
    // number is fixed. The bytes are collected in one string because the headers and the marker
    // may arrive in separate reads.
    while (got.find(": ready") == std::string::npos) {
      ssize_t r = ::recv(s.get(), buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    subs.push_back(std::move(s));
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    daemon().events->publish();
    // Rebuilt every round, because the round before has set each entry's descriptor to -1.
    std::vector<pollfd> fds;
    for (auto& s : subs) fds.push_back({s.get(), POLLIN, 0});
    int left = n;
    while (left > 0) {
      if (::poll(fds.data(), fds.size(), 30000) <= 0) {
        state.SkipWithError("an event did not arrive");
        return;
      }
      for (auto& p : fds) {
        if (p.fd < 0 || !(p.revents & POLLIN)) continue;
        char buf[4096];
        ssize_t r = ::recv(p.fd, buf, sizeof buf, 0);
        if (r > 0 && std::string_view(buf, static_cast<std::size_t>(r)).find("\n\n") != std::string_view::npos) {
          // poll() skips negative descriptors, so a subscriber that has its event is not counted
          // twice. Only this copy changes; the socket itself stays open in subs.
          p.fd = -1;
          --left;
        }
      }
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    double total = 0;
    for (double v : us) total += v;
    state.counters["to_last_p50_us"] = us[us.size() / 2];
    // Deliveries divided by the summed round times in seconds: 200 subscribers over 200 rounds of
    // 1,000 µs each are 40,000 deliveries in 0.2 s, or 200,000 per second.
    state.counters["events_per_s"] = n * us.size() / (total / 1e6);
  }
}
BENCHMARK(BM_EventFanOut)->Arg(200)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Sorts the caller's samples in place and adds no counters when there are none. With 300 samples
// the p50 is index 150 and the p99 index 297; the min keeps the index inside the vector.
void report_latency(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The handshake happens before the loop, so the samples hold only the keystroke's way through the
// websocket, CatPty and `cat` and back.
void BM_TerminalEcho(benchmark::State& state) {
  auto fd = dial(false);
  auto opened = ws::WebSocket::handshake(std::make_unique<ws::FdConn>(std::move(fd)),
                                         fmt::format("127.0.0.1:{}", daemon().port),
                                         "/orgs/acme/api/v1/terminal?app=web", {{"Authorization", "Bearer t"}});
  if (!std::holds_alternative<ws::WebSocket>(opened)) {
    state.SkipWithError("refused");
    return;
  }
  auto& w = std::get<ws::WebSocket>(opened);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    w.send_binary("k");
    // A message without data does not end the wait; only a received byte counts as the echo.
    std::size_t got = 0;
    while (got < 1) got += w.read_message().data.size();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_latency(state, us);
  w.close();
}
BENCHMARK(BM_TerminalEcho)->Unit(benchmark::kMicrosecond)->Iterations(300);

// sshd on a loopback port with a key of its own, and ssh running `cat`
// there with pipes for its input and output.
void BM_SshEcho(benchmark::State& state) {
  if (!fs::exists("/usr/sbin/sshd")) {
    state.SkipWithError("no sshd");
    return;
  }
  fs::path d = daemon().dir / "ssh";
  fs::create_directories(d);
  auto sh = [](const std::string& c) { return std::system(c.c_str()); };
  // Old keys are removed first because ssh-keygen asks before it overwrites a file, which would
  // stall a repeated run. /run/sshd is the directory sshd uses for privilege separation.
  sh(fmt::format("rm -f {0}/host {0}/host.pub {0}/id {0}/id.pub; ssh-keygen -q -t ed25519 -N '' -f {0}/host && "
                 "ssh-keygen -q -t ed25519 -N '' -f {0}/id && cp {0}/id.pub {0}/authorized_keys && mkdir -p /run/sshd",
                 d.string()));
  int port = 0;
  {
    // Binds to port 0 to have the kernel name a free port, reads it with getsockname and closes
    // the socket again so that sshd can bind to it.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before sshd is started to read it.
  std::ofstream(d / "sshd_config") << fmt::format(
      "Port {}\nListenAddress 127.0.0.1\nHostKey {}/host\nAuthorizedKeysFile {}/authorized_keys\n"
      "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nPidFile none\n",
      port, d.string(), d.string());
  pid_t sshd = 0;
  {
    std::string cfg = (d / "sshd_config").string();
    // sshd is started by its absolute path, which it needs to execute itself again. -D keeps it in
    // the foreground, so the spawned pid is the server that is signalled and reaped at the end.
    char p0[] = "/usr/sbin/sshd", p1[] = "-D", p2[] = "-e", p3[] = "-f";
    char* argv[] = {p0, p1, p2, p3, cfg.data(), nullptr};
    posix_spawn(&sshd, p0, nullptr, nullptr, argv, environ);
  }
  int in[2], out[2];
  (void)::pipe2(in, O_CLOEXEC);
  (void)::pipe2(out, O_CLOEXEC);
  pid_t ssh = 0;
  std::string id = (d / "id").string(), port_text = std::to_string(port);
  {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The dup2 copies lose the close-on-exec flag, so ssh keeps only descriptors 0 and 1 of the
    // pipes. If it also inherited in[1], closing that end here would not give it end of file.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The retries cover an sshd that is not listening yet. The host key is new, so it is accepted
    // without a question and recorded nowhere, and BatchMode makes ssh fail where it would
    // otherwise prompt.
    std::vector<std::string> args{"ssh", "-i", id, "-p", port_text, "-o", "StrictHostKeyChecking=no",
                                  "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                                  "-o", "ConnectionAttempts=20", "-o", "LogLevel=ERROR", "root@127.0.0.1",
                                  "stdbuf -i0 -o0 cat"};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnp(&ssh, "ssh", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  ::close(in[0]);
  ::close(out[1]);
  // One byte out and one byte back, with up to 30 seconds for the answer; false on any failure.
  auto echo = [&]() {
    char c = 'k';
    if (::write(in[1], &c, 1) != 1) return false;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    return ::read(out[0], &c, 1) == 1;
  };
  bool ready = false;
  // The first echo also waits for the connection and login, so it is done here and kept out of the
  // samples.
  for (int i = 0; i < 3 && !ready; ++i) ready = echo();
  std::vector<double> us;
  if (!ready) state.SkipWithError("ssh did not connect");
  for (auto _ : state) {
    if (!ready) break;
    auto t0 = Clock::now();
    if (!echo()) {
      state.SkipWithError("no echo");
      // Leaves the loop and not the function, so the pipes are still closed and both processes
      // reaped below.
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_latency(state, us);
  ::close(in[1]);
  ::close(out[0]);
  int status;
  ::kill(ssh, SIGTERM);
  ::waitpid(ssh, &status, 0);
  ::kill(sshd, SIGTERM);
  ::waitpid(sshd, &status, 0);
}
BENCHMARK(BM_SshEcho)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

KYV_BENCH_MAIN()
