// Test control: fault switches matched against incoming requests, and the
// log of every request the simulated API received.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http.h"

namespace incusd_sim {

// One switch. It matches a request when the method is empty or equal, and
// the decoded path equals `path` (or starts with it when `prefix`).
// `times` is how often it still fires; 0 means for ever.
struct Fault {
  std::string kind;  // see kKinds in faults.cc and the README
  std::string method;
  std::string path;
  bool prefix = false;
  int times = 0;
  int status = 500;
  std::string message;       // error text, operation failure text, raw body
  int delay_ms = 0;          // "delay", "trickle" (per byte)
  int count = 0;             // "many_headers": how many; "short_body": bytes missing
  bool may_cancel = true;    // "op_hang": whether the operation can be cancelled
  int port = 0;              // "proxy_refuse": the listen port refused
  bool work = false;         // "op_fail": do the work first (a creation leaves its instance)

  static Fault from_json(const Json& j);  // throws HttpError(400)
  Json to_json() const;
  bool matches(const Request& r) const;
};

class FaultTable {
 public:
  void add(Fault f);
  void clear();
  Json to_json() const;
  // The first switch of one of these kinds matching the request; a copy,
  // with its use counted.
  std::optional<Fault> take(const Request& r, const std::vector<std::string>& kinds);
  // The same, among the switches `accept` agrees to; the others are left
  // unused.
  std::optional<Fault> take(const Request& r, const std::vector<std::string>& kinds,
                            const std::function<bool(const Fault&)>& accept);

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
};

class RequestLog {
 public:
  void add(const Request& r);
  void clear();
  Json to_json() const;

 private:
  mutable std::mutex mu_;
  Json entries_ = Json::array();
};

}  // namespace incusd_sim
