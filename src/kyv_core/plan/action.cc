#include "kyv_core/plan/action.h"

#include <fmt/format.h>

#include "kyv_core/plan/owner.h"

namespace kyv_core::plan {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... F>
Overload(F...) -> Overload<F...>;

nlohmann::ordered_json props_json(const Props& props) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : props) j[k] = v;
  return j;
}

}  // namespace

std::string render_props(const Props& props) {
  std::string out;
  for (const auto& [k, v] : props) {
    if (k == "type") continue;
    if (!out.empty()) out += ' ';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string_view Action::tag() const {
  static constexpr std::string_view kTags[] = {
      "create_volume", "create_instance", "set_config", "add_device", "replace_device",
      "remove_device", "start_instance",  "add_port",   "fix_owner",  "note"};
  static_assert(std::size(kTags) == std::variant_size_v<Value>);
  return kTags[value.index()];
}

nlohmann::ordered_json Action::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["action"] = std::string(tag());
  std::visit(Overload{
                 [&](const CreateVolume& a) {
                   j["pool"] = a.pool;
                   j["volume"] = a.volume;
                   j["config"] = props_json(a.config);
                 },
                 [&](const CreateInstance& a) {
                   j["image"] = a.image;
                   j["pool"] = a.pool;
                   j["config"] = props_json(a.config);
                   nlohmann::ordered_json devices = nlohmann::ordered_json::object();
                   for (const auto& [name, props] : a.devices) devices[name] = props_json(props);
                   j["devices"] = std::move(devices);
                   j["profiles"] = a.profiles;
                 },
                 [&](const SetConfig& a) {
                   j["key"] = a.key;
                   if (a.from) j["from"] = *a.from;
                   j["to"] = a.to;
                   j["restart"] = a.restart;
                   if (a.secret) j["secret"] = true;
                 },
                 [&](const AddDevice& a) {
                   j["device"] = a.device;
                   j["props"] = props_json(a.props);
                 },
                 [&](const ReplaceDevice& a) {
                   j["device"] = a.device;
                   j["replaces"] = a.replaces;
                   j["from"] = props_json(a.from);
                   j["to"] = props_json(a.to);
                 },
                 [&](const RemoveDevice& a) {
                   j["device"] = a.device;
                   j["props"] = props_json(a.props);
                 },
                 [&](const StartInstance&) {},
                 [&](const AddPort& a) {
                   j["device"] = a.device;
                   j["props"] = props_json(a.props);
                   j["search"] = a.search;
                 },
                 [&](const FixOwner& a) {
                   j["path"] = a.path;
                   if (a.owner) j["owner"] = *a.owner;
                   if (a.mode) j["mode"] = *a.mode;
                   if (a.fresh_only) j["fresh_only"] = true;
                 },
                 [&](const Note& a) { j["message"] = a.message; },
             },
             value);
  return j;
}

std::string Action::display() const {
  return std::visit(
      Overload{
          [](const CreateVolume& a) { return fmt::format("+ volume {} (pool {})", a.volume, a.pool); },
          [](const CreateInstance& a) {
            return fmt::format("+ create from {} on pool {} with {} device(s)", a.image, a.pool, a.devices.size());
          },
          [](const SetConfig& a) {
            return fmt::format("~ config {}: {} -> {}{}", a.key, a.from ? *a.from : std::string("(unset)"), a.to,
                               a.restart ? " (takes effect on restart)" : "");
          },
          [](const AddDevice& a) { return fmt::format("+ device {}: {}", a.device, render_props(a.props)); },
          [](const ReplaceDevice& a) {
            if (a.replaces == a.device)
              return fmt::format("~ device {}: {} -> {}", a.device, render_props(a.from), render_props(a.to));
            return fmt::format("~ device {} -> {}: {} -> {}", a.replaces, a.device, render_props(a.from),
                               render_props(a.to));
          },
          [](const RemoveDevice& a) { return fmt::format("- device {}", a.device); },
          [](const StartInstance&) { return std::string("> start"); },
          [](const AddPort& a) {
            return fmt::format("+ port {}: {} (search {})", a.device, render_props(a.props), a.search);
          },
          [](const FixOwner& a) { return owner::describe(a); },
          [](const Note& a) { return fmt::format("  note: {}", a.message); },
      },
      value);
}

nlohmann::ordered_json SandboxPlan::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = name;
  j["status"] = status ? nlohmann::ordered_json(*status) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : actions) list.push_back(a.to_json());
  j["actions"] = std::move(list);
  return j;
}

std::string SandboxPlan::display() const {
  std::string out;
  for (const auto& a : actions) {
    out += a.display();
    out += '\n';
  }
  return out;
}

}  // namespace kyv_core::plan
