// `kyv workspace` as a user runs it: the real binary against kyv serve on
// the simulator (inside its host-side namespace, where the org bridges
// live), the guest read back through the daemon, plain OpenSSH through the
// ProxyCommand and the block `kyv workspace ssh-config` writes, and the
// bounded script reads of a binary that has no daemon to talk to.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/rpc.h"
#include "kyv_daemon/serve_support.h"
#include "kyv_server/auth/store.h"
#include "support/guest_sshd.h"
#include "support/paths.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Curl;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_test::KyvRun;
using nlohmann::json;

// Every test gets its own simulator, daemon and scratch directory, and reaches the daemon by one
// of three roads: local() posts to its Unix socket, kyv() runs the binary against that socket, and
// remote() runs the binary with a URL and token. The helpers assume the org acme and, once
// create() has run, a workspace called w.
class WorkspaceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    netns_ = sim_.get("/sim/netns").at("path");
    {
      // The user, membership and token are written straight into kyv.db before the daemon starts,
      // and the block ends the test's hold on the store first. The token's secret is kept here
      // because remote() needs it in the clear.
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      const auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      auto member = store->create_user("member@example.com", "member", std::nullopt, false);
      store->set_member(acme, member.id, kyv_server::auth::Role::Admin);
      token_ = store->create_api_token_scoped(member.id, acme, "t", std::nullopt, {}).secret;
    }
    fs::create_directories(serve_.state() / "dns");
    serve_.wrapper = {"/usr/bin/nsenter", "--net=" + netns_};
    port_ = kyv_test::free_port();
    ASSERT_TRUE(serve_.start({"--listen", fmt::format("127.0.0.1:{}", port_)}, false)) << serve_.err();
    ASSERT_EQ(local("org_create", {{"org", "acme"}}).status, 200);
    // create() names no image and the listing then shows dev-base, so this one must be present.
    // The second image is the sandbox's, and the name that the recipe builds take as their base.
    sim_.add_image({"dev-base"}, "container", {{"description", "the dev base"}});
    sim_.add_image({"debian/12"});
  }

  Curl local(const std::string& tool, const json& args) const {
    return serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
  }
  // The guest's answer to a shell line, through the daemon's exec tool.
  std::string in_guest(const std::string& script, const std::string& user = "root") const {
    // The script travels as a single argv element, so it needs no quoting for the host's shell.
    // Only stdout comes back: the script's own exit status is not looked at, and a test has to
    // judge by the text.
    auto r = local("instance_exec", {{"org", "acme"}, {"name", "w"}, {"argv", {"sh", "-c", script}}, {"user", user}});
    EXPECT_EQ(r.status, 200) << r.body;
    json res = json::parse(r.body)["result"];
    return res.value("stdout", "");
  }
  // The guest's root directory as seen from the host, which lets a test look at or plant files
  // without going through the daemon.
  fs::path guest() const { return sim_.rootfs("w", "kyv-acme"); }

  // The CLI sees the daemon's socket, the org in KYV_ORG, and no URL.
  std::string env(bool org = true) const {
    // The text ends in variable assignments, so the program to run must follow it directly. The cd
    // makes relative names such as ./s.sh, id and cfg resolve in the scratch directory, and
    // unsetting the URL and token keeps the caller's own settings from steering the CLI elsewhere.
    return "cd " + shell_quote(dir_.path().string()) + " && env -u KYV_URL -u KYV_TOKEN " +
           (org ? "KYV_ORG=acme" : "-u KYV_ORG") + " KYV_SERVE_SOCKET=" +
           shell_quote(serve_.socket().string()) + " INCUS_SOCKET=" + shell_quote(sim_.socket().string());
  }
  KyvRun kyv(const std::string& args) const { return kyv_test::run_kyv(env(), args + " </dev/null"); }
  // The braces put the redirections on the whole line rather than on its last command. stderr is
  // merged into out, and whatever ssh starts, the ProxyCommand included, inherits the org and
  // socket variables.
  kyv_test::CommandResult sh(const std::string& command) const {
    return kyv_test::run_command(env() + " sh -c " + shell_quote("{ " + command + "; } </dev/null 2>&1"));
  }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // command reads it.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  // The assertions here only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well. The secret has to exist before the workspace that asks for it with --secret.
  void create() {
    ASSERT_EQ(local("secret_create", {{"org", "acme"}, {"name", "db"}, {"value", kyv_core::rpc::b64_encode("s3cret")}})
                  .status,
              200);
    // The size is checked later: the first line is 10 bytes with its newline and the second 30,
    // which gives the 40 bytes that workspace setup reports. Change this text and that expectation
    // changes too.
    write("s.sh", "#!/bin/sh\necho ran > /root/setup-marker\n");
    auto made = kyv("workspace create --name w --setup ./s.sh -e A=1 --secret db");
    ASSERT_EQ(made.status, 0) << made.err << serve_.err();
    EXPECT_NE(made.out, "") << "the daemon's message";
  }

  // The remote road: the daemon's URL and an API token, no socket.
  KyvRun remote(const std::string& args) const {
    // nsenter comes before env, so the binary itself runs inside the namespace. The socket path
    // that cannot exist makes sure a passing command really went over the URL.
    return kyv_test::run_kyv(
        fmt::format("cd {} && nsenter --net={} env KYV_ORG=acme KYV_SERVE_SOCKET=/nonexistent KYV_URL=http://127.0.0.1:{} "
                    "KYV_TOKEN={}",
                    shell_quote(dir_.path().string()), shell_quote(netns_), port_, shell_quote(token_)),
        args + " </dev/null");
  }

  kyv_test::Sim sim_;
  // Built from sim_, so it must stay declared after it; members are destroyed in reverse order,
  // which also ends the daemon's object before the simulator's.
  Serve serve_{sim_};
  kyv_test::TempDir dir_;
  std::string netns_;
  std::string token_;
  int port_ = 0;
};

TEST_F(WorkspaceEndToEnd, ALifeFromCreateToRemovalKeepingTheHome) {
  auto missing = kyv("workspace create --setup ./nope.sh");
  EXPECT_EQ(missing.status, 1);
  // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
  // the rest of the message free. The same form is used throughout these tests.
  EXPECT_EQ(missing.err.rfind("kyv: ./nope.sh: No such file or directory", 0), 0u) << missing.err;

  ASSERT_NO_FATAL_FAILURE(create());
  EXPECT_EQ(in_guest("cat /run/kyv/secrets/db"), "s3cret");
  // The setup script may still be running when create returns, so its marker is polled for on the
  // guest's file system for up to 60 seconds.
  ASSERT_TRUE(kyv_test::eventually([&] { return fs::exists(guest() / "root/setup-marker"); }, std::chrono::seconds(60)))
      << kyv("workspace setup w").out;
  // What a login shell reads (the simulated guest has no /etc/profile).
  EXPECT_EQ(in_guest(". /etc/profile.d/kyv.sh; echo $A", "dev"), "1\n");
  // The marker shows that the script wrote its file, not that the run has been recorded, so the
  // reported state needs a wait of its own before the exact text below is checked.
  ASSERT_TRUE(kyv_test::eventually([&] { return kyv("workspace setup w").out.find("succeeded (1 run(s))") != std::string::npos; },
                                   std::chrono::seconds(60)));
  EXPECT_NE(kyv("workspace setup w").out.find("\nscript     40 bytes; its output is in the history (workspace.setup)\n"),
            std::string::npos);

  auto shown = kyv("workspace show w");
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out.rfind("workspace  w (org acme)\nstatus     Running\n", 0), 0u) << shown.out;
  EXPECT_NE(shown.out.find("\nsandboxes  0\n"), std::string::npos) << shown.out;
  auto shown_json = kyv("workspace get --json");
  ASSERT_EQ(shown_json.status, 0) << shown_json.err;
  EXPECT_EQ(json::parse(shown_json.out)["workspace"]["name"], "w");

  auto listed = kyv("workspace ls");
  // Each column is as wide as its widest cell plus two spaces: dev-base has 8 characters, so IMAGE
  // is padded to 10. A longer name or image in the fixture would shift this header.
  EXPECT_EQ(listed.out.substr(0, listed.out.find('\n')), "NAME  STATUS   IMAGE     USER  TOKEN ROLE  CREATED") << listed.out;
  EXPECT_NE(listed.out.find("\nw     Running  dev-base  dev"), std::string::npos) << listed.out;
  EXPECT_EQ(json::parse(kyv("workspace list --json").out)["workspaces"][0]["name"], "w");
  auto far = remote("workspace ls");
  EXPECT_EQ(far.status, 0) << far.err;
  // Both listings are cut at the role, which leaves the CREATED column out of the comparison, so
  // the two calls need not print the same creation text.
  EXPECT_EQ(far.out.substr(0, far.out.find("admin")), listed.out.substr(0, listed.out.find("admin"))) << far.out;
  // A long wait over the URL as on the socket.
  auto restarted = remote("workspace restart w --yes");
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.out + restarted.err, "");

  // A sandbox beside it, listed and extended. Its day of life reads "in 1d"
  // while the listing falls within its first second.
  auto sb = local("sandbox_create", {{"org", "acme"}, {"spec", {{"container_name", "sb"}, {"image", "debian/12"}}}});
  ASSERT_EQ(sb.status, 200) << sb.body;
  auto sandboxes = kyv("workspace sandboxes");
  EXPECT_TRUE(std::regex_search(sandboxes.out, std::regex("^NAME  STATUS   OWNER  AGE +EXPIRES +CPUS  MEMORY\n"
                                                           "sb    Running  -      [0-9][0-9dhms ]* +in (1d|23h [0-9]+m) +-     -\n")))
      << sandboxes.out;
  EXPECT_EQ(json::parse(kyv("workspace sandboxes --json").out)["sandboxes"].size(), 1u);
  auto extended = kyv("workspace extend sb --by 2h");
  EXPECT_EQ(extended.status, 0) << extended.err;

  // No option is given, so there is nothing to change: the command still succeeds and prints an
  // empty list after the colon.
  auto changed = kyv("workspace update w");
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out, "changed: \n");
  auto rerun = kyv("workspace setup w --run");
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_NE(rerun.out, "");
  auto rotated = kyv("workspace rotate-token w");
  EXPECT_EQ(rotated.status, 0) << rotated.err;
  // The token is read after the rotation, so the output is searched for the new one. An empty
  // token file would fail here too, because finding an empty string gives 0 and not npos.
  EXPECT_EQ(rotated.out.find(in_guest("cat /run/kyv/token")), std::string::npos) << "the token is never printed";
  auto settings = kyv("workspace settings");
  ASSERT_EQ(settings.status, 0) << settings.err;
  EXPECT_TRUE(json::parse(settings.out).is_object()) << settings.out;

  // Ports: published, listed, opened once, unpublished.
  auto added = kyv("workspace port add 8080");
  EXPECT_EQ(added.status, 0) << added.err;
  auto ports = kyv("workspace port ls");
  // The first 18 characters are exactly PORT, two spaces and PREVIEW HOST, so the widths of the
  // later columns do not matter. The host in the row is made of port, workspace and org:
  // 8080-w-acme.
  EXPECT_EQ(ports.out.substr(0, ports.out.find('\n')).substr(0, 18), "PORT  PREVIEW HOST") << ports.out;
  EXPECT_TRUE(std::regex_search(ports.out, std::regex("\n8080  8080-w-acme +- +-\n"))) << ports.out;
  auto link = kyv(fmt::format("workspace port open 8080 --name w --origin http://127.0.0.1:{}", port_));
  EXPECT_EQ(link.status, 0) << link.err;
  EXPECT_TRUE(std::regex_match(link.out, std::regex(R"(http://8080-w-acme\.[a-z0-9.]+:\d+/__kyv_preview\?token=[0-9a-f]{64}\n)")))
      << link.out;
  // The link opens its preview once; the same link again is refused.
  auto redeem = [&] {
    // The empty host and port in --connect-to match any target, so curl keeps the preview's host
    // name in the request but connects to the daemon, with no name lookup. The body is dropped and
    // only the status code is returned; the link's final newline is cut off before quoting.
    auto r = kyv_test::run_command(fmt::format("nsenter --net={} curl -s -o /dev/null -w '%{{http_code}}' --connect-to "
                                               "::127.0.0.1:{} {}",
                                               netns_, port_, shell_quote(link.out.substr(0, link.out.size() - 1))));
    return r.out;
  };
  EXPECT_EQ(redeem(), "200");
  EXPECT_EQ(redeem(), "403");
  auto unpublished = kyv("workspace port remove 8080");
  EXPECT_EQ(unpublished.status, 0) << unpublished.err;
  // With no rows left the columns shrink to their headings, which allows an exact comparison.
  EXPECT_EQ(kyv("workspace port ls").out, "PORT  PREVIEW HOST  URL  STATE\n");

  // Disruptive steps need --yes; the daemon's refusal is the error.
  auto refused = kyv("workspace stop w");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("kyv: Stopping w in org acme ends every session on it (", 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find("call again with confirm: true.\n"), std::string::npos) << refused.err;
  auto stopped = kyv("workspace stop w --yes");
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out + stopped.err, "");
  EXPECT_NE(kyv("workspace show").out.find("status     Stopped"), std::string::npos);
  auto started = kyv("workspace start w");
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out + started.err, "");

  auto removed = kyv("workspace rm w --keep-home --yes");
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(std::regex_match(removed.out, std::regex(R"(deleted w; token revoked; home kept \([^)]+\)\n)"))) << removed.out;
  auto none = kyv("workspace show");
  EXPECT_EQ(none.out, "org acme has no workspace: kyv workspace create\n");
}

TEST_F(WorkspaceEndToEnd, PlainSshAndScpThroughTheProxyAndTheWrittenBlock) {
  ASSERT_NO_FATAL_FAILURE(create());
  // This works on the guest's files, so it can only come after create() has made the guest.
  kyv_test::prepare_guest_sshd(guest());
  // The simulated guest's account has a locked password ("!"), which sshd
  // without PAM (as the test's guest runs it) takes for a locked account.
  in_guest("sed -i 's/^dev:!:/dev:*:/' /etc/passwd");
  auto gen = sh("ssh-keygen -q -t ed25519 -N '' -C laptop -f id");
  ASSERT_EQ(gen.status, 0) << gen.out;
  auto key = kyv("key add id.pub --user member@example.com --state-dir " + shell_quote(serve_.state().string()));
  ASSERT_EQ(key.status, 0) << key.err;
  // BatchMode turns any prompt into a failure instead of a hang, and IdentitiesOnly keeps an
  // agent's keys from standing in for id. The proxy command contains spaces, so it is quoted into
  // one shell word; it carries the connection, and the name w is never resolved.
  const std::string opts = fmt::format(
      "-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes -i id "
      "-o ProxyCommand={}",
      shell_quote(fmt::format("{} workspace ssh --name w --as member@example.com", KYV_BINARY)));
  auto ssh = sh("ssh " + opts + " dev@w true");
  EXPECT_EQ(ssh.status, 0) << ssh.out;

  auto dd = sh("head -c 1048576 /dev/urandom > blob");
  ASSERT_EQ(dd.status, 0);
  auto scp = sh("scp -q " + opts + " blob dev@w:/home/dev/blob");
  ASSERT_EQ(scp.status, 0) << scp.out;
  // Both sides hash standard input, so sha256sum prints a dash in place of a file name and the two
  // lines can be compared whole.
  EXPECT_EQ(in_guest("sha256sum < /home/dev/blob"), sh("sha256sum < blob").out);

  auto block = kyv("workspace ssh-config --name w --as member@example.com --identity id --known-hosts kh -o cfg");
  ASSERT_EQ(block.status, 0) << block.err;
  // User, key and proxy are all missing from this command line, so the written block has to supply
  // them for the alias w.acme.kyv. The single quotes leave $USER to the guest's shell; unquoted,
  // the host would fill in its own user.
  auto via = sh("ssh -F cfg -o BatchMode=yes w.acme.kyv 'echo $USER'");
  EXPECT_EQ(via.status, 0) << via.out;
  EXPECT_NE(via.out.find("dev\n"), std::string::npos) << via.out;
}

TEST_F(WorkspaceEndToEnd, SshNeedsAWorkspaceToMean) {
  // With KYV_ORG unset the CLI falls back to the org default, which has no workspace here.
  auto none = kyv_test::run_kyv(env(false), "workspace ssh </dev/null");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "kyv: org default has no workspace: kyv workspace create\n");
  auto targets = kyv("workspace ssh-config myorg/box");
  EXPECT_EQ(targets.status, 1);
  EXPECT_EQ(targets.err, "kyv: kyv workspace ssh-config takes --name, not instances (kyv ssh-config does)\n");
}

// Scripts from endless sources stop at the bound, long before memory runs
// out; no daemon is needed to be refused.
TEST(WorkspaceBoundedReads, EndlessScriptsFailFast) {
  kyv_test::TempDir dir;
  const std::string env = "cd " + shell_quote(dir.path().string()) + " && env -u KYV_URL KYV_SERVE_SOCKET=" +
                          shell_quote((dir.path() / "none.sock").string());
  // GNU time reports the peak resident size in KiB on stderr, hence the 2>&1. In the piped case it
  // wraps only kyv, so the memory of yes is not counted. Without a match the expectation fails and
  // 0 is returned.
  auto peak = [&](const std::string& line) {
    auto r = kyv_test::run_command(env + " sh -c " + shell_quote(line) + " 2>&1");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex("rss=([0-9]+)"))) << r.out;
    return std::pair<long, std::string>(m.empty() ? 0 : std::stol(m[1]), r.out);
  };
  const std::string kyv = shell_quote(KYV_BINARY);
  // The sanitizers' own start-up is the baseline.
  auto [base, base_out] = peak("/usr/bin/time -f rss=%M " + kyv + " --version");
  struct Case {
    std::string line, error;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/time -f rss=%M " + kyv + " workspace create --setup /dev/zero", "kyv: /dev/zero: larger than 8 MiB"},
      {"yes | /usr/bin/time -f rss=%M " + kyv + " workspace image build --recipe -",
       "kyv: standard input is larger than 8 MiB"},
  };
  for (const auto& c : cases) {
    auto [rss, out] = peak(c.line);
    EXPECT_NE(out.find(c.error + "\n"), std::string::npos) << out;
    // The allowance is 40960 KiB over the baseline: with a base of 60000 KiB the peak must stay
    // below 100960. That leaves room for the 8 MiB bound and its buffers, but not for reading on
    // without end.
    EXPECT_LT(rss - base, 40 * 1024) << c.line << " peaked at " << rss << " KiB against " << base << " KiB";
  }
}

}  // namespace

namespace {

// Images from recipes, built by the daemon on the simulator's image store.
TEST_F(WorkspaceEndToEnd, ImagesAreBuiltFollowedListedAndRemoved) {
  write("r.sh", "set -eu\necho making\necho one >/opt/marker\n");
  auto built = kyv("workspace image build tools --recipe r.sh --base images:debian/12");
  ASSERT_EQ(built.status, 0) << built.err << serve_.err();
  // Progress and the recipe's output go to stderr and the one-line result to stdout, so a failed
  // build leaves stdout empty.
  EXPECT_EQ(built.err.rfind("building tools from images:debian/12 (build ", 0), 0u) << built.err;
  EXPECT_NE(built.err.find("\nmaking\n"), std::string::npos) << built.err;
  EXPECT_TRUE(std::regex_match(built.out, std::regex(R"(tools built in \d+s(, \d+ MiB)?\n)"))) << built.out;

  write("bad.sh", "echo nope\nexit 1\n");
  auto failed = kyv("workspace image build bad --recipe bad.sh --base images:debian/12");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("\nnope\n"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("kyv: the image was not built: "), std::string::npos) << failed.err;

  // A build that waits for a file in its guest, followed from a second shell.
  write("slow.sh", "while [ ! -e /go ]; do sleep 0.2; done\necho went\n");
  // Without following, stdout holds nothing but the build's id and a newline. The id is needed
  // below, both in the hint of the listing and to follow the build.
  auto started = kyv("workspace image build slow --recipe slow.sh --base images:debian/12 --no-follow");
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.err, "");
  ASSERT_TRUE(std::regex_match(started.out, std::regex(R"([^\s]+\n)"))) << started.out;
  const std::string id = started.out.substr(0, started.out.size() - 1);

  // The listing is taken while the slow recipe still waits for its file, because a finished build
  // would no longer be shown as building.
  auto listed = kyv("workspace image ls");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex("^NAME   SIZE +BASE +BUILT +BY +DESCRIPTION\n"))) << listed.out;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex("\ntools  [0-9]+ MiB +images:debian/12  [0-9][0-9dhms ]* ago +"))) << listed.out;
  EXPECT_NE(listed.out.find("\n\nThe default image kyv-workspace is not built: kyv workspace image build\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("building slow (kyv workspace image logs " + id + ")\n"), std::string::npos) << listed.out;
  EXPECT_TRUE(json::parse(kyv("workspace image list --json").out)["images"].is_array());

  fs::path guest;
  // The build's instance is found by its name prefix across all projects. The lambda stores the
  // path in guest as it goes, and succeeds only once that directory exists.
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        for (const auto& i : sim_.get("/1.0/instances?recursion=1&all-projects=true")) {
          if (i["name"].get<std::string>().starts_with("wsimg-slow")) {
            guest = sim_.rootfs(i["name"], i["project"]);
            return fs::exists(guest);
          }
        }
        return false;
      },
      std::chrono::seconds(60)));
  // This empty file ends the recipe's loop. It has to be there before the logs are followed, since
  // that command returns only when the build is over and would otherwise wait forever.
  std::ofstream(guest / "go") << "";
  auto followed = kyv("workspace image logs " + id);
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_NE(followed.err.find("\nwent\n"), std::string::npos) << followed.err;
  EXPECT_TRUE(followed.out.starts_with("slow built in ")) << followed.out;

  auto unknown = kyv("workspace image logs nope");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err.rfind("kyv: image build nope", 0), 0u) << unknown.err;

  auto removed = kyv("workspace image remove tools");
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed tools\n");
}

}  // namespace
