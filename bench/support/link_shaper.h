// The benches' slow, lossy link: the tests' TUN link (two network
// namespaces of its own, joined by a forwarder that delays and drops the
// packets going toward the far side, as netem would on this kernel that has
// none). Both roads a bench compares cross the same link.
#pragma once

#include "../../tests/support/tun_link.h"

namespace kyv_bench {

using LinkShaper = kyv_test::TunLink;

}  // namespace kyv_bench
