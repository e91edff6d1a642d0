// libFuzzer target for forge repository URLs (an app's git source, read
// for commit statuses and previews): any text gives a repository reference
// or nothing, never a crash; a reference names an owner and a repository,
// and its host carries no user information. (Which URLs may be a source at
// all is the git source's check, before these.)
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "kyv_apps/app/forge.h"
#include "kyv_core/error.h"
#include "support.h"

namespace forge = kyv_apps::app::forge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = kyv_fuzz::bytes_of(data, size);
  if (auto r = forge::repo_of(url)) {
    const auto slash = r->owner_repo.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == r->owner_repo.size()) std::abort();
    if (r->host.empty() || r->host.find('@') != std::string::npos) std::abort();
  }
  for (forge::ForgeKind k : {forge::ForgeKind::GitHub, forge::ForgeKind::Gitea}) {
    try {
      (void)forge::api_base(k, url, std::nullopt);
    } catch (const kyv_core::error::Error& e) {
      // a URL that names no repository
      if (e.kind() != kyv_core::error::Kind::Invalid) std::abort();
    }
    (void)forge::api_base(k, "https://git.example.com/o/r", std::string(url));
  }
  (void)forge::status_description(url, url);
  forge::StatusSettings s;
  s.token_secret = std::string(url);
  s.api_url = std::string(url);
  try {
    s.validate();
  } catch (const kyv_core::error::Error&) {
  }
  return 0;
}
