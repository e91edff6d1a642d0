// How a service is restarted: the sandbox record's `restart` word, and the
// restart policy of a deploy block with its condition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kyv_core/record.h"

namespace kyv_core::spec {

// docker compose's `restart:` words. Read by hand: any scalar's text, so
// that a boolean false, "false" and the empty text mean `no`.
enum class RestartMode { No, Always, OnFailure, UnlessStopped };

enum class RestartCondition { None, OnFailure, Any };
const record::WordList<RestartCondition>& word_list(RestartCondition);

// When the daemon restarts a failed instance; every field as written, no
// defaults filled in.
struct RestartPolicy {
  std::optional<RestartCondition> condition;
  std::optional<std::string> delay;  // a duration text, not checked here
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::string> window;  // a duration text, not checked here

  bool operator==(const RestartPolicy&) const = default;
  static const record::Table<RestartPolicy>& table();
};

// The word of a mode as written.
std::string_view restart_word(RestartMode m);

}  // namespace kyv_core::spec

namespace kyv_core::record {

template <>
struct Codec<spec::RestartMode> {
  static spec::RestartMode read(const Node& n, Reader& r);
  static Node write(spec::RestartMode m) { return Node::string(std::string(spec::restart_word(m))); }
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record
