#include "kyv_core/registry.h"

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::registry {

namespace {

bool alnum_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return alnum_lower(c) || (c >= 'A' && c <= 'Z'); }

bool valid_app(std::string_view s) {
  if (s.empty() || s.size() > 128 || !alnum_lower(s[0])) return false;
  for (char c : s) {
    if (!(alnum_lower(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

bool valid_tag(std::string_view s) {
  if (s.empty() || s.size() > 128 || s[0] == '-' || s[0] == '.') return false;
  for (char c : s) {
    if (!(alnum(c) || c == '_' || c == '.' || c == '-')) return false;
  }
  return true;
}

bool valid_digest(std::string_view s) {
  if (s.size() != 71 || !s.starts_with("sha256:")) return false;
  for (char c : s.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<Info> info(const client::Client& client) {
  std::optional<client::Json> project = client.get_opt("/1.0/projects/kyv-system");
  if (!project || !project->is_object()) return std::nullopt;
  const client::Json& config = project->value("config", client::Json::object());
  if (!config.is_object()) return std::nullopt;
  auto addr = config.find("user.kyv.registry.addr");
  if (addr == config.end() || !addr->is_string()) return std::nullopt;
  Info out{addr->get<std::string>(), {}};
  auto ca = config.find("user.kyv.registry.ca");
  if (ca != config.end() && ca->is_string()) out.ca = ca->get<std::string>();
  return out;
}

ImageRef ImageRef::parse(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return error::Error::invalid(fmt::format(
        "registry image {}: {} (want registry:APP[:TAG][@sha256:DIGEST], the app's image in this org)",
        text::quote(text), reason));
  };
  ImageRef out;
  std::size_t at = text.find('@');
  std::string_view name = text.substr(0, at);
  if (at != std::string_view::npos) {
    std::string_view digest = text.substr(at + 1);
    if (!valid_digest(digest)) throw fail("the digest must be sha256: and 64 hex digits");
    out.digest = std::string(digest);
  }
  std::size_t colon = name.find(':');
  std::string_view app = name.substr(0, colon);
  if (app.find('/') != std::string_view::npos) {
    throw fail("images are named by app alone; the org is implied and other orgs' images cannot be named");
  }
  if (!valid_app(app)) throw fail("the app is [a-z0-9][a-z0-9._-]*");
  if (colon != std::string_view::npos) {
    std::string_view tag = name.substr(colon + 1);
    if (!valid_tag(tag)) throw fail("bad tag");
    out.tag = std::string(tag);
  }
  out.app = std::string(app);
  return out;
}

ImageRef ImageRef::pinned(std::string_view digest) const {
  ImageRef out = *this;
  out.digest = std::string(digest);
  return out;
}

std::string ImageRef::render() const {
  std::string out = app;
  if (tag) out += ":" + *tag;
  if (digest) out += "@" + *digest;
  return out;
}

std::string ImageRef::pull_alias(std::string_view org) const {
  std::string out = fmt::format("{}/{}", org, app);
  if (digest) return out + "@" + *digest;
  return out + ":" + tag.value_or("latest");
}

}  // namespace kyv_core::registry
