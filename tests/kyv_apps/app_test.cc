#include "kyv_apps/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kyv_apps/app/preview.h"
#include "support/errors.h"

namespace kyv_apps::app {
namespace {

using kyv_test::message_of;

TEST(AppNames, PreviewSuffixes) {
  struct Case {
    const char* name;
    bool pr;
  };
  const Case cases[] = {
      {"pr-7", true},      {"web-pr-12", true}, {"pr-007", true},   {"shop-production-pr-5", true},
      {"web-pr-", false},  {"web-pr-1a", false}, {"webpr-12", false}, {"pr-12-x", false},
      {"pr", false},       {"", false},          {"12", false},       {"web-pr-pr-3", true},
      {"pr-3-pr-", false}, {"xpr-3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(preview::is_pr_suffix(c.name), c.pr) << c.name;
}

TEST(AppNames, PartsAndAppsAreChecked) {
  const std::string part = ": up to 24 characters of [a-z0-9-], starting with a letter";
  struct Case {
    const char* kind;
    std::string name;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"project", "shop", ""},
      {"project", "a-1", ""},
      {"project", std::string(24, 'a'), ""},
      {"project", std::string(25, 'a'), "project name \"" + std::string(25, 'a') + "\"" + part},
      {"project", "", "project name \"\"" + part},
      {"project", "1shop", "project name \"1shop\"" + part},
      {"project", "Shop", "project name \"Shop\"" + part},
      {"project", "sh_op", "project name \"sh_op\"" + part},
      {"project", "pr-1", ""},  // only environments keep the preview names
      {"environment", "staging", ""},
      {"environment", "prod\n", "environment name \"prod\\n\"" + part},
      {"environment", "pr-1", "environment name \"pr-1\": names ending in pr-<number> are kept for previews"},
      {"environment", "qa-pr-22", "environment name \"qa-pr-22\": names ending in pr-<number> are kept for previews"},
      {"project", "shop-", "project name \"shop-\"" + part},
      {"environment", std::string(25, 'e'), "environment name \"" + std::string(25, 'e') + "\"" + part},
      {"environment", "pr-12a", ""},
      {"environment", "staging-pr-3", "environment name \"staging-pr-3\": names ending in pr-<number> are kept for previews"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.empty() ? "(no error)" : c.message, message_of([&] {
                                          validate_part(c.kind, c.name);
                                        })) << c.name;
}

TEST(AppNames, AppNameRule) {
  const std::string app = ": up to 30 characters of [a-z0-9-], starting with a letter";
  struct Case {
    std::string name;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"web", ""},
      {"a", ""},
      {"web-1", ""},
      {"a-" + std::string(28, '9'), ""},
      {std::string(30, 'w'), ""},
      {std::string(31, 'w'), "app name \"" + std::string(31, 'w') + "\"" + app},
      {"", "app name \"\"" + app},
      {"web-", "app name \"web-\"" + app},
      {"-web", "app name \"-web\"" + app},
      {"1web", "app name \"1web\"" + app},
      {"Web", "app name \"Web\"" + app},
      {"web_1", "app name \"web_1\"" + app},
      {"w\xC3\xA9" "b", "app name \"w\xC3\xA9" "b\"" + app},
      {"projects", "app name \"projects\": reserved (the directory of project records)"},
      {"projects-x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { validate_app_name(c.name); }), c.message.empty() ? "(no error)" : c.message) << c.name;
  }
}

TEST(AppNames, StackNames) {
  EXPECT_EQ(stack_name("shop", "production"), "shop-production");
  EXPECT_EQ(stack_name(std::string(15, 'a'), std::string(14, 'b')).size(), 30U);
  const std::string p24(24, 'p');
  EXPECT_EQ(message_of([&] { stack_name(p24, "staging"); }),
            p24 + " + staging: the stack name \"" + p24 + "-staging\" is over 30 characters; shorten one");
  EXPECT_EQ(default_env(), "production");
}

TEST(AppFiles, OrgRoot) {
  EXPECT_EQ(org_root("/var/state", kyv_core::org::OrgId::default_org()), std::filesystem::path("/var/state"));
  EXPECT_EQ(org_root("/var/state", kyv_core::org::OrgId::parse("acme")), std::filesystem::path("/var/state/orgs/acme"));
}

class AtomicFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kyv-atomic-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::filesystem::path dir_;
};

TEST_F(AtomicFiles, WritesWholeFilesWithPrivateBits) {
  mode_t old = ::umask(022);
  write_atomic(dir_ / "empty.json", "");
  EXPECT_EQ(slurp(dir_ / "empty.json"), "");
  EXPECT_EQ(mode_of(dir_ / "empty.json"), 0600u);
  write_atomic(dir_ / "a/b/c/x.json", "{}");
  EXPECT_EQ(slurp(dir_ / "a/b/c/x.json"), "{}");
  EXPECT_EQ(mode_of(dir_ / "a/b"), 0755u);
  {
    std::ofstream(dir_ / "open.json") << "old";
  }
  std::filesystem::permissions(dir_ / "open.json", std::filesystem::perms(0644));
  write_atomic(dir_ / "open.json", "new");
  EXPECT_EQ(slurp(dir_ / "open.json"), "new");
  EXPECT_EQ(mode_of(dir_ / "open.json"), 0600u);
  write_atomic(dir_ / "env", "A=1\n");
  EXPECT_EQ(slurp(dir_ / "env"), "A=1\n");
  ::umask(old);
  // Nothing but the targets is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "empty.json", "env", "open.json"}));
  auto e = kyv_test::error_of([&] { write_atomic(dir_ / std::string("x\0y", 3), "z"); });
  EXPECT_EQ(e.message(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(e.code(), "io");
  // A file where a directory must be is the system's error.
  write_atomic(dir_ / "file", "f");
  EXPECT_EQ(kyv_test::error_of([&] { write_atomic(dir_ / "file/x.json", "z"); }).code(), "io");
  // A directory at the target: the rename fails, the target and the
  // directory stay, and no temporary file is left.
  std::filesystem::create_directory(dir_ / "dir.json");
  EXPECT_EQ(kyv_test::error_of([&] { write_atomic(dir_ / "dir.json", "z"); }).code(), "io");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "dir.json"));
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

std::atomic<int> draws{0};
std::string planted_then_fresh(std::size_t) { return draws++ == 0 ? "deadbeef" : "0badf00d"; }

TEST_F(AtomicFiles, NeverFollowsOrTruncatesWhatIsAtTheTemporaryName) {
  {
    std::ofstream(dir_ / "victim") << "precious";
  }
  std::filesystem::create_symlink(dir_ / "victim", dir_ / "app.tmp-deadbeef");
  draws = 0;
  write_atomic(dir_ / "app.json", "{\"a\":1}", &planted_then_fresh);
  EXPECT_EQ(slurp(dir_ / "victim"), "precious");
  EXPECT_EQ(slurp(dir_ / "app.json"), "{\"a\":1}");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "app.tmp-deadbeef"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "app.tmp-0badf00d"));
  // A leftover regular file is not truncated either.
  std::filesystem::remove(dir_ / "app.tmp-deadbeef");
  {
    std::ofstream(dir_ / "app.tmp-deadbeef") << "leftover";
  }
  draws = 0;
  write_atomic(dir_ / "app.json", "{\"a\":2}", &planted_then_fresh);
  EXPECT_EQ(slurp(dir_ / "app.tmp-deadbeef"), "leftover");
  EXPECT_EQ(slurp(dir_ / "app.json"), "{\"a\":2}");
}

TEST_F(AtomicFiles, ReadersSeeTheOldOrTheNewFileWhole) {
  const std::filesystem::path target = dir_ / "app.json";
  const std::string a(4096, 'a'), b(9000, 'b');
  write_atomic(target, a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) write_atomic(target, i % 2 ? a : b);
  });
  int partial = 0;
  for (int i = 0; i < 100000; ++i) {
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (got != a && got != b) ++partial;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(partial, 0);
}

TEST_F(AtomicFiles, AKilledWriterLeavesAFileThatParses) {
  const std::filesystem::path target = dir_ / "apps/web/app.json";
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    std::filesystem::remove(target);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::uint64_t i = 1;; ++i) {
        nlohmann::json rec = {{"next_deployment", i}, {"pad", std::string(2000 + i % 3000, 'x')}};
        write_atomic(target, rec.dump(2));
      }
    }
    // Kill it after a random number of completed writes.
    const std::uint64_t after = rng() % 50 + 1;
    for (;;) {
      std::string text = slurp(target);
      auto v = nlohmann::json::parse(text, nullptr, false);
      ASSERT_FALSE(v.is_discarded() && !text.empty()) << text.substr(0, 80);
      if (!v.is_discarded() && v["next_deployment"].get<std::uint64_t>() >= after) break;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto v = nlohmann::json::parse(slurp(target), nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << "round " << round;
    EXPECT_GE(v["next_deployment"].get<std::uint64_t>(), after);
  }
}

TEST(MergePatch, Rfc7396) {
  struct Case {
    std::string target;
    std::string patch;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"c":2}})", R"({"b":{"c":null,"d":3}})", R"({"a":1,"b":{"d":3}})"},
      {R"({"a":1})", R"({"b":{"c":null}})", R"({"a":1,"b":{}})"},
      {R"({"a":1,"b":null})", R"({"b":{"c":null,"d":1}})", R"({"a":1,"b":{"d":1}})"},
      {R"({"a":1,"b":5})", R"({"b":{"c":{"d":null}}})", R"({"a":1,"b":{"c":{}}})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":[{"b":1}]})", R"({"a":[{"b":null}]})", R"({"a":[{"b":null}]})"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
      {R"({"a":1})", R"(null)", R"(null)"},
      {R"("text")", R"({"x":null})", R"({})"},
      {R"({"a":1})", R"({"a":null,"z":null})", R"({})"},
      {R"({"a":{"b":1}})", R"({"a":"flat"})", R"({"a":"flat"})"},
      {R"([1])", R"({"a":1})", R"({"a":1})"},
      {R"({"build":{"builder":{"type":"railpack"}}})", R"({"build":{"args":null,"untrusted":true}})",
       R"({"build":{"builder":{"type":"railpack"},"untrusted":true}})"},
  };
  for (const auto& c : cases) {
    auto t = nlohmann::json::parse(c.target);
    merge_patch(t, nlohmann::json::parse(c.patch));
    EXPECT_EQ(t.dump(), c.want) << c.target << " + " << c.patch;
  }
}

TEST(MergePatch, DepthIsBounded) {
  auto nested = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += "}";
    return nlohmann::json::parse(s);
  };
  nlohmann::json t = {{"keep", 1}};
  merge_patch(t, nested(128));
  EXPECT_TRUE(t.contains("a"));
  nlohmann::json before = {{"keep", 1}};
  nlohmann::json u = before;
  EXPECT_EQ(message_of([&] { merge_patch(u, nested(129)); }), "patch nested too deeply (more than 128 levels)");
  EXPECT_EQ(u, before);
  // Far deeper than any stack would take is refused the same way.
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* at = &deep;
  for (int i = 0; i < 100000; ++i) {
    at->push_back(nlohmann::json::array());
    at = &(*at)[0];
  }
  nlohmann::json patch = {{"x", std::move(deep)}};
  EXPECT_EQ(message_of([&] { merge_patch(u, patch); }), "patch nested too deeply (more than 128 levels)");
  EXPECT_EQ(u, before);
}

}  // namespace
}  // namespace kyv_apps::app
