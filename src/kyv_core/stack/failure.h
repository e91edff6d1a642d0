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

#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"

namespace kyv_core::client {
struct Client;
}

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

// How long `explain` waits for a replica's output.
inline constexpr clock::Duration kOutputWait = std::chrono::seconds(8);
// How much of a replica's output an attempt keeps.
inline constexpr std::size_t kOutputLimit = 32768;

// The error a person can act on, and the attempt to keep: waits up to
// `wait` for the replica's own output (its unit journal, or the console of
// an app container) and adds its last line to the error. Never fails.
std::pair<error::Error, FailedAttempt> explain(const client::Client& client, const std::string& instance,
                                               std::string_view service, bool app_container,
                                               const error::Error& e, std::uint64_t at_ms,
                                               clock::Duration wait = kOutputWait,
                                               clock::Clock& clk = clock::system());

// The output's last `limit` bytes from a line start.
std::string keep_tail(std::string_view output, std::size_t limit = kOutputLimit);

// Why an image cannot be pulled, from the error text; none when that is
// not the cause.
std::optional<std::string> image_missing(std::string_view image, std::string_view error_text);

// The back-off after a failed first creation and the message to show:
// doubling from 10 s up to 300 s, or from 300 s up to an hour when the
// image itself is missing.
std::pair<clock::Duration, std::string> retry(std::optional<clock::Duration> previous, std::string_view image,
                                              std::string_view message, const error::Error& e);

// The recent logs of the service's replicas (only those of `slot` when
// given), by instance name; fails only when they cannot be listed.
std::map<std::string, std::string> replica_logs(const client::Client& client, std::string_view stack,
                                                const std::string& service, bool app_container,
                                                std::uint64_t lines, std::optional<std::uint32_t> slot,
                                                clock::Clock& clk = clock::system());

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
