#include "guest/sftp_bridge.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "incusd_sim/sftp_wire.h"
#include "support/paths.h"

namespace {

using incusd_sim::guest::Guest;
using kyv_core::fd::UniqueFd;

TEST(SftpBridge, StatAndSetstatActOnTheGuestRoot) {
  kyv_test::TempDir dir;
  Guest guest(dir.path() / "rootfs", "files");
  guest.prepare();
  { std::ofstream(dir.path() / "rootfs/srv/data") << "x"; }
  ::chmod((dir.path() / "rootfs/srv/data").c_str(), 0640);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd client(sv[0]);
  std::thread server([&guest, fd = UniqueFd(sv[1])]() mutable {
    incusd_sim::guest::bridge_sftp(incusd_sim::guest::start_sftp_server(guest), std::move(fd));
  });
  {
    kyv_test::sftp::Client c(client.get());
    auto st = c.stat("/srv/data");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->uid, 0u);
    EXPECT_EQ(st->mode, 0640u);
    EXPECT_FALSE(c.stat("/srv/missing"));
    // Guest paths, not host paths: /usr is the shared read-only tree.
    auto usr = c.stat("/home/debian");
    ASSERT_TRUE(usr);
    EXPECT_EQ(usr->uid, 1000u);

    EXPECT_EQ(c.chown("/srv/data", 1000, 33), 0u);
    EXPECT_EQ(c.chmod("/srv/data", 0100600), 0u);
    EXPECT_EQ(c.chmod("/srv/missing", 0600), 2u);
    EXPECT_NE(c.chmod("/usr/bin/env", 0600), 0u);  // read-only
    st = c.stat("/srv/data");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->uid, 1000u);
    EXPECT_EQ(st->gid, 33u);
    EXPECT_EQ(st->mode, 0600u);
  }
  struct stat hs {};
  ASSERT_EQ(::stat((dir.path() / "rootfs/srv/data").c_str(), &hs), 0);
  EXPECT_EQ(hs.st_uid, 1000u);
  EXPECT_EQ(hs.st_mode & 07777, 0600u);
  // The client leaving ends the server and the bridge.
  client.reset();
  server.join();
}

}  // namespace
