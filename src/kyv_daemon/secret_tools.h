// The org secret tools: create, set, get, list, inspect, delete, refresh,
// re-encrypt, the recipients of inline values and the resolution of a
// compose project's secrets. Each resolves its org (a valid name of an org
// that exists) before anything else; no answer but `secret_get`'s and
// `secret_resolve`'s ever holds a value.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/secret.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::secret_hooks {

// The tools' arguments.
inline constexpr char kSecretName[] = "The secret's name: 1 to 128 of A-Z a-z 0-9 _ . -, not starting with a dot.";
using SecretNamed = NameArgs<kSecretName>;

struct SecretSetArgs {
  std::string name;
  std::optional<std::string> org;
  std::string value;
  static const kyv_core::record::Table<SecretSetArgs>& table();
};

struct SecretCreateArgs {
  std::string name;
  std::optional<std::string> org;
  std::string value;
  std::optional<std::string> driver;
  std::map<std::string, std::string> labels;
  static const kyv_core::record::Table<SecretCreateArgs>& table();
};

struct SecretReencryptArgs {
  std::optional<bool> all;
  std::optional<std::string> org;
  static const kyv_core::record::Table<SecretReencryptArgs>& table();
};

struct SecretResolveArgs {
  std::map<std::string, kyv_core::spec::secret::SecretDef> secrets;
  std::optional<std::string> org;
  static const kyv_core::record::Table<SecretResolveArgs>& table();
};

inline constexpr ToolName<SecretCreateArgs> kSecretCreate{"secret_create"};
inline constexpr ToolName<SecretSetArgs> kSecretSet{"secret_set"};
inline constexpr ToolName<SecretNamed> kSecretGet{"secret_get"};
inline constexpr ToolName<OrgArgs> kSecretList{"secret_list"};
inline constexpr ToolName<SecretNamed> kSecretInspect{"secret_inspect"};
inline constexpr ToolName<SecretNamed> kSecretDelete{"secret_delete"};
inline constexpr ToolName<OrgArgs> kSecretRecipients{"secret_recipients"};
inline constexpr ToolName<SecretReencryptArgs> kSecretReencrypt{"secret_reencrypt"};
inline constexpr ToolName<SecretNamed> kSecretRefresh{"secret_refresh"};
inline constexpr ToolName<SecretResolveArgs> kSecretResolve{"secret_resolve"};

// The org a call acts in: its `org` argument ("default" without one),
// checked as a name and against incusd, so no secret is ever stored for an
// org that does not exist. NotFound "org {}" otherwise.
kyv_core::org::OrgId org_of(const Daemon& d, const std::optional<std::string>& org);

// The change report of a new version: `version`, the stacks cycled, one
// record per service cycle and the users left alone.
nlohmann::json change_report(std::uint64_t version, const std::vector<kyv_core::stack::secrets::Cycle>& cycles);

void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::secret_hooks
