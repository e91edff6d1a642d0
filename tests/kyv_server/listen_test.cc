#include "kyv_server/server/listen.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "kyv_core/serve_client.h"
#include "server_support.h"
#include "support/errors.h"
#include "support/paths.h"

namespace {

using namespace kyv_server_test;
namespace fs = std::filesystem;
using kyv_test::message_of;

http::Handler ok_handler() {
  return handler_of([](const http::Request&) { return http::Response::text(200, "ok"); });
}

TEST(Bind, TcpAddressRules) {
  struct Case {
    std::string address;
    std::string error;  // empty: binds
  };
  const Case cases[] = {
      {"127.0.0.1:0", ""},
      {"[::1]:0", ""},
      {"localhost:0", ""},
      {"0.0.0.0:8080", "listen address \"0.0.0.0:8080\" is not loopback; expose it through a Cloudflare Tunnel instead"},
      {"[::ffff:127.0.0.1]:0",
       "listen address \"[::ffff:127.0.0.1]:0\" is not loopback; expose it through a Cloudflare Tunnel instead"},
      {"nohost", "listen address \"nohost\": invalid socket address"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_NO_THROW(listen::HttpListener::bind_tcp(c.address)) << c.address;
    } else {
      EXPECT_EQ(message_of([&] { listen::HttpListener::bind_tcp(c.address); }), c.error);
    }
  }
  EXPECT_EQ(message_of([] { listen::HttpListener::bind_tcp_tailnet("127.0.0.1:0"); }),
            "listen address \"127.0.0.1:0\" is not a tailnet address (100.64.0.0/10, fd7a:115c:a1e0::/48)");
}

http::SocketAddr v4(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return http::SocketAddr::of(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

TEST(Bind, PrivateAndTailnetAddressesInANetworkNamespace) {
  // The addresses exist only in a network namespace of this one thread.
  std::string problem;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      problem = "no network namespace";
      return;
    }
    auto r = kyv_test::run_command(
        "ip link set lo up && ip addr add 100.64.0.7/32 dev lo && ip addr add 172.31.0.1/32 dev lo && "
        "ip addr add 10.1.2.3/32 dev lo 2>&1");
    if (r.status != 0) {
      problem = r.out;
      return;
    }
    try {
      listen::HttpListener::bind_tcp_tailnet("100.64.0.7:0");
      listen::HttpListener::bind_tcp_private(v4("172.31.0.1", 0));
      listen::HttpListener::bind_tcp_private(v4("10.1.2.3", 0));
    } catch (const std::exception& e) {
      problem = e.what();
    }
    problem += message_of([] { listen::HttpListener::bind_tcp_private(v4("172.32.0.1", 80)); });
  }).join();
  EXPECT_EQ(problem, "listen address 172.32.0.1:80 is not a private IPv4 address");
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fd00::1", &a.sin6_addr);
  EXPECT_EQ(message_of([&] {
              listen::HttpListener::bind_tcp_private(http::SocketAddr::of(reinterpret_cast<sockaddr*>(&a), sizeof a));
            }),
            "listen address [fd00::1]:0 is not a private IPv4 address");
}

TEST(BindUnix, StaleSocketReplacedPrivately) {
  kyv_test::TempDir dir;
  const fs::path sock = dir.path() / "run" / "kyv" / "serve.sock";
  {
    auto first = listen::HttpListener::bind_unix(sock);
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / "run" / "kyv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // While it listens another server is refused and the file stays.
    EXPECT_EQ(message_of([&] { listen::HttpListener::bind_unix(sock); }),
              fmt::format("{} is in use by another server", sock.string()));
    EXPECT_TRUE(fs::exists(sock));
    // A socket left behind by a dead daemon: the listener goes without
    // removing its file.
    auto& k = std::get<listen::HttpListener::Unix>(first.kind());
    ::close(::dup(k.socket->fd()));
    ASSERT_EQ(::rename(sock.c_str(), (sock.string() + ".kept").c_str()), 0);
  }
  ASSERT_EQ(::rename((sock.string() + ".kept").c_str(), sock.c_str()), 0);
  ASSERT_FALSE(kyv_core::serve_client::listening(sock));
  auto second = listen::HttpListener::bind_unix(sock);
  struct stat st{};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(kyv_core::serve_client::listening(sock));
}

TEST(BindUnix, AReplacedFileIsLeftAlone) {
  kyv_test::TempDir dir;
  const fs::path sock = dir.path() / "serve.sock";
  auto first = std::make_optional(listen::HttpListener::bind_unix(sock));
  ::unlink(sock.c_str());
  auto second = listen::HttpListener::bind_unix(sock);
  first.reset();
  EXPECT_TRUE(kyv_core::serve_client::listening(sock));
}

TEST(BindUnix, UnsafePlacesAreRefusedByServerAndClient) {
  kyv_test::TempDir dir;
  const fs::path open_dir = dir.path() / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  const fs::path foreign = dir.path() / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << "the test runs as root";
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "x";
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {open_dir / "serve.sock",
       fmt::format("{} is writable by other users (mode 0777): they could replace kyv serve's socket there",
                   open_dir.string())},
      {foreign / "serve.sock",
       fmt::format("{} belongs to uid 65534, not to uid 0: another user could replace kyv serve's socket there",
                   foreign.string())},
      {file, fmt::format("{} exists and is not a socket", file.string())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { listen::HttpListener::bind_unix(c.path); }), c.error);
  }
  // The client will not talk to a socket another user could have put there.
  EXPECT_EQ(message_of([&] {
              kyv_core::serve_client::call_tool(open_dir / "serve.sock", "x", nlohmann::json::object(),
                                                std::chrono::seconds(1));
            }),
            cases[0].error);
}

TEST(Serving, ThePeerOfAUnixConnection) {
  kyv_test::TempDir dir;
  const fs::path sock = dir.path() / "serve.sock";
  Served served(listen::HttpListener::bind_unix(sock), handler_of([](const http::Request& r) {
                  return http::Response::text(200, http::peer_text(r.peer));
                }));
  auto s = connect_unix(sock);
  send_all(s.get(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(read_to_close(s.get())), "Unix { uid: Some(0) }\n");
}

// Holds connections open until told; counts the requests it got.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// Waits for a counter of the server to reach a value.
void wait_for(const std::atomic<std::size_t>& n, std::size_t want) {
  while (n.load() != want) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(Serving, NetworkCallersAndTheUnixSocketHaveBudgetsOfTheirOwn) {
  kyv_test::TempDir dir;
  const fs::path sock = dir.path() / "serve.sock";
  listen::Shutdown stop;
  auto server = std::make_shared<listen::HttpServer>(stop, conn::Limits{});
  auto unix_l = listen::HttpListener::bind_unix(sock);
  auto tcp_l = listen::HttpListener::bind_tcp("127.0.0.1:0");
  const int port = tcp_l.local_address().port();
  std::thread t1([&, l = std::move(unix_l)]() mutable { listen::HttpServer::run(server, std::move(l), ok_handler()); });
  std::thread t2([&, l = std::move(tcp_l)]() mutable { listen::HttpServer::run(server, std::move(l), ok_handler()); });
  auto ask_unix = [&] {
    auto u = connect_unix(sock);
    send_all(u.get(), "GET /healthz HTTP/1.1\r\n\r\n");
    return read_to_close(u.get());
  };

  // The unix socket full of partial requests: its next caller waits for a
  // slot, network callers are served meanwhile.
  std::vector<kyv_core::fd::UniqueFd> held;
  const std::size_t local_cap = conn::Limits{}.max_local_connections;
  for (std::size_t i = 0; i < local_cap; ++i) {
    held.push_back(connect_unix(sock));
    send_all(held.back().get(), "GET / HTTP/1.1\r\n");
  }
  wait_for(server->live_local, local_cap);
  auto waiting = std::async(std::launch::async, ask_unix);
  EXPECT_EQ(body_of(exchange(port, "GET / HTTP/1.1\r\n\r\n")), "ok\n");
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // One held caller goes: its slot serves the waiting one.
  held.pop_back();
  EXPECT_EQ(body_of(waiting.get()), "ok\n");
  held.clear();
  wait_for(server->live_local, 0);

  // 256 idle network connections: the unix socket answers at once, the
  // next network caller is turned away with Retry-After, and the idle ones
  // are closed within 5 s, so a network caller is served again.
  for (int i = 0; i < 256; ++i) held.push_back(connect_tcp(port));
  wait_for(server->live, 256);
  const auto full = std::chrono::steady_clock::now();
  EXPECT_EQ(body_of(ask_unix()), "ok\n");
  EXPECT_LT(std::chrono::steady_clock::now() - full, std::chrono::seconds(1));
  std::string busy = exchange(port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(busy,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
            "Content-Length: 12\r\nConnection: close\r\n\r\nserver busy\n");
  std::string served;
  while (std::chrono::steady_clock::now() - full < std::chrono::seconds(10)) {
    served = exchange(port, "GET / HTTP/1.1\r\n\r\n");
    if (body_of(served) == "ok\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(body_of(served), "ok\n");
  EXPECT_LT(std::chrono::steady_clock::now() - full, std::chrono::seconds(6));
  // The idle ones were closed without a word.
  EXPECT_EQ(read_to_close(held.front().get()), "");
  held.clear();
  stop.set();
  t1.join();
  t2.join();
  listen::HttpServer::drain(*server, std::chrono::seconds(30));
  EXPECT_EQ(server->live.load(), 0u);
}

// A burst on the unix socket beyond its slots is served whole, each caller
// past them waiting for one; a caller that waits out the read time-out
// (every slot held by a handler that does not return) is turned away.
TEST(Serving, TheUnixSocketsCallersPastItsSlotsWaitForOne) {
  kyv_test::TempDir dir;
  const fs::path sock = dir.path() / "serve.sock";
  conn::Limits limits;
  limits.max_local_connections = 4;
  limits.read_timeout = std::chrono::milliseconds(1500);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> inside{0};
  Served served(listen::HttpListener::bind_unix(sock), handler_of([&](const http::Request& r) {
                  if (r.path == "/hold") {
                    ++inside;
                    opened.wait();
                  }
                  return http::Response::text(200, "ok");
                }),
                limits);
  auto ask = [&](const char* path) {
    auto u = connect_unix(sock);
    send_all(u.get(), fmt::format("GET {} HTTP/1.1\r\n\r\n", path));
    return read_to_close(u.get());
  };

  // Forty callers at once on four slots, each held a moment.
  std::vector<std::future<std::string>> burst;
  for (int i = 0; i < 40; ++i) burst.push_back(std::async(std::launch::async, ask, "/hold"));
  while (inside.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(served.server().live_local.load(), 4u);
  open.set_value();
  for (auto& f : burst) EXPECT_EQ(body_of(f.get()), "ok\n");

  // Four handlers that never return hold every slot: the fifth caller is
  // turned away once it has waited the read time-out.
  std::promise<void> never;
  opened = never.get_future().share();
  inside = 0;
  std::vector<std::future<std::string>> stuck;
  for (int i = 0; i < 4; ++i) stuck.push_back(std::async(std::launch::async, ask, "/hold"));
  while (inside.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(status_line(ask("/")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
  never.set_value();
  for (auto& f : stuck) EXPECT_EQ(body_of(f.get()), "ok\n");
}

TEST(Serving, AStreamLeavesItsRequestSlotOnceItsHeadIsOut) {
  std::promise<void> end;
  std::shared_future<void> ended = end.get_future().share();
  Served served(listen::HttpListener::bind_tcp("127.0.0.1:0"), handler_of([ended](const http::Request& r) {
                  if (r.path != "/stream") return http::Response::text(200, "ok");
                  return http::Response::streamed(200, "text/event-stream", [ended](http::Sink& sink) {
                    if (auto ec = sink.write_all(": hello\n\n")) return ec;
                    ended.wait();
                    return std::error_code{};
                  });
                }));
  // More streams than there are request slots.
  std::vector<kyv_core::fd::UniqueFd> streams;
  for (int i = 0; i < 300; ++i) {
    streams.push_back(connect_tcp(served.port()));
    send_all(streams.back().get(), "GET /stream HTTP/1.1\r\n\r\n");
    char buf[256];
    ASSERT_GT(::recv(streams.back().get(), buf, sizeof buf, 0), 0);
  }
  wait_for(served.server().streams, 300);
  EXPECT_EQ(served.server().live.load(), 0u);
  EXPECT_EQ(body_of(exchange(served.port(), "GET / HTTP/1.1\r\n\r\n")), "ok\n");
  end.set_value();
  for (auto& s : streams) read_to_close(s.get());
  wait_for(served.server().streams, 0);
}

TEST(Serving, SigtermStopsAcceptingWhileAnInFlightRequestIsAnswered) {
  auto stop = listen::Shutdown::on_signals();
  auto server = std::make_shared<listen::HttpServer>(stop, conn::Limits{});
  Gate gate;
  std::atomic<bool> in_handler{false};
  auto l = listen::HttpListener::bind_tcp("127.0.0.1:0");
  const int port = l.local_address().port();
  std::thread accept([&, l = std::move(l)]() mutable {
    listen::HttpServer::run(server, std::move(l), handler_of([&](const http::Request&) {
                              in_handler = true;
                              gate.opened.wait();
                              return http::Response::text(200, "finished");
                            }));
  });
  std::string answer;
  std::thread client([&] { answer = exchange(port, "GET / HTTP/1.1\r\n\r\n"); });
  while (!in_handler) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(::raise(SIGTERM), 0);
  accept.join();  // the accept loop ends on its own
  EXPECT_TRUE(stop.is_set());
  EXPECT_FALSE(connect_tcp(port));  // nothing listens any more
  gate.open.set_value();
  client.join();
  EXPECT_EQ(body_of(answer), "finished\n");
  listen::HttpServer::drain(*server, std::chrono::seconds(10));
  EXPECT_EQ(server->live.load(), 0u);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
}

TEST(Serving, ConnectionThreadsAreNamed) {
  std::promise<std::string> name;
  Served served(listen::HttpListener::bind_tcp("127.0.0.1:0"), handler_of([&](const http::Request&) {
                  char buf[16] = {};
                  pthread_getname_np(pthread_self(), buf, sizeof buf);
                  name.set_value(buf);
                  return http::Response::text(200, "ok");
                }));
  exchange(served.port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(name.get_future().get(), "kyv-http");
}

// Threads of this process named kyv-http.
std::size_t connection_threads() {
  std::size_t n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "kyv-http") ++n;
  }
  return n;
}

TEST(Serving, ConnectionThreadsServeOneConnectionAfterAnotherAndEndAtTheDrain) {
  listen::Shutdown stop;
  auto server = std::make_shared<listen::HttpServer>(stop, conn::Limits{});
  auto l = listen::HttpListener::bind_tcp("127.0.0.1:0");
  const int port = l.local_address().port();
  std::mutex mu;
  std::set<pid_t> served_by;
  std::thread accept([&, l = std::move(l)]() mutable {
    listen::HttpServer::run(server, std::move(l), handler_of([&](const http::Request&) {
                              std::lock_guard lock(mu);
                              served_by.insert(::gettid());
                              return http::Response::text(200, "ok");
                            }));
  });
  const std::size_t before = connection_threads();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(body_of(exchange(port, "GET / HTTP/1.1\r\n\r\n")), "ok\n");
    wait_for(server->live, 0);
  }
  // One after another, a connection mostly finds the last one's thread
  // waiting (a thread per connection would be 50).
  EXPECT_LT(served_by.size(), 25u);
  stop.set();
  accept.join();
  listen::HttpServer::drain(*server, std::chrono::seconds(30));
  for (int i = 0; i < 6000 && connection_threads() > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(connection_threads(), before) << "idle connection threads outlived the drain";
}

}  // namespace
