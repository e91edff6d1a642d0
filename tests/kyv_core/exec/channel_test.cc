#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <thread>

#include "kyv_core/exec/channel.h"

namespace kyv_core::exec::channel {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A relay sleeps in poll on the wake descriptor; every way an item or the
// end arrives must wake it, and a cleared descriptor must stay quiet until
// something new comes.
TEST(ChannelWake, TurnsReadableForItemsAndTheEnd) {
  auto [tx, rx] = bounded<std::string>(4);
  int fd = rx.wake_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rx.wake_fd(), fd);
  EXPECT_FALSE(readable(fd));

  ASSERT_TRUE(tx.send("a"));
  EXPECT_TRUE(readable(fd));
  rx.clear_wake();
  EXPECT_FALSE(readable(fd)) << "cleared while an item is queued: the reader drains after clearing";
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(0)).item, "a");

  EXPECT_EQ(tx.try_send("b"), Sender<std::string>::TrySend::Sent);
  EXPECT_TRUE(readable(fd));
  rx.clear_wake();

  auto copy = tx;
  tx.reset();
  EXPECT_FALSE(readable(fd)) << "a sender is still there";
  copy.reset();
  EXPECT_TRUE(readable(fd)) << "the last sender leaving is the end";
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(0)).item, "b");
  EXPECT_TRUE(rx.recv_for(std::chrono::milliseconds(0)).ended);
}

TEST(ChannelWake, AskedLateSeesWhatIsAlreadyThere) {
  auto [tx, rx] = bounded<int>(2);
  ASSERT_TRUE(tx.send(1));
  EXPECT_TRUE(readable(rx.wake_fd()));

  auto [gone, rx2] = bounded<int>(2);
  gone.reset();
  EXPECT_TRUE(readable(rx2.wake_fd()));
}

TEST(ChannelWake, WakesAPollFromAnotherThread) {
  auto [tx, rx] = bounded<int>(1);
  int fd = rx.wake_fd();
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(7); });
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);
  sender.join();
  rx.clear_wake();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(0)).item, 7);
}

}  // namespace
}  // namespace kyv_core::exec::channel
