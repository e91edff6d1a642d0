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
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

#include "envelope.h"
#include "handlers.h"
#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"
#include "operations.h"

namespace incusd_sim {

namespace fs = std::filesystem;
using kyv_core::text::quote;

namespace {

// backup/index.yaml, as incusd lays it out for a custom volume: its name,
// pool and snapshots at the top, the volume itself under config.volume.
// Written as block YAML with JSON-quoted scalars (valid YAML, and safe for
// any text); read with libyaml into a Json tree, so an index incusd itself
// wrote (plain scalars, flow or block style) reads the same.

bool plain_key(const std::string& k) {
  return !k.empty() && k.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/-") ==
                           std::string::npos;
}

void write_yaml(std::string& out, const Json& v, int indent) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Json& x = v.is_object() ? it.value() : *it;
    out += pad;
    if (v.is_object()) {
      out += plain_key(it.key()) ? it.key() : Json(it.key()).dump();
      out += ':';
    } else {
      out += '-';
    }
    if ((x.is_object() || x.is_array()) && !x.empty()) {
      out += '\n';
      write_yaml(out, x, indent + 2);
    } else {
      out += ' ';
      out += x.dump(-1, ' ', false, Json::error_handler_t::replace);
      out += '\n';
    }
  }
}

std::string index_yaml(const Volume& v, bool with_snapshots) {
  Json config = Json::object();
  for (auto it = v.config.begin(); it != v.config.end(); ++it) {
    if (it.value().is_string()) config[it.key()] = it.value();
  }
  Json snapshots = Json::array();
  if (with_snapshots) {
    for (const auto& s : v.snapshots) snapshots.push_back(s.name);
  }
  nlohmann::ordered_json index{{"name", v.name},
                               {"backend", "dir"},
                               {"pool", v.pool},
                               {"optimized", false},
                               {"optimized_header", false},
                               {"type", "custom"},
                               {"snapshots", snapshots},
                               {"config",
                                {{"volume",
                                  {{"name", v.name},
                                   {"description", v.description},
                                   {"type", "custom"},
                                   {"pool", v.pool},
                                   {"content_type", v.content_type},
                                   {"config", config}}}}}};
  std::string out;
  write_yaml(out, Json(index), 0);
  return out;
}

// A YAML document as Json: mappings, sequences, and scalars as strings,
// except plain true/false (booleans) and plain null, ~ or nothing (null).
// Anchors and aliases are refused, and so is nesting past 32 levels.
Json read_yaml(const std::string& text) {
  struct Parser {
    yaml_parser_t p{};
    Parser() { yaml_parser_initialize(&p); }
    ~Parser() { yaml_parser_delete(&p); }
  } parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<Json> stack;        // open mappings and sequences
  std::vector<std::string> keys;  // a mapping's key waiting for its value
  std::vector<bool> want_key;     // per open mapping: is the next scalar a key
  Json doc;
  bool done = false;
  auto place = [&](Json v) {
    if (stack.empty()) {
      doc = std::move(v);
    } else if (stack.back().is_array()) {
      stack.back().push_back(std::move(v));
    } else {
      stack.back()[keys.back()] = std::move(v);
      keys.pop_back();
      want_key.back() = true;
    }
  };
  while (!done) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser.p, &ev)) {
      throw std::runtime_error(fmt::format("line {}: {}", parser.p.problem_mark.line + 1,
                                           parser.p.problem ? parser.p.problem : "malformed YAML"));
    }
    struct Event {
      yaml_event_t* e;
      ~Event() { yaml_event_delete(e); }
    } owned{&ev};
    switch (ev.type) {
      case YAML_STREAM_END_EVENT: done = true; break;
      case YAML_ALIAS_EVENT: throw std::runtime_error("aliases are not supported");
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT:
        if (!stack.empty() && stack.back().is_object() && want_key.back()) {
          throw std::runtime_error("a mapping key must be a scalar");
        }
        if (stack.size() >= 32) throw std::runtime_error("nested too deeply");
        stack.push_back(ev.type == YAML_MAPPING_START_EVENT ? Json::object() : Json::array());
        if (ev.type == YAML_MAPPING_START_EVENT) want_key.push_back(true);
        break;
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT: {
        Json v = std::move(stack.back());
        stack.pop_back();
        if (ev.type == YAML_MAPPING_END_EVENT) want_key.pop_back();
        place(std::move(v));
        break;
      }
      case YAML_SCALAR_EVENT: {
        std::string value(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        if (!stack.empty() && stack.back().is_object() && want_key.back()) {
          keys.push_back(std::move(value));
          want_key.back() = false;
          break;
        }
        if (ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
          if (value == "true" || value == "True" || value == "TRUE") {
            place(true);
            break;
          }
          if (value == "false" || value == "False" || value == "FALSE") {
            place(false);
            break;
          }
          if (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL") {
            place(nullptr);
            break;
          }
        }
        place(std::move(value));
        break;
      }
      default: break;
    }
  }
  return doc;
}

// The members of the index the import uses.
struct Index {
  std::string name;
  std::string description;
  std::string content_type = "filesystem";
  std::map<std::string, std::string> config;
};

std::optional<Index> read_index(const std::string& text) {
  const Json doc = read_yaml(text);
  if (!doc.is_object()) throw std::runtime_error("the index is not a mapping");
  auto text_of = [](const Json& o, const char* key, std::string fallback) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw std::runtime_error(fmt::format("{}: expected a string", key));
    return it->get<std::string>();
  };
  auto config = doc.find("config");
  if (config == doc.end() || !config->is_object()) return std::nullopt;
  auto volume = config->find("volume");
  if (volume == config->end() || volume->is_null()) return std::nullopt;
  if (!volume->is_object()) throw std::runtime_error("config.volume: expected a mapping");
  Index out;
  out.name = text_of(doc, "name", "");
  out.description = text_of(*volume, "description", "");
  out.content_type = text_of(*volume, "content_type", "filesystem");
  if (auto c = volume->find("config"); c != volume->end() && !c->is_null()) {
    if (!c->is_object()) throw std::runtime_error("config.volume.config: expected a mapping");
    for (auto it = c->begin(); it != c->end(); ++it) {
      // incusd's config values are strings; a plain true or false read as a
      // boolean is the same word.
      if (it->is_boolean()) {
        out.config[it.key()] = it->get<bool>() ? "true" : "false";
      } else if (it->is_string()) {
        out.config[it.key()] = it->get<std::string>();
      } else {
        throw std::runtime_error(fmt::format("config.volume.config.{}: expected a string", it.key()));
      }
    }
  }
  return out;
}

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
                  std::ofstream(staging / "backup" / "index.yaml") << index_yaml(vv, !b.volume_only);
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
                  std::optional<Index> index;
                  try {
                    index = read_index(text.str());
                  } catch (const std::runtime_error& e) {
                    throw HttpError{400, fmt::format("Failed to parse index.yaml: {}", e.what())};
                  } catch (const nlohmann::json::exception& e) {
                    throw HttpError{400, fmt::format("Failed to parse index.yaml: {}", e.what())};
                  }
                  if (!index) throw HttpError{400, "Backup is not a custom volume backup"};
                  Volume v;
                  v.pool = pool;
                  v.project = project;
                  v.name = header_name.empty() ? index->name : header_name;
                  if (!valid_component(v.name)) throw HttpError{400, fmt::format("Invalid volume name {}", quote(v.name))};
                  if (st.volumes.count({pool, project, v.name})) {
                    throw HttpError{409, "Volume by that name already exists"};
                  }
                  v.content_type = index->content_type;
                  v.description = index->description;
                  for (const auto& [k, val] : index->config) v.config[k] = val;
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
