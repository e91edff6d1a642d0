#include "kyv/stack_follow.h"

#include <chrono>

#include <fmt/format.h>

#include "kyv/output.h"
#include "kyv/stack.h"
#include "kyv_core/error.h"
#include "kyv_daemon/stack_args.h"

namespace kyv::stack {

using kyv_core::error::Error;
using nlohmann::json;
namespace tools = kyv_daemon::daemon::tools;

namespace {

constexpr auto kFollowCall = std::chrono::seconds(60);
constexpr auto kFollowPoll = std::chrono::seconds(1);
// What the events tool holds a call for when nothing new has come: the
// pause between two looks at the stack.
constexpr int kFollowEventWait = 1;

std::string text_at(const json& v, const char* key) {
  const json& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

const json* status_of_service(const json& status, const std::string& service) {
  for (const auto& s : list_of(status, "services")) {
    if (text_at(s, "service") == service) return &s;
  }
  return nullptr;
}

// A service at rest: converged, failing or paused, with no rollout going.
bool service_at_rest(const json& s) {
  const std::string state = text_at(s, "state");
  return (state == "converged" || state == "failing" || state == "paused") && member(s, "rollout").is_null();
}

bool record_ended(const std::string& status) {
  return status == "done" || status == "failed" || status == "superseded";
}

// The rollback's record once it has ended; null while it runs. A record no
// longer kept ended long ago.
json ended_record(const Target& t, const Call& call) {
  json answer = call_via(call, tools::stack_settings::kStackDeployments, {.name = t.name, .limit = 30}, kFollowCall);
  for (const auto& d : list_of(answer, "deployments")) {
    if (unsigned_of(member(d, "id")) != t.deployment) continue;
    return record_ended(text_at(d, "status")) ? d : json();
  }
  return json{{"id", *t.deployment}, {"status", "done"}};
}

bool target_reached(const Target& t, const json& status) {
  const json* s = status_of_service(status, *t.service);
  if (!s || !service_at_rest(*s)) return false;
  if (t.replicas && unsigned_of(member(*s, "replicas")) != *t.replicas) return false;
  if (t.from_rev && !t.from_rev->empty() && text_at(*s, "rev") == *t.from_rev) return false;
  return true;
}

// The stack's events since `since` on standard error; the new counter.
// A daemon that will not say leaves it where it was.
std::uint64_t show_events(const FollowOptions& o, std::uint64_t since, const Call& call) {
  json answer = call_via(call, tools::kEvents, {.since = since, .limit = 100, .wait = kFollowEventWait}, kFollowCall);
  for (const auto& e : list_of(answer, "events")) {
    if (text_at(e, "stack") != o.events_key) continue;
    const std::string service = text_at(e, "service");
    note(service.empty() ? text_at(e, "message") : fmt::format("{}: {}", service, text_at(e, "message")));
  }
  return unsigned_of(member(answer, "seq")).value_or(since);
}

}  // namespace

std::uint64_t events_mark(const Call& call) {
  try {
    return unsigned_of(member(call_via(call, tools::kEvents, {.limit = 1}, kFollowCall), "seq")).value_or(0);
  } catch (const Error&) {
    return 0;  // no progress lines, the wait itself still holds
  }
}

std::string service_rev(const json& status, const std::string& service) {
  const json* s = status_of_service(status, service);
  return s ? text_at(*s, "rev") : std::string();
}

Followed follow(const Target& t, const FollowOptions& o, const Call& call, kyv_core::clock::Clock& clock) {
  const auto start = clock.now();
  std::uint64_t since = o.since;
  bool progress = o.progress;
  Followed out;
  for (;;) {
    if (t.deployment) {
      out.deployment = ended_record(t, call);
      out.settled = !out.deployment.is_null();
    }
    out.status = call_via(call, tools::kStackStatus, {.name = t.name}, kFollowCall);
    if (t.service) out.settled = target_reached(t, out.status);
    if (out.settled) return out;
    if (clock.now() - start >= o.limit) return out;
    if (progress) {
      try {
        since = show_events(o, since, call);
        continue;
      } catch (const Error&) {
        progress = false;  // followed without its lines from here
      }
    }
    clock.sleep_for(kFollowPoll);
  }
}

int report(const std::string& name, const Followed& f, const std::string& timeout) {
  print_stack(f.status);
  int code = 0;
  if (!f.deployment.is_null()) {
    const std::string status = text_at(f.deployment, "status");
    const std::string error = text_at(f.deployment, "error");
    note(fmt::format("deployment {}: {}{}", member(f.deployment, "id").dump(), status,
                     error.empty() ? std::string() : ": " + error));
    if (status != "done") code = 1;
  }
  if (!f.settled) {
    note(fmt::format("kyv: stack {} is still rolling out after {}; `kyv stack ps {}` shows where it is", name,
                     timeout, name));
    return 1;
  }
  for (const auto& s : list_of(f.status, "services")) {
    if (text_at(s, "state") != "converged") code = 1;
  }
  return code;
}

}  // namespace kyv::stack
