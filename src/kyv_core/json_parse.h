// The one reader of JSON text from outside (request bodies, websocket
// control messages, the answers of incusd and of a remote daemon): nesting
// deeper than 128 levels is refused while the text is read, before any
// value exists, so nothing later walks or copies a tree deep enough to
// exhaust a thread's stack; and so is a document of more values than its
// budget, so that a flat text of millions of tiny values never becomes a
// tree a hundred times its size.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kyv_core::json_parse {

inline constexpr std::size_t kMaxDepth = 128;
// Values (scalars, objects and arrays; keys are not counted) one document
// may hold: the default, for answers of the daemon's peers.
inline constexpr std::size_t kMaxValues = 1000000;
// What one request body may hold: no tool takes a request of that many
// values, and a refused one has cost a few megabytes at most.
inline constexpr std::size_t kRequestValues = 50000;

// A document over its budget, refused while it was read: "more than N
// values". A json exception, so every caller that catches the reader's
// faults catches it too.
class TooManyValues : public nlohmann::json::exception {
 public:
  static constexpr int kId = 599;
  explicit TooManyValues(std::size_t limit);
  std::size_t limit() const { return limit_; }

 private:
  TooManyValues(std::size_t limit, const std::string& what);
  std::size_t limit_;
};

// One document. Throws nlohmann::json::parse_error on a syntax error
// and on nesting deeper than kMaxDepth ("... parse error at byte N:
// "recursion limit exceeded"), TooManyValues past `max_values`;
// out_of_range for a number past the double range, as the library's own
// reader does.
nlohmann::json parse(std::string_view text, std::size_t max_values = kMaxValues);

// The same through the library's callback reader, for callers that watch
// keys as they come (a repeated member refused); the callback runs after
// the depth and value rules and may throw.
nlohmann::json parse(std::string_view text, const nlohmann::json::parser_callback_t& callback,
                     std::size_t max_values = kMaxValues);

// A document whose top level may be a long array (a batch): reading stops
// at the element past `max_elements`, before it is built, so a batch is
// refused for its length without the memory its elements would take (nor
// the time reading the rest of them would).
struct Batch {
  nlohmann::json value;  // null when too long
  bool too_long = false;
};
Batch parse_batch(std::string_view text, std::size_t max_elements, std::size_t max_values = kMaxValues);

// A document read only up to the member whose key `stop` (given the depth,
// 1 for the top level's members, and the key) first answers true: the tree
// built so far is returned, its open objects and arrays holding what came
// before that key, and the rest of the text is not read. The rules above
// hold for what is read.
struct Prefix {
  nlohmann::json value;
  bool stopped = false;  // false: the whole text was read
};
using StopAt = std::function<bool(std::size_t depth, const std::string& key)>;
Prefix parse_until(std::string_view text, const StopAt& stop, std::size_t max_values = kMaxValues);

// The same with any fault as a discarded value.
nlohmann::json parse_or_discarded(std::string_view text, std::size_t max_values = kMaxValues);

// A document read as events by a reader that keeps a few of its values (a
// large answer read often), so that no tree is built. An event that
// answers false stops the read.
class Events : public nlohmann::json_sax<nlohmann::json> {
 public:
  // What was seen is forgotten: the document comes again from its start.
  virtual void restart() = 0;
  bool binary(binary_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The text's events under the rules above: true when the whole text was
// read; false at a fault, past the depth or the budget, or when an event
// answered false. `parse` of the same text words the fault.
bool read_events(std::string_view text, Events& events, std::size_t max_values = kMaxValues);

// The events of a value already read (never deeper than kMaxDepth, as
// every value read here).
void replay(const nlohmann::json& value, Events& events);

}  // namespace kyv_core::json_parse
