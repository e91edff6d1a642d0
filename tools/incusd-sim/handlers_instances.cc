// Instances: list, create from an image, get, update, delete, state
// changes, the console log.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "config_keys.h"
#include "envelope.h"
#include "exec.h"
#include "filter.h"
#include "guest/guest.h"
#include "handlers.h"
#include "images.h"
#include "instance_faults.h"
#include "kyv_core/text.h"
#include "oci_pull.h"
#include "operations.h"
#include "project_rules.h"
#include "runtimes.h"

namespace incusd_sim {

namespace fs = std::filesystem;
using kyv_core::text::quote;

namespace {

std::string instance_url(const Instance& i) { return State::url("/1.0/instances/" + i.name, i.project); }

// Builds the URL from the names alone, so an operation can refer to an instance that doesn't exist
// yet.
Json resources_of(const std::string& project, const std::string& name) {
  return Json{{"instances", Json::array({State::url("/1.0/instances/" + name, project)})}};
}

// The state as the running guest shows it: its interfaces, init,
// processes and what they use. Begun under the state lock (`begin`), the
// guest read after it is released (`finish`).
struct PendingState {
  Json state;
  runtime::UsageProbe probe;

  static PendingState begin(const State& st, const Instance& i) {
    PendingState p{st.instance_state_json(i), {}};
    // Other statuses have no guest to read, so their probe stays empty.
    if (i.status == "Running" || i.status == "Frozen") p.probe = runtime::usage_probe(st, i);
    return p;
  }
  // Callable only on an rvalue because it moves the state out: a pending state can be finished
  // once.
  Json finish() && {
    runtime::fill_usage(probe, state);
    return std::move(state);
  }
};

// The record with its state, as recursion 2 gives it; the same two steps.
struct PendingFull {
  Json record;
  PendingState state;

  static PendingFull begin(const State& st, const Instance& i) {
    PendingFull p{st.instance_json(i), PendingState::begin(st, i)};
    // Both lists are always empty here.
    p.record["snapshots"] = Json::array();
    p.record["backups"] = Json::array();
    return p;
  }
  Json finish() && {
    record["state"] = std::move(state).finish();
    return std::move(record);
  }
};

// The instance's record as a filter reads it. Its own config and devices
// are the record's members as they are, so the usual filters (on labels)
// never build the whole record, which with thousands of instances was most
// of a listing; any other member comes from the whole record, made once
// into `whole`.
// One member function serves a whole listing (a std::function of more than
// two pointers is allocated): `at` is the instance being matched.
struct Matching {
  // The index, the instances and this reference are read under the state lock, so matching has to
  // end before the lock is released.
  const State& st;
  // Must be set before the member function is called, which dereferences it without a test.
  const Instance* at = nullptr;
  // Null means "not built yet". It has to be reset for each instance, or the previous one's record
  // would answer.
  Json whole;
};

// The function keeps a reference to `m`, so `m` must outlive it. The pointers it returns lead into
// the instance or into `m.whole` and last only until the next reset.
Filter::Member filter_member(Matching& m) {
  return [&m](const std::string& name) -> const Json* {
    const Instance& inst = *m.at;
    Json& whole = m.whole;
    if (kyv_core::text::iequals_ascii(name, "config")) return &inst.config;
    if (kyv_core::text::iequals_ascii(name, "devices")) return &inst.devices;
    if (whole.is_null()) whole = m.st.instance_json(inst);
    auto it = whole.find(name);
    if (it != whole.end()) return &*it;
    // The exact name was tried first; this slower scan finds names that differ in case. Inside the
    // loop `m` is the iterator and hides the outer `Matching`.
    for (auto m = whole.begin(); m != whole.end(); ++m) {
      if (kyv_core::text::iequals_ascii(m.key(), name)) return &*m;
    }
    return nullptr;
  };
}

// Picks the instances under the lock, either from the config index or by walking the map, and
// reads the running guests after releasing it. Both ways pass through `take`, which applies the
// filter and chooses the form of the entry.
Response list(Ctx& c) {
  const bool all = c.req.query_or("all-projects") == "true";
  const std::string project = c.req.project();
  const int rec = c.req.recursion();
  std::optional<Filter> filter;
  // Parsed before the lock is taken, so a malformed filter holds nobody up.
  if (c.req.has_query("filter") && !c.req.query_or("filter").empty()) filter = Filter::parse(c.req.query_or("filter"));
  std::unique_lock lk(c.state.mu);
  if (!all) c.state.project(project);
  Json out = Json::array();
  Matching matching{c.state, nullptr, Json()};
  const Filter::Member member = filter_member(matching);
  std::vector<PendingFull> full;
  auto take = [&](const Instance& inst) {
    matching.at = &inst;
    matching.whole = nullptr;
    if (filter && !filter->matches(member)) return;
    if (rec == 0) {
      out.push_back(instance_url(inst));
    } else if (rec == 1) {
      out.push_back(c.state.instance_json(inst));
    } else {
      // Only the locked half is done here; the guest is read in the last loop.
      full.push_back(PendingFull::begin(c.state, inst));
    }
  };
  const auto& instances = c.state.instances();
  // A filter that requires a config value reads only the instances the
  // index names for it (the fewest of its required values), in name order.
  std::optional<ConfigIndex::Candidates> only;
  // The index is asked per project, so a listing across projects walks the map instead.
  if (!all && filter) {
    const ConfigIndex& index = c.state.config_index();
    for (const auto& [key, value] : filter->required_config()) {
      auto cands = index.candidates(project, key, value);
      // A match must have each required value, so one candidate set is enough and the smallest
      // costs least. The index only narrows the choice: `take` still runs the whole filter.
      if (!only || cands.size() < only->size()) only = cands;
    }
  }
  if (only) {
    // Stands in for a set the index doesn't have. When both are missing the union is empty and the
    // listing has no entries.
    static const std::set<std::string> none;
    const auto& a = only->exact ? *only->exact : none;
    const auto& b = only->loose ? *only->loose : none;
    std::vector<std::string_view> names;
    // Both sets are sorted, so the union is in name order and a name in both appears once: {a, c}
    // and {b, c} give a, b, c. The views point into the index and hold only while the lock is
    // held.
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(names));
    for (std::string_view n : names) {
      auto it = instances.find({project, std::string(n)});
      if (it != instances.end()) take(it->second);
    }
  } else {
    // Keyed by (project, name): one project's instances lie together.
    auto it = all ? instances.begin() : instances.lower_bound({project, std::string()});
    // The empty name sorts before any other, so `lower_bound` gave the project's first instance.
    // The first key of another project ends the walk.
    for (; it != instances.end() && (all || it->first.first == project); ++it) take(it->second);
  }
  // The guests are read without the lock: with thousands of them that is
  // most of the answer.
  lk.unlock();
  for (auto& p : full) out.push_back(std::move(p).finish());
  return sync_response(out);
}

// Lays down the skeleton that the image's files are then written over. Properties os "Debian" and
// release "12" give the lines NAME=Debian and VERSION_ID=12; without an image the name is "Linux"
// and the version empty.
void make_rootfs(const fs::path& root, const std::string& name, const Json& properties) {
  // /root and /tmp are left to prepare(), which gives them their modes
  // (0700, 01777) only when it makes them.
  for (const char* d : {"etc", "var/log", "usr/bin"}) fs::create_directories(root / d);
  std::ofstream(root / "etc" / "hostname") << name << "\n";
  std::ofstream os(root / "etc" / "os-release");
  os << "NAME=" << properties.value("os", "Linux") << "\nVERSION_ID=" << properties.value("release", "")
     << "\n";
  // Flushes the file so that it is complete when `prepare()` runs.
  os.close();
  // The rest of a small Debian guest (accounts, /home, /tmp, ...), for exec and SFTP.
  guest::Guest(root, name).prepare();
}

// incusd's answer when a remote server has no image of that name.
constexpr const char* kRemoteMissing =
    "Failed getting remote image info: Failed getting image: The requested image couldn't be found";

// An image of the host's own registry: the local copy of a pinned digest,
// else a real pull trusting the CA kyv-system records. The pull runs
// without the state lock (the registry answers through this simulator's
// own proxy device); the lock is held again when it returns.
Image pull_from_loopback(State& st, const std::string& server, const std::string& name) {
  // The caller must hold the state lock. Since it is given up during the pull, whatever the caller
  // checked or looked up before has to be checked again afterwards.
  const std::string pin = oci_pull::pinned_digest(name);
  if (!pin.empty()) {
    for (const auto& img : st.images)
      if (img.fingerprint == pin && img.oci.is_object()) return img;
  }
  // Copied out while the lock is held, because the pull uses it without the lock. It stays empty
  // when the project or the key is missing.
  std::string ca;
  if (auto p = st.projects.find("kyv-system"); p != st.projects.end())
    ca = p->second.config.value("user.kyv.registry.ca", std::string());
  const fs::path dir = st.dir / "images";
  Image pulled;
  {
    st.mu.unlock();
    // Locks again in its destructor, so the lock is also held when `pull` throws and the caller's
    // own unlock still matches. The block must close before `st.images` is read below.
    struct Relock {
      std::mutex& mu;
      ~Relock() { mu.lock(); }
    } relock{st.mu};
    pulled = oci_pull::pull(dir, server, name, ca);
  }
  // The registry answered with something other than the pinned digest: the unpacked tree is
  // dropped and the image counts as not found.
  if (!pin.empty() && pulled.fingerprint != pin) {
    std::error_code ec;
    fs::remove_all(pulled.tree, ec);
    throw HttpError{400, kRemoteMissing};
  }
  // Another request may have stored the same image while the lock was free, or it was there
  // already. The stored one is kept and the tree just pulled is removed.
  for (const auto& img : st.images) {
    if (img.fingerprint != pulled.fingerprint) continue;
    std::error_code ec;
    fs::remove_all(pulled.tree, ec);
    return img;
  }
  st.images.push_back(pulled);
  return pulled;
}

// What an image brings to a new instance's configuration: its fingerprint,
// its properties as image.* keys and, for an OCI image, its entrypoint,
// working directory, ids and environment (keys the request set win).
void take_image_config(Instance& inst, const Image& img) {
  // Runs on the new instance before it is stored. A property "os" becomes "image.os", and these
  // keys replace what the request gave under the same names, unlike the OCI keys further down.
  inst.config["volatile.base_image"] = img.fingerprint;
  for (auto it = img.properties.begin(); it != img.properties.end(); ++it) {
    inst.config["image." + it.key()] = it.value();
  }
  if (!img.oci.is_object()) return;
  inst.config["volatile.container.oci"] = "true";
  for (const char* k : {"entrypoint", "cwd", "uid", "gid"}) {
    std::string key = std::string("oci.") + k;
    // A value from the request wins: with "oci.cwd" set there, the image's working directory is
    // ignored.
    if (img.oci.contains(k) && !inst.config.contains(key)) inst.config[key] = img.oci[k];
  }
  Json env = img.oci.value("environment", Json::object());
  for (auto it = env.begin(); it != env.end(); ++it) {
    std::string key = "environment." + it.key();
    if (!inst.config.contains(key)) inst.config[key] = it.value();
  }
}

// Fresh volumes mounted with initial.copy take what the image has at the
// mount path: content, owner and mode.
void seed_volumes(State& st, const Instance& inst) {
  // Copies out of the instance's root directory, so it has to run after the image's files and tree
  // are written.
  Json devs = st.expanded_devices(inst);
  std::string project = st.volume_project(inst.project);
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    const Json& d = it.value();
    if (!d.is_object() || d.value("type", "") != "disk" || d.value("initial.copy", "") != "true") continue;
    std::string pool = d.value("pool", "");
    std::string source = d.value("source", "");
    std::string path = d.value("path", "");
    // A source with a slash is a host path and not a volume name, and the path "/" is the root
    // disk; neither is seeded.
    if (pool.empty() || source.empty() || source.find('/') != std::string::npos || path.empty() || path == "/") {
      continue;
    }
    auto vol = st.volumes.find({pool, project, source});
    if (vol == st.volumes.end() || vol->second.content_type != "filesystem") continue;
    fs::path dir = st.volume_dir(vol->second);
    std::error_code ec;
    // A volume that already holds something is left untouched, so attaching a used volume to a new
    // instance never mixes in image files.
    if (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec)) continue;
    // Does nothing when the image has no directory at the mount path.
    copy_guest_dir(st.rootfs(inst.project, inst.name), path, dir);
  }
}

// Works in two stages. The request is checked here, so bad input is answered directly; the files,
// the pull and the optional start are left to the operation, which repeats the checks that may no
// longer hold by then.
Response create(Ctx& c) {
  Json body = c.req.json_body();
  std::string project = c.req.project();
  std::lock_guard lk(c.state.mu);
  c.state.project(project);
  std::string name = body.value("name", std::string());
  if (name.empty()) throw HttpError{400, "Instance name is required"};
  if (!valid_instance_name(name)) throw HttpError{400, fmt::format("Invalid instance name {}", quote(name))};
  if (c.state.find_instance(project, name)) {
    throw HttpError{409, fmt::format("Instance {} already exists", quote(name))};
  }
  std::string type = body.value("type", std::string("container"));
  // An empty type counts as not given.
  if (type.empty()) type = "container";
  if (type != "container" && type != "virtual-machine") {
    throw HttpError{400, fmt::format("Invalid instance type {}", quote(type))};
  }
  Json source = body.value("source", Json::object());
  std::string stype = source.value("type", std::string("none"));
  std::optional<Image> image;
  // A remote source is looked up (and pulled) by the operation.
  std::string server, protocol, remote_key;
  if (stype == "image") {
    std::string alias = source.value("alias", std::string());
    std::string fingerprint = source.value("fingerprint", std::string());
    // The alias wins when both are given.
    std::string key = alias.empty() ? fingerprint : alias;
    if (key.empty()) throw HttpError{400, "Must specify one of alias, fingerprint or properties for init from image"};
    server = source.value("server", std::string());
    if (!server.empty()) {
      Json proto = source.value("protocol", Json(nullptr));
      // A missing, empty or non-string protocol means simplestreams.
      protocol = proto.is_string() && !proto.get<std::string>().empty() ? proto.get<std::string>() : "simplestreams";
      if (protocol != "simplestreams" && protocol != "oci") {
        throw HttpError{400, fmt::format("Invalid protocol {}", quote(protocol))};
      }
      std::string mode = source.value("mode", std::string("pull"));
      if (mode != "pull" && !mode.empty()) throw HttpError{400, fmt::format("Invalid source mode {}", quote(mode))};
      remote_key = key;
    } else {
      // A local image is looked up now, so an unknown one is a 404 on the request itself, whereas
      // a missing remote image fails the operation.
      const Image* img = c.state.find_image(key, type);
      if (!img) throw HttpError{404, "Image not found"};
      if (img->type != type) {
        throw HttpError{400, fmt::format("Requested image's type {} doesn't match instance type {}",
                                         quote(img->type), quote(type))};
      }
      // A copy, so the operation doesn't depend on the image still being in the store.
      image = *img;
    }
  } else if (stype != "none") {
    throw HttpError{400, fmt::format("Unknown source type {}", stype)};
  }
  Json profiles_j = body.value("profiles", Json(nullptr));
  // "default" applies only when the request has no profile list; an explicit empty list gives an
  // instance without profiles.
  std::vector<std::string> profiles{"default"};
  if (profiles_j.is_array()) profiles = profiles_j.get<std::vector<std::string>>();
  for (const auto& p : profiles) {
    if (!c.state.profiles.count({c.state.profile_project(project), p})) {
      throw HttpError{400, fmt::format("Requested profile {} doesn't exist", quote(p))};
    }
  }
  Instance inst;
  inst.name = name;
  inst.project = project;
  inst.type = type;
  inst.profiles = profiles;
  inst.description = body.value("description", std::string());
  inst.ephemeral = body.value("ephemeral", false);
  Json cfg = body.value("config", Json::object());
  check_instance_config(cfg);
  check_devices(body.value("devices", Json::object()), type == "virtual-machine");
  inst.config = cfg.is_object() ? cfg : Json::object();
  Json devs = body.value("devices", Json::object());
  inst.devices = devs.is_object() ? devs : Json::object();
  // Set after the request's configuration is copied in, so a uuid sent by the client is replaced.
  inst.config["volatile.uuid"] = random_uuid();
  // These three checks need the assembled instance, with its project, profiles and devices in
  // place, and so come after the checks on the raw body.
  check_instance_nics(c.state, inst);
  check_restricted_features(c.state, inst);
  check_project_limits(c.state, inst);
  bool start = body.value("start", false);

  return start_operation(c, OpSpec{
      "Creating instance", resources_of(project, name),
      [inst, start, image, server, protocol, remote_key](State& st) mutable {
        st.project(inst.project);  // still there
        if (st.find_instance(inst.project, inst.name)) {
          throw HttpError{409, fmt::format("Instance {} already exists", quote(inst.name))};
        }
        if (!server.empty()) {
          // Known remotes come first; a real pull is tried only for containers, and only where
          // `oci_pull::applies` accepts the server.
          RemoteImage* remote = st.find_remote(server, protocol, remote_key, inst.type);
          if (remote) {
            image = st.pull(*remote);
          } else if (inst.type == "container" && oci_pull::applies(server, protocol)) {
            image = pull_from_loopback(st, server, remote_key);
            // The pull released the state lock, so the project may be gone or the name taken by
            // now. Both checks are repeated before anything is written to disk.
            st.project(inst.project);
            if (st.find_instance(inst.project, inst.name)) {
              throw HttpError{409, fmt::format("Instance {} already exists", quote(inst.name))};
            }
          } else {
            throw HttpError{400, kRemoteMissing};
          }
        }
        if (image) take_image_config(inst, *image);
        Json props = image ? image->properties : Json::object();
        fs::path root = st.rootfs(inst.project, inst.name);
        // The order matters from here: skeleton, then the image's files over it, then its tree,
        // and only then the volumes, which copy from the finished root.
        make_rootfs(root, inst.name, props);
        if (image) write_image_files(root, image->files);
        if (image) write_image_tree(*image, root);
        // Creates an empty console log; append mode leaves one that exists untouched.
        std::ofstream(st.console_log(inst.project, inst.name), std::ios::app);
        inst.created_at = inst.last_used_at = now_rfc3339();
        seed_volumes(st, inst);
        // From here `i` is the stored instance and `inst` only a copy, so start and status changes
        // must go to `i`.
        Instance& i = st.put_instance(inst);
        std::string url = State::url("/1.0/instances/" + inst.name, inst.project);
        st.lifecycle("instance-created", url, inst.project);
        if (start) {
          // Throws before the status is set when the start fails. The instance has been stored by
          // then, and nothing here removes it.
          runtime::start(st, i);
          i.status = "Running";
          i.started_at = now_rfc3339();
          st.lifecycle("instance-started", url, inst.project);
        }
        return Json(nullptr);
      }});
}

// Plain records are answered under the lock; with recursion the guest is read after it is
// released, as in `list`.
Response get(Ctx& c) {
  std::unique_lock lk(c.state.mu);
  Instance& i = c.state.instance(c.req.project(), c.param("name"));
  // Taken under the same lock as the record, so both describe one state. `i` must not be touched
  // once the lock is released.
  const std::string etag = etag_of(c.state.instance_etag_fields(i));
  if (c.req.recursion() == 0) {
    Response r = sync_response(c.state.instance_json(i));
    r.headers.emplace_back("ETag", etag);
    return r;
  }
  PendingFull full = PendingFull::begin(c.state, i);
  lk.unlock();
  Response r = sync_response(std::move(full).finish());
  r.headers.emplace_back("ETag", etag);
  return r;
}

// Applies a PUT body (replace) or PATCH body (merge) to the instance.
void apply_update(State& st, Instance& i, const Json& body, bool replace) {
  if (body.contains("config") && body["config"].is_object()) {
    // With {a: 1, volatile.uuid: u} stored and {b: 2} sent, a PUT leaves {b: 2, volatile.uuid: u}
    // and a PATCH {a: 1, b: 2, volatile.uuid: u}.
    Json cfg = replace ? Json::object() : i.config;
    if (replace) {
      // volatile keys are the server's; a PUT does not drop them.
      for (auto it = i.config.begin(); it != i.config.end(); ++it) {
        if (it.key().starts_with("volatile.")) cfg[it.key()] = it.value();
      }
    }
    for (auto it = body["config"].begin(); it != body["config"].end(); ++it) {
      // An empty value unsets the key.
      if (it.value() == "") {
        // Applies to volatile keys too: the body can't drop them by leaving them out, but an empty
        // value removes them.
        cfg.erase(it.key());
      } else {
        cfg[it.key()] = it.value();
      }
    }
    i.config = cfg;
  } else if (replace) {
    // A PUT without a config clears the configuration except for the volatile keys, just as an
    // empty config would.
    Json cfg = Json::object();
    for (auto it = i.config.begin(); it != i.config.end(); ++it) {
      if (it.key().starts_with("volatile.")) cfg[it.key()] = it.value();
    }
    i.config = cfg;
  }
  if (body.contains("devices") && body["devices"].is_object()) {
    Json devs = replace ? Json::object() : i.devices;
    // Merging stops at the device: a device in the body replaces the one of the same name whole,
    // so a PATCH must send all of that device's properties.
    for (auto it = body["devices"].begin(); it != body["devices"].end(); ++it) devs[it.key()] = it.value();
    i.devices = devs;
  } else if (replace) {
    i.devices = Json::object();
  }
  if (body.contains("profiles") && body["profiles"].is_array()) {
    auto profiles = body["profiles"].get<std::vector<std::string>>();
    for (const auto& p : profiles) {
      if (!st.profiles.count({st.profile_project(i.project), p})) {
        // Config and devices of `i` are already changed when this throws, so the body has to be
        // tried on a copy first, as `check_candidate` does.
        throw HttpError{400, fmt::format("Requested profile {} doesn't exist", quote(p))};
      }
    }
    // The list is replaced for a PATCH as well, never merged.
    i.profiles = profiles;
  }
  // Description and `ephemeral` stay as they are when missing or of another type, even for a PUT.
  if (body.contains("description") && body["description"].is_string()) i.description = body["description"];
  if (body.contains("ephemeral") && body["ephemeral"].is_boolean()) i.ephemeral = body["ephemeral"];
  st.lifecycle("instance-updated", instance_url(i), i.project);
}

// The expanded devices the instance would have after the update.
Json devices_after(const State& st, const Instance& i, const Json& body, bool replace) {
  // Follows the device and profile rules of `apply_update` on a copy, but neither checks that the
  // profiles exist nor touches the configuration, which suffices for the proxy check that uses it.
  Instance next = i;
  if (body.contains("devices") && body["devices"].is_object()) {
    Json devs = replace ? Json::object() : i.devices;
    for (auto it = body["devices"].begin(); it != body["devices"].end(); ++it) devs[it.key()] = it.value();
    next.devices = devs;
  } else if (replace) {
    next.devices = Json::object();
  }
  if (body.contains("profiles") && body["profiles"].is_array()) {
    next.profiles.clear();
    for (const Json& p : body["profiles"]) {
      if (p.is_string()) next.profiles.push_back(p.get<std::string>());
    }
  }
  return st.expanded_devices(next);
}

// The instance as the update would leave it, checked against its project
// (NICs, restrictions, limits) before anything changes.
void check_candidate(State& st, const Instance& i, const Json& body, bool replace) {
  // A copy, so an exception from the update or from a check leaves `i` as it was.
  Instance next = i;
  apply_update(st, next, body, replace);
  check_instance_nics(st, next);
  check_restricted_features(st, next);
  check_project_limits(st, next);
}

// Applies the update; on a running instance its proxies follow, and a
// proxy that cannot listen undoes the update.
void update_running(State& st, Instance& i, const Json& body, bool replace) {
  // The whole instance is kept, because the update may have changed configuration and profiles as
  // well as devices.
  Instance before = i;
  apply_update(st, i, body, replace);
  // Only a running instance has live devices to adjust; for the others the new record is enough.
  if (i.status != "Running") return;
  try {
    runtime::devices_changed(st, i);
  } catch (const HttpError&) {
    // Puts the record back and passes the error on, so the caller still sees why the update
    // failed.
    i = std::move(before);
    throw;
  }
}

// Validates the body and tries it on a copy at once, then applies it in an operation, where
// `patch` does everything within the request.
Response put(Ctx& c) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  std::string name = c.param("name");
  Instance& i = c.state.instance(project, name);
  // The tag comes from the same fields `get` uses, so a client that read the record before someone
  // else changed it is refused.
  check_if_match(c.req, etag_of(c.state.instance_etag_fields(i)));
  check_instance_config(body.value("config", Json::object()));
  check_devices(body.value("devices", Json::object()), i.type == "virtual-machine");
  check_candidate(c.state, i, body, true);
  // A refused proxy port fails the operation, as a port in use does.
  std::optional<HttpError> refused;
  try {
    runtime::refuse_faulted_proxies(c.state, c.req, i, devices_after(c.state, i, body, true));
  } catch (const HttpError& e) {
    // Kept and thrown inside the operation, so the client gets an operation that fails instead of
    // an error on the PUT.
    refused = e;
  }
  return start_operation(c, OpSpec{"Updating instance", resources_of(project, name), [=](State& st) {
                                     if (refused) throw *refused;
                                     // Looks the instance up again by name: the reference `i`
                                     // belongs to this request and may no longer be valid when the
                                     // operation runs.
                                     update_running(st, st.instance(project, name), body, true);
                                     return Json(nullptr);
                                   }});
}

Response patch(Ctx& c) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  Instance& i = c.state.instance(c.req.project(), c.param("name"));
  check_if_match(c.req, etag_of(c.state.instance_etag_fields(i)));
  check_instance_config(body.value("config", Json::object()));
  check_devices(body.value("devices", Json::object()), i.type == "virtual-machine");
  check_candidate(c.state, i, body, false);
  // Unlike in `put`, a refused proxy is an error on the request itself, since a PATCH has no
  // operation to fail.
  runtime::refuse_faulted_proxies(c.state, c.req, i, devices_after(c.state, i, body, false));
  update_running(c.state, i, body, false);
  return sync_response(Json::object());
}

Response remove(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  std::string name = c.param("name");
  Instance& i = c.state.instance(project, name);
  // Answers at once for a running instance; the operation tests again in case it was started in
  // between.
  if (i.status == "Running") throw HttpError{400, "Instance is running"};
  return start_operation(c, OpSpec{"Deleting instance", resources_of(project, name), [=](State& st) {
                                     Instance& inst = st.instance(project, name);
                                     if (inst.status == "Running") throw HttpError{400, "Instance is running"};
                                     // Built before `erase_instance`, after which `inst` no longer
                                     // refers to a live instance, while the event still needs the
                                     // URL.
                                     std::string url = instance_url(inst);
                                     runtime::stop(inst);
                                     st.erase_instance(project, name);
                                     std::error_code ec;
                                     // Files that can't be removed don't fail the deletion: the
                                     // record is already gone and the error is dropped.
                                     fs::remove_all(st.instance_dir(project, name), ec);
                                     st.lifecycle("instance-deleted", url, project);
                                     return Json(nullptr);
                                   }});
}

// Only the first step needs the lock; the guest itself is read after it is released.
Response state_get(Ctx& c) {
  std::unique_lock lk(c.state.mu);
  PendingState st = PendingState::begin(c.state, c.state.instance(c.req.project(), c.param("name")));
  lk.unlock();
  return sync_response(std::move(st).finish());
}

// An unknown instance or action is refused at once. Whether the action fits the current status is
// decided in the operation, so that refusal shows up as a failed operation.
Response state_put(Ctx& c) {
  Json body = c.req.json_body();
  std::string action = body.value("action", std::string());
  bool force = body.value("force", false);
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  std::string name = c.param("name");
  c.state.instance(project, name);
  // Also the list of valid actions. The last branch of the operation takes whatever remains to be
  // "unfreeze", so a new action needs both an entry here and a branch of its own.
  static const std::map<std::string, std::string> descriptions = {
      {"start", "Starting instance"},   {"stop", "Stopping instance"},
      {"restart", "Restarting instance"}, {"freeze", "Freezing instance"},
      {"unfreeze", "Unfreezing instance"}};
  auto d = descriptions.find(action);
  if (d == descriptions.end()) throw HttpError{400, fmt::format("Unknown action {}", action)};
  OpSpec spec{d->second, resources_of(project, name), [=](State& st) {
    Instance& i = st.instance(project, name);
    std::string url = instance_url(i);
    if (action == "start") {
      if (i.status == "Running") throw HttpError{400, "The instance is already running"};
      if (i.status == "Frozen") throw HttpError{400, "The instance is paused"};
      // The status changes only after the start succeeded; an exception leaves it as it was.
      runtime::start(st, i);
      i.status = "Running";
      i.started_at = i.last_used_at = now_rfc3339();
      st.lifecycle("instance-started", url, project);
    } else if (action == "stop") {
      if (i.status == "Stopped") throw HttpError{400, "The instance is already stopped"};
      // Accepts a frozen instance as well as a running one. Here `force` only picks the name of
      // the event.
      instance_stopped(st, i, force ? "instance-stopped" : "instance-shutdown");
    } else if (action == "restart") {
      if (i.status != "Running") throw HttpError{400, "The instance isn't running"};
      // Sessions in the old guest are ended before it is stopped and a new one takes its place.
      end_guest_sessions(project, name);
      runtime::stop(i);
      try {
        runtime::start(st, i);
      } catch (const HttpError&) {
        // The old guest is gone and the new one did not come up.
        i.status = "Stopped";
        throw;
      }
      i.started_at = i.last_used_at = now_rfc3339();
      st.lifecycle("instance-restarted", url, project);
    } else if (action == "freeze") {
      if (i.status != "Running") throw HttpError{400, "The instance isn't running"};
      // Only the status is changed; the runtime is not called for freeze or unfreeze.
      i.status = "Frozen";
      st.lifecycle("instance-paused", url, project);
    } else {
      if (i.status != "Frozen") throw HttpError{400, "The instance is not paused"};
      i.status = "Running";
      st.lifecycle("instance-resumed", url, project);
    }
    return Json(nullptr);
  }};
  // Takes the spec by reference, so it has to run before the spec is moved into the operation.
  wrap_start_faults(c, action, project, name, spec);
  return start_operation(c, std::move(spec));
}

// As incusd: a running instance answers the console output produced since
// the previous read (its ring buffer is drained), without a file name; a
// stopped one answers its whole console log file, named.
Response console_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  Instance& i = c.state.instance(project, c.param("name"));
  std::string type = c.req.query_or("type", "log");
  // An empty type is accepted as "log".
  if (type != "log" && type != "") throw HttpError{400, "Unsupported console type"};
  std::ifstream in(c.state.console_log(project, i.name), std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Response r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  if (i.status == "Running") {
    // With 100 bytes in the log and 60 already read, the last 40 are sent. The comparison also
    // covers a log that is now shorter than the mark, where `substr` would throw.
    r.body = i.console_read < log.size() ? log.substr(i.console_read) : std::string();
    r.headers.emplace_back("Content-Disposition", "inline;filename=");
  } else {
    r.body = log;
    r.headers.emplace_back("Content-Disposition", "inline;filename=console.log");
  }
  // The mark moves for a stopped instance too, so a read after the next start doesn't repeat what
  // was already in the log.
  i.console_read = log.size();
  c.state.lifecycle("instance-console-retrieved", instance_url(i), project);
  return r;
}

Response console_delete(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  Instance& i = c.state.instance(project, c.param("name"));
  std::ofstream(c.state.console_log(project, i.name), std::ios::trunc);
  // The mark must go back together with the file: left at 100, it would hide the first 100 bytes
  // written after the reset.
  i.console_read = 0;
  c.state.lifecycle("instance-console-reset", instance_url(i), project);
  return sync_response(Json::object());
}

}  // namespace

bool valid_instance_name(const std::string& n) {
  // The empty name must be refused first, because `front()` and `back()` below need at least one
  // character. "web-1" passes; "1web" and "web-" do not.
  if (n.empty() || n.size() > 63) return false;
  if (!std::isalpha(static_cast<unsigned char>(n.front())) || n.back() == '-') return false;
  for (char ch : n) {
    // The cast is needed because `isalnum` is undefined for negative values, which bytes above 127
    // can be as plain `char`.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
  }
  return true;
}

// A NUL byte would cut the name short once it is passed on as a C string, and 255 bytes is the
// longest file name Linux file systems commonly take.
bool valid_component(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos && n.size() <= 255;
}

void register_instances(Router& r) {
  r.add("GET", "/1.0/instances", list);
  r.add("POST", "/1.0/instances", create);
  r.add("GET", "/1.0/instances/{name}", get);
  r.add("PUT", "/1.0/instances/{name}", put);
  r.add("PATCH", "/1.0/instances/{name}", patch);
  r.add("DELETE", "/1.0/instances/{name}", remove);
  r.add("GET", "/1.0/instances/{name}/state", state_get);
  r.add("PUT", "/1.0/instances/{name}/state", state_put);
  r.add("GET", "/1.0/instances/{name}/console", console_get);
  r.add("DELETE", "/1.0/instances/{name}/console", console_delete);
}

}  // namespace incusd_sim
