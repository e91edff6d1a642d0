#include "kyv/backup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/commands_accounts.h"
#include "kyv/data.h"
#include "kyv/kube.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv::data {

using args::Arg;
using args::Command;
using args::number;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

args::ParseError usage(args::ErrorKind kind, const std::string& message) {
  return args::usage_error(Cli::command(), kind, message);
}

[[noreturn]] void unknown(const std::string& name) {
  throw usage(args::ErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name));
}

void write_out(const json& text) {
  if (!text.is_string()) return;
  const auto& t = text.get_ref<const std::string&>();
  std::fwrite(t.data(), 1, t.size(), stdout);
}

Command dest_command() {
  Command c("dest", "Backup destinations (S3-compatible buckets)");
  c.hidden_alias("destination");
  c.subcommand_required();
  c.subcommand(Command("create",
                       "Add an S3-compatible bucket. The secret key is read from $KYV_S3_SECRET_KEY or, failing that, "
                       "the first line of stdin")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::option("endpoint").required().help(
                       "https://s3.<region>.amazonaws.com, an R2/B2/MinIO URL"))
                   .arg(Arg::option("bucket").required())
                   .arg(Arg::option("region").default_value("us-east-1"))
                   .arg(Arg::option("prefix").default_value(""))
                   .arg(Arg::flag("path_style").long_name("path-style").help(
                       "endpoint/bucket/key addressing (MinIO and most self-hosted stores)"))
                   .arg(Arg::option("access_key")
                            .long_name("access-key")
                            .conflicts_with("access_key_secret")
                            .help("The access key id"))
                   .arg(Arg::option("access_key_secret")
                            .long_name("access-key-secret")
                            .requires_arg("secret_key_secret")
                            .help("Or: org secrets already holding the key pair"))
                   .arg(Arg::option("secret_key_secret").long_name("secret-key-secret").requires_arg("access_key_secret"))
                   .arg(Arg::flag("no_test").long_name("no-test").help("Skip the write/read/delete check"))
                   .arg(Arg::flag("create_bucket").long_name("create-bucket").help("Create the bucket (self-hosted stores)")));
  c.subcommand(Command("ls", "").hidden_alias("list").arg(Arg::flag("json")));
  c.subcommand(Command("rm", "").hidden_alias("remove").arg(Arg::positional("name").required()));
  c.subcommand(Command("test", "Write, read back and delete a small object").arg(Arg::positional("name").required()));
  return c;
}

BackupDestCmd read_dest(const args::Matches& top) {
  const auto [s, m] = subcommand(top);
  if (s == "create") {
    return DestCreate{required_value(m, "name"),       required_value(m, "endpoint"),     required_value(m, "bucket"),
                      required_value(m, "region"),     required_value(m, "prefix"),       m.flag("path_style"),
                      m.get("access_key"),    m.get("access_key_secret"), m.get("secret_key_secret"),
                      m.flag("no_test"),      m.flag("create_bucket")};
  }
  if (s == "ls") return DestLs{m.flag("json")};
  if (s == "rm") return DestRm{required_value(m, "name")};
  if (s == "test") return DestTest{required_value(m, "name")};
  unknown(s);
}

std::string strip(std::string_view text) {
  // Blanks around a pasted key are never part of it.
  return std::string(kyv_core::text::trim(text));
}

}  // namespace

Command backup_command() {
  Command c("backup", "Database backups to S3-compatible storage, and restores (docs/guides/databases.md)");
  c.subcommand_required();
  c.subcommand(dest_command());
  c.subcommand(Command("create", "Back a database (or a named volume) up on a schedule")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::option("database").conflicts_with("volume"))
                   .arg(Arg::option("volume").help("A named volume in the org instead (restore with `kyv volume restore`)"))
                   .arg(Arg::option("destination").required())
                   .arg(Arg::option("schedule").required().help("Cron (five fields) or @hourly, @daily, @weekly, ..."))
                   .arg(Arg::option("timezone").help("UTC (default) or a fixed offset like +02:00"))
                   .arg(Arg::option("keep")
                            .value_parser(args::whole<std::uint32_t>()).help("Backups kept in the bucket (default 7)"))
                   .arg(Arg::option("compression").help("gzip (default), zstd or none")));
  c.subcommand(Command("update", "Change a backup's schedule, keep, destination; enable or disable it")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::option("schedule"))
                   .arg(Arg::option("keep").value_parser(args::whole<std::uint32_t>()))
                   .arg(Arg::option("destination"))
                   .arg(Arg::flag("enable").conflicts_with("disable"))
                   .arg(Arg::flag("disable")));
  c.subcommand(Command("ls", "List backups with their last and next runs").hidden_alias("list").arg(Arg::flag("json")));
  c.subcommand(Command("files", "The files a backup has in its bucket, newest first")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::flag("json")));
  c.subcommand(Command("run", "Back up now and follow it")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::flag("detach").short_name('d')));
  c.subcommand(Command("runs", "A backup's runs (or, with --restores, the org's restores)")
                   .arg(Arg::positional("name"))
                   .arg(Arg::flag("restores"))
                   .arg(Arg::flag("json")));
  c.subcommand(Command("logs", "A run's log (default: the latest); -f follows it")
                   .arg(Arg::positional("name"))
                   .arg(Arg::positional("run").value_parser(args::whole<std::uint64_t>()))
                   .arg(Arg::flag("restore").help("A restore run's log"))
                   .arg(Arg::flag("follow").short_name('f')));
  c.subcommand(Command("restore", "Restore a backup into a database")
                   .arg(Arg::positional("backup").help("The backup to restore from (its newest file unless --key)"))
                   .arg(Arg::option("destination").requires_arg("key").help(
                       "Or a destination and --key (a backup deleted since)"))
                   .arg(Arg::option("key"))
                   .arg(Arg::option("into").conflicts_with("new").help("Restore into this existing database, replacing its data"))
                   .arg(Arg::option("new").help("Restore into a new database created for it"))
                   .arg(Arg::option("project").requires_arg("new").help(
                       "With --new: its project (default: the backed-up database's)"))
                   .arg(Arg::option("environment").requires_arg("new"))
                   .arg(Arg::flag("yes").short_name('y').help("Do not ask before replacing data"))
                   .arg(Arg::flag("detach").short_name('d').help("Return once started")));
  c.subcommand(Command("rm", "Delete a backup schedule (its files stay in the bucket)")
                   .hidden_alias("remove")
                   .arg(Arg::positional("name").required()));
  return c;
}

BackupCmd read_backup(const args::Matches& top) {
  const auto [s, m] = subcommand(top);
  if (s == "dest") return read_dest(m);
  if (s == "create") {
    if (!m.get("database") && !m.get("volume")) {
      throw usage(args::ErrorKind::MissingRequired, "the following required argument was not provided: database");
    }
    return BackupCreate{required_value(m, "name"),     m.get("database"), m.get("volume"),
                        required_value(m, "destination"), required_value(m, "schedule"), m.get("timezone"),
                        number<std::uint32_t>(m.get("keep")), m.get("compression")};
  }
  if (s == "update") {
    return BackupUpdate{required_value(m, "name"),  m.get("schedule"), number<std::uint32_t>(m.get("keep")),
                        m.get("destination"), m.flag("enable"), m.flag("disable")};
  }
  if (s == "ls") return BackupLs{m.flag("json")};
  if (s == "files") return BackupFiles{required_value(m, "name"), m.flag("json")};
  if (s == "run") return BackupRun{required_value(m, "name"), m.flag("detach")};
  if (s == "runs") return BackupRuns{m.get("name"), m.flag("restores"), m.flag("json")};
  if (s == "logs") return BackupLogs{m.get("name"), number<std::uint64_t>(m.get("run")), m.flag("restore"), m.flag("follow")};
  if (s == "restore") {
    return RestoreArgs{m.get("backup"),  m.get("destination"), m.get("key"),    m.get("into"), m.get("new"),
                       m.get("project"), m.get("environment"), m.flag("yes"), m.flag("detach")};
  }
  if (s == "rm") return BackupRm{required_value(m, "name")};
  unknown(s);
}

Input Input::standard() {
  return {[](const std::string& name) -> std::optional<std::string> {
            const char* v = std::getenv(name.c_str());
            if (!v) return std::nullopt;
            return std::string(v);
          },
          [] { return ::isatty(0) == 1; },
          [](const std::string& prompt, bool hidden) { return auth::read_line(prompt, kMaxLine, hidden); }};
}

std::string secret_key(const Input& in) {
  if (auto v = in.getenv("KYV_S3_SECRET_KEY"); v && !v->empty() && kyv_core::text::is_utf8(*v)) return *v;
  auto line = in.line("secret key: ", true);
  if (!line) throw Error::invalid("the secret key is longer than 64 KiB");
  std::string key = strip(*line);
  if (key.empty()) {
    throw Error::invalid(
        "no secret key given: set KYV_S3_SECRET_KEY, or give the key as the first line of standard input");
  }
  return key;
}

bool confirm(const std::string& question, const Input& in) {
  if (!in.is_terminal()) throw Error::invalid(fmt::format("{}: pass --yes to confirm", question));
  auto line = in.line(clean(question) + " [y/N] ", false);
  // A line past the bound is no answer at all.
  if (!line) return false;
  const std::string answer = strip(*line);
  return answer == "y" || answer == "Y" || answer == "yes";
}

namespace {

// A destination takes no changes once made: after a failed check, the
// way to another endpoint, bucket or key.
std::string change_hint(const std::string& name) {
  return fmt::format("to change destination {0}, remove it and create it again: kyv backup dest rm {0}, then kyv "
                     "backup dest create {0} ...",
                     name);
}

int dest(const std::optional<std::string>& org, const BackupDestCmd& cmd, const apps::Call& call, const Input& in) {
  auto ask = [&]<class A>(Tool<A> tool, A args) {
    args.org = org;
    return call_via(call, tool, args, kCall);
  };
  if (const auto* c = std::get_if<DestCreate>(&cmd)) {
    tools::DestinationCreateArgs args{.destination = {.name = c->name,
                                                      .endpoint = c->endpoint,
                                                      .region = c->region,
                                                      .bucket = c->bucket,
                                                      .prefix = c->prefix,
                                                      .path_style = c->path_style},
                                      .test = !c->no_test,
                                      .create_bucket = c->create_bucket};
    if (c->access_key_secret && c->secret_key_secret) {
      args.destination.access_key_secret = *c->access_key_secret;
      args.destination.secret_key_secret = *c->secret_key_secret;
    } else if (!c->access_key) {
      throw Error::invalid(
          "give --access-key (secret key from $KYV_S3_SECRET_KEY or stdin), or --access-key-secret and "
          "--secret-key-secret");
    } else {
      args.access_key = *c->access_key;
      args.secret_key = secret_key(in);
    }
    json answer = ask(tools::kBackupDestinationCreate, std::move(args));
    note(fmt::format("created destination {}", c->name));
    const json& test = member(answer, "test");
    if (!test.is_null()) {
      if (member(test, "ok") == true) {
        note(fmt::format("test: ok ({} ms)", member(test, "ms").dump()));
      } else {
        note(fmt::format("test: FAILED: {}", s(member(test, "error"))));
        note(change_hint(c->name));
        return 1;
      }
    }
    return 0;
  }
  if (const auto* c = std::get_if<DestLs>(&cmd)) {
    json answer = ask(tools::kBackupDestinationList, {});
    if (c->json) {
      print_json(member(answer, "destinations"));
      return 0;
    }
    std::vector<std::vector<std::string>> rows{{"NAME", "ENDPOINT", "BUCKET", "PREFIX", "KEYS"}};
    for (const auto& d : list_of(answer, "destinations")) {
      rows.push_back({s(member(d, "name")), s(member(d, "endpoint")), s(member(d, "bucket")), s(member(d, "prefix")),
                      fmt::format("{}, {}", s(member(d, "access_key_secret")), s(member(d, "secret_key_secret")))});
    }
    table(rows);
    return 0;
  }
  if (const auto* c = std::get_if<DestRm>(&cmd)) {
    ask(tools::kBackupDestinationDelete, {.name = c->name});
    return 0;
  }
  const auto& t = std::get<DestTest>(cmd);
  json answer;
  try {
    answer = ask(tools::kBackupDestinationTest, {.name = t.name});
  } catch (const Error& e) {
    if (e.is_not_found()) throw;
    throw Error::invalid(fmt::format("{}; {}", e.message(), change_hint(t.name)));
  }
  note(fmt::format("ok ({} ms)", member(answer, "ms").dump()));
  return 0;
}

int restore(const std::optional<std::string>& org, const RestoreArgs& r, const apps::Call& call,
            kyv_core::clock::Clock& clock, const Input& in) {
  tools::BackupRestoreArgs args{.request = {.backup = r.backup, .destination = r.destination, .key = r.key},
                                .org = org};
  if (r.into.has_value() == r.new_.has_value()) {
    throw Error::invalid("restore --into DATABASE (replacing its data) or --new NAME");
  }
  if (r.into) {
    // Consent comes first: nothing is called without it.
    if (!r.yes) {
      const std::string question = fmt::format("restore {} into {}, replacing its data?",
                                               r.key ? *r.key : std::string("the newest backup"), *r.into);
      if (!confirm(question, in)) {
        note("not restored");
        return 1;
      }
    }
    args.request.target = *r.into;
    args.request.confirm = true;
  } else {
    args.request.new_database =
        kyv_apps::backup::NewDatabase{.name = *r.new_, .project = r.project, .environment = r.environment};
  }
  json answer = call_via(call, tools::kBackupRestore, args, kCall);
  const json& run = member(answer, "run");
  const std::uint64_t id = run_id(member(run, "id"));
  const json& detail = member(run, "detail");
  note(fmt::format("restore {}: {} into {}", id, s(member(detail, "key")), s(member(detail, "target"))));
  if (r.detach) return 0;
  return follow_started_run(id, "restore", run_log(tools::kBackupRunLog, {.restore = true, .org = org}, id, call), clock);
}

}  // namespace

json backup_create_args(const BackupCreate& c) {
  json args = {{"name", c.name}, {"destination", c.destination}, {"schedule", c.schedule}};
  if (c.database) {
    args["database"] = *c.database;
  } else if (c.volume) {
    args["volume"] = *c.volume;
  }
  if (c.timezone) args["timezone"] = *c.timezone;
  if (c.keep) args["keep"] = *c.keep;
  if (c.compression) args["compression"] = *c.compression;
  return args;
}

json backup_update_args(const BackupUpdate& c) {
  json args = {{"name", c.name}};
  if (c.schedule) args["schedule"] = *c.schedule;
  if (c.keep) args["keep"] = *c.keep;
  if (c.destination) args["destination"] = *c.destination;
  if (c.enable || c.disable) args["enabled"] = c.enable;
  return args;
}

int backup(const std::optional<std::string>& org, const BackupCmd& cmd, const apps::Call& call,
           kyv_core::clock::Clock& clock, const Input& in) {
  auto ask = [&]<class A>(Tool<A> tool, A args) {
    args.org = org;
    return call_via(call, tool, args, kCall);
  };
  // Built as JSON (read by the tools' records in the tests): a schedule's
  // settings by name, and a patch of only the settings given.
  auto ask_json = [&](auto tool, json args) { return call_json_via(call, tool, with_org(org, std::move(args)), kCall); };
  if (const auto* c = std::get_if<BackupDestCmd>(&cmd)) return dest(org, *c, call, in);
  if (const auto* c = std::get_if<RestoreArgs>(&cmd)) return restore(org, *c, call, clock, in);
  if (const auto* c = std::get_if<BackupCreate>(&cmd)) {
    json answer = ask_json(tools::kBackupCreate, backup_create_args(*c));
    note(fmt::format("created backup {}; next run {}", c->name, s(member(answer, "next_run"))));
    return 0;
  }
  if (const auto* c = std::get_if<BackupUpdate>(&cmd)) {
    json answer = ask_json(tools::kBackupUpdate, backup_update_args(*c));
    std::string next = s(member(answer, "next_run"));
    note(fmt::format("updated backup {}; next run {}", c->name, next.empty() ? "never" : next));
    return 0;
  }
  if (const auto* c = std::get_if<BackupLs>(&cmd)) {
    json answer = ask(tools::kBackupList, {});
    if (c->json) {
      print_json(member(answer, "backups"));
      return 0;
    }
    std::vector<std::vector<std::string>> rows{{"NAME", "SOURCE", "DESTINATION", "SCHEDULE", "KEEP", "LAST", "NEXT"}};
    for (const auto& e : list_of(answer, "backups")) {
      const json& b = member(e, "backup");
      std::string source = member(b, "volume").is_string() ? fmt::format("volume {}", s(member(b, "volume")))
                                                           : s(member(b, "database"));
      // Stored as typed; shown trimmed, so spaces around it keep the columns.
      std::string schedule(kyv_core::text::trim(s(member(b, "schedule"))));
      if (member(b, "enabled") == false) schedule += " (disabled)";
      rows.push_back({s(member(b, "name")), source, s(member(b, "destination")), schedule, member(b, "keep").dump(),
                      s(member(member(e, "last_run"), "status")), s(member(e, "next_run"))});
    }
    table(rows);
    return 0;
  }
  if (const auto* c = std::get_if<BackupFiles>(&cmd)) {
    json answer = ask(tools::kBackupList, {.name = c->name});
    const json& backups = list_of(answer, "backups");
    const json files = backups.empty() ? json(nullptr) : member(backups[0], "files");
    if (member(files, "error").is_string()) throw Error::invalid(s(member(files, "error")));
    if (c->json) {
      print_json(files);
      return 0;
    }
    std::vector<std::vector<std::string>> rows{{"TAKEN", "SIZE", "KEY"}};
    if (files.is_array()) {
      for (const auto& f : files) rows.push_back({s(member(f, "taken_at")), member(f, "size").dump(), s(member(f, "key"))});
    }
    table(rows);
    return 0;
  }
  if (const auto* c = std::get_if<BackupRun>(&cmd)) {
    json answer = ask(tools::kBackupRun, {.name = c->name});
    const std::uint64_t id = run_id(member(member(answer, "run"), "id"));
    note(fmt::format("backup {}: run {} started", c->name, id));
    if (c->detach) return 0;
    return follow_started_run(id, "backup", run_log(tools::kBackupRunLog, {.name = c->name, .org = org}, id, call), clock);
  }
  if (const auto* c = std::get_if<BackupRuns>(&cmd)) {
    json answer = ask(tools::kBackupRuns, {.name = c->name, .restores = c->restores});
    if (c->json) {
      print_json(member(answer, "runs"));
    } else {
      runs_table(member(answer, "runs"));
    }
    return 0;
  }
  if (const auto* c = std::get_if<BackupLogs>(&cmd)) {
    tools::BackupRunLogArgs base{.name = c->name, .restore = c->restore, .org = org};
    std::uint64_t id = 0;
    if (c->run) {
      id = *c->run;
    } else {
      const json answer = ask(tools::kBackupRuns, {.name = c->name, .restores = c->restore, .limit = 1});
      const json& runs = list_of(answer, "runs");
      std::optional<std::uint64_t> latest = runs.empty() ? std::nullopt : unsigned_of(member(runs[0], "id"));
      if (!latest) throw Error::invalid("no runs yet");
      id = *latest;
    }
    if (c->follow) return follow_run(id, c->restore ? "restore" : "backup", run_log(tools::kBackupRunLog, base, id, call), clock);
    base.run = id;
    write_out(member(ask(tools::kBackupRunLog, base), "text"));
    return 0;
  }
  ask(tools::kBackupDelete, {.name = std::get<BackupRm>(cmd).name});
  return 0;
}

}  // namespace kyv::data
