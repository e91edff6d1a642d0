/*
 * Restores a dump from an S3 destination into an existing database or one created for it.
 * Backups::restore checks the request, claims the target and returns a started run; the rest
 * happens on a background thread. There restore_run calls restore_work, which creates the database
 * if asked, downloads and decompresses the object, and has restore_from stream it into a command
 * in the target's instance. The RunGuard taken at the start travels with the job and holds the
 * target until the work has ended, and restore_run then records the outcome.
 */
#include "kyv_apps/backup/restore.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/backup.h"
#include "kyv_apps/backup/compress.h"
#include "kyv_apps/backup/keys.h"
#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"

namespace kyv_apps::backup {

using kyv_core::error::Error;
using kyv_apps::jobs::RunStatus;
namespace record = kyv_core::record;
namespace runs = kyv_apps::jobs::runs;

// Only the name is required; restore_work fills in the other three from the source database or
// from defaults.
const record::Table<NewDatabase>& NewDatabase::table() {
  static const record::Table<NewDatabase> t("NewDatabase",
                                            {
                                                record::field("name", &NewDatabase::name).require(),
                                                record::field("project", &NewDatabase::project),
                                                record::field("environment", &NewDatabase::environment),
                                                record::field("version", &NewDatabase::version),
                                            });
  return t;
}

// Nothing is marked required because the valid combinations span fields, and Backups::restore
// checks them. The field is called "new", which cannot be a C++ member name, hence `new_database`.
const record::Table<RestoreRequest>& RestoreRequest::table() {
  static const record::Table<RestoreRequest> t("RestoreRequest",
                                               {
                                                   record::field("backup", &RestoreRequest::backup)
                                                       .describe("The backup whose file to restore: its newest, or the one `key` names."),
                                                   record::field("destination", &RestoreRequest::destination)
                                                       .describe("Or the destination holding the file `key` names."),
                                                   record::field("key", &RestoreRequest::key)
                                                       .describe("The file's object key in the bucket, from backup_list or backup_runs."),
                                                   record::field("target", &RestoreRequest::target)
                                                       .describe("An existing database of the same engine whose data is replaced."),
                                                   record::field("new", &RestoreRequest::new_database)
                                                       .describe("Or a database made for it: {name, project?, environment?, version?}."),
                                                   record::field("confirm", &RestoreRequest::confirm)
                                                       .describe("true to replace `target`'s data; refused without it."),
                                               });
  return t;
}

namespace restore {

// Feeds `reader` to the restore command's input and its output to `log`, and returns the number of
// bytes sent, which is the decompressed size when the reader decompresses. It throws unless the
// whole dump was read and taken and the command exited 0.
std::uint64_t restore_from(const kyv_core::client::Client& client, const kyv_core::org::OrgId& org,
                           const std::string& instance, records::Engine engine, const std::string& source_db,
                           kyv_core::client::stream::ByteSource& reader, jobs::runs::RunLog& log,
                           const RestoreOptions& options) {
  auto bound = kyv_core::org::client(client, org);
  auto sandbox = kyv_core::sandbox::Sandbox::get(bound, instance);
  kyv_core::exec::ExecOptions exec;
  exec.stdin = kyv_core::exec::ExecStdin::piped();
  exec.timeout = options.limit;
  exec.env["KYV_SOURCE_DB"] = source_db;
  auto stream = sandbox.exec_stream(options.argv.empty() ? engine.restore_command() : options.argv, exec);
  struct Result {
    std::uint64_t sent = 0;
    bool stopped = false;  // the command's input went away with bytes left
    bool panicked = false;
    std::optional<Error> error;
  } result;
  auto controller = stream.controller();
  // Sends the end-of-input mark and drops the sender, so a second call does nothing. Without the
  // mark, a command that reads to the end of its input would keep waiting.
  auto close = [&controller] {
    if (controller.stdin) {
      controller.stdin->send(std::nullopt);
      controller.stdin.reset();
    }
  };
  // Input is written on its own thread while this one drains the output. On a single thread, a
  // command blocked on unread output would stop taking input and neither side could go on.
  std::thread writer;
  try {
    writer = std::thread([&] {
      try {
        std::string buf(kPiece, '\0');
        for (;;) {
          std::size_t n = 0;
          try {
            n = reader.read(buf.data(), buf.size());
          } catch (const Error& e) {
            // Input is closed on a failed read too, so that the command can end and the loop
            // reading its output can finish.
            close();
            result.error = Error::invalid(fmt::format("reading the backup: {}", e.message()));
            return;
          }
          if (n == 0) break;
          try {
            controller.write_stdin(std::string_view(buf.data(), n));
          } catch (const Error&) {
            // A failed write is only noted here; it is judged after the command has ended, behind
            // the errors that rank before it.
            result.stopped = true;
            break;
          }
          result.sent += n;
        }
        close();
      } catch (...) {
        result.panicked = true;
      }
    });
  } catch (const std::system_error& e) {
    // The command is already running and waiting for input at this point, so it is cancelled
    // before the error leaves.
    stream.cancel();
    throw Error::invalid(fmt::format("start the restore writer: {}", e.code().message()));
  }
  while (auto event = stream.next_event()) log.write(event->bytes);
  // An error from finish() is kept rather than thrown on the spot, because the writer has to be
  // joined first: destroying a joinable std::thread ends the process.
  std::optional<Error> waited;
  std::int32_t code = 0;
  try {
    code = stream.finish();
  } catch (const Error& e) {
    waited = e;
  }
  // `result` is shared with the writer without a lock; reading it is sound only after this join.
  writer.join();
  if (result.panicked) throw Error::invalid("the restore writer panicked");
  // The reader's error goes before the exit code: closing the input early can look like a normal
  // end to the command, which may then exit 0 on a truncated dump.
  if (result.error) throw *result.error;
  if (waited) throw *waited;
  // This hides the exit code: a command that quits with 3 after taking 65536 bytes is reported as
  // having stopped reading after 65536 bytes.
  if (result.stopped) {
    throw Error::invalid(fmt::format("the restore stopped reading after {} bytes of the dump", result.sent));
  }
  if (code != 0) throw Error::invalid(fmt::format("the restore exited {}", code));
  return result.sent;
}

}  // namespace restore

// What the background thread needs, settled beforehand. One of `target` and `new_database` is set,
// and `target_name` holds the database's name in either case. `source` stays empty when the dumped
// database can no longer be found.
struct Backups::RestoreJob {
  OrgId org;
  Destination destination;
  std::string key;
  Engine engine;
  Compression compression = Compression::None;
  std::optional<std::string> target;
  std::optional<NewDatabase> new_database;
  std::optional<std::pair<kyv_apps::app::App, kyv_apps::app::database::DatabaseSource>> source;
  std::string target_name;
};

// Refusals of the request are thrown to the caller. Once the thread has started, failures appear
// only in the run's record, and the returned Run is a copy from the start that does not change.
Run Backups::restore(const OrgId& org, const RestoreRequest& req, std::string_view by) const {
  if (req.target.has_value() == req.new_database.has_value()) {
    throw Error::invalid("restore into `target` (an existing database) or `new` (a database to create), one of them");
  }
  // The engine and compression given here are overwritten from the parsed key before anything uses
  // them.
  RestoreJob job{org, {}, {}, Engine::Postgres, Compression::None, req.target, req.new_database, std::nullopt, {}};
  std::string prefix;
  std::string source_name;
  if (req.backup) {
    Backup b = get(org, *req.backup);
    if (b.spec.volume) {
      throw Error::invalid(fmt::format(
          "{} backs up a volume: restore it with volume_restore (kyv volume restore), into a new volume", b.spec.name));
    }
    job.destination = destination_get(org, b.spec.destination);
    prefix = keys::backup_prefix(job.destination, org.str(), b.spec.name);
    if (req.key) {
      job.key = *req.key;
    } else {
      auto found = files_at(org, job.destination, prefix);
      if (found.empty()) throw Error::invalid(fmt::format("no backups under {}", prefix));
      job.key = found.front().key;
    }
    source_name = b.spec.database;
  } else {
    if (!req.destination) throw Error::invalid("name a `backup`, or a `destination` and `key`");
    job.destination = destination_get(org, *req.destination);
    if (!req.key) throw Error::invalid("with `destination`, name the object with `key`");
    job.key = *req.key;
    // The key supplies its own prefix: "a/b/db-<stamp>.<engine>" gives "a/b/", and a key without a
    // slash gives an empty one. The part left for parse_key is then the bare file name.
    const auto slash = job.key.rfind('/');
    prefix = slash == std::string::npos ? std::string() : job.key.substr(0, slash + 1);
  }
  // For a named backup this also ties the key to that backup: a file of another schedule does not
  // start with the prefix and is refused.
  auto parsed = keys::parse_key(prefix, job.key);
  if (!parsed) throw Error::invalid(fmt::format("{}: not a backup kyv wrote", job.key));
  job.engine = parsed->engine;
  job.compression = parsed->compression;
  // With no schedule to name the database, the name comes from the key, where object_key put it.
  if (!req.backup) source_name = parsed->name;
  if (req.target) {
    auto [app, src] = database(org, *req.target);
    // Compatibility is asked for rather than equality, since a dump may load into a related
    // engine, as mysql's does into mariadb.
    if (!compatible(parsed->engine, src.engine)) {
      throw Error::invalid(fmt::format("{} is a {} dump; {} is {}", job.key, parsed->engine.name(), *req.target,
                                       src.engine.name()));
    }
    // Confirmation is checked last, so a missing target or a wrong engine is reported before the
    // caller is asked to agree to losing data.
    if (!req.confirm) {
      throw Error::invalid(
          fmt::format("restoring replaces the data in database {}; pass confirm: true", *req.target));
    }
    job.target_name = *req.target;
  } else {
    job.target_name = req.new_database->name;
  }
  hook(Point::RestoreEntered);
  std::optional<RunGuard> guard;
  {
    // Under the store lock, as a backup's start checks for restores: a
    // backup of a half-restored database would replace a good dump.
    std::lock_guard l(inner_->lock);
    std::vector<Backup> schedules;
    try {
      schedules = list(org);
    } catch (const Error&) {
      // no readable schedules: none can be running
    }
    for (const auto& b : schedules) {
      if (!b.spec.volume && b.spec.database == job.target_name &&
          inner_->running->is_running(org, "backup", b.spec.name)) {
        throw Error::invalid(fmt::format("a backup of {} is running; restore once it finishes", job.target_name));
      }
    }
    // Claims the target by name, so restores into different databases can run side by side. It has
    // to happen under the same lock as the check above, or a backup could start between the two.
    guard = Running::enter(inner_->running, org, "restore", job.target_name, true);
    if (!guard) throw Error::invalid(fmt::format("a restore into {} is already running", job.target_name));
  }
  RunStore store = restore_runs(org);
  std::pair<Run, RunLog> begun;
  try {
    begun = store.start("restore", RunTrigger::Manual, by, std::nullopt, kRestoresKept);
    // Saved before the thread starts, so the run shows what it is restoring from the outset;
    // restore_run adds "bytes" on success.
    begun.first.detail = nlohmann::json{{"key", job.key},
                                        {"destination", job.destination.name},
                                        {"target", job.target_name},
                                        {"new", job.new_database.has_value()},
                                        {"engine", std::string(job.engine.name())}};
    store.save(begun.first);
  } catch (const Error&) {
    guard.reset();
    throw;
  }
  // The source only supplies defaults for a new database and the name the data had in the dump, so
  // the restore can go on without it.
  try {
    job.source = database(org, source_name);
  } catch (const Error&) {
    // the source database is gone, or no database: not reported
  }
  // Copied before `begun.first` is moved into the holder below.
  Run started = begun.first;
  auto self = *this;
  struct Moved {
    RestoreJob job;
    Run run;
    RunLog log;
    RunGuard guard;
  };
  // Shared between the thread and this function: if the thread cannot be started, the handler
  // below still needs the run, the log and the guard.
  auto moved = std::make_shared<Moved>(Moved{std::move(job), std::move(begun.first), std::move(begun.second),
                                             std::move(*guard)});
  try {
    inner_->threads.start("kyv-restore", [self, moved] {
      self.restore_run(moved->job, std::move(moved->run), std::move(moved->log), std::move(moved->guard));
    });
  } catch (const std::system_error& e) {
    const std::string why = fmt::format("start the restore: {}", e.code().message());
    // No thread will finish this run, so it is marked failed here instead of staying open.
    store.fail_unstarted(moved->run, moved->log, why, runs::now_ms(*inner_->clk));
    { RunGuard released = std::move(moved->guard); }
    throw Error::invalid(why);
  }
  return started;
}

// Does the restore itself and throws on failure; restore_run turns the result or the error into
// the run's record.
std::uint64_t Backups::restore_work(const RestoreJob& job, RunLog& log) const {
  const OrgId& org = job.org;
  const auto& apps = inner_->apps;
  if (!job.target && !job.new_database) throw Error::invalid("no restore target");
  if (!job.target) {
    // The request's own values win, then those of the source database. The environment falls back
    // to "production", but a project has no default and must come from one of the two.
    const auto& n = *job.new_database;
    const kyv_apps::app::AppSpec* source_spec = job.source ? &job.source->first.spec : nullptr;
    std::string project;
    if (n.project) project = *n.project;
    else if (source_spec) project = source_spec->project;
    else throw Error::invalid("new: give the project");
    std::string environment = n.environment ? *n.environment
                                            : source_spec ? source_spec->environment : std::string("production");
    std::string version;
    // Staying on the source's version comes before the engine's default: a dump from version 16
    // goes into a new 16 unless the request says otherwise.
    if (n.version) version = *n.version;
    else if (job.source && !job.source->second.version.empty()) version = job.source->second.version;
    else version = std::string(job.engine.default_version());
    nlohmann::json value = {{"name", n.name},
                            {"project", project},
                            {"environment", environment},
                            {"source", {{"database", {{"engine", std::string(job.engine.name())}, {"version", version}}}}}};
    auto spec = kyv_apps::app::AppSpec::from_value(value);
    log.line(fmt::format("kyv: creating database {} ({} {}) in {}/{}", n.name, job.engine.name(), version, project,
                         environment));
    (void)apps.create(org, spec);
    // The deployment has to be done before going on, as the restore command runs inside the new
    // database's instance.
    auto d = apps.enqueue(org, n.name, kyv_apps::apps::Trigger::Api, "restore", std::nullopt, std::nullopt);
    auto done = apps.wait(org, n.name, d.id, inner_->options.deploy_limit);
    if (done.status != kyv_apps::apps::Status::Done) {
      throw Error::invalid(fmt::format("deploying {}: {}", n.name,
                                       done.error.value_or(std::string(kyv_apps::apps::status_name(done.status)))));
    }
    log.line(fmt::format("kyv: database {} is up", n.name));
  }
  const std::string& target = job.target_name;
  // Looked up here even for an existing target: a new database had no record when the request was
  // checked.
  auto [app, src] = database(org, target);
  const auto& incus = apps.inner()->client;
  const std::string stack =
      kyv_apps::jobs::qualified(org, kyv_apps::app::stack_name(app.spec.project, app.spec.environment));
  const std::string instance = kyv_apps::jobs::running_instance(incus, org, stack, target);
  auto s3 = client(org, job.destination);
  auto download = s3.get(job.key);
  // This is the size of the stored object, while the closing line counts decompressed bytes, so
  // the two differ for a compressed dump.
  log.line(fmt::format("kyv: restoring s3://{}/{} ({} bytes) into {} ({})", job.destination.bucket, job.key,
                       download.length, target, instance));
  // The database name as it was in the dump, passed on in KYV_SOURCE_DB. Without the source's
  // record, the target's own database name is used.
  const std::string source_db =
      job.source ? job.source->second.database_name(job.source->first.spec.name) : src.database_name(target);
  auto reader = compress::decompressor(job.compression, std::move(download.body));
  restore::RestoreOptions options;
  if (inner_->options.restore_command) options.argv = inner_->options.restore_command(src.engine);
  // The target's own command: a mysql dump loads into mariadb with
  // mariadb's tools and environment.
  const std::uint64_t bytes = restore::restore_from(incus, org, instance, src.engine, source_db, *reader, log, options);
  log.line(fmt::format("kyv: restored {} bytes of dump", bytes));
  // For Redis the command's exit is not the end: the database has to come back afterwards, and one
  // that does not fails the restore although all bytes were sent.
  if (src.engine == Engine::Redis) {
    inner_->clk->sleep_for(inner_->options.redis_settle);
    auto [converged, why] = apps.wait_converged(org, target);
    if (!converged) throw Error::invalid(fmt::format("{} did not come back: {}", target, why));
  }
  return bytes;
}

// The body of the background thread. Errors from the work are turned into text, so the run is
// finished, logged and announced on failure as on success.
void Backups::restore_run(const RestoreJob& job, Run run, RunLog log, RunGuard guard) const {
  RunStore store = restore_runs(job.org);
  // Past the try block exactly one of these two is set, which is why the failure branch reads
  // `*failure` without a check.
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> failure;
  try {
    bytes = restore_work(job, log);
  } catch (const Error& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const std::string stack = stack_label(job.org, job.target_name);
  // These start out as the failure's values; only the success branch replaces them.
  std::string kind = "restore.failed";
  std::string level = "error";
  std::string message;
  if (bytes) {
    if (!run.detail.is_object()) run.detail = nlohmann::json::object();
    run.detail["bytes"] = *bytes;
    run.exit_code = 0;
    run.status = RunStatus::Succeeded;
    kind = "restore.succeeded";
    level = "info";
    message = fmt::format("restore of {} into {} done ({} bytes)", job.key, job.target_name, *bytes);
  } else {
    log.line(fmt::format("kyv: {}", *failure));
    run.error = *failure;
    run.status = RunStatus::Failed;
    message = fmt::format("restore of {} into {} failed: {}", job.key, job.target_name, *failure);
  }
  run.finish(runs::now_ms(*inner_->clk));
  // Closed after the failure line is written and before the total is taken, so `output_bytes`
  // includes that line.
  log.close();
  run.output_bytes = log.total();
  // The target is free once the work is done, before the record says so:
  // whoever sees the restore finished may back the database up at once.
  { RunGuard released = std::move(guard); }
  // By now the database has its data or the work has failed, so a record that cannot be saved is
  // only logged and the event still goes out.
  try {
    store.save(run);
  } catch (const Error& e) {
    line(fmt::format("kyv serve: restore {}: {}", run.id, e.message()));
  }
  line(fmt::format("kyv serve: {}: {}", stack, message));
  inner_->apps.inner()->controller.emit_kind(kind, level, stack, job.target_name, std::nullopt, message);
}

}  // namespace kyv_apps::backup
