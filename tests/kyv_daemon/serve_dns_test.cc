// The org's service names as incus's dnsmasq reads them: Debian's dnsmasq
// as nobody in a network namespace of its own, its --hostsdir under a 0700
// state root, reaches the names only once kyv serve made the path
// searchable.
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/discovery.h"
#include "kyv_core/org.h"
#include "kyv_core/process.h"
#include "serve_support.h"
#include "support/poll.h"

namespace {

using daemon_test::Serve;
using daemon_test::shell_quote;
namespace fs = std::filesystem;

// dnsmasq on 127.0.0.1:53 of a fresh network namespace, as nobody:incus.
class NsDnsmasq {
 public:
  explicit NsDnsmasq(const fs::path& hostsdir) {
    const std::string cmd =
        "ip link set lo up && exec dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts "
        "--bind-interfaces --listen-address=127.0.0.1 --port=53 --user=nobody --group=incus --pid-file= "
        "--log-facility=- --address=/ready.test/192.0.2.1 --hostsdir=" +
        shell_quote(hostsdir.string());
    auto p = kyv_core::process::spawn_piped({"unshare", "--net", "sh", "-c", cmd});
    EXPECT_TRUE(p.has_value());
    if (!p) return;
    pid_ = p->pid;
    err_ = std::move(p->err);
  }
  ~NsDnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Its log (standard error) once it holds `text`, or what came within
  // the limit.
  std::string log_until(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (log_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{err_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
        if (left.count() <= 0) break;
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(err_.get(), buf, sizeof buf);
      if (n <= 0) break;
      log_.append(buf, static_cast<std::size_t>(n));
    }
    return log_;
  }
  // The A records of the name, asked inside the namespace, sorted.
  std::string dig(const std::string& name) const {
    return kyv_test::run_command(fmt::format("nsenter --net=/proc/{}/ns/net dig +short +time=1 +tries=1 "
                                             "@127.0.0.1 {} A 2>&1 | sort",
                                             pid_, name))
        .out;
  }
  // Asks until the answer is `want` (dnsmasq is up and read the directory).
  bool answers(const std::string& name, const std::string& want) {
    std::string last;
    bool ok = kyv_test::eventually(
        [&] {
          if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          last = dig(name);
          return last == want;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    EXPECT_TRUE(ok && pid_ > 0) << name << ": " << last << " (want " << want << ")" << log_;
    return ok && pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
  kyv_core::fd::UniqueFd err_;
  std::string log_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ServeDns, DnsmasqReachesTheHostsDirectoryOnceServeOpenedThePath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and dnsmasq as nobody";
  if (!::getgrnam("incus")) {
    ASSERT_EQ(kyv_test::run_command("groupadd --system incus 2>&1 || getent group incus").status, 0);
  }
  const group* g = ::getgrnam("incus");
  ASSERT_NE(g, nullptr);

  kyv_test::Sim sim;
  Serve s(sim);
  const fs::path root = s.state();
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  // The hosts directory as host setup and an earlier run left it.
  const fs::path dns = root / "dns";
  ASSERT_EQ(::mkdir(dns.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dns.c_str(), 0, g->gr_gid), 0);
  ASSERT_EQ(::chmod(dns.c_str(), 02750), 0);
  const auto org = kyv_core::org::OrgId::default_org();
  auto dir = kyv_core::discovery::prepare_org_in(dns, org);
  ASSERT_TRUE(dir);
  kyv_core::discovery::publish(*dir, org, "shop", "api", {"10.20.0.7", "10.20.0.5"}, std::nullopt);
  const std::string name = "api.shop.default.kyv";

  // Before: nobody cannot pass the state root; dnsmasq serves, but not the
  // directory's names.
  {
    NsDnsmasq before(*dir);
    ASSERT_TRUE(before.answers("ready.test", "192.0.2.1\n"));
    EXPECT_NE(before.log_until("Permission denied").find(fmt::format("bad dynamic directory {}", dir->string())),
              std::string::npos);
    EXPECT_EQ(before.dig(name), "");
  }

  ASSERT_TRUE(s.start()) << s.err();
  EXPECT_EQ(mode_of(root), 0711u);
  EXPECT_NE(s.err().find(fmt::format("kyv serve: {} is now 711 so dnsmasq can reach service names in {}",
                                     root.string(), dns.string())),
            std::string::npos)
      << s.err();

  // Start-up pruned the names of stacks it does not hold (there is no
  // stored "shop"); a running service publishes its names again.
  kyv_core::discovery::publish(*dir, org, "shop", "api", {"10.20.0.7", "10.20.0.5"}, std::nullopt);
  // The org's network hands dnsmasq that directory; dnsmasq answers from it.
  std::string hostsdir;
  for (const auto& n : sim.get("/1.0/networks?recursion=1")) {
    const auto config = n.value("config", nlohmann::json::object());
    if (config.value("user.kyv.org", "") == "default") hostsdir = config.value("raw.dnsmasq", "");
  }
  EXPECT_EQ(hostsdir, "hostsdir=" + dir->string());
  NsDnsmasq after(*dir);
  EXPECT_TRUE(after.answers(name, "10.20.0.5\n10.20.0.7\n"));
  EXPECT_EQ(after.log_until("bad dynamic directory", std::chrono::seconds(0)).find("bad dynamic directory"),
            std::string::npos);
  // Only the state root changed: the directories below keep their modes.
  EXPECT_EQ(mode_of(dns), 02750u);
  EXPECT_EQ(s.stop(), 0) << s.err();
}

}  // namespace
