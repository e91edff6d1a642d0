#include "kyv_daemon/data_args.h"

#include "kyv_daemon/record_args.h"

namespace kyv_daemon::daemon::data {

namespace {

namespace rec = kyv_core::record;
namespace ra = record_args;
using kyv_apps::app::AppSpec;
using kyv_apps::backup::BackupSpec;
using kyv_apps::backup::Destination;
using kyv_apps::backup::RestoreRequest;
using kyv_apps::jobs::JobSpec;
using rec::field;
using Json = rec::Json;

// A field the stored record requires that a caller may leave out.
template <class A>
rec::Field<A> not_required(rec::Field<A> f) {
  f.required = false;
  return f;
}

const Json kString = {{"type", "string"}};
const Json kKeep = {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}};

// The settings backup_create and backup_update share: name, description
// and, where the type's own schema says more than is promised, the schema.
struct Setting {
  const char* name;
  const char* description;
  std::optional<Json> schema;
};

const std::vector<Setting>& backup_settings() {
  static const std::vector<Setting> s = {
      {"database", "The database app (or give `volume`).", std::nullopt},
      {"volume",
       "Or a named volume in the org: its snapshot is exported (incus' tar) and streamed to the bucket; restore with "
       "volume_restore.",
       std::nullopt},
      {"destination", "Where the files go: a destination's name, from backup_destination_list.", std::nullopt},
      {"schedule",
       "Cron: five fields (minute hour day-of-month month day-of-week) or @hourly, @daily, @weekly, @monthly, "
       "@yearly.",
       std::nullopt},
      {"timezone", "UTC (default) or a fixed offset such as +02:00.", std::nullopt},
      {"keep", "Backups kept in the bucket (default 7).", kKeep},
      {"compression", "How each file is compressed (default gzip).", std::nullopt},
      {"enabled", "Default true. false: kept, but never run on its schedule (backup_run still runs it).", std::nullopt},
      {"missed_grace", "How late a slot missed while the daemon was down still runs (default 1h).", std::nullopt},
  };
  return s;
}

const std::vector<Setting>& job_settings() {
  static const std::vector<Setting> s = {
      {"schedule", "Cron: five fields or @hourly, @daily, @weekly, @monthly, @yearly.", std::nullopt},
      {"timezone", "UTC (default) or a fixed offset such as +02:00.", std::nullopt},
      {"target", "{app: NAME}, or {stack: NAME, service: NAME}.", Json{{"type", "object"}}},
      {"mode",
       "exec (default): in a running replica. run: in a fresh one-off instance from the service's image, env and "
       "secrets, deleted after.",
       std::nullopt},
      {"command", "argv (a list), or a line split like a shell would (no shell runs unless you run one).",
       Json::object()},
      {"timeout", "Kill after this long (default 10m, at most 24h).", std::nullopt},
      {"concurrency", "skip (default): a run due while one is going is skipped.",
       std::nullopt},
      {"keep", "Runs kept (default 20).", kKeep},
      {"enabled",
       "Default true. false: the job is kept but never runs on its schedule (job_run still runs it) until enabled.",
       std::nullopt},
      {"user", "The user the command runs as: a name, uid or uid:gid (default: the instance's default, root).",
       std::nullopt},
      {"cwd", kCommandCwd, std::nullopt},
      {"env", "Variables set for the command, {NAME: value}, besides those of the target.", std::nullopt},
      {"missed_grace", "How late a slot missed while the daemon was down still runs (default 1h).", std::nullopt},
  };
  return s;
}

template <class A>
rec::Field<A> published(rec::Field<A> f, const Setting& s) {
  f.description = s.description;
  if (s.schema) f.schema = [schema = *s.schema](rec::Schema&) { return schema; };
  return f;
}

// A job's command given as one line: kept as written (split later, so a
// line that does not split is refused as the command's own fault).
template <class A>
rec::Field<A> or_line(rec::Field<A> f, std::optional<std::string> A::*line) {
  f.read = [read = f.read, line](A& a, const rec::Node& n, rec::Reader& r) {
    if (n.is_string()) {
      a.*line = n.text;
      return;
    }
    read(a, n, r);
  };
  return f;
}

// The same for a patch, whose member keeps the line.
template <class A>
rec::Field<A> or_line(rec::Field<A> f, nlohmann::json A::*patch) {
  f.read = [read = f.read, patch, key = f.name](A& a, const rec::Node& n, rec::Reader& r) {
    if (n.is_string()) {
      (a.*patch)[key] = n.text;
      return;
    }
    read(a, n, r);
  };
  return f;
}

constexpr const char* kWait = "Wait until it is up (default false).";

}  // namespace

const rec::Table<DatabaseCreateArgs>& DatabaseCreateArgs::table() {
  using A = DatabaseCreateArgs;
  static const rec::Table<A> t(
      "DatabaseCreateArgs",
      {ra::lifted(&A::spec, "name").nonempty().describe("The new database's name: [a-z0-9-], unique in the org; its service name."),
       ra::lifted(&A::spec, "project").describe("The project it belongs to, from project_list."),
       ra::lifted(&A::spec, "environment").describe("Default production."),
       field("engine", &A::engine)
           .require()
           .words({"postgres", "mysql", "mariadb", "mongodb", "redis"})
           .describe("Which database server runs, from its official image."),
       ra::lifted(&A::source, "version").describe("Image tag (default: 17, 8.4, 11.4, 8.0, 7.4)."),
       ra::lifted(&A::source, "database")
           .describe("Database created on first start (default: the name with - as _). Not Redis."),
       ra::lifted(&A::source, "user").describe("User created on first start (default: as database). Not Redis."),
       ra::lifted(&A::source, "urls")
           .describe("More secrets kyv keeps holding the internal URL, each with a query string for a driver's "
                     "options ({\"dsn.main-db.web\": \"sslmode=disable\"}, \"\" for none). Written at deploy and "
                     "again whenever the password changes, so no app holds a stale copy of it."),
       field("publish", &A::publish)
           .describe("Publish the port on the host: [IP:]PORT (default address 127.0.0.1). Off by default."),
       ra::lifted(&A::spec, "env")
           .schema_with(Json::object())
           .describe("Extra environment (.env text or a map), e.g. POSTGRES_INITDB_ARGS."),
       ra::lifted(&A::spec, "resources")
           .schema_with(Json(kyv_apps::app::resources_schema()))
           .describe("Limits for its instance: {cpus, memory}; none by default."),
       field("deploy", &A::deploy).describe("Deploy right away (default true)."),
       field("wait", &A::wait).describe(kWait), field("org", &A::org)});
  return t;
}

const rec::Table<DatabaseListArgs>& DatabaseListArgs::table() {
  static const rec::Table<DatabaseListArgs> t(
      "DatabaseListArgs", {field("project", &DatabaseListArgs::project).describe("Only the databases of this project."), field("org", &DatabaseListArgs::org)});
  return t;
}

const rec::Table<DatabaseGetArgs>& DatabaseGetArgs::table() {
  static const rec::Table<DatabaseGetArgs> t("DatabaseGetArgs",
                                             {field("name", &DatabaseGetArgs::name).require().nonempty().describe("The database's name, from database_list."),
                                              field("reveal", &DatabaseGetArgs::reveal).describe("Add the password and URL values (default false: references only)."),
                                              field("org", &DatabaseGetArgs::org)});
  return t;
}

const rec::Table<DestinationCreateArgs>& DestinationCreateArgs::table() {
  using A = DestinationCreateArgs;
  static const rec::Table<A> t(
      "DestinationCreateArgs",
      {ra::lifted(&A::destination, "name").nonempty(), ra::lifted(&A::destination, "endpoint"),
       ra::lifted(&A::destination, "region"), ra::lifted(&A::destination, "bucket"),
       ra::lifted(&A::destination, "prefix"), ra::lifted(&A::destination, "path_style"),
       field("access_key", &A::access_key).describe("The access key id, stored as the secret backup.<name>.access-key."),
       field("secret_key", &A::secret_key).describe("The secret access key, stored as the secret backup.<name>.secret-key."),
       // Given key values are stored as secrets of these names.
       not_required(ra::lifted(&A::destination, "access_key_secret")),
       not_required(ra::lifted(&A::destination, "secret_key_secret")),
       field("test", &A::test).describe("Write, read back and delete a small object once saved (default false)."),
       field("create_bucket", &A::create_bucket).describe("Create the bucket first (self-hosted stores)."),
       field("org", &A::org)});
  return t;
}

const rec::Table<BackupCreateArgs>& BackupCreateArgs::table() {
  static const rec::Table<BackupCreateArgs> t("BackupCreateArgs", [] {
    std::vector<rec::Field<BackupCreateArgs>> fields;
    fields.push_back(ra::lifted(&BackupCreateArgs::spec, "name").nonempty().describe("The new backup's name, unique in the org."));
    for (const auto& s : backup_settings()) fields.push_back(published(ra::lifted(&BackupCreateArgs::spec, s.name), s));
    fields.push_back(field("org", &BackupCreateArgs::org));
    return fields;
  }());
  return t;
}

const rec::Table<BackupUpdateArgs>& BackupUpdateArgs::table() {
  static const rec::Table<BackupUpdateArgs> t("BackupUpdateArgs", [] {
    std::vector<rec::Field<BackupUpdateArgs>> fields;
    fields.push_back(field("name", &BackupUpdateArgs::name).require().nonempty().describe(kBackupName));
    for (const auto& s : backup_settings()) {
      fields.push_back(published(ra::patched<BackupUpdateArgs, BackupSpec>(&BackupUpdateArgs::patch, s.name), s));
    }
    fields.push_back(field("org", &BackupUpdateArgs::org));
    return fields;
  }());
  return t;
}

const rec::Table<BackupListArgs>& BackupListArgs::table() {
  static const rec::Table<BackupListArgs> t("BackupListArgs", {field("name", &BackupListArgs::name).describe("Only this backup, with the files in its bucket."),
                                                               field("database", &BackupListArgs::database).describe("Only the backups of this database."),
                                                               field("org", &BackupListArgs::org)});
  return t;
}

const rec::Table<RunArgs>& RunArgs::table() {
  static const rec::Table<RunArgs> t("RunArgs", {field("name", &RunArgs::name).require().nonempty().describe("The backup (backup_run) or job (job_run) to run."),
                                                 field("wait", &RunArgs::wait).describe("Answer once the run has finished (default false)."),
                                                 field("timeout", &RunArgs::timeout).describe("How long wait may take, e.g. 30m (default 10m)."),
                                                 field("org", &RunArgs::org)});
  return t;
}

const rec::Table<BackupRunsArgs>& BackupRunsArgs::table() {
  static const rec::Table<BackupRunsArgs> t(
      "BackupRunsArgs", {field("name", &BackupRunsArgs::name).describe(kBackupName),
                         field("restores", &BackupRunsArgs::restores).describe("The org's restore runs instead (name not needed)."),
                         field("limit", &BackupRunsArgs::limit).range(1, 1000).describe("At most this many, newest first (default 50)."), field("org", &BackupRunsArgs::org)});
  return t;
}

const rec::Table<BackupRunLogArgs>& BackupRunLogArgs::table() {
  static const rec::Table<BackupRunLogArgs> t(
      "BackupRunLogArgs",
      {field("name", &BackupRunLogArgs::name).describe("The backup (omit with restore=true)."),
       field("restore", &BackupRunLogArgs::restore).describe("The run is a restore run (default false: a backup run)."),
       field("run", &BackupRunLogArgs::run).require().minimum(1).describe("The run's id, from backup_runs."),
       field("offset", &BackupRunLogArgs::offset).describe(kLogOffset), field("org", &BackupRunLogArgs::org)});
  return t;
}

const rec::Table<BackupRestoreArgs>& BackupRestoreArgs::table() {
  using A = BackupRestoreArgs;
  static const rec::Table<A> t(
      "BackupRestoreArgs",
      {ra::lifted(&A::request, "backup"), ra::lifted(&A::request, "destination"), ra::lifted(&A::request, "key"),
       ra::lifted(&A::request, "target"),
       ra::lifted(&A::request, "new").schema_with(
           Json{{"type", "object"},
                {"properties", {{"name", kString}, {"project", kString}, {"environment", kString}, {"version", kString}}},
                {"required", {"name"}}}),
       ra::lifted(&A::request, "confirm"),
       field("wait", &A::wait).describe("Answer once the restore has finished (default false)."),
       field("timeout", &A::timeout).describe("How long wait may take, e.g. 1h (default 30m)."),
       field("org", &A::org)});
  return t;
}

const rec::Table<JobCreateArgs>& JobCreateArgs::table() {
  static const rec::Table<JobCreateArgs> t("JobCreateArgs", [] {
    std::vector<rec::Field<JobCreateArgs>> fields;
    fields.push_back(ra::lifted(&JobCreateArgs::spec, "name").nonempty().describe("The new job's name, unique in the org."));
    for (const auto& s : job_settings()) {
      auto f = published(ra::lifted(&JobCreateArgs::spec, s.name), s);
      if (f.name == "command") f = or_line(std::move(f), &JobCreateArgs::command_line);
      fields.push_back(std::move(f));
    }
    fields.push_back(field("org", &JobCreateArgs::org));
    return fields;
  }());
  return t;
}

const rec::Table<JobUpdateArgs>& JobUpdateArgs::table() {
  static const rec::Table<JobUpdateArgs> t("JobUpdateArgs", [] {
    std::vector<rec::Field<JobUpdateArgs>> fields;
    fields.push_back(field("name", &JobUpdateArgs::name).require().nonempty().describe(kJobName));
    for (const auto& s : job_settings()) {
      // The target and the environment are objects merged into the stored ones.
      const bool merges = std::string_view(s.name) == "target" || std::string_view(s.name) == "env";
      auto f = published(ra::patched<JobUpdateArgs, JobSpec>(&JobUpdateArgs::patch, s.name,
                                                             merges ? ra::Patch::Merge : ra::Patch::Replace),
                         s);
      if (f.name == "command") f = or_line(std::move(f), &JobUpdateArgs::patch);
      fields.push_back(std::move(f));
    }
    fields.push_back(field("org", &JobUpdateArgs::org));
    return fields;
  }());
  return t;
}

const rec::Table<JobRunsArgs>& JobRunsArgs::table() {
  static const rec::Table<JobRunsArgs> t("JobRunsArgs", {field("name", &JobRunsArgs::name).require().nonempty().describe(kJobName),
                                                         field("limit", &JobRunsArgs::limit).range(1, 1000).describe("At most this many, newest first (default 50)."),
                                                         field("org", &JobRunsArgs::org)});
  return t;
}

const rec::Table<JobRunLogArgs>& JobRunLogArgs::table() {
  static const rec::Table<JobRunLogArgs> t(
      "JobRunLogArgs", {field("name", &JobRunLogArgs::name).require().nonempty().describe(kJobName),
                        field("run", &JobRunLogArgs::run).require().minimum(1).describe("The run's id, from job_runs."),
                        field("offset", &JobRunLogArgs::offset).describe("The byte of the output to read from (default 0); the answer's offset reads on."),
                        field("org", &JobRunLogArgs::org)});
  return t;
}

}  // namespace kyv_daemon::daemon::data
