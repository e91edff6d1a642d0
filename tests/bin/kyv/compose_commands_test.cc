// The compose project commands: their text forms, and up, plan, logs and
// down through the real binary against the simulated incusd.
#include "kyv/commands_compose.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/secrets.h"
#include "kyv_core/secrets/age.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv::project {
namespace {

namespace fs = std::filesystem;
using kyv_core::plan::Action;
using kyv_core::plan::SandboxPlan;

TEST(ComposeText, PlansHeadersStatusesAndChanges) {
  Action note = kyv_core::plan::Note{"image differs; recreate to apply"};
  Action start = kyv_core::plan::StartInstance{};
  struct Case {
    const char* what;
    std::vector<SandboxPlan> plans;
    std::string text;
    bool changes;
  };
  const Case cases[] = {
      {"no plans print nothing", {}, "", false},
      {"current", {{"web", "Running", {}}}, "web (running):\n  up to date\n", false},
      {"missing instance", {{"db", std::nullopt, {start}}},
       fmt::format("db (missing):\n  {}\n", start.display()), true},
      {"notes only inform", {{"web", "STOPPED", {note}}},
       fmt::format("web (stopped):\n  {}\n", note.display()), false},
      {"one change among several",
       {{"db", "Running", {}}, {"web", "Stopped", {note, start}}},
       fmt::format("db (running):\n  up to date\nweb (stopped):\n  {}\n  {}\n", note.display(), start.display()),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plans_text(c.plans), c.text) << c.what;
    EXPECT_EQ(has_changes(c.plans), c.changes) << c.what;
  }
}

TEST(ComposeText, PortsInServiceThenKeyOrderAndJsonReports) {
  std::vector<kyv_core::compose::UpEntry> entries(3);
  entries[0].service = "web";
  entries[0].report.name = "p-web";
  entries[0].report.created = true;
  entries[0].report.ports = {{"port-b", "0.0.0.0:81"}, {"port-a", "0.0.0.0:80"}};
  entries[1].service = "db";  // nothing published: no line
  entries[1].report.name = "p-db";
  entries[2].service = "api";
  entries[2].report.name = "p-api";
  entries[2].report.ports = {{"p", "127.0.0.1:9000"}};
  EXPECT_EQ(ports_text(entries), "web port-a 0.0.0.0:80\nweb port-b 0.0.0.0:81\napi p 127.0.0.1:9000\n");

  auto json = reports_json(entries);
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0]["name"], "p-web");
  EXPECT_EQ(json[0]["created"], true);
  EXPECT_EQ(json[0]["ports"]["port-a"], "0.0.0.0:80");
  EXPECT_TRUE(json[1]["applied"].is_array());
  EXPECT_TRUE(json[1]["restart_needed"].is_array());
  EXPECT_EQ(reports_json({}), nlohmann::ordered_json::array());
}

// A project in a temporary directory, run through the real binary against
// a fresh simulator, with no daemon socket to find.
class ComposeCommands : public ::testing::Test {
 protected:
  ComposeCommands() {
    fs::create_directories(sim.dir() / "run");
    write(kProject);
    port = kyv_test::free_port();
  }

  static constexpr const char* kProject = R"(
name: shop
services:
  db:
    image: images:debian/12
    command: ["sh", "-c", "echo db says hi; exec sleep infinity"]
    restart: always
    volumes: ["data:/var/lib/db"]
    healthcheck:
      test: ["CMD", "true"]
      interval: 1s
      retries: 5
  web:
    image: images:debian/12
    command: ["sleep", "infinity"]
    ports: ["127.0.0.1:${WEB_PORT}:8080"]
    depends_on:
      db: {condition: service_healthy}
  job:
    image: images:debian/12
volumes:
  data: {}
)";

  void write(const std::string& text) const { std::ofstream(sim.dir() / "kyv.yaml") << text; }

  struct Result {
    int status = -1;
    std::string out;
    std::string err;
  };

  Result kyv(const std::string& args, const std::string& env = "") const {
    fs::path err = sim.dir() / "stderr";
    std::string line = fmt::format(
        "cd {} && env -u KYV_ORG -u INCUS_PROJECT -u KYV_SERVE_SOCKET INCUS_SOCKET={} XDG_RUNTIME_DIR={} "
        "XDG_STATE_HOME={} WEB_PORT={} {} {} {} 2>{}",
        sim.dir().string(), sim.socket().string(), (sim.dir() / "run").string(), (sim.dir() / "state").string(),
        port, env, kyv_test::kyv_binary().string(), args, err.string());
    auto r = kyv_test::run_command(line);
    std::ifstream in(err);
    std::stringstream s;
    s << in.rdbuf();
    return {r.status, r.out, s.str()};
  }

  bool exists(const std::string& instance) const {
    return sim.request("GET", "/1.0/instances/" + instance).status == 200;
  }

  kyv_test::Sim sim;
  int port = 0;
};

TEST_F(ComposeCommands, PlanUpDetachedPlanAgainLogsAndDown) {
  Result before = kyv("plan --exit-code db web");
  EXPECT_EQ(before.status, 2) << before.out << before.err;
  EXPECT_NE(before.out.find("shop-db (missing):\n  "), std::string::npos) << before.out;
  EXPECT_NE(before.out.find("shop-web (missing):\n  "), std::string::npos) << before.out;
  EXPECT_FALSE(exists("shop-db"));  // plan acts on nothing
  Result no_instance = kyv("logs db");
  EXPECT_EQ(no_instance.status, 1);
  EXPECT_EQ(no_instance.err.rfind("kyv: ", 0), 0u) << no_instance.err;

  Result up = kyv("up -d db web");
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_EQ(up.err.rfind(fmt::format("using {}", (sim.dir() / "kyv.yaml").string()), 0), 0u) << up.err;
  // Standard output holds only port lines, and only web publishes one.
  std::istringstream lines(up.out);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("web ", 0), 0u) << up.out;
  EXPECT_TRUE(exists("shop-db"));
  EXPECT_TRUE(exists("shop-web"));
  EXPECT_FALSE(exists("shop-job"));  // not named, nobody depends on it

  Result after = kyv("plan --exit-code db web");
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_EQ(after.out, "shop-db (running):\n  up to date\nshop-web (running):\n  up to date\n");
  Result json = kyv("plan --json db");
  ASSERT_EQ(json.status, 0) << json.err;
  auto plans = nlohmann::json::parse(json.out);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0]["name"], "shop-db");

  // The supervised command's journal; a service that is not long-running
  // has none.
  Result logs = kyv("logs db -n 20");
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_NE(logs.out.find("db says hi"), std::string::npos) << logs.out;
  EXPECT_EQ(logs.out.back(), '\n');
  Result not_long = kyv("logs web");
  EXPECT_EQ(not_long.status, 1);
  EXPECT_EQ(not_long.err, "kyv: web is not long-running (no restart), so its output went to `kyv up`\n");
  Result unknown = kyv("logs nosuch");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("nosuch"), std::string::npos) << unknown.err;

  Result down = kyv("down --volumes");
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "");
  EXPECT_FALSE(exists("shop-db"));
  EXPECT_FALSE(exists("shop-web"));
  EXPECT_NE(sim.request("GET", "/1.0/storage-pools/default/volumes/custom/shop_data").status, 200) << down.err;
}

TEST_F(ComposeCommands, QuietJsonAndFailures) {
  // -q drops the progress lines, never the answer on stdout.
  Result quiet = kyv("-q up -d --json db");
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  auto reports = nlohmann::json::parse(quiet.out);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["name"], "shop-db");
  EXPECT_EQ(reports[0]["created"], true);

  // down of one service keeps the others, and every volume.
  ASSERT_EQ(kyv("-q up -d web").status, 0);
  Result one = kyv("down --volumes web");
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_FALSE(exists("shop-web"));
  EXPECT_TRUE(exists("shop-db"));

  Result unknown = kyv("up -d nosuch");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("kyv: no service \"nosuch\""), std::string::npos) << unknown.err;
  Result no_file = kyv("-f missing.yaml down");
  EXPECT_EQ(no_file.status, 1);
  EXPECT_EQ(no_file.err.rfind("kyv: ", 0), 0u) << no_file.err;
}

// Without -d, up holds the services until their commands end: the output
// streams (prefixed unless asked not to), the first failure's code is the
// exit status, the sandboxes are stopped at the end, and the process ends
// the ordinary way with nothing left running under its static objects.
TEST_F(ComposeCommands, UpInTheForegroundEndsWithItsCommands) {
  write(R"(
name: shop
services:
  task:
    image: images:debian/12
    command: ["sh", "-c", "echo hi from task; exit 3"]
)");
  struct Case {
    const char* args;
    const char* line;
  };
  const Case cases[] = {{"up", "task | hi from task\n"}, {"up --no-log-prefix -t 2s", "hi from task\n"}};
  for (const auto& c : cases) {
    Result r = kyv(c.args);
    EXPECT_EQ(r.status, 3) << c.args << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    ASSERT_TRUE(exists("shop-task"));
    EXPECT_EQ(sim.get("/1.0/instances/shop-task")["status"], "Stopped") << c.args << "\n" << r.err;
  }
}

// A supervised service holds until the interrupt; the run then stops the
// sandbox, ends its journal follower and returns, and the process ends
// cleanly through the entry point.
TEST_F(ComposeCommands, UpInTheForegroundStopsOnInterrupt) {
  // The interrupt must come once the run holds the service: convergence
  // alone can take seconds on a loaded machine, and the hold lasts for ever.
  Result r = kyv("up db", "timeout --preserve-status -s INT 10");
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_NE(r.err.find("db: stopped"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  EXPECT_EQ(sim.get("/1.0/instances/shop-db")["status"], "Stopped");
}

// Without a daemon, up opens the org's store in the state directory
// itself: external entries from it, inline age values opened with its key.
class LocalStoreSecrets : public ComposeCommands {
 protected:
  LocalStoreSecrets() {
    std::ofstream(key_file()) << "# test key\n" << key.str() << "\n";
    kyv_core::secrets::keys::KeySources sources;
    sources.key_file = key_file();
    auto store = kyv_core::secrets::Secrets::open_or_create(default_state(), sources, {});
    store.put("default", "api_key", "s3cret-local");
    write(fmt::format(R"(
name: shop
services:
  web:
    image: images:debian/12
    secrets: [api_key, token]
secrets:
  api_key: {{external: true}}
  token:
    age: |
{}
)",
                      indented(kyv_core::secrets::age::armor(
                          kyv_core::secrets::age::encrypt("inline-token", store.secret_recipients("default"))))));
  }

  static std::string indented(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out += "      " + line + "\n";
    return out;
  }
  fs::path key_file() const { return sim.dir() / "key.txt"; }
  // Where up looks when KYV_SERVE_STATE_DIR is unset or empty
  // (XDG_STATE_HOME is the simulator's "state").
  fs::path default_state() const { return sim.dir() / "state" / "kyv"; }
  // The key sources and the recipients file from the environment of the
  // test only.
  std::string env_with(const std::string& more) const {
    return fmt::format("env -u KYV_AGE_KEY -u KYV_AGE_KEY_FILE -u CREDENTIALS_DIRECTORY -u KYV_SERVE_STATE_DIR "
                       "KYV_SECRETS_CONFIG={} {}",
                       (sim.dir() / "secrets.toml").string(), more);
  }
  std::string delivered(const std::string& name) const {
    std::ifstream in(sim.rootfs("shop-web") / "run/secrets" / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string socket() const { return (sim.dir() / "run" / "kyv" / "serve.sock").string(); }

  kyv_core::secrets::age::Identity key = kyv_core::secrets::age::Identity::generate();
};

TEST_F(LocalStoreSecrets, UpTakesValuesFromTheStoreHere) {
  // An empty KYV_SERVE_STATE_DIR is as if it were unset.
  Result r = kyv("up -d", env_with("KYV_SERVE_STATE_DIR= KYV_AGE_KEY_FILE=" + key_file().string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(delivered("api_key"), "s3cret-local");
  EXPECT_EQ(delivered("token"), "inline-token");
  EXPECT_EQ(r.err.find("s3cret-local"), std::string::npos);
}

TEST_F(LocalStoreSecrets, NoStoreNoKeyOrNoEntryStopBeforeAnyChange) {
  const fs::path elsewhere = sim.dir() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string with_key = "KYV_AGE_KEY_FILE=" + key_file().string();
  const std::string head = fmt::format("kyv: secrets api_key, token: no kyv serve on {} and the store cannot be "
                                       "opened here: ",
                                       socket());
  struct Case {
    std::string name;
    std::string env;
    std::string compose;  // empty: the fixture's
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no store", "KYV_SERVE_STATE_DIR=" + elsewhere.string() + " " + with_key, "",
       head + fmt::format("no secret store in {} (no {})\n", elsewhere.string(),
                          kyv_core::secrets::Secrets::db_path(elsewhere).string())},
      {"no key", "", "",
       head + fmt::format("no secrets key: none in KYV_AGE_KEY, KYV_AGE_KEY_FILE or {}\n",
                          (default_state() / "age.txt").string())},
      {"another key", "KYV_AGE_KEY=" + kyv_core::secrets::age::Identity::generate().str(), "",
       head + kyv_core::secrets::Secrets::db_path(default_state()).string() +
           ": the secrets key does not open this store\n"},
      {"no entry", with_key,
       "name: shop\nservices:\n  web:\n    image: images:debian/12\n    secrets: [gone]\n"
       "secrets:\n  gone: {external: true}\n",
       "kyv: secret \"gone\": secret gone in org default not found\n"},
      {"foreign inline value", with_key,
       fmt::format("name: shop\nservices:\n  web:\n    image: images:debian/12\n    secrets: [t]\n"
                   "secrets:\n  t:\n    age: |\n{}",
                   indented(kyv_core::secrets::age::armor(kyv_core::secrets::age::encrypt(
                       "x", {kyv_core::secrets::age::Identity::generate().recipient()})))),
       "kyv: secret \"t\": inline secret of org default: age: no identity here opens this file\n"},
  };
  const std::string original = [&] {
    std::ifstream in(sim.dir() / "kyv.yaml");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  for (const auto& c : cases) {
    write(c.compose.empty() ? original : c.compose);
    Result r = kyv("up -d", env_with(c.env));
    EXPECT_EQ(r.status, 1) << c.name << r.out;
    EXPECT_EQ(r.err, c.message) << c.name;
    EXPECT_FALSE(exists("shop-web")) << c.name;
  }
  write(original);

  // A recipients file that cannot be read stops up too.
  std::ofstream(sim.dir() / "secrets.toml") << "recipients = [\"age1nope\"]\n";
  Result bad_config = kyv("up -d", env_with(with_key));
  EXPECT_EQ(bad_config.status, 1);
  EXPECT_EQ(bad_config.err, fmt::format("kyv: {}: recipients[0]: recipient \"age1nope\": not a valid bech32 age "
                                        "key (checksum, characters or length)\n",
                                        (sim.dir() / "secrets.toml").string()));
  fs::remove(sim.dir() / "secrets.toml");

  Result bad_org = kyv("--org 'Not An Org' up -d", env_with(with_key));
  EXPECT_EQ(bad_org.status, 1);
  EXPECT_EQ(bad_org.err.rfind("kyv: org name ", 0), 0u) << bad_org.err;
  EXPECT_FALSE(exists("shop-web"));
}

// With a daemon on the socket, up takes the store-backed values from its
// secret_resolve tool and delivers them; a value that is not base64 stops
// up before anything is created.
TEST_F(ComposeCommands, StoreSecretsFromTheDaemon) {
  write(R"(
name: shop
services:
  web:
    image: images:debian/12
    secrets: [api_key]
secrets:
  api_key: {external: true}
)");
  std::mutex mu;
  std::string request;
  std::string values;
  fs::path socket = sim.dir() / "serve.sock";
  kyv_test::LocalServer daemon(socket, [&](int fd) {
    // up first probes the socket with a bare connect; only calls count.
    std::string got = kyv_test::read_http_request(fd);
    if (got.empty()) return;
    std::string answer;
    {
      std::lock_guard<std::mutex> l(mu);
      request = std::move(got);
      answer = R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"values":)" + values + "}}}";
    }
    kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
  });
  const std::string env = "KYV_SERVE_SOCKET=" + socket.string();

  values = R"({"api_key":"not base64!"})";
  Result bad = kyv("up -d", env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "kyv: secret \"api_key\": bad value from kyv serve\n");
  EXPECT_FALSE(exists("shop-web"));

  values = R"({"api_key":"czNjcmV0"})";  // "s3cret"
  Result good = kyv("up -d", env);
  ASSERT_EQ(good.status, 0) << good.err;
  {
    std::lock_guard<std::mutex> l(mu);
    auto head_end = request.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << request;
    auto body = nlohmann::json::parse(request.substr(head_end + 4));
    EXPECT_EQ(body["params"]["name"], "secret_resolve");
    EXPECT_EQ(body["params"]["arguments"]["org"], "default");
    EXPECT_EQ(body["params"]["arguments"]["secrets"], nlohmann::json::parse(R"({"api_key":{"external":true}})"));
  }
  std::ifstream delivered(sim.rootfs("shop-web") / "run/secrets/api_key");
  std::stringstream text;
  text << delivered.rdbuf();
  EXPECT_EQ(text.str(), "s3cret");
}

// A kill while the creation is still running (its operation widened by the
// simulator) leaves an instance that already carries the project's marks:
// the next up converges it and down removes it.
TEST_F(ComposeCommands, AKillDuringACreateLeavesNothingDownKeeps) {
  write("name: shop\nservices:\n  job:\n    image: images:debian/12\n");
  sim.add_fault({{"kind", "op_delay"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"times", 1},
                 {"delay_ms", 120000}});
  const std::string line = fmt::format(
      "cd {} && exec env -u KYV_ORG -u INCUS_PROJECT -u KYV_SERVE_SOCKET INCUS_SOCKET={} XDG_RUNTIME_DIR={} "
      "XDG_STATE_HOME={} {} -q up -d >/dev/null 2>&1",
      sim.dir().string(), sim.socket().string(), (sim.dir() / "run").string(), (sim.dir() / "state").string(),
      kyv_test::kyv_binary().string());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Killed once it waits on the creation's operation.
  bool waiting = false;
  while (!waiting) {
    for (const auto& r : sim.requests("GET", "/1.0/operations/")) {
      waiting = waiting || r["path"].get<std::string>().find("/wait") != std::string::npos;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "up ended before it was killed";
    if (!waiting) ::usleep(20000);
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(exists("shop-job"));

  Result up = kyv("up -d");
  EXPECT_EQ(up.status, 0) << up.err;
  Result down = kyv("down");
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_NE(down.err.find("shop-job: deleted"), std::string::npos) << down.err;
  EXPECT_FALSE(exists("shop-job"));
}

// down --volumes that could not delete a volume of the project fails with
// the reason; once the volume can go, it goes.
TEST_F(ComposeCommands, DownVolumesFailsWhenAVolumeStays) {
  ASSERT_EQ(kyv("-q up -d db").status, 0);
  sim.add_fault({{"kind", "error"}, {"method", "DELETE"}, {"path", "/1.0/storage-pools/default/volumes/custom/shop_data"},
                 {"status", 500}, {"message", "disk busy"}});
  Result failed = kyv("down --volumes");
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_FALSE(exists("shop-db"));
  EXPECT_NE(failed.err.find("kyv: 1 volume not deleted: shop_data ("), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("disk busy"), std::string::npos) << failed.err;
  EXPECT_EQ(sim.request("GET", "/1.0/storage-pools/default/volumes/custom/shop_data").status, 200);
  sim.clear_faults();
  Result again = kyv("down --volumes");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(sim.request("GET", "/1.0/storage-pools/default/volumes/custom/shop_data").status, 200);
}

// The create timeout bounds the whole creation step, its retry and grace
// included: a creation that never ends fails before a second attempt's
// worth of time has passed (per-attempt deadlines took at least twice the
// timeout), whatever the machine's load adds.
TEST_F(ComposeCommands, TheCreateTimeoutBoundsTheWholeStep) {
  write("name: shop\nservices:\n  job:\n    image: images:debian/12\n");
  // What the same up costs without the fault (start-up, reads, a creation
  // and a start) is not the step's.
  auto timed = [&](const std::string& args, Result& r) {
    const auto start = std::chrono::steady_clock::now();
    r = kyv(args);
    return std::chrono::steady_clock::now() - start;
  };
  Result plain;
  const auto baseline = timed("--create-timeout 6s up -d", plain);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(kyv("down").status, 0);
  sim.add_fault({{"kind", "op_delay"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"delay_ms", 120000}});
  Result r;
  const auto took = timed("--create-timeout 6s up -d", r);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_GE(took, std::chrono::seconds(6));
  EXPECT_LT(took - baseline, std::chrono::seconds(11)) << r.err;
  EXPECT_FALSE(exists("shop-job")) << r.err;  // the half-made instance was cleaned up
}

// A system image's secret variable reaches the supervised command through
// its environment file only: no exec that up or readiness runs carries it.
TEST_F(ComposeCommands, SecretVariablesStayOutOfMaintenanceCommands) {
  write(R"(
name: shop
services:
  db:
    image: images:debian/12
    command: ["sleep", "infinity"]
    restart: always
    environment:
      PGPASS: {secret: pw}
secrets:
  pw: {environment: PW_VALUE}
)");
  const std::string value = "s3cr3t-in-env-4711";
  Result r = kyv("up -d", "PW_VALUE=" + value);
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t execs = 0;
  for (const auto& e : sim.log()) {
    const std::string path = e["path"].get<std::string>();
    if (path.find("/exec") == std::string::npos) continue;
    ++execs;
    EXPECT_EQ(e["body"].get<std::string>().find(value), std::string::npos) << path << " " << e["body"];
  }
  EXPECT_GT(execs, 0u);
  std::ifstream env_file(sim.rootfs("shop-db") / "etc/kyv/db.env");
  std::stringstream text;
  text << env_file.rdbuf();
  EXPECT_NE(text.str().find(value), std::string::npos) << text.str();
  EXPECT_EQ(r.err.find(value), std::string::npos);
}

}  // namespace
}  // namespace kyv::project
