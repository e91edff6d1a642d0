#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::compose {
namespace {

namespace fs = std::filesystem;

fs::path fixtures() { return kyv_test::source_dir() / "tests/kyv_core/compose/fixtures"; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs the test body from another directory, as `kyv` run there would.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// The merged project as YAML, compared with the fixture's golden file
// (KYV_UPDATE_GOLDEN=1 rewrites it).
void expect_golden(const Project& p, const fs::path& golden) {
  std::string got = p.to_yaml();
  if (std::getenv("KYV_UPDATE_GOLDEN")) write(golden, got);
  EXPECT_EQ(got, slurp(golden)) << "golden " << golden;
}

error::Parse parse_failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const error::Error& e) {
    if (const auto* p = e.get<error::Parse>()) return *p;
    ADD_FAILURE() << "not a Parse error: " << e.message();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const error::Error& e) {
    return e.message();
  }
  return "no error";
}

TEST(ComposeLoad, BaseOverrideAndDotenvFromTheCurrentDirectory) {
  ScopedCwd cwd(fixtures() / "override");
  kyv_test::ScopedEnv env;
  env.set("GREETING", "from the process");  // never seen: the caller passes no environment
  Project p = load(LoadOptions{});
  EXPECT_EQ(p.name, "override");
  ASSERT_EQ(p.files.size(), 2u);
  EXPECT_EQ(p.files[1].filename(), "kyv.override.yaml");
  EXPECT_EQ(p.dir, fs::canonical(fixtures() / "override"));
  EXPECT_EQ(p.dotenv.at("HOME_DIR"), "/home/app");
  EXPECT_EQ(p.dotenv.at("GREETING"), "hello world");
  expect_golden(p, fixtures() / "override/expected.yaml");
  // The process environment is never read by the loader itself.
  EXPECT_FALSE(p.lookup("PATH"));
}

TEST(ComposeLoad, ExplicitFilesEnvFilesVariablesAndEnvironment) {
  ScopedCwd cwd(fixtures());
  LoadOptions o;
  o.files = {"files/app/base.yaml", "files/app/extra.yaml"};
  o.env_files = {"files/vars/one.env", "files/vars/two.env"};
  o.variables = {{"WHO", ""}};
  o.environment = {{"MODE", "from-environment"}, {"WHO", "ignored"}};
  Project p = load(o);
  EXPECT_EQ(p.name, "my-shop");
  EXPECT_EQ(p.dir, fs::canonical(fixtures() / "files/app"));
  EXPECT_EQ(p.dotenv.at("TAG"), "2.0");  // the later file wins
  EXPECT_EQ(p.lookup("MODE"), "from-environment");
  EXPECT_EQ(p.lookup("WHO"), "");  // explicit, even empty, beats the environment
  EXPECT_FALSE(p.lookup("NOPE"));
  expect_golden(p, fixtures() / "files/expected.yaml");
}

TEST(ComposeLoad, Discovery) {
  kyv_test::TempDir tmp;
  const fs::path& d = tmp.path();
  write(d / "kyv.yaml", "services:\n  a:\n    image: one\n");
  write(d / "kyv.yml", "services:\n  b:\n    image: two\n");
  write(d / "kyv.override.yaml", "services:\n  a:\n    image: three\n");
  write(d / "kyv.override.yml", "services:\n  c:\n    image: four\n");
  {
    ScopedCwd cwd(d);
    Project p = load({});
    ASSERT_EQ(p.files.size(), 2u);
    EXPECT_EQ(p.files[0], fs::current_path() / "kyv.yaml");
    EXPECT_EQ(p.files[1], fs::current_path() / "kyv.override.yaml");
    EXPECT_EQ(p.service("a").image, "three");
    EXPECT_EQ(failure([&] { (void)p.service("c"); }),
              fmt::format("no service \"c\" in {}, {} (have: a)", p.files[0].string(), p.files[1].string()));
  }
  // A parent's kyv.yaml is never found; a directory named kyv.yaml is no file.
  fs::create_directories(d / "sub/kyv.yaml");
  {
    ScopedCwd cwd(d / "sub");
    EXPECT_EQ(failure([] { (void)load({}); }),
              fmt::format("no compose file in {} (kyv reads only ./kyv.yaml or ./kyv.yml, never a parent "
                          "directory's; -f FILE names another)",
                          fs::canonical(d / "sub").string()));
    // A link to a regular file counts.
    fs::create_directories(d / "linked");
    fs::create_symlink(d / "kyv.yml", d / "linked/kyv.yaml");
    EXPECT_EQ(find_default(d / "linked"), d / "linked/kyv.yaml");
    EXPECT_EQ(find_override(d / "linked"), std::nullopt);
  }
  // With -f, the override beside the file is ignored.
  {
    ScopedCwd cwd(d);
    LoadOptions o;
    o.files = {"kyv.yml"};
    Project p = load(o);
    EXPECT_EQ(p.files.size(), 1u);
    EXPECT_EQ(p.dir, fs::canonical(d));
    EXPECT_EQ(p.select({}), std::vector<std::string>{"b"});
  }
}

TEST(ComposeLoad, DotenvRules) {
  kyv_test::TempDir tmp;
  const fs::path& d = tmp.path();
  write(d / "sub/app.yaml", "services:\n  a:\n    image: ${IMG}\n");
  write(d / "sub/.env", "IMG=from-sub\n");
  write(d / ".env", "IMG=from-cwd\n");
  ScopedCwd cwd(d);
  LoadOptions o;
  o.files = {"sub/app.yaml"};
  EXPECT_EQ(load(o).service("a").image, "from-sub");

  // The default .env as a directory is passed over; as --env-file it fails.
  fs::remove(d / "sub/.env");
  fs::create_directories(d / "sub/.env");
  EXPECT_EQ(failure([&] { (void)load(o); }),
            "sub/app.yaml: interpolation: variable IMG is not set (use ${IMG:-default} to allow that, or $$IMG for "
            "a literal $ that a shell in the command should see)");
  o.env_files = {"sub/.env"};
  error::Parse e = parse_failure([&] { (void)load(o); });
  EXPECT_EQ(e.path, "sub/.env");
  EXPECT_NE(e.message.find("Is a directory"), std::string::npos) << e.message;

  o.env_files = {"missing.env"};
  e = parse_failure([&] { (void)load(o); });
  EXPECT_EQ(e.path, "missing.env");
  EXPECT_NE(e.message.find("No such file"), std::string::npos) << e.message;

  write(d / "bad.env", "A=1\n# c\noops\n");
  o.env_files = {"bad.env"};
  e = parse_failure([&] { (void)load(o); });
  EXPECT_EQ(e.path, "bad.env");
  EXPECT_EQ(e.message, "env file line 3: expected KEY=VALUE");

  // A compose file that is missing or not UTF-8.
  o.env_files = {};
  o.files = {"nope.yaml"};
  e = parse_failure([&] { (void)load(o); });
  EXPECT_EQ(e.path, "nope.yaml");
  write(d / "latin1.yaml", "services:\n  a:\n    image: caf\xe9\n");
  o.files = {"latin1.yaml"};
  e = parse_failure([&] { (void)load(o); });
  EXPECT_EQ(e.message, "stream did not contain valid UTF-8");
}

TEST(ComposeLoad, NamedFilesAreBoundedAndAByteOrderMarkIsSkipped) {
  kyv_test::TempDir tmp;
  const fs::path& d = tmp.path();
  ScopedCwd cwd(d);
  write(d / "kyv.yaml", "\xEF\xBB\xBFservices:\n  a:\n    image: ${IMG}\n");
  write(d / ".env", "\xEF\xBB\xBFIMG=from-env\n");
  LoadOptions o;
  o.files = {"kyv.yaml"};
  EXPECT_EQ(load(o).service("a").image, "from-env");

  // A device that never ends, as each kind of file a user names.
  struct Case {
    std::vector<fs::path> files;
    std::vector<fs::path> env_files;
  };
  const Case cases[] = {{{"/dev/zero"}, {}}, {{"kyv.yaml"}, {"/dev/zero"}}};
  for (const auto& c : cases) {
    o.files = c.files;
    o.env_files = c.env_files;
    error::Parse e = parse_failure([&] { (void)load(o); });
    EXPECT_EQ(e.path, "/dev/zero");
    EXPECT_EQ(e.message, "larger than 8 MiB");
  }
}

TEST(ComposeLoad, ProcessEnvironmentIsOnlyWhatTheCallerPasses) {
  ::setenv("KYV_COMPOSE_TEST_VAR", "seen", 1);
  Variables env = process_environment();
  ::unsetenv("KYV_COMPOSE_TEST_VAR");
  EXPECT_EQ(env.at("KYV_COMPOSE_TEST_VAR"), "seen");
}

}  // namespace
}  // namespace kyv_core::compose
