#include "kyv/volumes.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "kyv/data.h"
#include "kyv/db.h"
#include "kyv/kube.h"
#include "kyv/output.h"
#include "kyv_core/error.h"

namespace kyv::volumes {

using args::Arg;
using args::Command;
using args::number;
using kyv::data::kCall;
using kyv::data::s;
using kyv::data::with_org;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

std::string field(const args::Matches& m, const char* id) {
  auto v = m.get(id);
  if (!v) throw Error::invalid(std::string("the following required argument was not provided: ") + id);
  return *v;
}

void write_out(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

json list_or_null(const json& answer, const char* key) {
  const json& v = member(answer, key);
  return v.is_null() ? json(nullptr) : v;
}

}  // namespace

Command snapshot_command() {
  Command c("snapshot", "Snapshots of a named volume in an org, now or on a schedule (kyv serve)");
  c.subcommand_required();
  c.subcommand(Command("create", "Snapshot a volume now (the pre-snapshot hook runs first) and follow it")
                   .arg(Arg::positional("name").required().help("The volume"))
                   .arg(Arg::option("snapshot").long_name("as").value_name("SNAPSHOT").help(
                       "The snapshot's name (default manual-<stamp>)"))
                   .arg(Arg::flag("detach").short_name('d').help("Return once it has started")));
  c.subcommand(Command("ls", "List a volume's snapshots, newest first")
                   .hidden_alias("list")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::flag("json")));
  c.subcommand(Command("rm", "Delete a snapshot")
                   .hidden_alias("remove")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::positional("snapshot").required()));
  c.subcommand(Command("schedule", "Set the snapshot schedule, retention and hook")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::option("schedule").conflicts_with("off").help("Cron (five fields) or @hourly, @daily, ..."))
                   .arg(Arg::flag("off").help("Remove the schedule"))
                   .arg(Arg::option("timezone"))
                   .arg(Arg::option("keep").value_parser(args::whole<std::uint32_t>()).help(
                       "Scheduled (auto-*) snapshots kept (default 7)"))
                   .arg(Arg::option("hook_timeout").long_name("hook-timeout").help(
                       "How long /etc/kyv/pre-snapshot may run (default 5m)"))
                   .arg(Arg::flag("hook_required")
                            .long_name("hook-required")
                            .conflicts_with("hook_optional")
                            .help("A failing hook stops the snapshot (default: reported only)"))
                   .arg(Arg::flag("hook_optional").long_name("hook-optional")));
  c.subcommand(Command("runs", "Snapshot runs, newest first").arg(Arg::positional("name").required()).arg(Arg::flag("json")));
  c.subcommand(Command("logs", "A snapshot run's log (default: the latest)")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::positional("run").value_parser(args::whole<std::uint64_t>())));
  return c;
}

Command restore_command() {
  return Command("restore",
                 "Restore a snapshot or a backup into a NEW volume, mounted at /restore/<stamp> in the instance using "
                 "it; the live volume is untouched")
      .arg(Arg::positional("name").required().help("The volume"))
      .arg(Arg::option("snapshot")
               .conflicts_with("backup")
               .conflicts_with("destination")
               .help("From this snapshot"))
      .arg(Arg::option("backup").conflicts_with("destination").help("From this volume backup (its newest file, or --key)"))
      .arg(Arg::option("destination").requires_arg("key").help("From a destination and --key (a backup deleted since)"))
      .arg(Arg::option("key"))
      .arg(Arg::option("instance").help("Mount it in this instance (default: the one using the volume)"))
      .arg(Arg::flag("detach").short_name('d'));
}

bool is_daemon_command(const std::string& sub) {
  return sub == "snapshot" || sub == "show" || sub == "restore" || sub == "restores" || sub == "discard";
}

VolumeCmd read(const std::string& sub, const args::Matches& m) {
  if (sub == "show") return Show{field(m, "name")};
  if (sub == "restores") return Restores{m.get("name"), m.flag("json")};
  if (sub == "discard") return Discard{field(m, "name"), field(m, "stamp")};
  if (sub == "restore") {
    return RestoreArgs{field(m, "name"),    m.get("snapshot"), m.get("backup"),  m.get("destination"),
                       m.get("key"),        m.get("instance"), m.flag("detach")};
  }
  if (sub != "snapshot") throw Error::invalid(fmt::format("the subcommand '{}' wasn't recognized", sub));
  const std::string* name = m.sub_name();
  if (!name) throw Error::invalid("a subcommand is required but one was not provided");
  const args::Matches& a = *m.sub_matches();
  const std::string& s = *name;
  if (s == "create") return SnapshotCmd{SnapshotCreate{field(a, "name"), a.get("snapshot"), a.flag("detach")}};
  if (s == "ls") return SnapshotCmd{SnapshotLs{field(a, "name"), a.flag("json")}};
  if (s == "rm") return SnapshotCmd{SnapshotRm{field(a, "name"), field(a, "snapshot")}};
  if (s == "schedule") {
    return SnapshotCmd{SnapshotSchedule{field(a, "name"), a.get("schedule"), a.flag("off"), a.get("timezone"),
                                        number<std::uint32_t>(a.get("keep")), a.get("hook_timeout"),
                                        a.flag("hook_required"), a.flag("hook_optional")}};
  }
  if (s == "runs") return SnapshotCmd{SnapshotRuns{field(a, "name"), a.flag("json")}};
  if (s == "logs") return SnapshotCmd{SnapshotLogs{field(a, "name"), number<std::uint64_t>(a.get("run"))}};
  throw Error::invalid(fmt::format("the subcommand '{}' wasn't recognized", s));
}

tools::VolumeRestoreArgs restore(const RestoreArgs& a) {
  return {.request = {.name = a.name,
                      .snapshot = a.snapshot,
                      .backup = a.backup,
                      .destination = a.destination,
                      .key = a.key,
                      .instance = a.instance}};
}

int follow(std::uint64_t run, const data::RunLogPoll& poll, kyv_core::clock::Clock& clock) {
  std::uint64_t offset = 0;
  for (;;) {
    json answer = poll(offset);
    // The run's own output (the hook's included), byte for byte.
    if (const json& text = member(answer, "text"); text.is_string()) write_out(text.get<std::string>());
    if (auto next = unsigned_of(member(answer, "offset"))) offset = *next;
    if (member(answer, "finished") == true) {
      const json& r = member(answer, "run");
      const std::string status = s(member(r, "status"));
      std::fflush(stdout);
      if (member(r, "error").is_string()) {
        note(fmt::format("run {}: {} ({})", run, status, s(member(r, "error"))));
      } else {
        note(fmt::format("run {}: {}", run, status));
      }
      return status == "succeeded" ? 0 : 1;
    }
    std::fflush(stdout);
    clock.sleep_for(std::chrono::seconds(1));
  }
}

json schedule_args(const SnapshotSchedule& c) {
  json args = {{"name", c.name}};
  if (c.off) {
    args["schedule"] = nullptr;
  } else if (c.schedule) {
    args["schedule"] = *c.schedule;
  }
  if (c.timezone) args["timezone"] = *c.timezone;
  if (c.keep) args["keep"] = *c.keep;
  if (c.hook_timeout) args["hook_timeout"] = *c.hook_timeout;
  if (c.hook_required) args["hook_required"] = true;
  if (c.hook_optional) args["hook_required"] = false;
  return args;
}

int snapshot(const std::optional<std::string>& org, const SnapshotCmd& cmd, const apps::Call& call,
             kyv_core::clock::Clock& clock) {
  auto ask = [&]<class A>(Tool<A> tool, A args) {
    args.org = org;
    return call_via(call, tool, args, kCall);
  };
  if (const auto* c = std::get_if<SnapshotCreate>(&cmd)) {
    json answer = ask(tools::kVolumeSnapshotCreate, {.name = c->name, .snapshot = c->snapshot});
    const std::uint64_t id = data::run_id(member(member(answer, "run"), "id"));
    note(fmt::format("snapshot of {}: run {} started", c->name, id));
    if (c->detach) return 0;
    return follow(id, data::run_log(tools::kVolumeSnapshotRunLog, {.name = c->name, .org = org}, id, call), clock);
  }
  if (const auto* c = std::get_if<SnapshotLs>(&cmd)) {
    json answer = ask(tools::kVolumeSnapshotList, {.name = c->name});
    if (c->json) {
      print_json(list_or_null(answer, "snapshots"));
      return 0;
    }
    std::vector<std::vector<std::string>> rows{{"NAME", "KIND", "CREATED"}};
    for (const auto& snap : list_of(answer, "snapshots")) {
      rows.push_back({s(member(snap, "name")), s(member(snap, "kind")), s(member(snap, "created_at"))});
    }
    table(rows);
    return 0;
  }
  if (const auto* c = std::get_if<SnapshotRm>(&cmd)) {
    ask(tools::kVolumeSnapshotDelete, {.name = c->name, .snapshot = c->snapshot});
    return 0;
  }
  if (const auto* c = std::get_if<SnapshotSchedule>(&cmd)) {
    // Built as JSON (read by the tool's record in the tests): a patch of
    // only the settings given, null turning the schedule off.
    json answer = call_json_via(call, tools::kVolumeSnapshotSchedule, data::with_org(org, schedule_args(*c)), kCall);
    std::string next = s(member(answer, "next_run"));
    note(fmt::format("{}: next snapshot {}", c->name, next.empty() ? "never" : next));
    return 0;
  }
  if (const auto* c = std::get_if<SnapshotRuns>(&cmd)) {
    json answer = ask(tools::kVolumeSnapshotRuns, {.name = c->name});
    if (c->json) {
      print_json(list_or_null(answer, "runs"));
      return 0;
    }
    std::vector<std::vector<std::string>> rows{{"RUN", "STATUS", "TRIGGER", "SNAPSHOT", "ERROR"}};
    for (const auto& r : list_of(answer, "runs")) {
      rows.push_back({member(r, "id").dump(), s(member(r, "status")), s(member(r, "trigger")),
                      s(member(member(r, "detail"), "snapshot")), s(member(r, "error"))});
    }
    table(rows);
    return 0;
  }
  const auto& c = std::get<SnapshotLogs>(cmd);
  std::uint64_t id = 0;
  if (c.run) {
    id = *c.run;
  } else {
    json answer = ask(tools::kVolumeSnapshotRuns, {.name = c.name, .limit = 1});
    const json& runs = list_of(answer, "runs");
    std::optional<std::uint64_t> latest = runs.empty() ? std::nullopt : unsigned_of(member(runs[0], "id"));
    if (!latest) throw Error::invalid(fmt::format("{} has no snapshot runs", c.name));
    id = *latest;
  }
  json answer = ask(tools::kVolumeSnapshotRunLog, {.name = c.name, .run = id});
  // The log as the run wrote it.
  write_out(s(member(answer, "text")));
  return 0;
}

int run(const std::optional<std::string>& org, const VolumeCmd& cmd, const apps::Call& call,
        kyv_core::clock::Clock& clock) {
  auto ask = [&]<class A>(Tool<A> tool, A args) {
    args.org = org;
    return call_via(call, tool, args, kCall);
  };
  if (const auto* c = std::get_if<SnapshotCmd>(&cmd)) return snapshot(org, *c, call, clock);
  if (const auto* c = std::get_if<Show>(&cmd)) {
    print_json(ask(tools::kVolumeGet, {.name = c->name}));
    return 0;
  }
  if (const auto* c = std::get_if<RestoreArgs>(&cmd)) {
    json answer = ask(tools::kVolumeRestore, restore(*c));
    const std::uint64_t id = data::run_id(member(member(answer, "run"), "id"));
    const json& staged = member(answer, "staged");
    note(fmt::format("restoring {} into {} (restore run {}); it will be at {}", c->name, s(member(staged, "volume")),
                     id, s(member(staged, "path"))));
    if (c->detach) return 0;
    return follow(id, data::run_log(data::tools::kBackupRunLog, {.restore = true, .org = org}, id, call), clock);
  }
  if (const auto* c = std::get_if<Restores>(&cmd)) {
    json answer = ask(tools::kVolumeRestoreList, {.name = c->name});
    if (c->json) {
      print_json(list_or_null(answer, "restores"));
      return 0;
    }
    std::vector<std::vector<std::string>> rows{{"OF", "STAMP", "VOLUME", "FROM", "MOUNTED"}};
    for (const auto& r : list_of(answer, "restores")) {
      std::string mounted = "detached";
      if (member(r, "attached") == true && member(r, "instance").is_string()) {
        mounted = fmt::format("{}:{}", s(member(r, "instance")), s(member(r, "path")));
      }
      rows.push_back({s(member(r, "of")), s(member(r, "stamp")), s(member(r, "volume")), s(member(r, "from")), mounted});
    }
    table(rows);
    return 0;
  }
  const auto& d = std::get<Discard>(cmd);
  ask(tools::kVolumeRestoreDiscard, {.name = d.name, .stamp = d.stamp});
  note(fmt::format("discarded the restore {} of {}", d.stamp, d.name));
  return 0;
}

}  // namespace kyv::volumes
