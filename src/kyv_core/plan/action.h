// The steps of a sandbox plan: what the engine will do to bring one
// instance to its wanted state, in the order it will do it, and the two
// ways a plan is shown (one JSON object per step, one text line per step).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kyv_core::plan {

// incus configuration and device properties, keys in byte order.
using Props = std::map<std::string, std::string>;

// What stands in for a secret value wherever a plan is shown.
inline constexpr std::string_view kSecretMask = "(secret)";

struct CreateVolume {
  std::string pool;
  std::string volume;
  Props config;
  bool operator==(const CreateVolume&) const = default;
};

struct CreateInstance {
  std::string image;  // the reference as written
  std::string pool;   // of the root disk
  Props config;       // secret values masked
  std::map<std::string, Props> devices;
  std::vector<std::string> profiles;
  bool operator==(const CreateInstance&) const = default;
};

struct SetConfig {
  std::string key;
  std::optional<std::string> from;  // incusd's value; none when unset
  std::string to;
  bool restart = false;  // takes effect when the instance restarts
  bool secret = false;   // from and to are masked
  bool operator==(const SetConfig&) const = default;
};

struct AddDevice {
  std::string device;
  Props props;
  bool operator==(const AddDevice&) const = default;
};

struct ReplaceDevice {
  std::string device;    // the wanted name
  std::string replaces;  // incusd's name; equal to `device` when kept
  Props from;
  Props to;
  bool operator==(const ReplaceDevice&) const = default;
};

struct RemoveDevice {
  std::string device;
  Props props;  // incusd's
  bool operator==(const RemoveDevice&) const = default;
};

struct StartInstance {
  bool operator==(const StartInstance&) const = default;
};

struct AddPort {
  std::string device;
  Props props;
  std::uint16_t search = 0;  // further listen ports that may be tried
  bool operator==(const AddPort&) const = default;
};

struct FixOwner {
  std::string path;
  std::optional<std::string> owner;
  std::optional<std::string> mode;
  bool fresh_only = false;  // only on a volume this plan creates
  bool operator==(const FixOwner&) const = default;
};

struct Note {
  std::string message;
  bool operator==(const Note&) const = default;
};

// One plan step; the alternatives keep this order.
struct Action {
  using Value = std::variant<CreateVolume, CreateInstance, SetConfig, AddDevice, ReplaceDevice, RemoveDevice,
                             StartInstance, AddPort, FixOwner, Note>;
  Value value;

  template <class T>
  requires std::is_constructible_v<Value, T&&> &&(!std::is_same_v<std::remove_cvref_t<T>, Action>)Action(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: every step kind converts

  bool operator==(const Action&) const = default;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  // "create_volume", "set_config", ...
  std::string_view tag() const;
  // {"action": TAG, fields...}, fields in declaration order.
  nlohmann::ordered_json to_json() const;
  // The one-line text form, without a line break.
  std::string display() const;
};

// "k=v k=v" in key order without "type"; empty for nothing left.
std::string render_props(const Props& props);

struct SandboxPlan {
  std::string name;
  std::optional<std::string> status;  // incusd's, as reported; none: to be created
  std::vector<Action> actions;

  bool operator==(const SandboxPlan&) const = default;

  // {"name", "status" (null when none), "actions"}
  nlohmann::ordered_json to_json() const;
  // One line per action, each ending with a line break.
  std::string display() const;
};

}  // namespace kyv_core::plan
