// Waiting until a sandbox is ready: its ready checks pass in order before a
// deadline, with one recovery from an instance that stopped while getting
// ready.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/spec/exec_defaults.h"
#include "kyv_core/spec/ready_check.h"

namespace kyv_core::sandbox {

// Polls each check every 250 ms until it passes; the deadline counts from
// the start for the whole list. An instance seen neither starting nor
// running for 30 seconds is started once; a second time, or a start that
// fails, ends the wait. Failure is NotReady; errors of single check runs
// only become its detail.
void wait_ready(const client::Client& client, std::string_view name, const std::vector<spec::ReadyCheck>& checks,
                std::chrono::nanoseconds ready_timeout, const spec::ExecDefaults& exec,
                clock::Clock& clk = clock::system());

// Whether the guest's /proc/net/route or /proc/net/ipv6_route text shows a
// usable default route (an IPv6 default on "lo" is the kernel's unreachable
// route and does not count).
bool has_default_route(std::string_view ipv4, std::string_view ipv6);

}  // namespace kyv_core::sandbox
