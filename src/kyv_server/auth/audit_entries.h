// The audit entries of one accounts-API request: which action, target and
// org a route records, who acted and where the request came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_server/audit.h"
#include "kyv_server/auth/external.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/server/http.h"

namespace kyv_server::auth::http {

// surface "rest" with an Authorization header, else "web"; the client
// address, the user agent and the request id (at most 64 bytes).
audit::Origin origin(const server::http::Request& req);

struct Audited {
  const server::http::Request& req;
  const std::vector<std::string_view>& segs;
  const server::http::Response& answer;
  const std::optional<Principal>& caller;
  // The org of the token a DELETE tokens/{id} revokes.
  std::optional<std::string> revoked_org;
  // A user this request signed in.
  std::optional<std::int64_t> noted;
  // The edge identity of an edge sign-in, asked again after it ran.
  std::optional<::kyv_server::auth::edge::EdgeIdentity> edge;
};

// Zero, one or (PATCH admin/users/{id}) two entries.
std::vector<audit::NewEntry> audit_entries(const AuthStore& store, const Audited& a);

}  // namespace kyv_server::auth::http
