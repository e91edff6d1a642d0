// Images that exist only in incusd's local store: finding one by alias or
// fingerprint prefix, and explaining one that is missing.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/error.h"

namespace kyv_core::sandbox {

// The fingerprint of the local image with that alias, else of the image
// whose fingerprint starts with it (12 or more hex digits); nothing when
// there is none. Other incusd failures are thrown.
std::optional<std::string> local_image(const client::Client& client, std::string_view alias);

// The local images as one run read them, each alias once: an up or a plan
// of twenty services of one image asks incusd once, not twenty times.
// Shared by the run's services; no lock is held while incusd is asked.
class ImageFingerprints {
 public:
  std::optional<std::string> of(const client::Client& client, std::string_view alias);

 private:
  std::mutex mu_;
  std::map<std::string, std::optional<std::string>, std::less<>> seen_;
};

}  // namespace kyv_core::sandbox

namespace kyv_core::sandbox::images {

struct LocalImage {
  std::string alias;
  std::string description;
  bool operator==(const LocalImage&) const = default;
};

// The Invalid error saying that the image is missing and what the host has
// (an image list that cannot be read counts as empty). Never throws.
error::Error missing_on(const client::Client& client, std::string_view alias);

// The aliases of incusd's image list (recursion=1), sorted by alias.
std::vector<LocalImage> aliases(const nlohmann::json& metadata);

}  // namespace kyv_core::sandbox::images
