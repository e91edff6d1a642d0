// The tail collector: each stream's last bytes whatever the command prints,
// with whether more came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kyv_core/exec.h"
#include "kyv_core/exec/fake_incus.h"

namespace kyv_core::exec {
namespace {

Request sh(const std::string& script) {
  Request r;
  r.argv = {"sh", "-c", script};
  return r;
}

TEST(ExecTail, KeepsTheEndOfEachStream) {
  kyv_test::FakeIncus incus;
  const client::Client client = incus.client();
  struct Case {
    std::string script;
    std::size_t keep;
    std::string out, err;
    bool out_cut, err_cut;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"printf abc; printf xy >&2; exit 3", 3, "abc", "xy", false, false, 3},
      {"printf abcd; printf wxyz >&2", 3, "bcd", "xyz", true, true, 0},
      {"printf abc", 0, "", "", true, false, 0},
      // Many small chunks past the limit, then one larger than it.
      {"for i in $(seq 1 500); do printf 0123456789; sleep 0; done", 25, "5678901234567890123456789", "", true,
       false, 0},
      {"head -c 100000 /dev/zero | tr '\\0' a; printf END", 4, "aEND", "", true, false, 0},
  };
  for (const auto& c : cases) {
    auto tail = start_with_timeout(client, "web", sh(c.script), {}, std::nullopt).collect_tail(c.keep);
    EXPECT_EQ(tail.stdout, c.out) << c.script;
    EXPECT_EQ(tail.stderr, c.err) << c.script;
    EXPECT_EQ(tail.stdout_cut, c.out_cut) << c.script;
    EXPECT_EQ(tail.stderr_cut, c.err_cut) << c.script;
    EXPECT_EQ(tail.exit_code, c.exit_code) << c.script;
  }
}

}  // namespace
}  // namespace kyv_core::exec
