// A tool's name tied to its argument record, and the argument blocks many
// tools share: light enough for the command line, which calls each tool
// with the record the daemon reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kyv_core/record.h"

namespace kyv_daemon::daemon {

// A tool's name tied to its argument record, declared once beside the
// record: the daemon registers the tool with it and the command line calls
// the tool with it, so both build the same arguments.
template <class A>
struct ToolName {
  std::string_view name;
};

// The shared `org` property every tool takes.
inline constexpr std::string_view kOrgDescription = "The org to act in (default: default).";

// What arguments of the same meaning in many tools say.
inline constexpr char kLogOffset[] = "The byte of the log to read from (default 0); the answer's offset reads on.";
inline constexpr char kCommandCwd[] = "The directory the command runs in, an absolute path (default: the user's home).";

// The argument blocks many tools share.

// Only the org.
struct OrgArgs {
  std::optional<std::string> org;
  static const kyv_core::record::Table<OrgArgs>& table();
};

// A name and the org; `Description` is what the name is and `Required`
// whether it must be given; an empty name is refused ("name is required").
// One instance per meaning of the name, e.g. `NameArgs<kSecretName>`.
template <const char* Description, bool Required = true>
struct NameArgs {
  std::conditional_t<Required, std::string, std::optional<std::string>> name{};
  std::optional<std::string> org;
  static const kyv_core::record::Table<NameArgs>& table() {
    namespace rec = kyv_core::record;
    static const rec::Table<NameArgs> t("NameArgs", [] {
      auto name = rec::field("name", &NameArgs::name);
      name.description = Description;
      name.required = Required;
      name.extra["minLength"] = 1;
      return std::vector<rec::Field<NameArgs>>{std::move(name), rec::field("org", &NameArgs::org)};
    }());
    return t;
  }
};

}  // namespace kyv_daemon::daemon
