// E-mail deliveries to aiosmtpd over STARTTLS with AUTH PLAIN, one session
// per message: smtp::send beside msmtp run once per message against the
// same server, CA and credentials. For information: the time from
// emit_kind to a webhook receiver's arrival at 100 events a second over ten
// channels.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/notify.h"
#include "kyv_apps/notify/smtp.h"
#include "kyv_core/process.h"
#include "kyv_core/secrets/age.h"
#include "kyv_core/secrets/keys.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/store.h"
#include "support/main.h"
#include "support/port.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace smtp = kyv_apps::notify::smtp;
using Clock = std::chrono::steady_clock;

struct Dir {
  Dir() {
    // mkdtemp writes the final name into this buffer, hence a modifiable string.
    std::string t = "/tmp/kyv-notify-bench-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~Dir() { fs::remove_all(path); }
  fs::path path;
};

// A script of tests/support, ready once it printed "ready".
struct Peer {
  // Blocks until the script prints its first line or closes its output; there is no timeout. Any
  // other first line leaves ok false but pid set, so the destructor still ends the process.
  Peer(std::vector<std::string> args) {
    auto child = kyv_core::process::spawn_piped(args);
    if (!child) return;
    pid = child->pid;
    std::string line;
    char c = 0;
    while (::read(child->out.get(), &c, 1) == 1 && c != '\n') line += c;
    ok = line == "ready";
  }
  ~Peer() {
    // pid stays -1 when the spawn failed, and there is then nothing to kill or reap.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  bool ok = false;
};

std::string script(const char* name) { return std::string(KYV_SOURCE_DIR) + "/tests/support/" + name; }

// The order of members matters: cert and key are built from dir, so dir comes first, and in
// reverse destruction the server is killed before its directory is deleted.
struct Mail {
  Dir dir;
  fs::path cert = dir.path / "cert.pem", key = dir.path / "key.pem";
  std::uint16_t port = kyv_bench::free_port();
  std::unique_ptr<Peer> server;
  bool ready = false;

  Mail() {
    // One self-signed certificate serves both as the server's own and as the root the two clients
    // trust. The IP subjectAltName is needed because they connect to 127.0.0.1.
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=kyv-bench "
        "-addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} >/dev/null 2>&1",
        key.string(), cert.string());
    // Leaves ready false and server null; the benchmarks check ready and skip.
    if (std::system(cmd.c_str()) != 0) return;
    server = std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/python3", script("notify_smtp.py"),
                                                             std::to_string(port), (dir.path / "rec.jsonl").string(),
                                                             "starttls", "any", cert.string(), key.string()});
    ready = server->ok;
  }
  // Only the subject and the message id change with i; the fixed date and body keep the messages
  // almost the same size.
  smtp::Request request(int i) const {
    smtp::Request r;
    r.host = "127.0.0.1";
    r.port = port;
    r.tls = smtp::SmtpTls::Starttls;
    r.from = "kyv@example.com";
    r.to = {"ops@example.com"};
    r.subject = fmt::format("[kyv] bench {}", i);
    r.body = "a benchmark message\nline two\n";
    r.message_id = fmt::format("{}@kyv", i);
    r.username = "kyv-user";
    r.password = "s3cret pass";
    r.date = 1'700'000'000;
    return r;
  }
};

// Sorts the caller's vector in place and needs at least one sample, since it indexes without a
// check. Both callers get here only after all 1000 messages, so p50 is index 500 and p99 index
// 990.
void report(benchmark::State& state, std::vector<double>& ms, double seconds) {
  std::sort(ms.begin(), ms.end());
  state.counters["msgs_per_s"] = static_cast<double>(ms.size()) / seconds;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

constexpr int kMessages = 1000;

void BM_SmtpSend(benchmark::State& state) {
  Mail mail;
  if (!mail.ready) {
    state.SkipWithError("aiosmtpd or openssl is missing (scripts/install-deps)");
    return;
  }
  auto roots = kyv_core::net::RootStore::from_pem([&] {
    std::ifstream in(mail.cert);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }());
  smtp::Options o;
  o.tls = kyv_core::net::tls_with_roots(*roots);
  o.allow_private = true;
  for (auto _ : state) {
    std::vector<double> ms;
    auto began = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      auto t = Clock::now();
      auto sent = smtp::send(o, mail.request(i));
      // The first failure ends the benchmark, so no counters are computed from a partial batch.
      if (!sent) {
        state.SkipWithError(sent.error().message.c_str());
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    report(state, ms, std::chrono::duration<double>(Clock::now() - began).count());
  }
}
BENCHMARK(BM_SmtpSend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Msmtp(benchmark::State& state) {
  Mail mail;
  if (!mail.ready || ::access("/usr/bin/msmtp", X_OK) != 0) {
    state.SkipWithError("aiosmtpd, openssl or msmtp is missing (scripts/install-deps)");
    return;
  }
  fs::path conf = mail.dir.path / "msmtprc";
  {
    std::ofstream c(conf);
    // The password is quoted because it contains a space. The last line makes bench the default
    // account, so the command needs no account option. User and password match those in
    // Mail::request.
    c << "defaults\ndomain kyv\nauth plain\ntls on\ntls_starttls on\ntls_trust_file " << mail.cert.string()
      << "\nlogfile /dev/null\naccount bench\nhost 127.0.0.1\nport " << mail.port
      << "\nfrom kyv@example.com\nuser kyv-user\npassword \"s3cret pass\"\naccount default : bench\n";
  }
  // msmtp rejects a configuration holding a password that others can read. The block above has
  // already closed the stream, so the file is complete by now.
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
  fs::path message = mail.dir.path / "message.txt";
  // Writes the text smtp::send's side would build for request 0, less its last three bytes. The
  // temporary stream closes at the end of the statement, so msmtp finds the whole file. Every run
  // sends this same message.
  std::ofstream(message) << smtp::message(mail.request(0)).substr(0, smtp::message(mail.request(0)).size() - 3);
  // The redirection needs a shell, so each timed message includes starting sh as well as msmtp.
  std::string cmd = fmt::format("/usr/bin/msmtp -C {} ops@example.com < {}", conf.string(), message.string());
  for (auto _ : state) {
    std::vector<double> ms;
    auto began = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      auto t = Clock::now();
      if (std::system(cmd.c_str()) != 0) {
        state.SkipWithError("msmtp failed");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    report(state, ms, std::chrono::duration<double>(Clock::now() - began).count());
  }
}
BENCHMARK(BM_Msmtp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// emit_kind to the receiver: 100 events a second for five seconds, each
// stack's events to its own channel (the rate limit raised for the run).
void BM_EventToWebhook(benchmark::State& state) {
  kyv_bench::Sim sim{"kyv-notify-bench"};
  Dir dir;
  std::uint16_t port = kyv_bench::free_port();
  Peer hook({"/usr/bin/python3", script("notify_http.py"), std::to_string(port), "-"});
  if (!sim.ready() || !hook.ok) {
    state.SkipWithError("the simulator or the receiver did not start");
    return;
  }
  auto store = kyv_core::stack::Store::open(dir.path / "state");
  auto c = kyv_core::stack::controller::Controller::start_with(sim.client(), store, std::chrono::seconds(5), nullptr,
                                                               nullptr);
  kyv_core::secrets::keys::KeySources ks;
  // A new identity for each run, so the benchmark depends on no key of the machine.
  ks.key = kyv_core::secrets::age::Identity::generate().str();
  auto secrets = std::make_shared<kyv_core::secrets::Secrets>(
      kyv_core::secrets::Secrets::open_or_create(dir.path / "state", ks, {}));
  kyv_apps::notify::Tuning tuning;
  tuning.rate = 1'000'000;
  auto n = kyv_apps::notify::Notifier::open(dir.path / "state", secrets, nullptr, {}, tuning);
  n.set_settings(true);
  // Channel c3 reads its URL from secret c3 and its rule names stack s3. Event 23 goes to s3 and
  // so to c3, which gives each channel 50 of the 500 events, ten a second.
  for (int i = 0; i < 10; ++i) {
    std::string name = fmt::format("c{}", i);
    // Stored before the channel that refers to it by name is created.
    secrets->set("default", name, fmt::format("http://127.0.0.1:{}/ok", port));
    kyv_apps::notify::Channel ch;
    ch.name = name;
    ch.provider = kyv_apps::notify::Provider{kyv_apps::notify::provider::Webhook{name, std::nullopt}};
    ch.rules = {kyv_apps::notify::Rule{{"*"}, {}, {}, {fmt::format("s{}", i)}}};
    n.create(kyv_core::org::OrgId::default_org(), ch);
  }
  n.start(c);
  constexpr int kEvents = 500;
  for (auto _ : state) {
    auto began = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      // Waiting for an absolute time keeps the cost of emitting from adding up: event 250 is due
      // 2.5 s after the start however long the earlier ones took.
      std::this_thread::sleep_until(began + std::chrono::milliseconds(10 * i));
      c.emit_kind("bench.event", "info", fmt::format("s{}", i % 10), "", std::nullopt, fmt::format("event {}", i));
    }
    // The receiver's records, each arrival against its event's time.
    nlohmann::json records;
    // Polls for about a minute at most, 600 tries 100 ms apart plus curl's time. An answer that
    // does not parse is not an array, so the loop simply tries again.
    for (int tries = 0; tries < 600; ++tries) {
      std::string out;
      auto r = kyv_core::process::run_collected(
          {"/usr/bin/curl", "-s", fmt::format("http://127.0.0.1:{}/_records", port)});
      if (r) records = nlohmann::json::parse(r->out, nullptr, false);
      if (records.is_array() && records.size() >= kEvents) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<double> ms;
    for (const auto& rec : records) {
      // The posted body is JSON inside a JSON string, so it is parsed a second time. Both times
      // come from the same host, which makes their difference usable as a latency.
      auto body = nlohmann::json::parse(rec["body"].get<std::string>());
      ms.push_back(rec["arrived_ms"].get<double>() - body["at"].get<double>());
    }
    // Also guards the indexing below, which needs a non-empty vector; 500 samples give index 250
    // for p50 and 495 for p99.
    if (ms.size() < kEvents) {
      state.SkipWithError("not every event arrived");
      // Leaves the loop instead of the function, so the two shutdowns below still run.
      break;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["events"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  }
  // The notifier was started on the controller, so it is stopped first, while the controller is
  // still running.
  n.shutdown(std::chrono::seconds(10));
  c.shutdown();
}
// One pass is enough: it already holds 500 samples, and the pacing alone takes almost five
// seconds.
BENCHMARK(BM_EventToWebhook)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()
