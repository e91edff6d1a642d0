/*
 * Wraps incusd's instance API in single operations that settle races by looking at the instance
 * again. Starting and stopping accept a failed request when a later status read shows the wanted
 * state, updating repeats its read and write after an ETag conflict, and deleting retries with a
 * forced stop in between. They share instance_path for the URL and get_actual for the parsed
 * state, and keep nothing between calls.
 */
#include "kyv_core/sandbox/ops.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_core::sandbox {

namespace {

using Json = nlohmann::json;

Json member_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

Json object_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : Json::object();
}

bool is_status(const error::Error& e, std::uint16_t status) {
  const auto* api = e.get<error::Api>();
  return api && api->status == status;
}

// A forced stop whose failure is left to the delete that follows.
void forced_stop_quietly(const client::Client& client, std::string_view name) {
  try {
    stop_instance(client, name, true, std::chrono::seconds(5));
  } catch (const error::Error&) {
    // The delete says whether the stop mattered.
  }
}

}  // namespace

bool is_timeout_kind(const error::Error& e) {
  if (e.kind() == error::Kind::RequestTimeout || e.kind() == error::Kind::OperationTimeout) return true;
  // A relayed error carries its origin's kind as a code string, so it is matched by text.
  const auto* r = e.get<error::Remote>();
  return r && (r->code == "request_timeout" || r->code == "operation_timeout");
}

std::string instance_path(std::string_view name) { return "/1.0/instances/" + client::encode_query(name); }

std::optional<plan::Actual> get_actual(const client::Client& client, std::string_view name) {
  std::optional<Json> obj = client.get_opt(instance_path(name));
  if (!obj || obj->is_null()) return std::nullopt;
  return plan::Actual::from_api(*obj);
}

std::map<std::string, Json> list_instances(const client::Client& client, const std::vector<std::string>& names) {
  std::map<std::string, Json> out;
  if (names.empty()) return out;
  // The set drops duplicate names, and its views point into `names`, which outlives them. For a
  // and b the filter reads: name eq "a" or name eq "b".
  const std::set<std::string_view> wanted(names.begin(), names.end());
  std::string filter;
  for (std::string_view n : wanted) {
    // No instance can have a quote in its name, and incusd's filter could not spell it.
    if (n.find('"') != std::string_view::npos) continue;
    filter += fmt::format("{}name eq \"{}\"", filter.empty() ? "" : " or ", n);
  }
  // The filter is empty when every name held a quote; sent like that, it would not narrow the
  // listing.
  if (filter.empty()) return out;
  // A project that is not there has no instances, as a read of one would say.
  std::optional<Json> list = client.get_opt("/1.0/instances?recursion=1&filter=" + client::encode_query(filter));
  if (!list || list->is_null()) return out;
  if (!list->is_array()) throw error::Error::protocol("incusd's list of instances is not a list");
  for (auto& inst : *list) {
    if (!inst.is_object()) continue;
    auto name = inst.find("name");
    if (name == inst.end() || !name->is_string()) continue;
    // Copied before `inst` is moved into the map, because `name` points into `inst`.
    std::string key = name->get<std::string>();
    if (wanted.contains(key)) out.insert_or_assign(std::move(key), std::move(inst));
  }
  return out;
}

std::optional<std::string> instance_status(const client::Client& client, std::string_view name) {
  auto actual = get_actual(client, name);
  if (!actual) return std::nullopt;
  return actual->status;
}

void start_instance(const client::Client& client, std::string_view name) {
  const Json body{{"action", "start"}, {"timeout", 30}};
  try {
    client.mutate("PUT", instance_path(name) + "/state", &body, fmt::format("start {}", name),
                  client.start_timeout);
  } catch (const error::Error& e) {
    // The instance may have been running already, or have come up although the request failed, so
    // its status decides. The inner handler is finished by the time of the rethrow below, which
    // therefore still throws the start's error.
    std::optional<std::string> status;
    try {
      status = instance_status(client, name);
    } catch (const error::Error&) {
      // The start's own error is the one to report.
    }
    if (status && text::iequals_ascii(*status, "running")) return;
    throw;
  }
}

void stop_instance(const client::Client& client, std::string_view name, bool force,
                   std::chrono::nanoseconds timeout) {
  // Fractions are cut off and anything below a second becomes 1: 2.9 s is sent as 2, 400 ms as 1.
  const auto secs = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  const Json body{{"action", "stop"}, {"force", force}, {"timeout", secs}};
  // The wait outlasts the stop's own limit so that incusd can still report that the limit passed:
  // a 30 s stop is waited for at least 40 s.
  const auto wait = std::max<client::Duration>(std::chrono::seconds(secs) + std::chrono::seconds(10),
                                               client.start_timeout);
  try {
    client.mutate("PUT", instance_path(name) + "/state", &body, fmt::format("stop {}", name), wait);
  } catch (const error::Error&) {
    // Another stop (a forced one racing a clean one) got there first: the
    // instance being stopped is what was asked.
    auto status = instance_status(client, name);
    if (status && text::iequals_ascii(*status, "stopped")) return;
    throw;
  }
}

void update_instance(const client::Client& client, std::string_view name, std::string_view step,
                     const Change& change) {
  const std::string path = instance_path(name);
  for (int attempt = 1;; ++attempt) {
    // Every attempt reads again, because the ETag and the objects given to `change` must come from
    // the same state of the instance.
    auto [reply, etag] = client.request_etag("GET", path, nullptr, nullptr, client.request_timeout);
    const Json obj = reply.metadata.is_object() ? reply.metadata : Json::object();
    Json config = object_member(obj, "config");
    Json devices = object_member(obj, "devices");
    change(config, devices);
    // A PUT replaces all the writable fields, so those that `change` does not touch are copied
    // from the read; one left out would be reset.
    const Json body{{"architecture", member_or_null(obj, "architecture")},
                    {"config", std::move(config)},
                    {"description", member_or_null(obj, "description")},
                    {"devices", std::move(devices)},
                    {"ephemeral", member_or_null(obj, "ephemeral")},
                    {"profiles", member_or_null(obj, "profiles")},
                    {"stateful", member_or_null(obj, "stateful")}};
    try {
      // If-Match needs an ETag; a reply without one is followed by an unconditional PUT.
      if (etag) {
        client.mutate_if_match("PUT", path, &body, *etag, step, client.op_timeout);
      } else {
        client.mutate("PUT", path, &body, step, client.op_timeout);
      }
      return;
    } catch (const error::Error& e) {
      // Only a 412 is retried, and the fifth is thrown. Errors from `change` itself leave at once,
      // since it runs outside this try.
      if (!is_status(e, 412) || attempt == 5) throw;
    }
  }
}

bool force_delete(const client::Client& client, std::string_view name, clock::Clock& clk) {
  const std::string path = instance_path(name);
  std::optional<std::string> status = instance_status(client, name);
  // incusd refuses to delete a running instance, so one that is not stopped is stopped first. When
  // the read finds no instance, the DELETE is still sent and its not-found gives the false result.
  if (status && !text::iequals_ascii(*status, "stopped")) forced_stop_quietly(client, name);
  const auto start = clk.now();
  while (true) {
    try {
      client.mutate("DELETE", path, nullptr, fmt::format("delete {}", name), client.op_timeout);
      return true;
    } catch (const error::Error& e) {
      if (e.is_not_found()) return false;
      // After a timeout the delete may still be under way, so it is not sent again. The minute is
      // tested only after a failure: a try that fails at 59 s is followed by another at about 61
      // s.
      if (is_timeout_kind(e) || clk.now() - start >= std::chrono::seconds(60)) throw;
    }
    clk.sleep_for(std::chrono::seconds(2));
    try {
      status = instance_status(client, name);
      // The first stop may have failed, or something may have started the instance again since.
      if (status && text::iequals_ascii(*status, "running")) forced_stop_quietly(client, name);
    } catch (const error::Error&) {
      // A failed read does not stop the next attempt.
    }
  }
}

}  // namespace kyv_core::sandbox
