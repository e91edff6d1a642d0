// The helpers every tool module builds its tools with: a tool made from its
// argument record (the input schema it publishes and the reader its handler
// gets are the record's one table), the names of orgs, callers and owners,
// capped command output and the wait for a stack to settle.
#pragma once

#include <chrono>
#include <functional>
#include <type_traits>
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
#include "kyv_daemon/tool_name.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"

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

// The call's arguments read as the tool's record by the record's own rules
// (also the positional form, an array of its fields in order); any reading
// fault is Invalid "bad arguments: {}" with the reader's own description,
// except that a secret-bearing field's fault never carries its value. Tools
// read their arguments with `read_args`, which refuses what the record does
// not declare.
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

// ---- a tool from its argument record ----

// The annotation set every tool carries: the MCP hints and kyv's own.
struct Hints {
  enum class Effect { Read, Write, Destroy };
  Effect effect = Effect::Read;
  // Reaches outside the host (forges, registries, S3, mail).
  bool open_world = false;
  bool idempotent = false;
  // Every answer carries a secret (`kyvSecretRead`).
  bool secret_read = false;
  // Answers carry a secret when this boolean argument is true
  // (`kyvSecretReadArg`).
  std::string secret_read_arg;

  static Hints read() { return {}; }
  static Hints write() { return with(Effect::Write); }
  static Hints destructive() { return with(Effect::Destroy); }
  Hints open() const {
    Hints h = *this;
    h.open_world = true;
    return h;
  }
  Hints same_again() const {
    Hints h = *this;
    h.idempotent = true;
    return h;
  }
  Hints reads_secrets() const {
    Hints h = *this;
    h.secret_read = true;
    return h;
  }
  Hints reveals_with(std::string arg) const {
    Hints h = *this;
    h.secret_read_arg = std::move(arg);
    return h;
  }
  bool read_only() const { return effect == Effect::Read; }
  static Hints with(Effect e) {
    Hints h;
    h.effect = e;
    return h;
  }
  // The annotations as listed: readOnlyHint for readers, destructiveHint
  // for the others, openWorldHint always.
  nlohmann::json json() const;
};

// Checks a tool makes of its caller before its arguments are read, so that
// a caller it does not admit learns nothing of what it would take.
using Admission = std::function<void(const Caller&)>;

// What a tool is besides its arguments and handler.
struct ToolInfo {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  Hints hints;
  Admission admit{};
};

namespace detail {

using Properties = std::vector<std::pair<std::string, kyv_core::record::Json>>;
struct Published {
  Properties properties;
  std::vector<std::string> required;
};
// {"type": "object", "properties", "required", "additionalProperties": false},
// `org` the shared property; Invalid when the record declares no `org`.
nlohmann::json tool_schema(std::string_view record, Published p);

[[noreturn]] void unknown_argument(std::string_view key, const std::vector<std::string_view>& keys);
[[noreturn]] void missing_argument(std::string_view key);
[[noreturn]] void bad_argument(std::string_view key, std::string_view fault);
// "{key} is required": an empty text where one must be given.
[[noreturn]] void empty_argument(std::string_view key);

}  // namespace detail

// The input schema a tool with argument record A publishes: one property per
// field of A's table (its schema in the argument form, its description and
// keywords), the required fields, nothing else allowed.
template <class A>
nlohmann::json input_schema() {
  const auto& table = A::table();
  kyv_core::record::Schema s;
  s.arguments = true;
  detail::Published p;
  for (const auto& f : table.fields()) {
    p.properties.emplace_back(f.name, f.property(s));
    if (f.required) p.required.push_back(f.name);
  }
  return detail::tool_schema(table.name(), std::move(p));
}

// The call's arguments as record A, read through A's table: a key A does not
// declare is refused first ("unknown argument `X`; expected one of ..."),
// then each given value is read, a fault naming its argument, then a missing
// required argument is named. No arguments (null) read as an empty object;
// anything but an object reads as the record reads it (the positional form).
template <class A>
A read_args(nlohmann::json value) {
  namespace rec = kyv_core::record;
  if (value.is_null()) value = nlohmann::json::object();
  if (!value.is_object()) return args<A>(std::move(value));
  const auto& table = A::table();
  const auto& fields = table.fields();
  std::vector<const nlohmann::json*> given(fields.size(), nullptr);
  for (const auto& [k, v] : value.items()) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != k) ++i;
    if (i == fields.size()) detail::unknown_argument(k, table.keys());
    given[i] = &v;
  }
  A out{};
  rec::Reader r(rec::Road::JsonTree);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!given[i]) continue;
    const auto& f = fields[i];
    if (given[i]->is_string() && given[i]->get_ref<const std::string&>().empty() && f.extra.contains("minLength")) {
      detail::empty_argument(f.name);
    }
    std::string fault;
    try {
      f.read(out, rec::json::from_value(*given[i]), r);
      continue;
    } catch (const rec::Failure& e) {
      fault = e.message;
    } catch (const kyv_core::error::Error& e) {
      fault = e.message();
    }
    if (detail::is_secret_field<A>(f.name)) {
      rec::Schema s;
      fault = "expected " + detail::expected_of(f.schema(s));
    }
    detail::bad_argument(f.name, fault);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !given[i]) detail::missing_argument(fields[i].name);
  }
  return out;
}

// Registers the tool whose arguments are record A: its input schema from A's
// table, its handler `json(A, const Caller&)` given the arguments read
// through that table.
template <class A, class F>
void add_tool(kyv_server::server::mcp::Registry& r, const ToolInfo& info, F handler) {
  static_assert(std::is_invocable_r_v<nlohmann::json, const F&, A, const Caller&>,
                "a tool handler takes its argument record and the caller");
  r.register_tool(kyv_server::server::mcp::Tool::make(
                      info.name, info.description, input_schema<A>(),
                      [h = std::move(handler), admit = info.admit](nlohmann::json raw, const Caller& c) {
                        if (admit) admit(c);
                        return h(read_args<A>(std::move(raw)), c);
                      })
                      .with_title(info.title)
                      .with_annotations(info.hints.json()));
}

// A tool info without its name, for `add_tool` with a `ToolName`.
struct ToolText {
  std::string_view title;
  std::string_view description;
  Hints hints;
  Admission admit{};
};

template <class A, class F>
void add_tool(kyv_server::server::mcp::Registry& r, ToolName<A> tool, const ToolText& text, F handler) {
  add_tool<A>(r, ToolInfo{tool.name, text.title, text.description, text.hints, text.admit}, std::move(handler));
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
