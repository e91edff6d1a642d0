/*
 * Counts places per key in one mutex-guarded table shared with the tickets: take adds a place
 * below the cap, and the ticket's deleter removes it again.
 */
#include "kyv_server/server/caps.h"

namespace kyv_server::server::caps {

Counts::Counts() : state_(std::make_shared<State>()) {}

Ticket Counts::take(const std::string& key, std::size_t cap) {
  std::lock_guard lock(state_->mu);
  std::size_t& n = state_->held[key];
  if (n >= cap) {
    // Indexing above created the entry, so a refusal with cap 0 has to erase it; the table keeps
    // no key at zero.
    if (n == 0) state_->held.erase(key);
    return nullptr;
  }
  ++n;
  // The ticket holds the table, so it may outlive whoever made it.
  return Ticket(static_cast<void*>(state_.get()), [state = state_, key](void*) {
    std::lock_guard lock(state->mu);
    auto it = state->held.find(key);
    if (it != state->held.end() && --it->second == 0) state->held.erase(it);
  });
}

std::size_t Counts::held(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->held.find(key);
  return it == state_->held.end() ? 0 : it->second;
}

std::size_t Counts::total() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& [key, held] : state_->held) n += held;
  return n;
}

}  // namespace kyv_server::server::caps
