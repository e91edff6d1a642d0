// The workspace record, its store, the settings and the name rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_daemon/workspace.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
namespace ws = kyv_daemon::workspace;
using kyv_core::error::Error;
using kyv_core::org::OrgId;

std::string refusal(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ws::Workspace minimal(std::string name) {
  ws::Workspace w;
  w.name = std::move(name);
  w.id = "0123456789abcdef";
  w.image = "dev-base";
  w.user = "dev";
  w.home_size = "20GiB";
  w.created_at = 100;
  w.created_by = "local";
  w.updated_at = 100;
  return w;
}

TEST(WorkspaceRules, NamesUsersAndVariables) {
  struct Case {
    void (*check)(std::string_view);
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string n31(31, 'a');
  const std::string u33(33, 'a');
  const Case cases[] = {
      {ws::check_name, "a", ""},
      {ws::check_name, std::string(30, 'a'), ""},
      {ws::check_name, "dev-2", ""},
      {ws::check_name, "", "workspace name \"\": [a-z0-9-], starting with a letter, at most 30 characters"},
      {ws::check_name, n31, "workspace name \"" + n31 + "\": [a-z0-9-], starting with a letter, at most 30 characters"},
      {ws::check_name, "2dev", "workspace name \"2dev\": [a-z0-9-], starting with a letter, at most 30 characters"},
      {ws::check_name, "dev-", "workspace name \"dev-\": [a-z0-9-], starting with a letter, at most 30 characters"},
      {ws::check_name, "Dev", "workspace name \"Dev\": [a-z0-9-], starting with a letter, at most 30 characters"},
      {ws::check_user, "_svc", ""},
      {ws::check_user, "dev", ""},
      {ws::check_user, "Dev", "user \"Dev\": a lowercase user name ([a-z_][a-z0-9_-]*)"},
      {ws::check_user, u33, "user \"" + u33 + "\": a lowercase user name ([a-z_][a-z0-9_-]*)"},
      {ws::check_env_name, "KYV", ""},
      {ws::check_env_name, "kyv_x", ""},
      {ws::check_env_name, "_A1", ""},
      {ws::check_env_name, "1A", "environment variable \"1A\": letters, digits and _, not starting with a digit"},
      {ws::check_env_name, "A-B", "environment variable \"A-B\": letters, digits and _, not starting with a digit"},
      {ws::check_env_name, "KYV_URL", "environment variable KYV_URL: KYV_* are set by kyv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { c.check(c.text); }), c.error) << c.text;
  }
}

TEST(WorkspaceRecord, MinimalRecordHasTheNineKeysInOrder) {
  const std::string text = kyv_core::record::to_json_pretty(minimal("dev"));
  EXPECT_EQ(text,
            "{\n"
            "  \"name\": \"dev\",\n"
            "  \"id\": \"0123456789abcdef\",\n"
            "  \"image\": \"dev-base\",\n"
            "  \"user\": \"dev\",\n"
            "  \"home_size\": \"20GiB\",\n"
            "  \"token_role\": \"admin\",\n"
            "  \"created_at\": 100,\n"
            "  \"created_by\": \"local\",\n"
            "  \"updated_at\": 100\n"
            "}");
}

TEST(WorkspaceRecord, ReadingRules) {
  // Unknown keys are ignored, updated_at defaults, a port's auto is false
  // unless given and is written only when true.
  auto w = kyv_core::record::from_json<ws::Workspace>(
      R"({"name":"dev","id":"x","image":"i","user":"dev","home_size":"1GiB","token_role":"member",
          "created_at":1,"created_by":"local","future":true,
          "ports":[{"port":8080,"added_by":"local","added_at":2},{"port":9000,"auto":true,"added_by":"a","added_at":3}]})");
  EXPECT_EQ(w.updated_at, 0u);
  EXPECT_EQ(w.token_role, kyv_server::auth::Role::Member);
  ASSERT_EQ(w.ports.size(), 2u);
  EXPECT_FALSE(w.ports[0].auto_host);
  const auto j = kyv_core::record::to_json_value(w);
  EXPECT_FALSE(j["ports"][0].contains("auto"));
  EXPECT_EQ(j["ports"][1]["auto"], true);

  struct Bad {
    std::string text;
    std::string contains;
  };
  const Bad bad[] = {
      {R"({"name":"dev","id":"x","image":"i","user":"dev","token_role":"admin","created_at":1,"created_by":"l"})",
       "missing field `home_size`"},
      {R"({"name":"dev","id":"x","image":"i","user":"dev","home_size":"1","created_at":1,"created_by":"l"})",
       "missing field `token_role`"},
      {R"({"name":"dev","name":"dev","id":"x","image":"i","user":"dev","home_size":"1","token_role":"admin","created_at":1,"created_by":"l"})",
       "duplicate field `name`"},
  };
  for (const auto& b : bad) {
    EXPECT_NE(refusal([&] { kyv_core::record::from_json<ws::Workspace>(b.text); }).find(b.contains), std::string::npos)
        << b.text;
  }
}

TEST(WorkspaceRecord, DerivedNames) {
  auto w = minimal("dev");
  EXPECT_EQ(w.home_volume(OrgId::parse("acme")), "acme_dev_home");
  EXPECT_EQ(w.home_dir(), "/home/dev");
  w.user = "root";
  EXPECT_EQ(w.home_dir(), "/root");
  w.user = "Root";
  EXPECT_EQ(w.home_dir(), "/home/Root");
  EXPECT_EQ(ws::host_home("/srv/homes", OrgId::parse("acme"), "workspace"), fs::path("/srv/homes/acme/home"));
  EXPECT_EQ(ws::host_home("/srv/homes", OrgId::parse("acme"), "dev"), fs::path("/srv/homes/acme/dev/home"));
}

TEST(WorkspaceStore, ListingSkipsEverythingButRecords) {
  kyv_test::TempDir dir;
  ws::Store store(dir.path());
  const auto acme = OrgId::parse("acme");
  store.put(acme, minimal("dev"));
  const fs::path d = dir.path() / "orgs/acme/workspaces";
  EXPECT_TRUE(fs::exists(d / "dev.json"));
  write(d / "settings.json", R"({"max_workspaces": 2})");
  write(d / "a.token.age", "x");
  write(d / "b.tmp-0123abcd", "x");
  write(d / "Bad.json", "{}");
  write(d / "corrupt.json", "{");
  testing::internal::CaptureStderr();
  auto all = store.list(acme);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "dev");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("kyv serve: workspace " + (d / "corrupt.json").string() + ": workspace corrupt in acme: "),
            std::string::npos)
      << err;
  // A record and the settings never share a file.
  EXPECT_EQ(refusal([&] { store.put(acme, minimal("settings")); }), "workspace name \"settings\" is reserved");
  EXPECT_EQ(store.settings(acme).max_workspaces, 2u);

  EXPECT_FALSE(store.get(acme, "nope").has_value());
  EXPECT_EQ(refusal([&] { store.get(acme, "Bad"); }),
            "workspace name \"Bad\": [a-z0-9-], starting with a letter, at most 30 characters");
  write(d / "dev.token.age", "x");
  store.remove(acme, "dev");
  EXPECT_FALSE(fs::exists(d / "dev.json"));
  EXPECT_FALSE(fs::exists(d / "dev.token.age"));
  store.remove(acme, "dev");  // gone already: no error
}

TEST(WorkspaceStore, OrgsWithAWorkspacesDirectory) {
  kyv_test::TempDir dir;
  ws::Store store(dir.path());
  EXPECT_TRUE(store.orgs().empty());
  fs::create_directories(dir.path() / "workspaces");
  fs::create_directories(dir.path() / "orgs/acme/workspaces");
  fs::create_directories(dir.path() / "orgs/default/workspaces");
  fs::create_directories(dir.path() / "orgs/Not_An_Org!/workspaces");
  fs::create_directories(dir.path() / "orgs/empty");
  auto orgs = store.orgs();
  ASSERT_EQ(orgs.size(), 2u);
  EXPECT_EQ(orgs[0].str(), "acme");
  EXPECT_EQ(orgs[1].str(), "default");
}

TEST(WorkspaceSettings, ValidateStoreAndRead) {
  kyv_test::TempDir dir;
  ws::Store store(dir.path());
  const auto org = OrgId::default_org();
  struct Case {
    std::function<void(ws::Settings&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](ws::Settings& s) { s.max_workspaces = 0; }, "max_workspaces: 1 to 100"},
      {[](ws::Settings& s) { s.max_workspaces = 101; }, "max_workspaces: 1 to 100"},
      {[](ws::Settings& s) { s.max_workspaces = 100; }, ""},
      // The first refusal in order wins.
      {[](ws::Settings& s) {
         s.max_workspaces = 0;
         s.sandbox_expiry = "31d";
       },
       "max_workspaces: 1 to 100"},
      {[](ws::Settings& s) {
         s.sandbox_expiry = "31d";
         s.secret_refresh = "1s";
       },
       "expiry \"31d\": between a second and 30 days"},
      {[](ws::Settings& s) { s.sandbox_idle = "59s"; }, "idle timeout \"59s\": between a minute and 30 days, or none"},
      {[](ws::Settings& s) { s.secret_refresh = "9s"; }, "secret_refresh \"9s\": at least 10s"},
  };
  for (const auto& c : cases) {
    ws::Settings s;
    c.change(s);
    EXPECT_EQ(refusal([&] { s.validate(); }), c.error);
  }
  ws::Settings s;
  s.home_kind = "host";
  store.put_settings(org, s);
  EXPECT_EQ(read(dir.path() / "workspaces/settings.json"),
            "{\n  \"max_workspaces\": 1,\n  \"sandbox_expiry\": \"24h\",\n  \"sandbox_idle\": \"2h\",\n"
            "  \"secret_refresh\": \"1h\",\n  \"home_kind\": \"host\"\n}");
  s.secret_refresh = "5s";
  EXPECT_EQ(refusal([&] { store.put_settings(org, s); }), "secret_refresh \"5s\": at least 10s");
  EXPECT_EQ(store.settings(org).secret_refresh, "1h");
  write(dir.path() / "workspaces/settings.json", R"({"max_workspaces": 1, "max_workspaces": 2})");
  EXPECT_NE(refusal([&] { store.settings(org); }).find("workspace settings of default: duplicate field `max_workspaces`"),
            std::string::npos);
}

TEST(WorkspaceSettings, SecretRefresh) {
  for (const char* ok : {"10s", "365d", " 1h "}) EXPECT_EQ(refusal([&] { ws::secret_refresh(ok); }), "") << ok;
  EXPECT_EQ(refusal([] { ws::secret_refresh("9s"); }), "secret_refresh \"9s\": at least 10s");
  EXPECT_EQ(refusal([] { ws::secret_refresh("9500ms"); }), "secret_refresh \"9500ms\": at least 10s");
  EXPECT_EQ(refusal([] { ws::secret_refresh(" 5s "); }), "secret_refresh \" 5s \": at least 10s");
}

TEST(WorkspaceSettings, ReapReason) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    Labels labels;
    std::uint64_t now, last;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {{{"kyv.expires_at", "1000"}}, 1000, 0, "expired 0s ago"},
      {{{"kyv.expires_at", "+100"}}, 190, 190, "expired 1m 30s ago"},
      {{{"kyv.expires_at", "+"}, {"kyv.idle_timeout", "60"}}, 100, 40, "idle for 1m"},
      {{{"kyv.expires_at", "12a"}, {"kyv.idle_timeout", "60"}}, 100, 41, std::nullopt},
      {{{"kyv.idle_timeout", "0"}}, 1'000'000, 0, std::nullopt},
      {{{"kyv.idle_timeout", "60"}}, 10, 50, std::nullopt},  // activity after now: idle 0
      {{{"kyv.stack", "x"}, {"kyv.expires_at", "1"}}, 100, 0, std::nullopt},
      {{{"kyv.workspace", "w"}, {"kyv.expires_at", "1"}}, 100, 0, std::nullopt},
      {{}, 100, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws::reap_reason(c.labels, c.now, c.last), c.reason) << c.now;
  }
}

TEST(WorkspaceProfile, QuotesEveryValue) {
  auto w = minimal("dev");
  w.env = {{"B", "plain"}, {"A", "it's"}, {"E", ""}};
  const std::string with_url = ws::profile("http://10.1.0.1:8481", OrgId::parse("acme"), w);
  EXPECT_EQ(with_url,
            "# Written by kyv for this workspace (docs/concepts/workspaces.md); rewritten on every start.\n"
            "export A='it'\\''s'\n"
            "export B='plain'\n"
            "export E=''\n"
            "export KYV_URL='http://10.1.0.1:8481'\n"
            "export KYV_ORG='acme'\n"
            "export KYV_WORKSPACE='dev'\n"
            "if [ -r /run/kyv/token ]; then KYV_TOKEN=$(cat /run/kyv/token); export KYV_TOKEN; fi\n");
  EXPECT_EQ(ws::profile(std::nullopt, OrgId::parse("acme"), w).find("KYV_URL"), std::string::npos);
}

}  // namespace

namespace {

TEST(WorkspaceSetup, Transitions) {
  using K = ws::SetupEvent::Kind;
  using S = ws::SetupStatus;
  auto at = [](S s, std::uint32_t runs) { return ws::SetupState{s, 5, runs, std::nullopt, std::nullopt}; };
  struct Case {
    std::optional<ws::SetupState> current;
    ws::SetupEvent event;
    std::optional<S> status;  // none: not set up
    std::uint32_t runs = 0;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, {K::Built}, S::Pending, 0, ""},
      {std::nullopt, {K::Requested}, S::Pending, 0, ""},
      {std::nullopt, {K::DaemonStarted}, std::nullopt, 0, ""},
      {std::nullopt, {K::Started}, std::nullopt, 0, "setup: Started while it is not set up"},
      {at(S::Pending, 2), {K::Started}, S::Running, 3, ""},
      {at(S::Pending, 2), {K::Finished, 0}, std::nullopt, 0, "setup: Finished(0) while it is pending"},
      {at(S::Running, 1), {K::Finished, 0}, S::Succeeded, 1, ""},
      {at(S::Running, 1), {K::Finished, 3}, S::Failed, 1, ""},
      {at(S::Running, 1), {K::Error, 0, "no \"sh\""}, S::Failed, 1, ""},
      {at(S::Running, 1), {K::Requested}, std::nullopt, 0, "the setup script is running; wait for it to end"},
      {at(S::Running, 1), {K::Built}, S::Pending, 1, ""},
      {at(S::Running, 1), {K::DaemonStarted}, S::Failed, 1, ""},
      {at(S::Failed, 4), {K::Requested}, S::Pending, 4, ""},
      {at(S::Succeeded, 4), {K::Error, 0, "x"}, std::nullopt, 0, "setup: Error(\"x\") while it is succeeded"},
  };
  for (const auto& c : cases) {
    const std::string err = refusal([&] {
      auto next = ws::setup_next(true, c.current, c.event, 9);
      ASSERT_EQ(next.has_value(), c.status.has_value()) << c.event.debug();
      if (!next) return;
      EXPECT_EQ(next->status, *c.status) << c.event.debug();
      EXPECT_EQ(next->runs, c.runs) << c.event.debug();
      EXPECT_EQ(next->at, 9u);
    });
    EXPECT_EQ(err, c.error) << c.event.debug();
  }
  // Unchanged keeps its time; a finished run keeps its code.
  EXPECT_EQ(ws::setup_next(true, at(S::Succeeded, 1), {K::DaemonStarted}, 9)->at, 5u);
  EXPECT_EQ(ws::setup_next(true, at(S::Running, 1), {K::Finished, 3}, 9)->exit_code, 3);
  EXPECT_EQ(ws::setup_next(true, at(S::Running, 1), {K::DaemonStarted}, 9)->message,
            "interrupted: the daemon restarted while it ran");
  // Without a script the state goes, and a request is refused.
  EXPECT_FALSE(ws::setup_next(false, at(S::Running, 1), {K::Built}, 9));
  EXPECT_EQ(refusal([&] { ws::setup_next(false, std::nullopt, {K::Requested}, 9); }),
            "the workspace has no setup script (set one with workspace_update)");
}

}  // namespace
