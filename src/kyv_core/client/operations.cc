// Changes that start background operations, and waiting for them.
#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/client/console.h"
#include "kyv_core/org/limits.h"
#include "kyv_core/text.h"

namespace kyv_core::client {

namespace {

using error::Error;

// The instance a DELETE of "/1.0/instances/<name>[?query]" removes.
std::optional<std::string_view> deleted_instance(std::string_view method, std::string_view path) {
  static constexpr std::string_view kPrefix = "/1.0/instances/";
  if (method != "DELETE" || !path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  rest = rest.substr(0, rest.find('?'));
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

}  // namespace

namespace {

Json finish(const Client& c, std::string_view method, std::string_view path, Reply reply,
            std::string_view step, Duration wait) {
  if (!reply.async) return std::move(reply.metadata);
  if (reply.operation.empty()) {
    throw Error::protocol(fmt::format("{} {}: async answer without an operation", method, path));
  }
  return c.wait_operation(reply.operation, step, wait);
}

}  // namespace

Json Client::mutate(std::string_view method, std::string_view path, const Json* body,
                    std::string_view step, Duration wait) const {
  const auto deleted = deleted_instance(method, path);
  auto reply = request_etag(method, path, body, nullptr, request_timeout).first;
  Json result = finish(*this, method, path, std::move(reply), step, wait);
  // Only once incusd has deleted the instance: a refused or failed delete
  // leaves the instance, and its console history, in place.
  if (deleted) console::forget(project_or_default(), *deleted);
  return result;
}

Json Client::mutate_if_match(std::string_view method, std::string_view path, const Json* body,
                             std::string_view etag, std::string_view step, Duration wait) const {
  std::string if_match(etag);
  auto reply = request_etag(method, path, body, &if_match, request_timeout).first;
  return finish(*this, method, path, std::move(reply), step, wait);
}

std::optional<Json> Client::poll_operation(std::string_view operation, std::string_view step,
                                           std::uint64_t seconds) const {
  auto path = fmt::format("{}/wait?timeout={}", operation, seconds);
  auto deadline = request_timeout + std::chrono::seconds(seconds);
  Json meta = request_etag("GET", path, nullptr, nullptr, deadline).first.metadata;
  // A record without a readable status code never becomes one by waiting:
  // it is refused at once rather than counted as still running.
  auto undecodable = [&] {
    return Error::protocol(fmt::format("{}: undecodable operation record from {}", step, operation));
  };
  if (!meta.is_object()) throw undecodable();
  auto sc = meta.find("status_code");
  if (sc == meta.end()) throw undecodable();
  std::int64_t code;
  if (sc->is_number_unsigned()) {
    auto u = sc->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw undecodable();
    code = static_cast<std::int64_t>(u);
  } else if (sc->is_number_integer()) {
    code = sc->get<std::int64_t>();
  } else {
    throw undecodable();
  }
  if (code == 400 || code == 401) {
    std::string message;
    if (auto err = meta.find("err"); err != meta.end() && err->is_string()) {
      message = err->get<std::string>();
    }
    if (message.empty()) message = code == 401 ? "operation cancelled" : "operation failed";
    if (auto quota = org::limits::translate(*this, message, nullptr)) throw *quota;
    throw Error(error::OperationFailed{std::string(step), message});
  }
  if (code == 200) {
    auto m = meta.find("metadata");
    return m == meta.end() ? Json() : *m;
  }
  return std::nullopt;
}

Json Client::wait_operation(std::string_view operation, std::string_view step, Duration wait,
                            clock::Clock& clk) const {
  using namespace std::chrono;
  const auto start = clk.now();
  for (;;) {
    Duration left = std::max(Duration::zero(), wait - (clk.now() - start));
    auto whole = duration_cast<seconds>(left);
    auto poll = static_cast<std::uint64_t>(std::min<seconds::rep>(whole.count(), 30));
    if (auto meta = poll_operation(operation, step, poll)) return std::move(*meta);
    if (clk.now() - start >= wait) break;
    if (whole.count() > 0) continue;
    // Under a second left: the polls answer at once, so pace them.
    clk.sleep_for(std::min<Duration>(left, milliseconds(50)));
  }
  std::string status = "running";
  try {
    Json meta = get(operation);
    if (meta.is_object()) {
      if (auto s = meta.find("status"); s != meta.end() && s->is_string()) {
        status = s->get<std::string>();
      }
    }
  } catch (const Error&) {
    // The status only colours the message; "running" stands in.
  }
  bool cancelled = true;
  try {
    cancel_operation(operation);
  } catch (const Error&) {
    cancelled = false;
  }
  Duration waited = clk.now() - start;
  throw Error(error::OperationTimeout{std::string(step), std::string(operation),
                                      text::to_lower_ascii(status), waited, cancelled});
}

void Client::cancel_operation(std::string_view operation) const {
  request_etag("DELETE", operation, nullptr, nullptr, request_timeout);
}

}  // namespace kyv_core::client
