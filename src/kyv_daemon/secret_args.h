// The org secret tools' argument records, apart from their handlers so that
// the command line calls the tools with them.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kyv_core/record.h"
#include "kyv_core/spec/secret.h"
#include "kyv_daemon/tool_name.h"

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

}  // namespace kyv_daemon::daemon::secret_hooks
