// The DNS hosts directory, read by a real dnsmasq and queried with dig.
#include "kyv_core/discovery.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/process.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::discovery {
namespace {

namespace fs = std::filesystem;
using kyv_test::message_of;

const org::OrgId kAcme = org::OrgId::parse("acme");

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Discovery, RootFromTheEnvironment) {
  kyv_test::ScopedEnv env;
  env.set("KYV_DNS_DIR", "");
  EXPECT_EQ(root(), "/var/lib/kyv/dns");
  env.set("KYV_DNS_DIR", "/x/dns");
  EXPECT_EQ(root(), "/x/dns");
  env.unset("KYV_DNS_DIR");
  EXPECT_EQ(root(), "/var/lib/kyv/dns");
}

TEST(Discovery, RenderSortsAndNamesSanitised) {
  EXPECT_EQ(render(kAcme, "shop", "api", {"10.20.0.7", "10.20.0.5"}, "prod"),
            "10.20.0.5 api.shop.acme.kyv api.shop api.prod.acme.kyv api.prod\n"
            "10.20.0.7 api.shop.acme.kyv api.shop api.prod.acme.kyv api.prod\n");
  EXPECT_EQ(render(kAcme, "shop", "My_Api", {"10.0.0.2", "fd00::1", "10.0.0.1", "10.0.0.2", "10.0.0.10"}, std::nullopt),
            "10.0.0.1 my-api.shop.acme.kyv my-api.shop\n10.0.0.2 my-api.shop.acme.kyv my-api.shop\n"
            "10.0.0.10 my-api.shop.acme.kyv my-api.shop\nfd00::1 my-api.shop.acme.kyv my-api.shop\n");
  EXPECT_EQ(render(kAcme, "shop", "api", {}, std::nullopt), "");
}

TEST(Discovery, PublishPruneAndOrgs) {
  kyv_test::TempDir tmp;
  fs::path dir = tmp.path() / "acme";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0750);
  publish(dir, kAcme, "shop", "Web_1", {"10.0.0.1"}, std::nullopt);
  EXPECT_EQ(read(dir / "shop.web-1"), "10.0.0.1 web-1.shop.acme.kyv web-1.shop\n");
  EXPECT_EQ(mode_of(dir / "shop.web-1"), 0640u);
  ::chmod(dir.c_str(), 0755);
  publish(dir, kAcme, "shop", "api", {"10.0.0.2"}, std::nullopt);
  EXPECT_EQ(mode_of(dir / "shop.api"), 0644u);
  publish(dir, kAcme, "shop", "api", {}, std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "shop.api"));
  publish(dir, kAcme, "shop", "api", {}, std::nullopt);
  EXPECT_EQ(message_of([&] { publish(dir, kAcme, "../x", "api", {"10.0.0.1"}, std::nullopt); }),
            "stack name \"../x\": up to 30 characters of [a-z0-9-], starting with a letter");

  std::ofstream(dir / ".shop.db.tmp") << "x";
  std::ofstream(dir / "foreign") << "x";
  fs::create_directories(dir / "sub");
  prune(dir, {{"shop", "Web_1"}});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"shop.web-1", "sub"}));
  prune(dir, {});
  EXPECT_FALSE(fs::exists(dir / "shop.web-1"));

  // Orgs: only old directories of unknown orgs go.
  for (const char* d : {"gone", "young", "live", "Not_An_Org"}) fs::create_directories(tmp.path() / d);
  std::ofstream(tmp.path() / "file-org") << "x";
  auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1));
  for (const char* d : {"gone", "live", "Not_An_Org", "file-org"}) {
    struct utimbuf t {
      old, old
    };
    ::utime((tmp.path() / d).c_str(), &t);
  }
  EXPECT_TRUE(prune_orgs_in(tmp.path(), {}, std::chrono::seconds(600)).empty());
  EXPECT_TRUE(fs::exists(tmp.path() / "gone"));
  EXPECT_EQ(prune_orgs_in(tmp.path(), {org::OrgId::parse("live"), kAcme}, std::chrono::seconds(600)),
            std::vector<std::string>{"gone"});
  for (const char* d : {"young", "live", "Not_An_Org", "file-org", "acme"})
    EXPECT_TRUE(fs::exists(tmp.path() / d)) << d;
}

TEST(Discovery, PrepareOrgWithoutARoot) {
  kyv_test::TempDir tmp;
  EXPECT_EQ(prepare_org_in(tmp.path() / "missing", kAcme), std::nullopt);
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_EQ(prepare_org_in(tmp.path() / "file", kAcme), std::nullopt);
}

// Real peers: dnsmasq as nobody:incus reading the hosts directory, and dig.
class DnsmasqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run dnsmasq as nobody:incus";
    if (!::getgrnam("incus")) {
      ASSERT_EQ(kyv_test::run_command("groupadd --system incus 2>&1 || getent group incus").status, 0);
    }
    const group* g = ::getgrnam("incus");
    ASSERT_NE(g, nullptr);
    gid = g->gr_gid;
    // The path down to the root lets others through, as host setup leaves it.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    dns = tmp.path() / "dns";
    ASSERT_EQ(::mkdir(dns.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dns.c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(dns.c_str(), 02750), 0);
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // dnsmasq takes the port for UDP and TCP: one free for both.
  static int free_for_both() {
    for (int i = 0; i < 50; ++i) {
      int p = kyv_test::free_port(SOCK_DGRAM);
      int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(tcp);
      if (ok) return p;
    }
    return 0;
  }
  void start(const fs::path& dir) {
    port = free_for_both();
    ASSERT_NE(port, 0);
    auto p =
        process::spawn_piped({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                              "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                              "--hostsdir=" + dir.string(), "--user=nobody", "--group=incus", "--pid-file="});
    ASSERT_TRUE(p.has_value());
    pid = p->pid;
    out = std::move(p->out);
    err = std::move(p->err);
  }
  // The A records, sorted: dnsmasq may rotate their order.
  std::string dig(const std::string& name) {
    return kyv_test::run_command(
               fmt::format("dig +short +time=1 +tries=1 @127.0.0.1 -p {} {} A 2>&1 | sort", port, name))
        .out;
  }
  // dnsmasq picks changes up by inotify: ask until the answer is there.
  bool answers(const std::string& name, const std::string& want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (dig(name) == want) return true;
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        char buf[4096] = {};
        ssize_t n = ::read(err.get(), buf, sizeof buf - 1);
        ADD_FAILURE() << "dnsmasq ended: " << (n > 0 ? buf : "");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << name << ": " << dig(name) << " (want " << want << ")";
    return false;
  }

  kyv_test::TempDir tmp;
  fs::path dns;
  gid_t gid = 0;
  int port = 0;
  pid_t pid = -1;
  fd::UniqueFd out, err;
};

TEST_F(DnsmasqTest, ServiceNamesAnswerAndFollowTheList) {
  mode_t old = ::umask(077);
  auto dir = prepare_org_in(dns, kAcme);
  ::umask(old);
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  EXPECT_EQ(st.st_gid, gid);
  // Again: an existing directory of the right group comes back unchanged.
  EXPECT_EQ(prepare_org_in(dns, kAcme), dir);

  start(*dir);
  old = ::umask(077);
  publish(*dir, kAcme, "shop", "api", {"10.20.0.7", "10.20.0.5"}, std::nullopt);
  ::umask(old);
  ASSERT_EQ(::stat((*dir / "shop.api").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_TRUE(answers("api.shop.acme.kyv", "10.20.0.5\n10.20.0.7\n"));
  EXPECT_EQ(dig("api.shop"), "10.20.0.5\n10.20.0.7\n");

  publish(*dir, kAcme, "shop", "api", {"10.20.0.9"}, std::nullopt);
  EXPECT_TRUE(answers("api.shop.acme.kyv", "10.20.0.9\n"));
  publish(*dir, kAcme, "shop", "api", {}, std::nullopt);
  EXPECT_TRUE(answers("api.shop.acme.kyv", ""));
}

TEST_F(DnsmasqTest, ForeignGroupUnderASetgidRootIsRefused) {
  ASSERT_EQ(::mkdir((dns / "acme").c_str(), 0750), 0);
  ASSERT_EQ(::chown((dns / "acme").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((dns / "acme").c_str(), 0750), 0);
  EXPECT_EQ(message_of([&] { prepare_org_in(dns, kAcme); }),
            (dns / "acme").string() +
                " is not readable by dnsmasq (want group incus, setgid, g+rx); delete it and run this again");
}

}  // namespace
}  // namespace kyv_core::discovery
