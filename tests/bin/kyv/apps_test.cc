// `kyv app` and `kyv project` in process: the grammar, the app_create
// arguments, the shared helpers, what the tables and the settings block
// print, and the deployment follower over scripted answers.
#include <gtest/gtest.h>

#include <fstream>

#include "kyv/apps.h"
#include "kyv/cli.h"
#include "support/errors.h"
#include "support/paths.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Feeds argument lists, small files and made-up daemon answers to the functions behind the
// commands, and compares the results. Most tests are tables of cases run by one loop, with the
// input added to the failure message. A command line goes through parse_create(), which leaves
// either an AppCreate or the parser's status and text in Parsed; create_args() then turns the
// AppCreate into the request. The printing tests pass in JSON with missing fields, wrong types and
// control characters, and check the text to the byte. The follower runs on a scripted call and a
// fake clock, so it needs neither a daemon nor real waiting.
struct Parsed {
  int status = 0;
  std::string text;
  std::optional<apps::AppCreate> create;
};

// Callers give just what follows "kyv app create". The callback answers each lookup by the parser
// with nothing, so values come from argv or from defaults.
Parsed parse_create(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"kyv", "app", "create"});
  Parsed p;
  try {
    auto m = args::parse(Cli::command(), argv, [](const std::string&) { return std::nullopt; });
    // Goes down two levels, from kyv to app to create, before the options can be read.
    p.create = apps::read_create(*m.sub_matches()->sub_matches());
  } catch (const args::ParseError& e) {
    // Only parser errors are turned into a result. Another exception passes through and fails the
    // test that called.
    p.status = e.exit_code();
    p.text = e.text;
  }
  return p;
}

// For cases where the exit status is enough. 0 means that the line parsed; no command is run.
int parse_status(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "kyv");
  try {
    args::parse(Cli::command(), argv, [](const std::string&) { return std::nullopt; });
  } catch (const args::ParseError& e) {
    return e.exit_code();
  }
  return 0;
}

// Each bad line breaks one rule, and `says` is a piece of the message that must name the option or
// value at fault. The whole message is not pinned, so its wording can change around that piece.
TEST(AppGrammar, RelationsAndRangesAreUsageErrors) {
  struct Bad {
    std::vector<std::string> argv;
    std::string says;
  } bad[] = {
      {{"web", "--project", "shop"}, "--git"},
      {{"web", "--project", "shop", "--image", "x", "--git", "g"}, "cannot be used with"},
      {{"web", "--project", "shop", "--image", "x", "--builder", "nixpacks"}, "--git"},
      {{"web", "--project", "shop", "--image", "x", "--ref", "main"}, "--git"},
      {{"web", "--project", "shop", "--image", "x", "--build-arg", "A=1"}, "--git"},
      {{"web", "--project", "shop", "--git", "g", "--token-secret", "t", "--ssh-key-secret", "k"}, "cannot be used with"},
      {{"web", "--project", "shop", "--image", "x", "--port", "65536"}, "65536"},
      {{"web", "--project", "shop", "--image", "x", "--replicas", "-1"}, "-1"},
      {{"web", "--image", "x"}, "--project"},
  };
  for (const auto& b : bad) {
    auto p = parse_create(b.argv);
    EXPECT_EQ(p.status, 2) << ::testing::PrintToString(b.argv);
    EXPECT_NE(p.text.find(b.says), std::string::npos) << p.text;
  }
  // Port 0 is in range, as the lower counterpart of the refused 65536.
  auto ok = parse_create({"web", "--project", "shop", "--image", "x", "--port", "0"});
  ASSERT_TRUE(ok.create) << ok.text;
  // The default builder is filled in for an image app too, although giving --builder with --image
  // is refused. The grammar therefore has to tell a default from a value the user typed.
  EXPECT_EQ(ok.create->builder, "railpack");
  EXPECT_EQ(ok.create->port, 0);

  EXPECT_EQ(parse_status({"app"}), 2);
  EXPECT_EQ(parse_status({"project"}), 2);
  EXPECT_EQ(parse_status({"app", "rollback", "web", "x"}), 2);
  // This number is 2^64, one more than an unsigned 64-bit integer can hold. It must be refused,
  // not wrapped round to 0.
  EXPECT_EQ(parse_status({"app", "deploy-log", "web", "18446744073709551616"}), 2);
  // remove and get are accepted here as command names; the end-to-end tests use rm and show as
  // well.
  EXPECT_EQ(parse_status({"app", "remove", "web"}), 0);
  EXPECT_EQ(parse_status({"app", "get", "web", "--json"}), 0);
  EXPECT_EQ(parse_status({"project", "env-add", "shop"}), 2);
}

// Options that were not given must leave no key in the request, so the comparison is on the whole
// object. The builder is the exception: a git app sends railpack and an empty args object even
// when no build option was typed, while an image app sends no build at all.
TEST(AppCreate, TheArgumentsHoldWhatWasGivenAndNothingMore) {
  kyv_test::TempDir dir;
  // Binary mode keeps the bytes as given, which matters because one of the two files differs from
  // the other by its last line feed.
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return (dir.path() / name).string();
  };
  const std::string unterminated = file("a.env", "DB=x");
  const std::string terminated = file("b.env", "DB=x\n");
  // Pairs split at the first "=", and the last value of a repeated key wins: A=1, B=x=y, A=2
  // becomes A "2" and B "x=y". Domains split at the first slash, which stays with the path:
  // c.example/x/y gives host c.example and path /x/y. "/z" gives an empty host. Text from
  // --env-from comes before the -e pairs, and a missing line feed is added between them, since
  // DB=x and A=1 would otherwise run together as DB=xA=1.
  struct Case {
    std::vector<std::string> argv;
    json want;
  } cases[] = {
      {{"web", "--project", "shop", "--image", "docker:nginx"},
       {{"name", "web"}, {"project", "shop"}, {"source", {{"image", "docker:nginx"}}}}},
      {{"api", "--project", "shop", "--git", "https://g/x.git", "--environment", "staging"},
       {{"name", "api"},
        {"project", "shop"},
        {"environment", "staging"},
        {"source", {{"git", {{"url", "https://g/x.git"}}}}},
        {"build", {{"builder", {{"type", "railpack"}}}, {"args", json::object()}}}}},
      {{"api", "--project", "p", "--git", "g", "--ref", "v1", "--subdir", "s", "--ssh-key-secret", "k", "--builder",
        "dockerfile", "--dockerfile", "D", "--build-arg", "A=1", "--build-arg", "B=x=y", "--build-arg", "A=2"},
       {{"name", "api"},
        {"project", "p"},
        {"source", {{"git", {{"url", "g"}, {"ref", "v1"}, {"subdir", "s"}, {"auth", {{"ssh_key_secret", "k"}}}}}}},
        {"build", {{"builder", {{"type", "dockerfile"}, {"path", "D"}}}, {"args", {{"A", "2"}, {"B", "x=y"}}}}}}},
      {{"web", "--project", "p", "--image", "i", "-e", "A=1", "--env", "B="},
       {{"name", "web"}, {"project", "p"}, {"source", {{"image", "i"}}}, {"env", "A=1\nB=\n"}}},
      {{"web", "--project", "p", "--image", "i", "--env-from", unterminated, "-e", "A=1"},
       {{"name", "web"}, {"project", "p"}, {"source", {{"image", "i"}}}, {"env", "DB=x\nA=1\n"}}},
      {{"web", "--project", "p", "--image", "i", "--env-from", terminated, "-e", "A=1"},
       {{"name", "web"}, {"project", "p"}, {"source", {{"image", "i"}}}, {"env", "DB=x\nA=1\n"}}},
      {{"web", "--project", "p", "--image", "i", "--env-from", unterminated},
       {{"name", "web"}, {"project", "p"}, {"source", {{"image", "i"}}}, {"env", "DB=x\n"}}},
      {{"web", "--project", "p", "--image", "i", "--domain", "a.example", "--domain", "b.example/", "--domain",
        "c.example/x/y", "--domain", "/z"},
       {{"name", "web"},
        {"project", "p"},
        {"source", {{"image", "i"}}},
        {"domains",
         {{{"host", "a.example"}},
          {{"host", "b.example"}, {"path", "/"}},
          {{"host", "c.example"}, {"path", "/x/y"}},
          {{"host", ""}, {"path", "/z"}}}}}},
      {{"web", "--project", "p", "--image", "i", "--port", "0", "--replicas", "3", "-p", "8080:80", "-v", "data:/d",
        "--command", "sh -c 'x'", "--cpus", "2"},
       {{"name", "web"},
        {"project", "p"},
        {"source", {{"image", "i"}}},
        {"port", 0},
        {"replicas", 3},
        {"ports", {"8080:80"}},
        {"volumes", {"data:/d"}},
        {"command", "sh -c 'x'"},
        {"resources", {{"cpus", "2"}}}}},
  };
  for (const auto& c : cases) {
    auto p = parse_create(c.argv);
    ASSERT_TRUE(p.create) << p.text;
    EXPECT_EQ(apps::create_args(*p.create), c.want) << ::testing::PrintToString(c.argv);
  }

  // These lines pass the grammar and fail later, when create_args() splits the pairs or reads the
  // file. That is why the loop first asserts that parsing worked, and then checks the message of
  // the exception.
  struct Refused {
    std::vector<std::string> argv;
    std::string message;
  } refused[] = {
      {{"a", "--project", "p", "--git", "g", "--build-arg", "A"}, "--build-arg \"A\": expected KEY=VALUE"},
      {{"a", "--project", "p", "--image", "i", "-e", "FOO"}, "--env \"FOO\": expected KEY=VALUE"},
      {{"a", "--project", "p", "--image", "i", "--env-from", (dir.path() / "none").string()},
       "cannot read " + (dir.path() / "none").string() + ": No such file or directory"},
      {{"a", "--project", "p", "--image", "i", "--env-from", "/dev/zero"},
       "/dev/zero: larger than 4 MiB, more than kyv serve takes in one request"},
  };
  for (const auto& r : refused) {
    auto p = parse_create(r.argv);
    ASSERT_TRUE(p.create) << p.text;
    EXPECT_EQ(kyv_test::message_of([&] { apps::create_args(*p.create); }), r.message);
  }
}

// Keys in the file are the base and flags replace them. The name on the command line also beats a
// name in the file, so a patch cannot be turned towards another app.
TEST(AppUpdate, TheFlagsWinOverThePatchFile) {
  kyv_test::TempDir dir;
  auto file = [&](const std::string& text) {
    // The counter gives each patch its own file. The table writes all its files before the loop
    // reads one, so a shared name would leave every case with the last text.
    static int n = 0;
    auto p = dir.path() / ("patch" + std::to_string(n++));
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  };
  // Trailing parameters default to unset and {} skips one in the middle, so a case names just the
  // flags it is about.
  auto upd = [](std::optional<std::string> f, std::optional<std::string> image = {},
                std::optional<std::string> ref = {}, std::optional<std::uint32_t> replicas = {},
                std::optional<std::uint16_t> port = {}, std::optional<std::string> memory = {}) {
    apps::AppUpdate u;
    u.name = "web";
    u.file = std::move(f);
    u.image = std::move(image);
    u.reference = std::move(ref);
    u.replicas = replicas;
    u.port = port;
    u.memory = std::move(memory);
    return u;
  };
  // Replacement works on top-level keys and does not merge inside them: the file has cpus 1 and
  // memory 1g, the flag says 2g, and the result is memory 2g with no cpus. Keys that no flag
  // touches, such as env, pass through. The files may be YAML or JSON.
  struct Case {
    apps::AppUpdate u;
    json want;
  } cases[] = {
      {upd({}), {{"name", "web"}}},
      {upd(file("replicas: 3\nname: other\nenv: \"A=1\"\n"), {}, {}, 5),
       {{"name", "web"}, {"replicas", 5}, {"env", "A=1"}}},
      {upd(file("{\"resources\": {\"cpus\": \"1\", \"memory\": \"1g\"}, \"port\": 1}"), {}, {}, {}, 80, "2g"),
       {{"name", "web"}, {"port", 80}, {"resources", {{"memory", "2g"}}}}},
      {upd({}, "docker:nginx"), {{"name", "web"}, {"source", {{"image", "docker:nginx"}}}}},
      {upd({}, {}, "v2"), {{"name", "web"}, {"source", {{"git", {{"ref", "v2"}}}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(apps::update_patch(c.u), c.want) << c.want.dump();
  // All three parse as YAML, but as a list, a string and a number, so there are no keys to send.
  for (const char* text : {"- a\n- b\n", "just text\n", "3\n"}) {
    auto u = upd(file(text));
    EXPECT_EQ(kyv_test::message_of([&] { apps::update_patch(u); }), "the patch must be a mapping") << text;
  }
  auto broken = upd(file("a: [1\n"));
  // Only the prefix is checked, because what follows is the parser's own account of the unclosed
  // bracket.
  EXPECT_EQ(kyv_test::message_of([&] { apps::update_patch(broken); }).rfind("the patch: ", 0), 0u);
  // An image and a git ref belong to different kinds of source, so one update cannot set both.
  EXPECT_EQ(parse_status({"app", "update", "web", "--image", "x", "--ref", "main"}), 2);
}

TEST(AppHelpers, SplitsResourcesAndWarnings) {
  EXPECT_EQ(apps::kv("A=b=c", "--env"), std::make_pair(std::string("A"), std::string("b=c")));
  // An empty key is let through by the split itself.
  EXPECT_EQ(apps::kv("=x", "--env"), std::make_pair(std::string(""), std::string("x")));
  EXPECT_EQ(apps::kv("A=", "--env"), std::make_pair(std::string("A"), std::string("")));
  // The last A is empty and still wins over 1 and 2, so A stays in the map with an empty value
  // instead of being dropped.
  EXPECT_EQ(apps::build_args_map({"A=1", "A=2", "A=", "=x"}, "--build-arg"), json({{"A", ""}, {"", "x"}}));
  // Neither flag gives no value at all, not an empty object, so a caller can leave the key out of
  // the request.
  EXPECT_EQ(apps::resources_arg(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(apps::resources_arg(std::nullopt, "512m"), json({{"memory", "512m"}}));
  EXPECT_EQ(apps::resources_arg("2", "1g"), json({{"cpus", "2"}, {"memory", "1g"}}));

  // Each line of a warning gets its own prefix, an empty one in the middle included, while a
  // closing line break adds no extra line. An empty warning, one that is not a string, and an
  // answer that is not an object all print nothing. Escape and bell characters become U+FFFD, so
  // text from a daemon's answer cannot steer the terminal.
  struct W {
    json answer;
    std::string text;
  } warnings[] = {
      {{{"warning", "a\n\nb"}}, "warning: a\nwarning: \nwarning: b\n"},
      {{{"warning", "a\r\n"}}, "warning: a\n"},
      {{{"warning", ""}}, ""},
      {{{"warning", {"a"}}}, ""},
      {"warning", ""},
      {{{"warning", "\x1b]52;c;x\x07"}}, "warning: \xef\xbf\xbd]52;c;x\xef\xbf\xbd\n"},
  };
  for (const auto& w : warnings) EXPECT_EQ(apps::warning_text(w.answer), w.text) << w.answer.dump();
}

// An incomplete or odd answer must still print and not throw. Text that is missing leaves its
// label with a blank, and missing counts show "-". The port, status and env lines are dropped
// altogether when there is nothing to show, which includes a port of -1 and an empty env. The
// state is followed by a message only if there is one, and the env lines lose their carriage
// returns and gain an indent of two spaces.
TEST(AppText, PrintsTheSettingsBlockLeniently) {
  struct Case {
    json app;
    std::string text;
  } cases[] = {
      {{{"name", "web"},
        {"project", "shop"},
        {"environment", "production"},
        {"service_name", "web"},
        {"source", {{"image", "registry:web:1"}}},
        {"replicas", 2},
        {"port", 8080},
        {"current_deployment", 3},
        {"status", {{"state", "failing"}, {"message", "image gone"}}},
        {"webhook", "/hooks/apps/x"},
        {"env", "A=1\r\nB=2\n"}},
       "name:        web\n"
       "project:     shop / production\n"
       "service:     web\n"
       "source:      image registry:web:1\n"
       "replicas:    2\n"
       "port:        8080\n"
       "deployment:  3\n"
       "status:      failing: image gone\n"
       "webhook:     /hooks/apps/x\n"
       "env:\n"
       "  A=1\n"
       "  B=2\n"},
      {{{"name", "api"}, {"source", {{"git", {{"url", "https://g/x"}}}}}, {"port", -1}, {"status", {{"state", "ok"}}}},
       "name:        api\n"
       "project:      / \n"
       "service:     \n"
       "source:      git https://g/x @ \n"
       "replicas:    -\n"
       "deployment:  -\n"
       "status:      ok\n"
       "webhook:     \n"},
      {"junk",
       "name:        \nproject:      / \nservice:     \nsource:      \nreplicas:    -\ndeployment:  -\nwebhook:     \n"},
      {{{"name", "w\x1b[2J"}, {"env", ""}},
       "name:        w\xef\xbf\xbd[2J\nproject:      / \nservice:     \nsource:      \nreplicas:    -\ndeployment:  "
       "-\nwebhook:     \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(apps::app_text(c.app), c.text) << c.app.dump();
}

TEST(AppText, TablesMarkTheCurrentDeploymentAndCleanOutsidersText) {
  // The second row lacks trigger, image and author; the third has no id and a number for its
  // status.
  json deployments = {{"current", 12},
                      {"deployments",
                       {{{"id", 12},
                         {"status", "done"},
                         {"trigger", "webhook"},
                         {"commit", {{"sha", "0123456789abcdef"}, {"message", "fix login"}}},
                         {"image", "registry:web@sha256:1"},
                         {"by", "ann"}},
                        {{"id", 11}, {"status", "failed"}, {"commit", {{"sha", "0123456789abcdef"}}}},
                        {{"status", 3}, {"by", "\x1b]0;pwned\x07"}}}}};
  // The star goes on the row whose id equals `current`, here 12. The commit is cut to its first 8
  // characters, 0123456789abcdef to 01234567, with the message after it. A missing id prints as
  // null and a status that is not text as blank. Spaces at the end of a row are trimmed, as the
  // row for 11 shows.
  EXPECT_EQ(apps::deployments_text(deployments),
            "ID    STATUS  TRIGGER  COMMIT              IMAGE                  BY\n"
            "12*   done    webhook  01234567 fix login  registry:web@sha256:1  ann\n"
            "11    failed           01234567\n"
            "null                                                              \xef\xbf\xbd]0;pwned\xef\xbf\xbd\n");

  json list = {{"apps",
                {{{"name", "web"}, {"project", "shop"}, {"environment", "production"}, {"source", {{"image", "i:1"}}},
                  {"replicas", 2}, {"current_deployment", 4}},
                 {{"name", "api"}, {"source", {{"git", {{"url", "https://g/x"}, {"ref", "main"}}}}}, {"replicas", 1}},
                 {{"name", "db"}, {"source", {{"database", "postgres"}}}}}}};
  // SOURCE shows the image or the git address, without the ref. Another kind of source, such as
  // the database, leaves the cell blank, while missing numbers show "-".
  EXPECT_EQ(apps::apps_text(list),
            "NAME  PROJECT  ENVIRONMENT  SOURCE       REPLICAS  DEPLOYMENT\n"
            "web   shop     production   i:1          2         4\n"
            "api                         https://g/x  1         -\n"
            "db                                       -         -\n");
  EXPECT_EQ(apps::apps_text(json::object()), "NAME  PROJECT  ENVIRONMENT  SOURCE  REPLICAS  DEPLOYMENT\n");

  // Each environment makes one row, so the project whose environments are not a list makes none.
  // The 3 among the apps is passed over and the names on either side are joined by a comma.
  json projects = {{"projects",
                    {{{"name", "shop"},
                      {"environments",
                       {{{"name", "production"}, {"stack", "shop-production"}, {"apps", {"web", 3, "api"}}},
                        {{"name", "staging"}, {"stack", "shop-staging"}, {"apps", json::array()}}}}},
                     {{"name", "empty"}, {"environments", "x"}}}}};
  EXPECT_EQ(apps::projects_text(projects),
            "PROJECT  ENVIRONMENT  STACK            APPS\n"
            "shop     production   shop-production  web,api\n"
            "shop     staging      shop-staging\n");
}

TEST(AppText, ReplicaOutputTopAndEvents) {
  // The output of a single replica is printed bare; with several, each line is marked with the
  // replica's number from `replicas`. A number that is missing or negative counts as 0, and output
  // that is not text, like that of web-9, is left out. Carriage returns go, empty lines stay, and
  // a last line without a line feed gets one.
  struct Logs {
    json answer;
    std::string text;
  } logs[] = {
      {{{"logs", {{"web-1", "a\r\nb\n"}}}}, "a\nb\n"},
      {{{"logs", {{"web-1", "a\n\nb"}}}}, "a\n\nb\n"},
      {{{"logs", {{"web-2", "x\n"}, {"web-1", "a\nb\n"}, {"web-9", 4}}}, {"replicas", {{"web-1", 1}, {"web-2", 2}}}},
       "[1] a\n[1] b\n[2] x\n"},
      {{{"logs", {{"b", "y"}, {"a", "x"}}}, {"replicas", {{"a", -1}}}}, "[0] x\n[0] y\n"},
      {{{"logs", json::object()}}, ""},
      {"junk", ""},
  };
  for (const auto& l : logs) EXPECT_EQ(apps::logs_text(l.answer), l.text) << l.answer.dump();

  // 3145728 bytes are 3 x 1024 x 1024, printed as 3Mi. CPU figures get one decimal, so both 3 and
  // 3.04 print as 3.0%. Where the second replica has no figures the cells show "-", and its
  // missing texts are blank.
  json top = {{"replicas",
               {{{"replica", 1}, {"instance", "web-1"}, {"status", "Running"}, {"health", "healthy"}, {"cpu_pct", 3},
                 {"mem_bytes", 3145728}},
                {{"replica", 2}, {"instance", "web-2"}}}},
              {"total", {{"replicas", 2}, {"cpu_pct", 3.04}, {"mem_bytes", 3145728}}}};
  EXPECT_EQ(apps::top_text(top),
            "REPLICA  INSTANCE  STATUS   HEALTH   CPU   MEMORY\n"
            "1        web-1     Running  healthy  3.0%  3Mi\n"
            "2        web-2                       -     -\n"
            "total: 2 replica(s), 3.0% CPU, 3Mi memory\n");
  // An empty answer still prints the heading and the total line, so neither may depend on there
  // being a replica.
  EXPECT_EQ(apps::top_text(json::object()),
            "REPLICA  INSTANCE  STATUS  HEALTH  CPU  MEMORY\ntotal: null replica(s), - CPU, - memory\n");

  // Whole days in milliseconds, so the sum is a midnight in UTC and what is added to it is the
  // time of day.
  const std::uint64_t day = 86'400'000ull * 20'000;
  json events = {{"events",
                  {{{"at", day + (22 * 3600 + 13 * 60 + 20) * 1000ull + 123}, {"level", "info"}, {"message", "deployed"}},
                   {{"at", -5}, {"level", "warning"}, {"message", "slow\x1b[2J"}},
                   {{"level", 3}}}}};
  // The first event is 80,000 seconds into the day, which is 22:13:20; the extra 123 ms are
  // dropped. A negative or missing time prints as 00:00:00. Unlike the tables, rows here keep
  // their trailing spaces, and "info" is padded to 5 characters, not to the length of "warning".
  EXPECT_EQ(apps::events_text(events),
            "22:13:20  info   deployed\n"
            "00:00:00  warning  slow\xef\xbf\xbd[2J\n"
            "00:00:00         \n");
}

TEST(DeploymentFollower, PollsOnceASecondUntilTheDeploymentEnds) {
  // answers are handed out one per poll, and offsets are the byte positions the follower must ask
  // for. In the second case the first answer moves it to 2. The next two have no usable offset, so
  // it asks from 2 again and loses or repeats nothing; the requests are 0, 2, 2, 2. Only "done"
  // gives status 0: failed, superseded and a missing status all give 1.
  struct Case {
    std::string name;
    std::vector<json> answers;
    int status;
    std::vector<std::uint64_t> offsets;
    std::string out, err;
  } cases[] = {
      {"already finished",
       {{{"log", "one\ntwo"}, {"offset", 7}, {"finished", true}, {"status", "done"}}},
       0,
       {0},
       "one\ntwo",
       "deployment 5: done\n"},
      {"a missing offset asks again from the same byte",
       {{{"log", "a\n"}, {"offset", 2}, {"finished", false}},
        {{"log", 7}},
        "junk",
        {{"log", "b\n"}, {"offset", 4}, {"finished", true}, {"status", "failed"}}},
       1,
       {0, 2, 2, 2},
       "a\nb\n",
       "deployment 5: failed\n"},
      {"superseded", {{{"finished", true}, {"status", "superseded"}}}, 1, {0}, "", "deployment 5: superseded\n"},
      {"no status", {{{"finished", true}}}, 1, {0}, "", "deployment 5: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The follower waits on this clock, so the one-second pauses take no real time.
    kyv_core::clock::FakeClock clock;
    std::vector<json> calls;
    auto start = clock.now();
    auto call = [&](const std::string& tool, const json& a, Duration) -> json {
      EXPECT_EQ(tool, "app_deployment_log");
      // One poll a second, the first at once.
      EXPECT_EQ(clock.now() - start, std::chrono::seconds(calls.size()));
      calls.push_back(a);
      // A follower that does not stop at `finished` ends here with an exception instead of polling
      // for ever.
      if (calls.size() > c.answers.size()) throw kyv_core::error::Error::invalid("script ran out");
      return c.answers[calls.size() - 1];
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The log goes to standard output exactly as received, with no line feed added after "two",
    // and the closing line goes to standard error.
    int status = apps::follow(std::string("acme"), "web", 5, call, clock);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(status, c.status);
    // Must be fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(calls.size(), c.offsets.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Comparing the whole object also shows that nothing else is sent, and that the organisation
      // goes along with every poll.
      EXPECT_EQ(calls[i], json({{"name", "web"}, {"deployment", 5}, {"offset", c.offsets[i]}, {"org", "acme"}}));
    }
  }
}

TEST(AppHelpers, ReadTextTakesStandardInputForADash) {
  kyv_test::TempDir dir;
  const fs::path in = dir.path() / "in";
  std::ofstream(in) << "A=1\n";
  // "-" and "-/" are standard input; "./-" is a file of that name.
  for (const char* dash : {"-", "-/"}) {
    // Reopened on each pass, since the first read has already taken standard input to its end.
    FILE* saved = std::freopen(in.c_str(), "r", stdin);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(apps::read_text(std::string(dash)), "A=1\n") << dash;
  }
  // This relies on the working directory having no file called "-". The match stops after the
  // path, so the system's wording of the reason is left open.
  EXPECT_NE(kyv_test::message_of([] { apps::read_text(std::string("./-")); }).find("cannot read ./-"),
            std::string::npos);
}

}  // namespace
}  // namespace kyv
