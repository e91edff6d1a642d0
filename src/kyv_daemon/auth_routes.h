// The route table every TCP listener serves beside the tool endpoint: the
// accounts API, the audit and history streams, then the web interface.
// Built only with at least one listen address; the unix socket never
// serves it.
#pragma once

#include "kyv_server/auth/routes.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kyv_daemon/context.h"
#include "kyv_server/server.h"
#include "kyv_server/server/mcp/hooks.h"

namespace kyv_daemon::daemon {

// The first table that answers gives the response; none answering passes
// the request on to the listener's next stage.
kyv_server::server::Route first_of(std::vector<kyv_server::server::Route> tables);

// The remote route table. `line` gets the start-up lines; `early`, when
// given, gets the accounts API's check of a request's head (its body limit
// and spent sign-in attempts), for the listeners to ask before the body.
kyv_server::server::Route auth_routes(const std::filesystem::path& state_root,
                                      const std::function<void(const std::string&)>& line,
                                      std::shared_ptr<kyv_server::auth::AuthStore> store,
                                      kyv_server::auth::http::ApiConfig api, kyv_server::server::Route streams,
                                      kyv_server::server::http::HeadCheck* early = nullptr);

}  // namespace kyv_daemon::daemon
