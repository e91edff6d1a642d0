/*
 * Fills a new volume from a snapshot or an exported object and mounts it beside the live one.
 * restore() settles the source, the instance and the names on the caller's thread, stores the run
 * and hands a Job to a thread, where work() does the copying and finish() records the outcome. The
 * labels in the staged volume's config tie the parts together: work() writes them, staged_list()
 * finds restores by them, and staged_discard() deletes nothing without them. A guard on the staged
 * name is held from before the run is stored until finish() ends, and staged_discard() refuses
 * while it is held.
 */
#include "kyv_apps/volume_backup/restore.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kyv_apps/backup/compress.h"
#include "kyv_apps/backup/keys.h"
#include "kyv_apps/volume_backup/export.h"
#include "kyv_apps/volume_backup/incus.h"
#include "kyv_apps/volume_backup/names.h"
#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/volume.h"

namespace kyv_apps::volume_backup::restore {

using kyv_apps::jobs::RunGuard;
using kyv_apps::jobs::RunLog;
using kyv_apps::jobs::RunStatus;
using kyv_apps::jobs::RunStore;
using kyv_core::error::Error;
namespace runs = kyv_apps::jobs::runs;

// Only `name` is required here. That exactly one source is given is a rule between fields, which
// restore() checks.
const kyv_core::record::Table<VolumeRestoreRequest>& VolumeRestoreRequest::table() {
  namespace rec = kyv_core::record;
  using R = VolumeRestoreRequest;
  // Built once, on the first call, and shared by later ones; the language makes that first
  // initialisation thread-safe.
  static const rec::Table<R> t("VolumeRestoreRequest",
                               {rec::field("name", &R::name).require(),
                                rec::field("snapshot", &R::snapshot).describe("The snapshot to restore, from volume_snapshot_list."),
                                rec::field("backup", &R::backup)
                                    .describe("Or a backup of the volume: its newest file, or the one `key` names."),
                                rec::field("destination", &R::destination)
                                    .describe("Or the destination holding the file `key` names."),
                                rec::field("key", &R::key).describe("The file's object key in the bucket."),
                                rec::field("instance", &R::instance)
                                    .describe("The instance to mount the restore in (default: the one using the volume).")});
  return t;
}

// This text goes into the run's detail and the staged volume's label, from which staged_list()
// reads it back as `from`.
std::string Origin::label() const { return snapshot ? "snapshot:" + *snapshot : "backup:" + key; }

nlohmann::ordered_json StagedRestore::to_json() const {
  nlohmann::ordered_json j;
  j["volume"] = volume;
  j["of"] = of;
  j["from"] = from;
  j["stamp"] = stamp;
  j["by"] = by;
  // Without an instance the member is still present, as null, so readers can count on the same set
  // of members.
  j["instance"] = instance ? nlohmann::ordered_json(*instance) : nlohmann::ordered_json(nullptr);
  j["path"] = path;
  j["attached"] = attached;
  return j;
}

namespace {

// A missing label reads as an empty string, so callers that must tell the two apart look in the
// config themselves.
std::string label_of(const kyv_core::volume::VolumeInfo& v, std::string_view key) {
  auto it = v.config.find(std::string(key));
  return it == v.config.end() ? std::string() : it->second;
}

// All that one restore needs on its thread. It holds values and not references to restore()'s
// arguments, since the thread runs on after that call has returned. The guard is optional so that
// it can be released at a chosen moment instead of when the Job is destroyed.
struct Job {
  VolumeBackups service;
  kyv_apps::backup::Backups backups;
  OrgId org;
  std::string volume;
  Run run;
  RunLog log;
  std::optional<RunGuard> guard;
  model::Staged staged;
  std::string by;
  std::string stamp;
  Origin origin;
  std::optional<std::string> instance;
};

// incusd gives an imported volume the config its file carried, which for
// an export is the temporary copy's: the config is written back whole,
// without that label or another restore's, with this restore's labels.
void relabel(const kyv_core::client::Client& client, std::string_view pool, std::string_view name,
             const incus::Pairs& labels) {
  const std::string path = incus::vol(pool, name);
  // The etag of this read goes along with the write below, tying the write to the config that was
  // read.
  auto [reply, etag] = client.request_etag("GET", path, nullptr, nullptr, client.request_timeout);
  const auto& m = reply.metadata;
  nlohmann::json config = m.is_object() && m.contains("config") && m["config"].is_object() ? m["config"]
                                                                                           : nlohmann::json::object();
  // erase() returns the next element, so the iterator is advanced by hand only when an entry is
  // kept.
  for (auto it = config.begin(); it != config.end();) {
    const std::string& k = it.key();
    if (k == incus::temporary_key || k.starts_with("user.kyv.restore-")) {
      it = config.erase(it);
    } else {
      ++it;
    }
  }
  // The new labels go in after the old ones are removed; the other way round, the loop would drop
  // those that share the restore prefix.
  for (const auto& [k, v] : labels) config[k] = v;
  const nlohmann::json body{
      {"config", config},
      {"description", m.is_object() && m.contains("description") && m["description"].is_string() ? m["description"]
                                                                                                  : nlohmann::json("")}};
  (void)client.mutate_if_match("PUT", path, &body, etag.value_or(""), fmt::format("label {}", name),
                               client.op_timeout);
}

// Whether the staged volume was mounted.
bool work(Job& job) {
  // Resolved again on the job's thread. An error here comes before the cleanup block, as there is
  // no volume to clean up yet.
  const auto [client, pool] = job.service.org_pool(job.org);
  const incus::Pairs labels{{std::string(incus::restore_of_key), job.volume},
                            {std::string(incus::restore_from_key), job.origin.label()},
                            {std::string(incus::restore_stamp_key), job.stamp},
                            {std::string(incus::restore_by_key), job.by}};
  const std::string& target = job.staged.volume;
  // This block covers the filling only. Its handler deletes the target, which is right for a
  // half-filled volume but not for a complete one that merely failed to mount.
  try {
    if (job.origin.snapshot) {
      job.log.line(fmt::format("kyv: copying snapshot {}/{} to {}", job.volume, *job.origin.snapshot, target));
      // The copy is given its labels in the same call, while an import needs relabel() as a second
      // step.
      incus::copy_from_snapshot(client, pool, job.volume, *job.origin.snapshot, target, labels);
    } else {
      const auto s3 = job.backups.client(job.org, job.origin.destination);
      auto download = s3.get(job.origin.key);
      job.log.line(fmt::format("kyv: importing s3://{}/{} ({} bytes) as {}", job.origin.destination.bucket,
                               job.origin.key, download.length, target));
      // The decompressor takes over the body, and the import takes the plain archive from it. The
      // compression was read from the key's ending in restore().
      auto plain = kyv_apps::backup::compress::decompressor(job.origin.compression, std::move(download.body));
      incus::import(client, pool, target, *plain);
      // Until this is done the volume does not carry this restore's labels. It stays inside the
      // try so that a failure here removes the volume, which staged_discard() might otherwise
      // refuse to delete.
      relabel(client, pool, target, labels);
    }
  } catch (const Error&) {
    try {
      // The failure may have come before the volume was created, so it is looked up first.
      if (kyv_core::volume::get(client, pool, target)) {
        job.log.line(fmt::format("kyv: deleting the partial {}", target));
        incus::delete_volume(client, pool, target, *job.service.inner()->clk);
      }
    } catch (const Error&) {
      // the restore's own error is the one to report
    }
    // Rethrows the error that stopped the filling, not one from the cleanup, whose handler has
    // already ended.
    throw;
  }
  // Being left detached is a success: the run ends as Succeeded with `attached` false.
  if (!job.instance) {
    job.log.line("kyv: no instance uses the volume; the restore is left detached");
    return false;
  }
  // Asked at this point because restore() may have picked a stopped instance, and a running one
  // may have stopped during the copy.
  if (!incus::is_running(client, *job.instance)) {
    job.log.line(fmt::format("kyv: {} is stopped; {} is left detached (discard it, or restore again once {} runs)",
                             *job.instance, target, *job.instance));
    return false;
  }
  // An error from here on fails the run but keeps the filled volume. It is already labelled, so it
  // can still be listed and discarded.
  incus::attach(client, *job.instance, job.staged.device, pool, target, job.staged.path);
  incus::Pairs mounted = labels;
  mounted.emplace_back(std::string(incus::restore_instance_key), *job.instance);
  // The instance label is written after the attach, so a failed attach does not leave a label
  // naming an instance that never got the volume.
  incus::set_config(client, pool, target, mounted);
  job.log.line(fmt::format("kyv: mounted at {} in {}, read-write; the live volume is untouched", job.staged.path,
                           *job.instance));
  return true;
}

// Ends the run in a fixed order: outcome, log, stored record, event, guard. thread_body() calls it
// on success as well as on failure; `attached` matters only when there is no error.
void finish(Job& job, const std::optional<std::string>& error, bool attached) {
  auto& clk = *job.service.inner()->clk;
  std::string kind;
  std::string level;
  std::string message;
  if (error) {
    job.log.line(fmt::format("kyv: {}", *error));
    job.run.error = *error;
    job.run.status = RunStatus::Failed;
    kind = "volume.restore.failed";
    level = "error";
    message = fmt::format("restore of {} failed: {}", job.volume, *error);
  } else {
    job.run.detail["attached"] = attached;
    job.run.status = RunStatus::Succeeded;
    kind = "volume.restore.staged";
    level = "info";
    // work() returns true only after its check that an instance is set, so the instance can be
    // dereferenced when `attached` is true.
    message = fmt::format("{} of {} staged as {} ({})", job.origin.label(), job.volume, job.staged.volume,
                          attached ? fmt::format("mounted at {} in {}", job.staged.path, *job.instance)
                                   : std::string("detached"));
  }
  job.run.finish(runs::now_ms(clk));
  // Closed before the total is read, so the stored byte count covers the whole log.
  job.log.close();
  job.run.output_bytes = job.log.total();
  // A record that cannot be saved is only printed, so that the event is still sent and the guard
  // still released.
  try {
    job.backups.restore_runs(job.org).save(job.run);
  } catch (const Error& e) {
    job.service.print(fmt::format("kyv serve: restore {}: {}", job.run.id, e.message()));
  }
  job.service.event(job.org, job.volume, kind, level, message);
  // Released last: until the record is saved and the event sent, the restore counts as running and
  // a discard is refused.
  job.guard.reset();
}

// Turns what work() throws into a failed run. Nobody joins the thread to receive an exception, and
// one leaving a std::thread would end the process.
void thread_body(Job& job) {
  bool attached = false;
  try {
    attached = work(job);
  } catch (const Error& e) {
    finish(job, e.message(), false);
    return;
  } catch (const std::exception& e) {
    finish(job, std::string(e.what()), false);
    return;
  }
  finish(job, std::nullopt, attached);
}

}  // namespace

// Whatever can be checked without copying data is checked before the run is stored, so a bad
// request throws to the caller and leaves no run behind. Once the thread has started, failures
// show only in the run and its event.
std::pair<Run, model::Staged> restore(const VolumeBackups& service, const kyv_apps::backup::Backups& backups,
                                      const OrgId& org, VolumeRestoreRequest request, std::string_view by) {
  const std::string& v = request.name;
  names::validate_volume_name(v);
  const auto [client, pool] = service.org_pool(org);
  Origin origin;
  // `key` is not counted, as it only refines a source: alone it gives 0 and is refused, beside a
  // `snapshot` it is ignored. A `snapshot` with a `backup` gives 2 and is refused too.
  const int given = (request.snapshot ? 1 : 0) + (request.backup ? 1 : 0) + (request.destination ? 1 : 0);
  if (given != 1) {
    throw Error::invalid(
        "restore from a `snapshot`, a `backup` (and maybe `key`), or a `destination` and `key`: one of them");
  }
  std::string prefix;
  if (request.snapshot) {
    const auto list = incus::snapshots(client, pool, v);
    if (std::none_of(list.begin(), list.end(), [&](const auto& s) { return s.name == *request.snapshot; })) {
      throw Error::not_found(fmt::format("snapshot {} of volume {}", *request.snapshot, v));
    }
    origin.snapshot = *request.snapshot;
  } else {
    if (request.backup) {
      const auto b = backups.get(org, *request.backup);
      // Without this check, another volume's backup could be staged under this volume's name.
      if (b.spec.volume != v) throw Error::invalid(fmt::format("backup {} does not back up volume {}", *request.backup, v));
      origin.destination = backups.destination_get(org, b.spec.destination);
      prefix = kyv_apps::backup::keys::backup_prefix(origin.destination, org.str(), b.spec.name);
      if (request.key) {
        origin.key = *request.key;
      } else {
        const auto files = export_::files(backups, org, origin.destination, prefix);
        if (files.empty()) throw Error::invalid(fmt::format("no volume backups under {}", prefix));
        // Relies on files() listing the newest file first.
        origin.key = files.front().key;
      }
    } else {
      if (!request.key) throw Error::invalid("with `destination`, name the object with `key`");
      origin.key = *request.key;
      const auto slash = origin.key.rfind('/');
      // The prefix is cut from the key itself: "a/b/x" gives "a/b/", and a key with no slash gives
      // an empty prefix. The test for a file directly under the prefix therefore holds by
      // construction here, while a key given with a `backup` must lie under that backup's own
      // prefix.
      prefix = slash == std::string::npos ? std::string() : origin.key.substr(0, slash + 1);
      origin.destination = backups.destination_get(org, *request.destination);
    }
    // Only the compression is used; the volume name and time in the key are not compared with the
    // request. Nor is the object fetched yet, so a missing one fails the run later, in work().
    const auto parsed = names::parse_volume_key(prefix, origin.key);
    if (!parsed) throw Error::invalid(fmt::format("{}: not a volume backup kyv wrote", origin.key));
    origin.compression = parsed->compression;
  }

  std::optional<std::string> instance;
  // The answer to the query is dropped: it is made so that an error from it refuses the request
  // before a run exists. A stopped instance passes, and work() then leaves the restore detached.
  if (request.instance) {
    (void)incus::is_running(client, *request.instance);
    instance = *request.instance;
  } else if (const auto live = kyv_core::volume::get(client, pool, v)) {
    const auto users = incus::instances_using(live->used_by);
    // The first running user wins, and one whose state cannot be read counts as not running. With
    // a stopped and b running, b is taken; with both stopped, a is, in case it runs by the time
    // the copy is done. If the live volume is gone or unused, no instance is set.
    for (const auto& u : users) {
      bool running = false;
      try {
        running = incus::is_running(client, u);
      } catch (const Error&) {
      }
      if (running) {
        instance = u;
        break;
      }
    }
    if (!instance && !users.empty()) instance = users.front();
  }

  auto& clk = *service.inner()->clk;
  // A clock before 1970 is held at 0. The stamp names the volume, the device and the mount path
  // alike.
  const std::string stamp = kyv_core::cron::compact_utc(std::max<long long>(clk.unix_seconds(), 0));
  const model::Staged staged = model::staged(v, stamp);
  // Stamps count whole seconds, so two restores of one volume in the same second would share a
  // name.
  if (kyv_core::volume::get(client, pool, staged.volume)) {
    throw Error::already_exists(fmt::format("volume {} (a restore started this second; try again)", staged.volume));
  }
  // The lookup above cannot see a restore that has not created its volume yet; the guard closes
  // that gap.
  auto guard = kyv_apps::jobs::Running::enter(service.inner()->running, org, "restore", staged.volume, true);
  if (!guard) throw Error::invalid(fmt::format("a restore into {} is running", staged.volume));

  const RunStore store = backups.restore_runs(org);
  auto [run, log] = store.start("restore", RunTrigger::Manual, by, std::nullopt, kyv_apps::backup::kRestoresKept);
  nlohmann::json detail{{"volume", v},          {"target", staged.volume},
                        {"new", true},          {"staged", true},
                        {"from", origin.label()}, {"instance", instance ? nlohmann::json(*instance) : nlohmann::json()},
                        {"path", staged.path},  {"stamp", stamp}};
  if (!origin.snapshot) {
    detail["key"] = origin.key;
    detail["destination"] = origin.destination.name;
  }
  run.detail = detail;
  // Saved before the hand-over, so the record already names its target and source while the thread
  // works.
  store.save(run);

  // The log and guard are moved in, while the run is copied. Shared ownership keeps the Job alive
  // for the thread and also for the handler below, which needs it if no thread starts.
  auto job = std::make_shared<Job>(Job{service, backups, org, v, run, std::move(log), std::move(guard), staged,
                                       std::string(by), stamp, origin, instance});
  try {
    auto body = [job] { thread_body(*job); };
    // When this option is set it receives the body and decides where that runs; otherwise a
    // detached thread does.
    if (service.inner()->options.spawn) {
      service.inner()->options.spawn(body);
    } else {
      std::thread(body).detach();
    }
  } catch (const std::system_error& e) {
    // The record must not stay "running" until the next start.
    const std::string error = fmt::format("start the run: {}", e.code().message());
    job->run.status = RunStatus::Failed;
    job->run.error = error;
    job->run.finish(runs::now_ms(clk));
    job->log.close();
    job->run.output_bytes = job->log.total();
    try {
      store.save(job->run);
    } catch (const Error&) {
    }
    // No thread will reach finish(), so the guard is released here; the name would otherwise stay
    // marked as running for as long as the Job lives.
    job->guard.reset();
    throw Error::invalid(error);
  }
  // This copy of the run is separate from the Job's, so the thread's later changes do not show in
  // it.
  return {run, staged};
}

std::vector<StagedRestore> staged_list(const VolumeBackups& service, const OrgId& org,
                                       const std::optional<std::string>& volume) {
  const auto [client, pool] = service.org_pool(org);
  std::vector<StagedRestore> out;
  for (const auto& v : kyv_core::volume::list(client, pool)) {
    // The label decides, not the name: a volume merely called "x-restore-y" is left out.
    if (!v.config.contains(std::string(incus::restore_of_key))) continue;
    StagedRestore s;
    s.volume = v.name;
    s.of = label_of(v, incus::restore_of_key);
    if (volume && s.of != *volume) continue;
    s.from = label_of(v, incus::restore_from_key);
    s.stamp = label_of(v, incus::restore_stamp_key);
    s.by = label_of(v, incus::restore_by_key);
    if (auto it = v.config.find(std::string(incus::restore_instance_key)); it != v.config.end()) s.instance = it->second;
    // The path is not stored as a label but worked out again by the function restore() used, so a
    // change to that function also changes the path shown for older restores.
    s.path = model::staged(s.of, s.stamp).path;
    // Taken from the volume's present users. `instance` comes from the label and can still name
    // one that has since been detached.
    s.attached = !incus::instances_using(v.used_by).empty();
    out.push_back(std::move(s));
  }
  // Relies on stamps sorting as text in order of time. Equal stamps keep the order of the listing,
  // and a volume with no stamp label comes last.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.stamp > b.stamp; });
  return out;
}

nlohmann::ordered_json staged_discard(const VolumeBackups& service, const OrgId& org, std::string_view volume,
                                      std::string_view stamp) {
  names::validate_volume_name(volume);
  const model::Staged staged = model::staged(volume, stamp);
  // The stamp comes from the caller, so the composed name is checked as a whole before it is used
  // in a request.
  names::validate_volume_name(staged.volume);
  const auto [client, pool] = service.org_pool(org);
  const auto v = kyv_core::volume::get(client, pool, staged.volume);
  if (!v) throw Error::not_found(fmt::format("volume {} in pool {}", staged.volume, pool));
  const auto of = v->config.find(std::string(incus::restore_of_key));
  // An ordinary volume may happen to have a name of this form, so only the label, matching the
  // volume asked for, permits the delete.
  if (of == v->config.end() || of->second != volume) {
    throw Error::invalid(fmt::format("{} is not a staged restore of {}; refusing to delete it", staged.volume, volume));
  }
  // The restore thread may still be filling or mounting it.
  if (service.inner()->running->is_running(org, "restore", staged.volume)) {
    throw Error::invalid(
        fmt::format("a restore into {} is running; discard it once it has finished", staged.volume));
  }
  nlohmann::ordered_json detached = nlohmann::ordered_json::array();
  // Detaching comes first because Incus does not delete a volume that is still in use.
  for (const auto& instance : incus::instances_using(v->used_by)) {
    incus::detach(client, instance, pool, staged.volume);
    detached.push_back(instance);
    bool running = false;
    try {
      running = incus::is_running(client, instance);
    } catch (const Error&) {
    }
    // A directory can only be removed from inside a running instance; one whose state could not be
    // read is skipped as well.
    if (!running) continue;
    try {
      // Runs as root, for at most 10 seconds, so a hanging instance cannot hold up the discard for
      // long. rmdir removes only an empty directory, so files later put at that path survive.
      kyv_core::exec::ExecOptions o;
      o.user = "0";
      o.timeout = std::chrono::seconds(10);
      (void)kyv_core::sandbox::Sandbox::get(client, instance).exec_with(std::vector<std::string>{"rmdir", staged.path}, o);
    } catch (const std::exception&) {
      // an emptied mount point left behind is harmless
    }
  }
  // An error here reaches the caller, so the event and the answer are given only after the delete
  // call has returned.
  incus::delete_volume(client, pool, staged.volume, *service.inner()->clk);
  service.event(org, volume, "volume.restore.discarded", "info",
                fmt::format("staged restore {} discarded", staged.volume));
  nlohmann::ordered_json answer;
  answer["ok"] = true;
  answer["volume"] = staged.volume;
  answer["detached_from"] = detached;
  return answer;
}

}  // namespace kyv_apps::volume_backup::restore
