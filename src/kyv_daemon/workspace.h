// The workspace record and its file store, the org's workspace settings, the
// name rules, and the pure rules that turn duration texts into a sandbox's
// deadlines and back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/flex.h"
#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_server/auth/principal.h"

namespace kyv_daemon::workspace {

inline constexpr std::uint64_t kThirtyDays = 2'592'000;

// One org's "workspaces/settings.json"; every key may be absent.
struct Settings {
  std::uint32_t max_workspaces = 1;
  std::string sandbox_expiry = "24h";
  std::string sandbox_idle = "2h";
  std::string secret_refresh = "1h";
  std::optional<std::string> home_kind;
  std::optional<std::string> home_pool;

  static const kyv_core::record::Table<Settings>& table();
  // The first refusal of max_workspaces, sandbox_expiry, sandbox_idle,
  // secret_refresh, in that order.
  void validate() const;
};

// The current workspace token; the token itself is never in the record.
struct TokenMeta {
  std::string id;
  std::string hash;
  std::uint64_t created_at = 0;
  static const kyv_core::record::Table<TokenMeta>& table();
};

enum class SetupStatus { Pending, Running, Succeeded, Failed };
const kyv_core::record::WordList<SetupStatus>& word_list(SetupStatus);

struct SetupState {
  SetupStatus status = SetupStatus::Pending;
  std::uint64_t at = 0;
  std::uint32_t runs = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> message;
  static const kyv_core::record::Table<SetupState>& table();
};

struct PublishedPort {
  std::uint16_t port = 0;
  std::optional<std::string> host;
  bool auto_host = false;  // "auto"
  std::string added_by;
  std::uint64_t added_at = 0;
  static const kyv_core::record::Table<PublishedPort>& table();
};

// One workspace: "workspaces/<name>.json" under its org root.
struct Workspace {
  std::string name;
  std::string id;
  std::string image;
  std::string user;
  std::optional<std::uint32_t> cpus;
  std::optional<std::string> memory;
  std::optional<std::string> root_size;
  std::string home_size;
  std::map<std::string, std::string> env;
  std::vector<std::string> secrets;
  std::map<std::string, std::string> labels;
  kyv_server::auth::Role token_role = kyv_server::auth::Role::Admin;
  std::optional<std::string> home_bind;
  std::optional<std::string> pool;
  std::uint64_t created_at = 0;
  std::string created_by;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> rebuilt_at;
  std::optional<TokenMeta> token;
  std::optional<std::string> setup;
  std::optional<SetupState> setup_state;
  std::vector<PublishedPort> ports;

  static const kyv_core::record::Table<Workspace>& table();
  // "<org>_<name>_home": the managed home volume.
  std::string home_volume(const kyv_core::org::OrgId& org) const;
  // "/root" for root, else "/home/<user>".
  std::string home_dir() const;
};

// What happens to a workspace's setup script.
struct SetupEvent {
  enum class Kind { Built, Requested, Started, Finished, Error, DaemonStarted };
  SetupEvent() = default;
  SetupEvent(Kind k, std::int32_t c = 0, std::string t = {}) : kind(k), code(c), text(std::move(t)) {}  // NOLINT
  Kind kind = Kind::Built;
  std::int32_t code = 0;  // Finished
  std::string text;       // Error
  // "Built", "Finished(3)", "Error(\"why\")".
  std::string debug() const;
};
// The next setup state (none: not set up), or Invalid for an event the
// current state does not take. Pure.
std::optional<SetupState> setup_next(bool has_script, const std::optional<SetupState>& current, const SetupEvent& event,
                                     std::uint64_t now);

// The name rules; each throws Invalid with the rule's message.
void check_name(std::string_view name);
void check_user(std::string_view user);
void check_env_name(std::string_view name);

// The workspace files of the daemon's state root.
class Store {
 public:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }
  // The state root for "default", orgs/<org> under it for any other.
  std::filesystem::path org_root(const kyv_core::org::OrgId& org) const;
  std::filesystem::path dir(const kyv_core::org::OrgId& org) const;
  // The record's and the token's files; the name has passed check_name.
  std::filesystem::path path(const kyv_core::org::OrgId& org, std::string_view name) const;
  std::filesystem::path token_path(const kyv_core::org::OrgId& org, std::string_view name) const;
  // None when there is no record; Invalid for one that does not read.
  std::optional<Workspace> get(const kyv_core::org::OrgId& org, std::string_view name) const;
  // Refuses the name "settings", whose file is the org's settings.
  void put(const kyv_core::org::OrgId& org, const Workspace& w) const;
  // Sorted by name; a record that does not read is a line on stderr.
  std::vector<Workspace> list(const kyv_core::org::OrgId& org) const;
  // The orgs with a workspaces directory, sorted; never fails.
  std::vector<kyv_core::org::OrgId> orgs() const;
  // The record, then the token file; missing files are no error.
  void remove(const kyv_core::org::OrgId& org, std::string_view name) const;
  // The defaults when the file is absent.
  Settings settings(const kyv_core::org::OrgId& org) const;
  // Validates, then writes settings.json.
  void put_settings(const kyv_core::org::OrgId& org, const Settings& s) const;

 private:
  std::filesystem::path root_;
};

// The login profile: the workspace's variables, KYV_URL when the org has a
// bridge address, KYV_ORG, KYV_WORKSPACE and the token read into KYV_TOKEN.
std::string profile(const std::optional<std::string>& url, const kyv_core::org::OrgId& org, const Workspace& w);
// The value in single quotes, each ' written as '\''.
std::string shell_quote(std::string_view value);

// The interval of the external secrets' check: at least 10 seconds.
kyv_core::flex::Duration secret_refresh(std::string_view text);

// The reason to reap a sandbox with these labels, none to keep it.
std::optional<std::string> reap_reason(const std::map<std::string, std::string>& labels, std::uint64_t now,
                                       std::uint64_t last_activity);

// The host folder of a workspace's home: <root>/<org>/home for the
// workspace "workspace", <root>/<org>/<name>/home for any other.
std::filesystem::path host_home(const std::filesystem::path& root, const kyv_core::org::OrgId& org,
                                std::string_view name);

// A sandbox's lifetime: more than nothing, at most 30 days.
kyv_core::flex::Duration lifetime(std::string_view text);
// An idle timeout: none for "off", "never" and "none"; else a minute to 30 days.
std::optional<kyv_core::flex::Duration> idle(std::string_view text);

struct Deadlines {
  std::uint64_t expires_at = 0;
  std::optional<std::uint64_t> idle_timeout;  // whole seconds
};
// The deadlines of a new sandbox from the call's texts, else the settings'.
Deadlines sandbox_deadlines(const Settings& settings, const std::optional<std::string>& expires,
                            const std::optional<std::string>& idle_timeout, std::uint64_t now);

// The expiry pushed out by `by` from the later of now and the current one.
std::uint64_t extended(std::optional<std::uint64_t> current, kyv_core::flex::Duration by, std::uint64_t now);

// At most two of d, h, m, s, largest first ("1d 1h"); "0s" for zero.
std::string human(std::uint64_t secs);

// "workspace", "replica", "build" or "sandbox" from the labels (user.*
// keys with the prefix cut, kyv.* kept).
std::string kind_of(const std::map<std::string, std::string>& labels);

// An unsigned decimal with an optional leading "+", blanks around ignored;
// none for anything else or an overflow.
std::optional<std::uint64_t> read_secs(std::string_view text);

}  // namespace kyv_daemon::workspace
