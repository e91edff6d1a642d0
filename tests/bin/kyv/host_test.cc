/*
 * Checks the host setup in three layers, from pure text up to a whole run. First the helpers are
 * called directly with literal text or temporary files: the edit of the firewall rules, the route
 * and group lookups, the ufw rule list and the check of a registry address. Then the real binary
 * prints its plan with --dry-run against the simulator. Last, host_setup runs inside the test
 * process through a HostEnv whose paths, root flag, ufw status and command runner are replaced, so
 * that files really change under a temporary directory while commands are just recorded in order.
 */
#include "kyv/host.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv::host {
namespace {

// The whole text, markers included, is compared byte for byte by the tests below, both in the
// rewritten rules and in the dry run's output. A change to one rule in the code under test has to
// be made here too.
const std::string kBlock =
    "# kyv org bridges: begin\n"
    "-A ufw-before-input -i kyvbr+ -p udp --dport 67 -j ACCEPT\n"
    "-A ufw-before-forward -i kyvbr+ -o kyvbr+ -m physdev --physdev-is-bridged -j ACCEPT\n"
    "-A ufw-before-input -i incusbr0 -p udp --dport 67 -j ACCEPT\n"
    "-A ufw-before-forward -i incusbr0 -o incusbr0 -m physdev --physdev-is-bridged -j ACCEPT\n"
    "# kyv org bridges: end\n";

// An empty optional from with_before_rules means that the file needs no write, so the caller can
// tell "nothing to do" from "write this text". The cases cover insertion, replacement and both
// ways of leaving the text alone.
TEST(HostSetup, BeforeRulesBlock) {
  // The length guards against a slip in the literal above: 25 and 23 bytes for the markers, 58 and
  // 84 for the kyvbr+ rules, 60 and 88 for the incusbr0 rules, 338 together.
  ASSERT_EQ(kBlock.size(), 338u);
  const std::string head = "*filter\n:ufw-before-input - [0:0]\n";
  const std::string first = "-A ufw-before-input -i lo -j ACCEPT\n";
  const std::string tail = "COMMIT\n";
  struct Case {
    const char* what;
    std::string text;
    // Without a value, the text must be left as it is: either the block is already exact or there
    // is no input rule to put it before.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"inserted once before the first input rule", head + first + first + tail, head + kBlock + first + first + tail},
      {"the exact block already there: no change", head + kBlock + first + tail, std::nullopt},
      {"an older block is replaced in place",
       head + "# kyv org bridges: begin\n-A old\n# kyv org bridges: end\n" + first + tail, head + kBlock + first + tail},
      {"a begin marker without its end falls back to insertion",
       head + "# kyv org bridges: begin\n" + first, head + "# kyv org bridges: begin\n" + kBlock + first},
      {"no input rule: left alone", head + tail, std::nullopt},
      {"a last line without a newline is kept", head + "-A ufw-before-input -j DROP",
       head + kBlock + "-A ufw-before-input -j DROP"},
  };
  // The case's description is printed on failure, since the loop would otherwise not show which
  // text was being edited.
  for (const auto& c : cases) EXPECT_EQ(with_before_rules(c.text), c.want) << c.what;
}

// A route counts as the default when its destination column is 00000000. In the first text docker0
// comes first with destination 0011A8C0 and is passed over, so the answer is eth0 and not simply
// the first interface listed.
TEST(HostSetup, DefaultRouteAndGroups) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\n";
  EXPECT_EQ(default_route_interface(header + "docker0\t0011A8C0\t00000000\t0001\neth0\t00000000\t0101A8C0\t0003\n"),
            "eth0");
  // An interface with just a network route gives no answer, even though it is the sole candidate.
  EXPECT_EQ(default_route_interface(header + "eth0\t0011A8C0\t00000000\t0001\n"), std::nullopt);
  // The header line is never a route, whatever it holds.
  EXPECT_EQ(default_route_interface("x 00000000\n"), std::nullopt);
  EXPECT_EQ(default_route_interface(""), std::nullopt);

  kyv_test::TempDir dir;
  auto groups = dir.path() / "group";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before group_exists opens it.
  std::ofstream(groups) << "root:x:0:\nincus-admin:x:998:dev\nnocolon\n";
  EXPECT_TRUE(group_exists("incus-admin", groups));
  EXPECT_TRUE(group_exists("nocolon", groups));
  // The name must match up to the colon: "incus" is a prefix of "incus-admin" and still must not
  // be found. A line with no colon is taken as a name in full, and a file that cannot be opened
  // holds no groups.
  EXPECT_FALSE(group_exists("incus", groups));
  EXPECT_FALSE(group_exists("root", dir.path() / "missing"));
}

// The list's order matters, as the run executes it from front to back and other tests pick rules
// by index. Six rules are the base; both flags together append three, so the ingress rules start
// at index 6 and the proxy rule is last at index 8.
TEST(HostSetup, RuleList) {
  auto base = ufw_rules("eth0", false, false);
  ASSERT_EQ(base.size(), 6u);
  EXPECT_EQ(base[1], (std::vector<std::string>{"ufw", "route", "allow", "in", "on", "kyvbr+", "out", "on", "eth0",
                                               "comment", "kyv org bridges: egress"}));
  EXPECT_EQ(base[3].back(), "kyv org bridges: workspace MCP");
  // Each argument is a separate word in the vector, so the port stands alone at index 8 and can be
  // compared without parsing a command line.
  EXPECT_EQ(base[3][8], "8481");
  auto both = ufw_rules("eth0", true, true);
  ASSERT_EQ(both.size(), 9u);
  EXPECT_EQ(both[6], (std::vector<std::string>{"ufw", "allow", "80/tcp", "comment", "kyv ingress: http"}));
  EXPECT_EQ(both[8], (std::vector<std::string>{"ufw", "allow", "in", "on", "kyvbrx+", "comment", "kyv sandbox egress: proxy"}));
}

// The address becomes a directory name under the trust directory, so slashes and ".." must be
// refused along with malformed ports. For example, 99999 is above 65535 and "12a" is not a number,
// while a host without a port is accepted.
TEST(HostSetup, RegistryAddressBecomesAPathOnlyWhenHostPort) {
  struct Case {
    const char* addr;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:5480", true}, {"registry.local", true}, {"[::1]:5480", true}, {"", false},
      {"../../etc:1", false},   {"a/b:1", false},         {"..", false},      {"host:", false},
      {"host:99999", false},    {"host:12a", false},      {"[::1", false},    {"ho st:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_addr_ok(c.addr), c.ok) << c.addr;
}

// The variables point both directories into the temporary one, and each is created in turn, so
// that the check is seen to fail with none and with one of them present. They are unset at the end
// because the environment is shared by the whole test process.
TEST(HostSetup, IsSetUpNeedsBothDirectories) {
  kyv_test::TempDir dir;
  ::setenv("KYV_DNS_DIR", (dir.path() / "dns").c_str(), 1);
  ::setenv("KYV_CONSOLE_DIR", (dir.path() / "console").c_str(), 1);
  EXPECT_FALSE(host_is_set_up());
  std::filesystem::create_directory(dir.path() / "dns");
  EXPECT_FALSE(host_is_set_up());
  std::filesystem::create_directory(dir.path() / "console");
  EXPECT_TRUE(host_is_set_up());
  ::unsetenv("KYV_DNS_DIR");
  ::unsetenv("KYV_CONSOLE_DIR");
}

// The printed form through the real binary, against the simulator.
TEST(HostSetup, DryRunPrintsTheCommands) {
  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  // These assignments are put in front of the shell command, hence the trailing space. They reach
  // the child alone and leave this process's environment as it is.
  std::string env = "INCUS_SOCKET=" + sim.socket().string() + " KYV_DNS_DIR=" + (dir.path() / "dns").string() +
                    " KYV_CONSOLE_DIR=" + (dir.path() / "console").string() + " ";
  auto r = kyv_test::run_command(env + kyv_test::kyv_binary().string() +
                                 " host setup --uplink eth0 --user dev --dry-run --public-ingress 2>/dev/null");
  EXPECT_EQ(r.status, 0) << r.out;
  // The expected line depends on the machine the test runs on: with a group named incus the
  // directory belongs to it with mode 2750, otherwise to the user's own group with 0755. Asking
  // group_exists here makes the test pass on both kinds of host.
  std::string dns = group_exists("incus") ? "install -d -m 2750 -o dev -g incus " : "install -d -m 0755 -o dev -g dev ";
  EXPECT_NE(r.out.find("# the directory service names are published in:\n" + dns + (dir.path() / "dns").string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("# no local registry yet (kyv registry setup); its CA comes later\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("# in /etc/ufw/before.rules, before the first -A ufw-before-input line:\n" + kBlock),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ufw allow in on kyvbr+ to any port 53 comment 'kyv org bridges: DNS'\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ufw allow 443/tcp comment 'kyv ingress: https'\nufw reload\n"
                       "# /etc/sysctl.d/60-kyv-ingress.conf:\n"
                       "# kyv serve's ingress binds 80 and 443 as an ordinary user.\n"
                       "net.ipv4.ip_unprivileged_port_start = 80\n\nsysctl -p /etc/sysctl.d/60-kyv-ingress.conf\n"),
            std::string::npos)
      << r.out;
  // The plan names this directory in an install command, but a dry run must not create it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "dns"));

  // Both variables are removed so that no user name can be found, and standard error is joined to
  // the output so that the full message can be compared.
  auto no_user = kyv_test::run_command("env -u SUDO_USER -u USER " + env + kyv_test::kyv_binary().string() +
                                       " host setup --uplink eth0 --dry-run 2>&1");
  EXPECT_EQ(no_user.status, 1);
  EXPECT_EQ(no_user.out, "kyv: cannot tell who runs kyv; pass --user\n");
  // Under sudo, USER names root while SUDO_USER names the person who called it; the latter has to
  // win, or the directories would be given to root.
  auto sudo_user = kyv_test::run_command("SUDO_USER=alice USER=root " + env + kyv_test::kyv_binary().string() +
                                         " host setup --uplink eth0 --dry-run 2>&1");
  EXPECT_NE(sudo_user.out.find("-o alice"), std::string::npos) << sudo_user.out;
}

}  // namespace
}  // namespace kyv::host

namespace kyv::host {
namespace {

// Host setup applied to a directory standing in for /etc, with a runner
// that records every command instead of running it.
struct Apply : ::testing::Test {
  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  HostEnv env;
  std::vector<std::vector<std::string>> ran;
  std::string fail_on;  // the first word after "install -d -m" or the program whose run fails
  std::string ufw = "Status: active\n";
  const std::string rules = "*filter\n-A ufw-before-input -i lo -j ACCEPT\nCOMMIT\n";

  void SetUp() override {
    ::setenv("INCUS_SOCKET", sim.socket().c_str(), 1);
    ::setenv("KYV_DNS_DIR", (dir.path() / "dns").c_str(), 1);
    ::setenv("KYV_CONSOLE_DIR", (dir.path() / "console").c_str(), 1);
    env.route_file = dir.path() / "route";
    env.group_file = dir.path() / "group";
    env.rules_file = dir.path() / "before.rules";
    env.ingress_sysctl = dir.path() / "60-kyv-ingress.conf";
    env.egress_sysctl = dir.path() / "61-kyv-egress.conf";
    env.trust_dir = dir.path() / "certs.d";
    env.root = true;
    // The lambda captures the fixture, so a test may change fail_on after SetUp and the next
    // command sees it. The command is recorded before the result is chosen, which is why a failing
    // command still counts in ran.
    env.run = [this](const std::vector<std::string>& argv) {
      ran.push_back(argv);
      // The first two words are joined and compared as a whole: "install -d" fails the first
      // install command, whatever its mode or owner. A command of a single word cannot be made to
      // fail.
      return !fail_on.empty() && argv.size() > 1 && argv[0] + " " + argv[1] == fail_on ? 1 : 0;
    };
    // Read at each call, so a test can replace ufw after SetUp and before it calls setup.
    env.ufw_status = [this] { return ufw; };
    std::ofstream(env.route_file) << "Iface\tDestination\tGateway\nwlan0\t00000000\t0101A8C0\n";
    std::ofstream(env.group_file) << "root:x:0:\nincus-admin:x:990:\n";
    std::ofstream(env.rules_file) << rules;
  }
  void TearDown() override {
    ::unsetenv("INCUS_SOCKET");
    ::unsetenv("KYV_DNS_DIR");
    ::unsetenv("KYV_CONSOLE_DIR");
  }
  // A missing file reads as an empty string, so a comparison with expected content fails instead
  // of throwing.
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs the setup; its status and what it printed on stdout.
  std::pair<int, std::string> setup(SetupOptions o) {
    // A fixed user keeps the expected command lines independent of who runs the tests.
    if (!o.user) o.user = "dev";
    testing::internal::CaptureStdout();
    int status = 0;
    try {
      status = host_setup(o, env);
    } catch (...) {
      // The capture has to end before the exception leaves, because GoogleTest allows one stdout
      // capture at a time. NoDefaultRoute calls setup again after a throw and would abort
      // otherwise.
      testing::internal::GetCapturedStdout();
      throw;
    }
    return {status, testing::internal::GetCapturedStdout()};
  }
};

TEST_F(Apply, ActiveUfwGetsTheBlockTheRulesAndAReload) {
  SetupOptions o;
  o.public_ingress = true;
  auto [status, out] = setup(o);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read(env.ingress_sysctl),
            "# kyv serve's ingress binds 80 and 443 as an ordinary user.\nnet.ipv4.ip_unprivileged_port_start = 80\n");
  // One sysctl call, two directories, eight ufw rules (six base and two ingress) and the final
  // reload. The sum pins the number of steps, and the indices below pin their order.
  ASSERT_EQ(ran.size(), 1u + 2u + 8u + 1u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"sysctl", "-p", env.ingress_sysctl.string()}));
  EXPECT_EQ(ran[1], (std::vector<std::string>{"install", "-d", "-m", "0755", "-o", "dev", "-g", "dev",
                                              (dir.path() / "dns").string()}));
  EXPECT_EQ(ran[2], (std::vector<std::string>{"install", "-d", "-m", "2770", "-o", "root", "-g", "incus-admin",
                                              (dir.path() / "console").string()}));
  // The rules start at ran[3], so ran[4] is the egress rule, whose ninth word is the outgoing
  // interface.
  EXPECT_EQ(ran[4][8], "wlan0");  // the default route's interface
  EXPECT_EQ(ran.back(), (std::vector<std::string>{"ufw", "reload"}));
  // The backup must hold the text from before the edit, so that the old rules can be put back.
  EXPECT_EQ(read(env.rules_file.string() + ".kyv-backup"), rules);
  EXPECT_NE(read(env.rules_file).find(kBlock + "-A ufw-before-input -i lo"), std::string::npos);
  EXPECT_NE(out.find(": wrote kyv's DHCP and same-org rules (backup at " + env.rules_file.string() + ".kyv-backup)\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("egress through wlan0\n")) << out;
  // No temporary file may be left beside the rules once they are written.
  EXPECT_FALSE(std::filesystem::exists(env.rules_file.string() + ".kyv-tmp"));

  // A second run finds the block in place: no new backup.
  std::filesystem::remove(env.rules_file.string() + ".kyv-backup");
  ran.clear();
  auto [again, out2] = setup({});
  EXPECT_EQ(again, 0);
  EXPECT_FALSE(std::filesystem::exists(env.rules_file.string() + ".kyv-backup"));
  EXPECT_EQ(out2.find("wrote kyv's"), std::string::npos) << out2;
}

TEST_F(Apply, InactiveUfwLeavesTheFirewallAlone) {
  ufw = "Status: inactive\n";
  std::filesystem::remove(env.rules_file);  // never read
  auto [status, out] = setup({});
  EXPECT_EQ(status, 0);
  // The two directories are still created; just the firewall steps are left out.
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_TRUE(out.ends_with("no active ufw: incus' own firewall rules already let org bridges through\n")) << out;
}

TEST_F(Apply, AFailedStepEndsTheRun) {
  fail_on = "install -d";
  try {
    setup({});
    // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
    FAIL();
  } catch (const kyv_core::error::Error& e) {
    EXPECT_EQ(e.message(), "install -d -m 0755 -o dev -g dev " + (dir.path() / "dns").string() + " failed");
  }
  // The failing command is the last one recorded, and the rules file keeps its text: nothing after
  // a failure is carried out.
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(read(env.rules_file), rules);
}

TEST_F(Apply, WithoutRootItOnlyPrints) {
  env.root = false;
  testing::internal::CaptureStderr();
  auto [status, out] = setup({});
  std::string err = testing::internal::GetCapturedStderr();
  // The plan goes to stdout and the reason to stderr, and the status is 1 because nothing was set
  // up.
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(ran.empty());
  EXPECT_NE(err.find("kyv host setup needs root to change the firewall; run it with sudo, or do this:\n"),
            std::string::npos)
      << err;
  EXPECT_NE(out.find("ufw reload\n"), std::string::npos);
  EXPECT_EQ(read(env.rules_file), rules);
}

TEST_F(Apply, NoDefaultRoute) {
  std::ofstream(env.route_file) << "Iface\tDestination\nwlan0\t0011A8C0\n";
  try {
    setup({});
    FAIL();
  } catch (const kyv_core::error::Error& e) {
    EXPECT_EQ(e.message(), "no default route; pass --uplink");
  }
  // The uplink is settled before the first command runs, so this error leaves the host unchanged.
  // A given uplink makes the same route file acceptable.
  EXPECT_TRUE(ran.empty());
  SetupOptions given;
  given.uplink = "eth9";
  EXPECT_EQ(setup(given).first, 0);
}

}  // namespace
}  // namespace kyv::host

namespace kyv::host {
namespace {

TEST_F(Apply, TheRegistryCaIsInstalledOnceAndOnlyUnderAHostPortName) {
  const std::string ca = "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n";
  sim.create_project("kyv-system", {{"user.kyv.registry.addr", "127.0.0.1:5480"}, {"user.kyv.registry.ca", ca}});
  ufw = "";
  auto path = env.trust_dir / "127.0.0.1:5480" / "ca.crt";
  SetupOptions dry;
  dry.dry_run = true;
  // The order of the three runs matters: the first dry run sees no certificate and prints the
  // commands to install it, the real run writes it, and the second dry run reports it as
  // installed.
  auto [s0, printed] = setup(dry);
  EXPECT_NE(printed.find("# trust the local registry (its CA, from incus project kyv-system):\ninstall -d -m 0755 " +
                         path.parent_path().string() + "\nincus project get kyv-system user.kyv.registry.ca > " +
                         path.string() + " && chmod 0644 " + path.string() + "\n"),
            std::string::npos)
      << printed;
  auto [s1, out] = setup({});
  EXPECT_EQ(s1, 0);
  EXPECT_EQ(read(path), ca);
  EXPECT_EQ(std::filesystem::status(path).permissions(), static_cast<std::filesystem::perms>(0644));
  EXPECT_NE(out.find(path.string() + ": the local registry's CA (incus pulls trust it)\n"), std::string::npos) << out;
  auto [s2, again] = setup(dry);
  EXPECT_NE(again.find("# the local registry's CA is installed at " + path.string() + "\n"), std::string::npos) << again;
}

TEST_F(Apply, ARegistryAddressThatIsNoHostPortIsNeverAPath) {
  sim.create_project("kyv-system", {{"user.kyv.registry.addr", "../../escape"}, {"user.kyv.registry.ca", "pem"}});
  ufw = "";
  testing::internal::CaptureStderr();
  auto [status, out] = setup({});
  std::string err = testing::internal::GetCapturedStderr();
  // A bad address skips the certificate with a warning and does not fail the rest of the setup.
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.find("kyv host setup: WARNING: the local registry's address \"../../escape\" is not HOST[:PORT]"),
            std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape"));
  // The trust directory itself must not appear either, so the address is rejected before any
  // directory is made.
  EXPECT_FALSE(std::filesystem::exists(env.trust_dir));
}

}  // namespace
}  // namespace kyv::host
