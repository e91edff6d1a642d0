#include "kyv_apps/jobs/spec.h"

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_apps::jobs::spec {

namespace record = kyv_core::record;
using kyv_core::error::Error;

const record::Table<Target>& Target::table() {
  static const record::Table<Target> t("Target", {
                                                     record::field("app", &Target::app),
                                                     record::field("stack", &Target::stack),
                                                     record::field("service", &Target::service),
                                                 });
  return t;
}

const record::WordList<Mode>& word_list(Mode) {
  static const record::WordList<Mode> w("Mode", {{Mode::Exec, "exec"}, {Mode::Run, "run"}});
  return w;
}

const record::WordList<Concurrency>& word_list(Concurrency) {
  static const record::WordList<Concurrency> w("Concurrency",
                                               {{Concurrency::Skip, "skip"}, {Concurrency::Allow, "allow"}});
  return w;
}

std::string default_timeout() { return "10m"; }

const record::Table<JobSpec>& JobSpec::table() {
  static const record::Table<JobSpec> t(
      "JobSpec", {
                     record::field("name", &JobSpec::name).require(),
                     record::field("schedule", &JobSpec::schedule).require(),
                     record::field("timezone", &JobSpec::timezone),
                     record::field("target", &JobSpec::target).require(),
                     record::field("mode", &JobSpec::mode),
                     record::field("command", &JobSpec::command).require().keep_empty(),
                     record::field("timeout", &JobSpec::timeout),
                     record::field("concurrency", &JobSpec::concurrency),
                     record::field("keep", &JobSpec::keep),
                     record::field("enabled", &JobSpec::enabled),
                     record::field("user", &JobSpec::user),
                     record::field("cwd", &JobSpec::cwd),
                     record::field("env", &JobSpec::env),
                     record::field("missed_grace", &JobSpec::missed_grace),
                 });
  return t;
}

const record::Table<Job>& Job::table() {
  static const record::Table<Job> t("Job", record::Unknown::Skip,
                                    {
                                        record::field("spec", &Job::spec).require(),
                                        record::field("created_at", &Job::created_at).require(),
                                        record::field("updated_at", &Job::updated_at).require(),
                                        record::field("anchor", &Job::anchor).require(),
                                    });
  return t;
}

JobSpec spec_from_value(const nlohmann::json& value) { return record::from_json_value<JobSpec>(value); }
nlohmann::json spec_to_value(const JobSpec& spec) { return record::to_json_value(spec); }
Job job_from_text(std::string_view text) { return record::from_json<Job>(text); }
std::string job_to_text(const Job& job) { return record::to_json_pretty(job); }

std::chrono::nanoseconds parse_timeout(std::string_view text) {
  auto d = kyv_core::flex::parse_duration(text);
  if (!d) throw Error::invalid(d.error());
  if ((d->secs == 0 && d->nanos == 0) || d->secs > 86400 || (d->secs == 86400 && d->nanos > 0)) {
    throw Error::invalid(
        fmt::format("timeout {}: more than 0 and at most 24h", kyv_core::text::quote(text)));
  }
  return d->to_nanos();
}

void JobSpec::validate() const {
  kyv_core::cron::validate_name("job", name);
  const std::int32_t offset = kyv_core::cron::parse_offset(timezone.value_or("UTC"));
  (void)kyv_core::cron::Schedule::parse_in(schedule, offset);
  if (target.app) {
    if (target.stack || target.service) throw Error::invalid("target: {app: NAME}, or {stack: NAME, service: NAME}");
    kyv_apps::app::validate_app_name(*target.app);
  } else {
    if (!target.stack || !target.service) {
      throw Error::invalid("target: {app: NAME}, or {stack: NAME, service: NAME}");
    }
    kyv_core::stack::validate_stack_name(*target.stack);
  }
  if (command.empty() || command.front().empty()) throw Error::invalid("command: argv, at least the program");
  (void)parse_timeout(timeout);
  (void)kyv_core::cron::parse_grace(missed_grace);
  if (keep < 1 || keep > 1000) throw Error::invalid("keep: 1 to 1000 runs");
}

}  // namespace kyv_apps::jobs::spec
