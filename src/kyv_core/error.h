// The one error type of every fallible operation. It is thrown; boundaries
// (the command line, library mode, tools) catch it and map it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kyv_core::error {

using Duration = std::chrono::nanoseconds;

// An operating-system I/O failure, keeping its kind and its text.
enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view io_kind_name(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
  int os_errno = 0;  // 0 when the error did not come from the system

  // From errno: the kind is derived and the text is strerror's, followed by
  // " (os error N)" as users of this system are used to.
  static IoError from_errno(int err);
  static IoError custom(IoKind kind, std::string text);
  std::string debug() const;
  bool operator==(const IoError&) const = default;
};

// A JSON reader or writer failure.
struct JsonError {
  std::string description;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;
  std::string message() const;
  bool operator==(const JsonError&) const = default;

  // From nlohmann's "[json.exception.parse_error.101] parse error at line
  // 1, column 2: <what>": <what> and the position.
  static JsonError from_parse_error(const nlohmann::json::exception& e);
};

struct Connect { std::string socket; IoError source; };
struct RequestTimeout { std::string method; std::string path; Duration timeout; };
struct Api { std::string method; std::string path; std::uint16_t status; std::string message; };
struct OperationTimeout {
  std::string step;
  std::string operation;
  std::string status;
  Duration waited;
  bool cancelled;
};
struct OperationFailed { std::string step; std::string message; };
struct NotReady { std::string sandbox; std::string check; std::string detail; Duration waited; };
struct ExecTimeout { std::string argv; Duration timeout; };
// `text` names the subject ("project shop"), which the message follows with
// " not found" or " already exists"; with `whole` it is the message itself,
// a sentence that already says so ("no server s1 being added").
struct NotFound { std::string text; bool whole = false; };
struct AlreadyExists { std::string text; bool whole = false; };
struct Invalid { std::string text; };
struct Forbidden { std::string text; };
struct Interpolation { std::string text; };
struct Parse { std::string path; std::string message; };
struct WebSocket { std::string text; };
struct Protocol { std::string text; };
struct Remote { std::string code; std::string message; nlohmann::json data; };
struct Io { IoError error; };
struct Json { JsonError error; };

// The variants, in their fixed order.
enum class Kind {
  Connect,
  RequestTimeout,
  Api,
  OperationTimeout,
  OperationFailed,
  NotReady,
  ExecTimeout,
  NotFound,
  AlreadyExists,
  Invalid,
  Forbidden,
  Interpolation,
  Parse,
  WebSocket,
  Protocol,
  Remote,
  Io,
  Json,
};

class Error : public std::exception {
 public:
  using Variant = std::variant<Connect, RequestTimeout, Api, OperationTimeout, OperationFailed,
                               NotReady, ExecTimeout, NotFound, AlreadyExists, Invalid, Forbidden,
                               Interpolation, Parse, WebSocket, Protocol, Remote, Io, Json>;

  Error(Variant v);  // NOLINT(google-explicit-constructor): every variant converts
  Error(IoError e);  // NOLINT: an I/O failure passed up unchanged
  Error(JsonError e);  // NOLINT: a JSON failure passed up unchanged

  // Short constructors for the one-text variants.
  // "{subject} not found", "{subject} already exists".
  static Error not_found(std::string subject) { return Error(NotFound{std::move(subject)}); }
  static Error already_exists(std::string subject) { return Error(AlreadyExists{std::move(subject)}); }
  // The same variants with a message of their own, shown as written.
  static Error not_found_message(std::string message) { return Error(NotFound{std::move(message), true}); }
  static Error already_exists_message(std::string message) {
    return Error(AlreadyExists{std::move(message), true});
  }
  static Error invalid(std::string text) { return Error(Invalid{std::move(text)}); }
  static Error forbidden(std::string text) { return Error(Forbidden{std::move(text)}); }
  static Error interpolation(std::string text) { return Error(Interpolation{std::move(text)}); }
  static Error websocket(std::string text) { return Error(WebSocket{std::move(text)}); }
  static Error protocol(std::string text) { return Error(Protocol{std::move(text)}); }
  static Error io(IoError e) { return Error(Io{std::move(e)}); }
  // The current errno as an Io error.
  static Error last_os_error();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }

  // What users see.
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // The JSON error code of the variant; a relayed error keeps its own code.
  std::string code() const;
  // The variant's name and fields, texts quoted.
  std::string debug() const;
  // The underlying I/O error of Connect and Io, if any.
  const IoError* cause() const;

  bool is_not_found() const;
  bool is_conflict() const;

 private:
  Variant v_;
  std::string message_;
};

// Durations in messages: the largest of s, ms, µs, ns that keeps the whole
// part non-zero, up to nine fractional digits, no trailing zeros.
std::string format_duration(Duration d);

template <class Rep, class Period>
std::string format_duration(std::chrono::duration<Rep, Period> d) {
  return format_duration(std::chrono::duration_cast<Duration>(d));
}

// The text a program's last catch prints for an exception that is not an
// Error ("out of memory" for std::bad_alloc), so that no input reaches
// std::terminate and its abort.
std::string describe_exception(const std::exception& e);

// For a thread with no caller to hand a failure to: prints "{program}:
// {text}" on standard error and ends the process with status 1 at once.
[[noreturn]] void exit_on_exception(std::string_view program, const std::exception& e);

}  // namespace kyv_core::error
