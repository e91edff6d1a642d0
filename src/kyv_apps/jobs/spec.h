// A cron job's records: its settings (`JobSpec` with `Target`, `Mode` and
// `Concurrency`), the stored job (`Job`, the file job.json), their JSON
// forms and the rules every job's settings obey.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/record.h"

namespace kyv_apps::jobs::spec {

// What a command runs against: an app, or a stack's service.
struct Target {
  std::optional<std::string> app;
  std::optional<std::string> stack;
  std::optional<std::string> service;
  static const kyv_core::record::Table<Target>& table();
  bool operator==(const Target&) const = default;
};

// Where it runs: in a running replica, or a fresh one-off instance.
enum class Mode { Exec, Run };
const kyv_core::record::WordList<Mode>& word_list(Mode);

// Whether a run may start while an earlier one of the job is going.
enum class Concurrency { Skip, Allow };
const kyv_core::record::WordList<Concurrency>& word_list(Concurrency);

// "10m".
std::string default_timeout();

struct JobSpec {
  std::string name;
  std::string schedule;
  std::optional<std::string> timezone;  // absent: UTC
  Target target;
  Mode mode = Mode::Exec;
  std::vector<std::string> command;
  std::string timeout = default_timeout();
  Concurrency concurrency = Concurrency::Skip;
  std::uint32_t keep = 20;
  bool enabled = true;
  std::optional<std::string> user;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> missed_grace;  // absent: one hour

  // The first failed check, as Invalid.
  void validate() const;

  static const kyv_core::record::Table<JobSpec>& table();
  bool operator==(const JobSpec&) const = default;
};

// The stored job: job.json.
struct Job {
  JobSpec spec;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::int64_t anchor = 0;  // the next slot is the first after it

  static const kyv_core::record::Table<Job>& table();
  bool operator==(const Job&) const = default;
};

// JSON forms. Readers throw the reader's Json error.
JobSpec spec_from_value(const nlohmann::json& value);
nlohmann::json spec_to_value(const JobSpec& spec);  // sorted keys
Job job_from_text(std::string_view text);
std::string job_to_text(const Job& job);  // job.json: pretty, declared order

// The timeout as a duration: more than 0 and at most 24 hours; Invalid
// with the duration reader's message, or "timeout {}: more than 0 and at
// most 24h".
std::chrono::nanoseconds parse_timeout(std::string_view text);

}  // namespace kyv_apps::jobs::spec
