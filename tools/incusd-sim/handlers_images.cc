// The local image store (read only): images and their aliases. Images are
// seeded or added through /sim/images and are shared by every project.
#include "envelope.h"
#include "handlers.h"

namespace incusd_sim {

namespace {

Json image_json(const Image& img) {
  Json aliases = Json::array();
  for (const auto& a : img.aliases) aliases.push_back(Json{{"name", a}, {"description", ""}});
  return Json{{"aliases", aliases},
              {"architecture", img.architecture},
              {"auto_update", false},
              {"cached", false},
              {"fingerprint", img.fingerprint},
              {"filename", ""},
              {"profiles", Json::array({"default"})},
              {"properties", img.properties},
              {"public", false},
              {"size", 0},
              {"type", img.type}};
}

Response images_list(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Json out = Json::array();
  for (const auto& img : c.state.images) {
    out.push_back(c.req.recursion() > 0 ? image_json(img) : Json("/1.0/images/" + img.fingerprint));
  }
  return sync_response(out);
}

// A fingerprint or a prefix of exactly one image's fingerprint.
Response image_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  const std::string& key = c.param("fingerprint");
  const Image* found = nullptr;
  for (const auto& img : c.state.images) {
    if (key.empty() || !img.fingerprint.starts_with(key)) continue;
    if (found) throw HttpError{400, "More than one image matches"};
    found = &img;
  }
  if (!found) throw HttpError{404, "Image not found"};
  return sync_response(image_json(*found));
}

Response alias_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  const std::string& name = c.param("name");
  for (const auto& img : c.state.images) {
    for (const auto& a : img.aliases) {
      if (a == name) {
        return sync_response(
            Json{{"name", a}, {"description", ""}, {"target", img.fingerprint}, {"type", img.type}});
      }
    }
  }
  throw HttpError{404, "Image alias not found"};
}

}  // namespace

void register_images(Router& r) {
  r.add("GET", "/1.0/images", images_list);
  r.add("GET", "/1.0/images/aliases/{name}", alias_get);
  r.add("GET", "/1.0/images/{fingerprint}", image_get);
}

}  // namespace incusd_sim
