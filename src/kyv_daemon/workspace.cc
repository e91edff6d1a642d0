#include "kyv_daemon/workspace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/error.h"
#include "kyv_core/os.h"
#include "kyv_core/text.h"
#include "kyv_server/auth/bodies.h"

namespace kyv_daemon::workspace {

using kyv_core::error::Error;
using kyv_core::flex::Duration;
namespace record = kyv_core::record;

const record::Table<Settings>& Settings::table() {
  static const record::Table<Settings> t("Settings", record::Unknown::Skip,
                                         {
                                             record::field("max_workspaces", &Settings::max_workspaces),
                                             record::field("sandbox_expiry", &Settings::sandbox_expiry),
                                             record::field("sandbox_idle", &Settings::sandbox_idle),
                                             record::field("secret_refresh", &Settings::secret_refresh),
                                             record::field("home_kind", &Settings::home_kind),
                                             record::field("home_pool", &Settings::home_pool),
                                         });
  return t;
}

namespace {

std::string reader_message(const Error& e) {
  if (const auto* j = e.get<kyv_core::error::Json>()) return j->error.description;
  return e.message();
}

// The whole file, or none when it does not exist.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw Error::io(kyv_core::error::IoError::from_errno(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw Error::io(kyv_core::error::IoError::from_errno(EIO));
  return text.str();
}

void remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  }
}

bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const record::WordList<SetupStatus>& word_list(SetupStatus) {
  static const record::WordList<SetupStatus> w("SetupStatus", {{SetupStatus::Pending, "pending"},
                                                               {SetupStatus::Running, "running"},
                                                               {SetupStatus::Succeeded, "succeeded"},
                                                               {SetupStatus::Failed, "failed"}});
  return w;
}

const record::Table<TokenMeta>& TokenMeta::table() {
  static const record::Table<TokenMeta> t("TokenMeta", record::Unknown::Skip,
                                          {
                                              record::field("id", &TokenMeta::id).require(),
                                              record::field("hash", &TokenMeta::hash).require(),
                                              record::field("created_at", &TokenMeta::created_at).require(),
                                          });
  return t;
}

const record::Table<SetupState>& SetupState::table() {
  static const record::Table<SetupState> t("SetupState", record::Unknown::Skip,
                                           {
                                               record::field("status", &SetupState::status).require(),
                                               record::field("at", &SetupState::at).require(),
                                               record::field("runs", &SetupState::runs),
                                               record::field("exit_code", &SetupState::exit_code),
                                               record::field("message", &SetupState::message),
                                           });
  return t;
}

const record::Table<PublishedPort>& PublishedPort::table() {
  static const record::Table<PublishedPort> t(
      "PublishedPort", record::Unknown::Skip,
      {
          record::field("port", &PublishedPort::port).require(),
          record::field("host", &PublishedPort::host),
          record::field("auto", &PublishedPort::auto_host).omit_if([](const PublishedPort& p) { return !p.auto_host; }),
          record::field("added_by", &PublishedPort::added_by).require(),
          record::field("added_at", &PublishedPort::added_at).require(),
      });
  return t;
}

const record::Table<Workspace>& Workspace::table() {
  static const record::Table<Workspace> t("Workspace", record::Unknown::Skip,
                                          {
                                              record::field("name", &Workspace::name).require(),
                                              record::field("id", &Workspace::id).require(),
                                              record::field("image", &Workspace::image).require(),
                                              record::field("user", &Workspace::user).require(),
                                              record::field("cpus", &Workspace::cpus),
                                              record::field("memory", &Workspace::memory),
                                              record::field("root_size", &Workspace::root_size),
                                              record::field("home_size", &Workspace::home_size).require(),
                                              record::field("env", &Workspace::env),
                                              record::field("secrets", &Workspace::secrets),
                                              record::field("labels", &Workspace::labels),
                                              record::field("token_role", &Workspace::token_role).require(),
                                              record::field("home_bind", &Workspace::home_bind),
                                              record::field("pool", &Workspace::pool),
                                              record::field("created_at", &Workspace::created_at).require(),
                                              record::field("created_by", &Workspace::created_by).require(),
                                              record::field("updated_at", &Workspace::updated_at).keep_empty(),
                                              record::field("rebuilt_at", &Workspace::rebuilt_at),
                                              record::field("token", &Workspace::token),
                                              record::field("setup", &Workspace::setup),
                                              record::field("setup_state", &Workspace::setup_state),
                                              record::field("ports", &Workspace::ports),
                                          });
  return t;
}

std::string SetupEvent::debug() const {
  switch (kind) {
    case Kind::Built: return "Built";
    case Kind::Requested: return "Requested";
    case Kind::Started: return "Started";
    case Kind::Finished: return fmt::format("Finished({})", code);
    case Kind::Error: return fmt::format("Error({})", kyv_core::text::quote(text));
    case Kind::DaemonStarted: return "DaemonStarted";
  }
  return "";
}

std::optional<SetupState> setup_next(bool has_script, const std::optional<SetupState>& current, const SetupEvent& event,
                                     std::uint64_t now) {
  using K = SetupEvent::Kind;
  if (!has_script) {
    if (event.kind == K::Requested) throw Error::invalid("the workspace has no setup script (set one with workspace_update)");
    return std::nullopt;
  }
  auto refused = [&]() -> Error {
    const std::string status =
        current ? word_list(SetupStatus{}).word(current->status) : "not set up";
    return Error::invalid(fmt::format("setup: {} while it is {}", event.debug(), status));
  };
  auto state = [&](SetupStatus st) {
    SetupState s;
    s.status = st;
    s.at = now;
    s.runs = current ? current->runs : 0;
    return s;
  };
  if (!current) {
    if (event.kind == K::Built || event.kind == K::Requested) return state(SetupStatus::Pending);
    if (event.kind == K::DaemonStarted) return std::nullopt;
    throw refused();
  }
  const SetupStatus st = current->status;
  if (event.kind == K::Built) return state(SetupStatus::Pending);
  if (st == SetupStatus::Running) {
    switch (event.kind) {
      case K::Requested: throw Error::invalid("the setup script is running; wait for it to end");
      case K::Finished: {
        auto s = state(event.code == 0 ? SetupStatus::Succeeded : SetupStatus::Failed);
        s.exit_code = event.code;
        return s;
      }
      case K::Error: {
        auto s = state(SetupStatus::Failed);
        s.message = event.text;
        return s;
      }
      case K::DaemonStarted: {
        auto s = state(SetupStatus::Failed);
        s.message = "interrupted: the daemon restarted while it ran";
        return s;
      }
      default: throw refused();
    }
  }
  switch (event.kind) {
    case K::Requested: return state(SetupStatus::Pending);
    case K::Started:
      if (st != SetupStatus::Pending) throw refused();
      {
        auto s = state(SetupStatus::Running);
        ++s.runs;
        return s;
      }
    case K::DaemonStarted: return current;
    default: throw refused();
  }
}

std::string Workspace::home_volume(const kyv_core::org::OrgId& org) const {
  return fmt::format("{}_{}_home", org.str(), name);
}

std::string Workspace::home_dir() const { return user == "root" ? "/root" : "/home/" + user; }

void check_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 30 && lower(name.front()) && name.back() != '-' &&
            std::all_of(name.begin(), name.end(), [](char c) { return lower(c) || digit(c) || c == '-'; });
  if (!ok) {
    throw Error::invalid(fmt::format("workspace name {}: [a-z0-9-], starting with a letter, at most 30 characters",
                                     kyv_core::text::quote(name)));
  }
}

void check_user(std::string_view user) {
  bool ok = !user.empty() && user.size() <= 32 && (lower(user.front()) || user.front() == '_') &&
            std::all_of(user.begin(), user.end(), [](char c) { return lower(c) || digit(c) || c == '-' || c == '_'; });
  if (!ok) {
    throw Error::invalid(fmt::format("user {}: a lowercase user name ([a-z_][a-z0-9_-]*)", kyv_core::text::quote(user)));
  }
}

void check_env_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  bool ok = !name.empty() && letter(name.front()) &&
            std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || digit(c); });
  if (!ok) {
    throw Error::invalid(fmt::format("environment variable {}: letters, digits and _, not starting with a digit",
                                     kyv_core::text::quote(name)));
  }
  if (name.starts_with("KYV_")) throw Error::invalid(fmt::format("environment variable {}: KYV_* are set by kyv", name));
}

std::filesystem::path Store::org_root(const kyv_core::org::OrgId& org) const { return kyv_apps::app::org_root(root_, org); }

std::filesystem::path Store::dir(const kyv_core::org::OrgId& org) const { return org_root(org) / "workspaces"; }

std::filesystem::path Store::path(const kyv_core::org::OrgId& org, std::string_view name) const {
  return dir(org) / fmt::format("{}.json", name);
}

std::filesystem::path Store::token_path(const kyv_core::org::OrgId& org, std::string_view name) const {
  return dir(org) / fmt::format("{}.token.age", name);
}

std::optional<Workspace> Store::get(const kyv_core::org::OrgId& org, std::string_view name) const {
  check_name(name);
  auto text = read_file(path(org, name));
  if (!text) return std::nullopt;
  try {
    return record::from_json<Workspace>(*text);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("workspace {} in {}: {}", name, org.str(), reader_message(e)));
  }
}

void Store::put(const kyv_core::org::OrgId& org, const Workspace& w) const {
  check_name(w.name);
  // The record's file would be the org's settings file.
  if (w.name == "settings") throw Error::invalid("workspace name \"settings\" is reserved");
  kyv_apps::app::write_atomic(path(org, w.name), record::to_json_pretty(w));
}

std::vector<Workspace> Store::list(const kyv_core::org::OrgId& org) const {
  std::vector<Workspace> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir(org), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
    throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string file = it->path().filename().string();
    if (file.size() < 5 || !file.ends_with(".json") || !kyv_core::text::is_utf8(file)) continue;
    const std::string stem = file.substr(0, file.size() - 5);
    if (stem == "settings") continue;
    try {
      check_name(stem);
    } catch (const Error&) {
      continue;
    }
    try {
      if (auto w = get(org, stem)) out.push_back(std::move(*w));
    } catch (const Error& e) {
      std::fprintf(stderr, "kyv serve: workspace %s: %s\n", it->path().string().c_str(), e.message().c_str());
    }
  }
  std::sort(out.begin(), out.end(), [](const Workspace& a, const Workspace& b) { return a.name < b.name; });
  return out;
}

std::vector<kyv_core::org::OrgId> Store::orgs() const {
  std::vector<kyv_core::org::OrgId> out;
  if (is_dir(root_ / "workspaces")) out.push_back(kyv_core::org::OrgId::default_org());
  std::error_code ec;
  std::filesystem::directory_iterator it(root_ / "orgs", ec);
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (name == "default" || !kyv_core::text::is_utf8(name) || !kyv_core::org::OrgId::valid(name)) continue;
      if (is_dir(it->path() / "workspaces")) out.push_back(kyv_core::org::OrgId::parse(name));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.str() < b.str(); });
  return out;
}

void Store::remove(const kyv_core::org::OrgId& org, std::string_view name) const {
  remove_file(path(org, name));
  remove_file(token_path(org, name));
}

Settings Store::settings(const kyv_core::org::OrgId& org) const {
  auto text = read_file(dir(org) / "settings.json");
  if (!text) return Settings{};
  try {
    return record::from_json<Settings>(*text);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("workspace settings of {}: {}", org.str(), reader_message(e)));
  }
}

void Store::put_settings(const kyv_core::org::OrgId& org, const Settings& s) const {
  s.validate();
  kyv_apps::app::write_atomic(dir(org) / "settings.json", record::to_json_pretty(s));
}

void Settings::validate() const {
  if (max_workspaces < 1 || max_workspaces > 100) throw Error::invalid("max_workspaces: 1 to 100");
  lifetime(sandbox_expiry);
  idle(sandbox_idle);
  workspace::secret_refresh(secret_refresh);
}

std::string shell_quote(std::string_view value) { return kyv_core::os::shell_word(value); }

std::string profile(const std::optional<std::string>& url, const kyv_core::org::OrgId& org, const Workspace& w) {
  std::string out = "# Written by kyv for this workspace (docs/concepts/workspaces.md); rewritten on every start.\n";
  for (const auto& [name, value] : w.env) out += fmt::format("export {}={}\n", name, shell_quote(value));
  if (url) out += fmt::format("export KYV_URL={}\n", shell_quote(*url));
  out += fmt::format("export KYV_ORG={}\n", shell_quote(org.str()));
  out += fmt::format("export KYV_WORKSPACE={}\n", shell_quote(w.name));
  out += "if [ -r /run/kyv/token ]; then KYV_TOKEN=$(cat /run/kyv/token); export KYV_TOKEN; fi\n";
  return out;
}

Duration secret_refresh(std::string_view text) {
  const std::string shown = kyv_core::text::quote(text);
  auto d = kyv_core::flex::parse_duration(kyv_core::text::trim(text));
  if (!d) throw Error::invalid(fmt::format("secret_refresh {}: {}", shown, d.error()));
  if (d->secs < 10) throw Error::invalid(fmt::format("secret_refresh {}: at least 10s", shown));
  return *d;
}

std::optional<std::string> reap_reason(const std::map<std::string, std::string>& labels, std::uint64_t now,
                                       std::uint64_t last_activity) {
  if (kind_of(labels) != "sandbox") return std::nullopt;
  if (auto it = labels.find("kyv.expires_at"); it != labels.end()) {
    if (auto at = read_secs(it->second); at && now >= *at) return fmt::format("expired {} ago", human(now - *at));
  }
  if (auto it = labels.find("kyv.idle_timeout"); it != labels.end()) {
    if (auto limit = read_secs(it->second); limit && *limit > 0) {
      const std::uint64_t quiet = last_activity > now ? 0 : now - last_activity;
      if (quiet >= *limit) return fmt::format("idle for {}", human(quiet));
    }
  }
  return std::nullopt;
}

std::filesystem::path host_home(const std::filesystem::path& root, const kyv_core::org::OrgId& org,
                                std::string_view name) {
  if (name == "workspace") return root / org.str() / "home";
  return root / org.str() / std::string(name) / "home";
}

Duration lifetime(std::string_view text) {
  const std::string shown = kyv_core::text::quote(text);
  auto d = kyv_core::flex::parse_duration(kyv_core::text::trim(text));
  if (!d) throw Error::invalid(fmt::format("expiry {}: {}", shown, d.error()));
  if (d->secs == 0 || *d > Duration{kThirtyDays, 0}) {
    throw Error::invalid(fmt::format("expiry {}: between a second and 30 days", shown));
  }
  return *d;
}

std::optional<Duration> idle(std::string_view text) {
  const std::string_view t = kyv_core::text::trim(text);
  if (t == "off" || t == "never" || t == "none") return std::nullopt;
  const std::string shown = kyv_core::text::quote(t);
  auto d = kyv_core::flex::parse_duration(t);
  if (!d) throw Error::invalid(fmt::format("idle timeout {}: {}", shown, d.error()));
  if (d->secs < 60 || *d > Duration{kThirtyDays, 0}) {
    throw Error::invalid(fmt::format("idle timeout {}: between a minute and 30 days, or none", shown));
  }
  return *d;
}

Deadlines sandbox_deadlines(const Settings& settings, const std::optional<std::string>& expires,
                            const std::optional<std::string>& idle_timeout, std::uint64_t now) {
  Duration life = lifetime(expires ? *expires : settings.sandbox_expiry);
  std::optional<Duration> quiet = idle(idle_timeout ? *idle_timeout : settings.sandbox_idle);
  Deadlines out;
  out.expires_at = now + life.secs;
  if (quiet) out.idle_timeout = quiet->secs;
  return out;
}

std::uint64_t extended(std::optional<std::uint64_t> current, Duration by, std::uint64_t now) {
  if (by == Duration{}) throw Error::invalid("extend by a positive duration");
  const std::uint64_t cap = now + kThirtyDays;
  const std::uint64_t base = current && *current >= now ? *current : now;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t next = by.secs > max - base ? max : base + by.secs;
  if (next > cap) {
    throw Error::invalid(fmt::format(
        "a sandbox lives at most 30 days from now; the most it can be extended by is {}", human(base > cap ? 0 : cap - base)));
  }
  return next;
}

std::string human(std::uint64_t secs) {
  static constexpr std::pair<std::uint64_t, char> kUnits[] = {{86'400, 'd'}, {3'600, 'h'}, {60, 'm'}, {1, 's'}};
  std::string out;
  int parts = 0;
  for (const auto& [size, letter] : kUnits) {
    if (parts == 2) break;
    const std::uint64_t n = secs / size;
    secs %= size;
    if (n == 0) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", n, letter);
    ++parts;
  }
  return out.empty() ? "0s" : out;
}

std::string kind_of(const std::map<std::string, std::string>& labels) {
  if (labels.contains("kyv.workspace")) return "workspace";
  if (labels.contains("kyv.stack")) return "replica";
  if (labels.contains("kyv.build")) return "build";
  return "sandbox";
}

std::optional<std::uint64_t> read_secs(std::string_view text) {
  std::string_view t = kyv_core::text::trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace kyv_daemon::workspace
