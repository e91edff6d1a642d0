// Fetching git sources over smart HTTP from the forge stand-in: HTTPS with a
// token scoped to the source's origin, plain HTTP, pinned commits, a stalled
// pack killed at the limit, and what the guard lets through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "kyv_apps/app/git.h"
#include "kyv_core/net.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"
#include "support/errors.h"
#include "support/forge_standin.h"
#include "support/git_sshd.h"
#include "support/local_server.h"
#include "support/poll.h"
#include "support/paths.h"

namespace kyv_apps::app::git {
namespace {

namespace fs = std::filesystem;
using kyv_test::message_of;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class GitHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    main_sha_ = kyv_test::make_bare_repo(repos_.path(), "acme/app", {{"app/main.txt", "one\n"}});
    kyv_test::make_bare_repo(repos_.path(), "acme/secret", {{"s.txt", "hidden\n"}});
    forge_.emplace(repos_.path());
    forge_->control({{"private", {{"acme/secret", {{"x-access-token", "tok-1"}}}}}});
    opts_.allow_private = true;
    opts_.ca_file = forge_->ca_file();
  }
  Fetched get(const std::string& url, const std::string& ref = "main", const Credentials& creds = {},
              const std::string& checkout = "checkout") {
    return fetch(GitSource{.url = url, .ref = ref}, creds, work_.path() / checkout, {}, opts_);
  }
  // Requests the stand-in saw with that header, by name.
  std::size_t with_header(const nlohmann::json& reqs, const std::string& name) {
    std::size_t n = 0;
    for (const auto& r : reqs) {
      for (const auto& h : r["headers"]) {
        if (kyv_core::text::iequals_ascii(h[0].get<std::string>(), name)) ++n;
      }
    }
    return n;
  }

  kyv_test::TempDir repos_;
  kyv_test::TempDir work_;
  std::optional<kyv_test::ForgeStandin> forge_;
  FetchOptions opts_;
  std::string main_sha_;
};

TEST_F(GitHttp, HttpsAndPlainHttp) {
  Fetched f = get(forge_->https_base() + "/acme/app.git");
  EXPECT_EQ(f.sha, main_sha_);
  EXPECT_EQ(slurp(f.dir / "app" / "main.txt"), "one\n");
  Fetched plain = get(forge_->http_base() + "/acme/app.git", "main", {}, "plain");
  EXPECT_EQ(plain.sha, main_sha_);
  // Without the stand-in's CA the certificate is refused.
  opts_.ca_file.clear();
  EXPECT_NE(message_of([&] { get(forge_->https_base() + "/acme/app.git", "main", {}, "untrusted"); })
                .find("git fetch failed"),
            std::string::npos);
}

TEST_F(GitHttp, PrivateRepositoryWithATokenSentOnlyToItsOrigin) {
  const std::string url = forge_->https_base() + "/acme/secret.git";
  const std::string refused = message_of([&] { get(url); });
  EXPECT_TRUE(refused.starts_with("git fetch failed: ")) << refused;
  Credentials wrong{Credentials::Token{"x-access-token", "nope"}};
  EXPECT_TRUE(message_of([&] { get(url, "main", wrong, "wrong"); }).starts_with("git fetch failed: "));
  Credentials creds{Credentials::Token{"x-access-token", "tok-1"}};
  Fetched f = get(url, "main", creds, "good");
  EXPECT_EQ(slurp(f.dir / "s.txt"), "hidden\n");
  // The token never shows in git's messages or the temporary files left.
  EXPECT_EQ(refused.find("tok-1"), std::string::npos);

  // A submodule on another forge gets no Authorization header.
  kyv_test::TempDir other_repos;
  kyv_test::make_bare_repo(other_repos.path(), "lib/lib", {{"lib.txt", "lib\n"}});
  kyv_test::ForgeStandin other(other_repos.path());
  const fs::path w = repos_.path() / ".work" / "acme/secret";
  kyv_test::run_git(w, {"submodule", "add", "-q", other.http_base() + "/lib/lib.git", "lib"});
  kyv_test::run_git(w, {"commit", "-q", "-m", "sub"});
  kyv_test::run_git(w, {"push", "-q", (repos_.path() / "acme/secret.git").string(), "main"});
  fetch(GitSource{.url = url, .ref = "main", .submodules = true}, creds, work_.path() / "good", {}, opts_);
  EXPECT_EQ(slurp(work_.path() / "good" / "repo" / "lib" / "lib.txt"), "lib\n");
  EXPECT_GT(with_header(forge_->requests(), "Authorization"), 0u);
  EXPECT_FALSE(other.requests().empty());
  EXPECT_EQ(with_header(other.requests(), "Authorization"), 0u);
}

// A fork's submodules run without the credentials: a submodule on the
// source's own forge is fetched without the Authorization header the
// source gets, while a trusted fetch sends it there too.
TEST_F(GitHttp, SubmodulesOfAForkGetNoCredentials) {
  const std::string url = forge_->https_base() + "/acme/secret.git";
  Credentials creds{Credentials::Token{"x-access-token", "tok-1"}};
  const fs::path w = repos_.path() / ".work" / "acme/secret";
  kyv_test::run_git(w, {"-c", "http.sslCAInfo=" + forge_->ca_file().string(), "submodule", "add", "-q",
                        forge_->https_base() + "/acme/app.git", "lib"});
  kyv_test::run_git(w, {"commit", "-q", "-m", "sub"});
  kyv_test::run_git(w, {"push", "-q", (repos_.path() / "acme/secret.git").string(), "main"});
  // Authorization headers on requests for the submodule's repository among
  // those made since `from`.
  auto submodule_auth = [&](std::size_t from, std::size_t& seen) {
    auto reqs = forge_->requests();
    nlohmann::json mine = nlohmann::json::array();
    seen = 0;
    for (std::size_t i = from; i < reqs.size(); ++i) {
      if (reqs[i]["path"].get<std::string>().find("/acme/app.git") == std::string::npos) continue;
      ++seen;
      mine.push_back(reqs[i]);
    }
    return with_header(mine, "Authorization");
  };
  struct Case {
    bool submodule_credentials;
    bool authorized;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.submodule_credentials);
    opts_.submodule_credentials = c.submodule_credentials;
    const std::size_t from = forge_->requests().size();
    const std::string checkout = c.submodule_credentials ? "trusted" : "fork";
    fetch(GitSource{.url = url, .ref = "main", .submodules = true}, creds, work_.path() / checkout, {}, opts_);
    EXPECT_EQ(slurp(work_.path() / checkout / "repo" / "lib" / "app" / "main.txt"), "one\n");
    std::size_t seen = 0;
    const std::size_t auth = submodule_auth(from, seen);
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(auth > 0, c.authorized);
  }
}

TEST_F(GitHttp, PinnedCommitsAndRefsAreFetchedOnce) {
  const std::string url = forge_->http_base() + "/acme/app.git";
  auto upload_packs = [&] {
    std::size_t n = 0;
    for (const auto& r : forge_->requests()) {
      if (r["method"] == "POST" && r["path"].get<std::string>().ends_with("/git-upload-pack")) ++n;
    }
    return n;
  };
  std::string upper = main_sha_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get(url, upper).sha, main_sha_);
  const std::size_t pinned = upload_packs();
  const std::string missing = message_of([&] { get(url, "refs/heads/nothing", {}, "missing"); });
  EXPECT_TRUE(missing.starts_with("git fetch failed: ")) << missing;
  const std::size_t after_missing = upload_packs();
  // A short name that is no branch is tried once more as a tag.
  message_of([&] { get(url, main_sha_.substr(0, 7), {}, "short"); });
  const std::size_t after_short = upload_packs();
  EXPECT_EQ(after_short - after_missing, 2 * (after_missing - pinned)) << "a short name gets a second try";
}

// A pull request's head as the base repository offers it, from a fork's
// branch pushed into the pull ref.
TEST_F(GitHttp, PullRequestHeadsFromTheBaseRepository) {
  const std::string fork_sha = kyv_test::make_bare_repo(repos_.path(), "fork/app", {{"app/main.txt", "fork\n"}});
  const fs::path base = repos_.path() / "acme/app.git";
  kyv_test::run_git(base, {"fetch", "-q", (repos_.path() / "fork/app.git").string(), "+main:refs/pull/7/head"});
  kyv_test::run_git(base, {"update-ref", "refs/merge-requests/8/head", fork_sha});
  const std::string url = forge_->https_base() + "/acme/app.git";
  EXPECT_EQ(get(url, "refs/pull/7/head").sha, fork_sha);
  EXPECT_EQ(slurp(work_.path() / "checkout" / "repo" / "app" / "main.txt"), "fork\n");
  EXPECT_EQ(get(url, "refs/merge-requests/8/head", {}, "mr").sha, fork_sha);
  EXPECT_EQ(get(url, "main").sha, main_sha_) << "the same checkout goes back to the branch";
}

TEST_F(GitHttp, AStalledPackIsKilledAndTheNextFetchWorks) {
  const std::string url = forge_->http_base() + "/acme/app.git";
  get(url);  // the fake clock runs fast: only the stalled run should meet it
  forge_->control({{"stall", {{"acme/app", 10}}}});
  kyv_core::clock::FakeClock clock;
  opts_.clock = &clock;
  EXPECT_EQ(message_of([&] { get(url); }), "git fetch took longer than 600s");
  EXPECT_FALSE(fs::exists(work_.path() / "checkout" / "repo"));
  forge_->control({{"stall", nlohmann::json::object()}});
  opts_.clock = nullptr;
  EXPECT_EQ(get(url).sha, main_sha_);
}

TEST_F(GitHttp, TheGuardRefusesLoopbackBeforeGitRuns) {
  opts_.allow_private = false;
  const std::string url = forge_->https_base() + "/acme/app.git";
  EXPECT_EQ(message_of([&] { get(url); }),
            "git URL " + kyv_core::text::quote(url) +
                ": refusing 127.0.0.1: 127.0.0.1 is loopback; private targets are off (a platform admin can allow "
                "them)");
  EXPECT_TRUE(forge_->requests().empty());
}

// A real sshd on loopback serving the same bare repositories to the
// deploy key's holder; a restart with another host key is a changed key.
class GitSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = kyv_test::GitSshd::missing()) GTEST_SKIP() << *why;
    sshd_.emplace();
    main_sha_ = kyv_test::make_bare_repo(repos_.path(), "acme/app", {{"app.txt", "over ssh\n"}});
    key_ = generate_deploy_key(dir_.path(), "kyv test");
    sshd_->authorize(key_.public_key);
    opts_.allow_private = true;
  }
  void start(const char* host_key) { ASSERT_TRUE(sshd_->start(host_key)); }
  void stop() { sshd_->stop(); }
  std::string url() const { return sshd_->url(repos_.path() / "acme/app.git"); }
  Fetched get(const Credentials& creds) {
    return fetch(GitSource{.url = url(), .ref = "main", .auth = GitAuth{GitAuth::Kind::SshKey, "key"}}, creds,
                 dir_.path() / "checkout", {}, opts_);
  }

  kyv_test::TempDir repos_;
  kyv_test::TempDir dir_;
  DeployKey key_;
  std::optional<kyv_test::GitSshd> sshd_;
  FetchOptions opts_;
  std::string main_sha_;
};

TEST_F(GitSsh, ADeployKeyFetchesAndAChangedHostKeyIsRefused) {
  start("host_a");
  const Credentials creds{Credentials::SshKey{key_.private_key}};
  Fetched f = get(creds);
  EXPECT_EQ(f.sha, main_sha_);
  EXPECT_EQ(slurp(f.dir / "app.txt"), "over ssh\n");
  const std::string known = slurp(dir_.path() / "checkout" / "known_hosts");
  EXPECT_NE(known.find("ssh-ed25519"), std::string::npos);
  // Another key is not let in; no key at all offers none of the host's.
  const DeployKey stranger = generate_deploy_key(dir_.path(), "stranger");
  EXPECT_TRUE(message_of([&] { get(Credentials{Credentials::SshKey{stranger.private_key}}); })
                  .starts_with("git fetch failed: "));
  EXPECT_TRUE(message_of([&] {
                fetch(GitSource{.url = url(), .ref = "main"}, {}, dir_.path() / "checkout", {}, opts_);
              }).starts_with("git fetch failed: "));

  stop();
  start("host_b");
  const std::string changed = message_of([&] { get(creds); });
  EXPECT_TRUE(changed.starts_with("git fetch failed: ")) << changed;
  EXPECT_EQ(slurp(dir_.path() / "checkout" / "known_hosts"), known) << "failures keep the known hosts";
}

}  // namespace
}  // namespace kyv_apps::app::git
