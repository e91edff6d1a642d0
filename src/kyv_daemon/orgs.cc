#include "kyv_daemon/orgs.h"

#include <algorithm>

#include "kyv_core/org/info.h"

namespace kyv_daemon::daemon::orgs {

ExistingFn existing_fn(kyv_core::client::Client client) {
  return std::make_shared<const std::function<std::expected<std::vector<std::string>, std::string>()>>(
      [client = std::move(client)]() -> std::expected<std::vector<std::string>, std::string> {
        try {
          std::vector<std::string> out;
          for (const auto& id : kyv_core::org::ids(client)) out.push_back(id.str());
          std::sort(out.begin(), out.end());
          out.erase(std::unique(out.begin(), out.end()), out.end());
          return out;
        } catch (const kyv_core::error::Error& e) {
          return std::unexpected(e.message());
        }
      });
}

}  // namespace kyv_daemon::daemon::orgs
