// kyv instance and kyv cp as a user runs them: the real binary against
// kyv serve on the simulator with a deployed stack and a sandbox, over the
// daemon's socket and over KYV_URL with a token.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_daemon/serve_support.h"
#include "kyv_server/auth/store.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_test::KyvRun;
using nlohmann::json;

// The image name must be one that SetUp adds to the simulator.
const char* const kShop =
    "services:\n"
    "  web:\n"
    "    image: base\n"
    "    command: [\"sleep\", \"infinity\"]\n";

// Each test gets its own simulator, daemon, state directory and working directory, so audit counts
// and lists start without rows from another test. Commands reach the daemon in one of two ways:
// env() selects its socket, url_env() its port with the member's token.
class InstanceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_image({"base"});
    sim_.add_image({"debian/12"});
    {
      // The account is written straight into the daemon's database before the daemon starts, and
      // the enclosing block lets go of the store first. The user is a plain member; the key test
      // relies on there being no platform admin.
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      auto org = kyv_core::org::OrgId::default_org();
      store->ensure_org(org);
      auto member = store->create_user("member@example.com", "member", std::nullopt, false);
      store->set_member(org, member.id, kyv_server::auth::Role::Member);
      // Just the secret is kept, to be passed later in KYV_TOKEN or in a token file.
      token_ = store->create_api_token_scoped(member.id, org, "m", std::nullopt, {}).secret;
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no command runs against a
    // daemon that did not start.
    ASSERT_TRUE(serve_.start()) << serve_.err();
  }

  // The three variables are removed so that settings in the developer's shell cannot send the
  // commands to another daemon or org.
  std::string env() const {
    return "env -u KYV_ORG -u KYV_URL -u KYV_TOKEN INCUS_SOCKET=" + shell_quote(sim_.socket().string()) +
           " KYV_SERVE_SOCKET=" + shell_quote(serve_.socket().string());
  }
  // The socket path names a file that does not exist, so a command that succeeds with this
  // environment must have gone through the URL.
  std::string url_env() const {
    return "env -u KYV_ORG KYV_SERVE_SOCKET=" + shell_quote((dir_.path() / "none.sock").string()) +
           fmt::format(" KYV_URL=http://127.0.0.1:{} KYV_TOKEN={}", serve_.port(), token_);
  }
  // Commands start in the temporary directory, which lets tests use relative paths such as ./tool.
  // Standard input is /dev/null so that nothing waits for a terminal; a command that needs input
  // has to call run_kyv itself.
  KyvRun kyv(const std::string& args, const std::string& env_text = "") const {
    return kyv_test::run_kyv("cd " + shell_quote(dir_.path().string()) + " && " + (env_text.empty() ? env() : env_text),
                             args + " </dev/null");
  }
  // Sets up state through the daemon's API and not through the commands under test. A status other
  // than 200 is recorded as a failure, but the body is still parsed, so a body that is not JSON
  // throws.
  json tool(const std::string& name, const json& args) const {
    auto c = serve_.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
    EXPECT_EQ(c.status, 200) << name << ": " << c.body;
    return json::parse(c.body)["result"];
  }
  // The rows of `kyv instance ls --json` once every name shows.
  json listed_with(const std::vector<std::string>& names) const {
    // Asks every 200 ms for up to 60 seconds, since a new instance may take a while to show. When
    // time runs out the last rows are put in the failure message and returned, so callers still
    // have to check what they got.
    json rows;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto r = kyv("instance ls --json");
      EXPECT_EQ(r.status, 0) << r.err;
      rows = json::parse(r.out);
      std::size_t found = 0;
      for (const auto& n : names) {
        for (const auto& row : rows) found += row.value("name", "") == n ? 1 : 0;
      }
      // Equality also refuses duplicates: if the single name "box" were on two rows, found would
      // be 2 and the wait would go on.
      if (found == names.size()) return rows;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << rows.dump();
    return rows;
  }
  // Returns the name of the first stack instance, which is not known beforehand. It waits for the
  // sandbox "box", so a test must create that first or the wait lasts its full 60 seconds. An
  // empty result means that no row was of kind stack.
  std::string replica() const {
    for (const auto& row : listed_with({"box"})) {
      if (row.value("kind", "") == "stack") return row.value("name", "");
    }
    return "";
  }
  // The calls of the tool that ended (a change also leaves its "started" row).
  int audit_count(const std::string& action) const {
    // The action goes into the SQL text unquoted by any helper, so pass plain tool names. Output
    // that does not start with a number counts as 0.
    return std::atoi(
        serve_.sql(fmt::format("SELECT count(*) FROM audit WHERE action = '{}' AND outcome != 'started'", action))
            .c_str());
  }

  kyv_test::Sim sim_;
  // Declared after sim_ because it is built from it; members are destroyed in reverse, so the
  // daemon goes before the simulator it talks to.
  Serve serve_{sim_};
  kyv_test::TempDir dir_;
  std::string token_;
};

TEST_F(InstanceCommands, ListDescribeRestartAndExec) {
  // The deploy waits for the stack, so its instance can be looked up as soon as the sandbox is
  // listed as well.
  tool("stack_deploy", {{"name", "shop"}, {"compose", kShop}, {"wait", true}, {"timeout", "2m"}});
  tool("sandbox_create", {{"spec", {{"container_name", "box"}, {"image", "debian/12"}}}});
  json rows = listed_with({"box"});
  std::string web = replica();
  ASSERT_NE(web, "") << rows.dump();
  std::map<std::string, json> by_name;
  for (const auto& r : rows) by_name[r.value("name", "")] = r;
  EXPECT_EQ(by_name["box"]["kind"], "sandbox");

  auto table = kyv("instance ls");
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("NAME ")) << table.out;
  EXPECT_NE(table.out.find("shop/web"), std::string::npos) << table.out;
  auto sandboxes = kyv("instance ls --kind sandbox --json");
  for (const auto& r : json::parse(sandboxes.out)) EXPECT_EQ(r["kind"], "sandbox") << sandboxes.out;
  // Uses the longer spelling of the subcommand and the URL at once, covering the alias and the
  // second transport in one run.
  auto over_url = kyv("instance list --stack shop --json", url_env());
  ASSERT_EQ(over_url.status, 0) << over_url.err;
  for (const auto& r : json::parse(over_url.out)) EXPECT_EQ(r.value("stack", ""), "shop") << over_url.out;

  auto got = kyv("instance get " + web);
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out.starts_with("Name:           " + web + "\n")) << got.out;
  EXPECT_NE(got.out.find("Stack/Service:  shop/web\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("\nHistory:\n"), std::string::npos) << got.out;
  // The same view by its hidden alias (the age moves on between the two).
  auto described = kyv("instance describe " + web).out;
  EXPECT_EQ(described.substr(0, described.find("Age:")), got.out.substr(0, got.out.find("Age:")));
  EXPECT_EQ(json::parse(kyv("instance get box --json").out)["name"], "box");
  auto missing = kyv("instance get nope");
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("kyv: ")) << missing.err;

  // The remote command's exit status becomes that of kyv, and its two output streams stay apart,
  // so the command can be used in scripts like a local one.
  auto status = kyv("instance exec box -- sh -c 'echo out; echo err >&2; exit 3'");
  EXPECT_EQ(status.status, 3) << status.err;
  EXPECT_EQ(status.out, "out\n");
  EXPECT_EQ(status.err, "err\n");
  // The limit of 1 second ends a sleep of 30. The status 124 is the one that timeout(1) uses as
  // well.
  auto timed = kyv("instance exec box --timeout 1s -- sleep 30");
  EXPECT_EQ(timed.status, 124) << timed.err;

  auto restarted = kyv("instance restart box");
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.err, "restarted box\n");
  // A sandbox is restarted in place, but a stack's instance is deleted and its controller makes
  // another. This step comes last because the name in web no longer stands for a running instance
  // afterwards.
  auto replaced = kyv("instance restart --wait " + web);
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_TRUE(replaced.err.starts_with("deleted " + web + "; the controller replaces it\nreplacement "))
      << replaced.err;
}

TEST_F(InstanceCommands, CopyBothWaysKeepingModes) {
  tool("sandbox_create", {{"spec", {{"container_name", "box"}, {"image", "debian/12"}}}});
  auto tool_file = dir_.path() / "tool";
  std::ofstream(tool_file, std::ios::binary) << "#!/bin/sh\necho hi\n";
  // Each pair holds the mode as an octal number for chmod and as the text that stat prints. The
  // first has the setuid bit, which must survive the copy; the second run overwrites the same
  // file, so the mode must also be updated on a file that exists.
  for (auto [mode, text] : {std::pair{04755, "4755"}, std::pair{0644, "644"}}) {
    ASSERT_EQ(::chmod(tool_file.c_str(), static_cast<mode_t>(mode)), 0);
    // The trailing slash makes the target a directory, and the local name is appended: /opt/bin/
    // becomes /opt/bin/tool. The script is 18 bytes long, 10 for its first line and 8 for its
    // second.
    auto up = kyv("cp ./tool box:/opt/bin/");
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.err, "18 bytes to box:/opt/bin/tool\n");
    auto stat = kyv("instance exec box -- stat -c %a /opt/bin/tool");
    EXPECT_EQ(stat.out, std::string(text) + "\n") << stat.err;
  }
  auto down = kyv("cp box:/opt/bin/tool back");
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.err, "18 bytes to back\n");
  std::ifstream in(dir_.path() / "back", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "#!/bin/sh\necho hi\n");
  // The redirection creates a file of zero bytes, to show that an empty file is copied and not
  // taken for a failed read.
  kyv("instance exec box -- sh -c ': > /opt/empty'");
  auto empty = kyv("cp box:/opt/empty .");
  EXPECT_EQ(empty.err, "0 bytes to ./empty\n") << empty.err;
  EXPECT_EQ(fs::file_size(dir_.path() / "empty"), 0u);
  // A directory whose name ends in a colon is a local path.
  fs::create_directories(dir_.path() / "x:");
  std::ofstream(dir_.path() / "x:" / "y") << "why";
  auto colon = kyv("cp ./x:/y box:/tmp/y");
  EXPECT_EQ(colon.status, 0) << colon.err;
  EXPECT_EQ(kyv("instance exec box -- cat /tmp/y").out, "why");
  // Too large: refused here, before any call reaches the daemon.
  int before = audit_count("instance_file_write");
  // 3 << 20 is 3,145,728 bytes, above the limit of 2 MiB, which is 2,097,152.
  std::ofstream(dir_.path() / "big", std::ios::binary) << std::string(3 << 20, 'b');
  auto big = kyv("cp big box:/tmp/big");
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.err, "kyv: cannot read big: larger than 2 MiB, the most instance_file_write takes\n");
  // An unchanged count shows that the refused copy left no finished call in the audit table.
  EXPECT_EQ(audit_count("instance_file_write"), before);
  // Neither side has the INSTANCE:/path form, so there is no instance to copy to or from.
  EXPECT_EQ(kyv("cp a b").err, "kyv: one side is INSTANCE:/path in an instance of the org\n");
}

TEST(InstanceCommandsWithoutDaemon, HintToStartIt) {
  kyv_test::TempDir dir;
  // Nothing listens at this path, and no URL is set that could be used instead. Standard output
  // must stay empty so that a script reading the list gets no message in its place.
  auto r = kyv_test::run_kyv("env -u KYV_URL -u KYV_TOKEN KYV_SERVE_SOCKET=" + shell_quote((dir.path() / "s").string()),
                             "instance ls </dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("start it with `kyv serve`"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// kyv key on the host's store and through the daemon's accounts API with a
// token file; kyv ssh-proxy's own refusals, before any daemon is asked.
TEST_F(InstanceCommands, KeysOnTheHostAndThroughTheDaemon) {
  // The comment given with -C matters: when no --name is passed, it becomes the key's name, which
  // is checked as "laptop" below.
  auto gen = kyv_test::run_command("ssh-keygen -q -t ed25519 -N '' -C laptop -f " +
                                   shell_quote((dir_.path() / "k").string()) + " </dev/null >/dev/null 2>&1");
  ASSERT_EQ(gen.status, 0);
  kyv_test::run_command("ssh-keygen -q -t ed25519 -N '' -C second -f " + shell_quote((dir_.path() / "k2").string()) +
                        " </dev/null >/dev/null 2>&1");
  // With this option the command works on the host's store directly, while the daemon is running
  // on the same database.
  std::string sd = " --state-dir " + shell_quote(serve_.state().string());
  auto none = kyv("key add k.pub" + sd);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "kyv: 0 platform admins: say whose keys with --user EMAIL\n");
  auto added = kyv("key add k.pub --user member@example.com" + sd);
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_TRUE(added.out.starts_with("added SSH key ")) << added.out;
  EXPECT_NE(added.out.find(" (laptop) SHA256:"), std::string::npos) << added.out;
  // One row for two attempts: the refused command left none, and adding a key through the host's
  // store is audited too.
  EXPECT_EQ(std::atoi(serve_.sql("SELECT count(*) FROM audit WHERE action = 'auth.ssh_key_add'").c_str()), 1);

  std::ofstream(dir_.path() / "token") << token_ << "\n";
  std::string remote = fmt::format(" --url http://127.0.0.1:{} --token-file token", serve_.port());
  // With these variables removed, the token file is the one source of a token for the remote
  // commands.
  std::string no_env = "env -u KYV_URL -u KYV_TOKEN -u KYV_ORG";
  auto listed = kyv("key ls --json" + remote, no_env);
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto keys = json::parse(listed.out)["ssh_keys"];
  ASSERT_EQ(keys.size(), 1u) << listed.out;
  EXPECT_EQ(keys[0]["name"], "laptop");
  // Runs without the kyv helper, which appends </dev/null: the shell applies redirections from
  // left to right, so that one would win over k2.pub and the command would read nothing.
  auto second = kyv_test::run_kyv("cd " + shell_quote(dir_.path().string()) + " && " + no_env,
                                  "key add - --name work" + remote + " < k2.pub");
  ASSERT_EQ(second.status, 0) << second.err;
  auto table = kyv("key ls" + remote, no_env);
  // The spacing follows the widest cell plus two blanks: "laptop" has 6 letters, so NAME takes 8
  // columns, and "ssh-ed25519" has 11, so TYPE takes 13.
  EXPECT_TRUE(table.out.starts_with("ID  NAME    TYPE         FINGERPRINT")) << table.out;
  EXPECT_NE(table.out.find("never"), std::string::npos) << table.out;
  std::string id = keys[0]["id"].dump();
  // The unknown id comes first to show that the loop goes on: the second key is still removed,
  // while the status reports the failure.
  auto removed = kyv("key rm 999999 " + id + remote, no_env);
  EXPECT_EQ(removed.status, 1);
  EXPECT_EQ(removed.out, "removed SSH key " + id + "\n");
  EXPECT_EQ(removed.err, "kyv: SSH key 999999 not found\n");  // the key named once
  // Reads the host's store again after the removal through the daemon. Just the second key is
  // left, so both ways see the same data.
  EXPECT_EQ(json::parse(kyv("key ls --json --user member@example.com" + sd).out)["ssh_keys"].size(), 1u);

  // ssh-config asks the daemon which instances run, over its socket and its URL.
  const std::string none_running =
      "kyv: no running instances in org default; name one: kyv ssh-config ORG/INSTANCE\n";
  EXPECT_EQ(kyv("ssh-config --known-hosts kh").err, none_running);
  EXPECT_EQ(kyv("ssh-config --known-hosts kh" + remote, no_env).err, none_running);
  // The first name is well formed and the second is not, which must refuse the whole command
  // before the known-hosts file is written.
  auto bad_config = kyv("ssh-config acme/web acme/Web --known-hosts kh");
  EXPECT_EQ(bad_config.err, "kyv: \"acme/Web\": want ORG/INSTANCE (lower-case letters, digits, dashes)\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "kh"));

  // Both the name and the URL are wrong here; the message shows that the name is checked first.
  auto bad_target = kyv("ssh-proxy Web --url ftp://nowhere");
  EXPECT_EQ(bad_target.status, 1);
  EXPECT_EQ(bad_target.err, "kyv: \"Web\": want ORG/INSTANCE (lower-case letters, digits, dashes)\n");
  auto bad_url = kyv("ssh-proxy acme/web --url ftp://nowhere", no_env);
  EXPECT_EQ(bad_url.status, 1);
  // There is no token either, so a message about it would mean that the URL's scheme was checked
  // too late.
  EXPECT_EQ(bad_url.err.find("API token"), std::string::npos) << bad_url.err;
  auto no_token = kyv("ssh-proxy acme/web --url https://kyv.example", no_env);
  EXPECT_EQ(no_token.err, "kyv: a URL needs an API token: set KYV_TOKEN or pass --token-file\n");
}

// kyv ssh-proxy's road to the daemon's SSH websocket: the org's path with
// the instance and the encoded --as, and the bytes relayed both ways, over
// a stand-in of the daemon's socket.
TEST(SshProxyBinary, RelaysOverTheOrgsSshWebsocket) {
  kyv_test::TempDir dir;
  fs::path sock = dir.path() / "serve.sock";
  std::string script = (kyv_test::source_dir() / "tests/bin/kyv/ssh_proxy_peer.py").string();
  // The shell prints the process id of the background peer, which differs from that of the shell
  // started by popen; the kill at the end needs the peer's. The wait keeps the shell alive until
  // the peer ends, so pclose can collect it.
  FILE* peer = ::popen((shell_quote(kyv_test::python().string()) + " " + shell_quote(script) + " " +
                        shell_quote(sock.string()) + " & echo $!; wait")
                           .c_str(),
                       "r");
  ASSERT_NE(peer, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
  pid_t pid = static_cast<pid_t>(std::atoi(line));
  // The command is started only after this line, so it does not try to connect before the peer
  // reports that it is ready.
  ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
  ASSERT_EQ(std::string(line), "ready\n");
  // Standard input stays open until the daemon side closes, as ssh keeps it.
  fs::path fifo = dir.path() / "in";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int done[2];
  // Close-on-exec keeps commands started below from inheriting the write end; an inherited copy
  // would hold the pipe open and the feeder would not see its end.
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  std::thread feeder([&] {
    // Opening a FIFO for writing blocks until a reader opens it, and the shell's < blocks until
    // there is a writer. The two therefore have to happen at the same time, which is why this runs
    // in its own thread.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "ping", 4);
    // Held open until the relay is over (the other end of `done` closes).
    char c;
    // No byte is ever sent: read returns 0 once the write end is closed, and that ends the loop.
    // Just a call interrupted by a signal is repeated.
    while (::read(done[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
  });
  auto r = kyv_test::run_kyv("env -u KYV_URL -u KYV_TOKEN -u KYV_ORG KYV_SERVE_SOCKET=" + shell_quote(sock.string()),
                             "--org acme ssh-proxy web --as 'a+b@x.example' < " + shell_quote(fifo.string()));
  ::close(done[1]);
  // The write end has to be closed before this join, or the thread would wait forever. The read
  // end is closed after it, when the thread no longer uses it.
  feeder.join();
  ::close(done[0]);
  ::kill(pid, SIGTERM);
  ::pclose(peer);
  EXPECT_EQ(r.status, 0) << r.err;
  // The peer sends back the request path and then the relayed bytes. The plus sign must become %2B
  // because a bare one in a query is commonly read as a space; the @ may stand as it is.
  EXPECT_EQ(r.out, "/orgs/acme/api/v1/ssh?instance=web&as=a%2Bb@x.example\nping");
  EXPECT_EQ(r.err, "");
}

}  // namespace
