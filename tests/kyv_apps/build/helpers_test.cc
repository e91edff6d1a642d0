// Build helpers: deadlines, sizes, output lines from commands in a real
// guest, and the clean-up guards.
#include "kyv_apps/build.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_core/stack/store.h"

#include "support/errors.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_apps::build {
namespace {

using namespace std::chrono_literals;
using kyv_core::sandbox::Sandbox;

TEST(BuildHelpers, HumanSizes) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  };
  const Case cases[] = {{0, "0 B"},
                        {1023, "1023 B"},
                        {1024, "1.0 KiB"},
                        {1536, "1.5 KiB"},
                        {1048575, "1024.0 KiB"},
                        {1048576, "1.0 MiB"},
                        {1073741824, "1.0 GiB"},
                        {std::uint64_t{2} << 30, "2.0 GiB"},
                        {std::uint64_t{5000} << 30, "5000.0 GiB"}};
  for (const auto& c : cases) EXPECT_EQ(human(c.bytes), c.want) << c.bytes;
}

TEST(BuildHelpers, RemainingFailsAtTheDeadline) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(kyv_test::error_of([&] { remaining(now, "pushing"); }).message(), "build timed out before pushing");
  EXPECT_EQ(kyv_test::error_of([&] { remaining(now - 1s, "x"); }).kind(), kyv_core::error::Kind::Invalid);
  const auto left = remaining(now + 1h, "x");
  EXPECT_GT(left, 59min);
  EXPECT_LE(left, 1h);
}

TEST(BuildHelpers, OptionsFromTheEnvironment) {
  struct Case {
    const char* var;
    const char* value;  // nullptr: unset
    BuildOptions want;
  };
  const BuildOptions d;
  auto with = [&](auto f) {
    BuildOptions o;
    f(o);
    return o;
  };
  const Case cases[] = {
      {"KYV_BUILD_CPUS", "+4", with([](auto& o) { o.cpus = 4; })},
      {"KYV_BUILD_CPUS", "-1", d},
      {"KYV_BUILD_CPUS", "4 ", d},
      {"KYV_BUILD_CPUS", "0", with([](auto& o) { o.cpus = 0; })},
      {"KYV_BUILD_CPUS", "4294967296", d},
      {"KYV_BUILD_CPUS", "", d},
      {"KYV_BUILD_TIMEOUT", "10m", with([](auto& o) { o.timeout = 600s; })},
      {"KYV_BUILD_TIMEOUT", "soon", d},
      {"KYV_BUILD_MEMORY", "lots", with([](auto& o) { o.memory = "lots"; })},
      {"KYV_BUILD_CACHE_SIZE", "5GiB", with([](auto& o) { o.cache_size = "5GiB"; })},
      {"KYV_BUILD_MEMORY", "\xff", d},
      {"KYV_BUILD_MEMORY", nullptr, d},
  };
  for (const auto& c : cases) {
    kyv_test::ScopedEnv env;
    for (const char* v : {"KYV_BUILD_CPUS", "KYV_BUILD_TIMEOUT", "KYV_BUILD_MEMORY", "KYV_BUILD_CACHE_SIZE"}) env.unset(v);
    env.set("KYV_SERVE_STATE_DIR", "/srv/kyv");
    if (c.value) env.set(c.var, c.value);
    BuildOptions got = BuildOptions::from_env();
    EXPECT_EQ(got.state_root, "/srv/kyv");
    got.state_root.clear();
    EXPECT_EQ(got, c.want) << c.var << "=" << (c.value ? c.value : "(unset)");
  }
  // The root kyv serve sets wins over the environment, which wins over the
  // default root.
  kyv_test::ScopedEnv env;
  env.set("KYV_SERVE_STATE_DIR", "/srv/kyv");
  BuildOptions::set_state_root("/var/lib/daemon");
  EXPECT_EQ(BuildOptions::from_env().state_root, "/var/lib/daemon");
  BuildOptions::set_state_root({});
  EXPECT_EQ(BuildOptions::from_env().state_root, "/srv/kyv");
  env.unset("KYV_SERVE_STATE_DIR");
  EXPECT_EQ(BuildOptions::from_env().state_root, kyv_core::stack::Store::default_dir());
  EXPECT_EQ(d.max_context, 2147483648u);
}

TEST(BuildHelpers, OneBuildPerCache) {
  std::vector<std::string> lines;
  std::mutex mu;
  LineSink sink = [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  };
  const auto later = std::chrono::steady_clock::now() + 60s;
  std::optional<CacheLock> first(std::in_place, "acme", "build-cache-web", later, sink);
  { CacheLock other_app("acme", "build-cache-api", later, sink); }  // another cache: no wait
  { CacheLock other_org("beta", "build-cache-web", later, sink); }
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(kyv_test::error_of([&] {
              CacheLock late("acme", "build-cache-web", std::chrono::steady_clock::now() + 50ms, sink);
            }).message(),
            "build timed out before creating the build sandbox");
  std::atomic<bool> got{false};
  std::thread second([&] {
    CacheLock l("acme", "build-cache-web", later, sink);
    got = true;
  });
  for (;;) {  // until the second build is waiting
    {
      std::lock_guard g(mu);
      if (lines.size() == 2) break;
    }
    std::this_thread::yield();
  }
  EXPECT_FALSE(got);
  first.reset();
  second.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(lines, std::vector<std::string>(2, "waiting for another build using build-cache-web (one build per cache)"));
}

class StreamLines : public ::testing::Test {
 protected:
  StreamLines() {
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    client.socket = sim.socket();
    sim.add_instance("b", "default", "Running");
  }
  // The lines a shell script prints, and its status.
  std::pair<std::vector<std::string>, std::int32_t> run(const std::vector<std::string>& argv) {
    std::vector<std::string> lines;
    kyv_core::exec::ExecOptions opts;
    opts.timeout = 60s;
    auto status = stream_lines(Sandbox::get(client, "b"), argv, opts,
                               [&](std::string_view l) { lines.emplace_back(l); });
    return {lines, status};
  }
  kyv_test::Sim sim;
  kyv_test::ScopedEnv env;
  kyv_core::client::Client client;
};

TEST_F(StreamLines, SplitsLinesAsAUserReadsThem) {
  const std::string big(65537, 'x');
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"carriage returns before a line feed", R"(printf '10%%\r20%%\r\r\n'; printf 'done\r\r\n')", {"10%\r20%", "done"}},
      {"a last line without a line feed", R"(printf 'one\ntwo')", {"one", "two"}},
      {"standard output's rest before standard error's",
       R"(printf 'e1\ne-rest' >&2; sleep 0.2; printf 'o-rest')", {"e1", "o-rest", "e-rest"}},
      {"invalid UTF-8 replaced", R"(printf 'a\377b\n')", {"a\xEF\xBF\xBD" "b"}},
      {"a long run without a line feed is handed on whole",
       // The pause keeps the run and the next line out of one read.
       "head -c 65537 /dev/zero | tr '\\0' x; sleep 1; printf 'tail\\n'", {big, "tail"}},
      {"exactly the bound is held back", "head -c 65536 /dev/zero | tr '\\0' x; printf '\\n'",
       {std::string(65536, 'x')}},
  };
  for (const auto& c : cases) {
    auto [lines, status] = run({"/bin/sh", "-c", c.script});
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(lines, c.want) << c.name;
  }
}

TEST_F(StreamLines, MissingAndUnrunnableCommands) {
  EXPECT_EQ(run({"/no/such/program"}).second, 127);
  auto [lines, status] = run({"/bin/sh", "-c", "printf x > /tmp/noexec; chmod 0644 /tmp/noexec"});
  ASSERT_EQ(status, 0);
  EXPECT_EQ(run({"/tmp/noexec"}).second, 126);
  EXPECT_EQ(run({"/bin/sh", "-c", "exit 3"}).second, 3);
}

TEST_F(StreamLines, GuardsOnThingsNeverMadeFinishSilently) {
  testing::internal::CaptureStderr();
  { Remove gone(client, "never-made"); }
  { RemoveFile none(sim.dir() / "never-written.tar"); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A running instance and a written file are deleted.
  const auto file = sim.dir() / "scratch.tar";
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  { Remove b(client, "b"); }
  { RemoveFile f(file); }
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(sim.request("GET", "/1.0/instances/b").status, 404);
}

}  // namespace
}  // namespace kyv_apps::build
