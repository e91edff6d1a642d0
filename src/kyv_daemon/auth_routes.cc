#include "kyv_daemon/auth_routes.h"

#include <fmt/format.h>

#include "kyv_server/web.h"

namespace kyv_daemon::daemon {

namespace http = kyv_server::server::http;

kyv_server::server::Route first_of(std::vector<kyv_server::server::Route> tables) {
  return std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [tables = std::move(tables)](const http::Request& req) -> std::optional<http::Response> {
        for (const auto& t : tables) {
          if (!t) continue;
          if (auto r = (*t)(req)) return r;
        }
        return std::nullopt;
      });
}

kyv_server::server::Route auth_routes(const std::filesystem::path& state_root,
                                      const std::function<void(const std::string&)>& line,
                                      std::shared_ptr<kyv_server::auth::AuthStore> store,
                                      kyv_server::auth::http::ApiConfig api, kyv_server::server::Route streams,
                                      http::HeadCheck* early) {
  std::vector<kyv_server::server::Route> tables;
  // The accounts API first. (The sign-in providers, with `client_secret` as
  // their secret lookup, and the gate's edge callback join it here.)
  auto accounts = std::make_shared<const kyv_server::auth::http::AuthApi>(std::move(store), std::move(api));
  tables.push_back(std::make_shared<const kyv_server::server::Route::element_type>(
      kyv_server::auth::http::AuthApi::router(accounts)));
  if (early) {
    *early = std::make_shared<const http::HeadCheck::element_type>(
        kyv_server::auth::http::AuthApi::early_router(accounts));
  }
  tables.push_back(std::move(streams));
  tables.push_back(kyv_server::web::routes());
  line(fmt::format("kyv serve: identity store {}", (state_root / "kyv.db").string()));
  return first_of(std::move(tables));
}

}  // namespace kyv_daemon::daemon
