#include "kyv_apps/apps/image.h"

#include <fmt/format.h>

#include "kyv_apps/app/render.h"
#include "kyv_apps/apps.h"
#include "kyv_core/error.h"
#include "kyv_core/image_check.h"

namespace kyv_apps::apps {

namespace image {

std::optional<std::string> image_of(const app::AppSpec& spec) {
  if (const auto* ref = spec.source.image()) return *ref;
  if (const auto* db = spec.source.database()) return db->image();
  return std::nullopt;
}

}  // namespace image

namespace {

using kyv_core::error::Error;
using kyv_core::image_check::ImageProbe;

constexpr std::chrono::seconds kCheckLimit{15};
constexpr std::chrono::seconds kResolveLimit{60};

}  // namespace

std::optional<std::string> Apps::check_image(const std::optional<app::AppSpec>& old, const app::AppSpec& spec) const {
  auto img = image::image_of(spec);
  if (!img) return std::nullopt;
  if (old && image::image_of(*old) == img) return std::nullopt;
  auto probe = inner_->probe;
  return kyv_core::image_check::check(*img, [probe](std::string_view i) { return probe(i, kCheckLimit); });
}

std::pair<std::string, std::optional<std::string>> Apps::resolve(const std::string& img, DeployLog& log) const {
  auto where = kyv_core::image_check::remote(img);
  if (!where) {
    log.line("not a registry image; deploying by name");
    return {img, std::nullopt};
  }
  ImageProbe p = inner_->probe(img, kResolveLimit);
  switch (p.kind) {
    case ImageProbe::Kind::Found: {
      if (!p.digest) {
        log.line("no digest found; deploying by tag");
        return {img, std::nullopt};
      }
      std::string ref = app::pin(img, *p.digest).value_or(img);
      log.line(fmt::format("resolved to {}", ref));
      return {ref, p.digest};
    }
    case ImageProbe::Kind::Missing: {
      std::optional<std::string> kept;
      if (auto s = kyv_core::image_check::suggestion(img)) {
        if (inner_->probe(*s, kCheckLimit).kind == ImageProbe::Kind::Found) kept = s;
      }
      throw Error::invalid(kyv_core::image_check::not_found(img, where->second, p.detail, kept));
    }
    case ImageProbe::Kind::Denied:
    case ImageProbe::Kind::Unchecked: break;
  }
  log.line(fmt::format("could not check the image on {} ({}); deploying by tag", where->second, p.detail));
  return {img, std::nullopt};
}

}  // namespace kyv_apps::apps
