// A replica that did not come up, as the controller explains it, and the
// last such attempt of every service.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kyv_core/record.h"

namespace kyv_core::stack::failure {

struct FailedAttempt {
  std::string instance;
  std::uint64_t at_ms = 0;
  std::string reason;
  std::string output;                      // the replica's last output, from a line start
  std::optional<std::string> output_note;  // why `output` is empty

  bool operator==(const FailedAttempt&) const = default;
  static const record::Table<FailedAttempt>& record_table();
  nlohmann::ordered_json to_json() const;
  // Missing instance, at_ms, reason or output is a Json error; an array of
  // the five values in field order reads too.
  static FailedAttempt from_json(const nlohmann::json& j);
  // {instance, at_ms, reason, output_lines}.
  nlohmann::ordered_json summary() const;
};

// The last `lines` non-blank lines of a replica's output joined by " | ",
// cut to its last `chars` characters behind "..."; terminal escapes and
// other control characters are dropped first.
std::string one_line(std::string_view text, std::size_t lines, std::size_t chars);

// The last failed attempt per (qualified stack, service).
class Failures {
 public:
  void record(const std::string& stack, const std::string& service, FailedAttempt attempt);
  std::optional<FailedAttempt> last(const std::string& stack, const std::string& service) const;
  std::map<std::string, FailedAttempt> of_stack(const std::string& stack) const;
  // A removed stack leaves no attempt for a stack created under its name.
  void clear_stack(const std::string& stack);

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, FailedAttempt> table_;
};

}  // namespace kyv_core::stack::failure

namespace kyv_core::record {

template <>
struct Codec<stack::failure::FailedAttempt> {
  static stack::failure::FailedAttempt read(const Node& n, Reader& r);
  static Node write(const stack::failure::FailedAttempt& a) {
    return stack::failure::FailedAttempt::record_table().write(a);
  }
  static Json schema(Schema&) { return Json{{"type", "object"}}; }
};

}  // namespace kyv_core::record
