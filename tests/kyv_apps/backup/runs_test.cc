// Backup runs and restores on the simulator: real database servers in its
// guests dumped by their own tools into radosgw (or the scripted stand-in
// where a store must misbehave), and the dumps loaded back into new and
// existing databases, the data compared inside the guests.
#include <gtest/gtest.h>

#include <thread>

#include "../s3/rgw_support.h"
#include "../s3/standin.h"
#include "fixture.h"
#include "kyv_apps/backup/keys.h"
#include "support/errors.h"

namespace kyv_apps::backup {
namespace {

using namespace std::chrono_literals;
using kyv_apps::jobs::RunStatus;
using kyv_core::error::Error;
using kyv_test::message_of;
using nlohmann::json;

// What each engine is seeded with and how its data is read back.
struct EngineCase {
  // The seed and read fields are shell commands run inside the guest, and expected is what read
  // prints, newline included. The database field is the name the run's record should give: the
  // app's own name, except for redis, which has "0".
  std::string app, engine, version;
  Compression compression;
  std::string seed, read, expected, database;
};

// The variables are expanded by the guest's shell, so the same command works on any postgres app,
// whatever its password or database name. The SQL sits inside double quotes and so must hold no
// double quote, dollar sign or backtick. The flags leave bare values in the output, with no header
// or padding.
std::string psql(const std::string& sql) {
  return fmt::format(
      "PGPASSWORD=\"$POSTGRES_PASSWORD\" psql -X -q -tA -v ON_ERROR_STOP=1 -U \"$POSTGRES_USER\" -d \"$POSTGRES_DB\" "
      "-c \"{}\"",
      sql);
}
// The prefix picks the image's variables: MARIADB_ gives $MARIADB_ROOT_PASSWORD and
// $MARIADB_DATABASE. The -N flag drops the column header, so a query prints only its values.
std::string maria(const std::string& prefix, const std::string& tool, const std::string& sql) {
  return fmt::format("MYSQL_PWD=\"${0}ROOT_PASSWORD\" {1} -uroot -N \"${0}DATABASE\" -e \"{2}\"", prefix, tool, sql);
}
// The arguments are not quoted, so the shell splits "SET k kept" into three words. The fixture's
// in() joins both output streams, and a warning would be compared as data.
std::string redis(const std::string& args) {
  return fmt::format("REDISCLI_AUTH=\"$REDIS_PASSWORD\" redis-cli --no-auth-warning {}", args);
}

const std::vector<EngineCase>& engine_cases() {
  static const std::vector<EngineCase> cases = {
      {"pg", "postgres", "", Compression::Gzip, psql("CREATE TABLE t (v text); INSERT INTO t VALUES ('kept')"),
       psql("SELECT string_agg(v, ',' ORDER BY v) FROM t"), "kept\n", "pg"},
      {"maria", "mariadb", "", Compression::Zstd,
       maria("MARIADB_", "mariadb", "CREATE TABLE t (v varchar(20)); INSERT INTO t VALUES ('kept')"),
       maria("MARIADB_", "mariadb", "SELECT GROUP_CONCAT(v ORDER BY v) FROM t"), "kept\n", "maria"},
      {"my", "mysql", "", Compression::None,
       maria("MYSQL_", "mysql", "CREATE TABLE t (v varchar(20)); INSERT INTO t VALUES ('kept')"),
       maria("MYSQL_", "mysql", "SELECT GROUP_CONCAT(v ORDER BY v) FROM t"), "kept\n", "my"},
      {"cache", "redis", "", Compression::Zstd, redis("SET k kept"), redis("GET k"), "kept\n", "0"},
      {"mg", "mongodb", "", Compression::Gzip, "echo kept > /data/db/contents", "cat /data/db/contents",
       "kept\n", "mg"},
  };
  return cases;
}

class RgwBackupRuns : public testing::SimBackups {};

TEST_F(RgwBackupRuns, EachEngineIsDumpedIntoAVerifiedObjectAndRestoredIntoANewDatabase) {
  // The slashes around db are deliberate: the keys checked below must start with db/acme/ all the
  // same.
  auto dest = rgw_destination("rgw", "/db/");
  for (const auto& c : engine_cases()) database(c.app, c.engine, c.version);
  // An ASSERT inside database() returns only from that helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  auto s3 = service().client(org, dest);
  for (const auto& c : engine_cases()) {
    SCOPED_TRACE(c.app);
    testing::SimBackups::in_ok(c.app, c.seed);
    const std::string name = c.app + "-nightly";
    service().create(org, spec(name, c.app, "rgw", c.compression));
    // The call returns while the dump is still going; finished() then polls the run store until
    // the status changes.
    auto run = service().run_now(org, name, "ann");
    EXPECT_EQ(run.status, RunStatus::Running);
    auto done = testing::finished(service().runs(org, name), run.id);
    const std::string log = testing::log_of(service().runs(org, name), run.id);
    ASSERT_EQ(done.status, RunStatus::Succeeded) << done.error.value_or("") << "\n" << log;
    EXPECT_EQ(done.trigger, RunTrigger::Manual);
    const std::string prefix = fmt::format("db/acme/{}/", name);
    const std::string key = done.detail.at("key");
    auto parsed = keys::parse_key(prefix, key);
    ASSERT_TRUE(parsed) << key;
    EXPECT_EQ(parsed->name, c.app);
    EXPECT_EQ(parsed->engine.name(), c.engine);
    EXPECT_EQ(parsed->compression, c.compression);
    // The recorded size must be what the store itself reports. A missing object counts as 0 here
    // and so fails the comparison.
    EXPECT_EQ(done.detail.at("size"), s3.head(key).value_or(0));
    EXPECT_GT(done.detail.at("dump_bytes").get<std::uint64_t>(), 0u);
    EXPECT_EQ(done.detail.at("engine"), c.engine);
    EXPECT_EQ(done.detail.at("database"), c.database);
    EXPECT_EQ(done.detail.at("destination"), "rgw");
    EXPECT_EQ(done.detail.at("pruned"), json::array());
    // The log: the dump's start, its standard error, the upload and the
    // check, in that order; the dump itself never.
    const auto dumping = log.find(fmt::format("kyv: dumping {} {} in ", c.engine, c.database));
    const auto uploaded = log.find("kyv: uploaded ");
    const auto verified = log.find(fmt::format("kyv: verified: {} is ", key));
    EXPECT_EQ(dumping, 0u) << log;
    EXPECT_LT(dumping, uploaded) << log;
    EXPECT_LT(uploaded, verified) << log;
    EXPECT_NE(log.find(fmt::format(" to s3://{}/{}\n", dest.bucket, key)), std::string::npos) << log;
    // The client's progress text on standard error belongs in the log. An RDB file starts with
    // REDIS and a version number, so finding REDIS0 would mean that the dump itself had leaked
    // into it.
    if (c.engine == "redis") {
      const auto stderr_at = log.find("bulk transfer");
      EXPECT_TRUE(stderr_at > dumping && stderr_at < uploaded) << log;
      EXPECT_EQ(log.find("REDIS0"), std::string::npos);
    }
    if (c.engine == "mongodb") {
      EXPECT_EQ(log.find("archive of"), std::string::npos) << log;
    }
    const std::string message = fmt::format("backup {} of {}: {} ({} bytes)", name, c.app, key, done.detail["size"].dump());
    // The event follows the record; the schedule counts as running until
    // it is out.
    EXPECT_TRUE(kyv_test::eventually([&] { return !service().inner()->running->is_running(org, "backup", name); }));
    // The events are read from the start and searched, since the deployments add their own around
    // this one.
    bool evented = false;
    for (const auto& e : controller->events(0, 10000).second) {
      evented |= e.kind == "backup.succeeded" && e.stack == "acme/shop-production" && e.service == c.app &&
                 e.message == message && e.level == "info";
    }
    EXPECT_TRUE(evented) << message;
    auto l = taken_lines();
    EXPECT_NE(std::find(l.begin(), l.end(), "kyv serve: acme/shop-production: " + message), l.end());

    // Into a new database beside it, made and deployed by the restore.
    RestoreRequest req;
    // Only the name is given. The log line checked below shows what fills the gaps: the dump's
    // engine, its default version and the place shop/production.
    req.backup = name;
    req.new_database = NewDatabase{c.app + "2", std::nullopt, std::nullopt, std::nullopt};
    auto restore = service().restore(org, req, "ann");
    // The limit is doubled because this restore also deploys the new database before it loads
    // anything.
    auto restored = testing::finished(service().restore_runs(org), restore.id, 600s);
    const std::string rlog = testing::log_of(service().restore_runs(org), restore.id);
    ASSERT_EQ(restored.status, RunStatus::Succeeded) << restored.error.value_or("") << "\n" << rlog;
    EXPECT_EQ(restored.exit_code, 0);
    // What was loaded must equal what was dumped, byte for byte in number, whatever the object's
    // compressed size.
    EXPECT_EQ(restored.detail.at("bytes"), done.detail.at("dump_bytes"));
    EXPECT_EQ(restored.detail.at("new"), true);
    EXPECT_NE(rlog.find(fmt::format("kyv: creating database {}2 ({} {}) in shop/production", c.app, c.engine,
                                    kyv_apps::app::database::Engine::parse(c.engine).default_version())),
              std::string::npos)
        << rlog;
    EXPECT_EQ(testing::SimBackups::in_ok(c.app + "2", c.read), c.expected);
    if (c.engine == "mongodb") {
      // The source's namespaces were mapped to the new name; without the mapping the data would
      // load under mg inside mg2.
      EXPECT_EQ(testing::SimBackups::in_ok("mg2", "cat /data/db/mapping"), "mg.* mg2.*\n");
    }
  }
}

TEST_F(RgwBackupRuns, FailedDumpsLeaveNoObjectAndMismatchesPruneNothing) {
  database("pg", "postgres");
  if (HasFatalFailure()) return;
  std::vector<std::string> argv;
  // Set before rgw_destination, whose first service() call opens the service with these options.
  // The callback reads argv when it is called, so the loop can change the script without reopening
  // the service.
  options.dump_command = [&argv](Engine) { return argv; };
  options.term_grace = 2s;
  auto dest = rgw_destination("rgw");
  auto s3 = service().client(org, dest);
  struct Case {
    std::string name;
    std::string script;
    std::string standin;  // empty: radosgw
    Compression compression;
    std::string error;  // the start of it
  };
  // The refused dumps are uncompressed because gzip would shrink their zeros to almost nothing. In
  // "stubborn" the ignored TERM stays ignored across exec, so the sleep outlives a polite stop and
  // would hold the run for 600 seconds. The "mismatch" dump is 6 bytes, hello and a newline, while
  // the store claims 3.
  const std::vector<Case> cases = {
      {"exits", "echo partial; echo oops >&2; exit 1", "", Compression::Gzip, "the dump exited 1"},
      {"empty", "exit 0", "", Compression::Gzip, "the dump was empty"},
      {"refused", "exec head -c 100000000 /dev/zero", "part-refused", Compression::None, "upload: "},
      {"stubborn", "trap '' TERM; head -c 40000000 /dev/zero; exec sleep 600", "part-refused", Compression::None,
       "upload: "},
      {"mismatch", "echo hello", "head-size:3", Compression::None, "verify "},
      {"missing", "echo hello", "ok", Compression::None, "verify "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    argv = {"sh", "-c", c.script};
    // Lives for one turn of the loop, so the requests counted below belong to this case alone.
    std::optional<kyv_apps::s3::testing::StandIn> standin;
    std::string dest_name = "rgw";
    if (!c.standin.empty()) {
      standin.emplace(c.standin);
      ASSERT_TRUE(standin->ready());
      Destination d;
      d.name = "si-" + c.name;
      d.endpoint = standin->bucket().endpoint;
      d.bucket = "standin";
      d.path_style = true;
      service().destination_create(org, d, "AK", "SK", true);
      dest_name = d.name;
    }
    service().create(org, spec(c.name, "pg", dest_name, c.compression));
    const auto began = std::chrono::steady_clock::now();
    auto run = service().run_now(org, c.name, "ann");
    auto done = testing::finished(service().runs(org, c.name), run.id);
    // Tighter than the 300 seconds finished() allows: a run that waited for the stubborn sleep to
    // end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 120s);
    const std::string log = testing::log_of(service().runs(org, c.name), run.id);
    EXPECT_EQ(done.status, RunStatus::Failed) << log;
    ASSERT_TRUE(done.error) << log;
    EXPECT_TRUE(done.error->starts_with(c.error)) << *done.error;
    EXPECT_NE(log.find("kyv: " + *done.error), std::string::npos) << log;
    // The failing script prints "partial" as its dump and "oops" as its error text; only the
    // second may reach the log.
    EXPECT_EQ(log.find("partial"), std::string::npos) << log;
    if (c.name == "exits") {
      EXPECT_NE(log.find("oops\n"), std::string::npos) << log;
    }
    // On radosgw the proof is an empty listing, and there are no recorded requests to look at.
    if (!standin) {
      EXPECT_TRUE(s3.list(fmt::format("acme/{}/", c.name)).empty());
      continue;
    }
    bool completed = false, deleted = false;
    for (const auto& r : standin->requests()) {
      // In the S3 protocol a POST with an uploadId completes a multipart upload, and a DELETE with
      // one aborts it. An abort is therefore allowed here, while a DELETE without an uploadId
      // would remove an object.
      completed |= r["method"] == "POST" && kyv_apps::s3::testing::has_query(r, "uploadId");
      deleted |= r["method"] == "DELETE" && !kyv_apps::s3::testing::has_query(r, "uploadId");
    }
    EXPECT_FALSE(completed);
    EXPECT_FALSE(deleted) << "nothing is pruned after a failure";
    if (c.name == "mismatch") {
      EXPECT_TRUE(done.error->ends_with("HEAD says Some(3)")) << *done.error;
    }
    if (c.name == "missing") {
      EXPECT_TRUE(done.error->ends_with("HEAD says None")) << *done.error;
    }
  }
}

TEST_F(RgwBackupRuns, PruningKeepsTheNewestAndLogsRefusedDeletes) {
  database("pg", "postgres");
  if (HasFatalFailure()) return;
  auto dest = rgw_destination("rgw", "");
  auto s3 = service().client(org, dest);
  const std::string p = "acme/two/";
  // Stored out of date order, so the choice must come from the stamps and not from the order of
  // arrival. The notes.txt key is no dump and takes no place in the count.
  for (const auto& k : {p + "pg-20200101T000000Z.postgres.gz", p + "pg-20200301T000000Z.postgres.gz",
                        p + "pg-20200201T000000Z.postgres.gz", p + "notes.txt"}) {
    s3.put(k, "old");
  }
  // With a keep of 2, the new dump and the one of March 2020 stay, and the two older ones go.
  service().create(org, spec("two", "pg", "rgw", Compression::Gzip, 2));
  auto done = testing::finished(service().runs(org, "two"), service().run_now(org, "two", "ann").id);
  ASSERT_EQ(done.status, RunStatus::Succeeded) << done.error.value_or("");
  // The order counts: the newer of the two is deleted first, as select_prune hands them over.
  EXPECT_EQ(done.detail.at("pruned"),
            (json{p + "pg-20200201T000000Z.postgres.gz", p + "pg-20200101T000000Z.postgres.gz"}));
  std::vector<std::string> left;
  for (const auto& o : s3.list(p)) left.push_back(o.key);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{p + "notes.txt", p + "pg-20200301T000000Z.postgres.gz", done.detail.at("key")}));
  const std::string log = testing::log_of(service().runs(org, "two"), done.id);
  EXPECT_NE(log.find("kyv: pruned " + p + "pg-20200201T000000Z.postgres.gz\n"), std::string::npos) << log;

  kyv_apps::s3::testing::StandIn standin("delete-refused");
  ASSERT_TRUE(standin.ready());
  Destination d;
  d.name = "stubborn";
  d.endpoint = standin.bucket().endpoint;
  d.bucket = "standin";
  d.path_style = true;
  service().destination_create(org, d, "AK", "SK", true);
  service().create(org, spec("one", "pg", "stubborn", Compression::Gzip, 1));
  auto kept = testing::finished(service().runs(org, "one"), service().run_now(org, "one", "ann").id);
  const std::string klog = testing::log_of(service().runs(org, "one"), kept.id);
  // A refused delete does not fail the run, since the new dump is already stored and checked. The
  // key stays out of "pruned", and the second delete is still tried after the first is refused.
  ASSERT_EQ(kept.status, RunStatus::Succeeded) << kept.error.value_or("") << "\n" << klog;
  EXPECT_EQ(kept.detail.at("pruned"), json::array());
  EXPECT_NE(klog.find("kyv: prune acme/one/old-20200102T000000Z.postgres.gz: "), std::string::npos) << klog;
  EXPECT_NE(klog.find("kyv: prune acme/one/old-20200101T000000Z.postgres.gz: "), std::string::npos) << klog;
}

class RgwRestores : public testing::SimBackups {};

// One database goes through the whole story: a dump watched for a leaked password, a restore over
// changed data, a damaged dump, and restore commands that misbehave. The row counts carry over
// from step to step, so the order of the steps matters.
TEST_F(RgwRestores, AnExistingPostgresIsReplacedWholeOrNotAtAll) {
  database("pg", "postgres");
  if (HasFatalFailure()) return;
  auto dest = rgw_destination("rgw");
  in_ok("pg", psql("CREATE TABLE t (v text); INSERT INTO t VALUES ('kept')"));
  // The password never shows on a command line while the dump runs.
  in_ok("pg", psql("INSERT INTO t SELECT 'filler' || g FROM generate_series(1, 300000) g"));
  const std::string password = secrets->get(org.str(), "db.pg.password").value;
  // The password goes into the watcher in two halves, so that its own
  // command line never holds it whole.
  const std::string half1 = password.substr(0, password.size() / 2), half2 = password.substr(password.size() / 2);
  // Scans the guest's process list over and over, noting whether pg_dump was seen and which
  // command lines held the joined password. It stops once a dump was seen and /tmp/dump-done
  // exists, or after 60 seconds. The 300000 filler rows make the dump last long enough to be
  // caught.
  std::thread watcher([&] {
    in("pg", fmt::format("a='{}'; b='{}'; end=$(($(date +%s) + 60)); seen=0; "
                         "while [ $(date +%s) -lt $end ]; do "
                         "for f in /proc/[0-9]*/cmdline; do c=$(tr '\\0' ' ' < $f 2>/dev/null) || continue; "
                         "case $c in *pg_dump*) seen=1 ;; esac; "
                         "case $c in *\"$a$b\"*) echo \"$c\" >> /tmp/leaked ;; esac; done; "
                         "[ $seen = 1 ] && [ -e /tmp/dump-done ] && break; done; echo $seen > /tmp/seen",
                         half1, half2));
  });
  service().create(org, spec("nightly", "pg", "rgw"));
  auto done = testing::finished(service().runs(org, "nightly"), service().run_now(org, "nightly", "ann").id);
  // Tells the watcher that it may stop, so it has to come before the join.
  in("pg", "touch /tmp/dump-done");
  watcher.join();
  ASSERT_EQ(done.status, RunStatus::Succeeded) << done.error.value_or("");
  // An empty leak file proves something only if the watcher did see the dump running.
  EXPECT_EQ(in("pg", "cat /tmp/seen").first, "1\n");
  EXPECT_EQ(in("pg", "cat /tmp/leaked 2>/dev/null; true").first, "");
  // The data now differs from the dump both ways: a row to be removed and 300000 to be brought
  // back.
  in_ok("pg", psql("DELETE FROM t WHERE v LIKE 'filler%'; INSERT INTO t VALUES ('later')"));

  RestoreRequest req;
  req.backup = "nightly";
  req.target = "pg";
  // Thrown by the call itself, so no run has started when the confirmation is missing.
  EXPECT_EQ(message_of([&] { service().restore(org, req, "ann"); }),
            "restoring replaces the data in database pg; pass confirm: true");
  req.confirm = true;
  auto run = service().restore(org, req, "ann");
  // The first restore is still loading its 300001 rows, and a second one into the same target is
  // turned away.
  EXPECT_EQ(message_of([&] { service().restore(org, req, "ann"); }), "a restore into pg is already running");
  auto restored = testing::finished(service().restore_runs(org), run.id);
  ASSERT_EQ(restored.status, RunStatus::Succeeded) << restored.error.value_or("") << "\n"
                                                   << testing::log_of(service().restore_runs(org), run.id);
  EXPECT_EQ(restored.detail.at("new"), false);
  // The record is final a little before the registry lets go of pg; a restore started in between
  // would be refused as already running.
  settled("restore", "pg");
  EXPECT_EQ(in_ok("pg", psql("SELECT count(*) FROM t WHERE v = 'later'")), "0\n");
  EXPECT_EQ(in_ok("pg", psql("SELECT count(*) FROM t")), "300001\n");

  // A damaged dump fails inside one transaction: the rows stay.
  auto s3 = service().client(org, dest);
  const std::string key = done.detail.at("key");
  // Unpacked to plain SQL so that it can be damaged in the middle, after statements that are good.
  // The key it is stored under has no .gz ending, so it is read as uncompressed.
  auto whole = kyv_apps::s3::testing::read_all(*kyv_apps::backup::compress::decompressor(
      Compression::Gzip, s3.get(key).body));
  const std::string broken_key = "db/acme/nightly/pg-20200101T000000Z.postgres";
  s3.put(broken_key, whole.substr(0, whole.size() / 2) + std::string(4096, 'x') + whole.substr(whole.size() / 2));
  in_ok("pg", psql("INSERT INTO t VALUES ('later')"));
  req.key = broken_key;
  auto failed = testing::finished(service().restore_runs(org), service().restore(org, req, "ann").id);
  EXPECT_EQ(failed.status, RunStatus::Failed);
  settled("restore", "pg");
  // The 300001 restored rows plus the one just added: the good first half of the dump left no
  // trace.
  EXPECT_EQ(in_ok("pg", psql("SELECT count(*) FROM t")), "300002\n");

  // Commands that stop reading, or fail, fail the restore.
  std::vector<std::string> argv;
  options.restore_command = [&argv](Engine) { return argv; };
  // Options are handed over when the service is opened, so it is dropped here and the next
  // service() call opens one with the restore command.
  backups.reset();
  // A dump far larger than what the pipes on the way hold, so that a
  // command that stops reading is seen to.
  std::string big(48u << 20, '\0');
  // A fixed nonzero seed gives the same noise on every run; with zero this generator would yield
  // nothing but zeros.
  std::uint64_t x = 88172645463325252ull;
  for (auto& ch : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  const std::string big_key = "db/acme/nightly/pg-20200102T000000Z.postgres";
  s3.put(big_key, big);
  struct Case {
    std::string script, error, key;
  };
  // The first command exits 0 after 100 bytes, so a good exit status alone must not count as a
  // restore. The second reads the real dump to its end and then fails by its status.
  for (const auto& c : {Case{"head -c 100 > /dev/null; exit 0", "the restore stopped reading after ", big_key},
                        Case{"cat > /dev/null; echo bad input >&2; exit 1", "the restore exited 1", key}}) {
    argv = {"sh", "-c", c.script};
    req.key = c.key;
    auto r = service().restore(org, req, "ann");
    auto f = testing::finished(service().restore_runs(org), r.id);
    settled("restore", "pg");
    EXPECT_EQ(f.status, RunStatus::Failed) << c.script;
    EXPECT_TRUE(f.error.value_or("").starts_with(c.error)) << f.error.value_or("");
    if (c.error == "the restore exited 1") {
      EXPECT_NE(testing::log_of(service().restore_runs(org), r.id).find("bad input\n"), std::string::npos);
    }
  }
}

TEST_F(RgwRestores, MysqlAndMariadbDumpsLoadIntoEachOtherUnderAnotherName) {
  database("a", "mysql");
  database("b", "mariadb");
  if (HasFatalFailure()) return;
  rgw_destination("rgw");
  in_ok("a", maria("MYSQL_", "mysql", "CREATE TABLE t (v varchar(20)); INSERT INTO t VALUES ('from-a')"));
  in_ok("b", maria("MARIADB_", "mariadb", "CREATE TABLE t (v varchar(20)); INSERT INTO t VALUES ('from-b')"));
  service().create(org, spec("of-a", "a", "rgw"));
  service().create(org, spec("of-b", "b", "rgw"));
  // The order matters. The dump of b is taken only after a's rows have replaced its own, so both
  // databases end with from-a.
  for (const auto& [schedule, target, other] : {std::tuple<std::string, std::string, std::string>{"of-a", "b", "a"},
                                                std::tuple<std::string, std::string, std::string>{"of-b", "a", "b"}}) {
    auto done = testing::finished(service().runs(org, schedule), service().run_now(org, schedule, "ann").id);
    ASSERT_EQ(done.status, RunStatus::Succeeded) << done.error.value_or("");
    RestoreRequest req;
    req.backup = schedule;
    req.target = target;
    req.confirm = true;
    auto run = service().restore(org, req, "ann");
    auto restored = testing::finished(service().restore_runs(org), run.id);
    ASSERT_EQ(restored.status, RunStatus::Succeeded) << restored.error.value_or("") << "\n"
                                                     << testing::log_of(service().restore_runs(org), run.id);
  }
  // a's rows went into b's own database, and then b's (holding a's) back.
  const std::string in_b = maria("MARIADB_", "mariadb", "SELECT GROUP_CONCAT(v) FROM t");
  // A restore that only added rows would show from-b here as well.
  EXPECT_EQ(in_ok("b", in_b), "from-a\n");
  EXPECT_EQ(in_ok("a", maria("MYSQL_", "mysql", "SELECT GROUP_CONCAT(v) FROM t")), "from-a\n");
  // No database of the source's name was made beside the target's.
  EXPECT_EQ(in_ok("b", "MYSQL_PWD=\"$MARIADB_ROOT_PASSWORD\" mariadb -uroot -N -e \"SHOW DATABASES LIKE 'a'\""), "");
}

// With the append-only file on, a starting redis loads that file and not the RDB snapshot. A
// restore that only swapped the snapshot would come back with the old keys.
TEST_F(RgwRestores, ARedisWithAnAppendOnlyFileServesTheRestoredKeys) {
  database("cache", "redis", "7.4-aof");
  if (HasFatalFailure()) return;
  rgw_destination("rgw");
  // Makes sure the image's wrapper did turn the file on; otherwise the test would pass without
  // testing it.
  EXPECT_EQ(in_ok("cache", redis("CONFIG GET appendonly")), "appendonly\nyes\n");
  in_ok("cache", redis("SET k kept"));
  service().create(org, spec("nightly", "cache", "rgw", Compression::Zstd));
  auto done = testing::finished(service().runs(org, "nightly"), service().run_now(org, "nightly", "ann").id);
  ASSERT_EQ(done.status, RunStatus::Succeeded) << done.error.value_or("");
  // One key is overwritten and one added, so the restore has to put back the first and drop the
  // second.
  in_ok("cache", redis("SET k changed"));
  in_ok("cache", redis("SET extra 1"));
  RestoreRequest req;
  req.backup = "nightly";
  req.target = "cache";
  req.confirm = true;
  auto run = service().restore(org, req, "ann");
  auto restored = testing::finished(service().restore_runs(org), run.id, 600s);
  ASSERT_EQ(restored.status, RunStatus::Succeeded) << restored.error.value_or("") << "\n"
                                                   << testing::log_of(service().restore_runs(org), run.id);
  // The listing after << runs in the guest only when the comparison fails, so a passing test never
  // starts the extra server.
  EXPECT_EQ(in_ok("cache", redis("GET k")), "kept\n")
      << in("cache", "ls -la /data /data/appendonlydir; cat /data/appendonlydir/*.manifest; ps -ef; "
                     "timeout 3 redis-server --port 6391 --dir /data --appendonly yes 2>&1 | tail -20").first;
  EXPECT_EQ(in_ok("cache", redis("EXISTS extra")), "0\n");
  // The restored server must still have the append-only file on, not be left with it off after the
  // load.
  EXPECT_EQ(in_ok("cache", redis("CONFIG GET appendonly")), "appendonly\nyes\n");
}

}  // namespace
}  // namespace kyv_apps::backup
