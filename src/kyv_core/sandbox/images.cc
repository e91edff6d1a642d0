/*
 * Looks up image names in incusd's local store and words the error for a name that is not there.
 * local_image makes up to two requests, ImageFingerprints remembers its answers behind a mutex,
 * and missing_on passes a listing through aliases to show which names would have worked. JSON
 * members of the wrong type are treated as absent.
 */
#include "kyv_core/sandbox/images.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_core::sandbox {

std::optional<std::string> local_image(const client::Client& client, std::string_view alias) {
  try {
    client::Json meta = client.get("/1.0/images/aliases/" + client::encode_query(alias));
    if (meta.is_object()) {
      auto target = meta.find("target");
      if (target != meta.end() && target->is_string()) return target->get<std::string>();
      return std::nullopt;
    }
    // Only a null or not-found answer goes on to the fingerprint lookup; an alias that exists
    // without a usable target ends here with nothing.
    if (!meta.is_null()) return std::nullopt;
  } catch (const error::Error& e) {
    if (!e.is_not_found()) throw;
  }
  // Only text that can be a fingerprint prefix costs a second request: "0123456789ab" has just
  // enough digits, "ubuntu" is too short. The cast matters because isxdigit is undefined for
  // negative char values.
  if (alias.size() < 12 || !std::all_of(alias.begin(), alias.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  std::optional<client::Json> image = client.get_opt("/1.0/images/" + client::encode_query(alias));
  if (!image || !image->is_object()) return std::nullopt;
  auto fp = image->find("fingerprint");
  if (fp != image->end() && fp->is_string()) return fp->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> ImageFingerprints::of(const client::Client& client, std::string_view alias) {
  {
    std::lock_guard lk(mu_);
    if (auto it = seen_.find(alias); it != seen_.end()) return it->second;
  }
  // Without the lock two threads may both ask for a new alias; try_emplace keeps the answer stored
  // first and both return it. A missing image is remembered too, but a thrown error stores
  // nothing, so the next call asks again.
  std::optional<std::string> fp = local_image(client, alias);
  std::lock_guard lk(mu_);
  return seen_.try_emplace(std::string(alias), std::move(fp)).first->second;
}

}  // namespace kyv_core::sandbox

namespace kyv_core::sandbox::images {

std::vector<LocalImage> aliases(const nlohmann::json& metadata) {
  std::vector<LocalImage> out;
  if (!metadata.is_array()) return out;
  for (const auto& image : metadata) {
    if (!image.is_object()) continue;
    std::string description;
    if (auto p = image.find("properties"); p != image.end() && p->is_object()) {
      if (auto d = p->find("description"); d != p->end() && d->is_string()) description = d->get<std::string>();
    }
    auto list = image.find("aliases");
    if (list == image.end() || !list->is_array()) continue;
    // An image with several aliases yields one entry for each, all with the same description; an
    // image without aliases yields none.
    for (const auto& a : *list) {
      if (!a.is_object()) continue;
      auto name = a.find("name");
      if (name != a.end() && name->is_string()) out.push_back({name->get<std::string>(), description});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalImage& a, const LocalImage& b) { return a.alias < b.alias; });
  return out;
}

error::Error missing_on(const client::Client& client, std::string_view alias) {
  nlohmann::json listing = nlohmann::json::array();
  try {
    listing = client.get("/1.0/images?recursion=1");
  } catch (const error::Error&) {
    // A host that cannot list its images is explained as one without any.
  }
  std::vector<LocalImage> local = aliases(listing);
  std::string have;
  if (local.empty()) {
    have = "this host has no local images";
  } else {
    std::string names;
    // Lists at most 12 aliases and counts the rest: 15 aliases end in " and 3 more".
    for (std::size_t i = 0; i < local.size() && i < 12; ++i) {
      if (i > 0) names += ", ";
      names += local[i].alias;
    }
    std::string more = local.size() > 12 ? fmt::format(" and {} more", local.size() - 12) : std::string();
    have = fmt::format("local images: {}{}", names, more);
  }
  return error::Error::invalid(
      fmt::format("image {} not found locally ({}); name a remote image with its server instead, e.g. {}",
                  text::quote(alias), have, "images:ubuntu/24.04"));
}

}  // namespace kyv_core::sandbox::images
