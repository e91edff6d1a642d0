/*
 * Checks which directory the stack store uses by default: XDG_STATE_HOME if set, then a path below
 * HOME, then /var/lib/kyv.
 */
#include "kyv_core/stack/store.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace kyv_core::stack {
namespace {

TEST(StoreDefaultDir, PrefersXdgStateHomeThenHomeThenVarLib) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* want;
  };
  // An empty string counts the same as an unset variable, for both variables.
  const Case cases[] = {
      {"/x/state", "/home/u", "/x/state/kyv"},
      {"", "/home/u", "/home/u/.local/state/kyv"},
      {nullptr, "/home/u", "/home/u/.local/state/kyv"},
      {nullptr, "", "/var/lib/kyv"},
      {nullptr, nullptr, "/var/lib/kyv"},
  };
  for (const auto& c : cases) {
    // Created anew for each row, so that both variables are set or unset afresh every time.
    kyv_test::ScopedEnv env;
    if (c.xdg)
      env.set("XDG_STATE_HOME", c.xdg);
    else
      env.unset("XDG_STATE_HOME");
    if (c.home)
      env.set("HOME", c.home);
    else
      env.unset("HOME");
    EXPECT_EQ(Store::default_dir(), c.want) << "XDG_STATE_HOME=" << (c.xdg ? c.xdg : "(unset)")
                                            << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace kyv_core::stack
