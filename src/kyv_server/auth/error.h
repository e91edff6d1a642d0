// The accounts store's one error. Store operations throw it; code outside
// the accounts API turns it into the program's error with `into_error`.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "kyv_core/error.h"

namespace kyv_server::auth {

class AuthError : public std::exception {
 public:
  enum class Kind {
    InvalidCredentials,
    InvalidToken,
    RateLimited,
    Forbidden,
    NotFound,
    Conflict,
    Invalid,
    Internal,
    Refused,
    PasskeyRejected,
    Db,
  };

  static AuthError invalid_credentials() { return AuthError(Kind::InvalidCredentials, ""); }
  // `what` names the secret: "invitation", "reset link", "setup token".
  static AuthError invalid_token(std::string what) { return AuthError(Kind::InvalidToken, std::move(what)); }
  static AuthError rate_limited(std::uint64_t retry_after);
  static AuthError forbidden(std::string m) { return AuthError(Kind::Forbidden, std::move(m)); }
  // `what` is the missing thing: "user 7".
  static AuthError not_found(std::string what) { return AuthError(Kind::NotFound, std::move(what)); }
  // A NotFound whose text is the whole message, nothing appended.
  static AuthError not_found_message(std::string message);
  static AuthError conflict(std::string m) { return AuthError(Kind::Conflict, std::move(m)); }
  static AuthError invalid(std::string m) { return AuthError(Kind::Invalid, std::move(m)); }
  static AuthError internal(std::string m) { return AuthError(Kind::Internal, std::move(m)); }
  static AuthError refused(std::string code, std::string message);
  static AuthError passkey_rejected(std::string reason) {
    return AuthError(Kind::PasskeyRejected, std::move(reason));
  }
  // A SQLite failure: its extended result code (0 when it did not come from
  // SQLite itself, as a column that fails its rule) and its own text.
  static AuthError db(int sqlite_code, std::string text);
  // Internal "{context}: {the system's message}".
  static AuthError io(std::string_view context, int os_errno);

  Kind kind() const { return kind_; }
  // The payload: the noun, the message, the missing thing or SQLite's text.
  const std::string& detail() const { return detail_; }
  std::uint64_t retry_after() const { return retry_after_; }
  // The machine-readable word of Refused.
  const std::string& code() const { return code_; }
  // The detail of a NotFound is its whole message, not what is missing.
  bool whole() const { return whole_; }
  int sqlite_code() const { return sqlite_code_; }
  bool is_constraint() const;

  // The text people see.
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // The variant's name and fields.
  std::string debug() const;

 private:
  AuthError(Kind k, std::string detail);
  Kind kind_;
  std::string detail_;
  std::string code_;
  std::uint64_t retry_after_ = 0;
  int sqlite_code_ = 0;
  bool whole_ = false;
  std::string message_;
};

// NotFound stays NotFound and Forbidden stays Forbidden; every other variant
// becomes Invalid with the variant's text.
kyv_core::error::Error into_error(AuthError&& e);

// Runs `f`; an AuthError it throws comes out as the program's error.
template <class F>
auto auth_call(F&& f) {
  try {
    return f();
  } catch (AuthError& e) {
    throw into_error(std::move(e));
  }
}

}  // namespace kyv_server::auth
