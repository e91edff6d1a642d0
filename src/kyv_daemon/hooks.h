// The daemon's request hooks for the tool endpoint: who a request is (by a
// fixed order of credentials), whether a call may run, and the filtered
// event stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/controller/event.h"
#include "kyv_daemon/context.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/server/listen.h"
#include "kyv_server/server/mcp/hooks.h"

namespace kyv_daemon::daemon {

// What the event stream reads: the controller's in-memory event log.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Where a stream resumes after `seq`; a sequence past the newest restarts
  // from the beginning.
  virtual std::uint64_t resume_from(std::uint64_t seq) const = 0;
  // (next cursor, up to `limit` events after `since`), waiting up to
  // `timeout` for one.
  virtual std::pair<std::uint64_t, std::vector<kyv_core::stack::controller::Event>> wait_events(
      std::uint64_t since, std::size_t limit, std::chrono::milliseconds timeout) const = 0;
  // True once the daemon stops: streams end then, so shutdown never waits
  // on a client that keeps its stream open.
  virtual bool stopped() const { return false; }
};

// The controller's event log. Each wait is cut into short slices so a
// stream held open notices the daemon stopping.
class ControllerEvents final : public EventSource {
 public:
  ControllerEvents(std::shared_ptr<const kyv_core::stack::controller::Controller> controller,
                   kyv_server::server::listen::Shutdown stopping)
      : controller_(std::move(controller)), stopping_(std::move(stopping)) {}
  std::uint64_t resume_from(std::uint64_t seq) const override { return controller_->resume_from(seq); }
  std::pair<std::uint64_t, std::vector<kyv_core::stack::controller::Event>> wait_events(
      std::uint64_t since, std::size_t limit, std::chrono::milliseconds timeout) const override;
  bool stopped() const override { return stopping_.is_set(); }

 private:
  std::shared_ptr<const kyv_core::stack::controller::Controller> controller_;
  kyv_server::server::listen::Shutdown stopping_;
};

class EventFanout;

// An event as the stream sends it: "id:", the level as "event:", the JSON.
std::string event_frame(const kyv_core::stack::controller::Event& e);

// The org an event belongs to: the part of its stack name before "/", else
// `default`.
std::string event_org(const kyv_core::stack::controller::Event& e);


// The principal hook's answer for a request (the daemon's credential order).
kyv_server::server::mcp::Authenticated principal_of(const Daemon& d, const kyv_server::server::http::Request& req,
                                                    const kyv_server::server::access::Identity* identity);

// The event stream's writer for a caller, or throws the refusal. With a
// fan-out, a stream whose socket can be handed off is served there (at the
// fan-out's keep-alive); otherwise on its connection's thread.
kyv_server::server::http::StreamFn event_stream(const Daemon& d, std::shared_ptr<const EventSource> source,
                                                const Caller& caller, std::uint64_t last_seen,
                                                bool allow_unauthenticated,
                                                std::chrono::milliseconds keepalive = std::chrono::seconds(15),
                                                std::shared_ptr<EventFanout> fanout = nullptr);

// Every hook the daemon fills itself; audit and route are left to start-up.
kyv_server::server::mcp::Hooks hooks(std::shared_ptr<const Daemon> d, std::shared_ptr<const EventSource> events,
                                     bool allow_unauthenticated, std::shared_ptr<EventFanout> fanout = nullptr);

}  // namespace kyv_daemon::daemon
