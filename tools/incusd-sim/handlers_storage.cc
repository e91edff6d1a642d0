// Storage pools and custom volumes.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "block_disks.h"
#include "config_keys.h"
#include "envelope.h"
#include "handlers.h"
#include "kyv_core/text.h"
#include "operations.h"
#include "volume_backups.h"

namespace incusd_sim {

namespace fs = std::filesystem;
using kyv_core::text::quote;

namespace {

std::string volume_project(State& st, const std::string& project) { return st.volume_project(project); }

// The owner and mode of a fresh filesystem volume's root: its initial.*
// keys, else the pool's volume.initial.* keys, else 0:0 and 0711.
struct RootPerms {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0711;
};

// Each key is looked up in the volume's config first and then, with "volume." in front, in the
// pool's. A volume without initial.uid on a pool with volume.initial.uid=1000 gets 1000.
RootPerms initial_perms(const Json& volume_config, const Json& pool_config) {
  auto value = [&](const std::string& key) -> std::optional<std::string> {
    for (const Json* cfg : {&volume_config, &pool_config}) {
      std::string k = cfg == &volume_config ? key : "volume." + key;
      // A value that is not a string counts as absent, so the search moves on to the pool and then
      // to the fallback.
      if (cfg->is_object() && cfg->contains(k) && (*cfg)[k].is_string()) return (*cfg)[k].get<std::string>();
    }
    return std::nullopt;
  };
  auto number = [&](const std::string& key, int base, std::uint32_t max, std::uint32_t fallback) {
    auto v = value(key);
    if (!v) return fallback;
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n, base);
    // The whole text has to be a number within range. "12a" stops at the "a" and is refused, as
    // are an empty string, a sign, and a value too large for 32 bits. The fallback is only for a
    // key that is absent, not for a bad one.
    if (v->empty() || ec != std::errc() || p != v->data() + v->size() || n > max) {
      throw HttpError{400, fmt::format("Invalid value for {}: {}", key, quote(*v))};
    }
    return n;
  };
  RootPerms r;
  // The limit leaves out 0xffffffff, which as (uid_t)-1 tells lchown to keep the present owner
  // instead of setting one. The same holds for the group.
  r.uid = number("initial.uid", 10, 0xfffffffeU, 0);
  r.gid = number("initial.gid", 10, 0xfffffffeU, 0);
  // The mode is read as octal, so "0750" and "750" mean the same, and up to 07777 the setuid,
  // setgid and sticky bits are allowed.
  r.mode = number("initial.mode", 8, 07777, 0711);
  return r;
}

// The volume type is part of the URL path, so the routes match any type. Each volume handler calls
// this first, before it takes the lock or reads a body.
void check_custom(const Ctx& c) {
  if (c.param("type") != "custom") throw HttpError{400, fmt::format("Invalid storage volume type {}", quote(c.param("type")))};
}


Response pools_list(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Json out = Json::array();
  for (const auto& name : c.state.pool_order) {
    // Pools are listed in the order of pool_order. Because at throws for an unknown key, each name
    // in that list must also be in pools.
    const Pool& p = c.state.pools.at(name);
    out.push_back(c.req.recursion() > 0 ? c.state.pool_json(p) : Json("/1.0/storage-pools/" + name));
  }
  return sync_response(out);
}

Response pool_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Pool& p = c.state.pool(c.param("pool"));
  Response r = sync_response(c.state.pool_json(p));
  r.headers.emplace_back("ETag", etag_of(Json{{"config", p.config}, {"description", p.description}}));
  return r;
}

// What the pool's file system has, from statvfs of its source.
Response pool_resources(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Pool& p = c.state.pool(c.param("pool"));
  struct statvfs v {};
  std::string source = p.config.value("source", std::string());
  // A pool without a source gives an empty path, for which statvfs fails, so the client gets a 500
  // with the system's error text.
  if (::statvfs(source.c_str(), &v) != 0) throw HttpError{500, fmt::format("Failed getting pool resources: {}", std::strerror(errno))};
  // The block count is widened to 64 bits before the multiplication, so large file systems do not
  // overflow where the native type is narrower. Used space is then total minus f_bfree, which
  // treats reserved blocks as free.
  const std::uint64_t total = static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize;
  const std::uint64_t free = static_cast<std::uint64_t>(v.f_bfree) * v.f_frsize;
  return sync_response(Json{{"space", {{"used", total - free}, {"total", total}}},
                            {"inodes", {{"used", v.f_files - v.f_ffree}, {"total", v.f_files}}}});
}

Response volumes_list(Ctx& c) {
  check_custom(c);
  std::lock_guard lk(c.state.mu);
  const std::string& pool = c.state.pool(c.param("pool")).name;
  std::string project = volume_project(c.state, c.req.project());
  Json out = Json::array();
  for (const auto& [key, v] : c.state.volumes) {
    // The volumes of all pools and projects share one map, so both parts have to match. The
    // project compared is the mapped one, not the one in the request.
    if (v.pool != pool || v.project != project) continue;
    out.push_back(c.req.recursion() > 0
                      ? c.state.volume_json(v)
                      : Json(State::url("/1.0/storage-pools/" + pool + "/volumes/custom/" + v.name, project)));
  }
  return sync_response(out);
}

// The caller must hold c.state.mu and keep it, because the returned reference points at the stored
// entry. It must not be used after that entry is erased.
Volume& find_volume(Ctx& c) {
  const std::string& pool = c.state.pool(c.param("pool")).name;
  std::string project = volume_project(c.state, c.req.project());
  auto it = c.state.volumes.find({pool, project, c.param("volume")});
  if (it == c.state.volumes.end()) throw HttpError{404, "Storage volume not found"};
  return it->second;
}

Json volume_etag_fields(const Volume& v) {
  return Json{{"config", v.config}, {"description", v.description}};
}

Response volume_get(Ctx& c) {
  check_custom(c);
  std::lock_guard lk(c.state.mu);
  Volume& v = find_volume(c);
  Response r = sync_response(c.state.volume_json(v));
  r.headers.emplace_back("ETag", etag_of(volume_etag_fields(v)));
  return r;
}

Response volume_create(Ctx& c) {
  check_custom(c);
  // An upload is handed over before the body is parsed as JSON and before the lock is taken. The
  // header has to be exactly this value; with parameters added, the request is treated as JSON.
  if (c.req.header("Content-Type").value_or("") == "application/octet-stream") return volume_import(c);
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  Volume v;
  v.pool = c.state.pool(c.param("pool")).name;
  v.project = volume_project(c.state, c.req.project());
  v.name = body.value("name", std::string());
  if (!valid_component(v.name)) throw HttpError{400, fmt::format("Invalid volume name {}", quote(v.name))};
  std::string type = body.value("type", std::string("custom"));
  if (type != "custom") throw HttpError{400, fmt::format("Invalid storage volume type {}", quote(type))};
  v.content_type = body.value("content_type", std::string("filesystem"));
  // An empty content type means the same as a missing one, since the default above only covers a
  // missing key.
  if (v.content_type.empty()) v.content_type = "filesystem";
  if (v.content_type != "filesystem" && v.content_type != "block" && v.content_type != "iso") {
    throw HttpError{400, fmt::format("Invalid content type {}", quote(v.content_type))};
  }
  v.description = body.value("description", std::string());
  v.config = string_map(body.value("config", Json::object()));
  if (c.state.volumes.count({v.pool, v.project, v.name})) {
    throw HttpError{409, "Volume by that name already exists"};
  }
  // The permissions are worked out here, not in the operation, so a bad initial.* value is
  // answered with 400 straight away.
  RootPerms perms = initial_perms(v.config, c.state.pool(v.pool).config);
  // A size is parsed only for block volumes that give one. The default otherwise set here is used
  // only when a block volume leaves its size out, as nothing else reads it.
  const std::uint64_t block_size =
      v.content_type == "block" && v.config.contains("size") ? block_disks::parse_size(v.config.value("size", ""))
                                                              : block_disks::kDefaultSize;
  // A copy takes the files of the volume or snapshot its source names.
  std::optional<fs::path> copy_from;
  if (body.contains("source") && body["source"].is_object() && body["source"].value("type", "") == "copy") {
    Json source = body["source"];
    // A copy source that names no pool is looked for in the pool of the new volume.
    if (!source.contains("pool")) source["pool"] = v.pool;
    copy_from = copy_source_dir(c.state, c.req.project(), source);
  }
  std::string url = State::url("/1.0/storage-pools/" + v.pool + "/volumes/custom/" + v.name, v.project);
  // The work captures copies of everything prepared above, so it does not depend on this handler's
  // local variables. It is mutable because it sets created_at on its own copy of the volume before
  // storing it.
  return start_operation(
      c, OpSpec{"Creating storage volume", Json{{"storage_volumes", Json::array({url})}},
                [v, url, perms, copy_from, block_size](State& st) mutable {
                  // The name is checked a second time, so a volume that took it after the first
                  // check is not overwritten by the assignment below.
                  if (st.volumes.count({v.pool, v.project, v.name})) {
                    throw HttpError{409, "Volume by that name already exists"};
                  }
                  v.created_at = now_rfc3339();
                  fs::path root = st.volume_dir(v);
                  fs::create_directories(root);
                  if (v.content_type == "filesystem") {
                    // Leftovers of an earlier volume of that name are not its content.
                    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
                    // Without privileges the owner stays the simulator's own.
                    [[maybe_unused]] int owned = ::lchown(root.c_str(), perms.uid, perms.gid);
                    // The mode is set after the owner because a change of owner can clear the
                    // setuid and setgid bits. An explicit chmod also makes the result independent
                    // of the umask that applied when the directory was created.
                    if (::chmod(root.c_str(), perms.mode) != 0) {
                      throw HttpError{500, fmt::format("Failed setting the volume's mode: {}", std::strerror(errno))};
                    }
                    if (copy_from) {
                      if (!fs::exists(*copy_from)) throw HttpError{404, "Storage volume snapshot not found"};
                      // The source's contents go into the existing root directory, with symbolic
                      // links copied as links rather than followed.
                      fs::copy(*copy_from, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                    }
                  }
                  if (v.content_type == "block") block_disks::create(root, block_size);
                  // The volume is recorded only after its files are in place, so a step that
                  // throws leaves no entry in the state.
                  st.volumes[{v.pool, v.project, v.name}] = v;
                  st.lifecycle("storage-volume-created", url, v.project, Json{{"type", "custom"}});
                  return Json(nullptr);
                }});
}

Response volume_delete(Ctx& c) {
  check_custom(c);
  std::lock_guard lk(c.state.mu);
  Volume& v = find_volume(c);
  if (!c.state.volume_used_by(v).empty()) throw HttpError{400, "The storage volume is still in use"};
  std::string url = State::url("/1.0/storage-pools/" + v.pool + "/volumes/custom/" + v.name, v.project);
  std::string project = v.project;
  std::error_code ec;
  // This overload reports errors through ec instead of throwing, so the record is dropped even if
  // some files stay behind. Creating a filesystem volume of the same name later clears such
  // leftovers.
  fs::remove_all(c.state.volume_dir(v), ec);
  // This needs the volume's record, so it has to run before the erase, after which v must not be
  // used. The URL and project were copied above for the same reason.
  drop_volume_extras(c.state, v);
  c.state.volumes.erase({v.pool, v.project, v.name});
  c.state.lifecycle("storage-volume-deleted", url, project);
  return sync_response(Json::object());
}

Response volume_update(Ctx& c, bool replace) {
  check_custom(c);
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  Volume& v = find_volume(c);
  // The tag is checked before the config is touched. It covers config and description, the same
  // two fields this handler can change.
  check_if_match(c.req, etag_of(volume_etag_fields(v)));
  Json cfg = string_map(body.value("config", Json::object()));
  if (replace) {
    v.config = cfg;
  } else {
    // With size=1GiB and user.note=a stored, a PATCH of user.note=b changes the note and keeps the
    // size, while a PUT of the same body drops the size.
    for (auto it = cfg.begin(); it != cfg.end(); ++it) v.config[it.key()] = it.value();
  }
  if (body.contains("description") && body["description"].is_string()) v.description = body["description"];
  c.state.lifecycle("storage-volume-updated",
                    State::url("/1.0/storage-pools/" + v.pool + "/volumes/custom/" + v.name, v.project), v.project);
  return sync_response(Json::object());
}

}  // namespace

void register_storage(Router& r) {
  r.add("GET", "/1.0/storage-pools", pools_list);
  r.add("GET", "/1.0/storage-pools/{pool}", pool_get);
  r.add("GET", "/1.0/storage-pools/{pool}/resources", pool_resources);
  r.add("GET", "/1.0/storage-pools/{pool}/volumes/{type}", volumes_list);
  r.add("POST", "/1.0/storage-pools/{pool}/volumes/{type}", volume_create);
  r.add("GET", "/1.0/storage-pools/{pool}/volumes/{type}/{volume}", volume_get);
  r.add("PUT", "/1.0/storage-pools/{pool}/volumes/{type}/{volume}", [](Ctx& c) { return volume_update(c, true); });
  r.add("PATCH", "/1.0/storage-pools/{pool}/volumes/{type}/{volume}", [](Ctx& c) { return volume_update(c, false); });
  r.add("DELETE", "/1.0/storage-pools/{pool}/volumes/{type}/{volume}", volume_delete);
  // Volume backups add their own routes to the same router, so registering storage is enough to
  // have both.
  register_volume_backups(r);
}

}  // namespace incusd_sim
