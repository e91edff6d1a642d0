// The helpers every tool module builds its tools with: the input schema,
// the argument reader, the names of orgs, callers and owners, capped command
// output and the wait for a stack to settle.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/def.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon {

using kyv_server::server::mcp::Caller;

// A tool's input schema: the properties with `org` set to the org argument
// every tool takes, the required names in order, nothing else allowed.
nlohmann::json obj(nlohmann::json properties, const std::vector<std::string>& required);

namespace detail {

// What a type fault of a secret-bearing field says it expected: "a string"
// for a field whose schema says type string, and so on.
std::string expected_of(const kyv_core::record::Json& schema);

// The record's secret-bearing fields: `value`, and those its
// `secret_fields()` lists.
template <class T>
bool is_secret_field(std::string_view name) {
  if (name == "value") return true;
  if constexpr (requires { T::secret_fields(); }) {
    for (std::string_view f : T::secret_fields())
      if (f == name) return true;
  }
  return false;
}

// Reads each secret-bearing field given (by key, or by place in the
// positional form) on its own, so that a fault names the field and the type
// it expects and never shows the value, as the reader's own message would.
template <class T>
void check_secret_fields(const nlohmann::json& value) {
  if constexpr (requires { T::table(); }) {
    const auto& table = T::table();
    bool any = false;
    for (std::size_t i = 0; i < table.fields().size(); ++i) {
      const auto& f = table.fields()[i];
      if (!is_secret_field<T>(f.name)) continue;
      any = true;
      const nlohmann::json* v = nullptr;
      if (value.is_object() && value.contains(f.name)) v = &value[f.name];
      if (value.is_array() && i < value.size()) v = &value[i];
      if (!v) continue;
      T scratch{};
      kyv_core::record::Reader r(kyv_core::record::Road::JsonTree);
      bool ok = true;
      try {
        f.read(scratch, kyv_core::record::json::from_value(*v), r);
      } catch (const kyv_core::record::Failure&) {
        ok = false;
      } catch (const kyv_core::error::Error&) {
        ok = false;
      }
      if (!ok) {
        kyv_core::record::Schema s;
        throw kyv_core::error::Error::invalid("bad arguments: " + f.name + ": expected " + expected_of(f.schema(s)));
      }
    }
    if (any && !value.is_object() && !value.is_array() && !value.is_null()) {
      throw kyv_core::error::Error::invalid("bad arguments: expected an object");
    }
  }
}

}  // namespace detail

// The call's arguments read as the tool's record; any reading fault is
// Invalid "bad arguments: {}" with the reader's own description, except
// that a secret-bearing field's fault never carries its value.
template <class T>
T args(nlohmann::json value) {
  detail::check_secret_fields<T>(value);
  try {
    return kyv_core::record::from_json_value<T>(value);
  } catch (const kyv_core::error::Error& e) {
    if (const auto* j = e.get<kyv_core::error::Json>()) {
      throw kyv_core::error::Error::invalid("bad arguments: " + j->error.description);
    }
    throw kyv_core::error::Error::invalid("bad arguments: " + e.message());
  }
}

// Command output as text: the last 256 KiB when there is more (and true),
// invalid UTF-8 replaced.
inline constexpr std::size_t kCapBytes = 262'144;
std::pair<std::string, bool> cap(std::string_view bytes);

// The stack key and the name in messages: NAME in the org "default" (or
// none), ORG/NAME elsewhere. The name is a stack name, never one with "/".
std::string qname(const std::optional<std::string>& org, std::string_view name);

// The caller's display text.
std::string caller_name(const Caller& caller);
// Who tools record as the owner of what the caller creates.
std::string owner_label(const Caller& caller);

// What `wait_settled` reads of the stack controller.
class StackSource {
 public:
  virtual ~StackSource() = default;
  // The stored definition; NotFound for an unknown stack.
  virtual kyv_core::stack::StackDef definition(const std::string& key) = 0;
  virtual std::vector<kyv_core::stack::controller::ServiceStatus> status(const std::string& key) = 0;
  // A mark taken before a `status` read, and a wait of at most `most` for
  // a status newer than it; a source that cannot tell only sleeps.
  virtual std::uint64_t mark() { return 0; }
  virtual void wait_change(std::uint64_t /*mark*/, kyv_core::clock::Duration most, kyv_core::clock::Clock& clock) {
    clock.sleep_for(most);
  }
};

// The controller itself as that source.
class ControllerSource : public StackSource {
 public:
  explicit ControllerSource(kyv_core::stack::controller::Controller c) : c_(std::move(c)) {}
  kyv_core::stack::StackDef definition(const std::string& key) override { return c_.definition(key); }
  std::vector<kyv_core::stack::controller::ServiceStatus> status(const std::string& key) override {
    return c_.service_statuses(key);
  }
  std::uint64_t mark() override { return c_.status_generation(); }
  void wait_change(std::uint64_t mark, kyv_core::clock::Duration most, kyv_core::clock::Clock& clock) override {
    if (&clock != &kyv_core::clock::system()) return StackSource::wait_change(mark, most, clock);
    c_.wait_status_change(mark, most);
  }

 private:
  kyv_core::stack::controller::Controller c_;
};

// Whether every service of `def` runs its revision with its replicas and
// has come to rest (converged, failing or paused).
bool settled(const kyv_core::stack::StackDef& def,
             const std::vector<kyv_core::stack::controller::ServiceStatus>& status);

// The stack's status once it is settled, or as it is when the deadline
// passes.
std::vector<kyv_core::stack::controller::ServiceStatus> wait_settled(
    StackSource& source, const std::string& key, kyv_core::clock::Duration deadline,
    kyv_core::clock::Clock& clock = kyv_core::clock::system());

}  // namespace kyv_daemon::daemon
