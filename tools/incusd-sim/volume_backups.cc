#include "volume_backups.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "envelope.h"
#include "handlers.h"
#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_core/record.h"
#include "kyv_core/text.h"
#include "operations.h"

namespace incusd_sim {

namespace fs = std::filesystem;
namespace record = kyv_core::record;
using kyv_core::text::quote;

namespace {

// backup/index.yaml of a custom volume, the members the simulator keeps.
struct IndexVolume {
  std::string name;
  std::string description;
  std::string type = "custom";
  std::string pool;
  std::string content_type = "filesystem";
  std::map<std::string, std::string> config;
  static const record::Table<IndexVolume>& table() {
    static const record::Table<IndexVolume> t("IndexVolume", record::Unknown::Skip,
                                              {
                                                  record::field("name", &IndexVolume::name),
                                                  record::field("description", &IndexVolume::description),
                                                  record::field("type", &IndexVolume::type),
                                                  record::field("pool", &IndexVolume::pool),
                                                  record::field("content_type", &IndexVolume::content_type),
                                                  record::field("config", &IndexVolume::config),
                                              });
    return t;
  }
};

struct IndexConfig {
  std::optional<IndexVolume> volume;
  static const record::Table<IndexConfig>& table() {
    static const record::Table<IndexConfig> t("IndexConfig", record::Unknown::Skip,
                                              {record::field("volume", &IndexConfig::volume)});
    return t;
  }
};

struct Index {
  std::string name;
  std::string backend = "dir";
  std::string pool;
  bool optimized = false;
  bool optimized_header = false;
  std::string type = "custom";
  std::vector<std::string> snapshots;
  IndexConfig config;
  static const record::Table<Index>& table() {
    static const record::Table<Index> t("Index", record::Unknown::Skip,
                                        {
                                            record::field("name", &Index::name),
                                            record::field("backend", &Index::backend),
                                            record::field("pool", &Index::pool),
                                            record::field("optimized", &Index::optimized),
                                            record::field("optimized_header", &Index::optimized_header),
                                            record::field("type", &Index::type),
                                            record::field("snapshots", &Index::snapshots),
                                            record::field("config", &Index::config),
                                        });
    return t;
  }
};

std::string vol_url(const Volume& v) {
  return State::url("/1.0/storage-pools/" + v.pool + "/volumes/custom/" + v.name, v.project);
}

std::string sub_url(const Volume& v, const std::string& kind, const std::string& name) {
  return State::url("/1.0/storage-pools/" + v.pool + "/volumes/custom/" + v.name + "/" + kind + "/" + name,
                    v.project);
}

Volume& find_volume(Ctx& c) {
  if (c.param("type") != "custom") {
    throw HttpError{400, fmt::format("Invalid storage volume type {}", quote(c.param("type")))};
  }
  const std::string& pool = c.state.pool(c.param("pool")).name;
  std::string project = c.state.volume_project(c.req.project());
  auto it = c.state.volumes.find({pool, project, c.param("volume")});
  if (it == c.state.volumes.end()) throw HttpError{404, "Storage volume not found"};
  return it->second;
}

// Finds by (pool, project, name) again on an operation's thread: the volume
// may have gone meanwhile.
Volume& volume_again(State& st, const std::string& pool, const std::string& project, const std::string& name) {
  auto it = st.volumes.find({pool, project, name});
  if (it == st.volumes.end()) throw HttpError{404, "Storage volume not found"};
  return it->second;
}

// incusd refuses these in a restricted project unless the key says "allow"
// (an unset key means "block"). Its check returns a plain error, which its
// response layer turns into a 500 with the project name quoted.
void check_allowed(State& st, const std::string& project, const char* key, const char* what) {
  const Project& p = st.project(project);
  auto flag = [&](const char* k, const char* fallback) {
    auto it = p.config.find(k);
    return it != p.config.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  const std::string restricted = flag("restricted", "");
  const bool on = restricted == "true" || restricted == "1" || restricted == "yes" || restricted == "on";
  if (on && flag(key, "block") == "block") {
    throw HttpError{500, fmt::format("Project {} doesn't allow for {} creation", quote(p.name), what)};
  }
}

fs::path backup_file(const State& st, const Volume& v, const std::string& backup) {
  return st.dir / "backups" / "custom" / (v.pool + "_" + v.project + "_" + v.name) / backup;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(to)) fs::remove_all(e.path());
  if (fs::exists(from)) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

std::string run_tar(const std::vector<std::string>& argv) {
  auto r = kyv_core::process::run_collected(argv);
  if (!r) return fmt::format("cannot start tar: {}", std::strerror(r.error()));
  if (!WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0) {
    return r->err.empty() ? std::string("tar failed") : r->err;
  }
  return {};
}

Json snapshot_json(const Volume& v, const VolumeSnapshot& s) {
  return Json{{"name", v.name + "/" + s.name},
              {"description", s.description},
              {"config", s.config},
              {"content_type", v.content_type},
              {"created_at", s.created_at},
              {"expires_at", s.expires_at.empty() ? Json("0001-01-01T00:00:00Z") : Json(s.expires_at)}};
}

Json backup_json(const VolumeBackup& b) {
  return Json{{"name", b.name},
              {"created_at", b.created_at},
              {"expires_at", b.expires_at},
              {"volume_only", b.volume_only},
              {"optimized_storage", b.optimized_storage}};
}

Response snapshots_list(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Volume& v = find_volume(c);
  Json out = Json::array();
  for (const auto& s : v.snapshots) {
    out.push_back(c.req.recursion() > 0 ? snapshot_json(v, s) : Json(sub_url(v, "snapshots", s.name)));
  }
  return sync_response(out);
}

Response snapshot_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Volume& v = find_volume(c);
  for (const auto& s : v.snapshots) {
    if (s.name == c.param("snapshot")) return sync_response(snapshot_json(v, s));
  }
  throw HttpError{404, "Storage volume snapshot not found"};
}

Response snapshot_create(Ctx& c) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  Volume& v = find_volume(c);
  check_allowed(c.state, c.req.project(), "restricted.snapshots", "snapshot");
  std::string name = body.value("name", std::string());
  if (name.empty()) {
    for (std::size_t i = 0;; ++i) {
      name = fmt::format("snap{}", i);
      bool taken = false;
      for (const auto& s : v.snapshots) taken = taken || s.name == name;
      if (!taken) break;
    }
  }
  if (!valid_component(name)) throw HttpError{400, fmt::format("Invalid snapshot name {}", quote(name))};
  for (const auto& s : v.snapshots) {
    if (s.name == name) throw HttpError{409, fmt::format("Snapshot {} already in use", quote(name))};
  }
  VolumeSnapshot snap;
  snap.name = name;
  snap.description = body.value("description", std::string());
  if (body.contains("expires_at") && body["expires_at"].is_string()) snap.expires_at = body["expires_at"];
  snap.config = v.config;
  const std::string pool = v.pool, project = v.project, volume = v.name;
  const std::string url = sub_url(v, "snapshots", name);
  return start_operation(
      c, OpSpec{"Snapshotting storage volume",
                Json{{"storage_volumes", Json::array({vol_url(v)})},
                     {"storage_volume_snapshots", Json::array({url})}},
                [=](State& st) mutable {
                  Volume& vv = volume_again(st, pool, project, volume);
                  for (const auto& s : vv.snapshots) {
                    if (s.name == snap.name) throw HttpError{409, fmt::format("Snapshot {} already in use", quote(snap.name))};
                  }
                  copy_tree(st.volume_dir(vv), snapshot_dir(st, vv, snap.name));
                  snap.created_at = now_rfc3339();
                  vv.snapshots.push_back(snap);
                  st.lifecycle("storage-volume-snapshot-created", url, project, Json{{"type", "custom"}});
                  return Json(nullptr);
                }});
}

Response snapshot_delete(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Volume& v = find_volume(c);
  const std::string name = c.param("snapshot");
  bool found = false;
  for (const auto& s : v.snapshots) found = found || s.name == name;
  if (!found) throw HttpError{404, "Storage volume snapshot not found"};
  const std::string pool = v.pool, project = v.project, volume = v.name;
  const std::string url = sub_url(v, "snapshots", name);
  return start_operation(c, OpSpec{"Deleting storage volume snapshot",
                                   Json{{"storage_volume_snapshots", Json::array({url})}},
                                   [=](State& st) {
                                     Volume& vv = volume_again(st, pool, project, volume);
                                     std::error_code ec;
                                     fs::remove_all(snapshot_dir(st, vv, name), ec);
                                     std::erase_if(vv.snapshots, [&](const auto& s) { return s.name == name; });
                                     st.lifecycle("storage-volume-snapshot-deleted", url, project);
                                     return Json(nullptr);
                                   }});
}

Response backups_list(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Volume& v = find_volume(c);
  Json out = Json::array();
  for (const auto& b : v.backups) {
    out.push_back(c.req.recursion() > 0 ? backup_json(b) : Json(sub_url(v, "backups", b.name)));
  }
  return sync_response(out);
}

const VolumeBackup& find_backup(const Volume& v, const std::string& name) {
  for (const auto& b : v.backups) {
    if (b.name == name) return b;
  }
  throw HttpError{404, "Storage volume backup not found"};
}

Response backup_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  return sync_response(backup_json(find_backup(find_volume(c), c.param("backup"))));
}

Response backup_create(Ctx& c) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  Volume& v = find_volume(c);
  check_allowed(c.state, c.req.project(), "restricted.backups", "backup");
  VolumeBackup b;
  b.name = body.value("name", std::string());
  if (b.name.empty()) b.name = fmt::format("backup{}", v.backups.size());
  if (!valid_component(b.name)) throw HttpError{400, fmt::format("Invalid backup name {}", quote(b.name))};
  for (const auto& o : v.backups) {
    if (o.name == b.name) throw HttpError{409, "Backup already exists"};
  }
  b.volume_only = body.value("volume_only", false);
  b.optimized_storage = body.value("optimized_storage", false);
  if (body.contains("expires_at") && body["expires_at"].is_string()) b.expires_at = body["expires_at"];
  const std::string algo = body.value("compression_algorithm", std::string("none"));
  if (algo != "none" && !algo.empty()) {
    throw HttpError{400, fmt::format("Unsupported compression algorithm {}", quote(algo))};
  }
  const std::string pool = v.pool, project = v.project, volume = v.name;
  const std::string url = sub_url(v, "backups", b.name);
  return start_operation(
      c, OpSpec{"Backing up storage volume", Json{{"storage_volumes", Json::array({vol_url(v)})},
                                                  {"storage_volume_backups", Json::array({url})}},
                [=](State& st) mutable {
                  Volume& vv = volume_again(st, pool, project, volume);
                  const fs::path file = backup_file(st, vv, b.name);
                  const fs::path staging = fs::path(file.string() + ".staging");
                  std::error_code ec;
                  fs::remove_all(staging, ec);
                  fs::create_directories(staging / "backup");
                  Index index;
                  index.name = vv.name;
                  index.pool = vv.pool;
                  if (!b.volume_only) {
                    for (const auto& s : vv.snapshots) index.snapshots.push_back(s.name);
                  }
                  IndexVolume iv;
                  iv.name = vv.name;
                  iv.description = vv.description;
                  iv.pool = vv.pool;
                  iv.content_type = vv.content_type;
                  for (auto it = vv.config.begin(); it != vv.config.end(); ++it) {
                    if (it.value().is_string()) iv.config[it.key()] = it.value().get<std::string>();
                  }
                  index.config.volume = iv;
                  std::ofstream(staging / "backup" / "index.yaml") << record::to_yaml(index);
                  copy_tree(st.volume_dir(vv), staging / "backup" / "volume");
                  if (!b.volume_only) {
                    for (const auto& s : vv.snapshots) {
                      copy_tree(snapshot_dir(st, vv, s.name), staging / "backup" / "volume-snapshots" / s.name);
                    }
                  }
                  const std::string err = run_tar({"tar", "-C", staging.string(), "--numeric-owner", "-cf",
                                                   file.string(), "backup"});
                  fs::remove_all(staging, ec);
                  if (!err.empty()) throw HttpError{500, fmt::format("Create backup: {}", err)};
                  b.created_at = now_rfc3339();
                  vv.backups.push_back(b);
                  st.lifecycle("storage-volume-backup-created", url, project, Json{{"type", "custom"}});
                  return Json(nullptr);
                }});
}

Response backup_export(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Volume& v = find_volume(c);
  const VolumeBackup& b = find_backup(v, c.param("backup"));
  const fs::path path = backup_file(c.state, v, b.name);
  Response r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.headers.emplace_back("Content-Disposition", "attachment; filename=backup.tar");
  c.state.lifecycle("storage-volume-backup-retrieved", sub_url(v, "backups", b.name), v.project);
  // A fault that reshapes the body needs it in memory; otherwise the file
  // streams as incusd sends it, never held whole.
  bool reshaped = false;
  (void)c.state.faults.take(c.req, {"short_body", "many_headers", "trickle", "chunked"}, [&](const Fault&) {
    reshaped = true;
    return false;
  });
  if (reshaped) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw HttpError{500, "Backup file is missing"};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    r.body = std::move(bytes).str();
    return r;
  }
  auto file = std::make_shared<kyv_core::fd::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!*file || ::fstat(file->get(), &st) != 0) throw HttpError{500, "Backup file is missing"};
  const auto size = static_cast<std::size_t>(st.st_size);
  auto head = std::make_shared<std::string>(response_head(r, size));
  Response out;
  out.takeover = [head, file, size](int fd) {
    if (!write_all(fd, *head)) return;
    off_t off = 0;
    while (static_cast<std::size_t>(off) < size) {
      const ssize_t n =
          ::sendfile(fd, file->get(), &off, std::min<std::size_t>(size - static_cast<std::size_t>(off), 1 << 20));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  };
  return out;
}

Response backup_delete(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Volume& v = find_volume(c);
  const std::string name = find_backup(v, c.param("backup")).name;
  const std::string pool = v.pool, project = v.project, volume = v.name;
  const std::string url = sub_url(v, "backups", name);
  return start_operation(c, OpSpec{"Deleting storage volume backup",
                                   Json{{"storage_volume_backups", Json::array({url})}},
                                   [=](State& st) {
                                     Volume& vv = volume_again(st, pool, project, volume);
                                     std::error_code ec;
                                     fs::remove(backup_file(st, vv, name), ec);
                                     std::erase_if(vv.backups, [&](const auto& b) { return b.name == name; });
                                     st.lifecycle("storage-volume-backup-deleted", url, project);
                                     return Json(nullptr);
                                   }});
}

}  // namespace

fs::path snapshot_dir(const State& st, const Volume& v, const std::string& snapshot) {
  return st.dir / "storage-pools" / v.pool / "custom-snapshots" / (v.project + "_" + v.name) / snapshot;
}

fs::path copy_source_dir(State& st, const std::string& project, const Json& source) {
  const std::string pool = st.pool(source.value("pool", std::string())).name;
  const std::string name = source.value("name", std::string());
  const auto slash = name.find('/');
  const std::string volume = name.substr(0, slash);
  auto it = st.volumes.find({pool, st.volume_project(project), volume});
  if (it == st.volumes.end()) throw HttpError{404, "Storage volume not found"};
  if (slash == std::string::npos) return st.volume_dir(it->second);
  const std::string snap = name.substr(slash + 1);
  for (const auto& s : it->second.snapshots) {
    if (s.name == snap) return snapshot_dir(st, it->second, snap);
  }
  throw HttpError{404, "Storage volume snapshot not found"};
}

Response volume_import(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  const std::string pool = c.state.pool(c.param("pool")).name;
  const std::string project = c.state.volume_project(c.req.project());
  const std::string header_name = c.req.header("X-Incus-name").value_or("");
  const fs::path work = c.state.dir / "backups" / "imports" / fmt::format("{}-{}", ::getpid(), std::rand());
  fs::create_directories(work);
  std::ofstream(work / "upload.tar", std::ios::binary) << c.req.body;
  return start_operation(
      c, OpSpec{"Creating storage volume from backup", Json::object(), [=](State& st) {
                  struct Cleanup {
                    fs::path p;
                    ~Cleanup() {
                      std::error_code ec;
                      fs::remove_all(p, ec);
                    }
                  } cleanup{work};
                  fs::create_directories(work / "x");
                  const std::string err =
                      run_tar({"tar", "-C", (work / "x").string(), "-xf", (work / "upload.tar").string()});
                  if (!err.empty()) throw HttpError{400, fmt::format("Failed to unpack the backup: {}", err)};
                  std::ifstream in(work / "x" / "backup" / "index.yaml");
                  if (!in) throw HttpError{400, "Backup is missing index.yaml"};
                  std::ostringstream text;
                  text << in.rdbuf();
                  Index index;
                  try {
                    index = record::from_yaml<Index>(text.str());
                  } catch (const kyv_core::error::Error& e) {
                    throw HttpError{400, fmt::format("Failed to parse index.yaml: {}", e.message())};
                  }
                  if (!index.config.volume) throw HttpError{400, "Backup is not a custom volume backup"};
                  Volume v;
                  v.pool = pool;
                  v.project = project;
                  v.name = header_name.empty() ? index.name : header_name;
                  if (!valid_component(v.name)) throw HttpError{400, fmt::format("Invalid volume name {}", quote(v.name))};
                  if (st.volumes.count({pool, project, v.name})) {
                    throw HttpError{409, "Volume by that name already exists"};
                  }
                  v.content_type = index.config.volume->content_type;
                  v.description = index.config.volume->description;
                  for (const auto& [k, val] : index.config.volume->config) v.config[k] = val;
                  copy_tree(work / "x" / "backup" / "volume", st.volume_dir(v));
                  v.created_at = now_rfc3339();
                  const std::string url = vol_url(v);
                  st.volumes[{pool, project, v.name}] = v;
                  st.lifecycle("storage-volume-created", url, project, Json{{"type", "custom"}});
                  return Json(nullptr);
                }});
}

void drop_volume_extras(State& st, const Volume& v) {
  std::error_code ec;
  fs::remove_all(st.dir / "storage-pools" / v.pool / "custom-snapshots" / (v.project + "_" + v.name), ec);
  fs::remove_all(st.dir / "backups" / "custom" / (v.pool + "_" + v.project + "_" + v.name), ec);
}

void register_volume_backups(Router& r) {
  const std::string base = "/1.0/storage-pools/{pool}/volumes/{type}/{volume}";
  r.add("GET", base + "/snapshots", snapshots_list);
  r.add("POST", base + "/snapshots", snapshot_create);
  r.add("GET", base + "/snapshots/{snapshot}", snapshot_get);
  r.add("DELETE", base + "/snapshots/{snapshot}", snapshot_delete);
  r.add("GET", base + "/backups", backups_list);
  r.add("POST", base + "/backups", backup_create);
  r.add("GET", base + "/backups/{backup}", backup_get);
  r.add("DELETE", base + "/backups/{backup}", backup_delete);
  r.add("GET", base + "/backups/{backup}/export", backup_export);
}

}  // namespace incusd_sim
