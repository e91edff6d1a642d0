/*
 * Reads JSON into the dashboard's records through a family of read overloads picked by the C++
 * type of the target. Each record's read lists its fields in a Fields table, whose entries call
 * read again, so nesting goes down until a string, boolean, number or map is reached. The public
 * readers go through read_one, which fills a default-made record and returns it only when nothing
 * threw. The last part derives state words and qualified names from records already read.
 */
#include "kyv_tui/tui/model.h"

#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org.h"

namespace kyv_tui::tui::model {

namespace {

using Json = nlohmann::json;
using kyv_core::error::Error;

[[noreturn]] void fail(std::string text) { throw Error::invalid(std::move(text)); }

// The found value as the JSON library writes it, cut short for a big one.
std::string found(const Json& v) {
  // The replace handler writes U+FFFD for invalid UTF-8; the strict default would throw the JSON
  // library's own exception while this error text is being built.
  std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Lengths are in bytes: 40 stay whole, while 41 become the first 37 plus three dots, again 40.
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

[[noreturn]] void type_fail(const Json& v, std::string_view expected) {
  fail(::fmt::format("invalid type: {}, expected {}", found(v), expected));
}

// Nothing is coerced: the number 5 for a string field is an error, not "5".
void read(const Json& v, std::string& out) {
  if (!v.is_string()) type_fail(v, "a string");
  out = v.get<std::string>();
}

void read(const Json& v, bool& out) {
  if (!v.is_boolean()) type_fail(v, "a boolean");
  out = v.get<bool>();
}

template <class U>
void read_uint(const Json& v, U& out, std::string_view name) {
  // A value built in memory from a signed integer is signed even when it
  // is not negative.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    // Checked before the cast, which would otherwise wrap: 70000 for a u16 fails here instead of
    // becoming 4464. For u64 the test cannot be true.
    if (n > std::numeric_limits<U>::max()) fail(::fmt::format("invalid value: {}, expected {}", n, name));
    out = static_cast<U>(n);
    return;
  }
  // Only negative integers get here, so -1 is reported as an invalid value, while 1.5 or "1" falls
  // through to the invalid type below.
  if (v.is_number_integer()) fail(::fmt::format("invalid value: {}, expected {}", found(v), name));
  type_fail(v, name);
}

void read(const Json& v, std::uint16_t& out) { read_uint(v, out, "u16"); }
void read(const Json& v, std::uint32_t& out) { read_uint(v, out, "u32"); }
void read(const Json& v, std::uint64_t& out) { read_uint(v, out, "u64"); }

void read(const Json& v, float& out) {
  // Integers pass too, so a load of 2 reads like 2.0; the value goes through double and loses
  // precision in the cast to float.
  if (!v.is_number()) type_fail(v, "f32");
  out = static_cast<float>(v.get<double>());
}

void read(const Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) type_fail(v, "a map");
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    read(*it, s);
    out[it.key()] = std::move(s);
  }
}

// Declared ahead of the templates below, which call read on their element type: argument-dependent
// lookup at instantiation does not search an unnamed namespace, so an overload declared later
// would not be found. A new record type used inside an optional or a vector needs its line here.
void read(const Json& v, Host& out);
void read(const Json& v, Sandbox& out);
void read(const Json& v, Port& out);
void read(const Json& v, SlotRollout& out);
void read(const Json& v, Rollout& out);
void read(const Json& v, Replica& out);
void read(const Json& v, Service& out);
void read(const Json& v, Stack& out);
void read(const Json& v, Overview& out);
void read(const Json& v, Event& out);
void read(const Json& v, Change& out);

template <class T>
void read(const Json& v, std::optional<T>& out) {
  // Null empties the optional. Any other value is read into a fresh T first, so a failing read
  // leaves the target as it was.
  if (v.is_null()) {
    out.reset();
    return;
  }
  T t{};
  read(v, t);
  out = std::move(t);
}

template <class T>
void read(const Json& v, std::vector<T>& out) {
  // Null is not taken for an empty list; it fails like any other value that is no array.
  if (!v.is_array()) type_fail(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    T t{};
    read(e, t);
    out.push_back(std::move(t));
  }
}

// A record's fields in declared order, each with its reader.
class Fields {
 public:
  template <class T>
  Fields& f(const char* key, T& ref) {
    // The lambda holds a reference to the record's field and the list keeps the bare key pointer,
    // so both must outlive the table. The record readers below build it as a temporary, from
    // literals, and use it up in the same expression.
    list_.emplace_back(key, [&ref](const Json& v) { read(v, ref); });
    return *this;
  }

  void read_into(const Json& v, std::string_view name) const {
    if (v.is_object()) {
      // The loop follows the JSON's keys, which nlohmann::json keeps sorted, not the declared
      // order. With both "hostname" and "cpus" bad in a Host, the error is about "cpus", though
      // hostname is declared first.
      for (auto it = v.begin(); it != v.end(); ++it) {
        for (const auto& [key, fn] : list_) {
          if (it.key() == key) {
            fn(*it);
            break;
          }
        }
      }
      return;
    }
    if (v.is_array()) {
      // A longer array is refused before any element is read; a shorter one leaves the remaining
      // fields at their defaults. Change has four fields, so five elements fail and two set just
      // service and change.
      if (v.size() > list_.size()) {
        fail(::fmt::format("invalid length {}, expected fewer elements in array", v.size()));
      }
      // The index is the position of the f call, so in the readers below the order of those calls
      // is part of the input format: a field put in the middle shifts every later one for array
      // input.
      for (std::size_t i = 0; i < v.size(); ++i) list_[i].second(v[i]);
      return;
    }
    type_fail(v, name);
  }

 private:
  std::vector<std::pair<const char*, std::function<void(const Json&)>>> list_;
};

void read(const Json& v, Host& o) {
  Fields()
      .f("hostname", o.hostname).f("cpus", o.cpus).f("cpu_pct", o.cpu_pct).f("cpu_history", o.cpu_history)
      .f("mem_used", o.mem_used).f("mem_total", o.mem_total).f("disk_used", o.disk_used)
      .f("disk_total", o.disk_total).f("load1", o.load1)
      .read_into(v, "struct Host");
}

void read(const Json& v, Sandbox& o) {
  Fields()
      .f("name", o.name).f("status", o.status).f("kind", o.kind).f("ip", o.ip).f("cpu_pct", o.cpu_pct)
      .f("cpu_history", o.cpu_history).f("mem_bytes", o.mem_bytes).f("disk_bytes", o.disk_bytes)
      .f("labels", o.labels).f("image", o.image).f("created_at", o.created_at).f("project", o.project)
      .read_into(v, "struct Sandbox");
}

void read(const Json& v, Port& o) {
  Fields()
      .f("listen", o.listen).f("target", o.target).f("backends", o.backends).f("error", o.error)
      .f("accepted", o.accepted).f("active", o.active).f("rate_history", o.rate_history)
      .read_into(v, "struct Port");
}

void read(const Json& v, SlotRollout& o) {
  Fields()
      .f("slot", o.slot).f("old", o.old).f("old_rev", o.old_rev).f("old_state", o.old_state)
      .f("new", o.new_).f("new_state", o.new_state)
      .read_into(v, "struct SlotRollout");
}

void read(const Json& v, Rollout& o) {
  Fields()
      .f("to_rev", o.to_rev).f("order", o.order).f("parallelism", o.parallelism).f("done", o.done)
      .f("total", o.total).f("started_at", o.started_at).f("slots", o.slots)
      .read_into(v, "struct Rollout");
}

void read(const Json& v, Replica& o) {
  Fields()
      .f("name", o.name).f("slot", o.slot).f("rev", o.rev).f("status", o.status).f("health", o.health)
      .f("ip", o.ip).f("in_rotation", o.in_rotation).f("restarts", o.restarts).f("last_probe", o.last_probe)
      .f("cpu_pct", o.cpu_pct).f("cpu_history", o.cpu_history).f("mem_bytes", o.mem_bytes)
      .f("disk_bytes", o.disk_bytes)
      .read_into(v, "struct Replica");
}

void read(const Json& v, Service& o) {
  Fields()
      .f("service", o.service).f("image", o.image).f("rev", o.rev).f("replicas", o.replicas)
      .f("running", o.running).f("healthy", o.healthy).f("state", o.state).f("message", o.message)
      .f("instances", o.instances).f("ports", o.ports).f("rollout", o.rollout)
      .read_into(v, "struct Service");
}

void read(const Json& v, Stack& o) {
  Fields()
      .f("name", o.name).f("org", o.org).f("deployed_at", o.deployed_at).f("deployed_by", o.deployed_by)
      .f("has_previous", o.has_previous).f("converged", o.converged).f("services", o.services)
      .read_into(v, "struct Stack");
}

void read(const Json& v, Overview& o) {
  Fields()
      .f("kyv", o.kyv).f("host", o.host).f("stacks", o.stacks).f("sandboxes", o.sandboxes)
      .f("events_seq", o.events_seq)
      .read_into(v, "struct Overview");
}

void read(const Json& v, Event& o) {
  Fields()
      .f("seq", o.seq).f("at", o.at).f("level", o.level).f("stack", o.stack).f("service", o.service)
      .f("instance", o.instance).f("message", o.message)
      .read_into(v, "struct Event");
}

void read(const Json& v, Change& o) {
  Fields()
      .f("service", o.service).f("change", o.change).f("rev", o.rev).f("replicas", o.replicas)
      .read_into(v, "struct Change");
}

template <class T>
T read_one(const Json& v) {
  // Value-initialised, so a key that never appears leaves the default of its member.
  T t{};
  read(v, t);
  return t;
}

}  // namespace

Overview read_overview(const Json& value) { return read_one<Overview>(value); }
Host read_host(const Json& value) { return read_one<Host>(value); }
Sandbox read_sandbox(const Json& value) { return read_one<Sandbox>(value); }
Stack read_stack(const Json& value) { return read_one<Stack>(value); }
// One bad event fails the whole list; no shortened list is returned.
std::vector<Event> read_events(const Json& value) { return read_one<std::vector<Event>>(value); }
std::vector<Change> read_changes(const Json& value) { return read_one<std::vector<Change>>(value); }

std::string Stack::state() const {
  if (services.empty()) return "starting";
  // The words are the outer loop, so their rank decides and not the order of the services: states
  // updating, then failing, give "failing". A state outside this list has no influence, and the
  // converged field is not consulted.
  for (const char* word : {"failing", "paused", "updating", "waiting", "starting", "converged"}) {
    for (const auto& s : services) {
      if (s.state == word) return word;
    }
  }
  return "converged";
}

std::string Stack::qualified() const {
  // An org "lab" with the stack "web" gives "lab/web"; an empty org counts as the default one.
  if (org.empty() || org == "default") return name;
  return org + "/" + name;
}

std::string Sandbox::org() const {
  // The length test rules out a bare "kyv-", which would leave an empty id. "kyv-lab" gives "lab"
  // if that is a valid id.
  if (project.size() > 4 && project.starts_with("kyv-")) {
    std::string rest = project.substr(4);
    if (kyv_core::org::OrgId::valid(rest)) return rest;
  }
  return "";
}

std::string Sandbox::qualified() const {
  std::string o = org();
  // A project that names no valid org gives the bare name, the same as the default org does.
  if (o.empty() || o == "default") return name;
  return o + "/" + name;
}

}  // namespace kyv_tui::tui::model
