// Compose up, down and plan against a recording engine: the order of the
// steps, the checks that come before any change, secret routing, health
// waits on a fake clock, and what down deletes and keeps.
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/compose.h"
#include "kyv_core/compose/up.h"
#include "kyv_core/error.h"
#include "kyv_core/lock.h"
#include "kyv_core/sandbox/converge.h"
#include "support/paths.h"
#include "support/errors.h"
#include "support/scoped_env.h"

namespace kyv_core::compose {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Log = std::vector<std::string>;

// A handle whose stop and start are only written down.
class StandIn : public sandbox::Sandbox {
 public:
  // The log is borrowed: the caller keeps it alive for as long as the handle or a clone of it can
  // stop or start.
  StandIn(client::Client c, std::string name, Log* log) : client_(std::move(c)), name_(std::move(name)), log_(log) {}
  // A clone writes to the same log, so the order of steps holds across copies.
  std::unique_ptr<Sandbox> clone() const override { return std::make_unique<StandIn>(client_, name_, log_); }
  const client::Client& client() const override { return client_; }
  const std::string& instance_name() const override { return name_; }
  // Both arguments are part of the text, so a test that expects "stop shop-web force=false 30s"
  // also pins the grace period and that the stop is not forced.
  void stop(bool force, sandbox::Duration timeout) const override {
    log_->push_back(fmt::format("stop {} force={} {}", name_, force, error::format_duration(timeout)));
  }
  void start() const override { log_->push_back("start " + name_); }

 private:
  client::Client client_;
  std::string name_;
  Log* log_;
};

// An engine that acts on nothing. Calls that would change, plan or probe something append one line
// to log, while the lookups answer from the tables below without a line, so an empty log means
// that no step was taken even if something was read. Removals leave the tables as they were.
class Recorder : public Engine {
 public:
  Log log;
  std::vector<plan::Desired> desired;              // as given to ensure or plan
  std::map<std::string, std::string> projects;      // instance -> incus project of the call
  std::map<std::string, supervise::Pushed> pushes;  // by instance
  std::map<std::string, std::vector<bool>> probes;  // by instance: results in turn, then the last again
  std::map<std::string, std::map<std::string, std::string>> instances;
  std::map<std::string, std::map<std::string, std::string>> volumes;  // "pool/name"
  std::map<std::string, error::Error> volume_errors;                   // "pool/name", on delete
  std::map<std::string, error::Error> lookup_errors;                   // "pool/name", on lookup
  // What each ensure reports as done. A start counts as a change; a report holding just a Note is
  // what makes up say "up to date".
  std::vector<plan::Action> applied = {plan::StartInstance{}};
  std::string fail_ensure;        // instance whose ensure fails
  std::set<std::string> existing;  // instances that were there: no creation, no hook
  clock::FakeClock* clk = nullptr;

  // Volumes resolve against these two pools, so a document that names another pool, such as
  // "nowhere", fails.
  plan::HostFacts host_facts(const client::Client&) override {
    plan::HostFacts f;
    f.pools = {"default", "fast"};
    return f;
  }
  // The line is written before the failure is raised, so a refused instance still shows in the log
  // as tried. A client bound to no incus project is recorded under "default".
  ApplyReport ensure(const client::Client& c, const plan::Desired& d, const EnsureOptions&, const Progress&) override {
    log.push_back("ensure " + d.name);
    projects[d.name] = c.project.value_or("default");
    desired.push_back(d);
    if (d.name == fail_ensure) throw error::Error::invalid("incusd refused " + d.name);
    // The engine runs the hook between creation and the first start.
    const bool created = !existing.contains(d.name);
    // An instance listed in existing skips the hook, yet the tests expect one push after its
    // ensure, just as after a creation.
    if (d.hook && created) (*d.hook)(c, d.name);
    return ApplyReport{d.name, created, applied, {}, {}};
  }
  // Returns the same note whatever the listing holds, so two plans of one project compare equal.
  plan::SandboxPlan plan(const client::Client&, const plan::Desired& d, bool prune, const nlohmann::json&,
                         sandbox::ImageFingerprints&) override {
    log.push_back(fmt::format("plan {} prune={}", d.name, prune));
    desired.push_back(d);
    return plan::SandboxPlan{d.name, std::nullopt, {plan::Note{"fresh"}}};
  }
  // The map hands over its keys sorted, so the text does not depend on the order in which the
  // caller added them.
  void mark(const client::Client&, std::string_view instance, const std::map<std::string, std::string>& keys) override {
    std::string text;
    for (const auto& [k, v] : keys) text += " " + k + "=" + v;
    log.push_back(fmt::format("mark {}{}", instance, text));
  }
  // The handle writes into this recorder's log, so the recorder has to outlive it.
  std::unique_ptr<sandbox::Sandbox> handle(const client::Client& c, const plan::Desired& d) override {
    return std::make_unique<StandIn>(c, d.name, &log);
  }
  // Secrets are listed in the order the spec holds them. The at() throws when the caller resolved
  // no value for a declared secret, so a gap fails the test instead of logging an empty value. An
  // instance without an entry in pushes reports nothing changed, and up then does not restart it.
  supervise::Pushed push_secret_files(const client::Client&, std::string_view instance, const spec::SandboxSpec& s,
                                      const supervise::SecretValues& values) override {
    std::string secrets;
    for (const auto& r : s.secrets) secrets += " " + r.source + "=" + values.at(r.source);
    log.push_back(fmt::format("push {}{}", instance, secrets));
    auto it = pushes.find(std::string(instance));
    return it == pushes.end() ? supervise::Pushed{} : it->second;
  }
  // The extra variables are written out with their values, which lets a test see that a secret
  // reached the unit by this road and not through instance config.
  bool install(const sandbox::Sandbox& sb, std::string_view service, const spec::SandboxSpec&, bool files,
               const std::map<std::string, std::string>& extra) override {
    std::string vars;
    for (const auto& [k, v] : extra) vars += " " + k + "=" + v;
    log.push_back(fmt::format("install {} {} files={}{}", sb.instance_name(), service, files, vars));
    return true;
  }
  // An instance without listed results is healthy at the first probe. With {false, false, true}
  // the answers are fail, fail, ok, and ok from then on.
  supervise::ProbeReport probe(const sandbox::Sandbox& sb, const spec::HealthProbe&) override {
    auto& results = probes[sb.instance_name()];
    bool ok = results.empty() || results.front();
    // The last result is left in place, so a list of one false is a service that stays unhealthy
    // however often it is probed.
    if (results.size() > 1) results.erase(results.begin());
    log.push_back(fmt::format("probe {} {}", sb.instance_name(), ok ? "ok" : "fail"));
    // The detail given here is the text that the health wait is expected to carry into its
    // NotReady error.
    return supervise::ProbeReport{ok ? "" : "connection refused", ok ? 0 : 1, {}, ok};
  }
  // Names without an entry are left out of the result, which is how the caller learns that an
  // instance does not exist.
  std::map<std::string, nlohmann::json> list_instances(const client::Client&,
                                                       const std::vector<std::string>& names) override {
    std::map<std::string, nlohmann::json> out;
    for (const auto& name : names) {
      if (auto it = instances.find(name); it != instances.end()) out[name] = {{"name", name}, {"config", it->second}};
    }
    return out;
  }
  // Nothing returned means that the instance does not exist; an empty map means that it exists
  // without marks. Callers treat the two differently, so they must stay apart.
  std::optional<std::map<std::string, std::string>> instance_config(const client::Client&,
                                                                    std::string_view name) override {
    auto it = instances.find(std::string(name));
    if (it == instances.end()) return std::nullopt;
    return it->second;
  }
  // The entry stays in instances, so a second down in the same test finds the instance again and
  // removes it once more.
  void remove(const client::Client&, std::string_view name, bool force) override {
    log.push_back(fmt::format("remove {} force={}", name, force));
  }
  // A planned lookup error comes first, before the table is read, so it is raised whether or not
  // the volume has an entry.
  std::optional<std::map<std::string, std::string>> volume_config(const client::Client&, std::string_view pool,
                                                                  std::string_view name) override {
    std::string key = fmt::format("{}/{}", pool, name);
    if (auto e = lookup_errors.find(key); e != lookup_errors.end()) throw e->second;
    auto it = volumes.find(key);
    if (it == volumes.end()) return std::nullopt;
    return it->second;
  }
  // Logged before the planned error is thrown: a deletion that incusd refuses still shows as
  // attempted.
  void remove_volume(const client::Client&, std::string_view pool, std::string_view name) override {
    std::string key = fmt::format("{}/{}", pool, name);
    log.push_back("remove volume " + key);
    if (auto it = volume_errors.find(key); it != volume_errors.end()) throw it->second;
  }
};

// Loads a document given as text under the name "shop", so nothing needs to exist at dir unless a
// secret file is read from there. The variables are static, so they are still alive after the
// return, and each call sets them back to the single TOKEN_VAR entry.
Project project_of(const std::string& text, const fs::path& dir = "/srv/shop") {
  static const Variables none;
  static Variables vars;
  vars = {{"TOKEN_VAR", "t0ken"}};
  Project p = load_docs({Document{dir / "kyv.yaml", text}}, dir, "shop", make_lookup(vars, none, none));
  // A secret declared as {environment: TOKEN_VAR} resolves to "t0ken" in these tests, while one
  // that names NOT_SET is an error.
  p.variables = vars;
  return p;
}

using kyv_test::message_of;

// A database supervised in a system image with a health check, and a web
// service in an OCI image that needs it healthy and takes a secret file and
// a secret variable.
const char* kShop = R"(
services:
  db:
    image: images:debian/12
    command: [postgres, -D, /data]
    restart: always
    healthcheck:
      test: [CMD, pg_isready]
      interval: 5s
      retries: 3
    environment:
      PGPASS: {secret: db_pw}
  web:
    image: docker:nginx
    depends_on:
      db: {condition: service_healthy}
    secrets: [site_key]
    environment:
      MODE: prod
      TOKEN: {secret: token}
secrets:
  db_pw: {file: ./db_pw.txt}
  site_key: {file: ./site.key}
  token: {environment: TOKEN_VAR}
)";

// The project's lock in a runtime directory of the test's own: a parallel
// test of another "shop" would otherwise hold it a moment, and the wait
// would show in what the test reads.
struct OwnLocks {
  // Members are destroyed in reverse order, so env is gone before the directory it points to is
  // removed.
  kyv_test::TempDir run;
  kyv_test::ScopedEnv env;
  OwnLocks() {
    // The XDG base directory specification asks for mode 0700 on the runtime directory.
    fs::permissions(run.path(), fs::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", run.path().string());
  }
};

// The kShop project on disk. The document names its secret files relative to the project
// directory, so they are written into tmp and the project is loaded with that directory. The locks
// member comes first, so the private runtime directory is in place for the whole life of the
// project.
struct Shop {
  OwnLocks locks;
  kyv_test::TempDir tmp;
  Project project;
  Shop() {
    // Written without a newline at the end, as the tests compare the delivered values exactly.
    std::ofstream(tmp.path() / "db_pw.txt") << "hunter2";
    std::ofstream(tmp.path() / "site.key") << "KEY";
    project = project_of(kShop, tmp.path());
  }
};

// Selecting web alone brings db along through depends_on. The db steps run up to a passed probe
// before web is touched, and the one log shows steps of both in a single sequence.
TEST(ComposeUp, OrderOfOperationsSecretsSupervisionAndHealth) {
  Shop shop;
  Recorder eng;
  clock::FakeClock clk;
  // Two failed probes mean two pauses of the 5s interval, which is the 10s that the fake clock
  // must have slept.
  eng.probes["shop-db"] = {false, false, true};
  // Reports site_key as changed on each push to shop-web. The push after the restart gives the
  // same report, and the expected log shows that it does not cause a second restart.
  eng.pushes["shop-web"] = supervise::Pushed{{"site_key"}, false};
  Log lines;
  auto got = up_handles(client::Client{}, shop.project, {"web"}, EnsureOptions{},
                        [&](std::string_view l) { lines.emplace_back(l); }, eng, clk);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].service, "db");
  EXPECT_EQ(got[1].service, "web");
  EXPECT_EQ(got[1].sandbox->instance_name(), shop.project.service("web").container_name);
  const std::string dir = shop.tmp.path().string();
  // The db push names no secret because PGPASS is a variable, not a file: its value travels with
  // the install. The probes come after the install, since the supervised command has to be there
  // to be probed.
  EXPECT_EQ(eng.log, (Log{
                         "ensure shop-db",
                         "push shop-db",
                         "install shop-db db files=false PGPASS=hunter2",
                         "probe shop-db fail",
                         "probe shop-db fail",
                         "probe shop-db ok",
                         // A value that changed restarts the container, which
                         // empties /run: the files go in again after that start.
                         "ensure shop-web",
                         "push shop-web site_key=KEY",
                         "stop shop-web force=false 30s",
                         "start shop-web",
                         "push shop-web site_key=KEY",
                     }));
  // The fake clock keeps the pauses on record without any real waiting.
  EXPECT_EQ(clk.slept(), 10s);
  // The warning comes ahead of any step and counts web.TOKEN alone: PGPASS goes to the db unit,
  // not to instance config. No service is called up to date, since the recorder reports a start
  // for both.
  EXPECT_EQ(lines, (Log{
                       "warning: 1 secret variable (web.TOKEN) is plain text in instance config, readable by anyone "
                       "with access to the incus project; `{secret: NAME, as: file}` delivers a file under "
                       "/run/secrets and sets KEY_FILE instead",
                       "shop-db: supervising command as kyv-db.service",
                       "shop-db: waiting for db to be healthy",
                       "shop-db: healthy",
                   }));
  // A system image's secret variable goes to what its commands see, an OCI
  // image's into instance configuration.
  ASSERT_EQ(eng.desired.size(), 2u);
  EXPECT_EQ(eng.desired[0].config.count("environment.PGPASS"), 0u);
  // A system image's secret variable reaches only the unit (see the
  // install above), never the exec defaults every maintenance command has.
  EXPECT_EQ(eng.desired[0].exec.env.count("PGPASS"), 0u);
  // The value of TOKEN_VAR from project_of, resolved before the desired state was built.
  EXPECT_EQ(eng.desired[1].config.at("environment.TOKEN"), "t0ken");
  EXPECT_EQ(eng.desired[1].config.at("environment.MODE"), "prod");
  // The marks go only into the creation request, never into the state an
  // existing instance is converged to.
  EXPECT_EQ(eng.desired[1].config.count(std::string(kProjectKey)), 0u);
  // Creation carries both keys, because a project name alone cannot tell two checkouts of one
  // project apart.
  const std::map<std::string, std::string> marks{{std::string(kDirKey), dir}, {std::string(kProjectKey), "shop"}};
  EXPECT_EQ(eng.desired[0].create_config, marks);
  EXPECT_EQ(eng.desired[1].create_config, marks);
  // The loaded record is left as it was.
  EXPECT_TRUE(shop.project.service("db").exec.env.empty());
}

// Each case is refused with its exact message and an empty log. The checks thus cover the whole
// selection before the first ensure, so that a bad document cannot leave half a project behind.
TEST(ComposeUp, EveryCheckComesBeforeAnyChange) {
  OwnLocks locks;
  struct Case {
    const char* doc;
    std::vector<std::string> services;
    const char* message;
  };
  const Case cases[] = {
      {"services:\n  a: {image: 'docker:x', depends_on: {db: {condition: service_healthy}}}\n"
       "  db: {image: 'docker:y'}\n",
       {}, "a service depends on \"db\" being healthy, but \"db\" has no healthcheck"},
      {"services:\n  a: {image: 'docker:x', depends_on: {db: {condition: service_healthy}}}\n"
       "  db: {image: 'docker:y', healthcheck: {test: [NONE]}}\n",
       {}, "a service depends on \"db\" being healthy, but \"db\" has no healthcheck"},
      {"services:\n  a: {image: 'docker:x', depends_on: {db: {condition: service_healthy}}}\n"
       "  db: {image: 'images:debian/12', command: [serve], healthcheck: {test: [CMD, check]}}\n",
       {}, "a service depends on \"db\" being healthy, but its command only runs once every service is up; set "
           "restart on \"db\" so kyv supervises it"},
      {"services:\n  a: {image: 'docker:x', deploy: {replicas: 3}}\n", {},
       "service \"a\" asks for 3 replicas; kyv up runs one, `kyv stack deploy` runs replicas behind a load balancer"},
      {"services:\n  a: {image: 'docker:x', secrets: [s]}\nsecrets:\n  s: {external: true}\n", {},
       "secret \"s\": external secrets come from the org's secret store, which was not read"},
      {"services:\n  a: {image: 'docker:x', secrets: [s]}\nsecrets:\n  s: {environment: NOT_SET}\n", {},
       "secret \"s\": environment variable NOT_SET is not set"},
      {"services:\n  a: {image: 'docker:x'}\n", {"nope"}, "no service \"nope\" in /srv/shop/kyv.yaml (have: a)"},
      // A failed check of a later service stops the earlier ones too.
      {"services:\n  a: {image: 'docker:x'}\n  b: {image: 'docker:x', deploy: {replicas: 2}}\n", {},
       "service \"b\" asks for 2 replicas; kyv up runs one, `kyv stack deploy` runs replicas behind a load balancer"},
  };
  for (const auto& c : cases) {
    Project p = project_of(c.doc);
    Recorder eng;
    // The engine is passed in, so a check that came too late would show as a line in its log.
    EXPECT_EQ(message_of([&] { (void)up(client::Client{}, p, c.services, {}, [](std::string_view) {}, eng); }),
              c.message)
        << c.doc;
    EXPECT_TRUE(eng.log.empty()) << c.doc;
  }
  // One replica passes; the store value the caller supplied is used.
  Project p = project_of("services:\n  a: {image: 'docker:x', deploy: {replicas: 1}, secrets: [s]}\n"
                         "secrets:\n  s: {external: true}\n");
  // The same kind of external secret that is refused in the table passes once the caller has put
  // its value here.
  p.store_values["s"] = "from-store";
  Recorder eng;
  (void)up(client::Client{}, p, {}, {}, [](std::string_view) {}, eng);
  // A first delivery is no change: no restart.
  EXPECT_EQ(eng.log, (Log{"ensure shop-a", "push shop-a s=from-store"}));
}

// Calls secret_values directly, without an engine, to pin which secrets it reads, which it skips
// and which it names first when several are missing.
TEST(ComposeUp, SecretValuesNameTheStoreSourceThatWasNotRead) {
  struct Case {
    const char* definition;
    const char* word;
  };
  // The word in the message follows the key that makes the definition a store secret, so the user
  // can tell which line of the file is meant.
  const Case cases[] = {{"{external: true}", "external"},
                        {"{age: AGE-X}", "age"},
                        {"{driver: onepassword, name: vault/item}", "driver"}};
  for (const auto& c : cases) {
    Project p = project_of(fmt::format("services:\n  a: {{image: 'docker:x', secrets: [s]}}\nsecrets:\n  s: {}\n",
                                       c.definition));
    EXPECT_EQ(message_of([&] { (void)p.secret_values(); }),
              fmt::format("secret \"s\": {} secrets come from the org's secret store, which was not read", c.word))
        << c.definition;
  }
  // The first missing name in name order is reported; a secret no service
  // uses is never read; a supplied value replaces nothing else.
  Project p = project_of(
      "services:\n  a: {image: 'docker:x', secrets: [b_s, a_s, f]}\n"
      "secrets:\n  a_s: {external: true}\n  b_s: {external: true}\n  f: {environment: TOKEN_VAR}\n"
      "  unused: {environment: NOT_SET}\n");
  // The service lists b_s before a_s, but the error names a_s: the order is that of the names, not
  // of the document.
  EXPECT_EQ(message_of([&] { (void)p.secret_values(); }),
            "secret \"a_s\": external secrets come from the org's secret store, which was not read");
  // With both store values supplied, f still comes from TOKEN_VAR. The unused secret would fail on
  // NOT_SET if it were read, so this also proves that it is skipped.
  p.store_values = {{"a_s", "A"}, {"b_s", "B"}};
  EXPECT_EQ(p.secret_values(), (std::map<std::string, std::string>{{"a_s", "A"}, {"b_s", "B"}, {"f", "t0ken"}}));
}

// The services form the chain a, b, c, so a failure at b has one finished service before it and
// one waiting behind it.
TEST(ComposeUp, AFailureLeavesWhatWasDoneAndStops) {
  OwnLocks locks;
  Project p = project_of("services:\n  a: {image: 'docker:x'}\n  b: {image: 'docker:x', depends_on: [a]}\n"
                         "  c: {image: 'docker:x', depends_on: [b]}\n");
  Recorder eng;
  eng.fail_ensure = "shop-b";
  EXPECT_EQ(message_of([&] { (void)up(client::Client{}, p, {}, {}, [](std::string_view) {}, eng); }),
            "incusd refused shop-b");
  // There is no rollback and no further step: shop-a is not removed, shop-b gets no push, and
  // shop-c is not tried. A later up can carry on from there.
  EXPECT_EQ(eng.log, (Log{"ensure shop-a", "push shop-a", "ensure shop-b"}));
}

// Whose an instance already in the project's place is decides what up and
// plan do with it: converged unmarked, marked, or refused before any change.
TEST(ComposeUp, AnInstanceInTheProjectsPlaceByWhoseItIs) {
  OwnLocks locks;
  kyv_test::TempDir tmp;
  // Whether the directory in an instance's mark still exists decides the case. An existing one is
  // another checkout and is refused; a missing one means that the project has moved, and the
  // instance is marked anew.
  const fs::path here = tmp.path() / "shop";
  const fs::path other = tmp.path() / "other-checkout";
  fs::create_directories(here);
  fs::create_directories(other);
  // Only the path is built; the directory is left uncreated, which is what makes it count as moved
  // away.
  const std::string gone = (tmp.path() / "moved-away").string();
  const std::string token(sandbox::kCreateTokenKey);
  const std::string project_key(kProjectKey), dir_key(kDirKey);
  // The directory key stands first because the recorder prints the keys in sorted order.
  const std::string marks = fmt::format(" {}={} {}=shop", dir_key, here.string(), project_key);
  struct Case {
    const char* what;
    std::map<std::string, std::string> config;
    Log log;  // of up; empty: refused with `refusal`
    std::string refusal;
  };
  // In the accepted cases the mark, where there is one, comes before the ensure, so the instance
  // belongs to the project before it is changed. An instance with neither a creation token nor
  // marks was not made by kyv and stays unmarked, which later makes down keep it.
  const Case cases[] = {
      {"there before kyv: converged, never marked", {{"limits.cpu", "1"}}, {"ensure shop-a", "push shop-a"}, ""},
      {"made by kyv, never marked: marked", {{token, "abc"}}, {"mark shop-a" + marks, "ensure shop-a", "push shop-a"},
       ""},
      {"this project's: converged", {{project_key, "shop"}, {dir_key, here.string()}},
       {"ensure shop-a", "push shop-a"}, ""},
      {"this project, moved here: marked as here", {{project_key, "shop"}, {dir_key, gone}},
       {"mark shop-a" + marks, "ensure shop-a", "push shop-a"}, ""},
      {"another project", {{project_key, "blog"}, {dir_key, other.string()}}, {},
       fmt::format("instance shop-a belongs to project blog in {}", other.string())},
      {"another checkout of this project", {{project_key, "shop"}, {dir_key, other.string()}}, {},
       fmt::format("instance shop-a belongs to project shop in {}, another checkout of this project (run `kyv "
                   "down` there first)",
                   other.string())},
  };
  for (const auto& c : cases) {
    Project p = project_of("services:\n  a: {image: 'docker:x'}\n", here);
    Recorder eng;
    // Two tables describe the one instance: instances answers the ownership lookup, and existing
    // makes ensure report it as not created. Setting just one would describe an instance that is
    // both there and new.
    eng.instances["shop-a"] = c.config;
    eng.existing = {"shop-a"};
    if (c.refusal.empty()) {
      (void)up(client::Client{}, p, {}, {}, [](std::string_view) {}, eng);
      EXPECT_EQ(eng.log, c.log) << c.what;
      eng.log.clear();
      // Plan accepts the same owners as up, also where up would first have to mark the instance.
      auto plans = plan(client::Client{}, p, {}, false, eng);
      ASSERT_EQ(plans.size(), 1u);
    } else {
      EXPECT_EQ(message_of([&] { (void)up(client::Client{}, p, {}, {}, [](std::string_view) {}, eng); }),
                c.refusal)
          << c.what;
      // Plan refuses with the same words as up, so a plan cannot promise what up would then
      // reject.
      EXPECT_EQ(message_of([&] { (void)plan(client::Client{}, p, {}, false, eng); }), c.refusal) << c.what;
      EXPECT_TRUE(eng.log.empty()) << c.what;
      Log lines;
      // Down does not fail on an instance that belongs to someone else: it reports the reason,
      // keeps the instance and goes on.
      down(client::Client{}, p, {}, false, [&](std::string_view l) { lines.emplace_back(l); }, eng);
      EXPECT_EQ(lines, Log{"shop-a: kept (" + c.refusal + ")"}) << c.what;
      EXPECT_TRUE(eng.log.empty()) << c.what;
    }
  }
}

// Covers the line for a service without changes, and which incus project a call goes to when the
// client and the document both name one.
TEST(ComposeUp, UpToDateAndTheIncusProject) {
  OwnLocks locks;
  Project p = project_of("incus_project: team\nservices:\n  a: {image: 'docker:x'}\n");
  Recorder eng;
  // A Note is not a change, so the service counts as up to date even though ensure reported an
  // action.
  eng.applied = {plan::Note{"nothing to do"}};
  Log lines;
  (void)up(client::Client{}, p, {}, {}, [&](std::string_view l) { lines.emplace_back(l); }, eng);
  EXPECT_EQ(lines, Log{"shop-a: up to date"});
  // The client is bound to no project here, so the one in the document is used.
  EXPECT_EQ(eng.projects.at("shop-a"), "team");
  (void)up(client::Client{}.in_project("kyv-acme"), p, {}, {}, [](std::string_view) {}, eng);
  // A client bound to a project other than default wins over the document.
  EXPECT_EQ(eng.projects.at("shop-a"), "kyv-acme");

  struct Case {
    std::optional<std::string> bound;
    std::optional<std::string> document;
    std::optional<std::string> want;
  };
  // A client bound to "default" gives way to the document just like an unbound one; another name
  // stands. With neither set the project stays unset, and is not filled in with "default".
  const Case cases[] = {{std::nullopt, "team", "team"},
                        {"default", "team", "team"},
                        {"kyv-acme", "team", "kyv-acme"},
                        {std::nullopt, std::nullopt, std::nullopt},
                        {"other", std::nullopt, "other"}};
  for (const auto& c : cases) {
    Project q = project_of("services: {}\n");
    // Set on the loaded record, so one empty document serves the cases with and without a project.
    q.compose.incus_project = c.document;
    client::Client cl;
    if (c.bound) cl = cl.in_project(*c.bound);
    EXPECT_EQ(client_for(cl, q).project, c.want) << c.bound.value_or("-") << " " << c.document.value_or("-");
  }
}

// The expected limit is the start period plus interval times retries, but at least 60s: 5s times 3
// is 15s and is raised to 60s, 30s times 5 is 150s, and 50s plus 10s times 2 is 70s. The pause is
// the start interval if given, else the interval, held between 1s and 5s in these cases.
TEST(ComposeUp, HealthWaits) {
  struct Case {
    const char* healthcheck;
    std::chrono::nanoseconds limit;
    std::chrono::nanoseconds pause;
  };
  const Case cases[] = {
      {"{test: [CMD, ok], interval: 5s, retries: 3}", 60s, 5s},
      {"{test: [CMD, ok], interval: 30s, retries: 5}", 150s, 5s},
      {"{test: [CMD, ok], interval: 10s, retries: 2, start_period: 50s, start_interval: 2s}", 70s, 2s},
      // No pause at all would probe back to back: a second at least.
      {"{test: [CMD, ok], interval: 0s, retries: 3}", 60s, 1s},
  };
  for (const auto& c : cases) {
    Project p = project_of(fmt::format("services:\n  db: {{image: 'docker:pg', healthcheck: {}}}\n", c.healthcheck));
    Recorder eng;
    clock::FakeClock clk;
    // A single false repeats without end, so the time limit alone can end the wait.
    eng.probes["shop-db"] = {false};
    StandIn sb(client::Client{}, "shop-db", &eng.log);
    // A starting value that holds no NotReady. If nothing is thrown, the check on nr below stops
    // the test instead of reading details that are not there.
    error::Error e = error::Error::invalid("none");
    try {
      wait_healthy(sb, "db", p.service("db"), [](std::string_view) {}, eng, clk);
      ADD_FAILURE() << "no error";
    } catch (const error::Error& err) {
      e = err;
    }
    // The typed error is taken out, so the test can compare its fields and not just its message;
    // it is null for any other kind of error.
    const auto* nr = e.get<error::NotReady>();
    ASSERT_NE(nr, nullptr) << e.message();
    EXPECT_EQ(nr->check, "healthcheck");
    EXPECT_EQ(nr->detail, "connection refused");
    EXPECT_GE(nr->waited, c.limit) << c.healthcheck;
    // The wait may overshoot by less than one pause, since the limit is checked between probes.
    EXPECT_LT(nr->waited, c.limit + c.pause) << c.healthcheck;
    const auto probes = static_cast<long>(std::count(eng.log.begin(), eng.log.end(), "probe shop-db fail"));
    // One probe at the start and one after each pause: 60s at 5s gives 13, 150s at 5s gives 31,
    // 70s at 2s gives 36, and 60s at 1s gives 61.
    EXPECT_EQ(probes, c.limit / c.pause + 1) << c.healthcheck;
  }
  // Intervals and retries at the ends of their ranges do not overflow.
  Project p = project_of("services:\n  db: {image: 'docker:pg', healthcheck: {test: [CMD, ok], interval: "
                         "1000000000h, retries: 4294967295}}\n");
  // The interval of 1000000000h is 3.6e21 nanoseconds, far above the 9.2e18 or so that 64 signed
  // bits hold, and the retries are the largest unsigned 32-bit number. A limit that wrapped round
  // could end the wait after the first failure.
  Recorder eng;
  clock::FakeClock clk;
  eng.probes["shop-db"] = {false, true};
  StandIn sb(client::Client{}, "shop-db", &eng.log);
  wait_healthy(sb, "db", p.service("db"), [](std::string_view) {}, eng, clk);
  // One failed and one passed probe: the wait went on after the failure and stopped at the
  // success.
  EXPECT_EQ(eng.log.size(), 2u);
  // Without a health check, or with it turned off, nothing is probed.
  for (const char* doc : {"services:\n  db: {image: 'docker:pg'}\n",
                          "services:\n  db: {image: 'docker:pg', healthcheck: {test: [NONE]}}\n"}) {
    // The probes would go to this second recorder, so what sb and eng logged before does not
    // disturb the check.
    Recorder quiet;
    wait_healthy(sb, "db", project_of(doc).service("db"), [](std::string_view) {}, quiet, clk);
    EXPECT_TRUE(quiet.log.empty());
  }
}

// The config of something this project created. Instances and volumes carry the same two keys, and
// both values must match for down to delete.
std::map<std::string, std::string> marks(const Project& p) {
  return {{std::string(kProjectKey), p.name}, {std::string(kDirKey), p.dir.string()}};
}

// Covers the ways a volume gets its name and pool: data becomes shop_data, cache keeps its
// explicit name shared-cache, and logs lands in pool fast because the mount in web says so. No
// service mounts spare or foreign, but a full down still considers them. The external ext is not
// the project's to delete.
const char* kVolumes = R"(
services:
  db:
    image: docker:pg
    volumes: ['data:/data', 'ext:/ext', 'cache:/cache']
  web:
    image: docker:nginx
    depends_on: [db]
    volumes: ['data:/srv', {type: volume, source: logs, target: /logs, pool: fast}]
  worker:
    image: docker:w
    depends_on: [db]
volumes:
  data: {}
  ext: {external: true}
  cache: {name: shared-cache}
  logs: {}
  spare: {}
  foreign: {}
)";

// One down meets each outcome: deleted, absent, owned by another checkout, unmarked, failing at
// the lookup and failing at the deletion. None of them stops the work on the rest.
TEST(ComposeDown, DeletesWhatThisProjectMadeAndKeepsTheRest) {
  OwnLocks locks;
  Project p = project_of(kVolumes);
  Recorder eng;
  eng.instances["shop-db"] = marks(p);
  // Another checkout of the project, still there.
  kyv_test::TempDir checkout;
  // The project name matches but the directory does not, and that directory exists, so the
  // instance counts as another checkout's and is kept.
  eng.instances["shop-web"] = {{std::string(kProjectKey), "shop"}, {std::string(kDirKey), checkout.path().string()}};
  // shop-worker does not exist.
  for (const char* v : {"default/shop_data", "fast/shop_logs", "default/shop_spare", "default/shared-cache"}) {
    // Keys have the form pool/name, as the recorder builds them in its lookups.
    eng.volumes[v] = marks(p);
  }
  // The volume exists but carries no marks, so it is kept without being counted as a failure.
  eng.volumes["default/shop_foreign"] = {};
  eng.lookup_errors.emplace("default/shop_spare", error::Error::invalid("incusd is busy"));
  eng.volumes.erase("default/shop_spare");
  // Here the lookup succeeds and the deletion itself is refused, so the attempt does show in the
  // log.
  eng.volume_errors.emplace("default/shared-cache", error::Error::invalid("volume shared-cache is in use by other"));
  Log lines;
  // Volumes asked to go that stay are a failure, named after every other
  // volume was tried.
  const auto report = [&](std::string_view l) { lines.emplace_back(l); };
  // The count of two is shared-cache and shop_spare. shop_foreign is not included, as the project
  // did not make it, nor is the instance shop-web, which was kept for its owner.
  EXPECT_EQ(message_of([&] { down(client::Client{}, p, {}, true, report, eng); }),
            "2 volumes not deleted: shared-cache (volume shared-cache is in use by other), shop_spare (incusd is "
            "busy)");
  // Instances go in reverse start order, so dependants leave before db. Volumes follow, sorted by
  // pool and then name, which puts shop_logs in fast after those in default. The external volume
  // gets no line.
  EXPECT_EQ(lines, (Log{
                       "shop-worker: not present",
                       fmt::format("shop-web: kept (instance shop-web belongs to project shop in {}, another "
                                   "checkout of this project (run `kyv down` there first))",
                                   checkout.path().string()),
                       "shop-db: deleted",
                       "volume shared-cache: kept (volume shared-cache is in use by other)",
                       "volume shop_data: deleted",
                       "volume shop_foreign: kept (not created by this project)",
                       "volume shop_spare: kept (incusd is busy)",
                       "volume shop_logs: deleted",
                   }));
  // Nothing was tried on shop_foreign or shop_spare: a volume whose marks are missing or could not
  // be read is not touched.
  EXPECT_EQ(eng.log, (Log{"remove shop-db force=true", "remove volume default/shared-cache",
                          "remove volume default/shop_data",
                          "remove volume fast/shop_logs"}));
}

// Up and down of one project take turns on the project's lock: one that
// finds it held says so and does nothing until it is free.
TEST(ComposeLock, UpAndDownOfOneProjectTakeTurns) {
  OwnLocks locks;
  Project p = project_of("services:\n  a: {image: 'docker:x'}\n");
  for (bool is_up : {true, false}) {
    Recorder eng;
    // Marked as the project's, or the down half of the loop would keep the instance and log
    // nothing.
    eng.instances["shop-a"] = marks(p);
    eng.existing = {"shop-a"};
    // Held by the test's own thread before the other one starts, so the other is sure to find it
    // taken.
    std::optional<lock::NameLock> held = lock::NameLock::acquire_compose("default", "shop", 0s, nullptr);
    // A promise can be set once; a second waiting line from one call would throw in the thread, so
    // the test also relies on the wait being announced a single time.
    std::promise<void> waiting;
    Log lines;
    std::thread other([&] {
      Progress progress = [&](std::string_view l) {
        // The promise is set before the line is stored, so the main thread must not read lines
        // until it has joined the other.
        if (l.starts_with("waiting for another kyv holding ")) waiting.set_value();
        lines.emplace_back(l);
      };
      if (is_up) {
        (void)up(client::Client{}, p, {}, {}, progress, eng);
      } else {
        down(client::Client{}, p, {}, false, progress, eng);
      }
    });
    // Returns once the other thread has said that it is waiting. It then stays blocked on the
    // lock, so the log can be read here without a race.
    waiting.get_future().wait();
    EXPECT_TRUE(eng.log.empty()) << is_up;
    // Frees the lock; without this the join below would wait for a thread that cannot go on.
    held.reset();
    other.join();
    EXPECT_EQ(eng.log, (is_up ? Log{"ensure shop-a", "push shop-a"} : Log{"remove shop-a force=true"}));
    // The lock file sits under the runtime directory, by incus project and then by compose
    // project, so projects of one name in two incus projects do not block each other.
    EXPECT_EQ(lines.front(), fmt::format("waiting for another kyv holding {}",
                                         (locks.run.path() / "kyv/default/compose/shop.lock").string()));
  }
}

// A down of named services leaves volumes alone even when asked to delete them, since services
// that stay up may share them.
TEST(ComposeDown, NamedServicesAndVolumesKept) {
  OwnLocks locks;
  Project p = project_of(kVolumes);
  Recorder eng;
  for (const char* i : {"shop-db", "shop-web", "shop-worker"}) eng.instances[i] = marks(p);
  eng.volumes["default/shop_data"] = marks(p);
  Log lines;
  // The names are given as web, db, and web goes first because it depends on db. shop-worker is
  // not named and stays, although it depends on db too.
  down(client::Client{}, p, {"web", "db"}, true, [&](std::string_view l) { lines.emplace_back(l); }, eng);
  EXPECT_EQ(lines, (Log{"shop-web: deleted", "shop-db: deleted",
                        "volumes kept: they are shared by the file; remove them with a full down"}));
  EXPECT_EQ(eng.log, (Log{"remove shop-web force=true", "remove shop-db force=true"}));
  lines.clear();
  eng.log.clear();
  down(client::Client{}, p, {}, false, [&](std::string_view l) { lines.emplace_back(l); }, eng);
  // The recorder still lists all three instances after the first down, so a full down logs three
  // removals and nothing else.
  EXPECT_EQ(eng.log.size(), 3u);  // no volume looked at without `volumes`
  // A declared volume in a pool that does not exist fails after the sandboxes.
  Project bad = project_of("services:\n  a: {image: 'docker:x'}\nvolumes:\n  v: {pool: nowhere}\n");
  Recorder e2;
  e2.instances["shop-a"] = marks(bad);
  // The pool is not among those in host_facts. The message is searched for the pool's name alone,
  // so its wording can change freely.
  EXPECT_NE(message_of([&] { down(client::Client{}, bad, {}, true, [](std::string_view) {}, e2); }).find("nowhere"),
            std::string::npos);
  // The instance was removed before the volume error came up, so a bad volume entry does not keep
  // the sandboxes running.
  EXPECT_EQ(e2.log, Log{"remove shop-a force=true"});
}

// Plan follows the same selection and order as up, with db pulled in by web, but takes no step
// beyond the engine's own plan calls.
TEST(ComposePlan, PlansTheSelectionWithoutActingOrReadingSecrets) {
  Shop shop;
  Recorder eng;
  auto plans = plan(client::Client{}, shop.project, {"web"}, true, eng);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].name, "shop-db");
  EXPECT_EQ(plans[1].name, "shop-web");
  EXPECT_EQ(eng.log, (Log{"plan shop-db prune=true", "plan shop-web prune=true"}));
  // The value could be resolved here, as TOKEN_VAR is set. Its absence shows that plan left the
  // secret out, so a plan also works where secrets are not available.
  EXPECT_EQ(eng.desired[1].config.count("environment.TOKEN"), 0u);
  // The hook belongs to a creation, and a plan creates nothing.
  EXPECT_FALSE(eng.desired[1].hook);
  // A second plan gives an equal result, so the first one left nothing behind in the project that
  // would alter it.
  EXPECT_EQ(plan(client::Client{}, shop.project, {"web"}, true, eng), plans);
}

}  // namespace
}  // namespace kyv_core::compose
