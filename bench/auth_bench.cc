// The accounts store's costs, beside their peers: Argon2id hashing and
// verifying beside Debian's argon2 command line at the same parameters;
// parallel sign-ins of distinct users against one hash time; the unknown
// address and the password-less user against a real check; token and
// session authentication beside a bare prepared-statement lookup on the
// same file (and that repeated authentication writes nothing); and the
// limiter's worst-case sweep at 10,000 keys.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_server/auth/db.h"
#include "kyv_server/auth/limit.h"
#include "kyv_server/auth/secret.h"
#include "kyv_server/auth/store.h"
#include "support/main.h"

extern char** environ;

namespace {

using namespace kyv_server::auth;
using kyv_core::org::OrgId;

constexpr const char* kPw = "a long enough password";

struct TempDir {
  std::filesystem::path dir;
  TempDir() {
    char tmpl[] = "/tmp/kyv-auth-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(dir); }
};

// The daemon's Argon2 parameters, and limits too wide to refuse a bench.
AuthConfig bench_config() {
  AuthConfig c;
  c.signin_per_email = {4000000000u, 1};
  c.signin_per_client = {4000000000u, 1};
  return c;
}

// One store for the whole run, with users u0..u15 and a few credentials.
struct World {
  TempDir tmp;
  std::unique_ptr<AuthStore> store;
  std::vector<std::string> sessions, tokens;
  World() {
    store = AuthStore::open_with(tmp.dir / "kyv.db", bench_config());
    auto admin = store->first_admin("admin@example.com", "", std::string(kPw), std::nullopt);
    for (int i = 0; i < 16; ++i) {
      auto u = store->create_user(fmt::format("u{}@example.com", i), "", std::string(kPw), false);
      store->set_member(OrgId::parse("acme"), u.id, Role::Member);
      sessions.push_back(store->start_session(u.id, {}).secret);
      tokens.push_back(store->create_api_token_scoped(u.id, OrgId::parse("acme"), "t", std::nullopt, {}).secret);
    }
    store->create_user("nopw@example.com", "", std::nullopt, false);
    (void)admin;
  }
  std::filesystem::path path() const { return tmp.dir / "kyv.db"; }
};

World& world() {
  static World w;
  return w;
}

void BM_HashPassword(benchmark::State& state) {
  const secret::Argon2Params p{19456, 2, 1};
  for (auto _ : state) benchmark::DoNotOptimize(secret::hash_password(kPw, p));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyPassword(benchmark::State& state) {
  const auto h = secret::hash_password(kPw, {19456, 2, 1});
  for (auto _ : state) benchmark::DoNotOptimize(secret::verify_password(kPw, h));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

// The argon2 command line, password on its standard input: one process
// per hash, so the figure includes starting it.
void BM_Argon2Cli(benchmark::State& state) {
  TempDir tmp;
  const auto pwfile = tmp.dir / "pw";
  std::ofstream(pwfile) << kPw;
  std::vector<std::string> argv = {"/usr/bin/argon2", "abcdefghijklmnop", "-id", "-t", "2", "-k", "19456",
                                   "-p", "1", "-l", "32", "-e"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 0, pwfile.c_str(), O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("argon2 would not start");
      break;
    }
    ::posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
}
BENCHMARK(BM_Argon2Cli)->Unit(benchmark::kMillisecond)->UseRealTime();

// One round: N threads each sign in their own user at once; the wall time
// of the round, to set beside one sign-in (N = 1).
void BM_ParallelLogins(benchmark::State& state) {
  auto& w = world();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&w, i] { benchmark::DoNotOptimize(w.store->login(fmt::format("u{}@example.com", i), kPw, {})); });
    }
  }
}
BENCHMARK(BM_ParallelLogins)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same round of bare verifications, no store: what the machine gives
// N parallel hashes at all, the floor for the sign-ins above.
void BM_ParallelVerifies(benchmark::State& state) {
  const auto h = secret::hash_password(kPw, {19456, 2, 1});
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&h] { benchmark::DoNotOptimize(secret::verify_password(kPw, h)); });
  }
}
BENCHMARK(BM_ParallelVerifies)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoginFailure(benchmark::State& state) {
  auto& w = world();
  const char* email = state.range(0) == 0 ? "u0@example.com" : state.range(0) == 1 ? "nobody@example.com"
                                                                                   : "nopw@example.com";
  state.SetLabel(state.range(0) == 0 ? "wrong password" : state.range(0) == 1 ? "unknown email" : "no password");
  for (auto _ : state) {
    try {
      w.store->login(email, "not the password", {});
    } catch (const AuthError&) {
    }
  }
}
BENCHMARK(BM_LoginFailure)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t data_version(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr);
  std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return v;
}

std::uintmax_t wal_size(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::file_size(path.string() + "-wal", ec);
}

// After a first pass has written last_seen and last_used, a second within
// 60 s must write nothing: the counters say whether the file changed.
template <class F>
void authenticate_loop(benchmark::State& state, F&& auth) {
  auto& w = world();
  const auto i = static_cast<std::size_t>(state.thread_index());
  auth(w, i);
  const auto wal_before = wal_size(w.path());
  for (auto _ : state) benchmark::DoNotOptimize(auth(w, i));
  if (state.thread_index() == 0) {
    state.counters["wal_growth_bytes"] = static_cast<double>(wal_size(w.path()) - wal_before);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AuthenticateToken(benchmark::State& state) {
  authenticate_loop(state, [](World& w, std::size_t i) { return w.store->authenticate_token(w.tokens[i]); });
}
BENCHMARK(BM_AuthenticateToken)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_AuthenticateSession(benchmark::State& state) {
  authenticate_loop(state, [](World& w, std::size_t i) { return w.store->authenticate_session(w.sessions[i]); });
}
BENCHMARK(BM_AuthenticateSession)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The floor: one connection per thread, one prepared statement selecting
// the token row by its digest, stepped and reset.
void BM_BarePreparedSelect(benchmark::State& state) {
  auto& w = world();
  sqlite3* db = nullptr;
  sqlite3_open_v2(w.path().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, user_id, org, expires_at, last_used, name, scopes FROM api_tokens WHERE token_hash = ?1",
                     -1, &st, nullptr);
  const auto digest = secret::hash_token(w.tokens[static_cast<std::size_t>(state.thread_index())]);
  for (auto _ : state) {
    sqlite3_bind_blob(st, 1, digest.data(), 32, SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite3_step(st));
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePreparedSelect)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Repeated authentication inside 60 s leaves the file as it was: a
// second connection's data_version moves when anyone commits.
void BM_RepeatedAuthenticationWritesNothing(benchmark::State& state) {
  auto& w = world();
  w.store->authenticate_token(w.tokens[0]);
  w.store->authenticate_session(w.sessions[0]);
  sqlite3* probe = nullptr;
  sqlite3_open(w.path().c_str(), &probe);
  const auto v0 = data_version(probe);
  const auto wal0 = wal_size(w.path());
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.store->authenticate_token(w.tokens[0]));
    benchmark::DoNotOptimize(w.store->authenticate_session(w.sessions[0]));
  }
  state.counters["data_version_moved"] = data_version(probe) != v0 ? 1 : 0;
  state.counters["wal_growth_bytes"] = static_cast<double>(wal_size(w.path()) - wal0);
  sqlite3_close(probe);
}
BENCHMARK(BM_RepeatedAuthenticationWritesNothing);

// A full map whose buckets are all below capacity: every new key sweeps
// all 10,000 and is refused.
void BM_RateLimiterWorstSweep(benchmark::State& state) {
  limit::RateLimiter l(5, 60);
  for (int i = 0; i < 10000; ++i) l.take(fmt::format("key{}", i), 0);
  std::uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(l.take(fmt::format("new{}", n++), 1));
}
BENCHMARK(BM_RateLimiterWorstSweep)->Unit(benchmark::kMicrosecond);

void BM_RateLimiterKnownKey(benchmark::State& state) {
  limit::RateLimiter l(1e9, 1);
  for (int i = 0; i < 10000; ++i) l.take(fmt::format("key{}", i), 0);
  for (auto _ : state) benchmark::DoNotOptimize(l.take("key42", 1));
}
BENCHMARK(BM_RateLimiterKnownKey);

}  // namespace

KYV_BENCH_MAIN()
