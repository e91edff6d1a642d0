// Fetching git sources: real fetches from a git daemon (branches, tags,
// pinned commits, sub-directories, stale locks, submodules), the address
// guard in front of every run, and the credentials' environment.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "kyv_apps/app/git.h"
#include "kyv_core/process.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/poll.h"
#include "support/scoped_env.h"

namespace kyv_apps::app::git {
namespace {

namespace fs = std::filesystem;
using kyv_test::message_of;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const char* kGit = "git -c user.name=t -c user.email=t@example.test -c init.defaultBranch=main ";

// Bare repositories served by a real git daemon on loopback.
class GitFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kyv-gitfetch-" + random_hex(6));
    fs::create_directories(dir_ / "repos");
    const std::string w = (dir_ / "work").string();
    sh(std::string(kGit) + "init -q " + w);
    fs::create_directories(dir_ / "work" / "app");
    std::ofstream(dir_ / "work" / "app" / "main.txt") << "one\n";
    fs::create_symlink("/", dir_ / "work" / "link");
    sh(std::string(kGit) + "-C " + w + " add -A && " + kGit + "-C " + w + " commit -qm 'first commit'");
    tag_sha_ = sh(std::string(kGit) + "-C " + w + " rev-parse HEAD");
    sh(std::string(kGit) + "-C " + w + " tag v1");
    std::ofstream(dir_ / "work" / "app" / "main.txt") << "two\n";
    sh(std::string(kGit) + "-C " + w + " commit -qam 'second commit'");
    main_sha_ = sh(std::string(kGit) + "-C " + w + " rev-parse HEAD");
    sh(std::string(kGit) + "clone -q --bare " + w + " " + (dir_ / "repos" / "r.git").string());

    port_ = kyv_test::free_port();
    std::vector<std::string> argv = {"git", "daemon", "--listen=127.0.0.1", "--port=" + std::to_string(port_),
                                     "--base-path=" + (dir_ / "repos").string(), "--export-all", "--reuseaddr",
                                     (dir_ / "repos").string()};
    auto started = kyv_core::process::spawn_piped(argv);
    ASSERT_TRUE(started.has_value());
    daemon_ = std::move(*started);
    ASSERT_TRUE(kyv_test::eventually([&] {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      return ok;
    }));
    opts_.allow_private = true;
  }
  void TearDown() override {
    if (daemon_.pid > 0) {
      ::kill(daemon_.pid, SIGTERM);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  std::string url() const { return "git://127.0.0.1:" + std::to_string(port_) + "/r.git"; }
  Fetched get(const std::string& ref, std::optional<std::string> subdir = {}, std::vector<std::string>* lines = nullptr) {
    GitSource s{.url = url(), .ref = ref, .subdir = subdir};
    return fetch(s, {}, dir_ / "checkout", [&](const std::string& l) {
      if (lines) lines->push_back(l);
    }, opts_);
  }

  fs::path dir_;
  int port_ = 0;
  kyv_core::process::Piped daemon_;
  std::string main_sha_;
  std::string tag_sha_;
  FetchOptions opts_;
};

TEST_F(GitFetch, RefsTagsAndPins) {
  std::string upper = main_sha_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string ref;
    std::string sha;  // empty: the message below
    std::string error;
  };
  const Case cases[] = {
      {"main", main_sha_, ""},
      {"v1", tag_sha_, ""},  // only a tag has the name: found by the second fetch
      {"refs/heads/main", main_sha_, ""},
      {"refs/tags/v1", tag_sha_, ""},
      {upper, main_sha_, ""},
      {main_sha_.substr(0, 7), "", "git fetch failed: fatal: couldn't find remote ref " + main_sha_.substr(0, 7)},
      {"refs/heads/v1", "", "git fetch failed: fatal: couldn't find remote ref refs/heads/v1"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      Fetched f = get(c.ref);
      EXPECT_EQ(f.sha, c.sha) << c.ref;
      EXPECT_EQ(f.subject, c.sha == main_sha_ ? "second commit" : "first commit") << c.ref;
      EXPECT_EQ(f.dir, dir_ / "checkout" / "repo");
      EXPECT_EQ(slurp(f.dir / "app" / "main.txt"), c.sha == main_sha_ ? "two\n" : "one\n") << c.ref;
    } else {
      EXPECT_EQ(message_of([&] { get(c.ref); }), c.error) << c.ref;
    }
  }
  // The temporary directory never outlives a fetch.
  for (const auto& e : fs::directory_iterator(dir_ / "checkout")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
  }
}

TEST_F(GitFetch, ProgressAndSubdirs) {
  std::vector<std::string> lines;
  get("main", "app", &lines);
  EXPECT_EQ(lines.front(), "fetching " + url() + " main");
  EXPECT_EQ(lines.back(), "checked out " + main_sha_ + ": second commit");
  EXPECT_EQ(message_of([&] { get("main", "link"); }), "subdir \"link\" is not a directory in the repository");
  EXPECT_EQ(message_of([&] { get("main", "nope"); }), "subdir \"nope\" is not in the repository");
}

TEST_F(GitFetch, StaleLockOrMissingTreeStartsAfresh) {
  get("main");
  // What a fetch killed mid-way leaves behind.
  std::ofstream(dir_ / "checkout" / "repo" / ".git" / "shallow.lock") << "";
  std::ofstream(dir_ / "checkout" / "repo" / "stray") << "x";
  EXPECT_EQ(get("main").sha, main_sha_);
  EXPECT_FALSE(fs::exists(dir_ / "checkout" / "repo" / "stray"));
  // Untracked files of an intact tree are cleaned too.
  std::ofstream(dir_ / "checkout" / "repo" / "stray") << "x";
  EXPECT_EQ(get("v1").sha, tag_sha_);
  EXPECT_FALSE(fs::exists(dir_ / "checkout" / "repo" / "stray"));
}

// Whatever a build left in a checkout it reuses, a fetch hands back
// exactly the commit's files.
TEST_F(GitFetch, ReusedCheckoutHoldsOnlyTheCommitsFiles) {
  const fs::path repo = dir_ / "checkout" / "repo";
  auto tree = [&] {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      out.push_back(it->path().lexically_relative(repo).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  get("main");
  const std::vector<std::string> want = {"app", "app/main.txt", "link"};
  ASSERT_EQ(tree(), want);
  struct Case {
    const char* what;
    std::function<void()> leave;
  };
  const Case cases[] = {
      {"an untracked file", [&] { std::ofstream(repo / "stray") << "x"; }},
      {"an untracked tree",
       [&] {
         fs::create_directories(repo / "out" / "bin");
         std::ofstream(repo / "out" / "bin" / "x") << "x";
       }},
      {"an ignored file",
       [&] {
         fs::create_directories(repo / ".git" / "info");
         std::ofstream(repo / ".git" / "info" / "exclude", std::ios::app) << "*.tmp\n";
         std::ofstream(repo / "app" / "cache.tmp") << "x";
       }},
      {"a nested repository", [&] { sh(std::string(kGit) + "init -q " + (repo / "vendor").string()); }},
      {"a changed tracked file", [&] { std::ofstream(repo / "app" / "main.txt") << "changed\n"; }},
      {"a removed tracked file", [&] { fs::remove(repo / "app" / "main.txt"); }},
      {"a tracked link made a directory",
       [&] {
         fs::remove(repo / "link");
         fs::create_directories(repo / "link" / "d");
       }},
  };
  for (const auto& c : cases) {
    c.leave();
    EXPECT_EQ(get("main").sha, main_sha_) << c.what;
    EXPECT_EQ(tree(), want) << c.what;
    EXPECT_EQ(slurp(repo / "app" / "main.txt"), "two\n") << c.what;
    EXPECT_TRUE(fs::is_symlink(repo / "link")) << c.what;
  }
}

TEST_F(GitFetch, RunKilledAtTheLimitLeavesNoWedgedCheckout) {
  get("main");
  // A git whose fetch hangs (a stalled server); every other run is real.
  const fs::path bin = dir_ / "hanging-git";
  std::ofstream(bin) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = fetch ] && exec sleep 1000; done\nexec git \"$@\"\n";
  fs::permissions(bin, fs::perms::owner_all);
  kyv_core::clock::FakeClock clock;
  {
    kyv_test::ScopedEnv env;
    env.set("KYV_GIT_BIN", bin.string());
    FetchOptions o = opts_;
    o.clock = &clock;
    GitSource s{.url = url()};
    EXPECT_EQ(message_of([&] { fetch(s, {}, dir_ / "checkout", {}, o); }), "git fetch took longer than 600s");
  }
  EXPECT_FALSE(fs::exists(dir_ / "checkout" / "repo"));
  EXPECT_EQ(get("main").sha, main_sha_);
}

TEST_F(GitFetch, SubmodulesThroughARelativeUrl) {
  const std::string w = (dir_ / "lib").string();
  sh(std::string(kGit) + "init -q " + w + " && echo lib > " + w + "/lib.txt && " + kGit + "-C " + w + " add -A && " +
     kGit + "-C " + w + " commit -qm lib");
  sh(std::string(kGit) + "clone -q --bare " + w + " " + (dir_ / "repos" / "lib.git").string());
  const std::string top = (dir_ / "work").string();
  sh(std::string(kGit) + "-C " + top + " -c protocol.file.allow=always submodule add -q " +
     (dir_ / "repos" / "lib.git").string() + " lib");
  sh(std::string(kGit) + "-C " + top + " config --file .gitmodules submodule.lib.url ../lib.git");
  sh(std::string(kGit) + "-C " + top + " add -A && " + kGit + "-C " + top + " commit -qm sub && " + kGit + "-C " + top +
     " push -q " + (dir_ / "repos" / "r.git").string() + " main");
  GitSource s{.url = url(), .ref = "main", .submodules = true};
  Fetched f = fetch(s, {}, dir_ / "checkout", {}, opts_);
  EXPECT_EQ(slurp(f.dir / "lib" / "lib.txt"), "lib\n");

  // The submodule's host goes through the guard as well as the source's.
  int calls = 0;
  FetchOptions guarded = opts_;
  guarded.allow_private = true;
  guarded.dialer.resolver = [&](const std::string&, std::uint16_t) {
    ++calls;
    return std::expected<std::vector<kyv_core::net::IpAddr>, std::string>(
        std::vector<kyv_core::net::IpAddr>{*kyv_core::net::parse_ip("127.0.0.1")});
  };
  GitSource named = s;
  named.url = "git://localhost:" + std::to_string(port_) + "/r.git";
  fetch(named, {}, dir_ / "checkout2", {}, guarded);
  EXPECT_EQ(calls, 2);  // the source and its one submodule

  // git:// is not pinned, so the seam can let the source pass as public
  // and refuse the submodule: nothing is cloned into it.
  calls = 0;
  guarded.allow_private = false;
  guarded.dialer.resolver = [&](const std::string&, std::uint16_t) {
    ++calls;
    return std::expected<std::vector<kyv_core::net::IpAddr>, std::string>(std::vector<kyv_core::net::IpAddr>{
        *kyv_core::net::parse_ip(calls == 1 ? "93.184.216.34" : "10.0.0.5")});
  };
  const std::string msg = message_of([&] { fetch(named, {}, dir_ / "checkout3", {}, guarded); });
  EXPECT_TRUE(msg.starts_with("submodule \"git://localhost:" + std::to_string(port_) +
                              "/lib.git\": refusing localhost: 10.0.0.5 is"))
      << msg;
  EXPECT_FALSE(fs::exists(dir_ / "checkout3" / "repo" / "lib" / "lib.txt"));
}

// Hosts resolved through the seam; the fake git records every run.
TEST(GitFetchGuard, RefusedBeforeAnyRun) {
  const fs::path dir = fs::temp_directory_path() / ("kyv-gitguard-" + random_hex(6));
  fs::create_directories(dir);
  const fs::path bin = dir / "git";
  std::ofstream(bin) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << (dir / "runs").string() << "\necho -- >> "
                     << (dir / "runs").string() << "\nexit 0\n";
  fs::permissions(bin, fs::perms::owner_all);
  kyv_test::ScopedEnv env;
  env.set("KYV_GIT_BIN", bin.string());
  for (const char* addr : {"127.0.0.1", "::1", "10.0.0.5", "169.254.169.254"}) {
    FetchOptions o;
    o.dialer.resolver = [&](const std::string&, std::uint16_t) {
      return std::expected<std::vector<kyv_core::net::IpAddr>, std::string>(
          std::vector<kyv_core::net::IpAddr>{*kyv_core::net::parse_ip(addr)});
    };
    for (const char* url : {"https://forge.example/o/r.git", "git@forge.example:o/r.git", "git://forge.example/r"}) {
      GitSource s{.url = url};
      std::string msg = message_of([&] { fetch(s, {}, dir / "co", {}, o); });
      EXPECT_TRUE(msg.starts_with(fmt::format("git URL \"{}\": refusing forge.example", url))) << msg;
      EXPECT_NE(msg.find("private targets are off"), std::string::npos) << msg;
    }
    EXPECT_FALSE(fs::exists(dir / "runs")) << addr;
    // With the switch the run goes ahead, pinned to the checked address.
    o.allow_private = true;
    GitSource s{.url = "https://forge.example:8443/o/r.git"};
    fetch(s, {}, dir / "co", {}, o);
    std::string runs = slurp(dir / "runs");
    std::string ip = std::string(addr).find(':') != std::string::npos ? fmt::format("[{}]", addr) : addr;
    EXPECT_NE(runs.find("http.curloptResolve=forge.example:8443:" + ip + "\n"), std::string::npos) << runs;
    EXPECT_EQ(runs.find("http.followRedirects=false"), std::string::npos);
    fs::remove(dir / "runs");
  }
  // A public address: pinned, and redirects are not followed.
  FetchOptions o;
  o.dialer.resolver = [](const std::string&, std::uint16_t) {
    return std::expected<std::vector<kyv_core::net::IpAddr>, std::string>(std::vector<kyv_core::net::IpAddr>{
        *kyv_core::net::parse_ip("93.184.216.34"), *kyv_core::net::parse_ip("2606:2800:220:1::1")});
  };
  fetch(GitSource{.url = "https://forge.example/o/r.git"}, {}, dir / "co", {}, o);
  std::string runs = slurp(dir / "runs");
  EXPECT_NE(runs.find("http.curloptResolve=forge.example:443:93.184.216.34,[2606:2800:220:1::1]\n"), std::string::npos)
      << runs;
  EXPECT_NE(runs.find("http.followRedirects=false\n"), std::string::npos);
  fs::remove_all(dir);
}

TEST(GitCredentials, Environment) {
  const fs::path tmp = fs::temp_directory_path() / ("kyv-gitcred-" + random_hex(6));
  fs::create_directories(tmp);
  const fs::path kh = "/k/known_hosts";
  using Pairs = EnvPairs;
  EXPECT_EQ(Credentials{}.env("https://g.example/r", tmp, kh), Pairs{});
  EXPECT_EQ(Credentials{}.env("git@g.example:o/r", tmp, kh),
            (Pairs{{"GIT_SSH_COMMAND", ssh_command(std::nullopt, kh)}}));
  Credentials tok{Credentials::Token{"bot", "s3cr3t"}};
  EXPECT_EQ(tok.env("https://g.example:8443/o/r.git?x", tmp, kh),
            (Pairs{{"GIT_CONFIG_COUNT", "1"},
                   {"GIT_CONFIG_KEY_0", "http.https://g.example:8443/.extraHeader"},
                   {"GIT_CONFIG_VALUE_0", "Authorization: Basic Ym90OnMzY3IzdA=="}}));
  EXPECT_EQ(message_of([&] { tok.env("http://g.example/r", tmp, kh); }), "token auth needs an https:// URL");
  Credentials broken{Credentials::Token{"x-access-token", "a\nb"}};
  EXPECT_EQ(message_of([&] { broken.env("https://g.example/r", tmp, kh); }), "the git token holds a line break");

  const std::pair<std::string, std::string> keys[] = {{"KEY", "KEY\n"}, {"KEY\n", "KEY\n"}, {"", "\n"}};
  for (const auto& [stored, written] : keys) {
    fs::remove(tmp / "key");
    Credentials k{Credentials::SshKey{stored}};
    Pairs got = k.env("ssh://git@g.example/r", tmp, kh);
    EXPECT_EQ(got, (Pairs{{"GIT_SSH_COMMAND", ssh_command(tmp / "key", kh)}}));
    EXPECT_EQ(slurp(tmp / "key"), written);
    struct stat st{};
    ASSERT_EQ(::stat((tmp / "key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The key file is made exclusively.
  EXPECT_NE(message_of([&] { Credentials{Credentials::SshKey{"K"}}.env("git@g:r", tmp, kh); }), "(no error)");
  fs::remove_all(tmp);
}

TEST(GitCredentials, SshCommand) {
  EXPECT_EQ(ssh_command(fs::path("/t/it's/key"), "/d/known_hosts"),
            "ssh -F /dev/null -i '/t/it'\\''s/key' -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes "
            "-o StrictHostKeyChecking=accept-new -o UserKnownHostsFile='/d/known_hosts' -o ConnectTimeout=30");
  // Without a key, ssh offers no identity at all, not the host user's own.
  std::string cmd = ssh_command(std::nullopt, "/dev/null");
  ASSERT_TRUE(cmd.starts_with("ssh "));
  auto ran = kyv_core::process::run_collected({"/bin/sh", "-c", cmd + " -G forge.example"});
  ASSERT_TRUE(ran.has_value());
  std::vector<std::string> identities;
  std::stringstream ss(ran->out);
  for (std::string l; std::getline(ss, l);) {
    if (l.starts_with("identityfile ")) identities.push_back(l);
  }
  EXPECT_EQ(identities, std::vector<std::string>{"identityfile none"});
}

TEST(GitDeployKey, MakesAnEd25519Pair) {
  const fs::path work = fs::temp_directory_path() / ("kyv-gitkey-" + random_hex(6));
  DeployKey k = generate_deploy_key(work, "kyv org/app");
  EXPECT_TRUE(k.private_key.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) << k.private_key;
  EXPECT_TRUE(k.public_key.starts_with("ssh-ed25519 ")) << k.public_key;
  EXPECT_TRUE(k.public_key.ends_with(" kyv org/app")) << k.public_key;
  EXPECT_TRUE(fs::is_empty(work));
  fs::remove_all(work);
}

}  // namespace
}  // namespace kyv_apps::app::git
