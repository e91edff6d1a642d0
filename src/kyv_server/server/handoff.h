// A plain connection's socket handed to another thread once a stream's head
// is out: the connection then ends without touching it. Sinks that can give
// their socket (a plain socket, a sink that checks each flush over one)
// implement `HandsOff` beside `http::Sink`.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "kyv_core/fd.h"

namespace kyv_server::server::handoff {

// The socket, with the checks the sinks on its way made at each flush.
struct Handoff {
  kyv_core::fd::UniqueFd fd;
  std::vector<std::function<bool()>> checks;
};

class HandsOff {
 public:
  virtual ~HandsOff() = default;
  // None where it cannot be given (TLS, a socket already given).
  virtual std::optional<Handoff> hand_off() = 0;
};

// The socket under `sink`, when it is one that can be given.
template <class Sink>
std::optional<Handoff> hand_off(Sink& sink) {
  auto* h = dynamic_cast<HandsOff*>(&sink);
  if (!h) return std::nullopt;
  return h->hand_off();
}

}  // namespace kyv_server::server::handoff
