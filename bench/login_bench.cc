// Password sign-in end to end: POST /api/v1/auth/login over loopback TCP
// to the accounts API behind the HTTP server, N clients at once, each its
// own user; beside it the bare Argon2id verification of those same stored
// hashes at the same concurrency, the ceiling the sign-ins can reach.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/fd.h"
#include "kyv_server/auth/routes.h"
#include "kyv_server/auth/secret.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/server/listen.h"
#include "support/main.h"

namespace {

using kyv_server::auth::AuthConfig;
using kyv_server::auth::AuthStore;
namespace secret = kyv_server::auth::secret;
namespace listen = kyv_server::server::listen;
namespace web = kyv_server::server::http;
namespace accounts = kyv_server::auth::http;

constexpr int kUsers = 16;
constexpr const char* kPw = "a long enough password";

// The daemon's Argon2 parameters; the sign-in limits raised so no attempt
// of the bench is refused.
AuthConfig bench_config() {
  AuthConfig c;
  c.signin_per_email = {4000000000u, 1};
  c.signin_per_client = {4000000000u, 1};
  return c;
}

struct Daemon {
  std::filesystem::path dir;
  std::shared_ptr<AuthStore> store;
  std::vector<std::string> hashes;
  listen::Shutdown stop;
  std::shared_ptr<listen::HttpServer> server;
  std::thread thread;
  int port = 0;

  Daemon() {
    char tmpl[] = "/tmp/kyv-login-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    store = AuthStore::open_with(dir / "kyv.db", bench_config());
    store->first_admin("admin@example.com", "", std::string(kPw), std::nullopt);
    for (int i = 0; i < kUsers; ++i) store->create_user(fmt::format("u{}@example.com", i), "", std::string(kPw), false);
    read_hashes();
    auto api = std::make_shared<const accounts::AuthApi>(store, accounts::ApiConfig{});
    auto route = accounts::AuthApi::router(api);
    auto handler = std::make_shared<const std::function<web::Response(const web::Request&)>>(
        [route](const web::Request& req) { return route(req).value_or(web::Response::text(404, "no")); });
    auto l = listen::HttpListener::bind_tcp("127.0.0.1:0");
    port = l.local_address().port();
    server = std::make_shared<listen::HttpServer>(stop, kyv_server::server::conn::Limits{});
    thread = std::thread([this, l = std::move(l), handler]() mutable {
      listen::HttpServer::run(server, std::move(l), handler);
    });
  }
  ~Daemon() {
    stop.set();
    thread.join();
    listen::HttpServer::drain(*server, std::chrono::seconds(10));
    std::filesystem::remove_all(dir);
  }

  // The users' stored hashes, read from the file as they are kept.
  void read_hashes() {
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir / "kyv.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (int i = 0; i < kUsers; ++i) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT password_hash FROM users WHERE email = ?1", -1, &st, nullptr);
      const std::string email = fmt::format("u{}@example.com", i);
      sqlite3_bind_text(st, 1, email.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) hashes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

// One client's connection, kept open between requests as browsers do.
class Client {
 public:
  explicit Client(int port) : port_(port) {}

  // The answer's status, 0 when the exchange failed.
  int send(const std::string& req) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!fd_ && !connect()) return 0;
      if (::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        if (int status = read_answer()) return status;
      }
      fd_ = {};  // the server closed it: once more on a new one
    }
    return 0;
  }

 private:
  bool connect() {
    fd_ = kyv_core::fd::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      fd_ = {};
      return false;
    }
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  // Reads one answer by its Content-Length.
  int read_answer() {
    std::string got;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      if (head_end != std::string::npos && got.size() >= head_end + 4 + want) break;
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return 0;
      got.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
        std::string head = got.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = head.find("content-length:");
        if (at != std::string::npos) want = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      }
    }
    return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
  }

  int port_;
  kyv_core::fd::UniqueFd fd_;
};

std::string login_request(const std::string& email) {
  const std::string body = nlohmann::json{{"email", email}, {"password", kPw}}.dump();
  return fmt::format("POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kyv-Csrf: 1\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

// Each benchmark thread is one client signing in its own user.
void BM_LoginOverLoopback(benchmark::State& state) {
  auto& d = daemon();
  Client client(d.port);
  const std::string req = login_request(fmt::format("u{}@example.com", state.thread_index()));
  for (auto _ : state) {
    if (client.send(req) != 200) {
      state.SkipWithError("a sign-in was not answered 200");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginOverLoopback)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// A request that hashes nothing, on the same road: the HTTP share.
void BM_ProvidersOverLoopback(benchmark::State& state) {
  auto& d = daemon();
  Client client(d.port);
  const std::string req = "GET /api/v1/auth/providers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    if (client.send(req) != 200) {
      state.SkipWithError("not answered 200");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProvidersOverLoopback)->Threads(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The store's sign-in alone, without HTTP: where the time between the two
// rows above goes.
void BM_StoreLogin(benchmark::State& state) {
  auto& d = daemon();
  const std::string email = fmt::format("u{}@example.com", state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(d.store->login(email, kPw, {}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreLogin)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same users' hashes verified in a loop, no store and no HTTP.
void BM_VerifyStoredHash(benchmark::State& state) {
  auto& d = daemon();
  const std::string& hash = d.hashes.at(static_cast<std::size_t>(state.thread_index()));
  for (auto _ : state) benchmark::DoNotOptimize(secret::verify_password(kPw, hash));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyStoredHash)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

KYV_BENCH_MAIN()
