// How many of one kind of thing each holder has at once, each under a
// cap: a caller's event streams and calls in flight, a caller's and an
// org's sessions. A place is held by a ticket and given back when the last
// copy of the ticket goes, wherever that is (a stream served by another
// thread keeps its place).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kyv_server::server::caps {

using Ticket = std::shared_ptr<void>;

class Counts {
 public:
  Counts();
  // A place for `key`; none when `key` holds `cap` places already.
  Ticket take(const std::string& key, std::size_t cap);
  std::size_t held(const std::string& key) const;
  // Places held by every key together.
  std::size_t total() const;

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::size_t> held;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kyv_server::server::caps
