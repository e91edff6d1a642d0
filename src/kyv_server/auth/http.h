// Request facts the accounts API and the tool endpoint share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_server/auth/error.h"
#include "kyv_server/server/http.h"

namespace kyv_server::auth {
struct LoginMeta;
}

namespace kyv_server::auth::http {

// None for the unix socket; the first cf-connecting-ip when it is an
// address, the peer is loopback (where the edge's connector reaches the
// daemon from) and the edge is trusted; else the peer's address.
std::optional<std::string> client_ip(const server::http::Request& req);

// Whether the daemon sits behind the edge (edge access or a tunnel is
// configured), so that its connector's cf-connecting-ip names the client.
// Off by default: without an edge, any local process could name any
// address and pass every per-address limit.
void trust_edge_header(bool on);
bool edge_header_trusted();

// The value of the first cookie of exactly that name over every Cookie
// header, trimmed of white space and then of double quotes; an empty value
// counts as absent and hides any later one.
std::optional<std::string> cookie(const server::http::Request& req, std::string_view name);

// {"error": code, "message": message} with that status.
server::http::Response error_response(std::uint16_t status, std::string_view code, std::string_view message);
// The answer to a refusal: its status, code and text ("Retry-After" for
// RateLimited). Internal and Db answer "internal error"; their text goes to
// standard error only.
server::http::Response auth_error_response(const AuthError& e);

// The first user-agent header as it came, and `client_ip`.
LoginMeta meta(const server::http::Request& req);

// Plain http between loopback ends: the peer is loopback (or the unix
// socket), neither x-forwarded-proto nor cf-visitor says https, and the
// host the browser addressed is loopback. Cookies set then may leave out
// Secure.
bool plain_loopback_http(const server::http::Request& req);

// A path segment as a signed 64-bit id: an optional sign and decimal digits,
// nothing else. Invalid "\"{}\" is not an id" otherwise.
std::int64_t parse_id(std::string_view segment);

}  // namespace kyv_server::auth::http
