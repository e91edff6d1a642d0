// kyv serve as a user starts it: the simulator, a fresh state root, its
// socket and a loopback listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kyv_core/fd.h"
#include "kyv_core/rpc.h"
#include "kyv_daemon/registry.h"
#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/scoped_env.h"

namespace {

using daemon_test::Serve;
using nlohmann::json;

// The kinds of the history's markers, oldest first, one per line.
std::string markers(const Serve& s) {
  return s.sql("SELECT kind FROM history WHERE kind IN ('serve.started','serve.stopped','incus.gap') ORDER BY id");
}

TEST(Serve, ServesHealthAndToolsThenStopsCleanlyOnSigterm) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start()) << s.err();

  for (const auto& r : {s.curl_unix("GET", "/healthz"), s.curl_tcp("GET", "/healthz")}) {
    EXPECT_EQ(r.status, 200);
    json h = json::parse(r.body);
    EXPECT_EQ(h, (json{{"ok", true}, {"kyv", "1.8.0"}, {"stacks", json::array()}}));
  }

  auto tools = s.curl_unix("GET", "/api/v1/tools");
  ASSERT_EQ(tools.status, 200) << tools.body;
  std::vector<std::string> names;
  const json listed = json::parse(tools.body);
  for (const auto& t : listed["tools"]) names.push_back(t["name"]);
  std::vector<std::string> first = {"host_inventory", "host_policy", "superadmin_token_list", "superadmin_list",
                                    "superadmin_token_revoke", "host_monitor", "guide"};
  ASSERT_GE(names.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + first.size()), first);

  // The long-lived threads of the assembly itself.
  auto threads = s.threads();
  for (const char* name : {"service-names", "kyv-incus-event", "kyv-history", "egress-manager"}) {
    EXPECT_NE(std::find(threads.begin(), threads.end(), name), threads.end()) << name;
  }

  // The socket serves the tool endpoint only: no web interface there.
  EXPECT_EQ(s.curl_unix("GET", "/").status, 404);

  const std::string sign_in = "sign in: send an API token as Authorization: Bearer (kyv token create)";
  struct Case {
    std::vector<std::string> headers;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {{}, sign_in},
      {{"Cookie: my_kyv_session=abc"}, sign_in},
      {{"Authorization: Bearer kyv_tok_nope"}, "invalid credentials"},
      {{"Authorization: Basic YWRhOng="}, "invalid credentials"},
      {{"Authorization: Bearer kyv_ws_nope"}, "invalid credentials"},
      {{"Cookie: kyv_session=nope"}, "invalid credentials"},
  };
  for (const auto& c : refusals) {
    auto r = s.curl_tcp("GET", "/api/v1/tools", c.headers);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(json::parse(r.body)["message"], c.message) << ::testing::PrintToString(c.headers);
  }

  // An event stream held open does not hold the stop up.
  const auto headers = s.state() / "events.head";
  kyv_test::run_command(fmt::format("curl -sN -D {} --unix-socket {} http://localhost/api/v1/events >/dev/null 2>&1 &",
                                    daemon_test::shell_quote(headers.string()),
                                    daemon_test::shell_quote(s.socket().string())));
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(headers);
    std::string first;
    std::getline(in, first);
    if (first.find("200") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
  EXPECT_EQ(s.err().find("request(s) still running"), std::string::npos) << s.err();
  EXPECT_EQ(markers(s), "serve.started\nserve.stopped\n");
  // serve.stopped is the newest record of all.
  EXPECT_EQ(s.sql("SELECT kind FROM history ORDER BY id DESC LIMIT 1"), "serve.stopped\n");
  EXPECT_FALSE(std::filesystem::exists(s.socket()));
  const std::string err = s.err();
  EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_NE(err.find("kyv serve: created the default org (incus project kyv-default)"), std::string::npos) << err;
  EXPECT_NE(err.find(fmt::format("kyv serve: audit log {} (kept 90 days)", (s.state() / "audit.db").string())),
            std::string::npos)
      << err;
}

// Two thousand event streams opened at once on the socket all begin: the
// callers past the socket's request slots wait for one rather than being
// turned away (or reset, their request unread).
TEST(Serve, ABurstOfEventStreamsOnTheSocketAllBegin) {
  constexpr int kStreams = 2000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < kStreams + 512) GTEST_SKIP() << "the descriptor limit is " << files.rlim_max;
  // The daemon inherits it and holds one socket per stream too.
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start()) << s.err();

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = s.socket().string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n";
  std::vector<kyv_core::fd::UniqueFd> streams;
  for (int i = 0; i < kStreams; ++i) {
    kyv_core::fd::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(c);
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "stream " << i;
    ASSERT_EQ(::send(c.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    timeval limit{120, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    streams.push_back(std::move(c));
  }
  std::map<std::string, int> began;
  for (auto& c : streams) {
    std::string head;
    char ch;
    while (head.find("\r\n") == std::string::npos && ::recv(c.get(), &ch, 1, 0) == 1) head += ch;
    ++began[head.substr(0, head.find("\r\n"))];
  }
  EXPECT_EQ(began, (std::map<std::string, int>{{"HTTP/1.1 200 OK", kStreams}}));
  streams.clear();
  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
}

// An idle daemon stops at once: each service is woken by the stop rather
// than waiting out its bound, so no step lasts long enough to be named.
TEST(Serve, AnIdleDaemonStopsAtOnceAndNamesNoWait) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start()) << s.err();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(s.stop(), 0);
  const auto took = std::chrono::steady_clock::now() - began;
  // Most of it is the sanitized process's own exit; a service waiting out
  // its bound took 5 s or more.
  EXPECT_LT(took, std::chrono::seconds(5)) << s.err();
  EXPECT_EQ(s.err().find("stopping: waiting for"), std::string::npos) << s.err();
}

// The host's account commands beside a running daemon: the administrator
// made on the host, a token minted there and accepted by the daemon, both
// audit chains intact while the daemon appends, one row per change.
TEST(Serve, HostCommandsMintWhatTheRunningDaemonAccepts) {
  kyv_test::Sim sim;
  Serve s(sim);
  const std::string sd = " --state-dir " + s.state().string();
  const auto pw = s.state() / "pw";
  std::ofstream(pw) << "correct horse battery\n";
  auto made = kyv_test::run_kyv("env -u KYV_SERVE_STATE_DIR", "user create ada@example.com --admin" + sd + " <" +
                                                                  pw.string());
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(s.start()) << s.err();

  auto minted = kyv_test::run_kyv("env -u KYV_SERVE_STATE_DIR", "token create ci" + sd);
  ASSERT_EQ(minted.status, 0) << minted.err;
  ASSERT_TRUE(minted.out.starts_with("kyv_tok_")) << minted.out;
  const std::string token = minted.out.substr(0, minted.out.find('\n'));

  auto me = s.curl_tcp("GET", "/api/v1/auth/me", {"Authorization: Bearer " + token});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("ada@example.com"), std::string::npos) << me.body;
  EXPECT_EQ(s.curl_tcp("GET", "/api/v1/auth/me", {"Authorization: Bearer kyv_tok_nope"}).status, 401);

  // The daemon appends (its start record, the call above) while verify reads.
  auto verified = kyv_test::run_kyv("env -u KYV_SERVE_STATE_DIR", "audit verify" + sd);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(s.sql("SELECT action FROM audit WHERE action IN ('auth.user_create', 'auth.token_create') ORDER BY id"),
            "auth.user_create\nauth.token_create\n");
  auto listed = kyv_test::run_kyv("env -u KYV_SERVE_STATE_DIR", "audit ls" + sd);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("auth.token_create"), std::string::npos) << listed.out;
  EXPECT_EQ(s.stop(), 0) << s.err();
}

// A daemon that lost its identity store or its audit rows does not start
// as a fresh install: it exits 1 naming the loss and rewrites neither file.
// `kyv audit verify` finds the lost rows too.
TEST(Serve, RefusesToStartOnLostAccountsOrLostAuditRows) {
  namespace fs = std::filesystem;
  kyv_test::Sim sim;
  Serve s(sim);
  {
    auto store = kyv_server::auth::AuthStore::open_with(s.state() / "kyv.db", {});
    store->create_user("ada@example.com", "Ada", std::nullopt, true);
  }
  ASSERT_TRUE(s.start()) << s.err();
  // Failed calls are audited too: two rows each, begun and failed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s.curl_unix("POST", "/api/v1/tools/sandbox_remove", R"({"name":"nosuch"})").status, 404);
  }
  EXPECT_EQ(s.stop(), 0) << s.err();
  const auto rows = s.sql("SELECT COUNT(*) FROM audit");
  ASSERT_EQ(rows, "4\n");
  const fs::path kyv_db = s.state() / "kyv.db";
  const fs::path audit_db = s.state() / "audit.db";
  const std::string way_out = "restore it from a backup, or move the state directory aside to start afresh";
  auto verify = [&] {
    return kyv_test::run_command(fmt::format("{} audit verify --state-dir {} 2>&1", kyv_test::kyv_binary().string(),
                                             daemon_test::shell_quote(s.state().string())));
  };
  EXPECT_EQ(verify().status, 0) << verify().out;

  // The audit log emptied: the identity store remembers four rows.
  fs::rename(audit_db, s.state() / "audit.keep");
  std::ofstream(audit_db, std::ios::trunc);
  EXPECT_FALSE(s.start());
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err().find(fmt::format("kyv serve: {}: the audit log holds 0 rows but 4 were written: {}",
                                     audit_db.string(), way_out)),
            std::string::npos)
      << s.err();
  EXPECT_EQ(fs::file_size(audit_db), 0u);
  const auto v = verify();
  EXPECT_EQ(v.status, 1) << v.out;
  EXPECT_NE(v.out.find("the audit log holds 0 rows but 4 were written"), std::string::npos) << v.out;
  fs::remove(audit_db);
  fs::rename(s.state() / "audit.keep", audit_db);

  // The identity store emptied beside the log.
  fs::rename(kyv_db, s.state() / "kyv.keep");
  fs::remove(s.state() / "kyv.db-wal");
  fs::remove(s.state() / "kyv.db-shm");
  std::ofstream(kyv_db, std::ios::trunc);
  EXPECT_FALSE(s.start());
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err().find(fmt::format("kyv serve: {} holds no accounts but {} has 4 audit rows: {}", kyv_db.string(),
                                     audit_db.string(), way_out)),
            std::string::npos)
      << s.err();
  EXPECT_EQ(fs::file_size(kyv_db), 0u);
  EXPECT_EQ(s.sql("SELECT COUNT(*) FROM audit"), "4\n");
}

// Both stores lost over the secrets they guarded: a fresh identity store
// would hand them to whoever claims first-run setup, so the daemon exits 1
// naming the secrets and creates neither store; --reinitialise starts over
// them, says so, and audits it as the new log's first row.
TEST(Serve, BothStoresLostOverSecretsStartOnlyWhenReinitialised) {
  namespace fs = std::filesystem;
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start()) << s.err();
  for (const char* name : {"db-password", "api-token"}) {
    auto set = s.curl_unix("POST", "/api/v1/tools/secret_set",
                           fmt::format(R"({{"name":"{}","value":"{}"}})", name, kyv_core::rpc::b64_encode("old")));
    ASSERT_EQ(set.status, 200) << set.body;
  }
  EXPECT_EQ(s.stop(), 0) << s.err();
  const fs::path kyv_db = s.state() / "kyv.db";
  const fs::path audit_db = s.state() / "audit.db";
  for (const char* f : {"kyv.db", "kyv.db-wal", "kyv.db-shm", "audit.db", "audit.db-wal", "audit.db-shm"}) {
    fs::remove(s.state() / f);
  }

  EXPECT_FALSE(s.start());
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err().find(fmt::format(
                "kyv serve: {} and {} are missing but {} holds 2 secrets: restore them from a backup, or start with "
                "--reinitialise to make a new admin over the existing data",
                kyv_db.string(), audit_db.string(), (s.state() / "secrets" / "store.db").string())),
            std::string::npos)
      << s.err();
  EXPECT_FALSE(fs::exists(kyv_db));
  EXPECT_FALSE(fs::exists(audit_db));

  ASSERT_TRUE(s.start({"--reinitialise"})) << s.err();
  EXPECT_NE(s.err().find(fmt::format("kyv serve: WARNING: --reinitialise: new {} and {} over the existing data in "
                                     "{} (2 secrets",
                                     kyv_db.string(), audit_db.string(), s.state().string())),
            std::string::npos)
      << s.err();
  EXPECT_EQ(s.sql("SELECT id || '|' || action || '|' || actor_kind || '|' || outcome || '|' || "
                  "json_extract(details, '$.secrets') FROM audit ORDER BY id LIMIT 1"),
            "1|serve.reinitialise|local|ok|2\n");
  // First-run setup is open again, for whoever completes it.
  EXPECT_TRUE(kyv_test::eventually([&] { return fs::exists(s.state() / "setup-token"); })) << s.err();
  auto verified = kyv_test::run_command(fmt::format("{} audit verify --state-dir {} 2>&1",
                                                    kyv_test::kyv_binary().string(),
                                                    daemon_test::shell_quote(s.state().string())));
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_EQ(s.stop(), 0) << s.err();
}

// The peak resident size of a process, in KiB.
long peak_rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Without an edge, a client naming itself through the edge's header is
// still the loopback peer: the per-address limiter refuses the flood and
// the password hashing stays bounded in memory.
TEST(Serve, AForgedEdgeHeaderPassesNoLimitAndTheFloodStaysSmall) {
  kyv_test::Sim sim;
  Serve s(sim);
  {
    auto store = kyv_server::auth::AuthStore::open_with(s.state() / "kyv.db", {});
    store->create_user("ada@example.com", "Ada", std::nullopt, true);
  }
  // Freed memory goes back at once, so that the peak shows what ran at
  // the same time rather than the sanitizer's quarantine.
  kyv_test::ScopedEnv env;
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.set("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0");
  ASSERT_TRUE(s.start()) << s.err();
  const long before = peak_rss_kib(s.pid());
  // 200 sign-ins, 50 at a time, each from another forged address and for
  // another e-mail address, so that only the per-address limit can hold.
  const std::string script = fmt::format(
      "seq 1 200 | xargs -P 50 -I N curl -s -o /dev/null -w '%{{http_code}}\\n' -X POST "
      "-H 'Content-Type: application/json' -H 'X-Kyv-Csrf: 1' -H 'CF-Connecting-IP: 198.51.100.N' "
      "--data-binary '{{\"email\":\"u'N'@example.com\",\"password\":\"wrong-password-N\"}}' "
      "http://127.0.0.1:{}/api/v1/auth/login",
      s.port());
  const auto r = kyv_test::run_command(script);
  std::map<std::string, int> statuses;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) ++statuses[l];
  EXPECT_EQ(statuses["401"] + statuses["429"], 200) << r.out;
  // The bucket holds 20 attempts; refills while the flood runs add a few.
  EXPECT_LE(statuses["401"], 40) << r.out;
  const long peak = peak_rss_kib(s.pid());
  EXPECT_LT(peak - before, 200L * 1024) << "from " << before << " KiB to " << peak << " KiB";
  EXPECT_EQ(s.stop(), 0);
  // The audit rows name the peer, not the forged address.
  EXPECT_EQ(s.sql("SELECT COUNT(*) FROM audit WHERE ip LIKE '198.51.100.%'"), "0\n");
}

TEST(Serve, RestartsRecordWhyEventsWereNotObserved) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start({"--audit-retention", "36h"})) << s.err();
  EXPECT_EQ(s.stop(SIGTERM), 0);
  ASSERT_TRUE(s.start()) << s.err();
  EXPECT_EQ(s.stop(SIGKILL), -1);
  ASSERT_TRUE(s.start()) << s.err();
  EXPECT_EQ(s.stop(SIGTERM), 0);

  EXPECT_EQ(markers(s),
            "serve.started\nserve.stopped\n"
            "incus.gap\nserve.started\n"
            "incus.gap\nserve.started\nserve.stopped\n");
  EXPECT_EQ(s.sql("SELECT json_extract(details, '$.reason') FROM history WHERE kind = 'incus.gap' ORDER BY id"),
            "kyv serve was not running\nkyv serve was not running (it did not stop cleanly)\n");
  const std::string err = s.err();
  EXPECT_NE(err.find("(kept 1 days)"), std::string::npos) << err;
  // The default org is created by the first start only.
  std::size_t created = 0;
  for (std::size_t at = 0; (at = err.find("created the default org", at)) != std::string::npos; ++at) ++created;
  EXPECT_EQ(created, 1u) << err;
}

TEST(Serve, FatalStartsNameTheirCause) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool listen;
    std::string message;
    std::string markers;
  };
  // A listener that cannot bind ends the serving: the stop is a clean one.
  kyv_test::LocalServer taken{[](int) {}};
  const std::vector<Case> cases = {
      {"agent with listen", {"--agent", "--agent-listen", "127.0.0.1:1", "--agent-tls", "/nonexistent"}, true,
       "kyv: --agent serves its control plane only: drop --listen (users reach the control plane)",
       "serve.started\n"},
      {"bad pin", {"--egress-pin", "example.com"}, false,
       "kyv: --egress-pin \"example.com\": expected NAME=IP[:PORT]", "serve.started\n"},
      {"port taken", {"--listen", fmt::format("127.0.0.1:{}", taken.port())}, false, "kyv: Address already in use",
       "serve.started\nserve.stopped\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kyv_test::Sim sim;
    Serve s(sim);
    // The unix socket may answer before a TCP listener fails to bind; the
    // exit follows.
    if (s.start(c.args, c.listen)) {
      EXPECT_TRUE(s.wait_exit());
    }
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err().find(c.message), std::string::npos) << s.err();
    EXPECT_EQ(markers(s), c.markers);
  }
}

TEST(Serve, WithoutIncusdItRefusesToStart) {
  kyv_test::Sim sim;
  sim.add_fault({{"kind", "error"}, {"path", "/1.0"}, {"status", 500}, {"message", "boom"}});
  Serve s(sim);
  EXPECT_FALSE(s.start());
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err().find("kyv: kyv serve needs incusd: "), std::string::npos) << s.err();
  EXPECT_FALSE(std::filesystem::exists(s.state() / "audit.db"));
}

TEST(Serve, AllowUnauthenticatedWarnsAndAdmitsAnonymousCallers) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start({"--allow-unauthenticated"})) << s.err();
  auto r = s.curl_tcp("POST", "/api/v1/tools/guide", {}, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  // Anyone may follow the event stream too, and it ends with the daemon.
  const auto headers = s.state() / "events.head";
  kyv_test::run_command(fmt::format("curl -sN -D {} http://127.0.0.1:{}/api/v1/events >/dev/null 2>&1 &",
                                    daemon_test::shell_quote(headers.string()), s.port()));
  std::string first;
  for (int i = 0; i < 3000 && first.find("200") == std::string::npos; ++i) {
    std::ifstream in(headers);
    std::getline(in, first);
    if (first.find("200") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(first.find("200"), std::string::npos) << first;
  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(s.err().find("request(s) still running"), std::string::npos) << s.err();
  EXPECT_NE(s.err().find(fmt::format("kyv serve: WARNING: --allow-unauthenticated: anyone who reaches 127.0.0.1:{} "
                                     "may, without signing in, call every tool these listeners offer in every org "
                                     "except the superadmin and account tools",
                                     s.port())),
            std::string::npos)
      << s.err();
}

// What the warning says holds: anonymous callers reach org tools, secrets
// included, but neither the superadmin nor the account tools; `=true` is
// the bare flag.
TEST(Serve, AllowUnauthenticatedAdmitsExactlyWhatItsWarningSays) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start({"--allow-unauthenticated=true"})) << s.err();
  struct Row {
    const char* tool;
    int status;
  } rows[] = {{"sandbox_list", 200}, {"secret_list", 200}, {"org_list", 200},
              {"host_policy", 403},  {"whoami", 403},      {"token_list", 403}};
  for (const auto& r : rows) EXPECT_EQ(s.curl_tcp("POST", std::string("/api/v1/tools/") + r.tool, {}, "{}").status,
                                       r.status)
      << r.tool;
  EXPECT_EQ(s.stop(), 0);
  EXPECT_NE(s.err().find("--allow-unauthenticated: anyone who reaches"), std::string::npos) << s.err();
}

// With --audit-all plain reads leave rows too, anonymous ones included.
TEST(Serve, AuditAllRecordsReads) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start({"--audit-all", "--allow-unauthenticated"})) << s.err();
  auto read = s.curl_tcp("POST", "/api/v1/tools/guide", {"User-Agent: probe/1", "X-Request-Id: r-42"}, "{}");
  ASSERT_EQ(read.status, 200) << read.body;
  ASSERT_EQ(s.curl_unix("POST", "/api/v1/tools/guide", "{}").status, 200);
  EXPECT_EQ(s.sql("SELECT actor || '|' || actor_kind || '|' || ifnull(org, '-') || '|' || surface || '|' || "
                  "ifnull(ip, '-') || '|' || ifnull(user_agent, '-') || '|' || ifnull(request_id, '-') || '|' || "
                  "outcome FROM audit WHERE action = 'guide' AND surface = 'rest'"),
            "anonymous|anonymous|-|rest|127.0.0.1|probe/1|r-42|ok\n");
  EXPECT_EQ(s.sql("SELECT actor || '|' || actor_kind || '|' || ifnull(org, '-') || '|' || outcome FROM audit "
                  "WHERE action = 'guide' AND surface = 'cli'"),
            fmt::format("local(uid {})|local|-|ok\n", ::getuid()));
  EXPECT_EQ(s.stop(), 0);
}

TEST(Serve, TheMcpClientSignsInWithAnApiTokenAndReadsTheGuide) {
  kyv_test::Sim sim;
  Serve s(sim);
  std::string token;
  {
    auto store = kyv_server::auth::AuthStore::open_with(s.state() / "kyv.db", {});
    auto user = store->create_user("ada@example.com", "Ada", std::nullopt, true);
    token = store->create_api_token_scoped(user.id, std::nullopt, "ci", std::nullopt, {}).secret;
  }
  ASSERT_TRUE(s.start()) << s.err();
  auto r = kyv_test::run_command(fmt::format("cd {} && node client.mjs http://127.0.0.1:{}/mcp {} 2>&1",
                                             daemon_test::sdk_dir().string(), s.port(), token));
  ASSERT_EQ(r.status, 0) << r.out;
  json out = json::parse(r.out.substr(r.out.rfind("{\"instructions\"")));
  EXPECT_EQ(out["instructions"], kyv_daemon::daemon::kInstructions);
  // The listing hides host-level tools only on org paths; calling them
  // is what a signed-in user is refused.
  const auto tools = out["tools"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(tools.begin(), tools.end(), "guide"), tools.end()) << out["tools"].dump();
  EXPECT_NE(out["guide"]["structuredContent"]["text"].get<std::string>().find("# Safety rules"), std::string::npos)
      << out.dump();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
