// The event stream: a hub that fans events out to websocket listeners,
// each with incusd's filters (event types, one project or all of them).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http.h"

namespace incusd_sim {

struct EventFilter {
  std::set<std::string> types;  // empty: every type
  std::string project = "default";
  bool all_projects = false;
  bool accepts(const Json& event) const;
};

class EventHub {
 public:
  struct Listener {
    EventFilter filter;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool dropped = false;  // fell too far behind
    bool broken = false;   // cut by the control route, without a close frame
  };

  std::shared_ptr<Listener> subscribe(EventFilter filter);
  void unsubscribe(const std::shared_ptr<Listener>& l);
  // Sends the event (with "type", "project", "metadata") to every listener
  // whose filter takes it; adds "timestamp" and "location" unless the
  // event carries them.
  void publish(Json event);
  // Cuts every open event stream at once (POST /sim/events/close).
  void break_all();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Listener>> listeners_;
};

struct Ctx;
// GET /1.0/events: the websocket handshake, then the stream.
Response events_handler(Ctx& ctx);

// Server-side websocket helpers (RFC 6455), shared with later upgrades.
namespace ws {
std::string accept_key(const std::string& client_key);
std::string frame(int opcode, std::string_view payload);  // unmasked, FIN set
}  // namespace ws

}  // namespace incusd_sim
