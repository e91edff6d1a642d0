// Names of the stack model: stack names, qualified names, replica instance
// names and the short random ids they end with; the seconds clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"

namespace kyv_core::compose {
struct Project;
}
namespace kyv_core::spec {
struct ComposeFile;
}

namespace kyv_core::stack {

// 64-bit FNV-1a over items that each end with one 0xff byte.
class Fnv {
 public:
  Fnv& item(std::string_view bytes);
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// Six hex digits standing for the service name as given.
std::string service_hash(std::string_view service);

// STACK-SERVICE-SLOT-ID, the service sanitised; past 63 characters the
// service is cut and followed by its hash. Invalid when even that cannot
// fit, or the name is no instance name.
std::string instance_name(std::string_view stack, std::string_view service, std::uint32_t slot, std::string_view id);
// Whether the uncut name of that slot fits incus' 63 characters.
bool instance_name_fits(std::string_view stack, std::string_view service, std::uint32_t slot);
// The first candidate whose names fit uncut, else the first whose names
// fit cut; nothing when none is a usable stack name.
std::optional<std::string> pick_stack_name(const std::vector<std::string>& candidates, std::string_view service,
                                           std::uint32_t slot);

// 1 to 30 of [a-z0-9-], a letter first, no '-' last; Invalid otherwise.
void validate_stack_name(std::string_view name);

// "ORG/NAME", or a bare name of the org `default`. The org is checked;
// the name is not.
std::pair<org::OrgId, std::string> split_qualified(std::string_view name);
std::string qualified(const org::OrgId& org, std::string_view name);

// Services whose instance names would coincide once sanitised (Web and
// web, my_app and my-app) share instance and DNS names: refused, naming
// both.
void check_service_names(const spec::ComposeFile& file);

// Four hex digits from the system's random source; Invalid when it gives
// none.
std::string new_id();
// Whole seconds since the epoch; 0 before it.
std::uint64_t now_secs();

// The stack deploy tool's arguments for a local compose project: the
// secrets it reads itself go along as text.
nlohmann::json local_deploy_args(const compose::Project& project, std::string_view name, bool wait,
                                 const std::optional<std::string>& timeout);

}  // namespace kyv_core::stack
