/*
 * Tests how the environment, admin socket path and private directories for a caddy child process
 * are prepared. child_env filters a list of NAME=value strings and points caddy's home into the
 * ingress directory. admin_socket picks a path, using an fnv1a hash when the state root is too
 * long, and private_dirs and prepare_socket_dir create or refuse the directories such a path
 * needs. The directory tests work on the real file system below a TempDir.
 */
#include "kyv_core/ingress/caddy/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::ingress::caddy::env {
namespace {

namespace fs = std::filesystem;

TEST(CaddyEnv, ChildKeepsOnlyWhatCaddyNeeds) {
  // NOTAVAR has no equals sign and is dropped along with the secrets. HOME and XDG_CONFIG_HOME go
  // too, because the child gets its own values for them.
  const std::vector<std::string> daemon = {
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
      "LC_ALL=C",
      "TZ=UTC",
      "TMPDIR=/var/tmp",
      "SSL_CERT_FILE=/etc/ca.pem",
      "SSL_CERT_DIR=/etc/certs",
      "https_proxy=http://proxy:3128",
      "HTTP_PROXY=http://proxy:3128",
      "NO_PROXY=localhost",
      "KYV_AGE_KEY=AGE-SECRET-KEY-1XYZ",
      "KYV_INGRESS_HTTPS=0.0.0.0:443",
      "CREDENTIALS_DIRECTORY=/run/credentials/kyv.service",
      "AWS_SECRET_ACCESS_KEY=s",
      "GITHUB_TOKEN=t",
      "CLOUDFLARE_API_TOKEN=c",
      "HOME=/home/daemon",
      "XDG_CONFIG_HOME=/home/daemon/.config",
      "USER=daemon",
      "NOTAVAR",
  };
  auto got = child_env("/state/ingress", &daemon);
  // The comparison covers order as well: the kept entries come first, then the three built from
  // the ingress directory.
  const std::vector<std::string> want = {
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
      "LC_ALL=C",
      "TZ=UTC",
      "TMPDIR=/var/tmp",
      "SSL_CERT_FILE=/etc/ca.pem",
      "SSL_CERT_DIR=/etc/certs",
      "https_proxy=http://proxy:3128",
      "HTTP_PROXY=http://proxy:3128",
      "NO_PROXY=localhost",
      "HOME=/state/ingress/caddy-home",
      "XDG_DATA_HOME=/state/ingress/caddy-home/data",
      "XDG_CONFIG_HOME=/state/ingress/caddy-home/config",
  };
  EXPECT_EQ(got, want);

  // Without a list, this process's own environment is the source.
  kyv_test::ScopedEnv scoped;
  scoped.set("KYV_TEST_SECRET", "x").set("CREDENTIALS_DIRECTORY", "/run/c").set("TZ", "Europe/Paris");
  auto own = child_env("rel/ingress");
  EXPECT_EQ(std::count_if(own.begin(), own.end(),
                          [](const std::string& e) { return e.starts_with("KYV_") || e.starts_with("CREDENTIALS"); }),
            0);
  EXPECT_NE(std::find(own.begin(), own.end(), "TZ=Europe/Paris"), own.end());
  // A relative ingress directory is made absolute against the current directory before it goes
  // into HOME.
  EXPECT_NE(std::find(own.begin(), own.end(), "HOME=" + (fs::current_path() / "rel/ingress/caddy-home").string()),
            own.end());
}

TEST(CaddyEnv, AdminSocketMovesOutOfLongStateRoots) {
  EXPECT_EQ(fnv1a(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a("a"), 0xe40c292cu);
  // "/" + dirs + "/run/admin.sock" (15 bytes): 100 bytes in all stays.
  const std::string at100 = "/" + std::string(84, 'd');
  ASSERT_EQ((fs::path(at100) / "run" / "admin.sock").native().size(), 100u);
  EXPECT_EQ(admin_socket(at100, std::nullopt, "/tmp", 1000), fs::path(at100) / "run/admin.sock");
  // One byte more, 86 + 15 = 101, moves the socket to a directory named after the eight hex digits
  // of the state root's hash.
  const std::string at101 = "/" + std::string(85, 'd');
  const std::string hash = fmt::format("{:08x}", fnv1a(at101));
  EXPECT_EQ(admin_socket(at101, std::nullopt, "/tmp", 1000), fs::path("/tmp/kyv-1000/kyv/caddy-" + hash + "/admin.sock"));
  // A runtime directory replaces both the temp dir and the kyv-1000 level, so the uid is not added
  // to the path.
  EXPECT_EQ(admin_socket(at101, std::string("/run/user/1000"), "/tmp", 1000),
            fs::path("/run/user/1000/kyv/caddy-" + hash + "/admin.sock"));
  // Two long roots that differ by one byte must not end up with the same socket.
  EXPECT_NE(admin_socket(at101 + "x", std::nullopt, "/tmp", 1000), admin_socket(at101, std::nullopt, "/tmp", 1000));
}

// Gives the message of the error private_dirs throws, or an empty string when it accepts the path.
// Other exception types pass through and fail the test.
std::string refusal(const fs::path& base, const fs::path& dir) {
  try {
    private_dirs(base, dir);
  } catch (const error::Error& e) {
    return e.message();
  }
  return "";
}

TEST(CaddyEnv, PrivateDirsRefuseUnsafeLevels) {
  kyv_test::TempDir tmp;
  const fs::path base = tmp.path();
  ::umask(022);

  // Made fresh: every level 0700.
  const fs::path fresh = base / "kyv-1000" / "kyv" / "caddy-0000abcd";
  EXPECT_EQ(refusal(base, fresh), "");
  // Walks up from caddy-0000abcd through kyv to kyv-1000 and stops before base. Under umask 022 a
  // directory requested with 0777 would end up 0755, so 0700 has to be asked for.
  for (fs::path p = fresh; p != base; p = p.parent_path()) {
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  EXPECT_EQ(refusal(base, fresh), "") << "a second call finds the same levels";

  struct Case {
    const char* name;
    // Creates the level itself in its bad state, so the level must not exist before the call.
    std::function<void(const fs::path& level)> spoil;
    const char* why;
  };
  const Case cases[] = {
      {"link",
       [&](const fs::path& level) {
         fs::create_directories(base / "elsewhere");
         fs::create_directory_symlink(base / "elsewhere", level);
       },
       "is a symbolic link"},
      {"group write",
       [](const fs::path& level) {
         fs::create_directory(level);
         ::chmod(level.c_str(), 0770);
       },
       "is writable by its group or others"},
      {"other write",
       [](const fs::path& level) {
         fs::create_directory(level);
         ::chmod(level.c_str(), 0703);
       },
       "is writable by its group or others"},
      {"foreign owner",
       [](const fs::path& level) {
         fs::create_directory(level);
         ::chmod(level.c_str(), 0700);
         // Changing the owner needs privilege. GTEST_SKIP returns from this lambda alone and the
         // loop below then ends the whole test, so this case has to stay last for the others to
         // run.
         if (::chown(level.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot chown";
       },
       "is owned by uid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The spoiled level is the middle one: the one above it is fine.
    const fs::path top = base / (std::string("t-") + c.name);
    ASSERT_EQ(refusal(base, top), "");
    const fs::path level = top / "kyv";
    c.spoil(level);
    if (::testing::Test::IsSkipped()) return;
    std::string got = refusal(base, level / "caddy-1");
    EXPECT_NE(got.find(level.string()), std::string::npos) << got;
    EXPECT_NE(got.find(c.why), std::string::npos) << got;
    EXPECT_FALSE(fs::exists(fs::symlink_status(level / "caddy-1"))) << "nothing is made below a refused level";
  }
}

TEST(CaddyEnv, SocketDirOfTheFallbackIsCheckedFromTheTempDir) {
  kyv_test::TempDir tmp;
  kyv_test::ScopedEnv scoped;
  // The socket path below has the shape admin_socket gives when there is no runtime directory:
  // temp dir, kyv-uid, kyv, caddy-hash.
  scoped.unset("XDG_RUNTIME_DIR");
  const fs::path ingress = tmp.path() / "state" / "ingress";
  fs::create_directories(ingress);
  const fs::path socket = tmp.path() / "kyv-1000" / "kyv" / "caddy-12345678" / "admin.sock";
  fs::create_directories(tmp.path() / "kyv-1000");
  ::chmod((tmp.path() / "kyv-1000").c_str(), 0777);
  EXPECT_THROW(prepare_socket_dir(ingress, socket), error::Error) << "a shared kyv-<uid> is refused";
  ::chmod((tmp.path() / "kyv-1000").c_str(), 0700);
  // The same call passes once the mode is 0700, and it creates the two missing levels, kyv and
  // caddy-12345678.
  prepare_socket_dir(ingress, socket);
  EXPECT_TRUE(fs::is_directory(socket.parent_path()));

  // A socket inside the ingress directory needs just its run directory, which is made with mode
  // 0700.
  prepare_socket_dir(ingress, ingress / "run" / "admin.sock");
  struct stat st{};
  ASSERT_EQ(::stat((ingress / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace kyv_core::ingress::caddy::env
