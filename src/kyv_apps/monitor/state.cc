/*
 * Turns a stream of check results into a settled status and at most one event per check. The
 * observe method first moves the counters and the status, then decides whether users hear of it by
 * comparing the status with notified, which holds what they were last told. Because of that
 * comparison, a change held back during flapping is announced later, or not at all if the status
 * has meanwhile returned to what was told. The record table carries the fields through JSON, so a
 * run of failures goes on after a reload.
 */
#include "kyv_apps/monitor/state.h"

#include <algorithm>
#include <limits>

namespace kyv_apps::monitor::state {

namespace record = kyv_core::record;

namespace {

// A flag written only when set.
struct WhenSet {
  static bool read(const record::Node& n, record::Reader& r) { return record::Codec<bool>::read(n, r); }
  static record::Node write(bool v) { return record::Codec<bool>::write(v); }
  static record::Json schema(record::Schema& s) { return record::Codec<bool>::schema(s); }
  static bool skip(bool v) { return !v; }
};

// Stops at the maximum instead of wrapping: a wrap to 0 would put a long run below its threshold
// again.
void bump(std::uint32_t& n) {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}

}  // namespace

const record::WordList<Status>& word_list(Status) {
  static const record::WordList<Status> w(
      "Status", {{Status::Pending, "pending"}, {Status::Up, "up"}, {Status::Down, "down"}});
  return w;
}

const record::Table<State>& State::table() {
  static const record::Table<State> t(
      "State", record::Unknown::Skip,
      {record::field("status", &State::status), record::field("since", &State::since),
       record::field("fails", &State::fails), record::field("oks", &State::oks),
       record::field("failing_since", &State::failing_since), record::field("notified", &State::notified),
       record::field("down_since", &State::down_since), record::field("downs", &State::downs),
       record::field("flapping", &State::flapping), record::field("cert_warned", &State::cert_warned),
       record::field("first_check", &State::first_check), record::field("never_up", &State::never_up, WhenSet{})});
  return t;
}

// A monitor still pending also restarts its 30-minute wait, but never_up stays, so an alarm
// already raised is not raised again.
void State::reset_counts() {
  failing_since.reset();
  fails = 0;
  oks = 0;
  if (status == Status::Pending) first_check.reset();
}

Observation State::observe(bool ok, std::uint64_t now, std::uint32_t failures, std::uint32_t recoveries) {
  // A time later than now, as after the clock was set back, has age 0; the unsigned subtraction
  // would otherwise wrap to a huge age.
  auto age = [now](std::uint64_t t) { return t > now ? 0 : now - t; };
  auto prune = [&] {
    std::erase_if(downs, [&](std::uint64_t t) { return age(t) >= kWindowMs; });
  };
  Observation o;
  // Where the check goes after the status is settled: the hold or the
  // announcement.
  enum class Next { Hold, Announce };
  auto next = [&] { return flapping ? Next::Hold : Next::Announce; };
  Next step = Next::Announce;
  bool flag = false;

  if (status == Status::Pending && !ok) {
    if (!first_check) first_check = now;
    bump(fails);
    oks = 0;
    if (!failing_since) failing_since = now;
    o.pending = true;
    // Elapsed time decides here, not the failures threshold: with the first failure at 0, a failed
    // check at 1800000 raises the alarm, once. Setting notified to Down makes the first success
    // report a recovery.
    if (age(*first_check) >= kWindowMs && !never_up) {
      never_up = true;
      notified = Status::Down;
      down_since = first_check;
      o.event = Event::NeverUp;
      o.since = *first_check;
    }
    return o;
  }
  if (!ok) {
    bump(fails);
    oks = 0;
    if (!failing_since) failing_since = now;
    if (fails >= failures && status == Status::Up) {
      status = Status::Down;
      since = now;
      downs.push_back(now);
      prune();
      o.changed_to = Status::Down;
      // The third outage in the window is still announced, marked as flapping; a further one while
      // flapping is set returns without an event.
      if (downs.size() >= 3) {
        if (flapping) {
          o.flapping = true;
          return o;
        }
        flapping = true;
        flag = true;
        step = Next::Announce;
      } else {
        step = next();
      }
    } else {
      prune();
      step = next();
    }
  } else if (status == Status::Pending) {
    // One success is enough to leave pending; recoveries counts only for a monitor that is down.
    failing_since.reset();
    fails = 0;
    bump(oks);
    never_up = false;
    first_check.reset();
    status = Status::Up;
    since = now;
    prune();
    o.changed_to = Status::Up;
    step = next();
  } else {
    failing_since.reset();
    fails = 0;
    bump(oks);
    if (oks >= recoveries) {
      never_up = false;
      first_check.reset();
      if (status == Status::Down) {
        status = Status::Up;
        since = now;
        o.changed_to = Status::Up;
      }
    }
    prune();
    step = next();
  }

  if (step == Next::Hold) {
    // Each status change moves since and so restarts the 30 minutes. Once they have passed, this
    // same check goes on to announce the status if it differs from notified.
    if (age(since) < kWindowMs) {
      o.flapping = true;
      return o;
    }
    flapping = false;
    flag = false;
  }

  if (status == Status::Up) {
    if (notified == Status::Pending) {
      notified = Status::Up;
    } else if (notified == Status::Down) {
      o.since = down_since.value_or(now);
      down_since.reset();
      notified = Status::Up;
      o.downtime_ms = age(o.since);
      o.event = Event::Up;
    }
  } else if (status == Status::Down && notified != Status::Down) {
    notified = Status::Down;
    // The outage is dated from the first failure of the run: with failures 3 and failed checks at
    // 0, 60000 and 120000, since is 120000 but down_since is 0.
    down_since = failing_since ? std::min(now, *failing_since) : now;
    o.event = Event::Down;
    o.since = *down_since;
    o.flapping = flag;
  }
  return o;
}

}  // namespace kyv_apps::monitor::state
