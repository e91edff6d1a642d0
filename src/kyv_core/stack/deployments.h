// Per-stack metadata beside the definition: numbered deployment records
// (the newest 30), the stack's domains and its environment file, and the
// follower that carries a started record to done or failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/domain.h"
#include "kyv_core/stack/controller/event.h"
#include "kyv_core/stack/failure.h"

namespace kyv_core::stack {
struct StackDef;
}

namespace kyv_core::stack::deployments {

enum class Status { Queued, Deploying, Done, Failed, Superseded };
const record::WordList<Status>& word_list(Status);
bool is_final(Status s);

// One line of a deployment's log, from a controller event.
struct LogLine {
  std::uint64_t at = 0;  // milliseconds since the epoch
  std::string level;
  std::string service;  // empty: the whole stack
  std::string message;

  bool operator==(const LogLine&) const = default;
  static const record::Table<LogLine>& record_table();
};

struct Deployment {
  std::uint64_t id = 0;
  std::string stack;
  std::string trigger;
  std::string action;
  std::string actor;
  Status status = Status::Queued;
  std::optional<std::uint64_t> rollback_of;
  std::vector<std::string> services;
  std::vector<std::string> reused_secrets;
  std::optional<std::string> error;
  std::uint64_t created_at = 0;  // seconds
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
  std::string source;
  std::string base_dir;
  std::string env;
  std::map<std::string, std::vector<spec::DomainSpec>> domains;
  std::vector<LogLine> events;  // oldest first, at most 1000
  std::uint64_t events_seq = 0;
  std::map<std::string, failure::FailedAttempt> failed_attempts;

  bool operator==(const Deployment&) const = default;
  static const record::Table<Deployment>& record_table();

  // The record without source, base_dir, env, domains, events, events_seq
  // and failed_attempts; null when it cannot be written.
  nlohmann::ordered_json summary() const;
  // "HH:MM:SS [level] service: message" lines (UTC; info and log carry no
  // level, a stack-wide line no service).
  std::string log() const;
};

// One service as the controller reports it to a follower.
struct ServiceState {
  std::string service;
  std::string rev;
  std::uint32_t replicas = 0;
  std::string state;  // "converged", "failing", "paused", ...
  std::optional<std::string> message;
};

// What a follower reads of the stack controller.
class RolloutSource {
 public:
  virtual ~RolloutSource() = default;
  // Events after `since`, oldest first, the newest `limit` at most.
  virtual std::vector<controller::Event> events(std::uint64_t since, std::size_t limit) = 0;
  // The stack's current definition, or the controller's error.
  virtual std::shared_ptr<const StackDef> definition(const std::string& qualified) = 0;
  // Its services' states, or the controller's error.
  virtual std::vector<ServiceState> status(const std::string& qualified) = 0;
  // The last failed attempt of each of its services.
  virtual std::map<std::string, failure::FailedAttempt> failed_attempts(const std::string& qualified) = 0;
};

// Writes through a temporary sibling (extension "tmp"), mode 0600, never
// through a link, flushed and renamed into place; missing directories are
// made 0700. Io errors.
void write_private(const std::filesystem::path& path, std::string_view bytes);

class StackMeta {
 public:
  explicit StackMeta(std::filesystem::path root);

  // Every operation naming a stack refuses a name that is no stack name.
  std::filesystem::path stack_dir(const org::OrgId& org, std::string_view stack) const;
  bool exists(const org::OrgId& org, std::string_view stack) const;
  // Under the lock, so a follower cannot write the record back meanwhile.
  void remove(const org::OrgId& org, std::string_view stack) const;

  // Highest id first; files that do not read or parse are passed over.
  std::vector<Deployment> deployments(const org::OrgId& org, std::string_view stack) const;
  Deployment deployment(const org::OrgId& org, std::string_view stack, std::uint64_t id) const;
  void save(const org::OrgId& org, const Deployment& d) const;
  // Numbers the record, marks it deploying, supersedes the unfinished ones
  // and keeps the newest 30.
  Deployment start(const org::OrgId& org, Deployment d) const;
  // Settles every record a stopped daemon left queued or deploying. The
  // newest record of a stack that `source` still holds is followed again
  // (`watch`, for `limit`): it ends done or failed by what the controller
  // reaches. Every other one, or all without a source, is failed. The
  // daemon calls it once its controller runs, before any deployment can
  // start: a record started earlier would be taken too.
  void recover(std::shared_ptr<RolloutSource> source = nullptr,
               clock::Duration limit = std::chrono::seconds(900)) const;

  std::map<std::string, std::vector<spec::DomainSpec>> domains(const org::OrgId& org, std::string_view stack) const;
  void set_domains(const org::OrgId& org, std::string_view stack,
                   const std::map<std::string, std::vector<spec::DomainSpec>>& domains) const;
  std::string env(const org::OrgId& org, std::string_view stack) const;
  void set_env(const org::OrgId& org, std::string_view stack, std::string_view text) const;

  // Follows the rollout on a thread of its own until the record is final;
  // `stop_followers` (or the last copy of this store going) ends and joins
  // every follower.
  void watch(std::shared_ptr<RolloutSource> source, const org::OrgId& org, std::string_view stack, std::uint64_t id,
             clock::Duration limit) const;
  void stop_followers() const;
  // The follower's body: one pass a second until the record is final, it
  // cannot be read or saved, or `cancel` is raised.
  void follow(RolloutSource& source, const org::OrgId& org, std::string_view stack, std::uint64_t id,
              clock::Duration limit, clock::Clock& clk = clock::system(), const clock::Cancel* cancel = nullptr) const;

  // One pass of the follower now, for a caller that saw the rollout end:
  // true when the record is final after it.
  bool settle(RolloutSource& source, const org::OrgId& org, std::string_view stack, std::uint64_t id) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  // One pass: true when following ends (the record final, unreadable or
  // unwritable).
  bool pass(RolloutSource& source, const org::OrgId& org, std::string_view stack, std::uint64_t id,
            clock::Duration limit, clock::Clock& clk, clock::TimePoint started) const;
  struct Followers;
  std::filesystem::path root_;
  std::shared_ptr<std::mutex> lock_;
  std::shared_ptr<Followers> followers_;
};

}  // namespace kyv_core::stack::deployments

namespace kyv_core::record {

template <>
struct Codec<stack::deployments::LogLine> {
  static stack::deployments::LogLine read(const Node& n, Reader& r);
  static Node write(const stack::deployments::LogLine& l) {
    return stack::deployments::LogLine::record_table().write(l);
  }
  static Json schema(Schema&) { return Json{{"type", "object"}}; }
};

template <>
struct Codec<stack::deployments::Deployment> {
  static stack::deployments::Deployment read(const Node& n, Reader& r);
  static Node write(const stack::deployments::Deployment& d) {
    return stack::deployments::Deployment::record_table().write(d);
  }
  static Json schema(Schema&) { return Json{{"type", "object"}}; }
};

}  // namespace kyv_core::record
