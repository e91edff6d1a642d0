// Projects and profiles.
#include <fmt/format.h>

#include "config_keys.h"
#include "envelope.h"
#include "handlers.h"
#include "kyv_core/text.h"
#include "project_rules.h"

namespace incusd_sim {

using kyv_core::text::quote;

namespace {


// Whether a project holds anything beyond its own default profile.
bool holds_anything(const State& st, const std::string& name) {
  // Each map is scanned in full until a first match, so the answer costs one pass over the state
  // at most. The scan reads shared maps without locking, so the caller must already hold
  // c.state.mu.
  for (const auto& [key, inst] : st.instances()) {
    if (inst.project == name) return true;
  }
  for (const auto& [key, v] : st.volumes) {
    if (v.project == name) return true;
  }
  for (const auto& [key, prof] : st.profiles) {
    // The default profile is skipped because project_create makes one itself. Counting it would
    // make a new project look used from the start, and it could then never be deleted or have its
    // features changed.
    if (prof.project == name && prof.name != "default") return true;
  }
  for (const auto& [key, n] : st.networks) {
    if (n.project == name) return true;
  }
  for (const auto& [key, a] : st.acls) {
    if (a.project == name) return true;
  }
  return false;
}

// These are the fields a client can change, and the ETag is computed from them alone. The GET
// handler that sends the ETag and the update handler that checks If-Match must both use this
// function, or an unchanged project would fail the match.
Json project_etag_fields(const Project& p) { return Json{{"config", p.config}, {"description", p.description}}; }
// Devices belong in the tag here, because a profile update can change them as well as the config
// and description.
Json profile_etag_fields(const Profile& p) {
  return Json{{"config", p.config}, {"description", p.description}, {"devices", p.devices}};
}

Response projects_list(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Json out = Json::array();
  for (const auto& [name, p] : c.state.projects) {
    // With recursion above 0 the list holds whole project objects, otherwise only their URLs.
    out.push_back(c.req.recursion() > 0 ? c.state.project_json(p) : Json("/1.0/projects/" + name));
  }
  return sync_response(out);
}

Response project_create(Ctx& c) {
  // The body is read before the lock is taken, so parsing does not hold up other requests.
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  Project p;
  p.name = body.value("name", std::string());
  if (p.name.empty()) throw HttpError{400, "No name provided"};
  // Underscores and spaces are refused on top of what valid_component checks, so "my_project"
  // fails here with 400 while "my-project" passes this test.
  if (!valid_component(p.name) || p.name.find_first_of("_ ") != std::string::npos) {
    throw HttpError{400, "Project names may not contain slashes, spaces or underscores"};
  }
  if (c.state.projects.count(p.name)) throw HttpError{409, fmt::format("Project {} already exists", quote(p.name))};
  p.description = body.value("description", std::string());
  // Defaults go in first and the request's keys are laid over them below, so a request that sends
  // only features.networks=true still ends up with the other four features set.
  p.config = Json{{"features.images", "true"}, {"features.profiles", "true"},
                  {"features.storage.volumes", "true"}, {"features.storage.buckets", "true"},
                  {"features.networks", "false"}};
  Json given = string_map(body.value("config", Json::object()));
  // Only the keys the client gave are checked, and this happens before anything is stored, so a
  // rejected config leaves no half-made project behind.
  check_project_config(given);
  for (auto it = given.begin(); it != given.end(); ++it) p.config[it.key()] = it.value();
  c.state.projects[p.name] = p;
  // The merged config decides, not the request. With no config given, features.profiles is "true"
  // and the project gets its own default profile; with "false" none is made.
  if (p.config.value("features.profiles", "") == "true") {
    Profile prof;
    prof.name = "default";
    prof.project = p.name;
    prof.description = "Default Incus profile for project " + p.name;
    c.state.profiles[{p.name, "default"}] = prof;
  }
  c.state.lifecycle("project-created", "/1.0/projects/" + p.name, p.name);
  return created_response("/1.0/projects/" + p.name);
}

Response project_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  // The project is held by reference into the shared state, so the lock has to stay held until
  // both the body and the ETag are built from it.
  Project& p = c.state.project(c.param("name"));
  Response r = sync_response(c.state.project_json(p));
  r.headers.emplace_back("ETag", etag_of(project_etag_fields(p)));
  return r;
}

// PUT (replace) and PATCH share this path. The new config is built in a separate copy and passes
// every check before it is assigned, so a request that throws leaves the project as it was.
Response project_update(Ctx& c, bool replace) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  Project& p = c.state.project(c.param("name"));
  // The tag is computed from the stored project before any change, as the client's If-Match value
  // describes the state it last read.
  check_if_match(c.req, etag_of(project_etag_fields(p)));
  Json cfg = string_map(body.value("config", Json::object()));
  check_project_config(cfg);
  Json next = replace ? cfg : p.config;
  if (!replace) {
    for (auto it = cfg.begin(); it != cfg.end(); ++it) next[it.key()] = it.value();
  }
  if (replace) {
    // features.* the request leaves out keep their values.
    for (auto it = p.config.begin(); it != p.config.end(); ++it) {
      // For example, with features.images=true and user.note=a stored, a PUT with an empty config
      // keeps features.images but drops user.note.
      if (it.key().starts_with("features.") && !next.contains(it.key())) next[it.key()] = it.value();
    }
  }
  if (p.name != "default" && holds_anything(c.state, p.name)) {
    for (auto it = next.begin(); it != next.end(); ++it) {
      // A feature that was not stored before compares as null, so adding one counts as a change.
      // Sending a feature again with its present value is accepted even when the project is in
      // use.
      if (it.key().starts_with("features.") && p.config.value(it.key(), Json()) != it.value()) {
        throw HttpError{400, "Features can only be changed on empty projects"};
      }
    }
  }
  // The check gets the proposed config while p.config still holds the old one, so it has to come
  // before the assignment.
  check_project_usage(c.state, p.name, next);
  p.config = next;
  // A missing or non-string description keeps the old text, for PUT as well as PATCH.
  if (body.contains("description") && body["description"].is_string()) p.description = body["description"];
  c.state.lifecycle("project-updated", "/1.0/projects/" + p.name, p.name);
  return sync_response(Json::object());
}

Response project_delete(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Project& p = c.state.project(c.param("name"));
  if (p.name == "default") throw HttpError{403, "The 'default' project cannot be deleted"};
  // The name is copied because p refers to the map entry erased below, and the event and its URL
  // still need the name afterwards.
  std::string name = p.name;
  for (const auto& [key, inst] : c.state.instances()) {
    if (inst.project == name) throw HttpError{400, "Only empty projects can be removed"};
  }
  if (holds_anything(c.state, name)) throw HttpError{400, "Only empty projects can be removed"};
  for (auto it = c.state.profiles.begin(); it != c.state.profiles.end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns. After the
    // emptiness check, the only profile that can be left to remove is the project's default one.
    it = it->second.project == name ? c.state.profiles.erase(it) : std::next(it);
  }
  c.state.projects.erase(name);
  c.state.lifecycle("project-deleted", "/1.0/projects/" + name, name);
  return sync_response(Json::object());
}

Response project_state(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  return sync_response(c.state.project_state_json(c.state.project(c.param("name"))));
}

Response profiles_list(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  // The result is unused; the call is made only for its lookup of the requested project, before
  // that name is mapped to the project whose profiles it uses.
  c.state.project(project);
  std::string pp = c.state.profile_project(project);
  Json out = Json::array();
  for (const auto& [key, prof] : c.state.profiles) {
    // Profiles are matched against the mapped project, and the URLs name that one too, so they can
    // differ from the project in the request.
    if (prof.project != pp) continue;
    out.push_back(c.req.recursion() > 0 ? c.state.profile_json(prof)
                                        : Json(State::url("/1.0/profiles/" + prof.name, pp)));
  }
  return sync_response(out);
}

Response profile_create(Ctx& c) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  std::string project = c.req.project();
  c.state.project(project);
  Profile p;
  // The profile is stored under the mapped project. The duplicate check, the map key and the URL
  // all use this value and must agree with each other.
  p.project = c.state.profile_project(project);
  p.name = body.value("name", std::string());
  if (!valid_component(p.name)) throw HttpError{400, fmt::format("Invalid profile name {}", quote(p.name))};
  if (c.state.profiles.count({p.project, p.name})) {
    throw HttpError{409, fmt::format("Profile {} already exists", quote(p.name))};
  }
  p.description = body.value("description", std::string());
  p.config = string_map(body.value("config", Json::object()));
  check_instance_config(p.config);
  Json devs = body.value("devices", Json::object());
  check_devices(devs);
  // Anything other than an object becomes an empty object, so that later code can treat devices as
  // a map from name to settings.
  p.devices = devs.is_object() ? devs : Json::object();
  c.state.profiles[{p.project, p.name}] = p;
  std::string url = State::url("/1.0/profiles/" + p.name, p.project);
  c.state.lifecycle("profile-created", url, p.project);
  return created_response(url);
}

Response profile_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Profile& p = c.state.profile(c.req.project(), c.param("name"));
  Response r = sync_response(c.state.profile_json(p));
  r.headers.emplace_back("ETag", etag_of(profile_etag_fields(p)));
  return r;
}

// All input is checked before the profile is touched, so a bad config or device leaves both the
// old config and the old devices in place.
Response profile_update(Ctx& c, bool replace) {
  Json body = c.req.json_body();
  std::lock_guard lk(c.state.mu);
  Profile& p = c.state.profile(c.req.project(), c.param("name"));
  check_if_match(c.req, etag_of(profile_etag_fields(p)));
  Json cfg = string_map(body.value("config", Json::object()));
  check_instance_config(cfg);
  Json devs = body.value("devices", Json::object());
  check_devices(devs);
  if (!devs.is_object()) devs = Json::object();
  if (replace) {
    p.config = cfg;
    p.devices = devs;
  } else {
    for (auto it = cfg.begin(); it != cfg.end(); ++it) p.config[it.key()] = it.value();
    // The merge works on whole devices: a PATCH that sends eth0 swaps the entire stored eth0 entry
    // and leaves a device called root alone. Neither loop can remove a key; that takes a PUT.
    for (auto it = devs.begin(); it != devs.end(); ++it) p.devices[it.key()] = it.value();
  }
  if (body.contains("description") && body["description"].is_string()) p.description = body["description"];
  c.state.lifecycle("profile-updated", State::url("/1.0/profiles/" + p.name, p.project), p.project);
  return sync_response(Json::object());
}

Response profile_delete(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Profile& p = c.state.profile(c.req.project(), c.param("name"));
  if (p.name == "default") throw HttpError{403, "The 'default' profile cannot be deleted"};
  // Use is judged by the same used_by list that profile_json gives a client, so a profile can be
  // deleted only when that list is empty.
  if (!c.state.profile_json(p)["used_by"].empty()) throw HttpError{400, "Profile is currently in use"};
  // The URL and project are copied out first, since p no longer refers to anything once the entry
  // is erased.
  std::string url = State::url("/1.0/profiles/" + p.name, p.project);
  std::string project = p.project;
  c.state.profiles.erase({p.project, p.name});
  c.state.lifecycle("profile-deleted", url, project);
  return sync_response(Json::object());
}

}  // namespace

void register_projects(Router& r) {
  r.add("GET", "/1.0/projects", projects_list);
  r.add("POST", "/1.0/projects", project_create);
  r.add("GET", "/1.0/projects/{name}", project_get);
  // The flag passed to the shared handler is what separates the two verbs: true replaces the
  // config, false merges into it.
  r.add("PUT", "/1.0/projects/{name}", [](Ctx& c) { return project_update(c, true); });
  r.add("PATCH", "/1.0/projects/{name}", [](Ctx& c) { return project_update(c, false); });
  r.add("DELETE", "/1.0/projects/{name}", project_delete);
  r.add("GET", "/1.0/projects/{name}/state", project_state);
  r.add("GET", "/1.0/profiles", profiles_list);
  r.add("POST", "/1.0/profiles", profile_create);
  r.add("GET", "/1.0/profiles/{name}", profile_get);
  r.add("PUT", "/1.0/profiles/{name}", [](Ctx& c) { return profile_update(c, true); });
  r.add("PATCH", "/1.0/profiles/{name}", [](Ctx& c) { return profile_update(c, false); });
  r.add("DELETE", "/1.0/profiles/{name}", profile_delete);
}

}  // namespace incusd_sim
