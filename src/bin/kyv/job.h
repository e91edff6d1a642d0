// `kyv job`: an org's scheduled jobs on the daemon, created, listed,
// changed and removed; runs started now and followed, listed and read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv/args.h"
#include "kyv_core/clock.h"

namespace kyv::data {

struct JobCreate {
  std::string name;
  std::string schedule;
  std::optional<std::string> app;
  std::optional<std::string> stack;
  std::optional<std::string> service;
  std::optional<std::string> mode;
  std::optional<std::string> timeout;
  std::optional<std::string> concurrency;
  std::optional<std::uint32_t> keep;
  std::optional<std::string> timezone;
  std::optional<std::string> user;
  std::vector<std::string> env;  // KEY=VALUE as typed
  bool disabled = false;
  std::vector<std::string> command;
};
struct JobLs {
  bool json = false;
};
struct JobShow {
  std::string name;
  bool json = false;
};
struct JobUpdate {
  std::string name;
  std::optional<std::string> schedule;
  std::optional<std::string> timeout;
  bool enable = false;
  bool disable = false;
  std::vector<std::string> command;
};
struct JobRm {
  std::string name;
};
struct JobRun {
  std::string name;
  bool detach = false;
};
struct JobRuns {
  std::string name;
  bool json = false;
};
struct JobLogs {
  std::string name;
  std::optional<std::uint64_t> run;
  bool follow = false;
};
using JobCmd = std::variant<JobCreate, JobLs, JobShow, JobUpdate, JobRm, JobRun, JobRuns, JobLogs>;

args::Command job_command();
JobCmd read_job(const args::Matches& top);

// The argument object of `job_create`; Invalid for a missing target or an
// --env entry without "=", before any call.
nlohmann::json job_create_args(const JobCreate& c);
// job_update's arguments: the name and each setting given.
nlohmann::json job_update_args(const JobUpdate& c);
// The job table's rows.
std::vector<std::vector<std::string>> jobs_rows(const nlohmann::json& jobs);

int job(const std::optional<std::string>& org, const JobCmd& cmd, const apps::Call& call = kyv::call_named,
        kyv_core::clock::Clock& clock = kyv_core::clock::system());

}  // namespace kyv::data
