#include "faults.h"

#include <algorithm>

#include "kyv_core/text.h"

namespace incusd_sim {

namespace {

const std::vector<std::string> kKinds = {
    "error", "etag", "op_hang", "op_fail", "delay", "raw_body", "short_body",
    "close_after_status", "drop", "many_headers", "trickle", "chunked",
    // Guests (exec.cc): a command that never ends, output held open after
    // the command's end (delay_ms, default an hour), a late VM agent.
    "exec_hang", "exec_hold_output", "agent_delay",
    // Instances: an operation that ends delay_ms after its work is done, a
    // start that fails although the instance runs, an instance that stops
    // by itself delay_ms after a start (handlers_instances.cc); a PUT or
    // PATCH giving a proxy device the listen port `port` is refused as a
    // port in use would be (runtimes.cc).
    "op_delay", "start_error_running", "self_stop", "proxy_refuse",
};

}  // namespace

Fault Fault::from_json(const Json& j) {
  if (!j.is_object()) throw HttpError{400, "fault must be an object"};
  Fault f;
  try {
    f.kind = j.value("kind", std::string());
    f.method = j.value("method", std::string());
    f.path = j.value("path", std::string());
    f.prefix = j.value("prefix", false);
    f.times = j.value("times", 0);
    f.status = j.value("status", f.kind == "etag" ? 412 : 500);
    f.message = j.value("message", std::string());
    f.delay_ms = j.value("delay_ms", 0);
    f.count = j.value("count", 0);
    f.may_cancel = j.value("may_cancel", true);
    f.port = j.value("port", 0);
    f.work = j.value("work", false);
  } catch (const Json::exception& e) {
    throw HttpError{400, std::string("bad fault: ") + e.what()};
  }
  if (std::find(kKinds.begin(), kKinds.end(), f.kind) == kKinds.end()) {
    throw HttpError{400, "unknown fault kind " + kyv_core::text::quote(f.kind)};
  }
  if (f.path.empty()) throw HttpError{400, "fault needs a path"};
  if (f.kind == "proxy_refuse" && (f.port < 1 || f.port > 65535)) {
    throw HttpError{400, "a proxy_refuse fault needs a port (1-65535)"};
  }
  if (f.delay_ms < 0) throw HttpError{400, "delay_ms must not be negative"};
  return f;
}

Json Fault::to_json() const {
  return Json{{"kind", kind},       {"method", method},   {"path", path},
              {"prefix", prefix},   {"times", times},     {"status", status},
              {"message", message}, {"delay_ms", delay_ms}, {"count", count},
              {"may_cancel", may_cancel}, {"port", port}, {"work", work}};
}

bool Fault::matches(const Request& r) const {
  if (!method.empty() && method != r.method) return false;
  return prefix ? r.path.starts_with(path) : r.path == path;
}

void FaultTable::add(Fault f) {
  std::lock_guard lk(mu_);
  faults_.push_back(std::move(f));
}

void FaultTable::clear() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

Json FaultTable::to_json() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& f : faults_) out.push_back(f.to_json());
  return out;
}

std::optional<Fault> FaultTable::take(const Request& r, const std::vector<std::string>& kinds) {
  return take(r, kinds, [](const Fault&) { return true; });
}

std::optional<Fault> FaultTable::take(const Request& r, const std::vector<std::string>& kinds,
                                      const std::function<bool(const Fault&)>& accept) {
  std::lock_guard lk(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (std::find(kinds.begin(), kinds.end(), it->kind) == kinds.end()) continue;
    if (!it->matches(r) || !accept(*it)) continue;
    if (it->kind == "etag" && !r.header("If-Match")) continue;
    Fault copy = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return copy;
  }
  return std::nullopt;
}

void RequestLog::add(const Request& r) {
  Json headers = Json::array();
  for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, kyv_core::text::lossy_utf8(v)}));
  auto if_match = r.header("If-Match");
  Json e{{"method", r.method},
         {"path", r.target},
         {"if_match", if_match ? Json(*if_match) : Json(nullptr)},
         {"body", kyv_core::text::lossy_utf8(r.body)},
         {"headers", headers}};
  std::lock_guard lk(mu_);
  entries_.push_back(std::move(e));
}

void RequestLog::clear() {
  std::lock_guard lk(mu_);
  entries_ = Json::array();
}

Json RequestLog::to_json() const {
  std::lock_guard lk(mu_);
  return entries_;
}

}  // namespace incusd_sim
