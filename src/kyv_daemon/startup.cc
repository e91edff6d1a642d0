#include "kyv_daemon/startup.h"
#include "kyv_daemon/gate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_server/history/follower.h"
#include "kyv_server/server/tailnet.h"

namespace kyv_daemon::daemon {

namespace history = kyv_server::history;
using kyv_core::error::Error;

std::unique_ptr<OwnedThread> history_start(const std::shared_ptr<kyv_server::audit::AuditLog>& log,
                                           const std::shared_ptr<history::Recorder>& recorder,
                                           const kyv_core::client::Client& client,
                                           const std::shared_ptr<std::atomic<bool>>& stop) {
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
    return std::make_unique<OwnedThread>("kyv-incus-events", [client, recorder, stop] {
      try {
        history::watch_incus(client, recorder, stop);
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
  return o;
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

std::string unauthenticated_warning(const std::vector<std::string>& listen) {
  return fmt::format(
      "kyv serve: WARNING: --allow-unauthenticated: anyone who reaches {} can call every tool these listeners "
      "offer, create and remove sandboxes and follow every org's events, without signing in",
      listen.empty() ? std::string("the daemon") : fmt::format("{}", fmt::join(listen, ", ")));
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
