// Start-up's own pieces: the DNS directory's ancestors, the audit settings
// and line, the health answer.
#include "kyv_daemon/startup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/paths.h"

namespace {

using namespace kyv_daemon::daemon;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Startup, DnsAncestorsInsideTheStateRootBecomeSearchable) {
  kyv_test::TempDir dir;
  const fs::path root = dir.path() / "state";
  fs::create_directories(root / "deep");
  ::chmod(root.c_str(), 0700);
  ::chmod((root / "deep").c_str(), 0755);
  std::vector<std::string> lines;
  auto line = [&](const std::string& l) { lines.push_back(l); };

  make_dns_reachable(root / "dns", root, line);
  EXPECT_EQ(mode_of(root), 0711u);
  EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                       "kyv serve: {} is now 711 so dnsmasq can reach service names in {}", root.string(),
                       (root / "dns").string())});

  // Already searchable, or outside the state root: nothing changes.
  lines.clear();
  make_dns_reachable(root / "deep" / "dns", root, line);
  make_dns_reachable(dir.path() / "elsewhere" / "dns", root, line);
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(mode_of(root / "deep"), 0755u);
}

TEST(Startup, AuditSettingsAndLine) {
  ServeConfig c;
  c.audit_retention = {36 * 3600, 0};
  c.history_retention = {365 * 86400, 0};
  struct Case {
    std::int64_t given;
    std::uint64_t kept;
  };
  for (const auto& k : std::vector<Case>{{10, 1000}, {0, 1000}, {5000000, 5000000}}) {
    c.history_max_rows = k.given;
    EXPECT_EQ(audit_options(c).history_max_rows, k.kept) << k.given;
  }
  EXPECT_EQ(audit_options(c).retention, std::chrono::hours(36));
  EXPECT_EQ(audit_line("/s/audit.db", c), "kyv serve: audit log /s/audit.db (kept 1 days)");
  c.audit_retention = {90 * 86400, 0};
  c.audit_all = true;
  EXPECT_EQ(audit_line("/s/audit.db", c), "kyv serve: audit log /s/audit.db (kept 90 days, reads included)");
}

TEST(Startup, TcpListenersCarryTheValidatorOrTheMark) {
  auto validator = std::make_shared<kyv_server::server::access::AccessValidator>("team.example.com", "aud");
  struct Case {
    std::string address;
    bool with_validator;
    bool tailnet;
    bool validated;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", true, false, true},   {"100.64.0.7:443", true, true, false},
      {"[fd7a:115c:a1e0::1]:443", true, true, false}, {"127.0.0.1:8080", false, false, false},
      {"100.100.1.1:80", false, true, false},
  };
  for (const auto& c : cases) {
    auto l = tcp_listener(c.address, c.with_validator ? validator : nullptr, nullptr);
    EXPECT_EQ(l.tailnet, c.tailnet) << c.address;
    EXPECT_EQ(l.access != nullptr, c.validated) << c.address;
    // Every remote listener carries one of the two.
    EXPECT_NE(l.access != nullptr, l.unauthenticated) << c.address;
  }
}

TEST(Startup, HealthAlwaysSaysOk) {
  nlohmann::json stacks = nlohmann::json::array({{{"name", "web"}, {"converged", false}}});
  EXPECT_EQ(health(stacks), (nlohmann::json{{"ok", true}, {"kyv", "1.8.0"}, {"stacks", stacks}}));
}

TEST(Startup, ARecordAfterTheRecorderStoppedIsDropped) {
  kyv_test::TempDir dir;
  auto log = kyv_server::audit::AuditLog::open(dir.path() / "audit.db", {});
  auto recorder = kyv_server::history::Recorder::start(log);
  recorder->record(stopped_record());
  recorder->shutdown();
  recorder->record(stopped_record());
  EXPECT_EQ(recorder->dropped(), 1u);
  auto rows = log->history_list({}, std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "serve.stopped");
  EXPECT_EQ(rows[0].message, "kyv serve stopped: incus events from now on are not observed");
  EXPECT_EQ(rows[0].details, (nlohmann::json{{"version", "1.8.0"}}));
}

}  // namespace
