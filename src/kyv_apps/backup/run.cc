/*
 * Runs a backup from claim to final record. A start claims the schedule, opens its record and log,
 * and hands all three to a thread. That thread streams the dump through a compressor into the
 * bucket, compares the stored size with what was sent and only then prunes old dumps. Failures on
 * the thread end up in the record and the event instead of escaping. Claims are taken and given
 * back under inner_->lock, so a check and the claim that follows it are one step for others
 * holding that lock.
 */
#include "kyv_apps/backup/run.h"

#include <signal.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/backup.h"
#include "kyv_apps/backup/compress.h"
#include "kyv_apps/backup/keys.h"
#include "kyv_apps/s3/upload.h"
#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"

namespace kyv_apps::backup {

using kyv_core::error::Error;
using kyv_apps::jobs::RunStatus;
namespace runs = kyv_apps::jobs::runs;

namespace run {

std::pair<std::uint64_t, std::uint64_t> dump_to(const kyv_core::client::Client& client,
                                                const kyv_core::org::OrgId& org, const std::string& instance,
                                                records::Engine engine, const kyv_apps::s3::Client& s3,
                                                const std::string& key, records::Compression compression,
                                                jobs::runs::RunLog& log, const DumpOptions& options) {
  kyv_core::clock::Clock& clk = options.clock ? *options.clock : kyv_core::clock::system();
  auto bound = kyv_core::org::client(client, org);
  auto sandbox = kyv_core::sandbox::Sandbox::get(bound, instance);
  kyv_core::exec::ExecOptions exec;
  exec.stdin = kyv_core::exec::ExecStdin::null();
  exec.timeout = options.limit;
  // An argv in the options replaces the engine's command entirely; nothing is appended to it.
  auto stream = sandbox.exec_stream(options.argv.empty() ? engine.dump_command() : options.argv, exec);
  auto compressor = compress::compressor(compression, s3.upload(key, std::string(compress::content_type(compression))));
  std::uint64_t dumped = 0;
  std::optional<std::string> write_failure;
  // Once the upload failed the dump is asked to stop; one that does not
  // within the grace is cancelled, instead of being drained for hours.
  auto stop = std::make_shared<kyv_core::clock::Cancel>();
  std::thread watchdog;
  // Taken before the loop so that the watchdog can cancel the command while this thread is still
  // busy reading the stream.
  auto controller = stream.controller();
  while (auto event = stream.next_event()) {
    if (event->kind == kyv_core::exec::ExecEvent::Kind::Stderr) {
      log.write(event->bytes);
      continue;
    }
    // Bytes that arrive after a failed upload are counted too, but the count is returned only on
    // success, when each counted byte was also accepted by the compressor.
    dumped += event->bytes.size();
    if (write_failure) continue;
    // Entered for at most one failure, since the check above skips later writes. That keeps the
    // first error as the reported one and starts at most one watchdog; assigning to a thread that
    // is still joinable would end the process.
    if (auto w = compressor->write_all(event->bytes); !w) {
      write_failure = w.error().text;
      try {
        stream.signal(SIGTERM);
      } catch (const Error&) {
        // the command may have ended already
      }
      try {
        // With the default grace, a command still streaming 30 seconds after SIGTERM is cancelled,
        // which ends the read loop. One that ends sooner lets the loop finish and raise stop, and
        // the thread leaves without cancelling.
        watchdog = std::thread([stop, controller, grace = options.term_grace, &clk]() mutable {
          if (!clk.sleep_unless(grace, *stop)) controller.cancel();
        });
      } catch (const std::system_error&) {
        // Without a thread nobody can time the grace, so the command is cut at once.
        controller.cancel();
      }
    }
  }
  // Must come before the join, which would otherwise wait out the rest of the grace.
  stop->raise();
  if (watchdog.joinable()) watchdog.join();
  std::int32_t code = 0;
  try {
    code = stream.finish();
  } catch (const Error& e) {
    // The limit is tested ahead of the upload failure, so a dump that ran into it is reported as
    // too long even if the upload had failed as well. Any other stream error after a failed upload
    // may just be the effect of the signal or the cancel, so the upload's error is thrown in its
    // place.
    if (e.get<kyv_core::error::ExecTimeout>()) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.limit).count();
      throw Error::invalid(fmt::format("the dump took longer than {}s", secs));
    }
    if (write_failure) throw Error::invalid(fmt::format("upload: {}", *write_failure));
    throw;
  }
  // Comes before the exit code, because a command stopped by SIGTERM often exits nonzero and that
  // would hide the real cause.
  if (write_failure) throw Error::invalid(fmt::format("upload: {}", *write_failure));
  if (code != 0) throw Error::invalid(fmt::format("the dump exited {}", code));
  // A command can exit 0 and write nothing; that must not count as a backup.
  if (dumped == 0) throw Error::invalid("the dump was empty");
  // Finishing the compressor hands back the upload, and finishing the upload completes the object.
  // Both wait until the status and size checks have passed, so a partial dump is not completed
  // under the key.
  auto upload = compressor->finish();
  if (!upload) throw Error::invalid(fmt::format("compress: {}", upload.error().text));
  const std::uint64_t uploaded = upload->finish();
  return {dumped, uploaded};
}

}  // namespace run

// An empty result can only mean that the same schedule is already running: for a manual trigger,
// start throws its own error when a restore is in the way.
Run Backups::run_now(const OrgId& org, std::string_view name, std::string_view by) const {
  Backup b = get(org, name);
  auto started = start(org, b.spec, RunTrigger::Manual, by, std::nullopt);
  if (!started) throw Error::invalid(fmt::format("backup {} is already running", name));
  return *started;
}

// Gives the record as it stood when the run began, or nothing if the run was skipped. A manual
// skip leaves no record, while other triggers save one with status Skipped and the reason.
std::optional<Run> Backups::start(const OrgId& org, const BackupSpec& s, RunTrigger trigger, std::string_view by,
                                  std::optional<std::int64_t> scheduled_for) const {
  RunStore store = runs(org, s.name);
  // Raises the number of run records kept; pruning of the stored dumps uses s.keep unchanged.
  const std::uint32_t keep = std::max(s.keep, kMinRunsKept);
  hook(Point::StartEntered);
  std::optional<RunGuard> guard;
  std::optional<std::string> skipped;
  {
    // The registry entry and the second read of the schedule under the
    // store lock: a deletion either sees this run or removed the schedule
    // before it; a restore into the same database either sees it or is
    // seen here.
    std::lock_guard l(inner_->lock);
    // The claim uses the schedule's name, while a restore is looked up by the database's name. Two
    // schedules of one database therefore do not exclude each other here.
    guard = Running::enter(inner_->running, org, "backup", s.name, true);
    if (!guard) {
      skipped = "the previous backup was still running";
    } else if (!s.volume && inner_->running->is_running(org, "restore", s.database)) {
      // Given back while the lock is held, so the schedule does not look busy for a run that will
      // not happen.
      guard.reset();
      if (trigger == RunTrigger::Manual) {
        throw Error::invalid(fmt::format("a restore into {} is running; back it up once it finishes", s.database));
      }
      skipped = fmt::format("a restore into {} is running", s.database);
    } else {
      // Called only for its exception: a schedule deleted since the caller read it makes the start
      // fail here.
      try {
        (void)get(org, s.name);
      } catch (const Error&) {
        guard.reset();
        throw;
      }
    }
  }
  if (skipped) {
    if (trigger == RunTrigger::Manual) return std::nullopt;
    // The record is opened and finished in one go. The log's total is read after the close and
    // before the save, so the saved record carries it.
    auto [run, log] = store.start("backup", trigger, by, scheduled_for, keep);
    run.status = RunStatus::Skipped;
    run.error = *skipped;
    run.finish(runs::now_ms(*inner_->clk));
    log.close();
    run.output_bytes = log.total();
    store.save(run);
    return std::nullopt;
  }
  std::pair<Run, RunLog> begun;
  try {
    begun = store.start("backup", trigger, by, scheduled_for, keep);
  } catch (const Error&) {
    guard.reset();
    throw;
  }
  // Copied before the record moves to the thread, so the caller's copy does not change as the run
  // proceeds.
  Run started = begun.first;
  // The thread works on its own copy, as this object may be gone before a long dump ends.
  auto self = *this;
  struct Moved {
    OrgId org;
    BackupSpec spec;
    Run run;
    RunLog log;
    RunGuard guard;
  };
  // Shared rather than moved into the lambda, so that the record, log and claim can still be
  // reached here if the thread cannot be started.
  auto moved = std::make_shared<Moved>(Moved{org, s, std::move(begun.first), std::move(begun.second), std::move(*guard)});
  try {
    inner_->threads.start(fmt::format("kyv-backup-{}", s.name), [self, moved] {
      self.run_thread(moved->org, moved->spec, std::move(moved->run), std::move(moved->log), std::move(moved->guard));
    });
  } catch (const std::system_error& e) {
    const std::string why = fmt::format("start the run: {}", e.code().message());
    // The record is settled as failed while the claim is still held; only then is the schedule
    // freed and the error passed on.
    store.fail_unstarted(moved->run, moved->log, why, runs::now_ms(*inner_->clk));
    { RunGuard released = std::move(moved->guard); }
    throw Error::invalid(why);
  }
  return started;
}

// Looks up the database, destination and instance before the dump begins, so a missing one fails
// early. The JSON it returns becomes the run's detail; a throw makes the run fail.
nlohmann::json Backups::backup_database(const OrgId& org, const BackupSpec& s, RunLog& log) const {
  auto [app, src] = database(org, s.database);
  Destination d = destination_get(org, s.destination);
  auto s3 = client(org, d);
  const auto& incus = inner_->apps.inner()->client;
  const std::string stack =
      kyv_apps::jobs::qualified(org, kyv_apps::app::stack_name(app.spec.project, app.spec.environment));
  const std::string instance = kyv_apps::jobs::running_instance(incus, org, stack, app.spec.name);
  const std::string prefix = keys::backup_prefix(d, org.str(), s.name);
  const std::string key = keys::object_key(prefix, app.spec.name, now_secs(), src.engine, s.compression);
  const std::string db = src.database_name(app.spec.name);
  log.line(fmt::format("kyv: dumping {} {} in {} to s3://{}/{}", src.engine.name(), db, instance, d.bucket, key));
  const auto began = std::chrono::steady_clock::now();
  // Only the grace and the command are set here, so the default limit of 43200 seconds (12 hours)
  // and the system clock apply.
  run::DumpOptions options;
  options.term_grace = inner_->options.term_grace;
  if (inner_->options.dump_command) options.argv = inner_->options.dump_command(src.engine);
  auto [dumped, uploaded] = run::dump_to(incus, org, instance, src.engine, s3, key, s.compression, log, options);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  log.line(fmt::format("kyv: uploaded {} bytes ({} before compression) in {:.1f}s", uploaded, dumped, secs));
  // An absent object compares unequal to any number, so missing and wrong-sized uploads both fail.
  // With 1000 bytes uploaded and no object, the text ends in "uploaded 1000 bytes, HEAD says
  // None".
  const auto size = s3.head(key);
  if (size != uploaded) {
    throw Error::invalid(fmt::format("verify {}: uploaded {} bytes, HEAD says {}", key, uploaded,
                                     size ? fmt::format("Some({})", *size) : std::string("None")));
  }
  log.line(fmt::format("kyv: verified: {} is {} bytes", key, *size));
  // Reached only once the new dump is verified, so a failed backup does not cost an older one.
  const auto listing = s3.list(prefix);
  nlohmann::json pruned = nlohmann::json::array();
  for (const auto& k : keys::select_prune(prefix, listing, s.keep)) {
    // A removal that fails is logged and left out of the pruned list; the backup itself still
    // succeeds.
    try {
      s3.remove(k);
      log.line(fmt::format("kyv: pruned {}", k));
      pruned.push_back(k);
    } catch (const Error& e) {
      log.line(fmt::format("kyv: prune {}: {}", k, e.message()));
    }
  }
  return nlohmann::json{{"key", key},
                        {"size", uploaded},
                        {"dump_bytes", dumped},
                        {"engine", std::string(src.engine.name())},
                        {"database", db},
                        {"destination", d.name},
                        {"pruned", std::move(pruned)}};
}

// Called after the dump, when the app may have been deleted; the lookup's error is swallowed so
// that it cannot leave the run thread.
std::string Backups::stack_label(const OrgId& org, std::string_view app) const {
  std::string text;
  try {
    auto a = inner_->apps.get(org, app);
    text = kyv_apps::app::stack_name(a.spec.project, a.spec.environment);
  } catch (const Error&) {
    // the event still belongs to its org
  }
  return kyv_apps::jobs::qualified(org, text);
}

void Backups::run_thread(const OrgId& org, const BackupSpec& s, Run run, RunLog log, RunGuard guard) const {
  RunStore store = runs(org, s.name);
  nlohmann::json detail;
  std::optional<std::string> failure;
  try {
    if (s.volume) {
      auto side = volumes();
      if (!side) throw Error::invalid("volume backups are not in this build yet");
      detail = side->backup_once(*this, org, s, *s.volume, log);
    } else {
      detail = backup_database(org, s, log);
    }
  } catch (const Error& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    // Errors of other kinds are caught as well, since an exception leaving a thread ends the whole
    // process.
    failure = e.what();
  }
  const std::string source = s.volume ? *s.volume : s.database;
  const std::string stack = s.volume ? kyv_apps::jobs::qualified(org, *s.volume) : stack_label(org, s.database);
  std::string kind = "backup.failed";
  std::string level = "error";
  std::string message;
  if (failure) {
    log.line(fmt::format("kyv: {}", *failure));
    run.error = *failure;
    run.status = RunStatus::Failed;
    message = fmt::format("backup {} of {} failed: {}", s.name, source, *failure);
  } else {
    // Read before detail is moved into the record. A result without a text key gives an empty name
    // in the message, and one without a size gives "null".
    const std::string key = detail.is_object() && detail.contains("key") && detail["key"].is_string()
                                ? detail["key"].get<std::string>()
                                : std::string();
    const std::string size = detail.is_object() && detail.contains("size") ? detail["size"].dump() : "null";
    run.detail = std::move(detail);
    run.status = RunStatus::Succeeded;
    kind = "backup.succeeded";
    level = "info";
    message = fmt::format("backup {} of {}: {} ({} bytes)", s.name, source, key, size);
  }
  // The end time, the closed log and its total must all be in the record before the save below.
  run.finish(runs::now_ms(*inner_->clk));
  log.close();
  run.output_bytes = log.total();
  // The schedule and its database are free in the step that makes the
  // record final, under the store lock the starts and a deletion check
  // under: whoever sees the backup finished may restore into the database,
  // or run the schedule again, at once; a deletion either refuses the run
  // or takes its final record with it.
  std::optional<std::string> unsaved;
  {
    std::lock_guard l(inner_->lock);
    { RunGuard released = std::move(guard); }
    try {
      store.save(run);
    } catch (const Error& e) {
      // Kept for printing after the lock is released; a failed save does not hold back the event.
      unsaved = e.message();
    }
  }
  if (unsaved) line(fmt::format("kyv serve: backup {}: run {}: {}", s.name, run.id, *unsaved));
  line(fmt::format("kyv serve: {}: {}", stack, message));
  inner_->apps.inner()->controller.emit_kind(kind, level, stack, source, std::nullopt, message);
}

}  // namespace kyv_apps::backup
