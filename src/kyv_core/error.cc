#include "kyv_core/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_core::error {

namespace {

IoKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    default: return IoKind::Other;
  }
}

std::string q(const std::string& s) { return text::quote(s); }
std::string d(Duration x) { return format_duration(x); }

}  // namespace

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

IoError IoError::from_errno(int err) {
  return IoError{kind_of_errno(err), fmt::format("{} (os error {})", std::strerror(err), err), err};
}

IoError IoError::custom(IoKind kind, std::string text) { return IoError{kind, std::move(text), 0}; }

std::string IoError::debug() const {
  if (os_errno != 0) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_errno, io_kind_name(kind),
                       q(std::strerror(os_errno)));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(kind), q(text));
}

std::string JsonError::message() const {
  if (line) return fmt::format("{} at line {} column {}", description, *line, column.value_or(0));
  return description;
}

JsonError JsonError::from_parse_error(const nlohmann::json::exception& e) {
  std::string what = e.what();
  JsonError out;
  auto at = what.find("at line ");
  if (at != std::string::npos) {
    std::size_t line = 0, column = 0;
    if (std::sscanf(what.c_str() + at, "at line %zu, column %zu", &line, &column) == 2) {
      out.line = line;
      out.column = column;
    }
  }
  auto colon = what.find(": ", at == std::string::npos ? 0 : at);
  if (colon != std::string::npos) {
    out.description = what.substr(colon + 2);
  } else if (what.starts_with("[json.exception.") && what.find("] ") != std::string::npos) {
    // No position (out_of_range, type_error): the text after the exception's id.
    out.description = what.substr(what.find("] ") + 2);
  } else {
    out.description = what;
  }
  return out;
}

namespace {

std::string render(const Error::Variant& v) {
  struct V {
    std::string operator()(const Connect& e) const {
      return fmt::format("cannot connect to incusd at {}: {}", e.socket, e.source.text);
    }
    std::string operator()(const RequestTimeout& e) const {
      return fmt::format("incusd did not answer {} {} within {}", e.method, e.path, d(e.timeout));
    }
    std::string operator()(const Api& e) const {
      return fmt::format("incusd: {} {}: {} (HTTP {})", e.method, e.path, e.message, e.status);
    }
    std::string operator()(const OperationTimeout& e) const {
      return fmt::format("{} stalled: operation {} still {} after {}{}", e.step, e.operation,
                         e.status, d(e.waited),
                         e.cancelled ? " (cancelled)"
                                     : " (not cancellable; left running on the server)");
    }
    std::string operator()(const OperationFailed& e) const {
      return fmt::format("{} failed: {}", e.step, e.message);
    }
    std::string operator()(const NotReady& e) const {
      return fmt::format("sandbox {} not ready after {}: {} ({})", e.sandbox, d(e.waited), e.check,
                         e.detail);
    }
    std::string operator()(const ExecTimeout& e) const {
      return fmt::format("exec {} timed out after {} (killed)", e.argv, d(e.timeout));
    }
    std::string operator()(const NotFound& e) const { return e.whole ? e.text : e.text + " not found"; }
    std::string operator()(const AlreadyExists& e) const {
      return e.whole ? e.text : e.text + " already exists";
    }
    std::string operator()(const Invalid& e) const { return e.text; }
    std::string operator()(const Forbidden& e) const { return "forbidden: " + e.text; }
    std::string operator()(const Interpolation& e) const { return "interpolation: " + e.text; }
    std::string operator()(const Parse& e) const { return e.path + ": " + e.message; }
    std::string operator()(const WebSocket& e) const { return "websocket: " + e.text; }
    std::string operator()(const Protocol& e) const { return "protocol: " + e.text; }
    std::string operator()(const Remote& e) const { return e.message; }
    std::string operator()(const Io& e) const { return e.error.text; }
    std::string operator()(const Json& e) const { return e.error.message(); }
  };
  return std::visit(V{}, v);
}

}  // namespace

Error::Error(Variant v) : v_(std::move(v)), message_(render(v_)) {}
Error::Error(IoError e) : Error(Variant(Io{std::move(e)})) {}
Error::Error(JsonError e) : Error(Variant(Json{std::move(e)})) {}

Error Error::last_os_error() { return Error(IoError::from_errno(errno)); }

std::string Error::code() const {
  switch (kind()) {
    case Kind::Connect: return "connect";
    case Kind::RequestTimeout: return "request_timeout";
    case Kind::Api: return "api";
    case Kind::OperationTimeout: return "operation_timeout";
    case Kind::OperationFailed: return "operation_failed";
    case Kind::NotReady: return "not_ready";
    case Kind::ExecTimeout: return "exec_timeout";
    case Kind::NotFound: return "not_found";
    case Kind::AlreadyExists: return "already_exists";
    case Kind::Invalid: return "invalid";
    case Kind::Forbidden: return "forbidden";
    case Kind::Interpolation: return "interpolation";
    case Kind::Parse: return "parse";
    case Kind::WebSocket: return "websocket";
    case Kind::Protocol: return "protocol";
    case Kind::Remote: return std::get<Remote>(v_).code;
    case Kind::Io: return "io";
    case Kind::Json: return "json";
  }
  return "io";
}

std::string Error::debug() const {
  struct V {
    std::string operator()(const Connect& e) const {
      return fmt::format("Connect {{ socket: {}, source: {} }}", q(e.socket), e.source.debug());
    }
    std::string operator()(const RequestTimeout& e) const {
      return fmt::format("RequestTimeout {{ method: {}, path: {}, timeout: {} }}", q(e.method),
                         q(e.path), d(e.timeout));
    }
    std::string operator()(const Api& e) const {
      return fmt::format("Api {{ method: {}, path: {}, status: {}, message: {} }}", q(e.method),
                         q(e.path), e.status, q(e.message));
    }
    std::string operator()(const OperationTimeout& e) const {
      return fmt::format(
          "OperationTimeout {{ step: {}, operation: {}, status: {}, waited: {}, cancelled: {} }}",
          q(e.step), q(e.operation), q(e.status), d(e.waited), e.cancelled);
    }
    std::string operator()(const OperationFailed& e) const {
      return fmt::format("OperationFailed {{ step: {}, message: {} }}", q(e.step), q(e.message));
    }
    std::string operator()(const NotReady& e) const {
      return fmt::format("NotReady {{ sandbox: {}, check: {}, detail: {}, waited: {} }}",
                         q(e.sandbox), q(e.check), q(e.detail), d(e.waited));
    }
    std::string operator()(const ExecTimeout& e) const {
      return fmt::format("ExecTimeout {{ argv: {}, timeout: {} }}", q(e.argv), d(e.timeout));
    }
    std::string operator()(const NotFound& e) const { return "NotFound(" + q(e.text) + ")"; }
    std::string operator()(const AlreadyExists& e) const {
      return "AlreadyExists(" + q(e.text) + ")";
    }
    std::string operator()(const Invalid& e) const { return "Invalid(" + q(e.text) + ")"; }
    std::string operator()(const Forbidden& e) const { return "Forbidden(" + q(e.text) + ")"; }
    std::string operator()(const Interpolation& e) const {
      return "Interpolation(" + q(e.text) + ")";
    }
    std::string operator()(const Parse& e) const {
      return fmt::format("Parse {{ path: {}, message: {} }}", q(e.path), q(e.message));
    }
    std::string operator()(const WebSocket& e) const { return "WebSocket(" + q(e.text) + ")"; }
    std::string operator()(const Protocol& e) const { return "Protocol(" + q(e.text) + ")"; }
    std::string operator()(const Remote& e) const {
      return fmt::format("Remote {{ code: {}, message: {}, data: {} }}", q(e.code), q(e.message),
                         e.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    std::string operator()(const Io& e) const { return "Io(" + e.error.debug() + ")"; }
    std::string operator()(const Json& e) const {
      std::string pos = e.error.line ? fmt::format(", line: {}, column: {}", *e.error.line,
                                                   e.error.column.value_or(0))
                                     : std::string();
      return fmt::format("Json(Error({}{}))", q(e.error.description), pos);
    }
  };
  return std::visit(V{}, v_);
}

const IoError* Error::cause() const {
  if (auto* c = get<Connect>()) return &c->source;
  if (auto* i = get<Io>()) return &i->error;
  return nullptr;
}

bool Error::is_not_found() const {
  if (get<NotFound>()) return true;
  if (auto* a = get<Api>()) return a->status == 404;
  if (auto* r = get<Remote>()) return r->code == "not_found";
  return false;
}

bool Error::is_conflict() const {
  if (get<AlreadyExists>()) return true;
  if (auto* a = get<Api>()) {
    return a->status == 409 || a->message.find("already exists") != std::string::npos;
  }
  if (auto* r = get<Remote>()) return r->code == "already_exists";
  return false;
}

std::string format_duration(Duration dur) {
  using namespace std::chrono;
  auto ns = dur.count() < 0 ? 0 : static_cast<std::uint64_t>(dur.count());
  struct Unit { std::uint64_t size; const char* name; int digits; };
  static constexpr Unit units[] = {
      {1'000'000'000ULL, "s", 9}, {1'000'000ULL, "ms", 6}, {1'000ULL, "µs", 3}, {1ULL, "ns", 0}};
  for (const auto& u : units) {
    if (ns >= u.size || u.size == 1) {
      std::uint64_t whole = ns / u.size;
      std::uint64_t rest = ns % u.size;
      std::string out = std::to_string(whole);
      if (rest != 0) {
        std::string frac = fmt::format("{:0{}}", rest, u.digits);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
      }
      return out + u.name;
    }
  }
  return "0ns";
}

std::string describe_exception(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
  if (const auto* j = dynamic_cast<const nlohmann::json::exception*>(&e)) {
    return JsonError::from_parse_error(*j).message();
  }
  return text::lossy_utf8(e.what());
}

void exit_on_exception(std::string_view program, const std::exception& e) {
  std::string line = fmt::format("{}: {}\n", program, describe_exception(e));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace kyv_core::error
