// The grammars of `kyv build` and `kyv registry`, their records, the build
// arguments, the build follower over scripted answers, and what `registry
// ls`, `gc` and `setup` print.
#include <gtest/gtest.h>

#include <fstream>

#include "kyv/cli.h"
#include "kyv/registry.h"
#include "support/errors.h"
#include "support/paths.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Parsed {
  int status = 0;
  std::string text;
  std::optional<registry::BuildArgs> build;
  std::optional<registry::RegistryCmd> reg;
};

Parsed parse(std::vector<std::string> argv, const std::optional<std::string>& state_env = std::nullopt) {
  argv.insert(argv.begin(), "kyv");
  Parsed p;
  try {
    auto m = args::parse(Cli::command(), argv, [&](const std::string& n) -> std::optional<std::string> {
      if (n == "KYV_SERVE_STATE_DIR") return state_env;
      return std::nullopt;
    });
    if (*m.sub_name() == "build") {
      p.build = registry::read_build(*m.sub_matches());
    } else {
      p.reg = registry::read_registry(*m.sub_matches());
    }
  } catch (const args::ParseError& e) {
    p.status = e.exit_code();
    p.text = e.text;
  }
  return p;
}

TEST(RegistryGrammar, UsageErrorsEndWithStatusTwo) {
  struct Bad {
    std::vector<std::string> argv;
    std::string says;
  } bad[] = {
      {{"registry"}, "The local OCI registry builds push to"},
      {{"registry", "frobnicate"}, "frobnicate"},
      {{"registry", "setup", "--port", "65536"}, "65536"},
      {{"registry", "setup", "--port", "-1"}, "-1"},
      {{"registry", "gc", "--keep", "x"}, "invalid digit"},
      {{"registry", "gc", "--keep", "-3"}, "-3"},
      {{"registry", "ls", "--all"}, "--all"},
      {{"build", "--app", "web"}, "required"},
      {{"build", "."}, "--app"},
      {{"build", ".", "--app"}, "--app"},
      {{"build", "", "--app", "web"}, "empty"},
  };
  for (const auto& b : bad) {
    auto p = parse(b.argv);
    EXPECT_EQ(p.status, 2) << ::testing::PrintToString(b.argv);
    EXPECT_NE(p.text.find(b.says), std::string::npos) << p.text;
  }
}

TEST(RegistryGrammar, ReadsEachCommandIntoItsRecord) {
  auto bare = parse({"build", ".", "--app", "web"});
  ASSERT_TRUE(bare.build) << bare.text;
  EXPECT_EQ(bare.build->dir, ".");
  EXPECT_EQ(bare.build->app, "web");
  for (const auto* o : {&bare.build->builder, &bare.build->dockerfile, &bare.build->target, &bare.build->tag,
                        &bare.build->subdir, &bare.build->timeout}) {
    EXPECT_FALSE(*o);
  }
  EXPECT_TRUE(bare.build->args.empty());
  EXPECT_FALSE(bare.build->untrusted);
  EXPECT_FALSE(bare.build->detach);

  auto full = parse({"build", "src", "--app", "api", "--builder", "dockerfile", "--dockerfile", "D", "--target", "t",
                     "--arg", "A=1", "--arg", "A=2", "--tag", "v1", "--subdir", "s", "--untrusted", "--timeout", "1h",
                     "-d"});
  ASSERT_TRUE(full.build) << full.text;
  EXPECT_EQ(full.build->args, (std::vector<std::string>{"A=1", "A=2"}));
  EXPECT_EQ(full.build->builder, "dockerfile");
  EXPECT_EQ(full.build->dockerfile, "D");
  EXPECT_EQ(full.build->target, "t");
  EXPECT_EQ(full.build->tag, "v1");
  EXPECT_EQ(full.build->subdir, "s");
  EXPECT_EQ(full.build->timeout, "1h");
  EXPECT_TRUE(full.build->untrusted);
  EXPECT_TRUE(full.build->detach);

  struct SetupCase {
    std::vector<std::string> argv;
    std::optional<std::string> env;
    std::uint16_t port;
    bool renew;
    std::optional<std::string> state_dir;
  } setups[] = {
      {{"registry", "setup"}, std::nullopt, 5480, false, std::nullopt},
      {{"registry", "setup", "--port", "0", "--renew"}, std::nullopt, 0, true, std::nullopt},
      {{"registry", "setup", "--port", "65535"}, "/state", 65535, false, "/state"},
      {{"registry", "setup", "--state-dir", "/mine"}, "/state", 5480, false, "/mine"},
  };
  for (const auto& c : setups) {
    auto p = parse(c.argv, c.env);
    ASSERT_TRUE(p.reg) << p.text;
    const auto& s = std::get<registry::Setup>(*p.reg);
    EXPECT_EQ(s.port, c.port) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(s.renew, c.renew);
    EXPECT_EQ(s.state_dir, c.state_dir);
  }
  auto ls = parse({"registry", "ls", "--json"});
  EXPECT_TRUE(std::get<registry::Ls>(*ls.reg).json);
  auto gc = parse({"registry", "gc"});
  EXPECT_EQ(std::get<registry::Gc>(*gc.reg).keep, 10u);
  EXPECT_FALSE(std::get<registry::Gc>(*gc.reg).dry_run);
  auto gc3 = parse({"registry", "gc", "--keep", "3", "--dry-run"});
  EXPECT_EQ(std::get<registry::Gc>(*gc3.reg).keep, 3u);
  EXPECT_TRUE(std::get<registry::Gc>(*gc3.reg).dry_run);
}

TEST(BuildArgs, TheRunArgumentsCarryTheCanonicalDirectoryAndOneValuePerKey) {
  kyv_test::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const std::string real = fs::canonical(dir.path() / "real").string();

  registry::BuildArgs b;
  b.dir = (dir.path() / "link").string();
  b.app = "web";
  b.args = {"A=1", "B=x=y", "A=2", "E="};
  auto a = tool_arguments(registry::build_run_args(b, std::nullopt));
  EXPECT_EQ(a, json({{"org", "default"},
                     {"app", "web"},
                     {"context", real},
                     {"untrusted", false},
                     {"args", {{"A", "2"}, {"B", "x=y"}, {"E", ""}}}}));

  b.args = {};
  b.builder = "dockerfile";
  b.tag = "v1";
  b.timeout = "5m";
  b.untrusted = true;
  auto withs = tool_arguments(registry::build_run_args(b, "acme"));
  EXPECT_EQ(withs["org"], "acme");
  EXPECT_EQ(withs["builder"], "dockerfile");
  EXPECT_EQ(withs["tag"], "v1");
  EXPECT_EQ(withs["timeout"], "5m");
  EXPECT_EQ(withs["untrusted"], true);
  EXPECT_FALSE(withs.contains("args")) << "an empty map is left out";
  EXPECT_FALSE(withs.contains("dockerfile"));

  struct Refused {
    std::string dir;
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {real, {"A=1", "A"}, "--arg \"A\": expected KEY=VALUE"},
      {real, {"a\"b"}, "--arg \"a\\\"b\": expected KEY=VALUE"},
      {(dir.path() / "missing").string(), {}, (dir.path() / "missing").string() + ": No such file or directory"},
  };
  for (const auto& r : refused) {
    registry::BuildArgs bad;
    bad.dir = r.dir;
    bad.app = "web";
    bad.args = r.args;
    EXPECT_EQ(kyv_test::message_of([&] { registry::build_run_args(bad, std::nullopt); }), r.message);
  }
}

TEST(BuildArgs, ARelativeDirectoryIsSentAbsolute) {
  registry::BuildArgs b;
  b.dir = ".";
  b.app = "web";
  EXPECT_EQ(registry::build_run_args(b, std::nullopt).context, fs::canonical(fs::current_path()).string());
}

// Answers in order; records every call and when it came.
struct Script {
  std::vector<json> answers;
  std::vector<json> calls;
  std::vector<kyv_core::clock::TimePoint> at;
  kyv_core::clock::FakeClock* clock = nullptr;
  registry::Call fn() {
    return [this](const std::string& tool, const json& args, Duration) {
      EXPECT_EQ(tool, "build_logs");
      calls.push_back(args);
      at.push_back(clock->now());
      if (calls.size() > answers.size()) throw kyv_core::error::Error::invalid("script ran out");
      return answers[calls.size() - 1];
    };
  }
};

TEST(BuildFollower, FollowsTheLogToTheEndAndPacesADaemonThatAnswersAtOnce) {
  struct Case {
    std::string name;
    std::vector<json> answers;
    int status;
    std::vector<std::uint64_t> offsets;  // `since` of each call
    std::vector<bool> paused;            // whether a second passed before each later call
    std::string out, err;
  } cases[] = {
      {"already done",
       {{{"lines", {"a"}}, {"next", 1}, {"state", "succeeded"}, {"image", "registry:web:v1@sha256:x"}}},
       0,
       {0},
       {},
       "registry:web:v1@sha256:x\n",
       "a\n"},
      {"failed with its error",
       {{{"lines", {"a", "b"}}, {"next", 2}, {"state", "running"}},
        {{"lines", json::array()}, {"state", "failed"}, {"error", "no Dockerfile"}}},
       1,
       {0, 2},
       {false},
       "",
       "a\nb\nkyv: build failed: no Dockerfile\n"},
      {"a missing offset keeps the last one",
       {{{"lines", {"a"}}, {"next", 1}, {"state", "running"}},
        {{"lines", {"b"}}, {"state", "running"}},
        {{"lines", {"c"}}, {"next", -4}, {"state", "running"}},
        {{"state", "failed"}}},
       1,
       {0, 1, 1, 1},
       {false, false, false},
       "",
       "a\nb\nc\nkyv: build failed: see the log\n"},
      {"no state and no lines pause a second",
       {{{"next", 0}}, {{"lines", json::array()}, {"state", "running"}}, {{"state", "succeeded"}}},
       0,
       {0, 0, 0},
       {true, true},
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kyv_core::clock::FakeClock clock;
    Script script{c.answers, {}, {}, &clock};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = registry::follow_build("acme", "b1", false, script.fn(), clock);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(script.calls.size(), c.offsets.size());
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(script.calls[i], json({{"org", "acme"}, {"id", "b1"}, {"since", c.offsets[i]}, {"wait", 20}}));
    }
    for (std::size_t i = 1; i < script.at.size(); ++i) {
      EXPECT_EQ(script.at[i] - script.at[i - 1] >= std::chrono::seconds(1), c.paused[i - 1]) << i;
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

TEST(BuildFollower, QuietHidesTheLogButNotTheEnd) {
  kyv_core::clock::FakeClock clock;
  Script script{{{{"lines", {"step 1", 7}}, {"next", 2}, {"state", "failed"}, {"error", 3}}}, {}, {}, &clock};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(registry::follow_build("default", "b", true, script.fn(), clock), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kyv: build failed: see the log\n");
  Script loud{{{{"lines", {"step 1", 7}}, {"state", "succeeded"}}}, {}, {}, &clock};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(registry::follow_build("default", "b", false, loud.fn(), clock), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "step 1\n\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
}

TEST(RegistryText, ListsTagsInColumnsWithTheirAge) {
  const long long now = 1'700'000'000;
  json answer = {{"repositories",
                  {{{"app", "web"},
                    {"tags",
                     {{{"tag", "v1"}, {"digest", "sha256:0123456789abcdef0123"}, {"pushed_at", now - 90}},
                      {{"tag", "future"}, {"digest", "sha256:ab"}, {"pushed_at", now + 50}},
                      {{"tag", "never"}, {"digest", 5}},
                      {{"tag", "zero"}, {"pushed_at", 0}}}}},
                   {{"app", "empty"}, {"tags", json::array()}},
                   {{"app", "a-very-long-application-name"}, {"tags", {{{"tag", "t\x1b[2J"}, {"pushed_at", 1.5}}}}},
                   "junk"}}};
  EXPECT_EQ(registry::ls_text(answer, now),
            "APP                      TAG                  DIGEST               PUSHED\n"
            "web                      v1                   sha256:0123456789ab  90s ago\n"
            "web                      future               sha256:ab            0s ago\n"
            "web                      never                                     -\n"
            "web                      zero                                      -\n"
            "a-very-long-application-name t\xef\xbf\xbd[2J" + std::string(37, ' ') + "-\n");
  EXPECT_EQ(registry::ls_text(json::object(), now), "APP                      TAG                  DIGEST               PUSHED\n");

  EXPECT_EQ(registry::gc_summary({{"deleted", {"a", "b"}}, {"kept", 4}}, false), "deleted 2 manifest(s), kept 4 tag(s)\n");
  EXPECT_EQ(registry::gc_summary({{"deleted", "x"}}, true), "would delete 0 manifest(s), kept null tag(s)\n");
}

TEST(RegistryText, TheTrustLineAppearsUnlessTheFileHoldsExactlyTheCa) {
  kyv_test::TempDir dir;
  const fs::path file = dir.path() / "127.0.0.1:5480" / "ca.crt";
  const std::string ca = "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n";
  const std::string line = "incus does not trust it yet: run `sudo kyv host setup` (installs " + file.string() + ")\n";
  EXPECT_EQ(registry::trust_line(file, ca), line);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << ca << "\n";
  EXPECT_EQ(registry::trust_line(file, ca), line);
  std::ofstream(file, std::ios::trunc) << ca;
  EXPECT_EQ(registry::trust_line(file, ca), "");
}

}  // namespace
}  // namespace kyv
