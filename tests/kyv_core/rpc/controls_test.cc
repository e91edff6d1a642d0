// One control operation applied to a command's controller: what reaches its
// input channel and what is refused at once.
#include <gtest/gtest.h>

#include "kyv_core/rpc/exec_session.h"

namespace kyv_core::rpc {
namespace {

std::string refusal(exec::ExecController& c, const Queued& op) {
  try {
    apply_op(c, op);
  } catch (const error::Error& e) {
    return e.code() + ": " + e.message();
  }
  return "applied";
}

TEST(RpcApplyOp, InputNeverWaits) {
  auto [tx, rx] = exec::channel::bounded<exec::StdinItem>(2);
  exec::ExecController c;
  c.stdin = tx;
  EXPECT_EQ(refusal(c, Queued::write("a")), "applied");
  EXPECT_EQ(refusal(c, Queued::write("")), "applied");  // an empty write is a chunk too
  EXPECT_TRUE(refusal(c, Queued::write("c")).starts_with("invalid: stdin is full"));
  EXPECT_TRUE(refusal(c, Queued::close_stdin()).starts_with("invalid: stdin is full"));
  EXPECT_EQ(rx.recv(), exec::StdinItem("a"));
  EXPECT_EQ(refusal(c, Queued::close_stdin()), "applied");
  EXPECT_EQ(rx.recv(), exec::StdinItem(""));
  EXPECT_EQ(rx.recv(), std::optional<exec::StdinItem>(exec::StdinItem(std::nullopt)));  // the end marker
  rx.reset();  // the command's input side is gone
  EXPECT_EQ(refusal(c, Queued::write("late")), "websocket: websocket: stdin is closed");
  EXPECT_EQ(refusal(c, Queued::close_stdin()), "applied");  // delivery is not checked

  exec::ExecController unpiped;
  EXPECT_EQ(refusal(unpiped, Queued::write("x")), "invalid: stdin is not piped");
  EXPECT_EQ(refusal(unpiped, Queued::close_stdin()), "invalid: stdin is not piped");
  EXPECT_EQ(refusal(unpiped, Queued::resize(80, 24)), "applied");  // no terminal: nothing to send
}

}  // namespace
}  // namespace kyv_core::rpc
