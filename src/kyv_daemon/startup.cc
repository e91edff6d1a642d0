#include "kyv_daemon/startup.h"
#include "kyv_daemon/gate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_core/secrets.h"
#include "kyv_server/history/follower.h"
#include "kyv_server/server/tailnet.h"

namespace kyv_daemon::daemon {

namespace history = kyv_server::history;
using kyv_core::error::Error;

std::unique_ptr<OwnedThread> history_start(const std::shared_ptr<kyv_server::audit::AuditLog>& log,
                                           const std::shared_ptr<history::Recorder>& recorder,
                                           const kyv_core::client::Client& client,
                                           const std::shared_ptr<std::atomic<bool>>& stop,
                                           std::shared_ptr<history::Waker> waker) {
  const std::int64_t now = std::max<std::int64_t>(kyv_server::audit::now_ms(), 0);
  std::optional<history::Record> newest;
  try {
    auto rows = log->history_list(history::HistoryQuery{}, std::nullopt, std::nullopt, std::nullopt, 1);
    if (!rows.empty()) newest = std::move(rows.front());
  } catch (const Error&) {
    // An unreadable history counts as none.
  }
  if (newest) {
    std::string reason = newest->kind == "serve.stopped" ? "kyv serve was not running"
                                                         : "kyv serve was not running (it did not stop cleanly)";
    recorder->record(history::marker(
        "incus.gap",
        fmt::format("incus events between {} and {} were not observed: {}", history::fmt_ms(newest->time),
                    history::fmt_ms(now), reason),
        history::Json{{"from", newest->time}, {"to", now}, {"reason", reason}}));
  }
  recorder->record(history::marker("serve.started", fmt::format("kyv serve {} started", kVersion),
                                   history::Json{{"version", kVersion}, {"pid", static_cast<std::int64_t>(::getpid())}}));
  try {
    return std::make_unique<OwnedThread>("kyv-incus-events", [client, recorder, stop, waker] {
      try {
        history::watch_incus(client, recorder, stop, kyv_core::clock::system(), waker);
      } catch (const std::exception& e) {
        std::fputs(fmt::format("kyv serve: incus events: {}\n", e.what()).c_str(), stderr);
      }
    });
  } catch (const std::system_error& e) {
    std::fputs(fmt::format("kyv serve: WARNING: cannot follow incus events: {}\n", e.what()).c_str(), stderr);
    return nullptr;
  }
}

history::NewRecord stopped_record() {
  return history::marker("serve.stopped", "kyv serve stopped: incus events from now on are not observed",
                         history::Json{{"version", kVersion}});
}

namespace {

// Whether `p` lies in `root`, component by component (root itself too).
bool inside(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

void make_dns_reachable(const std::filesystem::path& dns_dir, const std::filesystem::path& state_root,
                        const std::function<void(const std::string&)>& line) {
  const std::filesystem::path root = state_root.lexically_normal();
  for (std::filesystem::path a = dns_dir.lexically_normal().parent_path();; a = a.parent_path()) {
    if (inside(a, root)) {
      struct stat st {};
      if (::stat(a.c_str(), &st) == 0 && (st.st_mode & 011) != 011) {
        mode_t mode = (st.st_mode & 07776) | 011;
        if (::chmod(a.c_str(), mode) == 0) {
          line(fmt::format("kyv serve: {} is now {:o} so dnsmasq can reach service names in {}", a.string(),
                           mode & 07777, dns_dir.string()));
        } else {
          line(fmt::format("kyv serve: WARNING: {} blocks dnsmasq from {} (service names will not resolve): {}",
                           a.string(), dns_dir.string(), std::strerror(errno)));
        }
      }
    }
    if (a == a.parent_path() || a.empty()) break;
  }
}

kyv_server::audit::AuditLog::Options audit_options(const ServeConfig& config) {
  kyv_server::audit::AuditLog::Options o;
  auto ms = [](const Duration& d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d.to_nanos());
  };
  o.retention = ms(config.audit_retention);
  o.history_retention = ms(config.history_retention);
  o.history_max_rows = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(config.history_max_rows, 0)), 1000);
  o.head_store = state_root(config) / "kyv.db";
  return o;
}

namespace {

// A read-only look at a store that must not be created or changed by it.
std::optional<kyv_core::sqlite::Db> peek(const std::filesystem::path& path, const char* label) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0) return std::nullopt;
  kyv_core::sqlite::OpenOptions o;
  o.create = false;
  o.read_only = true;
  o.wal = false;
  return kyv_core::sqlite::Db::open(path, label, o);
}

bool has_table(const kyv_core::sqlite::Db& db, std::string_view name) {
  kyv_core::sqlite::Stmt st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  st.text(1, name);
  return st.step();
}

std::int64_t count(const kyv_core::sqlite::Db& db, const char* sql) {
  kyv_core::sqlite::Stmt st(db, sql);
  return st.step() ? st.column_int64(0) : 0;
}

}  // namespace

namespace {

bool missing(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return !ec;
  return std::filesystem::file_size(path, ec) == 0 && !ec;
}

// The data of orgs under the state root: the default org's at the top,
// every other org's under orgs/.
constexpr std::array<std::string_view, 12> kOrgState = {
    "orgs",    "stacks",    "stack-meta", "apps",  "sources", "jobs",
    "backups", "volumes",   "notify",     "files", "workspaces", "templates/instances",
};

bool holds_something(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

}  // namespace

StateSeen look_at_state(const std::filesystem::path& root) {
  StateSeen seen;
  seen.stores_missing = missing(root / "kyv.db") && missing(root / "audit.db");
  if (seen.stores_missing) {
    const auto store = kyv_core::secrets::Secrets::db_path(root);
    if (auto db = peek(store, "secrets store")) {
      if (has_table(*db, "secret_entries")) {
        seen.secrets = count(*db, "SELECT COUNT(*) FROM secret_entries");
      } else if (has_table(*db, "secret_versions")) {
        seen.secrets = count(*db, "SELECT COUNT(*) FROM (SELECT DISTINCT org, name FROM secret_versions)");
      }
    }
    for (std::string_view dir : kOrgState) {
      if (holds_something(root / dir)) seen.org_state.emplace_back(dir);
    }
  }
  if (auto audit = peek(root / "audit.db", "audit log"); audit && has_table(*audit, "audit")) {
    seen.audit_rows = count(*audit, "SELECT COUNT(*) FROM audit");
    seen.accounts_acted = count(*audit,
                                "SELECT EXISTS (SELECT 1 FROM audit WHERE user_id IS NOT NULL OR action IN "
                                "('auth.setup', 'auth.user_create', 'auth.invitation_accept'))") != 0;
  }
  if (auto accounts = peek(root / "kyv.db", "identity database"); accounts && has_table(*accounts, "users")) {
    seen.users = count(*accounts, "SELECT COUNT(*) FROM users");
  }
  seen.written = kyv_server::audit::read_written(root / "kyv.db");
  seen.log_head = kyv_server::audit::read_log_head(root / "audit.db");
  return seen;
}

std::optional<Reinitialised> check_state(const std::filesystem::path& root, bool reinitialise, bool agent) {
  const StateSeen seen = look_at_state(root);
  constexpr std::string_view kWayOut = "restore it from a backup, or move the state directory aside to start afresh";
  // A daemon used only through its unix socket has no accounts and an
  // audit log all the same; an identity store that is gone, blank, or
  // without the people the log saw act is a lost one, and starting on it
  // would reopen first-run setup to whoever comes first.
  if (!agent && seen.audit_rows > 0 && (!seen.users || (*seen.users == 0 && seen.accounts_acted))) {
    throw Error::invalid(fmt::format("kyv serve: {} holds no accounts but {} has {} audit rows: {}",
                                     (root / "kyv.db").string(), (root / "audit.db").string(), seen.audit_rows,
                                     kWayOut));
  }
  if (auto lost = kyv_server::audit::lost_rows(seen.log_head, seen.written)) {
    throw Error::invalid(fmt::format("kyv serve: {}: {}: {}", (root / "audit.db").string(), *lost, kWayOut));
  }
  // Both stores gone over secrets or org data: a fresh identity store would
  // hand them to whoever claims first-run setup.
  if (!seen.stores_missing || (seen.secrets == 0 && seen.org_state.empty())) return std::nullopt;
  if (reinitialise) return Reinitialised{seen.secrets, seen.org_state};
  constexpr std::string_view kStartOver =
      "restore them from a backup, or start with --reinitialise to make a new admin over the existing data";
  const std::string stores =
      fmt::format("{} and {} are missing", (root / "kyv.db").string(), (root / "audit.db").string());
  if (seen.secrets > 0) {
    throw Error::invalid(fmt::format("kyv serve: {} but {} holds {} secret{}: {}", stores,
                                     kyv_core::secrets::Secrets::db_path(root).string(), seen.secrets,
                                     seen.secrets == 1 ? "" : "s", kStartOver));
  }
  throw Error::invalid(fmt::format("kyv serve: {} but {} holds org data ({}): {}", stores, root.string(),
                                   fmt::join(seen.org_state, ", "), kStartOver));
}

kyv_server::audit::NewEntry reinitialised_entry(const Reinitialised& r) {
  kyv_server::audit::NewEntry e;
  e.actor = kyv_server::audit::Actor::local(static_cast<std::uint32_t>(::getuid()));
  e.origin.surface = "cli";
  e.action = "serve.reinitialise";
  e.details = {{"secrets", r.secrets}, {"org_state", r.org_state}};
  return e;
}

std::string reinitialised_line(const std::filesystem::path& root, const Reinitialised& r) {
  std::vector<std::string> kept;
  if (r.secrets > 0) kept.push_back(fmt::format("{} secret{}", r.secrets, r.secrets == 1 ? "" : "s"));
  if (!r.org_state.empty()) kept.push_back(fmt::format("org data ({})", fmt::join(r.org_state, ", ")));
  return fmt::format(
      "kyv serve: WARNING: --reinitialise: new {} and {} over the existing data in {} ({}); first-run setup is "
      "open, and whoever completes it first becomes its admin",
      (root / "kyv.db").string(), (root / "audit.db").string(), root.string(), fmt::join(kept, ", "));
}

std::string audit_line(const std::filesystem::path& path, const ServeConfig& config) {
  return fmt::format("kyv serve: audit log {} (kept {} days{})", path.string(), config.audit_retention.secs / 86400,
                     config.audit_all ? ", reads included" : "");
}

nlohmann::json health(const nlohmann::json& stacks) {
  return {{"ok", true}, {"kyv", kVersion}, {"stacks", stacks}};
}

nlohmann::json stacks_health(const kyv_core::stack::controller::Controller& controller) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : controller.list()) out.push_back({{"name", s.name}, {"converged", s.converged}});
  return out;
}

std::string unauthenticated_warning(const std::vector<std::string>& open) {
  if (open.empty()) {
    return "kyv serve: WARNING: --allow-unauthenticated changes nothing here: no TCP listener serves callers "
           "without edge access";
  }
  return fmt::format(
      "kyv serve: WARNING: --allow-unauthenticated: anyone who reaches {} may, without signing in, call every tool "
      "these listeners offer in every org except the superadmin and account tools (orgs, secrets and sandboxes "
      "included: reading secret values, creating and deleting them) and follow every org's events",
      fmt::join(open, ", "));
}

kyv_server::server::Listener tcp_listener(const std::string& address,
                                          const std::shared_ptr<kyv_server::server::access::AccessValidator>& validator,
                                          const kyv_server::server::Route& routes) {
  kyv_server::server::Listener l(kyv_server::server::BindTcp{address});
  l.tailnet = superadmin::is_tailnet_listen(address);
  if (validator && !l.tailnet) {
    l.access = validator;
  } else {
    l.unauthenticated = true;
  }
  l.routes = routes;
  return l;
}

}  // namespace kyv_daemon::daemon
