// The bootstrap's validators and its scripts: what an add may name, how
// texts are quoted, and the exact install script, unit and helper a box
// runs.
#include "kyv_server/servers/bootstrap.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyv_core/error.h"
#include "kyv_server/servers/upgrade.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace {

namespace b = kyv_server::servers::bootstrap;
namespace upgrade = kyv_server::servers::upgrade;
namespace fs = std::filesystem;
using kyv_core::error::Error;

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

fs::path golden_dir() { return fs::path(KYV_SOURCE_DIR) / "tests/kyv_server/servers/golden"; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares with a golden file; KYV_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const std::string& name, const std::string& text) {
  const fs::path p = golden_dir() / name;
  if (::getenv("KYV_UPDATE_GOLDEN")) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  EXPECT_EQ(text, slurp(p)) << name;
}

// bash -n on a text: it parses; and shellcheck finds nothing in it.
void expect_parses(const std::string& text, const std::string& shell = "bash") {
  kyv_test::TempDir dir;
  const fs::path f = dir.path() / "script";
  std::ofstream(f, std::ios::binary) << text;
  const auto r = kyv_test::run_command(fmt::format("{} -n {} 2>&1", shell, f.string()));
  EXPECT_EQ(r.status, 0) << r.out;
  if (::access("/usr/bin/shellcheck", X_OK) == 0) {
    const auto lint = kyv_test::run_command(fmt::format("shellcheck -s {} {} 2>&1", shell, f.string()));
    EXPECT_EQ(lint.status, 0) << lint.out;
  }
}

TEST(BootstrapChecks, NamesLoginsCidrsAddressesAndVersions) {
  struct Case {
    std::function<void(const std::string&)> check;
    std::string value;
    std::string error;  // empty: accepted
  };
  const std::string name_rule = R"(: [a-z0-9-], starting with a letter, at most 40 characters, not "local")";
  const std::vector<Case> cases = {
      {b::validate_name, "local", "server name \"local\"" + name_rule},
      {b::validate_name, "Alpha", "server name \"Alpha\"" + name_rule},
      {b::validate_name, "a_b", "server name \"a_b\"" + name_rule},
      {b::validate_name, "", "server name \"\"" + name_rule},
      {b::validate_name, std::string(41, 'a'), "server name \"" + std::string(41, 'a') + "\"" + name_rule},
      {b::validate_name, "1a", "server name \"1a\"" + name_rule},
      {b::validate_name, "a", ""},
      {b::validate_name, "a-", ""},
      {b::validate_name, "a" + std::string(39, '7'), ""},
      {[](const std::string& s) { b::ssh_host(s); }, "host", "--ssh \"host\": expected user@host"},
      {[](const std::string& s) { b::ssh_host(s); }, "-x@host", "--ssh \"-x@host\": not a user@host"},
      {[](const std::string& s) { b::ssh_host(s); }, "u@-h", "--ssh \"u@-h\": not a user@host"},
      {[](const std::string& s) { b::ssh_host(s); }, "u@h@x", "--ssh \"u@h@x\": not a user@host"},
      {[](const std::string& s) { b::ssh_host(s); }, "u@", "--ssh \"u@\": not a user@host"},
      {[](const std::string& s) { b::ssh_host(s); }, "u@h;rm", "--ssh \"u@h;rm\": not a user@host"},
      {[](const std::string& s) { b::ssh_host(s); }, "deploy_1@fe80::1", ""},
      {b::check_cidr, "10.0.0.0/8", ""},
      {b::check_cidr, "::1", ""},
      {b::check_cidr, "2001:db8::/32", ""},
      {b::check_cidr, "1.2.3.4/", ""},
      {b::check_cidr, "1.2.3.4/+8", ""},
      {b::check_cidr, "1.2.3.4/64", ""},
      {b::check_cidr, "1.2.3.4/129", "--allow-from \"1.2.3.4/129\": an address or CIDR"},
      {b::check_cidr, "1.2.3.4/x", "--allow-from \"1.2.3.4/x\": an address or CIDR"},
      {b::check_cidr, "10.0.0.0/-1", "--allow-from \"10.0.0.0/-1\": an address or CIDR"},
      {b::check_cidr, "box.example", "--allow-from \"box.example\": an address or CIDR"},
      {b::check_address, "box-1.example.com", ""},
      {b::check_address, "2001:db8::5", ""},
      {b::check_address, "_x", "--address \"_x\": a host name or an IP address"},
      {b::check_address, "a_b", "--address \"a_b\": a host name or an IP address"},
      {b::check_address, "-a", "--address \"-a\": a host name or an IP address"},
      {b::check_address, std::string(254, 'a'),
       "--address \"" + std::string(254, 'a') + "\": a host name or an IP address"},
      {b::check_version, "1.8.0", ""},
      {b::check_version, "2.0.0-rc.1+b7", ""},
      {b::check_version, "v1.8.0", "version \"v1.8.0\": a release number such as 1.8.0"},
      {b::check_version, "1.8/../../x", "version \"1.8/../../x\": a release number such as 1.8.0"},
      {b::check_version, "", "version \"\": a release number such as 1.8.0"},
      {b::check_version, "1" + std::string(32, '0'), "version \"1" + std::string(32, '0') +
                                                         "\": a release number such as 1.8.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(message_of([&] { c.check(c.value); }), c.error);
  }
  EXPECT_EQ(b::ssh_host("root@host"), (std::pair<std::string, std::string>{"root", "host"}));
  EXPECT_EQ(b::shell_quote("it's"), R"('it'\''s')");
}

TEST(BootstrapChecks, BinaryChoice) {
  kyv_test::TempDir dir;
  auto run = kyv_server::servers::provision::Provision::make("box1", kyv_server::servers::provision::Kind::Ssh,
                                                            std::nullopt, nullptr, {}, [](const std::string&) {});
  std::string elf(64, '\0');
  elf[0] = 0x7f;
  elf[1] = 'E';
  elf[2] = 'L';
  elf[3] = 'F';
  auto with_machine = [&](unsigned m) {
    std::string e = elf;
    e[18] = static_cast<char>(m & 0xff);
    e[19] = static_cast<char>(m >> 8);
    return e;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"x86", with_machine(62), ""},
      {"arm", with_machine(183), "the kyv binary is for aarch64; the box is x86_64"},
      {"short", with_machine(62).substr(0, 19), "the kyv binary is not a Linux executable"},
      {"script", "#!/bin/sh\necho this is not an executable\n", "the kyv binary is not a Linux executable"},
      {"riscv", with_machine(243), "the kyv binary is not a Linux executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir.path() / c.name;
    std::ofstream(f, std::ios::binary) << c.bytes;
    b::AddOptions o;
    o.kyv_binary = f;
    EXPECT_EQ(message_of([&] { EXPECT_EQ(b::binary(o, "x86_64", dir.path(), run), c.bytes); }), c.error);
  }
  b::AddOptions missing;
  missing.kyv_binary = dir.path() / "none";
  EXPECT_EQ(message_of([&] { b::binary(missing, "x86_64", dir.path(), run); }),
            (dir.path() / "none").string() + ": No such file or directory");

  b::AddOptions self;
  self.self_binary = true;
  const std::string own = b::binary(self, upgrade::own_arch(), dir.path(), run);
  EXPECT_EQ(b::sha256_hex(own), upgrade::build_id());
  const std::string other = std::string(upgrade::own_arch()) == "x86_64" ? "aarch64" : "x86_64";
  EXPECT_EQ(message_of([&] { b::own_binary(other); }),
            fmt::format("this control plane's binary is for {}; the box is {}", upgrade::own_arch(), other));

  // A release number that could leave the release's path is refused before
  // anything is fetched.
  b::AddOptions bad;
  bad.version = "../1";
  EXPECT_EQ(message_of([&] { b::binary(bad, "x86_64", dir.path(), run); }),
            "version \"../1\": a release number such as 1.8.0");
  const auto log = run.view().log;
  EXPECT_NE(std::find(log.begin(), log.end(), "using this control plane's own binary (kyv 1.8.0)"), log.end());
}

b::ScriptParams params() {
  b::ScriptParams p;
  p.upload_path = "/tmp/kyv-agent.Ab12Cd";
  p.sha256 = std::string(64, 'e');
  p.ca_pem = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
  p.pair = {"-----BEGIN CERTIFICATE-----\nLEAF\n-----END CERTIFICATE-----\n",
            "-----BEGIN PRIVATE KEY-----\nSECRET\n-----END PRIVATE KEY-----"};
  p.agent_port = 7443;
  p.ssh_port = 2222;
  return p;
}

TEST(BootstrapScripts, BoxVmUnitAndHelper) {
  b::ScriptParams box = params();
  box.allow_from = {"10.0.0.0/8", "2001:db8::/32"};
  const std::string box_script = b::render_script(box);
  expect_golden("install-box.sh", box_script);
  expect_parses(box_script);
  // The SSH rule first, then one rule per entry, then enable.
  const auto ssh_rule = box_script.find("ufw allow 2222/tcp\n");
  const auto first = box_script.find("ufw allow proto tcp from '10.0.0.0/8' to any port 7443\n");
  const auto second = box_script.find("ufw allow proto tcp from '2001:db8::/32' to any port 7443\n");
  const auto enable = box_script.find("ufw --force enable\n");
  ASSERT_NE(ssh_rule, std::string::npos);
  EXPECT_LT(ssh_rule, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, enable);
  EXPECT_LT(box_script.find("install -m 0755 '/tmp/kyv-agent.Ab12Cd' /usr/local/bin/kyv"), ssh_rule);
  // The key that ended without a newline still closes its here-document.
  EXPECT_NE(box_script.find("-----END PRIVATE KEY-----\nKYV_EOF\n"), std::string::npos);

  b::ScriptParams vm = params();
  vm.upload_path = "/root/kyv-agent.upload";
  vm.allow_from = {"10.120.0.1"};
  vm.open_ssh = false;
  vm.ssh_port = 0;
  const std::string vm_script = b::render_script(vm);
  expect_golden("install-vm.sh", vm_script);
  expect_parses(vm_script);
  EXPECT_EQ(vm_script.find("/tcp\n"), std::string::npos);

  b::ScriptParams bare = params();
  const std::string bare_script = b::render_script(bare);
  EXPECT_EQ(bare_script.find("ufw"), std::string::npos);
  expect_parses(bare_script);

  expect_golden("kyv-agent.service", b::render_unit(7443, false));
  EXPECT_NE(b::render_unit(7443, true).find(
                "--state-dir /var/lib/kyv/state --ingress-http 0.0.0.0:80 --ingress-https 0.0.0.0:443\n"),
            std::string::npos);
  EXPECT_NE(b::render_script([] {
              auto p = params();
              p.public_ingress = true;
              return p;
            }())
                .find("/usr/local/bin/kyv host setup --user kyv --public-ingress\n"),
            std::string::npos);
  expect_golden("agent-upgrade", upgrade::helper_script());
  expect_golden("helper-install.sh", upgrade::helper_install());
  expect_parses(upgrade::helper_script(), "sh");
  expect_parses(upgrade::helper_install());
}

}  // namespace
