// Mount ownership against a stand-in incusd: account files through the
// file API, changes through a real sftp-server behind the SFTP upgrade.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/owner.h"
#include "support/fixture_server.h"
#include "support/paths.h"

namespace kyv_core::owner {
namespace {

constexpr const char* kServer = "/usr/lib/openssh/sftp-server";

// Serves /etc/passwd (and no /etc/group) and hands an SFTP upgrade to
// sftp-server.
kyv_test::FixtureServer::Script incusd(std::string passwd) {
  return [passwd](kyv_test::FixtureConnection& c) {
    for (;;) {
      std::string head = c.read_head();
      if (head.empty()) return;
      std::string line = kyv_test::request_line(head);
      if (line.starts_with("GET /1.0/instances/web/files?path=%2Fetc%2Fpasswd ")) {
        c.send(kyv_test::http_response(200, passwd));
      } else if (line.starts_with("GET /1.0/instances/web/files?")) {
        c.send(kyv_test::json_response(
            404, {{"type", "error"}, {"error", "not found"}, {"error_code", 404}, {"metadata", nullptr}}));
      } else if (line.starts_with("GET /1.0/instances/web/sftp ")) {
        c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: sftp\r\nConnection: Upgrade\r\n\r\n");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, c.fd(), 0);
        posix_spawn_file_actions_adddup2(&fa, c.fd(), 1);
        char* argv[] = {const_cast<char*>(kServer), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, kServer, &fa, nullptr, argv, environ) == 0) {
          int st = 0;
          ::waitpid(pid, &st, 0);
        }
        posix_spawn_file_actions_destroy(&fa);
        return;
      } else {
        c.send(kyv_test::http_response(400, "", {}, "Bad Request"));
        return;
      }
    }
  };
}

struct Owned {
  std::uint32_t uid, gid, mode;
  bool operator==(const Owned&) const = default;
};

Owned owned(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

TEST(OwnerThroughIncusd, NamedOwnerAndMode) {
  if (!std::filesystem::exists(kServer)) GTEST_SKIP() << kServer << " missing";
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  kyv_test::TempDir dir;
  const auto home = dir.path() / "home/app";
  const auto src = home / "work/src";
  std::filesystem::create_directories(src);
  ASSERT_EQ(::chmod(src.c_str(), 0711), 0);
  kyv_test::FixtureServer server(incusd("root:x:0:0:root:/root:/bin/sh\napp:x:1001:1002:App:" + home.string() +
                                        ":/bin/sh\n"));
  client::Client cl;
  cl.socket = server.socket();

  EXPECT_TRUE(apply(cl, "web", Fixup{src.string(), "app", 0750, true}));
  EXPECT_EQ(owned(src), (Owned{1001, 1002, 0750}));
  EXPECT_EQ(owned(home / "work").uid, 1001u);
  EXPECT_EQ(owned(home).uid, 0u);  // the home itself is left alone

  // No longer fresh: left as it is.
  EXPECT_FALSE(apply(cl, "web", Fixup{src.string(), "0", std::nullopt, true}));
  EXPECT_EQ(owned(src).uid, 1001u);

  // The image has no /etc/group.
  try {
    apply(cl, "web", Fixup{src.string(), "app:dev", std::nullopt, false});
    FAIL() << "applied";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "chown app:dev " + src.string() + " in web failed: no such group in the image's "
                                                             "/etc/group: dev");
  }
  try {
    apply(cl, "web", Fixup{(dir.path() / "gone").string(), std::nullopt, 0700, false});
    FAIL() << "applied";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "stat " + (dir.path() / "gone").string() + " in web failed: the mount point does not exist");
  }
}

}  // namespace
}  // namespace kyv_core::owner
