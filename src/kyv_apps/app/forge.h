// Commit statuses on forges: the settings naming the API token by org
// secret, the API base and repository worked out from a repository URL, and
// one status posted through the guarded outbound client.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/net.h"
#include "kyv_core/record.h"

namespace kyv_apps::app::forge {

// The API dialect: GitHub's, or Gitea's (which Forgejo speaks too).
enum class ForgeKind { GitHub, Gitea };
const kyv_core::record::WordList<ForgeKind>& word_list(ForgeKind);

struct StatusSettings {
  std::string token_secret;
  std::optional<ForgeKind> kind{};
  std::optional<std::string> api_url{};

  bool operator==(const StatusSettings&) const = default;
  static const kyv_core::record::Table<StatusSettings>& table();
  void validate() const;
};

struct RepoRef {
  std::string scheme;
  std::string host;        // user information dropped, a port kept
  std::string owner_repo;  // "owner/repo"
  bool operator==(const RepoRef&) const = default;
};

// The scheme, host and owner/repository of a repository URL (https, ssh or
// the scp-like form), or nothing when it names no owner and repository.
std::optional<RepoRef> repo_of(std::string_view url);

// The forge API's base URL: `api_url` without trailing slashes when set,
// else worked out from the repository URL.
std::string api_base(ForgeKind kind, std::string_view repo_url, const std::optional<std::string>& api_url);

struct CommitStatus {
  std::string state;  // pending, success, failure or error
  std::string description;
  std::optional<std::string> target_url{};
};

// How git and the status client reach forges: the address guard's switch,
// the roots trusted over HTTPS and the resolver seam.
struct ForgeAccess {
  bool allow_private = false;
  // The system bundle and the operator's certificates in one file, for git;
  // empty: git's own roots.
  std::filesystem::path ca_file{};
  kyv_core::net::TlsConfigPtr tls{};  // null: the system's roots
  kyv_core::net::Dialer dialer{};
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);
};

// The access for `kyv serve`: with certificates given, the system bundle
// and them written once into "forge-ca.pem" under `root` and trusted by
// both git and the status client. Invalid when a file cannot be read or
// holds no certificate.
ForgeAccess prepare_access(const std::filesystem::path& root, bool allow_private,
                           const std::vector<std::string>& ca_files);

// The description as sent: its first 139 characters (never splitting one),
// or the state word when that leaves nothing.
std::string status_description(std::string_view state, std::string_view description);

// POSTs one commit status for `sha` under the context "kyv/preview".
// Refusals before sending are Invalid; failures to send and answers outside
// 2xx are OperationFailed "post a commit status to {base}". No message holds
// the token, and no redirect is followed.
void post_status(ForgeKind kind, std::string_view api_base, std::string_view owner_repo, std::string_view token,
                 std::string_view sha, const CommitStatus& status, const ForgeAccess& access = {});

}  // namespace kyv_apps::app::forge
