// Whether this machine lets the simulator run guests: root, and mount, PID,
// UTS and network namespaces. Tests of running guests skip without.
#pragma once

#include <unistd.h>

#include "guest/runtime.h"
#include "kyv_core/error.h"
#include "support/paths.h"

namespace kyv_test {

inline bool guest_namespaces_available() {
  static const bool ok = [] {
    if (::geteuid() != 0) return false;
    TempDir dir;
    try {
      incusd_sim::guest::Guest g(dir.path() / "rootfs", "probe");
      auto rt = incusd_sim::guest::Runtime::start(g, {});
      rt->stop();
      return true;
    } catch (const kyv_core::error::Error&) {
      return false;
    }
  }();
  return ok;
}

}  // namespace kyv_test

#define KYV_NEED_GUEST_NAMESPACES()                 \
  if (!kyv_test::guest_namespaces_available()) \
  GTEST_SKIP() << "needs root and mount, PID, UTS and network namespaces"
