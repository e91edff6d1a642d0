// The /sim/ routes: test control on the same socket. Never logged, never
// subject to faults. See README.md.
#include <fstream>

#include <fmt/format.h>

#include "envelope.h"
#include "guest/guest.h"
#include "systemd/hook.h"
#include "handlers.h"
#include "images.h"
#include "kyv_core/text.h"
#include "operations.h"
#include "runtimes.h"

namespace incusd_sim {

namespace {

Response ping(Ctx&) { return sync_response(Json{{"ok", true}}); }

Response faults_get(Ctx& c) { return sync_response(c.state.faults.to_json()); }

// Takes one fault or an array of them. Everything is parsed before the first is added, so if
// from_json throws on a later entry, the earlier ones are not added either.
Response faults_post(Ctx& c) {
  Json body = c.req.json_body();
  std::vector<Fault> add;
  if (body.is_array()) {
    for (const auto& f : body) add.push_back(Fault::from_json(f));
  } else {
    add.push_back(Fault::from_json(body));
  }
  for (auto& f : add) c.state.faults.add(std::move(f));
  return sync_response(c.state.faults.to_json());
}

Response faults_delete(Ctx& c) {
  c.state.faults.clear();
  return sync_response(Json::array());
}

Response log_get(Ctx& c) { return sync_response(c.state.log.to_json()); }

Response log_delete(Ctx& c) {
  c.state.log.clear();
  return sync_response(Json::array());
}

// Fields absent from the body keep their values, so a test can change one setting alone. The
// answer shows all four settings as they stand afterwards.
Response server_post(Ctx& c) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  if (body.contains("version")) {
    // A version that is not a string, such as null, sets the empty string instead of being
    // refused.
    c.state.server_version = body["version"].is_string() ? body["version"].get<std::string>() : "";
  }
  if (body.contains("api_extensions")) {
    if (!body["api_extensions"].is_array()) throw HttpError{400, "api_extensions must be an array"};
    c.state.api_extensions = body["api_extensions"];
  }
  // An untrusted client's view: /1.0 without its environment.
  if (body.contains("environment")) c.state.show_environment = body["environment"] != false;
  if (body.contains("idle_timeout_ms")) {
    // A negative number or a fraction is not an unsigned JSON number, so -1 and 1.5 get 400 while
    // 0 is accepted.
    if (!body["idle_timeout_ms"].is_number_unsigned()) throw HttpError{400, "idle_timeout_ms must be a count"};
    c.state.idle_timeout_ms = body["idle_timeout_ms"].get<std::int64_t>();
  }
  return sync_response(Json{{"version", c.state.server_version}, {"api_extensions", c.state.api_extensions},
                            {"environment", c.state.show_environment},
                            {"idle_timeout_ms", c.state.idle_timeout_ms.load()}});
}

Response console_post(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  Instance& i = c.state.instance(project, c.param("name"));
  // The body is appended byte for byte, so successive posts build up one log and nothing already
  // written is lost.
  std::ofstream out(c.state.console_log(project, i.name), std::ios::app | std::ios::binary);
  out << c.req.body;
  return sync_response(Json::object());
}

Response images_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Json out = Json::array();
  for (const auto& img : c.state.images) out.push_back(image_control_json(img));
  return sync_response(out);
}

Response images_post(Ctx& c) {
  // Parsed before the lock is taken, so a bad body fails without holding up other requests.
  Image img = image_from_json(c.req.json_body());
  std::lock_guard lk(c.state.mu);
  // Aliases of the images already held are left alone here; alias_post is the route that moves
  // one.
  c.state.images.push_back(img);
  return sync_response(Json{{"fingerprint", img.fingerprint}});
}

// Points an alias at another image (of the same type), creating it when
// no image has it yet.
Response alias_post(Ctx& c) {
  Json body = c.req.json_body();
  // A body that is not an object is treated like one without a target, and both get the 400 below.
  std::string target = body.is_object() ? body.value("target", std::string()) : std::string();
  if (target.empty()) throw HttpError{400, "an alias needs a target"};
  const std::string& name = c.param("name");
  std::lock_guard lk(c.state.mu);
  Image* found = nullptr;
  // The target may be a fingerprint prefix, so the loop goes on after a match to notice a second
  // one: with images "ab12" and "ab99", "ab" is refused and "ab1" finds the first.
  for (auto& img : c.state.images) {
    if (!img.fingerprint.starts_with(target)) continue;
    if (found) throw HttpError{400, "More than one image matches"};
    // Points into state.images, so it holds only under the lock and while the list is not resized.
    found = &img;
  }
  if (!found) throw HttpError{404, "Image not found"};
  for (auto& img : c.state.images) {
    // Containers and virtual machines have separate alias names: moving a container alias leaves a
    // virtual machine image with the same alias as it is.
    if (img.type != found->type) continue;
    // The target image loses the name as well if it had it, so the push_back below cannot list it
    // twice.
    std::erase(img.aliases, name);
  }
  found->aliases.push_back(name);
  return sync_response(Json{{"name", name}, {"target", found->fingerprint}, {"type", found->type}});
}

// Shared by the listing and the post, so both show a catalog entry in the same form.
Json remote_json(const RemoteImage& r) {
  Json j = image_control_json(r.image);
  j["server"] = r.server;
  j["protocol"] = r.protocol;
  j["pulls"] = r.pulls;
  return j;
}

Response remote_images_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Json out = Json::array();
  for (const auto& r : c.state.remote_images) out.push_back(remote_json(r));
  return sync_response(out);
}

// Adds an image to a remote's catalog; its aliases leave the catalog's
// other images of that server, protocol and type.
Response remote_images_post(Ctx& c) {
  Json body = c.req.json_body();
  if (!body.is_object()) throw HttpError{400, "a remote image must be an object"};
  RemoteImage r;
  // Stored in the form server_key returns, which is also what the emptiness test and the
  // comparison with other entries work on.
  r.server = server_key(body.value("server", std::string()));
  r.protocol = body.value("protocol", std::string("simplestreams"));
  if (r.server.empty()) throw HttpError{400, "a remote image needs a server"};
  if (r.protocol != "simplestreams" && r.protocol != "oci") throw HttpError{400, "protocol must be simplestreams or oci"};
  // A copy, because a derived fingerprint may be added before image_from_json reads it.
  Json img = body;
  if (!body.contains("fingerprint")) {
    // The fingerprint is the hash of the server, type and aliases joined by slashes, for example
    // "<server>/container/a/b" for aliases a and b. The same request therefore gets the same
    // fingerprint each time, while another order of aliases gives a different one.
    std::string seed = r.server + "/" + body.value("type", std::string("container"));
    for (const auto& a : body.value("aliases", std::vector<std::string>{})) seed += "/" + a;
    img["fingerprint"] = sha256_hex(seed);
  }
  r.image = image_from_json(img);
  if (r.image.aliases.empty()) throw HttpError{400, "a remote image needs an alias"};
  std::lock_guard lk(c.state.mu);
  auto& list = c.state.remote_images;
  for (auto& other : list) {
    // Only entries equal in server, protocol and type compete for an alias; the same alias may
    // stay on any other entry.
    if (other.server != r.server || other.protocol != r.protocol || other.image.type != r.image.type) continue;
    for (const auto& a : r.image.aliases) std::erase(other.image.aliases, a);
  }
  // An entry that lost its last alias is dropped. Posting alias "a" again thus replaces an entry
  // that had only "a", while one with "a" and "b" stays under "b". This runs before the push_back,
  // when the list holds only the older entries.
  std::erase_if(list, [](const RemoteImage& o) { return o.image.aliases.empty(); });
  list.push_back(r);
  return sync_response(remote_json(r));
}

// The host directories an instance's disk devices bring into its guest.
Response mounts_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Instance& i = c.state.instance(c.req.project(), c.param("name"));
  Json out = Json::array();
  for (const auto& [host, guest] : c.state.disk_mounts(i)) {
    out.push_back(Json{{"source", host.string()}, {"path", guest}});
  }
  return sync_response(out);
}

Response pools_post(Ctx& c) {
  Json body = c.req.json_body();
  if (!body.is_object()) throw HttpError{400, "a pool must be an object"};
  Pool p;
  p.name = body.value("name", std::string());
  // Checked before the lock and before add_pool, so a refused name never reaches the state.
  if (!valid_component(p.name)) throw HttpError{400, fmt::format("invalid pool name {}", kyv_core::text::quote(p.name))};
  p.driver = body.value("driver", std::string("dir"));
  p.description = body.value("description", std::string());
  p.config = body.value("config", Json::object());
  if (!p.config.is_object()) throw HttpError{400, "pool config must be an object"};
  std::lock_guard lk(c.state.mu);
  c.state.add_pool(p);
  // The answer is built from the pool as stored, not from the local `p`.
  return sync_response(c.state.pool_json(c.state.pools.at(p.name)));
}

// Puts an instance in place directly, without an operation.
Response instances_post(Ctx& c) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  Instance i;
  i.name = body.value("name", std::string());
  i.project = body.value("project", std::string("default"));
  c.state.project(i.project);
  // Checked before rootfs() is asked for a directory under this name.
  if (!valid_instance_name(i.name)) throw HttpError{400, "invalid instance name"};
  // A duplicate is refused before any directory or log is made, so the existing instance's files
  // stay untouched.
  if (c.state.find_instance(i.project, i.name)) throw HttpError{409, "instance already exists"};
  i.type = body.value("type", std::string("container"));
  i.status = body.value("status", std::string("Stopped"));
  // "Starting" is an instance caught in its start: nothing runs in it yet,
  // so commands are refused, and it stays so.
  if (i.status != "Running" && i.status != "Stopped" && i.status != "Frozen" && i.status != "Starting") {
    throw HttpError{400, "bad status"};
  }
  i.config = body.value("config", Json::object());
  i.devices = body.value("devices", Json::object());
  i.profiles = body.value("profiles", std::vector<std::string>{"default"});
  i.description = body.value("description", std::string());
  std::string image = body.value("image", std::string());
  if (!image.empty()) {
    // The image is looked up for the instance's own type. Only its fingerprint is recorded, in the
    // config; no image content is unpacked here.
    const Image* img = c.state.find_image(image, i.type);
    if (!img) throw HttpError{404, "image not found"};
    i.config["volatile.base_image"] = img->fingerprint;
  }
  i.created_at = i.last_used_at = now_rfc3339();
  // A Frozen or Starting instance gets no start time here.
  if (i.status == "Running") i.started_at = i.created_at;
  // The directory has to exist before the marker, prepare() and the runtime work in it.
  std::filesystem::create_directories(c.state.rootfs(i.project, i.name));
  // Systemd is on unless the body says false. The marker is an empty file, created by opening it,
  // and it is in place before the guest is prepared or started.
  if (!body.value("systemd", true)) {
    std::ofstream(systemd::no_systemd_marker(c.state.rootfs(i.project, i.name)));
  }
  guest::Guest(c.state.rootfs(i.project, i.name), i.name).prepare();
  // Opening for append creates the console log when there is none and keeps its content otherwise.
  std::ofstream(c.state.console_log(i.project, i.name), std::ios::app);
  // A running instance runs: its init, proxies and entrypoint.
  if (i.status == "Running") runtime::start(c.state, i);
  // Stored last, so an instance whose preparation or start throws is not entered by this call.
  c.state.put_instance(i);
  return sync_response(c.state.instance_json(i));
}

// Ends a running operation (typically one held by an "op_hang" fault).
Response operation_post(Ctx& c) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  auto it = c.state.operations.find(c.param("id"));
  if (it == c.state.operations.end()) throw HttpError{404, "Operation not found"};
  Operation& op = it->second;
  // Codes from 200 up are final; a running operation has a lower one. This keeps a finished
  // operation from being ended twice.
  if (op.status_code >= 200) throw HttpError{400, "operation already finished"};
  int code = body.value("status_code", 200);
  // In the Incus API these are success, failure and cancelled.
  if (code != 200 && code != 400 && code != 401) throw HttpError{400, "status_code must be 200, 400 or 401"};
  op.status_code = code;
  op.err = body.value("err", std::string());
  // Metadata the operation already carries stays unless the body replaces it.
  if (body.contains("metadata")) op.metadata = body["metadata"];
  op.may_cancel = false;
  op.updated_at = now_rfc3339();
  // Published after all fields are set, so listeners see the final state.
  c.state.events.publish(Json{{"type", "operation"}, {"project", op.project}, {"metadata", operation_json(op)}});
  // Built before operation_finished is called, because `op` refers into the operations map and the
  // answer should not depend on what that call does to the entry.
  Response r = sync_response(operation_json(op));
  c.state.operation_finished(c.param("id"));
  return r;
}

Response events_post(Ctx& c) {
  Json body = c.req.json_body();
  if (!body.is_object() || !body.contains("type")) throw HttpError{400, "event needs a type"};
  // Goes out exactly as posted; only the presence of "type" is checked, so a test can send events
  // of any shape.
  c.state.events.publish(body);
  return sync_response(Json::object());
}

Response events_close(Ctx& c) {
  c.state.events.break_all();
  return sync_response(Json::object());
}

}  // namespace

// The names in braces are what the handlers pass to c.param(), so renaming one here means changing
// its handler too.
void register_control(Router& r) {
  r.add("GET", "/sim/ping", ping);
  r.add("GET", "/sim/faults", faults_get);
  r.add("POST", "/sim/faults", faults_post);
  r.add("DELETE", "/sim/faults", faults_delete);
  r.add("GET", "/sim/log", log_get);
  r.add("DELETE", "/sim/log", log_delete);
  r.add("POST", "/sim/server", server_post);
  r.add("POST", "/sim/console/{name}", console_post);
  r.add("GET", "/sim/images", images_get);
  r.add("POST", "/sim/images", images_post);
  r.add("POST", "/sim/images/aliases/{name}", alias_post);
  r.add("GET", "/sim/remote-images", remote_images_get);
  r.add("POST", "/sim/remote-images", remote_images_post);
  r.add("POST", "/sim/pools", pools_post);
  r.add("GET", "/sim/mounts/{name}", mounts_get);
  r.add("POST", "/sim/instances", instances_post);
  r.add("POST", "/sim/operations/{id}", operation_post);
  r.add("POST", "/sim/events", events_post);
  r.add("POST", "/sim/events/close", events_close);
}

}  // namespace incusd_sim
