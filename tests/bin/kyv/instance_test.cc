// The kubectl-like instance view: its cells, the detail view over answers
// of every shape, the restart report, and the arguments each subcommand
// sends to its tool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kyv/cli.h"
#include "kyv/instance.h"
#include "kyv/kube.h"

namespace kyv::kube {
namespace {

using nlohmann::json;

// Each table pairs a raw answer value with the text its cell must show, so the inputs sit on both
// sides of every unit change. Values of the wrong JSON type give "-" and do not throw.
TEST(InstanceCells, AgeMemoryAndCpu) {
  struct Case {
    json value;
    const char* age;
  };
  // Ages are cut down to whole units, never rounded: 3599 s is 59 full minutes and gives "59m",
  // and 86399 s gives "23h". Only integers count, so 1.5 and the string "60" become "-", as does
  // an unsigned value too large for a signed 64-bit count.
  const Case ages[] = {{59, "59s"}, {60, "1m"},       {3599, "59m"}, {3600, "1h"}, {86399, "23h"},
                       {86400, "1d"}, {-5, "-5s"},   {0, "0s"},     {1.5, "-"},   {"60", "-"},
                       {nullptr, "-"}, {json(UINT64_MAX), "-"}};
  for (const auto& c : ages) EXPECT_EQ(age(c.value), c.age) << c.value.dump();
  struct Mem {
    json value;
    const char* text;
  };
  // Ki and Mi are whole numbers rounded down, so 1023 bytes show as "0Ki". From 1073741824 bytes
  // on there is one decimal: 1610612736 / 1073741824 = 1.5. A negative count or a float gives "-".
  const Mem mems[] = {{1023, "0Ki"}, {1024, "1Ki"}, {1048576, "1Mi"}, {1073741824, "1.0Gi"},
                      {1610612736, "1.5Gi"}, {-1, "-"}, {1.0, "-"}, {"1", "-"}};
  for (const auto& c : mems) EXPECT_EQ(mem(c.value), c.text) << c.value.dump();
  // Unlike age and memory, the CPU cell takes integers and floats alike, always with one decimal.
  EXPECT_EQ(cpu(0), "0.0%");
  EXPECT_EQ(cpu(153.24), "153.2%");
  EXPECT_EQ(cpu("5"), "-");
}

TEST(InstanceList, CellsFallBackPerField) {
  // The four rows are one complete instance, a stack replica with an unusable slot, a row with a
  // stack but no service, and a name carrying an escape byte and a newline. The first has both an
  // app and a stack/service, which shows that the app wins as owner.
  json answer = {{"instances",
                  {{{"name", "web-1"},
                    {"kind", "app"},
                    {"app", "web"},
                    {"stack", "s"},
                    {"service", "svc"},
                    {"slot", 0},
                    {"status", "Running"},
                    {"health", "healthy"},
                    {"in_rotation", true},
                    {"ip", "10.0.0.2"},
                    {"restarts", 2},
                    {"age_s", 3600},
                    {"cpu_pct", 1.26},
                    {"mem_bytes", 1048576}},
                   {{"name", "s-svc-1"}, {"stack", "s"}, {"service", "svc"}, {"slot", -1}, {"in_rotation", false}},
                   {{"name", "lone"}, {"stack", "s"}, {"slot", 1.5}, {"restarts", "x"}},
                   {{"name", "evil\x1b[2Jname\nFORGED"}}}}};
  // Missing text fields stay blank while missing or mistyped numbers give "-", and rotation tells
  // false ("no") from absent ("-"). Control bytes become U+FFFD, so a name cannot break its row in
  // two. Widths count characters, not bytes: the last name is 19 characters, so the next column
  // starts at 21. The literal is split before FORGED because F would otherwise be read as part of
  // the hex escape.
  EXPECT_EQ(list_text(answer),
            "NAME                 KIND  OWNER  SLOT  STATUS   HEALTH   ROTATION  IP        RESTARTS  AGE  CPU   MEMORY\n"
            "web-1                app   web    0     Running  healthy  yes       10.0.0.2  2         1h   1.3%  1Mi\n"
            "s-svc-1                    s/svc  -                       no        -         -         -    -     -\n"
            "lone                       -      -                       -         -         -         -    -     -\n"
            "evil\xEF\xBF\xBD[2Jname\xEF\xBF\xBD"
            "FORGED        -      -                       -         -         -         -    -     -\n");
  // With no rows the columns shrink to the width of their headings.
  EXPECT_EQ(list_text(json::object()),
            "NAME  KIND  OWNER  SLOT  STATUS  HEALTH  ROTATION  IP  RESTARTS  AGE  CPU  MEMORY\n");
  // An instances field that is not an array counts as no instances.
  EXPECT_EQ(list_text({{"instances", "nope"}}), list_text(json::object()));
}

TEST(InstanceDescribe, FullStackReplica) {
  // Several values have an unexpected shape on purpose: a numeric limit, a number among the
  // environment names, domains without url or host, a volume given as a plain string, and history
  // entries lacking a time, kind or message.
  json d = {{"name", "shop-web-1"},
            {"kind", "stack"},
            {"stack", "shop"},
            {"service", "web"},
            {"slot", 1},
            {"revision", "r7"},
            {"status", "Running"},
            {"health", "healthy"},
            {"in_rotation", true},
            {"restarts", 0},
            {"ip", "10.1.0.5"},
            {"image", "base"},
            {"age_s", 120},
            {"cpu_pct", 2},
            {"mem_bytes", 2048},
            {"config_limits", {{"limits.memory", "1GiB"}, {"limits.cpu", "2"}, {"odd", 3}}},
            {"env_names", {"PORT", 5}},
            {"managed_files", json::array()},
            {"domains",
             {{{"url", "https://shop.example"}, {"host", "shop.example"}, {"state", "ok"}, {"routed_to_this", true}},
              {{"host", "h.example"}},
              json::object()}},
            {"volumes", {"data", {{"name", "v"}}}},
            {"devices", {{{"type", "disk"}}}},
            {"last_probe", "ok in 3ms"},
            {"history",
             {{{"time", 3723000}, {"kind", "created"}, {"message", "made"}},
              {{"kind", "probe"}, {"message", "line\nforged\x1b[31m"}},
              {{"time", 86400000 + 1000}}}}};
  // Limits print in key order, because a json object keeps its keys sorted, and one that is not a
  // string prints empty after "=". A domain shows its url, else its host, else nothing. History
  // times are milliseconds shown as time of day: 3723000 ms is 3723 s, or 01:02:03, while 86401000
  // ms passes midnight and wraps to 00:00:01. An entry without a time shows 00:00:00.
  EXPECT_EQ(describe_text(d),
            "Name:           shop-web-1\n"
            "Kind:           stack\n"
            "Stack/Service:  shop/web\n"
            "Slot:           1\n"
            "Revision:       r7\n"
            "Status:         Running\n"
            "Health:         healthy (in rotation: true, restarts: 0)\n"
            "IP:             10.1.0.5\n"
            "Image:          base\n"
            "Age:            2m\n"
            "CPU / memory:   2.0% / 2Ki\n"
            "Limits:         limits.cpu=2 limits.memory=1GiB odd=\n"
            "Environment:    PORT, 5\n"
            "Domain:         https://shop.example (ok, routed to this: true)\n"
            "Domain:         h.example (, routed to this: null)\n"
            "Domain:          (, routed to this: null)\n"
            "Volume:         \"data\"\n"
            "Volume:         {\"name\":\"v\"}\n"
            "Device:         {\"type\":\"disk\"}\n"
            "Last probe:     ok in 3ms\n"
            "History:\n"
            "  01:02:03  created                made\n"
            "  00:00:00  probe                  line\xEF\xBF\xBD" "forged\xEF\xBF\xBD[31m\n"
            "  00:00:01                         \n");
}

TEST(InstanceDescribe, AppAndBareInstances) {
  json app = {{"name", "web-1"}, {"app", "web"}, {"project", "shop"}, {"history", json::array()}};
  std::string text = describe_text(app);
  // An app instance names its project and environment in one line, with "-" for the part the
  // answer lacks.
  EXPECT_NE(text.find("App:            web (project shop, environment -)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Stack/Service"), std::string::npos);
  EXPECT_EQ(text.find("Slot:"), std::string::npos);
  // The History heading is printed even when no entries follow, so it ends the text.
  EXPECT_TRUE(text.ends_with("History:\n")) << text;
  std::string bare = describe_text(json::object());
  // These lines appear for any answer, even an empty object. Revision, limits, domains and the
  // other optional lines are dropped when their field is absent.
  EXPECT_EQ(bare,
            "Name:           -\nKind:           -\nStatus:         -\n"
            "Health:         - (in rotation: null, restarts: null)\nIP:             -\nImage:          -\n"
            "Age:            -\nCPU / memory:   - / -\nHistory:\n");
  // An empty probe text and empty lists print no line.
  EXPECT_EQ(describe_text({{"last_probe", ""}, {"env_names", json::array()}, {"config_limits", json::object()}}),
            bare);
}

TEST(InstanceRestart, ReplacedOrRestarted) {
  // The "deleted" field selects the wording: with it a controller makes a new instance, without it
  // the same one was restarted in place.
  EXPECT_EQ(restart_text({{"deleted", "web-1"}, {"replacement", {{"name", "web-4"}, {"health", "healthy"}}}}, "web-1"),
            "deleted web-1; the controller replaces it\nreplacement web-4 is healthy\n");
  // A replacement without a health keeps its line, with nothing after "is".
  EXPECT_EQ(restart_text({{"deleted", "web-1"}, {"replacement", {{"name", "web-4"}}}}, "web-1"),
            "deleted web-1; the controller replaces it\nreplacement web-4 is \n");
  EXPECT_EQ(restart_text({{"deleted", "web-1"}}, "web-1"), "deleted web-1; the controller replaces it\n");
  // The answer holds no name here, so the text takes it from the second argument.
  EXPECT_EQ(restart_text({{"restarted", true}}, "box"), "restarted box\n");
  EXPECT_EQ(restart_text(json(nullptr), "box"), "restarted box\n");
}

// What each subcommand sends: its filters, the org, the wait flag.
TEST(InstanceCommand, ToolArguments) {
  struct Case {
    std::vector<std::string> argv;
    const char* tool;
    json args;
  };
  // Filters that were not given are left out of the arguments, not sent as null, whereas restart
  // sends "wait" even when it is false. The aliases list, ps and describe reach the same tools as
  // ls and get. --json only changes the output, so it is not sent.
  const Case cases[] = {
      {{"ls"}, "instance_list", json::object()},
      {{"ls", "--kind", "sandbox", "--app", "web", "--status", "Running"},
       "instance_list",
       {{"kind", "sandbox"}, {"app", "web"}, {"status", "Running"}}},
      {{"--org", "acme", "list", "--stack", "s", "--service", "api"},
       "instance_list",
       {{"stack", "s"}, {"service", "api"}, {"org", "acme"}}},
      {{"ps", "--json"}, "instance_list", json::object()},
      {{"get", "web-1"}, "instance_get", {{"name", "web-1"}}},
      {{"describe", "web-1", "--json"}, "instance_get", {{"name", "web-1"}}},
      {{"restart", "web-1"}, "instance_restart", {{"name", "web-1"}, {"wait", false}}},
      {{"restart", "--wait", "web-1", "--org", "acme"},
       "instance_restart",
       {{"name", "web-1"}, {"wait", true}, {"org", "acme"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"kyv", "instance"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    auto m = args::parse(Cli::command(), argv, none);
    Ctx ctx = Ctx::from(read_global(m));
    std::string tool;
    json sent;
    // Both captures must be taken back before the next round, since gtest allows one capture per
    // stream at a time.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The callback stands in for the tool call: it records the tool and arguments and answers with
    // an empty object, which every subcommand must accept with status 0.
    int status = instance(ctx, *m.sub_matches(), [&](const std::string& t, const json& a, Duration) {
      tool = t;
      sent = a;
      return json::object();
    });
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tool, c.tool) << c.argv[0];
    EXPECT_EQ(sent, c.args) << c.argv[0];
    if (c.argv[0] == "ps") {
      // The empty answer has no instances field, and --json prints that as null.
      EXPECT_EQ(out, "null\n");
    }
  }
}

TEST(InstanceCommand, GrammarRefusals) {
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  // Refused here are a missing subcommand, a missing instance name, an unknown short flag, an exec
  // without a command, an exec whose command is not set off by "--", and an unknown subcommand.
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {"kyv", "instance"},
           {"kyv", "instance", "get"},
           {"kyv", "instance", "restart"},
           {"kyv", "instance", "ls", "-k", "app"},
           {"kyv", "instance", "exec", "web-1"},
           {"kyv", "instance", "exec", "web-1", "ls"},
           {"kyv", "instance", "top"}}) {
    try {
      args::parse(Cli::command(), argv, none);
      // Reaching this line means the parser accepted the arguments.
      ADD_FAILURE() << argv.back();
    } catch (const args::ParseError& e) {
      EXPECT_EQ(e.exit_code(), 2) << argv.back();
    }
  }
  // After "--" everything belongs to the command, so -l is passed on and not parsed as a flag of
  // kyv. The -u before it is still an option of exec.
  auto m = args::parse(Cli::command(), {"kyv", "instance", "exec", "web-1", "-u", "app", "--", "ls", "-l"}, none);
  auto a = read_exec_args(*m.sub_matches()->sub_matches());
  EXPECT_EQ(a.argv, (std::vector<std::string>{"ls", "-l"}));
  EXPECT_EQ(a.user, "app");
  // The aliases work and stay out of the help.
  std::string help = args::render_help(Cli::command(), {"kyv", "instance"}, false, none);
  // The newline and two spaces match only the start of a help row, so the same word inside a
  // description does no harm.
  for (const char* alias : {"\n  describe", "\n  list", "\n  ps"}) {
    EXPECT_EQ(help.find(alias), std::string::npos) << help;
  }
}

}  // namespace
}  // namespace kyv::kube
