/*
 * Waits until a list of readiness checks has passed in order, polling through status reads and
 * commands run inside the instance. wait_ready repeats run_check for the current check until it
 * passes, under one time limit for the whole list. Between tries it watches the status and starts
 * an instance that stays stopped, once. incusd errors inside a check become its detail text, so
 * they prolong the wait rather than end it.
 */
#include "kyv_core/sandbox/readiness.h"

#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/sandbox/ops.h"
#include "kyv_core/text.h"

namespace kyv_core::sandbox {

namespace {

using namespace std::chrono_literals;

// Limits one command, not the wait: a hanging check can hold the loop for 20 s before the ready
// timeout is looked at again.
constexpr auto kCheckLimit = 20s;
constexpr auto kPoll = 250ms;
// How long an instance must stay down before it is started again; the short stop of a reboot
// passes without that.
constexpr auto kStoppedGrace = 30s;

// Splits on runs of blanks and yields no empty fields. The views point into `line`, so its text
// must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // A final newline adds no empty line: "a\nb\n" gives "a" and "b". Without a newline, substr
    // takes the rest.
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::uint32_t> hex32(std::string_view s) {
  // from_chars accepts no plus sign, so one is removed first. The whole text must then parse:
  // "0003" gives 3, "3x" gives nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The outcome of one run of a check: passed, or why not.
struct Outcome {
  bool passed = false;
  std::string detail;
};

Outcome said_no() { return {false, "not yet"}; }

Outcome exit_status(std::int32_t code) { return code == 0 ? Outcome{true, {}} : said_no(); }

exec::ExecOutput run(const client::Client& client, std::string_view name, std::vector<std::string> argv) {
  return exec::run_captured(client, name, std::move(argv), exec::Request{}, exec::ExecStdin::null(), kCheckLimit);
}

Outcome run_check(const client::Client& client, std::string_view name, const spec::ReadyCheck& check,
                  const spec::ExecDefaults& exec) {
  using Kind = spec::ReadyCheck::Kind;
  try {
    switch (check.kind) {
      case Kind::Running: {
        auto status = instance_status(client, name);
        return status && text::iequals_ascii(*status, "running") ? Outcome{true, {}} : said_no();
      }
      case Kind::Agent:
        return exit_status(run(client, name, {"true"}).exit_code);
      case Kind::DefaultRoute: {
        std::string v4 = text::lossy_utf8(run(client, name, {"cat", "/proc/net/route"}).stdout);
        std::string v6;
        // Handled here because the outer handler would fail the check even when the IPv4 table
        // shows a route.
        try {
          v6 = text::lossy_utf8(run(client, name, {"cat", "/proc/net/ipv6_route"}).stdout);
        } catch (const error::Error&) {
          // A guest without IPv6 has no such table.
        }
        return has_default_route(v4, v6) ? Outcome{true, {}} : said_no();
      }
      case Kind::UserExists:
        return exit_status(run(client, name, {"getent", "passwd", check.arg}).exit_code);
      case Kind::PathWritable: {
        // Write permission depends on who runs the test, so the user is taken from the exec
        // defaults, and nothing else is.
        spec::ExecDefaults as_user;
        as_user.user = exec.user;
        std::vector<std::string> argv{"test", "-w", check.arg};
        exec::Request req = exec::build_request(client, name, argv, as_user, exec::ExecOptions{});
        auto stream = exec::start_with_timeout(client, name, req, exec::ExecStdin::null(), kCheckLimit);
        return exit_status(std::move(stream).collect_output().exit_code);
      }
      case Kind::Command:
        return exit_status(run(client, name, check.argv).exit_code);
    }
  } catch (const error::Error& e) {
    return {false, e.message()};
  }
  return said_no();
}

error::Error not_ready(std::string_view name, const spec::ReadyCheck& check, std::string detail,
                       clock::Duration waited) {
  return error::Error(error::NotReady{std::string(name), check.fmt(), std::move(detail), waited});
}

}  // namespace

void wait_ready(const client::Client& client, std::string_view name, const std::vector<spec::ReadyCheck>& checks,
                std::chrono::nanoseconds ready_timeout, const spec::ExecDefaults& exec, clock::Clock& clk) {
  const auto start = clk.now();
  if (checks.empty()) return;
  // Outside the loop over the checks, so the whole wait starts the instance again at most once.
  bool restarted = false;
  for (const auto& check : checks) {
    // A flag beside the time rather than an optional: g++ 12 wrongly warns
    // in optimised builds that the optional's time may be unset.
    bool stopped = false;
    clock::TimePoint stopped_since{};
    while (true) {
      // A check that has passed is not run again, so a later check can build on what an earlier
      // one established.
      Outcome outcome = run_check(client, name, check, exec);
      if (outcome.passed) break;

      std::string seen_status;
      try {
        if (auto status = instance_status(client, name)) {
          if (text::iequals_ascii(*status, "starting") || text::iequals_ascii(*status, "running")) {
            stopped = false;
          } else {
            seen_status = *status;
            // The time is taken only on the first sighting; later rounds must not move it, or the
            // grace period would never end.
            if (!stopped) {
              stopped = true;
              stopped_since = clk.now();
            }
          }
        }
      } catch (const error::Error&) {
        // An unreadable status says nothing about the instance.
      }

      // An instance first seen stopped at 5 s is started at about 35 s, provided ready_timeout has
      // not ended the wait before.
      if (stopped && clk.now() - stopped_since >= kStoppedGrace) {
        bool started = false;
        if (!restarted) {
          try {
            start_instance(client, name);
            started = true;
          } catch (const error::Error&) {
            // The wait ends below with what the instance shows.
          }
        }
        // True when the one restart is already used up or when start_instance has just thrown.
        if (!started) {
          throw not_ready(name, check,
                          fmt::format("instance is {} (it stopped while getting ready{}; see `incus info "
                                      "--show-log {}`)",
                                      seen_status, ", and a restart did not stick", name),
                          clk.now() - start);
        }
        restarted = true;
        // Gives the restarted instance a full grace period of its own, should it stop again.
        stopped = false;
        continue;
      }

      // Tested after the check, so even a zero timeout allows one try. The time runs from the
      // start of the wait: 10 s spent on the first check are gone for the second.
      if (clk.now() - start >= ready_timeout) throw not_ready(name, check, outcome.detail, clk.now() - start);
      clk.sleep_for(kPoll);
    }
  }
}

bool has_default_route(std::string_view ipv4, std::string_view ipv6) {
  auto v4 = lines(ipv4);
  // Starts at 1 because /proc/net/route begins with a header line; the IPv6 table has none.
  for (std::size_t i = 1; i < v4.size(); ++i) {
    auto f = fields(v4[i]);
    // Field 1 is the destination, all zeros for a default route, and field 3 holds the flags,
    // where 0x1 means the route is up: "0003" counts, "0002" does not.
    if (f.size() < 4 || f[1] != "00000000") continue;
    auto flags = hex32(f[3]);
    if (flags && (*flags & 0x1)) return true;
  }
  for (auto line : lines(ipv6)) {
    auto f = fields(line);
    if (f.size() < 10) continue;
    if (f[0].empty() || f[0].find_first_not_of('0') != std::string_view::npos) continue;
    // The prefix length, in hex, must be zero as well: ::/0 is the default route, while the host
    // route ::/128 shows "80".
    if (f[1] != "00") continue;
    // The kernel can list an unreachable default route on lo when there is no IPv6 connectivity,
    // so that device does not count.
    if (f[9] != "lo") return true;
  }
  return false;
}

}  // namespace kyv_core::sandbox
