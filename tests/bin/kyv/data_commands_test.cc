// `kyv db`, `kyv job` and the daemon's `kyv volume` commands in process:
// the grammar's usage errors and records, the argument objects sent, the
// tables and lines printed, and the followers over scripted answers.
#include <gtest/gtest.h>

#include <deque>

#include "kyv/backup.h"
#include "kyv/cli.h"
#include "kyv/data.h"
#include "kyv/db.h"
#include "kyv/job.h"
#include "kyv/notify.h"
#include "kyv/volumes.h"
#include "kyv_core/clock.h"
#include "kyv_core/error.h"

namespace kyv {
namespace {

using nlohmann::json;

args::Matches parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "kyv");
  return args::parse(Cli::command(), argv, [](const std::string&) { return std::nullopt; });
}

// The parser's status, with the family's reader run after it as the
// entry runs it (a few relations are checked there).
int parse_status(const std::vector<std::string>& argv) {
  try {
    auto m = parse(argv);
    const std::string& family = *m.sub_name();
    if (family == "backup") data::read_backup(*m.sub_matches());
    if (family == "notify") notify::read(*m.sub_matches());
  } catch (const args::ParseError& e) {
    return e.exit_code();
  }
  return 0;
}

// The daemon-backed case of `kyv volume ...`.
volumes::VolumeCmd volume_cmd(const std::vector<std::string>& rest) {
  std::vector<std::string> argv = {"volume"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  auto m = parse(argv);
  return volumes::read(*m.sub_matches()->sub_name(), *m.sub_matches()->sub_matches());
}

data::JobCmd job_cmd(const std::vector<std::string>& rest) {
  std::vector<std::string> argv = {"job"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return data::read_job(*parse(argv).sub_matches());
}

// A scripted daemon: answers in order, every call kept.
struct Script {
  std::deque<json> answers;
  std::vector<std::pair<std::string, json>> calls;
  kyv_core::clock::FakeClock clock;
  apps::Call call() {
    return [this](const std::string& tool, const json& a, Duration) -> json {
      calls.emplace_back(tool, a);
      if (answers.empty()) throw kyv_core::error::Error::invalid("script ran out");
      json next = answers.front();
      answers.pop_front();
      return next;
    };
  }
};

struct Output {
  int status = 0;
  std::string out;
  std::string err;
  std::string error;  // a thrown error's message
};

Output capture(const std::function<int()>& f) {
  Output o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    o.status = f();
  } catch (const kyv_core::error::Error& e) {
    o.error = e.message();
  } catch (const std::exception& e) {
    o.error = std::string("unexpected: ") + e.what();
  }
  std::fflush(stdout);
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

TEST(DataGrammar, UsageErrorsExitTwoBeforeAnyCall) {
  const std::vector<std::vector<std::string>> bad = {
      {"volume", "snapshot"},
      {"volume", "snapshot", "schedule", "v", "--schedule", "@daily", "--off"},
      {"volume", "snapshot", "schedule", "v", "--hook-required", "--hook-optional"},
      {"volume", "snapshot", "schedule", "v", "--keep", "-1"},
      {"volume", "snapshot", "schedule", "v", "--keep", "4294967296"},
      {"volume", "snapshot", "logs", "v", "x"},
      {"volume", "snapshot", "logs", "v", "-3"},
      {"volume", "snapshot", "ls", "v", "-d"},
      {"volume", "restore", "v", "--snapshot", "s", "--backup", "b"},
      {"volume", "restore", "v", "--snapshot", "s", "--destination", "d", "--key", "k"},
      {"volume", "restore", "v", "--backup", "b", "--destination", "d", "--key", "k"},
      {"volume", "restore", "v", "--destination", "d"},
      {"volume", "discard", "v"},
      {"job"},
      {"job", "create", "j", "--app", "a", "--", "true"},
      {"job", "create", "j", "--schedule", "@daily", "--app", "a"},
      {"job", "create", "j", "--schedule", "@daily", "--app", "a", "--stack", "s", "--service", "x", "--", "true"},
      {"job", "create", "j", "--schedule", "@daily", "--stack", "s", "--", "true"},
      {"job", "create", "j", "--schedule", "@daily", "--service", "x", "--", "true"},
      {"job", "create", "j", "--schedule", "@daily", "--keep", "-1", "--", "true"},
      {"job", "create", "j", "--schedule", "@daily", "--mode", "exec", "--mode", "run", "--", "true"},
      {"job", "update", "j", "--enable", "--disable"},
      {"job", "logs", "j", "one"},
      {"db"},
      {"db", "create", "pg", "--engine", "postgres"},
      {"db", "create", "pg", "--project", "shop"},
      {"db", "create", "pg", "--project", "shop", "--engine", "postgres", "--urls", "x"},
      {"backup"},
      {"backup", "dest"},
      {"backup", "create", "b", "--destination", "d", "--schedule", "@daily"},
      {"backup", "create", "b", "--database", "pg", "--volume", "v", "--destination", "d", "--schedule", "@daily"},
      {"backup", "create", "b", "--database", "pg", "--destination", "d", "--schedule", "@daily", "--keep", "-1"},
      {"backup", "dest", "create", "d", "--endpoint", "e", "--bucket", "b", "--access-key", "a",
       "--access-key-secret", "x", "--secret-key-secret", "y"},
      {"backup", "dest", "create", "d", "--endpoint", "e", "--bucket", "b", "--access-key-secret", "x"},
      {"backup", "dest", "create", "d", "--endpoint", "e", "--bucket", "b", "--secret-key-secret", "y"},
      {"backup", "update", "b", "--enable", "--disable"},
      {"backup", "restore", "b", "--into", "pg", "--new", "pg2"},
      {"backup", "restore", "b", "--destination", "d"},
      {"backup", "restore", "b", "--into", "pg", "--project", "shop"},
      {"backup", "restore", "b", "--environment", "prod"},
      {"backup", "logs", "b", "x"},
      {"notify"},
      {"notify", "create", "c"},
      {"notify", "create", "c", "--webhook", "h", "--slack", "s"},
      {"notify", "create", "c", "--slack", "s", "--chat-id", "1"},
      {"notify", "create", "c", "--slack", "s", "--signing-secret", "k"},
      {"notify", "create", "c", "--smtp-host", "m", "--smtp-user", "u"},
      {"notify", "create", "c", "--smtp-host", "m", "--smtp-password-secret", "p"},
      {"notify", "create", "c", "--smtp-host", "m", "--smtp-port", "70000"},
      {"notify", "create", "c", "--webhook", "h", "--to", "a@x"},
      {"notify", "update", "c", "--enable", "--disable"},
      {"notify", "deliveries", "c", "-n", "-1"},
      {"notify", "settings", "--allow-private-targets", "yes"},
  };
  for (const auto& argv : bad) {
    std::string joined;
    for (const auto& a : argv) joined += a + " ";
    EXPECT_EQ(parse_status(argv), 2) << joined;
  }
  // Accepted edges.
  const std::vector<std::vector<std::string>> good = {
      {"volume", "snapshot", "schedule", "v", "--keep", "0"},
      {"volume", "snapshot", "schedule", "v", "--keep", "4294967295"},
      {"volume", "snapshot", "list", "v"},
      {"volume", "snapshot", "remove", "v", "s"},
      {"volume", "restore", "v"},
      {"volume", "restore", "v", "--backup", "b", "--key", "k"},
      {"volume", "restore", "v", "--destination", "d", "--key", "k", "-d"},
      {"volume", "show", "v", "--json"},
      {"job", "list"},
      {"job", "get", "j"},
      {"job", "remove", "j"},
      {"job", "create", "j", "--schedule", "@daily", "--", "true"},
      {"job", "create", "j", "--schedule", "@daily", "--keep", "0", "--app", "a", "--", "sh", "-c", "x"},
      {"db", "list"},
      {"db", "get", "pg"},
      {"db", "remove", "pg"},
      {"backup", "destination", "list"},
      {"backup", "list"},
      {"backup", "remove", "b"},
      {"backup", "create", "b", "--volume", "v", "--destination", "d", "--schedule", "@daily", "--keep", "0"},
      {"backup", "restore", "--key", "k", "--new", "pg2"},
      {"backup", "runs", "--restores"},
      {"backup", "logs", "b", "42", "-f", "--org", "acme"},
      {"notify", "list"},
      {"notify", "remove", "c"},
      {"notify", "create", "c", "--telegram", "t"},
      {"notify", "create", "c", "--smtp-host", "m", "--smtp-port", "0"},
      {"notify", "deliveries", "c", "-n", "4294967295"},
  };
  for (const auto& argv : good) {
    std::string joined;
    for (const auto& a : argv) joined += a + " ";
    EXPECT_EQ(parse_status(argv), 0) << joined;
  }
  // The hidden aliases stay out of the help.
  for (const std::vector<std::string>& path :
       {std::vector<std::string>{"kyv", "volume", "snapshot"}, {"kyv", "job"}, {"kyv", "db"}, {"kyv", "backup"},
        {"kyv", "backup", "dest"}, {"kyv", "notify"}}) {
    // The path names the program first, as argv does.
    const std::string help = args::render_help(Cli::command(), path, false);
    EXPECT_NE(help.find("Usage: kyv " + path[1]), std::string::npos) << help;
    for (const char* alias : {"list", "remove", "get", "destination"}) {
      EXPECT_EQ(help.find(std::string("  ") + alias + " "), std::string::npos) << path.back() << " " << alias << help;
    }
  }
}

TEST(DataGrammar, RecordsHoldWhatWasTyped) {
  auto sched = std::get<volumes::SnapshotSchedule>(std::get<volumes::SnapshotCmd>(volume_cmd({"snapshot", "schedule", "v"})));
  EXPECT_EQ(sched.name, "v");
  EXPECT_FALSE(sched.schedule || sched.timezone || sched.keep || sched.hook_timeout);
  EXPECT_FALSE(sched.off || sched.hook_required || sched.hook_optional);
  sched = std::get<volumes::SnapshotSchedule>(
      std::get<volumes::SnapshotCmd>(volume_cmd({"snapshot", "schedule", "v", "--keep", "4294967295", "--hook-optional"})));
  EXPECT_EQ(sched.keep, 4294967295u);
  EXPECT_TRUE(sched.hook_optional);
  auto logs = std::get<volumes::SnapshotLogs>(std::get<volumes::SnapshotCmd>(volume_cmd({"snapshot", "logs", "v"})));
  EXPECT_FALSE(logs.run);
  auto create = std::get<volumes::SnapshotCreate>(
      std::get<volumes::SnapshotCmd>(volume_cmd({"snapshot", "create", "v", "--as", "before", "-d"})));
  EXPECT_EQ(create.snapshot, "before");
  EXPECT_TRUE(create.detach);
  auto restore = std::get<volumes::RestoreArgs>(volume_cmd({"restore", "v", "--backup", "b", "--key", "k"}));
  EXPECT_EQ(restore.backup, "b");
  EXPECT_EQ(restore.key, "k");
  EXPECT_FALSE(restore.snapshot);
  auto restores = std::get<volumes::Restores>(volume_cmd({"restores"}));
  EXPECT_FALSE(restores.name);

  auto job = std::get<data::JobCreate>(job_cmd({"create", "j", "--schedule", "@daily", "--app", "web", "--env", "a,b",
                                                "--env", "C=1", "--", "sh", "-c", "echo hi"}));
  EXPECT_EQ(job.command, (std::vector<std::string>{"sh", "-c", "echo hi"}));
  EXPECT_EQ(job.env, (std::vector<std::string>{"a,b", "C=1"}));
  auto update = std::get<data::JobUpdate>(job_cmd({"update", "j"}));
  EXPECT_TRUE(update.command.empty());
  EXPECT_FALSE(update.schedule || update.enable || update.disable);

  auto m = parse({"db", "create", "pg", "--project", "shop", "--engine", "postgres:17", "--url", "a?x=1", "--url", "b"});
  auto db = std::get<data::db::DbCreate>(data::db::read(*m.sub_matches()));
  EXPECT_EQ(db.urls, (std::vector<std::string>{"a?x=1", "b"}));
  EXPECT_FALSE(db.no_deploy);
}

TEST(DataHelpers, RunsTable) {
  json runs = json::array({
      {{"id", 3}, {"status", "succeeded"}, {"trigger", "manual"}, {"started_at", 0}, {"duration_ms", 1234},
       {"exit_code", 0}, {"detail", {{"key", "k"}, {"size", ""}, {"bytes", 2048}}}},
      {{"id", 2}, {"status", "failed"}, {"duration_ms", 500}, {"exit_code", nullptr}, {"error", "boom"}},
      {{"status", "failed"}, {"detail", {{"key", "k"}}}, {"error", "hidden"}},
      "junk",
  });
  auto rows = data::runs_rows(runs);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"RUN", "STATUS", "TRIGGER", "STARTED", "SECONDS", "EXIT", "DETAIL"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"3", "succeeded", "manual", "1970-01-01T00:00:00Z", "1.2", "0",
                                               "k (2048 bytes)"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"2", "failed", "", "", "0.5", "", "boom"}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{"null", "failed", "", "", "", "", "k ( bytes)"}));
  EXPECT_EQ(rows[4][0], "null");
  for (const json& v : {json(nullptr), json::object(), json::array()}) EXPECT_EQ(data::runs_rows(v).size(), 1u) << v;

  EXPECT_EQ(data::s(nullptr), "");
  EXPECT_EQ(data::s("x"), "x");
  EXPECT_EQ(data::s(json::array({1, "a"})), "[1,\"a\"]");
  EXPECT_EQ(data::with_org(std::nullopt, {{"org", "x"}}), json({{"org", "x"}}));
  EXPECT_EQ(data::with_org(std::string("acme"), {{"org", "x"}}), json({{"org", "acme"}}));

  EXPECT_EQ(data::rule_summary({{"events", {"a", 3, "b"}}, {"stacks", json::array()}}), "a,b");
  EXPECT_EQ(data::rule_summary({{"events", {"deploy.*", "backup.failed"}}, {"apps", {"web", "api"}}}),
            "deploy.*,backup.failed apps=web,api");
  EXPECT_EQ(data::rule_summaries(json::array({{{"events", {"a"}}}, "x"})), (std::vector<std::string>{"a", ""}));
}

TEST(DataHelpers, ArgumentMaps) {
  EXPECT_EQ(data::db::url_map({"s?one", "t", "s?two", "u?", "?q", "v?a?b"}),
            json({{"s", "two"}, {"t", ""}, {"u", ""}, {"", "q"}, {"v", "a?b"}}));
  EXPECT_EQ(data::db::url_map({}), json::object());
  EXPECT_EQ(data::non_null(json{{"a", nullptr}, {"b", "d"}, {"c", false}, {"d", nullptr}}), json({{"b", "d"}, {"c", false}}));
  EXPECT_EQ(data::non_null(json(3)), json::object());
  EXPECT_EQ(data::non_null(std::nullopt), json::object());

  struct Engine {
    const char* typed;
    json engine;
    json version;  // null: not sent
  } engines[] = {{"postgres:16", "postgres", "16"}, {"redis", "redis", nullptr}, {"postgres:", "postgres", ""},
                 {"mysql:8.4:x", "mysql", "8.4:x"}};
  for (const auto& e : engines) {
    data::db::DbCreate c{"pg", "shop", std::nullopt, e.typed, std::nullopt, std::nullopt, std::nullopt, {},
                         std::nullopt, "1g", true};
    json a = data::db::create_args(c);
    EXPECT_EQ(a["engine"], e.engine) << e.typed;
    EXPECT_EQ(a.contains("version") ? a["version"] : json(nullptr), e.version) << e.typed;
    EXPECT_EQ(a["deploy"], false);
    EXPECT_EQ(a["resources"], json({{"memory", "1g"}}));
    EXPECT_FALSE(a.contains("urls"));
  }
}

TEST(DbCommand, ConnectionLines) {
  json c = {{"engine", "postgres"}, {"version", "17"}, {"host", "pg.shop"}, {"fqdn", "pg.shop.internal"},
            {"port", 5432},         {"user", "app"},   {"database", "app"}, {"password", {{"secret", "db.pg.password"}}},
            {"url", "postgres://app@pg.shop:5432/app"}, {"url_secret", "db.pg.url"},
            {"external", {"127.0.0.1:5432"}},          {"volume", "pg_data"}};
  EXPECT_EQ(data::connection_text(c),
            "engine:    postgres 17\n"
            "host:      pg.shop  (pg.shop.internal)\n"
            "port:      5432\n"
            "user:      app\n"
            "database:  app\n"
            "password:  secret db.pg.password (kyv secret get db.pg.password / --show-password)\n"
            "url:       postgres://app@pg.shop:5432/app\n"
            "for apps:  DATABASE_URL=${{secret.db.pg.url}}\n"
            "published: 127.0.0.1:5432\n"
            "volume:    pg_data\n");
  c["password_value"] = "s3cret";
  c["url_value"] = "postgres://app:s3cret@pg.shop:5432/app";
  c["user"] = nullptr;
  const std::string shown = data::connection_text(c);
  EXPECT_NE(shown.find("password:  s3cret\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("url:       postgres://app:s3cret@"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("user:"), std::string::npos) << shown;
  EXPECT_EQ(data::connection_text("x"),
            "engine:     \nhost:        ()\nport:      null\npassword:  secret  (kyv secret get  / --show-password)\n"
            "url:       \nfor apps:  DATABASE_URL=${{secret.}}\nvolume:    \n");
}

TEST(DbCommand, CreateFollowsItsDeploymentAndNoDeployDoesNot) {
  Script sc;
  sc.answers = {{{"database", {{"connection", {{"port", 5432}}}}}, {"deployment", {{"id", 4}}}},
                {{"log", "step\n"}, {"finished", true}, {"status", "done"}}};
  data::db::DbCreate c{"pg", "shop", std::nullopt, "postgres:17", std::nullopt, std::nullopt, std::nullopt,
                       {"dsn.x?sslmode=disable"}, std::nullopt, std::nullopt, false};
  auto o = capture([&] { return data::db::db(std::string("acme"), c, sc.call(), sc.clock); });
  EXPECT_EQ(o.status, 0) << o.error;
  EXPECT_EQ(o.err, "created database pg\ndeployment 4: done\n");
  EXPECT_NE(o.out.find("port:      5432\n"), std::string::npos) << o.out;
  EXPECT_TRUE(o.out.ends_with("step\n")) << o.out;
  ASSERT_EQ(sc.calls.size(), 2u);
  EXPECT_EQ(sc.calls[0].second, json({{"name", "pg"}, {"project", "shop"}, {"engine", "postgres"}, {"version", "17"},
                                      {"deploy", true}, {"urls", {{"dsn.x", "sslmode=disable"}}}, {"org", "acme"}}));
  EXPECT_EQ(sc.calls[1].first, "app_deployment_log");

  Script nd;
  nd.answers = {{{"database", {{"connection", json::object()}}}, {"deployment", nullptr}}};
  c.no_deploy = true;
  o = capture([&] { return data::db::db(std::nullopt, c, nd.call(), nd.clock); });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(nd.calls.size(), 1u);
  EXPECT_EQ(nd.clock.slept(), std::chrono::nanoseconds(0));

  Script ls;
  ls.answers = {{{"databases", json::array({{{"name", "pg"},
                                             {"connection", {{"engine", "postgres"}, {"version", "17"}, {"host", "pg.shop"},
                                                             {"port", 5432}}},
                                             {"current_deployment", 4}},
                                            {{"name", "new"},
                                             {"connection", {{"engine", "redis"}, {"version", "7"}, {"host", "new.shop"},
                                                             {"port", 6379}}},
                                             {"current_deployment", nullptr}}})}}};
  o = capture([&] { return data::db::db(std::nullopt, data::db::DbLs{std::string("shop"), false}, ls.call(), ls.clock); });
  // One never deployed shows "-", not JSON's null.
  EXPECT_EQ(o.out,
            "NAME  ENGINE    VERSION  HOST      PORT  DEPLOYMENT\n"
            "pg    postgres  17       pg.shop   5432  4\n"
            "new   redis     7        new.shop  6379  -\n");
  EXPECT_EQ(ls.calls[0].second, json({{"project", "shop"}}));
}

TEST(JobCommand, CreateArguments) {
  data::JobCreate c;
  c.name = "j";
  c.schedule = "@daily";
  c.app = "web";
  c.stack = "s";
  c.service = "x";
  c.env = {"A=1", "B=x=y", "A=2", "=v"};
  c.keep = 0;
  c.disabled = true;
  json a = data::job_create_args(c);
  EXPECT_EQ(a, json({{"name", "j"}, {"schedule", "@daily"}, {"target", {{"app", "web"}}}, {"command", json::array()},
                     {"keep", 0}, {"enabled", false}, {"env", {{"A", "2"}, {"B", "x=y"}, {"", "v"}}}}));
  c.env = {"FOO"};
  EXPECT_THROW(
      {
        try {
          data::job_create_args(c);
        } catch (const kyv_core::error::Error& e) {
          EXPECT_EQ(e.message(), "--env \"FOO\": KEY=VALUE");
          throw;
        }
      },
      kyv_core::error::Error);
  c.env.clear();
  c.app.reset();
  c.service.reset();
  Script sc;
  auto o = capture([&] { return data::job(std::nullopt, c, sc.call(), sc.clock); });
  EXPECT_EQ(o.error, "give --app, or --stack and --service");
  EXPECT_TRUE(sc.calls.empty());
}

TEST(JobCommand, TableAndLines) {
  json jobs = json::array({
      {{"name", "a"}, {"schedule", "@daily"}, {"enabled", false}, {"target", {{"app", "web"}}}, {"mode", "exec"},
       {"command", {"sh", "-c", "x"}}, {"last_run", {{"status", "succeeded"}, {"id", 3}}}, {"next_run", nullptr}},
      {{"name", "b"}, {"schedule", "0 * * * *"}, {"target", {{"stack", "s"}, {"service", "x"}}}, {"last_run", nullptr},
       {"next_run", "2026-01-01T00:00:00Z"}},
      {{"name", "c"}},
      {{"name", "d"}, {"schedule", "  @Daily \t"}, {"enabled", false}},
  });
  auto rows = data::jobs_rows(jobs);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"a", "@daily (disabled)", "app web", "exec", "sh -c x", "succeeded #3", ""}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"b", "0 * * * *", "s/x", "", "", "", "2026-01-01T00:00:00Z"}));
  EXPECT_EQ(rows[3][2], "/");
  EXPECT_EQ(rows[4][1], "@Daily (disabled)");  // shown trimmed, whatever was typed around it

  Script up;
  up.answers = {{{"name", "j"}, {"next_run", nullptr}}};
  auto o = capture([&] { return data::job(std::nullopt, data::JobUpdate{"j", {}, {}, false, true, {}}, up.call(), up.clock); });
  EXPECT_EQ(o.err, "updated job j; next run never\n");
  EXPECT_EQ(up.calls[0].second, json({{"name", "j"}, {"enabled", false}}));

  Script none;
  none.answers = {{{"runs", json::array()}}};
  o = capture([&] { return data::job(std::nullopt, data::JobLogs{"j", std::nullopt, false}, none.call(), none.clock); });
  EXPECT_EQ(o.error, "job j has not run yet");
}

// The followers over the shapes a daemon may send.
TEST(Followers, PollOnceASecondUntilFinished) {
  struct Case {
    const char* name;
    std::vector<json> answers;
    int status;
    std::vector<std::uint64_t> offsets;
    std::string out;
    std::string err;
  } cases[] = {
      {"finished at once", {{{"text", "all\n"}, {"offset", 4}, {"finished", true}, {"run", {{"status", "succeeded"}}}}},
       0, {0}, "all\n", "job run 7: succeeded\n"},
      {"no offset repeats it",
       {{{"text", "a"}, {"offset", 1}, {"finished", false}},
        {{"text", ""}},
        {{"text", "b"}, {"offset", 2}, {"finished", true},
         {"run", {{"status", "failed"}, {"error", "exit 3"}, {"detail", {{"key", "k.gz"}}}}}}},
       1, {0, 1, 1}, "ab", "job run 7: failed (exit 3) k.gz\n"},
      {"no status", {{{"finished", true}}}, 1, {0}, "", "job run 7: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script sc;
    sc.answers.assign(c.answers.begin(), c.answers.end());
    auto o = capture([&] { return data::follow_run(7, "job", data::run_log(data::tools::kJobRunLog, {.name = "j", .org = "acme"}, 7, sc.call()), sc.clock); });
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    ASSERT_EQ(sc.calls.size(), c.offsets.size());
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(sc.calls[i].second, json({{"name", "j"}, {"run", 7}, {"offset", c.offsets[i]}, {"org", "acme"}}));
    }
    EXPECT_EQ(sc.clock.slept(), std::chrono::seconds(c.offsets.size() - 1));
  }

  // The volume follower: its own final line.
  Script v;
  v.answers = {{{"text", "hook\n"}, {"finished", true}, {"run", {{"status", "failed"}, {"error", "hook failed"}}}}};
  auto o = capture([&] { return volumes::follow(0, data::run_log(data::tools::kBackupRunLog, {.restore = true}, 0, v.call()), v.clock); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "run 0: failed (hook failed)\n");
  EXPECT_EQ(v.calls[0].second, json({{"restore", true}, {"run", 0}, {"offset", 0}}));
}

// A run the command itself started is first polled a second on: polling
// at once costs a call that cannot find it ended.
TEST(Followers, ARunJustStartedWaitsItsFirstSecond) {
  const json finished = {{"text", "hi\n"}, {"offset", 3}, {"finished", true}, {"run", {{"status", "succeeded"}}}};
  struct Case {
    const char* name;
    std::function<int(Script&)> run;
    std::string started_tool, log_tool;
  } cases[] = {
      {"job run", [](Script& sc) { return data::job(std::nullopt, data::JobRun{"j", false}, sc.call(), sc.clock); },
       "job_run", "job_run_log"},
      {"backup run",
       [](Script& sc) { return data::backup(std::nullopt, data::BackupRun{"b", false}, sc.call(), sc.clock); },
       "backup_run", "backup_run_log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script sc;
    sc.answers = {{{"run", {{"id", 7}}}}, finished};
    auto o = capture([&] { return c.run(sc); });
    EXPECT_EQ(o.status, 0) << o.error;
    EXPECT_EQ(o.out, "hi\n");
    ASSERT_EQ(sc.calls.size(), 2u);
    EXPECT_EQ(sc.calls[0].first, c.started_tool);
    EXPECT_EQ(sc.calls[1].first, c.log_tool);
    EXPECT_EQ(sc.clock.slept(), std::chrono::seconds(1));
  }
}

TEST(VolumeCommands, ArgumentsAndOutput) {
  Script sc;
  sc.answers = {{{"run", {{"id", 5}}}}, {{"text", "x"}, {"offset", 1}, {"finished", true}, {"run", {{"status", "succeeded"}}}}};
  auto o = capture([&] { return volumes::run(std::string("acme"), volume_cmd({"snapshot", "create", "data"}), sc.call(), sc.clock); });
  EXPECT_EQ(o.status, 0) << o.error;
  EXPECT_EQ(o.err, "snapshot of data: run 5 started\nrun 5: succeeded\n");
  EXPECT_EQ(sc.calls[0].second, json({{"name", "data"}, {"wait", false}, {"org", "acme"}}));
  EXPECT_EQ(sc.calls[1].first, "volume_snapshot_run_log");

  Script r;
  r.answers = {{{"run", {{"id", -1}}}, {"staged", {{"volume", "data-restore-S"}, {"path", "/restore/S"}}}}};
  o = capture([&] { return volumes::run(std::nullopt, volume_cmd({"restore", "data", "-d"}), r.call(), r.clock); });
  EXPECT_EQ(o.err, "restoring data into data-restore-S (restore run 0); it will be at /restore/S\n");
  EXPECT_EQ(r.calls, (std::vector<std::pair<std::string, json>>{{"volume_restore", {{"name", "data"}, {"wait", false}}}}));

  struct Sched {
    std::vector<std::string> argv;
    json sent;
  } scheds[] = {
      {{"--off"}, {{"name", "v"}, {"schedule", nullptr}}},
      {{"--hook-optional", "--keep", "0"}, {{"name", "v"}, {"keep", 0}, {"hook_required", false}}},
      {{"--schedule", "@daily", "--hook-required", "--timezone", "UTC", "--hook-timeout", "1m"},
       {{"name", "v"}, {"schedule", "@daily"}, {"timezone", "UTC"}, {"hook_timeout", "1m"}, {"hook_required", true}}},
      {{}, {{"name", "v"}}},
  };
  for (const auto& s : scheds) {
    std::vector<std::string> argv = {"snapshot", "schedule", "v"};
    argv.insert(argv.end(), s.argv.begin(), s.argv.end());
    Script sc2;
    sc2.answers = {{{"next_run", ""}}};
    o = capture([&] { return volumes::run(std::nullopt, volume_cmd(argv), sc2.call(), sc2.clock); });
    EXPECT_EQ(sc2.calls[0].second, s.sent);
    EXPECT_EQ(o.err, "v: next snapshot never\n");
  }

  Script ls;
  ls.answers = {{{"restores", json::array({{{"of", "data"}, {"stamp", "S"}, {"volume", "data-restore-S"}, {"from", "snapshot:a"},
                                            {"attached", true}, {"instance", "web-1"}, {"path", "/restore/S"}},
                                           {{"of", "data"}, {"stamp", "T"}, {"volume", "data-restore-T"}, {"from", "backup:k"},
                                            {"attached", true}, {"instance", nullptr}}})}}};
  o = capture([&] { return volumes::run(std::nullopt, volume_cmd({"restores"}), ls.call(), ls.clock); });
  EXPECT_EQ(ls.calls[0].second, json::object());
  EXPECT_EQ(o.out,
            "OF    STAMP  VOLUME          FROM        MOUNTED\n"
            "data  S      data-restore-S  snapshot:a  web-1:/restore/S\n"
            "data  T      data-restore-T  backup:k    detached\n");

  Script runs;
  runs.answers = {{{"runs", json::array({{{"status", "succeeded"}, {"detail", {{"snapshot", "auto-1"}}}}})}}};
  o = capture([&] { return volumes::run(std::nullopt, volume_cmd({"snapshot", "runs", "v"}), runs.call(), runs.clock); });
  EXPECT_EQ(o.out, "RUN   STATUS     TRIGGER  SNAPSHOT  ERROR\nnull  succeeded           auto-1\n");

  Script empty;
  empty.answers = {{{"runs", json::array()}}};
  o = capture([&] { return volumes::run(std::nullopt, volume_cmd({"snapshot", "logs", "v"}), empty.call(), empty.clock); });
  EXPECT_EQ(o.error, "v has no snapshot runs");

  Script show;
  show.answers = {{{"volume", {{"name", "v"}}}}, {{"volume", {{"name", "v"}}}}};
  auto a = capture([&] { return volumes::run(std::nullopt, volume_cmd({"show", "v"}), show.call(), show.clock); });
  auto b = capture([&] { return volumes::run(std::nullopt, volume_cmd({"show", "v", "--json"}), show.call(), show.clock); });
  EXPECT_EQ(a.out, b.out);
  EXPECT_FALSE(a.out.empty());

  Script discard;
  discard.answers = {{{"ok", true}}};
  o = capture([&] { return volumes::run(std::nullopt, volume_cmd({"discard", "v", "S"}), discard.call(), discard.clock); });
  EXPECT_EQ(o.err, "discarded the restore S of v\n");
}

TEST(DataGrammar, BackupAndNotifyRecords) {
  auto backup = [](std::vector<std::string> rest, std::function<std::optional<std::string>(const std::string&)> env = {}) {
    rest.insert(rest.begin(), {"kyv", "backup"});
    if (!env) env = [](const std::string&) { return std::nullopt; };
    return data::read_backup(*args::parse(Cli::command(), rest, env).sub_matches());
  };
  auto dest = std::get<data::DestCreate>(std::get<data::BackupDestCmd>(backup({"dest", "create", "d", "--endpoint", "e", "--bucket", "b"})));
  EXPECT_EQ(dest.region, "us-east-1");
  EXPECT_EQ(dest.prefix, "");
  EXPECT_FALSE(dest.path_style || dest.no_test || dest.create_bucket);
  EXPECT_FALSE(dest.access_key || dest.access_key_secret || dest.secret_key_secret);
  // The restore's own --project: never the global one, nor INCUS_PROJECT.
  auto incus = [](const std::string& n) -> std::optional<std::string> {
    if (n == "INCUS_PROJECT") return "other";
    return std::nullopt;
  };
  auto r = std::get<data::RestoreArgs>(backup({"restore", "b", "--new", "pg2"}, incus));
  EXPECT_FALSE(r.project);
  r = std::get<data::RestoreArgs>(backup({"--project", "glob", "restore", "b", "--new", "pg2", "--project", "shop"}));
  EXPECT_EQ(r.project, "shop");
  EXPECT_EQ(parse_status({"--project", "glob", "backup", "restore", "b", "--into", "pg"}), 0);
  auto logs = std::get<data::BackupLogs>(backup({"logs"}));
  EXPECT_FALSE(logs.name || logs.run);
  auto create = std::get<data::BackupCreate>(backup({"create", "b", "--volume", "v", "--destination", "d", "--schedule", "@daily"}));
  EXPECT_FALSE(create.database);

  auto notify = [](std::vector<std::string> rest) {
    rest.insert(rest.begin(), "notify");
    return notify::read(*parse(rest).sub_matches());
  };
  auto c = std::get<notify::Create>(notify({"create", "c", "--smtp-host", "m", "--from", "f", "--to", "a@x,b@x", "--to",
                                             "c@x", "--events", "a,b", "--events", "c"}));
  EXPECT_EQ(c.dest.to, (std::vector<std::string>{"a@x,b@x", "c@x"}));
  EXPECT_EQ(c.rules.events, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(std::get<notify::Deliveries>(notify({"deliveries", "c"})).limit, 20u);
  EXPECT_FALSE(std::get<notify::Settings>(notify({"settings"})).allow_private_targets);
  EXPECT_EQ(std::get<notify::Settings>(notify({"settings", "--allow-private-targets", "false"})).allow_private_targets, false);
}

data::Input scripted(std::optional<std::string> env, bool terminal, std::optional<std::string> line, int* reads) {
  return {[env](const std::string& n) { return n == "KYV_S3_SECRET_KEY" ? env : std::nullopt; }, [terminal] { return terminal; },
          [line, reads](const std::string&, bool) {
            ++*reads;
            return line;
          }};
}

// Said with where a key comes from.
const char* const kNoKey =
    "no secret key given: set KYV_S3_SECRET_KEY, or give the key as the first line of standard input";

TEST(BackupCommand, SecretKeyAndConsent) {
  int reads = 0;
  EXPECT_EQ(data::secret_key(scripted(std::string(" k "), false, "x", &reads)), " k ");
  EXPECT_EQ(reads, 0) << "the environment wins, blanks and all";
  EXPECT_EQ(data::secret_key(scripted(std::string(""), false, std::string("  key \t"), &reads)), "key");
  EXPECT_EQ(reads, 1);
  struct Bad {
    std::optional<std::string> line;
    std::string says;
  } const bad[] = {{std::string("   "), kNoKey}, {std::string(""), kNoKey},
                   {std::nullopt, "the secret key is longer than 64 KiB"}};
  for (const auto& b : bad) {
    try {
      data::secret_key(scripted(std::nullopt, false, b.line, &reads));
      ADD_FAILURE() << b.says;
    } catch (const kyv_core::error::Error& e) {
      EXPECT_EQ(e.message(), b.says);
    }
  }

  struct Answer {
    std::optional<std::string> line;
    bool yes;
  } answers[] = {{std::string("y"), true},   {std::string("Y"), true},    {std::string("  yes  "), true},
                 {std::string("n"), false},  {std::string(""), false},     {std::string("Yes"), false},
                 {std::nullopt, false}};
  for (const auto& a : answers) EXPECT_EQ(data::confirm("q?", scripted(std::nullopt, true, a.line, &reads)), a.yes) << a.line.value_or("(long)");

  // Without a terminal: refused before anything is read or called.
  reads = 0;
  Script sc;
  data::RestoreArgs into;
  into.backup = "b";
  into.into = "pg";
  auto o = capture([&] { return data::backup(std::nullopt, into, sc.call(), sc.clock, scripted(std::nullopt, false, "yes", &reads)); });
  EXPECT_EQ(o.error, "restore the newest backup into pg, replacing its data?: pass --yes to confirm");
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(sc.calls.empty());
  // A no on the terminal.
  into.key = "k";
  o = capture([&] { return data::backup(std::nullopt, into, sc.call(), sc.clock, scripted(std::nullopt, true, "n", &reads)); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "not restored\n");
  EXPECT_TRUE(sc.calls.empty());
  // --yes: no question, consent sent.
  into.yes = true;
  into.detach = true;
  sc.answers = {{{"run", {{"id", 2}, {"detail", {{"key", "k"}, {"target", "pg"}}}}}}};
  o = capture([&] { return data::backup(std::string("acme"), into, sc.call(), sc.clock, scripted(std::nullopt, false, "", &reads)); });
  EXPECT_EQ(o.status, 0) << o.error;
  EXPECT_EQ(o.err, "restore 2: k into pg\n");
  EXPECT_EQ(sc.calls[0].second,
            json({{"backup", "b"}, {"key", "k"}, {"target", "pg"}, {"confirm", true}, {"wait", false}, {"org", "acme"}}));
  data::RestoreArgs neither;
  o = capture([&] { return data::backup(std::nullopt, neither, sc.call(), sc.clock, scripted(std::nullopt, false, "", &reads)); });
  EXPECT_EQ(o.error, "restore --into DATABASE (replacing its data) or --new NAME");
}

TEST(BackupCommand, ShapesOfTheAnswers) {
  Script files;
  files.answers = {{{"backups", json::array({{{"files", {{"error", "AccessDenied"}}}}})}}};
  auto o = capture([&] { return data::backup(std::nullopt, data::BackupFiles{"b", false}, files.call(), files.clock); });
  EXPECT_EQ(o.error, "AccessDenied");

  Script ls;
  ls.answers = {{{"backups", json::array({{{"backup", {{"name", "v"}, {"volume", "data"}, {"database", "x"}, {"destination", "d"},
                                                       {"schedule", " @daily  "}, {"enabled", false}}}},
                                          {{"backup", {{"name", "p"}, {"database", "pg"}, {"keep", 7}}},
                                           {"last_run", {{"status", "succeeded"}}}, {"next_run", "t"}}})}}};
  o = capture([&] { return data::backup(std::nullopt, data::BackupLs{false}, ls.call(), ls.clock); });
  EXPECT_EQ(o.out,
            "NAME  SOURCE       DESTINATION  SCHEDULE           KEEP  LAST       NEXT\n"
            "v     volume data  d            @daily (disabled)  null\n"
            "p     pg                                           7     succeeded  t\n");

  Script dest;
  dest.answers = {{{"test", {{"ok", false}, {"error", "SignatureDoesNotMatch"}}}}};
  data::DestCreate dc{"d", "http://s3", "b", "us-east-1", "", false, std::string("AK"), std::nullopt, std::nullopt, false, false};
  int reads = 0;
  o = capture([&] { return data::backup(std::nullopt, data::BackupDestCmd{dc}, dest.call(), dest.clock,
                                        scripted(std::string("SK"), false, "", &reads)); });
  EXPECT_EQ(o.status, 1);
  // A destination takes no update: the way to change it is said.
  const std::string change =
      "to change destination d, remove it and create it again: kyv backup dest rm d, then kyv backup dest create d "
      "...";
  EXPECT_EQ(o.err, "created destination d\ntest: FAILED: SignatureDoesNotMatch\n" + change + "\n");
  EXPECT_EQ(dest.calls[0].second["secret_key"], "SK");
  EXPECT_EQ(o.out.find("SK"), std::string::npos);
  EXPECT_EQ(o.err.find("SK"), std::string::npos);
  Script failing;  // answers nothing: the check fails
  o = capture([&] { return data::backup(std::nullopt, data::BackupDestCmd{data::DestTest{"d"}}, failing.call(),
                                        failing.clock); });
  EXPECT_EQ(o.error, "script ran out; " + change);

  Script logs;
  logs.answers = {{{"text", "log"}}};
  o = capture([&] { return data::backup(std::nullopt, data::BackupLogs{std::string("b"), 5, false, false}, logs.call(), logs.clock); });
  EXPECT_EQ(o.out, "log");
  EXPECT_EQ(logs.calls, (std::vector<std::pair<std::string, json>>{{"backup_run_log", {{"restore", false}, {"name", "b"}, {"run", 5}, {"offset", 0}}}}));
  Script none;
  none.answers = {{{"runs", json::array()}}};
  o = capture([&] { return data::backup(std::nullopt, data::BackupLogs{std::nullopt, std::nullopt, true, true}, none.call(), none.clock); });
  EXPECT_EQ(o.error, "no runs yet");
  EXPECT_EQ(none.calls[0].second, json({{"restores", true}, {"limit", 1}}));
}

TEST(NotifyCommand, ProvidersDescriptionsAndLines) {
  struct Case {
    notify::Dest dest;
    json provider;  // null: refused with `says`
    std::string says;
    std::string described;
  };
  auto d = [](auto f) {
    notify::Dest x;
    f(x);
    return x;
  };
  const std::vector<Case> cases = {
      {d([](auto& x) { x.webhook = "hook"; }), {{"type", "webhook"}, {"url_secret", "hook"}}, "", "webhook $hook"},
      {d([](auto& x) { x.webhook = "hook"; x.signing_secret = "k"; }),
       {{"type", "webhook"}, {"url_secret", "hook"}, {"signing_secret", "k"}}, "", "webhook $hook"},
      {d([](auto& x) { x.slack = "s"; }), {{"type", "slack"}, {"url_secret", "s"}}, "", "slack $s"},
      {d([](auto& x) { x.discord = "s"; }), {{"type", "discord"}, {"url_secret", "s"}}, "", "discord $s"},
      {d([](auto& x) { x.telegram = "t"; x.chat_id = "-100"; }),
       {{"type", "telegram"}, {"token_secret", "t"}, {"chat_id", "-100"}}, "", "telegram chat -100"},
      {d([](auto& x) { x.telegram = "t"; }), nullptr, "--telegram needs --chat-id", ""},
      {d([](auto& x) { x.smtp_host = "m"; x.to = {"a"}; }), nullptr, "--smtp-host needs --from", ""},
      {d([](auto& x) { x.smtp_host = "m"; x.from = "f"; }), nullptr, "--smtp-host needs --to", ""},
      {d([](auto& x) { x.smtp_host = "mailhost"; x.from = "f"; x.to = {"ops", "admin"}; }),
       {{"type", "email"}, {"host", "mailhost"}, {"from", "f"}, {"to", {"ops", "admin"}}, {"tls", "starttls"}}, "",
       "email ops,admin via mailhost"},
      {d([](auto& x) { x.smtp_host = "m"; x.from = "f"; x.to = {"a"}; x.smtp_port = 25; x.smtp_tls = "none";
                        x.smtp_user = "u"; x.smtp_password_secret = "p"; }),
       {{"type", "email"}, {"host", "m"}, {"from", "f"}, {"to", {"a"}}, {"tls", "none"}, {"port", 25}, {"username", "u"},
        {"password_secret", "p"}}, "", "email a via m"},
      {notify::Dest{}, nullptr, "give one destination", ""},
  };
  for (const auto& c : cases) {
    if (c.provider.is_null()) {
      try {
        notify::provider(c.dest);
        ADD_FAILURE() << c.says;
      } catch (const kyv_core::error::Error& e) {
        EXPECT_EQ(e.message(), c.says);
      }
      continue;
    }
    EXPECT_EQ(notify::provider(c.dest), c.provider);
    EXPECT_EQ(notify::describe(c.provider), c.described);
  }
  EXPECT_EQ(notify::describe({{"type", "pager"}}), "pager");
  EXPECT_EQ(notify::describe({{"type", 3}}), "");
  EXPECT_EQ(notify::describe({{"type", "webhook"}}), "webhook $");
  EXPECT_EQ(notify::events_of({{"rules", json::array({{{"events", {"deploy.*", "health.*"}}, {"apps", {"web", "api"}}},
                                                      {{"events", {"*.failed"}}}})}}),
            "deploy.*,health.* apps=web,api; *.failed");

  Script create;
  create.answers = {{{"provider", {{"type", "webhook"}, {"url_secret", "hook"}}}, {"rules", json::array({{{"events", {"*"}}}})}}};
  notify::Create c{"alerts", d([](auto& x) { x.webhook = "hook"; }), {}, false};
  auto o = capture([&] { return notify::notify(std::nullopt, c, create.call()); });
  EXPECT_EQ(o.err, "created channel alerts: webhook $hook for * (`kyv notify test alerts` sends a test)\n");
  EXPECT_EQ(create.calls[0].second,
            json({{"name", "alerts"}, {"provider", {{"type", "webhook"}, {"url_secret", "hook"}}},
                  {"rules", json::array({{{"events", {"*"}}, {"projects", json::array()}, {"apps", json::array()},
                                          {"stacks", json::array()}}})},
                  {"enabled", true}}));

  struct Test {
    json answer;
    int status;
    std::string err;
  } tests[] = {{{{"status", "failed"}, {"http_status", 500}, {"error", "boom"}}, 1, "alerts: failed (HTTP 500): boom\n"},
               {{{"status", "sent"}, {"http_status", 204}}, 0, "alerts: sent (HTTP 204)\n"},
               {json::object(), 1, "alerts: \n"}};
  for (const auto& t : tests) {
    Script sc;
    sc.answers = {t.answer};
    o = capture([&] { return notify::notify(std::nullopt, notify::Test{"alerts"}, sc.call()); });
    EXPECT_EQ(o.status, t.status);
    EXPECT_EQ(o.err, t.err);
  }

  for (auto [given, sent] : {std::pair{0u, 1u}, {80u, 50u}, {7u, 7u}}) {
    Script sc;
    sc.answers = {{{"deliveries", json::array({{{"id", "d1"}, {"kind", "test"}, {"status", "sent"}, {"attempts", 1},
                                                {"error", std::string(150, 'e')}},
                                               {{"id", "d2"}, {"summary", "ok"}}})}}};
    o = capture([&] { return notify::notify(std::string("acme"), notify::Deliveries{"c", given, false}, sc.call()); });
    EXPECT_EQ(sc.calls[0].second, json({{"name", "c"}, {"limit", sent}, {"org", "acme"}}));
    EXPECT_NE(o.out.find(std::string(100, 'e') + "\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find(std::string(101, 'e')), std::string::npos);
    EXPECT_NE(o.out.find("d2                null   -     ok"), std::string::npos) << o.out;
  }

  Script up;
  up.answers = {{{"provider", {{"type", "slack"}, {"url_secret", "s"}}}, {"enabled", false}}};
  o = capture([&] { return notify::notify(std::nullopt, notify::Update{"c", {}, false, false}, up.call()); });
  EXPECT_EQ(up.calls[0].second, json({{"name", "c"}}));
  EXPECT_EQ(o.err, "updated channel c: slack $s for  (disabled)\n");
}

}  // namespace
}  // namespace kyv
