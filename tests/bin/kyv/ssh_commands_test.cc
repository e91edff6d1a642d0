// The SSH commands in process: targets, the daemon arguments, the host
// account picker, `kyv key`'s input and cells, and `kyv ssh-config` over
// stand-in tool answers, read back by OpenSSH itself.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv/cli.h"
#include "kyv/key.h"
#include "kyv/remote.h"
#include "kyv/ssh_config.h"
#include "kyv_core/error.h"
#include "kyv_server/auth/config.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/server/ssh/request.h"
#include "support/paths.h"

namespace kyv::ssh {
namespace {

using kyv_core::error::Error;
using nlohmann::json;
namespace fs = std::filesystem;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

Getenv env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SshTarget, OrgAndInstance) {
  struct Case {
    const char* text;
    std::optional<std::string> default_org;
    const char* org;       // "" when refused
    const char* instance;  // or the error
  };
  const std::string i64(64, 'a');
  const std::string i65(65, 'a');
  const Case cases[] = {
      {"web", std::nullopt, "default", "web"},
      {"web", "acme", "acme", "web"},
      {"acme/web", "other", "acme", "web"},
      {"acme/", std::nullopt, "", "\"acme/\": want ORG/INSTANCE (lower-case letters, digits, dashes)"},
      {"acme/web/x", std::nullopt, "", "\"acme/web/x\": want ORG/INSTANCE (lower-case letters, digits, dashes)"},
      {"Web", std::nullopt, "", "\"Web\": want ORG/INSTANCE (lower-case letters, digits, dashes)"},
      {"a\"b\n", std::nullopt, "", "\"a\\\"b\\n\": want ORG/INSTANCE (lower-case letters, digits, dashes)"},
      {"-1-", std::nullopt, "default", "-1-"},
  };
  for (const auto& c : cases) {
    if (*c.org) {
      auto [org, instance] = target(c.text, c.default_org);
      EXPECT_EQ(org.str(), c.org) << c.text;
      EXPECT_EQ(instance, c.instance) << c.text;
    } else {
      EXPECT_EQ(error_of([&] { target(c.text, c.default_org); }), c.instance) << c.text;
    }
  }
  EXPECT_EQ(target(i64, std::nullopt).second, i64);
  EXPECT_NE(error_of([&] { target(i65, std::nullopt); }), "");
  // The org's own refusal, unchanged.
  std::string org_error = error_of([] { kyv_core::org::OrgId::parse(""); });
  EXPECT_NE(org_error, "");
  EXPECT_EQ(error_of([] { target("/web", std::nullopt); }), org_error);
  EXPECT_NE(error_of([] { target("web", std::string("Not An Org")); }), "");
}

TEST(SshTarget, RequestQueryEncodesTheEmail) {
  kyv_server::server::ssh::SshRequest r{"web", std::string("a+b@x.example"), std::nullopt};
  EXPECT_EQ(r.query(), "instance=web&as=a%2Bb@x.example");
  r.as.reset();
  EXPECT_EQ(r.query(), "instance=web");
}

TEST(RemoteArgsResolve, SocketUrlAndToken) {
  kyv_test::TempDir dir;
  auto file = dir.path() / "token";
  std::ofstream(file) << "  tok-1\n";
  auto bad = dir.path() / "bad";
  std::ofstream(bad) << "tok\x01x\n";
  auto socket = [](const Remote& r) { return std::holds_alternative<Remote::Socket>(r.form); };
  const auto tok = env_of({{"KYV_TOKEN", " env-tok "}});
  // No URL: the socket, whatever the token options say.
  EXPECT_TRUE(socket(RemoteArgs{}.remote(tok)));
  EXPECT_TRUE(socket(RemoteArgs{std::nullopt, (dir.path() / "missing").string()}.remote(tok)));
  EXPECT_TRUE(socket(RemoteArgs{"   ", std::nullopt}.remote(env_of({}))));
  // Another scheme is refused before any token is looked for.
  std::string scheme = error_of([] { RemoteArgs{"ftp://kyv.example", std::nullopt}.remote(env_of({})); });
  EXPECT_NE(scheme, "");
  EXPECT_EQ(scheme.find("API token"), std::string::npos) << scheme;
  EXPECT_EQ(error_of([] { RemoteArgs{"https://kyv.example", std::nullopt}.remote(env_of({})); }),
            "a URL needs an API token: set KYV_TOKEN or pass --token-file");
  EXPECT_EQ(error_of([] { RemoteArgs{"https://kyv.example", std::nullopt}.remote(env_of({{"KYV_TOKEN", "  "}})); }),
            "a URL needs an API token: set KYV_TOKEN or pass --token-file");
  std::string missing = (dir.path() / "missing").string();
  EXPECT_EQ(error_of([&] { RemoteArgs{"https://kyv.example", missing}.remote(tok); })
                .rfind("--token-file " + missing + ": No such file", 0),
            0u);
  auto from_file = RemoteArgs{"https://kyv.example", file.string()}.remote(tok);
  EXPECT_EQ(std::get<Remote::Url>(from_file.form).token, "tok-1");
  auto from_env = RemoteArgs{"https://kyv.example", std::nullopt}.remote(tok);
  EXPECT_EQ(std::get<Remote::Url>(from_env.form).token, "env-tok");
  // A token that would become more than one header line never leaves.
  auto with_lf = RemoteArgs{"http://127.0.0.1:1", std::nullopt}.remote(env_of({{"KYV_TOKEN", "a\nX-Evil: 1"}}));
  EXPECT_NE(error_of([&] { with_lf.call_tool("default", "t", json::object()); }), "");
  auto with_ctl = RemoteArgs{"http://127.0.0.1:1", bad.string()}.remote(env_of({}));
  EXPECT_NE(error_of([&] { with_ctl.call_tool("default", "t", json::object()); }), "");
  // or_env fills only an absent URL, and only with a non-blank one.
  RemoteArgs given{"https://a", std::nullopt};
  EXPECT_EQ(given.or_env(env_of({{"KYV_URL", "https://b"}})).url, "https://a");
  EXPECT_FALSE(RemoteArgs{}.or_env(env_of({{"KYV_URL", "  "}})).url);
}

class HostStore : public ::testing::Test {
 protected:
  std::unique_ptr<kyv_server::auth::AuthStore> store() {
    return kyv_server::auth::AuthStore::open_with(dir_.path() / "kyv.db", kyv_server::auth::AuthConfig{});
  }
  auth::AuthDb db() const { return auth::AuthDb{dir_.path(), {}}; }
  kyv_test::TempDir dir_;
};

TEST_F(HostStore, HostUserPicksTheOnlyActiveAdmin) {
  auto s = store();
  EXPECT_EQ(error_of([&] { host_user(*s, std::nullopt); }), "0 platform admins: say whose keys with --user EMAIL");
  auto a = s->create_user("a@example.com", "a", std::nullopt, true);
  auto b = s->create_user("b@example.com", "b", std::nullopt, true);
  s->create_user("c@example.com", "c", std::nullopt, false);
  EXPECT_EQ(error_of([&] { host_user(*s, std::nullopt); }), "2 platform admins: say whose keys with --user EMAIL");
  s->change_user(b.id, std::nullopt, true);
  EXPECT_EQ(host_user(*s, std::nullopt).email, "a@example.com");
  EXPECT_EQ(host_user(*s, std::string("c@example.com")).email, "c@example.com");
  EXPECT_EQ(error_of([&] { host_user(*s, std::string("nobody@example.com")); }),
            "user nobody@example.com not found");
  (void)a;
}

TEST(KnownHostsPath, DefaultAndAbsolute) {
  EXPECT_EQ(default_known_hosts(env_of({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})), "/x/kyv/known_hosts");
  EXPECT_EQ(default_known_hosts(env_of({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})), "/h/.config/kyv/known_hosts");
  EXPECT_EQ(default_known_hosts(env_of({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})), "/h/.config/kyv/known_hosts");
  EXPECT_EQ(default_known_hosts(env_of({})), "./kyv/known_hosts");
  EXPECT_EQ(absolute("/a/../b"), "/a/../b");
  EXPECT_EQ(absolute("x"), (fs::current_path() / "x").string());
  EXPECT_EQ(absolute(""), "");
}

TEST(KeyInput, OneKeyLine) {
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl me@host";
  EXPECT_EQ(key_line("# my key\n\n  " + key + "  \n"), key);
  EXPECT_EQ(key_line(key), key);
  EXPECT_EQ(error_of([] { key_line("# only\n#comments\n\n"); }), "no key in the input");
  EXPECT_EQ(error_of([] { key_line(""); }), "no key in the input");
  EXPECT_EQ(error_of([&] { key_line(key + "\n" + key + "\n"); }), "one key at a time");
}

TEST(KeyInput, ReadsAtMost64KiB) {
  kyv_test::TempDir dir;
  auto big = dir.path() / "big.pub";
  std::ofstream(big) << std::string(kMaxKeyInput + 1, 'a');
  KeyCmd c;
  c.kind = KeyCmd::Kind::Add;
  c.file = big.string();
  c.remote.url = "https://kyv.example";
  auto no_http = [](std::string_view, std::string_view, const std::optional<json>&) -> kyv_server::server::ssh::Answer {
    ADD_FAILURE() << "no request for a refused input";
    return {};
  };
  EXPECT_EQ(error_of([&] { key(c, env_of({{"KYV_TOKEN", "t"}}), no_http); }),
            big.string() + ": larger than 64 KiB, not an SSH public key");
  c.file = "/dev/zero";
  EXPECT_EQ(error_of([&] { key(c, env_of({{"KYV_TOKEN", "t"}}), no_http); }),
            "/dev/zero: larger than 64 KiB, not an SSH public key");
  c.file = (dir.path() / "none.pub").string();
  EXPECT_EQ(error_of([&] { key(c, env_of({{"KYV_TOKEN", "t"}}), no_http); }).rfind(c.file + ": No such file", 0), 0u);
}

TEST(KeyCells, LastUsed) {
  struct Case {
    json v;
    const char* cell;
  };
  const Case cases[] = {
      {nullptr, "never"},
      {json(), "never"},
      {1.5, "never"},
      {"1700000000", "never"},
      {0, "1970-01-01"},
      {1700000000, "2023-11-14"},
      {-1, "1969-12-31"},
      {253402300799LL, "9999-12-31"},
      {253402300800LL, ""},
      {-377705116800LL, "-9999-01-01"},
      {-377705116801LL, ""},
      {json(INT64_MAX), ""},
      {json(UINT64_MAX), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(last_used_cell(c.v), c.cell) << c.v.dump();
  EXPECT_EQ(keys_text(json::array()), "ID  NAME  TYPE  FINGERPRINT  LAST USED\n");
  EXPECT_EQ(keys_text(json::array({{{"id", 3}, {"name", "laptop"}, {"algorithm", "ssh-ed25519"},
                                     {"fingerprint", "SHA256:x"}, {"last_used", nullptr}}})),
            "ID  NAME    TYPE         FINGERPRINT  LAST USED\n3   laptop  ssh-ed25519  SHA256:x     never\n");
}

// A key pair made by ssh-keygen, in a scratch directory.
std::string keygen(const fs::path& dir, const std::string& name) {
  auto r = kyv_test::run_command("ssh-keygen -q -t ed25519 -N '' -C " + name + " -f " + (dir / name).string() +
                                 " </dev/null >/dev/null 2>&1");
  EXPECT_EQ(r.status, 0);
  return slurp(dir / (name + ".pub"));
}

TEST_F(HostStore, KeyOnTheHostAddsListsAndRemovesWithAudit) {
  auto s = store();
  auto admin = s->create_user("admin@example.com", "admin", std::nullopt, true);
  auto other = s->create_user("other@example.com", "other", std::nullopt, false);
  auto pub = dir_.path() / "k.pub";
  std::ofstream(pub) << "# laptop\n\n" << keygen(dir_.path(), "k");
  KeyCmd add;
  add.kind = KeyCmd::Kind::Add;
  add.file = pub.string();
  add.db = db();
  testing::internal::CaptureStdout();
  EXPECT_EQ(key(add, env_of({})), 0);
  std::string out = testing::internal::GetCapturedStdout();
  auto keys = s->list_ssh_keys(admin.id);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(out, "added SSH key " + std::to_string(keys[0].id) + " (k) " + keys[0].fingerprint + "\n");
  // Again: the store's refusal.
  EXPECT_NE(error_of([&] { key(add, env_of({})); }).find("already on this account"), std::string::npos);
  // Another account's key, by --user.
  std::ofstream(pub, std::ios::trunc) << keygen(dir_.path(), "o");
  add.user = "other@example.com";
  add.name = "work";
  testing::internal::CaptureStdout();
  EXPECT_EQ(key(add, env_of({})), 0);
  testing::internal::GetCapturedStdout();
  auto theirs = s->list_ssh_keys(other.id);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].name, "work");

  KeyCmd ls;
  ls.kind = KeyCmd::Kind::Ls;
  ls.db = db();
  ls.json = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(key(ls, env_of({})), 0);
  auto listed = json::parse(testing::internal::GetCapturedStdout());
  ASSERT_EQ(listed["ssh_keys"].size(), 1u);
  EXPECT_EQ(listed["ssh_keys"][0]["id"], keys[0].id);

  // One id of another account fails alone; the admin's own is removed.
  KeyCmd rm;
  rm.kind = KeyCmd::Kind::Rm;
  rm.db = db();
  rm.ids = {theirs[0].id, keys[0].id};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(key(rm, env_of({})), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "removed SSH key " + std::to_string(keys[0].id) + "\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kyv: admin@example.com has no SSH key " + std::to_string(theirs[0].id) + "\n");
  EXPECT_TRUE(s->list_ssh_keys(admin.id).empty());
  EXPECT_EQ(s->list_ssh_keys(other.id).size(), 1u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(key(ls, env_of({})), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\n  \"ssh_keys\": []\n}\n");

  auto rows = kyv_test::run_command("sqlite3 " + (dir_.path() / "audit.db").string() +
                                    " \"SELECT action || ' ' || target FROM audit ORDER BY id\"");
  EXPECT_EQ(rows.out, "auth.ssh_key_add " + keys[0].fingerprint + "\nauth.ssh_key_add " + theirs[0].fingerprint +
                          "\nauth.ssh_key_remove " + std::to_string(keys[0].id) + "\n");
}

TEST(KeyThroughTheDaemon, RequestsAndRefusals) {
  kyv_test::TempDir dir;
  auto pub = dir.path() / "k.pub";
  std::ofstream(pub) << keygen(dir.path(), "k");
  std::vector<std::string> seen;
  std::map<std::string, kyv_server::server::ssh::Answer> answers;
  auto http = [&](std::string_view method, std::string_view path, const std::optional<json>& body) {
    seen.push_back(std::string(method) + " " + std::string(path) + (body ? " " + body->dump() : ""));
    return answers.at(std::string(method) + " " + std::string(path));
  };
  auto env = env_of({{"KYV_TOKEN", "t"}});
  KeyCmd add;
  add.kind = KeyCmd::Kind::Add;
  add.file = pub.string();
  add.remote.url = "https://kyv.example";
  add.user = "ignored@example.com";
  answers["POST /api/v1/auth/ssh-keys"] = kyv_server::server::ssh::Answer{
      201, {{"ssh_key", {{"id", 9}, {"name", "k"}, {"fingerprint", "SHA256:f"}}}}, true};
  testing::internal::CaptureStdout();
  EXPECT_EQ(key(add, env, http), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "added SSH key 9 (k) SHA256:f\n");
  std::string line = slurp(pub);
  while (line.ends_with('\n')) line.pop_back();
  const std::string posted = "POST /api/v1/auth/ssh-keys " + json{{"public_key", line}}.dump();
  EXPECT_EQ(seen.back(), posted);
  answers["POST /api/v1/auth/ssh-keys"] = {403, {{"message", "no"}}, true};
  EXPECT_NE(error_of([&] { key(add, env, http); }), "");

  KeyCmd rm;
  rm.kind = KeyCmd::Kind::Rm;
  rm.remote.url = "https://kyv.example";
  rm.ids = {3, 4};
  // What the accounts route answers for a key that is not the caller's.
  answers["DELETE /api/v1/auth/ssh-keys/3"] = {404, {{"error", "not_found"}, {"message", "SSH key 3 not found"}}, true};
  answers["DELETE /api/v1/auth/ssh-keys/4"] = {204, nullptr, false};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(key(rm, env, http), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "removed SSH key 4\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "kyv: SSH key 3 not found\n");  // the key named once

  KeyCmd ls;
  ls.kind = KeyCmd::Kind::Ls;
  ls.remote.url = "https://kyv.example";
  answers["GET /api/v1/auth/ssh-keys"] = {200, {{"other", 1}}, true};
  testing::internal::CaptureStdout();
  EXPECT_EQ(key(ls, env, http), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ID  NAME  TYPE  FINGERPRINT  LAST USED\n");
  EXPECT_EQ(http_ok(201, {{"a", 1}}), (json{{"a", 1}}));
  EXPECT_NE(error_of([] { http_ok(200, json::object()); }), "");
}

// `kyv ssh-config` over stand-in answers of the daemon's tools.
class SshConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    host_key_ = keygen(dir_.path(), "host");
    while (host_key_.ends_with('\n')) host_key_.pop_back();
  }
  ToolCall tools() {
    return [this](const std::string& org, const std::string& tool, json args) {
      calls_.push_back(org + " " + tool + " " + args.dump());
      if (tool == "sandbox_list") return sandboxes_;
      return host_keys_[args.value("name", "")];
    };
  }
  ConfigArgs args() {
    ConfigArgs a;
    a.known_hosts = (dir_.path() / "known_hosts").string();
    a.kyv = "/opt/kyv/bin/kyv";
    a.db = auth::AuthDb{dir_.path() / "state", {}};
    return a;
  }
  struct Run {
    int status = -1;
    std::string out, err, error;
  };
  Run run(const ConfigArgs& a, const std::optional<std::string>& org = std::nullopt,
          const Getenv& env = env_of({{"HOME", "/nonexistent"}})) {
    Run r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.error = error_of([&] { r.status = config(org, a, env, tools()); });
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }
  // How ssh reads the block of an alias in the file.
  std::string ssh_g(const fs::path& cfg, const std::string& alias, const std::string& key) {
    auto r = kyv_test::run_command("ssh -G -F " + cfg.string() + " " + alias + " 2>&1 | grep -i '^" + key + " '");
    return r.out;
  }

  kyv_test::TempDir dir_;
  std::string host_key_;
  json sandboxes_ = json::object();
  std::map<std::string, json> host_keys_;
  std::vector<std::string> calls_;
};

TEST_F(SshConfig, NoRunningInstanceAndBadTargets) {
  sandboxes_ = {{"sandboxes", {{{"name", "stopped"}, {"status", "Stopped"}}, {{"name", 5}, {"status", "Running"}}}}};
  auto none = run(args());
  EXPECT_EQ(none.error, "no running instances in org default; name one: kyv ssh-config ORG/INSTANCE");
  calls_.clear();
  auto a = args();
  a.targets = {"acme/web", "acme/Bad"};
  auto bad = run(a);
  EXPECT_EQ(bad.error, "\"acme/Bad\": want ORG/INSTANCE (lower-case letters, digits, dashes)");
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "known_hosts"));
}

TEST_F(SshConfig, FirstRunTrustsThenPins) {
  sandboxes_ = {{"sandboxes", {{{"name", "web"}, {"status", "Running"}}, {{"name", "old"}, {"status", "Stopped"}}}}};
  host_keys_["web"] = {{"keys", json::array()}, {"user", "app"}};
  auto a = args();
  a.output = (dir_.path() / "cfg").string();
  {
    std::ofstream(dir_.path() / "known_hosts") << "other.host ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n";
  }
  auto first = run(a, std::string("acme"));
  ASSERT_EQ(first.error, "") << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_NE(first.err.find("kyv: acme/web has no SSH host keys yet: its first connection makes them and is trusted "
                           "(StrictHostKeyChecking accept-new); run kyv ssh-config again after it to pin them\n"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("wrote " + *a.output + "; add `Include " + *a.output + "` near the top of ~/.ssh/config\n"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("then: ssh web.acme.kyv    or: "), std::string::npos) << first.err;
  EXPECT_EQ(calls_, (std::vector<std::string>{"acme sandbox_list {}", "acme ssh_host_keys {\"name\":\"web\"}"}));
  fs::path cfg = *a.output;
  EXPECT_EQ(ssh_g(cfg, "web.acme.kyv", "stricthostkeychecking"), "stricthostkeychecking accept-new\n");
  EXPECT_EQ(ssh_g(cfg, "web.acme.kyv", "user"), "user app\n");
  EXPECT_NE(ssh_g(cfg, "web.acme.kyv", "proxycommand").find("/opt/kyv/bin/kyv ssh-proxy acme/web"), std::string::npos);
  // No daemon URL and no store: no --as, no reminder.
  EXPECT_EQ(slurp(cfg).find("--as"), std::string::npos);
  EXPECT_EQ(first.err.find("KYV_TOKEN"), std::string::npos);

  // The instance has keys now: one malformed, one good.
  host_keys_["web"] = {{"keys", {{{"key", "ssh-ed25519 !!!"}}, {{"key", host_key_}}, {{"nokey", 1}}, "x"}}};
  a.user = "dev";
  auto second = run(a, std::string("acme"));
  ASSERT_EQ(second.error, "") << second.err;
  EXPECT_EQ(second.err.find("no SSH host keys"), std::string::npos) << second.err;
  EXPECT_EQ(ssh_g(cfg, "web.acme.kyv", "stricthostkeychecking"), "stricthostkeychecking true\n");
  EXPECT_EQ(ssh_g(cfg, "web.acme.kyv", "user"), "user dev\n");
  auto found = kyv_test::run_command("ssh-keygen -F web.acme.kyv -f " + (dir_.path() / "known_hosts").string());
  EXPECT_EQ(found.status, 0) << found.out;
  std::string kh = slurp(dir_.path() / "known_hosts");
  EXPECT_NE(kh.find("other.host ssh-ed25519"), std::string::npos) << kh;
  EXPECT_EQ(kh.find("!!!"), std::string::npos) << kh;
  // No temporary file is left beside the written one.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find("kyv-tmp"), std::string::npos) << e.path();
  }
}

TEST_F(SshConfig, DaemonUrlTokenFileAndTheDefaultAs) {
  host_keys_["web"] = {{"keys", {{{"key", host_key_}}}}};
  auto a = args();
  a.targets = {"acme/web"};
  a.remote.url = "https://kyv.example";
  auto reminded = run(a, std::nullopt, env_of({{"KYV_TOKEN", "t"}}));
  ASSERT_EQ(reminded.error, "");
  EXPECT_NE(reminded.err.find("kyv: ProxyCommand reads the token from KYV_TOKEN; it must be set where ssh runs (or "
                              "pass --token-file)\n"),
            std::string::npos)
      << reminded.err;
  EXPECT_NE(reminded.out.find("--url https://kyv.example"), std::string::npos) << reminded.out;
  EXPECT_EQ(reminded.out.find("--token-file"), std::string::npos);
  EXPECT_NE(reminded.out.find("User root"), std::string::npos) << reminded.out;
  std::ofstream(dir_.path() / "tok") << "t\n";
  a.remote.token_file = (dir_.path() / "tok").string();
  auto with_file = run(a);
  ASSERT_EQ(with_file.error, "");
  EXPECT_EQ(with_file.err.find("KYV_TOKEN"), std::string::npos) << with_file.err;
  EXPECT_NE(with_file.out.find("--token-file " + (dir_.path() / "tok").string()), std::string::npos);

  // Over the socket, the store's only active admin is whose keys get in.
  auto s = kyv_server::auth::AuthStore::open_with(dir_.path() / "state" / "kyv.db", kyv_server::auth::AuthConfig{});
  s->create_user("ops+1@example.com", "ops", std::nullopt, true);
  auto b = args();
  b.targets = {"acme/web"};
  auto one = run(b);
  EXPECT_NE(one.out.find("--as ops+1@example.com"), std::string::npos) << one.out;
  s->create_user("two@example.com", "two", std::nullopt, true);
  auto two = run(b);
  EXPECT_EQ(two.out.find("--as"), std::string::npos) << two.out;
  b.keys_of = "chosen@example.com";
  EXPECT_NE(run(b).out.find("--as chosen@example.com"), std::string::npos);
}

TEST_F(SshConfig, OutputFailureKeepsTheOldFile) {
  host_keys_["web"] = {{"keys", {{{"key", host_key_}}}}};
  auto a = args();
  a.targets = {"acme/web"};
  fs::create_directories(dir_.path() / "ro");
  a.output = (dir_.path() / "ro" / "cfg").string();
  std::ofstream(*a.output) << "old\n";
  ::chmod((dir_.path() / "ro").c_str(), 0500);
  auto r = run(a);
  ::chmod((dir_.path() / "ro").c_str(), 0700);
  if (::geteuid() != 0) {
    EXPECT_EQ(r.error.rfind(*a.output + ": ", 0), 0u) << r.error;
    EXPECT_EQ(slurp(*a.output), "old\n");
  }
}

TEST(SshGrammar, KeyAndSshCommands) {
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  struct Case {
    std::vector<std::string> argv;
    bool ok;
  };
  const Case cases[] = {
      {{"kyv", "key", "add", "k.pub", "--name", "laptop", "--user", "a@b.c"}, true},
      {{"kyv", "key", "add"}, false},
      {{"kyv", "key", "list", "--json"}, true},
      {{"kyv", "key", "remove", "3", "4"}, true},
      {{"kyv", "key", "rm", "3", "x"}, false},
      {{"kyv", "key", "rm", "9223372036854775808"}, false},
      {{"kyv", "key", "rm"}, false},
      {{"kyv", "key"}, false},
      {{"kyv", "ssh-config"}, true},
      {{"kyv", "ssh-config", "acme/web", "a/b", "-o", "cfg", "--url", "https://k", "--token-file", "t"}, true},
      {{"kyv", "ssh-proxy", "acme/web", "--as", "a@b.c", "--url", "https://k"}, true},
      {{"kyv", "ssh-proxy", "a", "b"}, false},
  };
  for (const auto& c : cases) {
    bool ok = true;
    try {
      args::parse(Cli::command(), c.argv, none);
    } catch (const args::ParseError& e) {
      ok = false;
      EXPECT_EQ(e.exit_code(), 2);
    }
    EXPECT_EQ(ok, c.ok) << c.argv.back();
  }
  auto env = [](const std::string& n) -> std::optional<std::string> {
    if (n == "KYV_URL") return "https://from-env";
    return std::nullopt;
  };
  auto m = args::parse(Cli::command(), {"kyv", "key", "rm", "3", "4"}, env);
  auto cmd = KeyCmd::read(*m.sub_matches()->sub_name(), *m.sub_matches()->sub_matches());
  EXPECT_EQ(cmd.ids, (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(cmd.remote.url, "https://from-env");
}

}  // namespace
}  // namespace kyv::ssh
