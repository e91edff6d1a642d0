// Git apps and their pull-request previews as a user drives them: the real
// binary against kyv serve on the simulator, the repository served by the
// forge stand-in, which also signs the pull-request webhook, and images
// built by the builder stand-in over buildah into the local registry.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/build/builder_image.h"
#include "kyv_core/registry.h"
#include "kyv_daemon/serve_support.h"
#include "support/forge_standin.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_test::KyvRun;
using nlohmann::json;

// Reads bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits at line feeds and drops them. A final one adds no empty line, so "a\nb\n" gives "a" and
// "b"; text without one still yields its last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    out.push_back(text.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

// The daemon without any preview: each command reaches its tool and
// reports the daemon's refusal; usage errors reach nothing.
class PreviewRefusals : public ::testing::Test {
 protected:
  // tools() reads the audit table, hence --audit-all. A failed assertion in SetUp keeps the test
  // body from running.
  void SetUp() override {
    sim_.add_image({"base"});
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start({"--audit-all"}, false)) << serve_.err();
  }
  // Runs the real binary through a shell against this fixture's sockets and state. The three unset
  // variables keep the caller's own org, address and token out of it. Standard input is /dev/null,
  // so a read meets end of file and does not wait. Paths are quoted here, but args goes in as
  // written, so callers quote what needs it.
  KyvRun kyv(const std::string& args) {
    return kyv_test::run_kyv("env -u KYV_ORG -u KYV_URL -u KYV_TOKEN INCUS_SOCKET=" + shell_quote(sim_.socket().string()) +
                                 " KYV_SERVE_SOCKET=" + shell_quote(serve_.socket().string()) +
                                 " KYV_SERVE_STATE_DIR=" + shell_quote(serve_.state().string()),
                             args + " </dev/null");
  }
  // The actions in the order they were recorded. Rows whose outcome is 'started' are left out, so
  // a call counts by how it ended.
  std::string tools() { return serve_.sql("SELECT action FROM audit WHERE outcome != 'started' ORDER BY id;"); }

  kyv_test::Sim sim_;
  // Built from sim_, so it must stay declared after it; members are destroyed in reverse order,
  // and the daemon goes before the simulator.
  Serve serve_{sim_};
};

TEST_F(PreviewRefusals, EachCommandReachesItsToolAndUsageErrorsNone) {
  ASSERT_EQ(kyv("project create shop").status, 0);
  ASSERT_EQ(kyv("app create web --project shop --image base").status, 0);
  auto ls = kyv("app previews ls");
  ASSERT_EQ(ls.status, 0) << ls.err;
  // With no previews the table is just its header, while the JSON form below is an empty array.
  EXPECT_EQ(ls.out, "APP  PR  STATUS  HEAD  COMMIT  URL\n");
  auto one = kyv("app previews list web --json");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "[]\n");
  // The app exists but has no preview 4. Each command must fail with status 1, leave standard
  // output empty and put one "kyv: " message first on standard error.
  for (const char* args : {"app previews show web 4", "app previews logs web 4", "app previews rm web 4",
                           "app previews redeploy web 4 -d"}) {
    auto r = kyv(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err.rfind("kyv: ", 0), 0u) << args << ": " << r.err;
  }
  // Taken after the refused commands and before the usage errors, so comparing it again shows
  // whether a malformed command reached the daemon.
  const std::string before = tools();
  for (const char* args : {"app previews", "app previews show web", "app previews show web -1",
                           "app previews logs web 4 x", "app previews rm web 4 --json"}) {
    EXPECT_EQ(kyv(args).status, 2) << args;
  }
  EXPECT_EQ(tools(), before) << "usage errors send nothing";
  // One entry per command above, in order: ls and list give preview_list, show and logs both give
  // preview_get, then come the delete and the redeploy. The refused calls are recorded as well.
  EXPECT_NE(before.find("preview_list\npreview_list\npreview_get\npreview_get\npreview_delete\npreview_redeploy\n"),
            std::string::npos)
      << before;
}

// The whole road of a git app: the registry, the builder image, the forge.
class GitApps : public ::testing::Test {
 protected:
  // The order matters: the simulator must know the registry and builder images and the repository
  // must exist before anything uses them, and the registry is set up before the daemon starts. A
  // missing tool skips the test instead of failing it.
  void SetUp() override {
    for (const char* tool : {"buildah", "skopeo", "umoci", "git"})
      if (kyv_test::run_command(fmt::format("command -v {} >/dev/null", tool)).status != 0)
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    // The app image is built FROM scratch with only this file copied in, so a busybox that needs
    // shared libraries would not find them there.
    if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "busybox-static is not installed (scripts/install-deps)";
    std::string image(kyv_core::registry::kRegistryImage);
    // Tells the simulator about the registry's own image before `registry setup` needs it. The
    // alias is the image name without its "docker:" prefix, placed under library/.
    sim_.request("POST", "/sim/remote-images",
                 json{{"server", "https://docker.io"},
                      {"protocol", "oci"},
                      {"aliases", {"library/" + image.substr(std::string("docker:").size())}},
                      {"type", "container"}}
                     .dump());
    put_builder_image();
    fs::create_directories(serve_.state() / "dns");

    // Returns the commit of the new repository, which the tests look for in logs, tables and JSON.
    sha_ = kyv_test::make_bare_repo(repos_.path(), "acme/web",
                                    {{"Dockerfile", "FROM scratch\nCOPY busybox /bin/busybox\n"},
                                     {"busybox", slurp("/bin/busybox")}},
                                    {"busybox"});
    forge_.emplace(repos_.path());

    // Kept in a member because pullable() must name the same port when it announces images.
    registry_port_ = kyv_test::free_port();
    auto setup = kyv(fmt::format("registry setup --port {}", registry_port_));
    ASSERT_EQ(setup.status, 0) << setup.err;
    ASSERT_TRUE(serve_.start({"--audit-all", "--allow-private-forges"})) << serve_.err();
    ASSERT_EQ(kyv("project create shop").status, 0);
  }

  void put_builder_image() {
    const fs::path dir = kyv_test::source_dir() / "tests/support/builder";
    json files = json::array();
    for (const char* tool : {"buildkitd", "buildctl", "railpack", "nixpacks"})
      files.push_back({{"path", std::string("/usr/local/bin/") + tool}, {"content", slurp(dir / tool)}, {"mode", 0755}});
    files.push_back({{"path", "/etc/containers/policy.json"}, {"content", slurp(dir / "policy.json")}});
    files.push_back({{"path", "/etc/kyv-builder"}, {"content", "buildkit=test\nrailpack=test\nnixpacks=test\n"}});
    files.push_back({{"path", "/etc/buildkit/buildkitd.toml"}, {"content", ""}});
    // A fork's pull request is built in a VM.
    for (bool vm : {false, true}) {
      const auto r = sim_.request("POST", "/sim/images",
                                  json{{"aliases", {kyv_apps::build::builder_alias(vm)}},
                                       {"type", vm ? "virtual-machine" : "container"},
                                       {"files", files}}
                                      .dump());
      ASSERT_LT(r.status, 400) << r.body;
    }
  }

  // As in the other fixture, with the DNS directory also moved under this test's state.
  KyvRun kyv(const std::string& args) {
    return kyv_test::run_kyv("env -u KYV_ORG -u KYV_URL -u KYV_TOKEN INCUS_SOCKET=" + shell_quote(sim_.socket().string()) +
                                 " KYV_SERVE_SOCKET=" + shell_quote(serve_.socket().string()) +
                                 " KYV_SERVE_STATE_DIR=" + shell_quote(serve_.state().string()) +
                                 " KYV_DNS_DIR=" + shell_quote((serve_.state() / "dns").string()),
                             args + " </dev/null");
  }
  std::string repo_url() const { return forge_->http_base() + "/acme/web.git"; }
  // The simulator pulls nothing from a registry by itself: it is told of
  // an image the local registry holds, "registry:APP:TAG@sha256:HEX", as
  // the registry would list it.
  void pullable(const std::string& ref) const {
    // The search starts at 9, the length of "registry:", to find the colon between app and tag.
    // For "registry:web:t1@sha256:ab" the alias becomes "default/web:t1" and the fingerprint "ab",
    // since "@sha256:" is 8 characters long.
    const auto colon = ref.find(':', 9);
    const auto at = ref.find("@sha256:");
    ASSERT_TRUE(ref.starts_with("registry:") && colon != std::string::npos && at != std::string::npos) << ref;
    const std::string alias = "default/" + ref.substr(9, colon - 9) + ":" + ref.substr(colon + 1, at - colon - 1);
    const auto r = sim_.request("POST", "/sim/remote-images",
                                json{{"server", fmt::format("https://127.0.0.1:{}", registry_port_)},
                                     {"protocol", "oci"},
                                     {"aliases", {alias}},
                                     {"fingerprint", ref.substr(at + 8)},
                                     {"type", "container"}}
                                    .dump());
    ASSERT_LT(r.status, 400) << r.body;
  }
  // Creates the git app "web", with previews of forks' pull requests on.
  void create_app(const std::string& extra) {
    // The exit status is not checked here: with --deploy it follows the first deployment, whose
    // rollout may fail while the simulator does not know the image. Only the line saying that the
    // app was created is required.
    created_ = kyv("app create web --project shop --git " + shell_quote(repo_url()) +
                   " --builder dockerfile --command '/bin/busybox sleep 1000000' " + extra);
    ASSERT_NE(created_.err.find("created app web: service web.shop-production\n"), std::string::npos)
        << created_.err << "\n" << serve_.err();
  }

  kyv_test::TempDir repos_;
  kyv_test::TempDir dir_;
  // Optional because it is started in SetUp, once the repository it serves has been made. It is
  // declared after repos_, so it stops before that directory is removed.
  std::optional<kyv_test::ForgeStandin> forge_;
  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string sha_;
  int registry_port_ = 0;
  KyvRun created_;
};

TEST_F(GitApps, AGitAppIsFetchedBuiltAndDeployedByCreateWithDeploy) {
  // The first deployment fetches and builds; its rollout waits on the
  // simulator learning of the image it pushed.
  create_app("--deploy");
  // The build log goes to standard output and the progress lines to standard error, which is why
  // the two are checked apart.
  EXPECT_NE(created_.out.find(sha_), std::string::npos) << "the log names the commit it built:\n" << created_.out;
  EXPECT_EQ(created_.err.find("kyv: "), std::string::npos) << "a followed end has no error line:\n" << created_.err;
  auto listed = kyv("app deployments web --json");
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Only one deployment exists so far, so the first entry is the one create started.
  const json first = json::parse(listed.out).at(0);
  EXPECT_EQ(first["commit"]["sha"], sha_);
  const std::string status = first["status"];
  EXPECT_NE(created_.err.find("deployment 1: " + status + "\n"), std::string::npos) << created_.err;
  // Either ending is accepted, but text, JSON and exit status must agree: 0 for "done", 1 for
  // anything else.
  EXPECT_EQ(created_.status, status == "done" ? 0 : 1);
  // Must come before the next deploy, whose rollout needs the simulator to know this image.
  pullable(first["image"]);

  // The same commit builds into the same image, which now rolls out.
  auto deployed = kyv("app deploy web");
  EXPECT_EQ(deployed.status, 0) << deployed.out << deployed.err << "\n" << serve_.err();
  EXPECT_NE(deployed.err.find("deployment 2 queued\ndeployment 2: done\n"), std::string::npos) << deployed.err;

  auto show = kyv("app show web");
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("source:      git " + repo_url() + " @ "), std::string::npos) << show.out;
  auto deployments = kyv("app deployments web");
  ASSERT_EQ(deployments.status, 0) << deployments.err;
  // The line feed in front ties the match to the start of a row, so the star belongs to deployment
  // 2.
  EXPECT_NE(deployments.out.find("\n2*"), std::string::npos) << deployments.out;
  EXPECT_NE(deployments.out.find(sha_.substr(0, 8) + " "), std::string::npos) << deployments.out;
}

TEST_F(GitApps, APullRequestIsPreviewedFollowedRedeployedAndRemoved) {
  // The pull request's head, where the forge keeps it.
  kyv_test::run_git(repos_.path() / "acme/web.git", {"update-ref", "refs/pull/7/head", sha_});
  create_app("");
  const fs::path patch = dir_.path() / "previews.yaml";
  // Previews are switched on by this update; create_app() passes no option for them.
  std::ofstream(patch) << "previews:\n  enabled: true\n  forks: true\n  port: 8080\n";
  auto updated = kyv("app update web -f " + shell_quote(patch.string()));
  ASSERT_EQ(updated.status, 0) << updated.err;
  auto hook = kyv("app webhook web");
  ASSERT_EQ(hook.status, 0) << hook.err;
  const auto secret_at = hook.out.find("secret: ");
  ASSERT_NE(secret_at, std::string::npos) << hook.out;
  // Takes the rest of the line after "secret: ", which is 8 characters long: the length is the
  // position of the line feed less the start of the label less 8.
  const std::string secret = hook.out.substr(secret_at + 8, hook.out.find('\n', secret_at) - secret_at - 8);

  // Whoever opens a pull request writes its title. (A fork's head is built
  // in a VM, whose cache volume the simulator will not attach without a
  // path, so this one comes from a branch of the repository.)
  json payload = {
      {"action", "opened"},
      {"number", 7},
      {"pull_request",
       {{"number", 7},
        {"title", "Fix it\x1b]52;c;ZXZpbA==\x07\r\x1b[2J"},
        {"head", {{"ref", "feature"}, {"sha", sha_}, {"repo", {{"full_name", "acme/web"}}}}},
        {"base", {{"ref", "main"}, {"repo", {{"full_name", "acme/web"}}}}}}},
      {"repository", {{"full_name", "acme/web"}}}};
  // The delivery is signed with the secret that `app webhook` printed. A 202 says only that it was
  // accepted, so the test has to wait for the deployment afterwards.
  auto sent = forge_->send({{"url", fmt::format("http://127.0.0.1:{}/api/v1/webhooks/default/web", serve_.port())},
                            {"provider", "github"},
                            {"event", "pull_request"},
                            {"payload", payload.dump()},
                            {"secret", secret},
                            {"delivery", "pr-7"}});
  ASSERT_EQ(sent["status"], 202) << sent.dump();

  // Following the newest deployment ends with it; until the daemon has
  // queued it, the command says why not. Its rollout waits on the
  // simulator learning of the image it pushed.
  KyvRun followed;
  // Tries every 200 milliseconds for up to a minute. Only a "kyv: " error means try again; a
  // deployment that ended badly prints no such line, so it ends the wait too and is judged by its
  // status further down.
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        followed = kyv("app previews logs web 7 -f");
        return followed.err.rfind("kyv: ", 0) != 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << followed.err;
  EXPECT_NE(followed.out.find(sha_), std::string::npos) << followed.out;
  EXPECT_EQ(followed.err, "") << "a followed end has no line of its own";
  auto got = kyv("app previews get web 7 --json");
  ASSERT_EQ(got.status, 0) << got.err;
  json preview = json::parse(got.out);
  EXPECT_EQ(preview["title"], payload["pull_request"]["title"]) << "JSON keeps the text as sent";
  // Not rolled out yet, the preview has no image; its deployment has.
  ASSERT_TRUE(preview["deployments"][0]["image"].is_string()) << got.out;
  pullable(preview["deployments"][0]["image"]);
  // The followed command exits 0 only if deployment 1 ended as "done"; both endings are allowed
  // here.
  EXPECT_EQ(followed.status, preview["deployments"][0]["status"] == "done" ? 0 : 1) << got.out;

  // Rebuilt from the same head, it rolls out.
  auto again = kyv("app previews redeploy web 7");
  ASSERT_EQ(again.status, 0) << again.out << again.err << "\n" << serve_.err();
  // Deployments are numbered within the preview, and the webhook's was 1.
  EXPECT_EQ(again.err, "preview #7: deployment 2 queued\n");
  EXPECT_NE(again.out.find(sha_), std::string::npos) << again.out;

  auto ls = kyv("app previews ls");
  ASSERT_EQ(ls.status, 0) << ls.err;
  const auto rows = lines_of(ls.out);
  // The header and one preview. The row is then checked for its number, its branch and the first 8
  // characters of its commit.
  ASSERT_EQ(rows.size(), 2u) << ls.out;
  EXPECT_EQ(rows[0].rfind("APP  PR  STATUS", 0), 0u) << ls.out;
  EXPECT_EQ(rows[1].rfind("web  #7  ", 0), 0u) << ls.out;
  EXPECT_NE(rows[1].find("  feature  " + sha_.substr(0, 8)), std::string::npos) << ls.out;

  auto show = kyv("app previews show web 7");
  ASSERT_EQ(show.status, 0) << show.err;
  // The title carries an escape, a bell and a carriage return. Printed raw they could drive the
  // reader's terminal, so none may appear anywhere on the page.
  EXPECT_EQ(show.out.find('\x1b'), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find('\x07'), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find('\r'), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("preview:     #7 of web (github)\n"), std::string::npos) << show.out;
  // Each control character becomes one U+FFFD, the bytes ef bf bd. One stands after "Fix it", and
  // three in a row stand for the bell, the carriage return and the second escape; the printable
  // rest is kept.
  EXPECT_NE(show.out.find("title:       Fix it\xef\xbf\xbd]52;c;ZXZpbA==\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd[2J\n"),
            std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("branches:    feature -> main\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("commit:      " + sha_ + "\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\n  2 done "), std::string::npos) << show.out;

  // With -d the command returns once the deployment is queued, so standard output has no log.
  auto queued = kyv("app previews redeploy web 7 -d");
  ASSERT_EQ(queued.status, 0) << queued.err;
  EXPECT_EQ(queued.err, "preview #7: deployment 3 queued\n");
  EXPECT_EQ(queued.out, "");
  // Following deployment 3 waits for its end, so it is no longer running when the preview is
  // removed. Status 0 also shows that it was done.
  auto third = kyv("app previews logs web 7 3 -f");
  EXPECT_EQ(third.status, 0) << third.out << third.err;
  auto first = kyv("app previews logs web 7 1");
  // Without -f the status tells only that the log was read, so it is 0 even if deployment 1 itself
  // failed.
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, followed.out) << "one read prints the whole log once";

  auto rm = kyv("app previews rm web 7");
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "");
  EXPECT_EQ(rm.err, "preview #7 of web removed\n");
  // The app remains, so listing its previews works and gives the bare header again.
  EXPECT_EQ(kyv("app previews ls web").out, "APP  PR  STATUS  HEAD  COMMIT  URL\n");
}

}  // namespace
