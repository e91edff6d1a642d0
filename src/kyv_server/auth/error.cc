#include "kyv_server/auth/error.h"

#include <sqlite3.h>

#include <cstring>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_server::auth {

namespace {

std::string display(AuthError::Kind k, const std::string& detail, std::uint64_t retry) {
  using K = AuthError::Kind;
  switch (k) {
    case K::InvalidCredentials: return "invalid email or password";
    case K::InvalidToken: return fmt::format("{} is invalid or has expired", detail);
    case K::RateLimited: return fmt::format("too many attempts; try again in {}s", retry);
    case K::NotFound: return fmt::format("{} not found", detail);
    case K::PasskeyRejected: return fmt::format("passkey rejected: {}", detail);
    case K::Db: return fmt::format("identity database: {}", detail);
    default: return detail;
  }
}

}  // namespace

AuthError::AuthError(Kind k, std::string detail)
    : kind_(k), detail_(std::move(detail)), message_(display(k, detail_, 0)) {}

AuthError AuthError::rate_limited(std::uint64_t retry_after) {
  AuthError e(Kind::RateLimited, "");
  e.retry_after_ = retry_after;
  e.message_ = display(Kind::RateLimited, "", retry_after);
  return e;
}

AuthError AuthError::refused(std::string code, std::string message) {
  AuthError e(Kind::Refused, std::move(message));
  e.code_ = std::move(code);
  return e;
}

AuthError AuthError::not_found_message(std::string message) {
  AuthError e(Kind::NotFound, std::move(message));
  e.whole_ = true;
  e.message_ = e.detail_;
  return e;
}

AuthError AuthError::db(int sqlite_code, std::string text) {
  AuthError e(Kind::Db, std::move(text));
  e.sqlite_code_ = sqlite_code;
  return e;
}

AuthError AuthError::io(std::string_view context, int os_errno) {
  return internal(fmt::format("{}: {}", context, std::strerror(os_errno)));
}

bool AuthError::is_constraint() const {
  return kind_ == Kind::Db && (sqlite_code_ & 0xff) == SQLITE_CONSTRAINT;
}

std::string AuthError::debug() const {
  using kyv_core::text::quote;
  switch (kind_) {
    case Kind::InvalidCredentials: return "InvalidCredentials";
    case Kind::InvalidToken: return fmt::format("InvalidToken({})", quote(detail_));
    case Kind::RateLimited: return fmt::format("RateLimited {{ retry_after: {} }}", retry_after_);
    case Kind::Forbidden: return fmt::format("Forbidden({})", quote(detail_));
    case Kind::NotFound: return fmt::format("NotFound({})", quote(detail_));
    case Kind::Conflict: return fmt::format("Conflict({})", quote(detail_));
    case Kind::Invalid: return fmt::format("Invalid({})", quote(detail_));
    case Kind::Internal: return fmt::format("Internal({})", quote(detail_));
    case Kind::Refused:
      return fmt::format("Refused {{ code: {}, message: {} }}", quote(code_), quote(detail_));
    case Kind::PasskeyRejected: return fmt::format("PasskeyRejected({})", quote(detail_));
    case Kind::Db: return fmt::format("Db({})", quote(detail_));
  }
  return "AuthError";
}

kyv_core::error::Error into_error(AuthError&& e) {
  if (e.kind() == AuthError::Kind::NotFound) {
    return e.whole() ? kyv_core::error::Error::not_found_message(e.detail())
                     : kyv_core::error::Error::not_found(e.detail());
  }
  // A refusal by role is the same refusal here as on the accounts routes.
  if (e.kind() == AuthError::Kind::Forbidden) return kyv_core::error::Error::forbidden(e.detail());
  return kyv_core::error::Error::invalid(e.message());
}

}  // namespace kyv_server::auth
