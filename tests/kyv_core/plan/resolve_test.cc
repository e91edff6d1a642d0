/*
 * Pins the step that turns a sandbox spec into the wanted state: config keys, devices, volumes,
 * owner fixups and ready checks. Most tests read a YAML document, adjust the spec or the host
 * facts in code, call resolve and compare the result or the exact error text. Host facts are built
 * by hand and the egress hook is normally passed as an argument, so a case states all it depends
 * on. The mount tests use real directories because bind sources come out as canonical paths. One
 * test registers the process-wide egress hook and clears it again.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "kyv_core/flex.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/plan/oci.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/plan/secret_keys.h"
#include "kyv_core/record.h"
#include "kyv_core/text.h"
#include "support/errors.h"
#include "support/paths.h"

namespace kyv_core::plan {
namespace {

using kyv_test::error_of;

// Two pools are offered so that a volume can ask for one other than the default. The project name
// is there for the egress hook, which receives it. Each call returns a new value, so a test may
// change its copy freely.
HostFacts facts() {
  HostFacts f;
  f.pools = {"default", "fast"};
  f.project = "proj";
  return f;
}

spec::SandboxSpec read(const std::string& yaml) { return record::from_yaml<spec::SandboxSpec>(yaml); }

// The directory that relative bind sources start from. Tests that pass this path must use absolute
// bind sources or none, as nothing is expected to exist below it.
const std::filesystem::path kNoBase = "/nonexistent-base";

// Passes an empty egress hook explicitly, so the result does not depend on whatever hook the
// process has registered. A document with an egress field is therefore refused through this
// helper.
Desired resolve_yaml(const std::string& yaml, const HostFacts& f = facts(),
                     const std::map<std::string, spec::NamedVolumeSpec>& named = {}) {
  return resolve(read(yaml), named, f, kNoBase, EgressContribute{});
}

// One spec that resolve must refuse. The whole message is compared, so a change of wording in a
// rule shows up here.
struct RefusalCase {
  const char* label;
  std::string yaml;
  std::string message;
  // Runs on the spec after the YAML is read, for settings that the case makes in code, such as the
  // allow flags or a search width.
  std::function<void(spec::SandboxSpec&)> edit = nullptr;
  // Changes the host facts for this case alone, for example to put the sandbox in an org.
  std::function<void(HostFacts&)> host = nullptr;
};

// The smallest document that resolves. It ends with a line break so that a case can append further
// top-level keys.
const std::string kWeb = "container_name: web\nimage: images:debian/12\n";
// Built from kWeb while the program starts, so it has to stay below it: variables in one file are
// initialised in the order they are defined.
const std::string kVm = kWeb + "type: virtual-machine\n";
const std::string kOci = "container_name: web\nimage: docker:nginx\n";

// Sets the search width directly, where a document would state a port range and have the width
// worked out from it. That lets a case combine a width with addresses of its choice, and tell a
// width of 0 from none at all.
spec::PortSpec port(std::string listen, std::string connect, std::optional<std::uint16_t> search = std::nullopt) {
  spec::PortSpec p;
  p.listen = std::move(listen);
  p.connect = std::move(connect);
  p.search = search;
  return p;
}

TEST(Resolve, RefusalsWithTheirMessages) {
  // Labels and raw_config share this ending because a label becomes a config key with user. in
  // front: the label kyv.create-token would land on user.kyv.create-token.
  const std::string own_state = "user.kyv.* keys hold kyv's own state";
  // Some specs break two rules at once to fix the order of checks: the name comes before the
  // image, the VM limits before the configuration, and the clash of cpus with cpuset before cpus
  // is read. 4294967296 is one more than an unsigned 32-bit number holds. /data and /data/ count
  // as one path, though the message repeats the path as written. The shared root /srv/shared// is
  // reported without its slashes. A search width of 0 is still validated, as the range 8000-8010
  // and the VM address show.
  const std::vector<RefusalCase> cases = {
      {"no name, even with a bad image", "image: 'nope:x'\n", "sandbox name is required"},
      {"OCI on a VM", kOci + "type: virtual-machine\n", "web: OCI images run as containers, not VMs"},
      {"entrypoint off OCI", kWeb + "entrypoint: [/bin/app]\n", "web: entrypoint is for OCI images; use command"},
      {"privileged false on a VM", kVm + "privileged: false\n", "web: privileged is container-only"},
      {"guest-bound port on a VM", kVm + "ports: [{listen: '8080', connect: '80', bind: guest}]\n",
       "web: incus VMs only support bind: host proxies (in NAT mode)"},
      {"VM kind checks come before the configuration", kVm + "privileged: true\ncpus: two\n",
       "web: privileged is container-only"},
      {"cpus and cpuset, before cpus is read", kWeb + "cpus: two\ncpuset: '0-3'\n",
       "web: set cpus (a count) or cpuset (which CPUs), not both"},
      {"cpus 0", kWeb + "cpus: '0'\n", R"(web: cpus is a whole number of CPUs, got "0" (pin CPUs with cpuset: "0-3"))"},
      {"cpus fraction", kWeb + "cpus: '1.5'\n",
       R"(web: cpus is a whole number of CPUs, got "1.5" (pin CPUs with cpuset: "0-3"))"},
      {"cpus word", kWeb + "cpus: two\n",
       R"(web: cpus is a whole number of CPUs, got "two" (pin CPUs with cpuset: "0-3"))"},
      {"cpus too large", kWeb + "cpus: '4294967296'\n",
       R"(web: cpus is a whole number of CPUs, got "4294967296" (pin CPUs with cpuset: "0-3"))"},
      {"mem_limit", kWeb + "mem_limit: lots\n", "web: mem_limit: " + memory_limit("lots").error()},
      {"label with a space", kWeb + "labels: {'app name': x}\n", R"(web: invalid label key "app name")"},
      {"label with Unicode white space", kWeb + "labels: {\"a\\u00a0b\": x}\n",
       "web: invalid label key " + text::quote("a\u00a0b")},
      {"empty label key", kWeb + "labels: {'': x}\n", R"(web: invalid label key "")"},
      {"label in kyv's own keys", kWeb + "labels: {kyv.create-token: x}\n",
       R"(web: label "kyv.create-token" is refused: )" + own_state},
      {"raw_config in kyv's own keys", kWeb + "raw_config: {user.kyv.secret-keys: ''}\n",
       R"(web: raw_config key "user.kyv.secret-keys" is refused: )" + own_state},
      {"label of the engine's own keys even from code", kWeb + "labels: {kyv.create-token: x}\n",
       R"(web: label "kyv.create-token" is refused: )" + own_state,
       [](spec::SandboxSpec& s) { s.allow_kyv_labels = true; }},
      {"raw_config egress keys even from code", kWeb + "raw_config: {user.kyv.egress-for: x}\n",
       R"(web: raw_config key "user.kyv.egress-for" is refused: )" + own_state,
       [](spec::SandboxSpec& s) { s.allow_kyv_labels = true; }},
      {"kyv labels from a document", kWeb + "labels: {kyv.stack: web}\n",
       R"(web: label "kyv.stack" is refused: )" + own_state},
      {"OCI user by name", kOci + "user: app\n",
       R"(web: an OCI image's user must be numeric (uid or uid:gid), got "app")"},
      {"OCI user without gid", kOci + "user: '1000:'\n",
       R"(web: an OCI image's user must be numeric (uid or uid:gid), got "1000:")"},
      {"relative mount path", kWeb + "volumes: [{type: volume, source: d, target: data}]\n",
       R"(web: mount path "data" must be absolute)"},
      {"mounted twice", kWeb + "volumes: ['a:/data', 'b:/data/']\n", "web: /data/ is mounted twice"},
      {"mount device named root", kWeb + "volumes: ['a:/data:device=root']\n",
       R"(web: device name "root" is used twice)"},
      {"two ports of one name",
       kWeb + "ports: [{name: p, listen: '1', connect: '1'}, {name: p, listen: '2', connect: '2'}]\n",
       R"(web: device name "p" is used twice)"},
      {"owner on a bind mount", kWeb + "volumes: [{type: bind, source: /, target: /src, owner: '1000'}]\n",
       "web: /src: owner is only for named volumes (kyv never chowns host paths)"},
      {"pool on a bind mount", kWeb + "volumes: [{type: bind, source: /, target: /src, pool: fast}]\n",
       "web: /src: pool, external and nocopy are only for named volumes"},
      {"nocopy on a bind mount", kWeb + "volumes: [{type: bind, source: /, target: /src, volume: {nocopy: true}}]\n",
       "web: /src: pool, external and nocopy are only for named volumes"},
      {"bind source outside the shared root", kWeb + "volumes: ['/tmp:/src']\n",
       "web: /src: bind source /tmp is outside /srv/shared, the only directory shared with the kyv machine", nullptr,
       [](HostFacts& f) { f.shared_root = "/srv/shared//"; }},
      {"mount option over a core property",
       kWeb + "volumes: [{source: d, target: /data, options: {source: x, readonly: 'true'}}]\n",
       "web: /data: options.readonly would override a core property; use the field instead"},
      {"mode that is not octal", kWeb + "volumes: ['d:/data:mode=8']\n",
       R"(web: /data: mode "8" is not an octal mode like 0770)"},
      {"port listen", kWeb + "ports: [{listen: '::1:80', connect: '80'}]\n",
       "web: port listen: " + normalize_addr("::1:80", "127.0.0.1").error()},
      {"port connect", kWeb + "ports: [{listen: '80', connect: '80/sctp'}]\n",
       "web: port connect: " + normalize_addr("80/sctp", "127.0.0.1").error()},
      {"searched port to another guest address", kWeb,
       "web: a published port range connects to the guest's default "
       "address (127.0.0.1), not tcp:10.0.0.5:80",
       [](spec::SandboxSpec& s) { s.ports = {port("8080", "10.0.0.5:80", 5)}; }},
      {"searched port on a VM to the container address", kVm,
       "web: a published port range connects to the guest's "
       "default address (0.0.0.0), not tcp:127.0.0.1:80",
       [](spec::SandboxSpec& s) { s.ports = {port("8080", "127.0.0.1:80", 0)}; }},
      {"searched port bound to the guest", kWeb, "web: port search only applies to bind: host",
       [](spec::SandboxSpec& s) {
         // The helper leaves bind at its default, so the guest side is set afterwards.
         s.ports = {port("8080", "80", 5)};
         s.ports[0].bind = spec::PortBind::Guest;
       }},
      {"searched port listening on a range", kWeb, "web: port search needs a single tcp or udp listen port",
       [](spec::SandboxSpec& s) { s.ports = {port("8000-8010", "80", 0)}; }},
      {"port option over a core property", kWeb + "ports: [{listen: '80', connect: '80', options: {bind: guest}}]\n",
       "web: port options.bind would override a core property; use the field instead"},
      {"raw device without type", kWeb + "raw_devices: {gpu: {id: '0'}}\n", R"(web: raw device "gpu" needs a type)"},
      {"raw device over a mount", kWeb + "volumes: ['d:/data']\nraw_devices: {data: {type: disk}}\n",
       R"(web: device name "data" is used twice)"},
      {"ready_timeout", kWeb + "ready_timeout: soon\n", "web: " + flex::parse_duration("soon").error()},
      {"egress without the egress part", kWeb + "egress: none\n",
       "web: egress policies are not available in this build; remove the egress field"},
      {"nesting in an org", kWeb + "raw_config: {security.nesting: 'true'}\n",
       "web: security.nesting is refused in org acme: only the org's workspace may nest, and only when a superadmin "
       "allows it (docs/concepts/security.md#the-docker-exception)",
       nullptr, [](HostFacts& f) { f.org = org::OrgId::parse("acme"); }},
      {"syscall interception in an org", kWeb + "raw_config: {security.syscalls.intercept.mknod: 'true'}\n",
       "web: security.syscalls.intercept.mknod is refused in org acme: only the org's workspace may nest, and only "
       "when a superadmin allows it (docs/concepts/security.md#the-docker-exception)",
       nullptr, [](HostFacts& f) { f.org = org::OrgId::parse("acme"); }},
      {"tcp port in an org", kWeb + "ports: ['8080:80']\n",
       R"(web: proxy device "port-host-8080" is refused in org acme: an org publishes host ports through its stacks )"
       "(docs/concepts/orgs.md#udp-ports)",
       nullptr, [](HostFacts& f) { f.org = org::OrgId::parse("acme"); }},
      {"udp port in an org without the allowance",
       kVm + "ports: [{listen: 'udp:0.0.0.0:53', connect: 'udp:0.0.0.0:53'}]\n",
       R"(web: proxy device "port-host-udp-53" is refused in org acme: an org publishes host ports through its )"
       "stacks (docs/concepts/orgs.md#udp-ports)",
       nullptr, [](HostFacts& f) { f.org = org::OrgId::parse("acme"); }},
      {"raw proxy device in an org", kWeb + "raw_devices: {p: {type: proxy, listen: 'udp:0.0.0.0:1'}}\n",
       R"(web: proxy device "p" is refused in org acme: an org publishes host ports through its stacks )"
       "(docs/concepts/orgs.md#udp-ports)",
       [](spec::SandboxSpec& s) { s.allow_udp = true; }, [](HostFacts& f) { f.org = org::OrgId::parse("acme"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    spec::SandboxSpec s = read(c.yaml);
    // The edit has to come after the parse and before resolve. A case without one holds an empty
    // function, which tests as false.
    if (c.edit) c.edit(s);
    // Fresh facts for each case keep an org or a shared root from leaking into the next one.
    HostFacts f = facts();
    if (c.host) c.host(f);
    auto e = error_of([&] { resolve(s, {}, f, kNoBase, EgressContribute{}); });
    EXPECT_EQ(e.kind(), error::Kind::Invalid);
    EXPECT_EQ(e.message(), c.message);
  }
}

// The expected texts are taken from the rules that fail, so their wording lives in one place. Name
// and pool errors pass through unchanged, while an image error gets the sandbox name in front.
TEST(Resolve, FailuresOfOtherRulesArePassedOnOrPrefixed) {
  auto name_error = error_of([] { validate_instance_name("Web"); });
  // The image is bad as well, which shows that the name is checked first.
  EXPECT_EQ(error_of([] { resolve_yaml("container_name: Web\nimage: 'nope:x'\n"); }).message(), name_error.message());
  auto image_error = error_of([] { ImageSource::parse("nope:x"); });
  EXPECT_EQ(error_of([] { resolve_yaml("container_name: web\nimage: 'nope:x'\n"); }).message(),
            "web: " + image_error.message());
  auto pool_error = error_of([] { facts().pick_pool("slow"); });
  EXPECT_EQ(error_of([] { resolve_yaml(kWeb + "storage: slow\n"); }).message(), pool_error.message());
  // A pool named on a volume goes through the same choice as the sandbox's own and fails with the
  // same text.
  EXPECT_EQ(error_of([] { resolve_yaml(kWeb + "volumes: ['d:/data:pool=slow']\n"); }).message(), pool_error.message());
}

TEST(Resolve, ContainerConfiguration) {
  // Exercises many fields at once, including clashes: raw_config sets limits.memory and
  // boot.autostart, of which the first is also computed from mem_limit. The spaces around the CPU
  // count are there to be trimmed.
  Desired d = resolve_yaml(kWeb + R"(
cpus: ' 4 '
mem_limit: 512m
privileged: false
labels: {team: core, app.tier: web}
environment:
  PLAIN: 'yes'
  DB_PASSWORD_FILE_VAR: {secret: db, as: file}
  API_TOKEN: {secret: api}
restart: unless-stopped
raw_config: {limits.memory: 1GiB, boot.autostart: 'false'}
)");
  EXPECT_EQ(d.name, "web");
  EXPECT_EQ(d.instance_type, spec::InstanceType::Container);
  EXPECT_EQ(d.pool, "default");
  // raw_config wins, so memory is 1GiB and not 512m. A secret passed as a file puts its path in
  // the config, under the variable's name with _FILE added: DB_PASSWORD_FILE_VAR becomes
  // DB_PASSWORD_FILE_VAR_FILE. The secret passed as a value has no environment entry at all yet,
  // just its key in user.kyv.secret-keys.
  EXPECT_EQ(d.config, (Props{{"limits.cpu", "4"},
                             {"limits.memory", "1GiB"},
                             {"security.privileged", "false"},
                             {"user.team", "core"},
                             {"user.app.tier", "web"},
                             {"environment.PLAIN", "yes"},
                             {"environment.DB_PASSWORD_FILE_VAR_FILE", "/run/secrets/db"},
                             {"boot.autorestart", "true"},
                             {"boot.autostart", "false"},
                             {"user.kyv.secret-keys", "environment.API_TOKEN"}}));
  // The file secret is not in this set, since the config holds its path and not its content.
  EXPECT_EQ(d.secret_config_keys, (std::set<std::string>{"environment.API_TOKEN"}));
  EXPECT_EQ(d.profiles, (std::vector<std::string>{"default"}));
  // The root disk is there although the document declares no device, placed on the pool chosen for
  // the sandbox.
  EXPECT_EQ(d.devices, (std::map<std::string, DesiredDevice>{
                           {"root", {{{"type", "disk"}, {"path", "/"}, {"pool", "default"}}, std::nullopt}}}));
  EXPECT_EQ(d.ready, (std::vector<spec::ReadyCheck>{{spec::ReadyCheck::Kind::Running, {}, {}}}));
  EXPECT_EQ(d.ready_timeout, std::chrono::seconds(60));
  EXPECT_EQ(d.idmap_mode, kIdmapUnset);
  EXPECT_FALSE(d.egress);
  EXPECT_FALSE(d.hook);
}

// Each row looks at a few config keys and ignores the rest, so a rule can be tested without
// listing the whole config.
TEST(Resolve, SmallConfigurationRules) {
  struct Row {
    const char* label;
    std::string yaml;
    Props expect;  // keys that must be present with these values
    // Keys that must not appear in the config, for rules whose effect is to leave something unset.
    std::vector<std::string> absent = {};
  };
  // unless-stopped sets boot.autorestart and leaves boot.autostart out, while always and
  // on-failure set both. A lone OCI user of 1000 gives its number to the group as well, and
  // 1000:100 splits into the two. Entrypoint and command are joined in that order, so [/init] and
  // [run] become "/init run". The same fields on an image that is not OCI produce no oci keys.
  const std::vector<Row> rows = {
      {"cpuset as written", kWeb + "cpuset: '0-3'\n", {{"limits.cpu", "0-3"}}},
      {"restart always", kWeb + "restart: always\n", {{"boot.autostart", "true"}, {"boot.autorestart", "true"}}},
      {"restart on-failure",
       kWeb + "restart: on-failure\n",
       {{"boot.autostart", "true"}, {"boot.autorestart", "true"}}},
      {"restart unless-stopped",
       kWeb + "restart: unless-stopped\n",
       {{"boot.autorestart", "true"}},
       {"boot.autostart"}},
      {"restart no", kWeb + "restart: 'no'\n", {}, {"boot.autostart", "boot.autorestart"}},
      {"raw_config wins over computed keys",
       kWeb + "mem_limit: 512m\nraw_config: {limits.memory: 1GiB}\n",
       {{"limits.memory", "1GiB"}}},
      {"OCI user alone", kOci + "user: '1000'\n", {{"oci.uid", "1000"}, {"oci.gid", "1000"}}},
      {"OCI user and group", kOci + "user: '1000:100'\n", {{"oci.uid", "1000"}, {"oci.gid", "100"}}},
      {"OCI command alone",
       kOci + "command: [nginx, -g, 'daemon off;']\nworking_dir: /srv\n",
       {{"oci.entrypoint", *oci::oci_command_line({"nginx", "-g", "daemon off;"})}, {"oci.cwd", "/srv"}}},
      {"OCI entrypoint then command",
       kOci + "entrypoint: [/init]\ncommand: [run]\n",
       {{"oci.entrypoint", "/init run"}}},
      {"no OCI keys off OCI",
       kWeb + "command: [run]\nworking_dir: /srv\nuser: app\n",
       {},
       {"oci.entrypoint", "oci.cwd", "oci.uid"}},
      {"no secret key list without secrets",
       kWeb + "environment: {A: b}\n",
       {{"environment.A", "b"}},
       {"user.kyv.secret-keys"}},
      {"nesting passes without an org",
       kWeb + "raw_config: {security.nesting: 'true'}\n",
       {{"security.nesting", "true"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Desired d = resolve_yaml(r.yaml);
    for (const auto& [k, v] : r.expect) {
      // Stops the test on a missing key, where at would throw instead of naming the key in the
      // failure.
      ASSERT_TRUE(d.config.contains(k)) << k;
      EXPECT_EQ(d.config.at(k), v) << k;
    }
    for (const auto& k : r.absent) EXPECT_FALSE(d.config.contains(k)) << k;
  }
}

TEST(Resolve, VirtualMachineDefaults) {
  // No ready checks, timeout or profiles are given, so the VM defaults apply.
  Desired d = resolve_yaml(kVm + "ports: ['8080:80']\n");
  EXPECT_EQ(d.instance_type, spec::InstanceType::VirtualMachine);
  // A VM also waits for its agent, and gets 300 seconds where a container gets 60.
  EXPECT_EQ(d.ready, (std::vector<spec::ReadyCheck>{{spec::ReadyCheck::Kind::Running, {}, {}},
                                                    {spec::ReadyCheck::Kind::Agent, {}, {}}}));
  EXPECT_EQ(d.ready_timeout, std::chrono::seconds(300));
  EXPECT_EQ(d.devices.at("port-host-8080").props, (Props{{"type", "proxy"},
                                                         {"bind", "host"},
                                                         {"listen", "tcp:127.0.0.1:8080"},
                                                         {"connect", "tcp:0.0.0.0:80"},
                                                         {"nat", "true"}}));
  // Given values replace the defaults and are not added to them: listing running alone drops the
  // agent check, and an empty profile list stays empty where a missing one would mean the default
  // profile.
  Desired given = resolve_yaml(kVm + "ready: [running]\nready_timeout: 90s\nincus_profiles: []\n");
  EXPECT_EQ(given.ready, (std::vector<spec::ReadyCheck>{{spec::ReadyCheck::Kind::Running, {}, {}}}));
  EXPECT_EQ(given.ready_timeout, std::chrono::seconds(90));
  EXPECT_TRUE(given.profiles.empty());
}

TEST(Resolve, PortDevices) {
  struct Row {
    const char* label;
    // Inserted between the brackets of a YAML list, so it must be a quoted string or a map in
    // braces.
    std::string port_yaml;
    std::string device;
    Props props;
    // How many further ports may be tried after the listen port, or nothing when the port is
    // fixed.
    std::optional<std::uint16_t> search;
  };
  // A device without a name gets one from its bind side and listen address. TCP adds just the
  // port, UDP adds its protocol too, and a socket path has its slashes and dots turned into
  // dashes, so unix:/run/app.sock gives port-host-unix-run-app-sock. An address without a host
  // gets 127.0.0.1. The range 5173-5223 listens on 5173 with a search of 5223 - 5173 = 50.
  const std::vector<Row> rows = {
      {"published tcp",
       "'8080:80'",
       "port-host-8080",
       {{"type", "proxy"}, {"bind", "host"}, {"listen", "tcp:127.0.0.1:8080"}, {"connect", "tcp:127.0.0.1:80"}},
       std::nullopt},
      {"udp",
       "{listen: 'udp:5353', connect: 'udp:53'}",
       "port-host-udp-5353",
       {{"type", "proxy"}, {"bind", "host"}, {"listen", "udp:127.0.0.1:5353"}, {"connect", "udp:127.0.0.1:53"}},
       std::nullopt},
      {"unix socket",
       "{listen: 'unix:/run/app.sock', connect: '80'}",
       "port-host-unix-run-app-sock",
       {{"type", "proxy"}, {"bind", "host"}, {"listen", "unix:/run/app.sock"}, {"connect", "tcp:127.0.0.1:80"}},
       std::nullopt},
      {"guest side",
       "{listen: '5000', connect: '127.0.0.1:6000', bind: guest}",
       "port-guest-5000",
       {{"type", "proxy"}, {"bind", "guest"}, {"listen", "tcp:127.0.0.1:5000"}, {"connect", "tcp:127.0.0.1:6000"}},
       std::nullopt},
      {"named with options",
       "{name: web, listen: '8080', connect: '80', options: {proxy_protocol: 'true'}}",
       "web",
       {{"type", "proxy"},
        {"bind", "host"},
        {"listen", "tcp:127.0.0.1:8080"},
        {"connect", "tcp:127.0.0.1:80"},
        {"proxy_protocol", "true"}},
       std::nullopt},
      {"published range searches",
       "'5173-5223:5173'",
       "port-host-5173",
       {{"type", "proxy"}, {"bind", "host"}, {"listen", "tcp:127.0.0.1:5173"}, {"connect", "tcp:127.0.0.1:5173"}},
       50},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Desired d = resolve_yaml(kWeb + "ports: [" + r.port_yaml + "]\n");
    // The lookups below would throw on a missing device, so the row stops here if the generated
    // name differs.
    ASSERT_TRUE(d.devices.contains(r.device));
    EXPECT_EQ(d.devices.at(r.device).props, r.props);
    EXPECT_EQ(d.devices.at(r.device).search, r.search);
  }
  // A search width of 0 is checked like any other but searches nothing.
  spec::SandboxSpec s = read(kWeb);
  // The range form of a port would give a width above zero, so the zero is set in code.
  s.ports = {port("8080", "80", 0)};
  Desired d = resolve(s, {}, facts(), kNoBase, EgressContribute{});
  EXPECT_EQ(d.devices.at("port-host-8080").search, std::nullopt);
}

TEST(Resolve, MountsVolumesAndOwners) {
  kyv_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "src");
  // The temporary directory may be reached through a symbolic link. The expected source has to be
  // built from the canonical path, as that is the form in the resolved device.
  const std::string base = std::filesystem::canonical(dir.path()).string();
  HostFacts f = facts();
  // With these two facts on, named volumes ask for an initial copy and numeric owners become
  // creation keys. With them off, neither kind of key would be expected below.
  f.disk_initial_copy = true;
  f.storage_initial_owner = true;
  std::map<std::string, spec::NamedVolumeSpec> named;
  // The key used in mounts and the volume's real name differ here, so the device source must be
  // proj-cache and not cache. The pool auto ends up as the default pool.
  named["cache"].name = "proj-cache";
  named["cache"].pool = "auto";
  named["cache"].config = {{"size", "1GiB"}};
  // This entry has no name of its own, so its key, shared, is used as the volume name.
  named["shared"].external = true;
  named["shared"].pool = "fast";
  // The first two mounts use the same volume on purpose, with different owner and copy settings.
  // The sandbox user, a name, is the fallback owner for the mounts that state none.
  spec::SandboxSpec s = read(kWeb + R"(
user: app
volumes:
  - cache:/var/cache/:owner=1000:1000,mode=750
  - cache:/again:nocopy
  - shared:/shared:ro
  - {source: ./src, target: /src, options: {shift: 'true'}}
  - {source: scratch, target: /scratch, device: tmp, options: {initial.copy: 'false'}}
raw_devices:
  root: {size: 20GiB}
  gpu: {type: gpu}
)");
  Desired d = resolve(s, named, f, dir.path(), EgressContribute{});

  // A raw device called root is merged into the computed root disk and adds its size. A mount that
  // takes the name root is refused instead, as the refusal table shows.
  EXPECT_EQ(d.devices.at("root").props,
            (Props{{"type", "disk"}, {"path", "/"}, {"pool", "default"}, {"size", "20GiB"}}));
  EXPECT_EQ(d.devices.at("gpu").props, (Props{{"type", "gpu"}}));
  const std::string cache_dev = device_name_for_path("/var/cache");
  EXPECT_EQ(d.devices.at(cache_dev).props, (Props{{"type", "disk"},
                                                  {"path", "/var/cache"},
                                                  {"pool", "default"},
                                                  {"source", "proj-cache"},
                                                  {"initial.copy", "true"}}));
  // nocopy affects this device alone: the first mount of the same volume keeps initial.copy.
  EXPECT_EQ(d.devices.at(device_name_for_path("/again")).props,
            (Props{{"type", "disk"}, {"path", "/again"}, {"pool", "default"}, {"source", "proj-cache"}}));
  EXPECT_EQ(d.devices.at(device_name_for_path("/shared")).props, (Props{{"type", "disk"},
                                                                        {"path", "/shared"},
                                                                        {"pool", "fast"},
                                                                        {"source", "shared"},
                                                                        {"initial.copy", "true"},
                                                                        {"readonly", "true"}}));
  // A bind mount has neither pool nor initial.copy. Its relative source is resolved against the
  // base directory, and the extra option is added as given.
  EXPECT_EQ(d.devices.at(device_name_for_path("/src")).props,
            (Props{{"type", "disk"}, {"path", "/src"}, {"source", base + "/src"}, {"shift", "true"}}));
  // initial.copy is not a core property, so the mount's option may replace the computed true,
  // whereas an option such as readonly would be refused.
  EXPECT_EQ(d.devices.at("tmp").props, (Props{{"type", "disk"},
                                              {"path", "/scratch"},
                                              {"pool", "default"},
                                              {"source", "scratch"},
                                              {"initial.copy", "false"}}));

  // One volume per pool and name, the first mount's configuration kept.
  EXPECT_EQ(d.volumes,
            (std::vector<EnsureVolume>{
                {"default",
                 "proj-cache",
                 {{"size", "1GiB"}, {"initial.uid", "1000"}, {"initial.gid", "1000"}, {"initial.mode", "0750"}},
                 false},
                {"fast", "shared", {}, true},
                {"default", "scratch", {}, false},
            }));
  // The first cache mount names its own owner and mode, so its fixup is not tied to a new volume.
  // The others fall back to the user app and apply just when their volume has been created; that
  // includes the external volume and the read-only mount. The bind mount has no entry, since host
  // paths are not chowned.
  EXPECT_EQ(d.owners,
            (std::vector<OwnerFixup>{
                {cache_dev, "/var/cache", "1000:1000", "0750", std::nullopt},
                {device_name_for_path("/again"), "/again", "app", std::nullopt, VolumeKey{"default", "proj-cache"}},
                {device_name_for_path("/shared"), "/shared", "app", std::nullopt, VolumeKey{"fast", "shared"}},
                {"tmp", "/scratch", "app", std::nullopt, VolumeKey{"default", "scratch"}},
            }));
}

TEST(Resolve, BindSourcesInsideTheSharedRootAreTranslated) {
  kyv_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "src");
  const std::string root = std::filesystem::canonical(dir.path()).string();
  HostFacts f = facts();
  // The trailing slash must not matter: the message further down shows the root without it.
  f.shared_root = root + "/";
  // Rewrites the front of a bind source from the shared root to where the machine sees it. ./src
  // becomes root/src and then /mnt/host/src, and the root itself becomes /mnt/host with no slash
  // left at the end.
  f.path_map = PathMap{root, "/mnt/host"};
  Desired d = resolve(read(kWeb + "volumes: ['./src:/src', '.:/top']\n"), {}, f, dir.path(), EgressContribute{});
  EXPECT_EQ(d.devices.at(device_name_for_path("/src")).props.at("source"), "/mnt/host/src");
  EXPECT_EQ(d.devices.at(device_name_for_path("/top")).props.at("source"), "/mnt/host");
  // A sibling that merely shares the prefix is outside.
  std::filesystem::create_directories(root + "-other");
  // A plain prefix comparison would accept this path, because it starts with the same characters
  // as the root. The match has to end at a path separator.
  auto e = error_of([&] { resolve(read(kWeb + "volumes: ['" + root + "-other:/o']\n"), {}, f, dir.path(), {}); });
  EXPECT_EQ(e.message(), fmt::format("web: /o: bind source {}-other is outside {}, the only directory shared with the "
                                     "kyv machine",
                                     root, root));
  // The directory lies beside the temporary one and not inside it, so it is removed by hand.
  std::filesystem::remove(root + "-other");
}

TEST(Resolve, EgressHookContributesDeviceConfigAndPlumbing) {
  // Records what the hook was called with. The names are copied into strings because the hook
  // receives views, which may not stay valid after the call.
  struct Seen {
    std::string project, name;
    bool none = false;
  } seen;
  // The test compares this pointer and does not read through it, so an int serves as the object.
  // The deleter casts back to int because memory must be deleted as the type it was created with.
  auto plumbing = std::shared_ptr<const egress::plumb::Plumbing>(
      reinterpret_cast<const egress::plumb::Plumbing*>(new int(7)),
      [](const egress::plumb::Plumbing* p) { delete reinterpret_cast<const int*>(p); });
  // Returns all three parts a hook can contribute: the plumbing to pass along, the network device
  // and extra config. It refers to locals of this test, so it must not be called after the test
  // ends.
  EgressContribute hook = [&](const egress::policy::EgressSpec& e, std::string_view project, std::string_view name) {
    seen = {std::string(project), std::string(name), e.none};
    return EgressContribution{plumbing,
                              {{"type", "nic"}, {"network", "kyvbrx00000000"}},
                              {{"user.kyv.egress", "{}"}, {"limits.memory", "2GiB"}}};
  };
  spec::SandboxSpec s = read(kWeb + "egress: none\nraw_config: {limits.memory: 1GiB}\n");
  Desired d = resolve(s, {}, facts(), kNoBase, hook);
  EXPECT_EQ(seen.project, "proj");
  EXPECT_EQ(seen.name, "web");
  EXPECT_TRUE(seen.none);
  EXPECT_EQ(d.devices.at("eth0").props, (Props{{"type", "nic"}, {"network", "kyvbrx00000000"}}));
  // raw_config asked for 1GiB. The hook's 2GiB wins, so its keys are applied on top of raw_config.
  EXPECT_EQ(d.config.at("limits.memory"), "2GiB");
  EXPECT_EQ(d.config.at("user.kyv.egress"), "{}");
  // The same pointer must come through, not a new object.
  EXPECT_EQ(d.egress, plumbing);

  // The process-wide hook is what the four-argument form uses.
  set_egress_contribute(hook);
  EXPECT_EQ(resolve(s, {}, facts(), kNoBase).egress, plumbing);
  // Clearing the hook keeps it from outliving the locals it refers to and from reaching other
  // tests. It also sets up the next check, where an egress field without a hook is refused.
  set_egress_contribute(nullptr);
  EXPECT_EQ(error_of([&] { resolve(s, {}, facts(), kNoBase); }).message(),
            "web: egress policies are not available in this build; remove the egress field");

  // A declared eth0 collides with the egress device.
  s.raw_devices["eth0"] = {{"type", "nic"}};
  // The hook's network device takes the name eth0, so a raw device of that name is refused and not
  // merged as one named root would be.
  EXPECT_EQ(error_of([&] { resolve(s, {}, facts(), kNoBase, hook); }).message(),
            R"(web: device name "eth0" is used twice)");
  // A failing hook is passed on.
  EgressContribute failing = [](const egress::policy::EgressSpec&, std::string_view,
                                std::string_view) -> EgressContribution {
    throw error::Error::invalid("egress: bad host");
  };
  // The text arrives without the sandbox name in front, so a hook has to word its errors to stand
  // alone.
  EXPECT_EQ(error_of([&] { resolve(read(kWeb + "egress: none\n"), {}, facts(), kNoBase, failing); }).message(),
            "egress: bad host");
}

TEST(Resolve, CodeThatLabelsItsSandboxesSetsKyvLabels) {
  spec::SandboxSpec s = read(kWeb + "labels: {kyv.stack: web, kyv.slot: '3', team: core}\n");
  // Without the flag kyv.stack is refused. With it, kyv's own state keys such as kyv.create-token
  // stay refused, as the table above shows.
  s.allow_kyv_labels = true;
  Desired d = resolve(s, {}, facts(), kNoBase, EgressContribute{});
  EXPECT_EQ(d.config.at("user.kyv.stack"), "web");
  EXPECT_EQ(d.config.at("user.kyv.slot"), "3");
  EXPECT_EQ(d.config.at("user.team"), "core");
}

// The same two requests are refused in an org when the flags are off. The flags are set on the
// spec in code here, not read from the document.
TEST(Resolve, OrgAllowances) {
  HostFacts f = facts();
  f.org = org::OrgId::parse("acme");
  spec::SandboxSpec s = read(kVm +
                             "ports: [{listen: 'udp:0.0.0.0:53', connect: 'udp:0.0.0.0:53'}]\n"
                             "raw_config: {security.nesting: 'true'}\n");
  s.allow_udp = true;
  s.allow_nesting = true;
  Desired d = resolve(s, {}, f, kNoBase, EgressContribute{});
  // The allowance changes nothing about the device itself, which is a NAT proxy as on any VM.
  EXPECT_EQ(d.devices.at("port-host-udp-53").props.at("nat"), "true");
  EXPECT_EQ(d.config.at("security.nesting"), "true");
}

// Reads a document, writes the spec out as JSON and reads it back. A field lost or changed on that
// way would give a different wanted state, so the document uses fields of many kinds.
TEST(Resolve, SameServiceFromYamlAndJsonIsTheSameWantedState) {
  const std::string yaml = kWeb + R"(
cpus: '2'
labels: {team: core}
environment: {A: '1', T: {secret: tok}}
volumes: ['data:/data:owner=1000,mode=0700']
ports: ['8080:80', '9000-9010:9000']
ready: [running, {user_exists: app}]
user: app
exec: {env: {X: y}}
restart: always
)";
  spec::SandboxSpec from_yaml = read(yaml);
  spec::SandboxSpec from_json = record::from_json<spec::SandboxSpec>(record::to_json(from_yaml));
  HostFacts f = facts();
  // Turns the numeric owner into creation keys as well, which gives the comparison more to cover.
  f.storage_initial_owner = true;
  Desired a = resolve(from_yaml, {}, f, kNoBase, EgressContribute{});
  Desired b = resolve(from_json, {}, f, kNoBase, EgressContribute{});
  // Comparing the dumps covers every serialised member at once. The secret key set and the ready
  // timeout are not among those members, so they are compared on their own below.
  EXPECT_EQ(a.serialize().dump(), b.serialize().dump());
  EXPECT_EQ(a.secret_config_keys, b.secret_config_keys);
  EXPECT_EQ(a.ready_timeout, b.ready_timeout);
}

TEST(DesiredJson, MembersInOrderAndSecretsMasked) {
  HostFacts f = facts();
  Desired d = resolve_yaml(kWeb +
                               "environment: {T: {secret: tok}}\nvolumes: ['data:/data:mode=0700']\n"
                               "ports: ['9000-9001:9000']\nuser: app\n",
                           f);
  d.config["environment.T"] = "real-token";  // as a caller holding the secret adds it
  const auto j = d.serialize();
  // Collects the member names in the order they are written, which is not alphabetical and is part
  // of what is being checked.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "instance_type", "image", "pool", "profiles", "config", "devices",
                                            "volumes", "owners", "ready", "exec"}));
  EXPECT_EQ(j["instance_type"], "container");
  EXPECT_EQ(j["image"].dump(), d.image.serialize().dump());
  EXPECT_EQ(j["config"]["environment.T"], "(secret)");
  // Searches the whole text, so the secret may not show up under some other member either.
  EXPECT_EQ(j.dump().find("real-token"), std::string::npos);
  // A device without a search has no search member at all. The port below has one, 9001 - 9000 =
  // 1.
  EXPECT_EQ(j["devices"]["root"].dump(), R"({"props":{"path":"/","pool":"default","type":"disk"}})");
  EXPECT_EQ(j["devices"]["port-host-9000"]["search"], 1);
  EXPECT_EQ(j["volumes"].dump(), R"([{"pool":"default","name":"data","config":{},"external":false}])");
  // The user and the mode give two entries because they apply at different times: the owner just
  // when the volume is new, the mode whenever the device is attached.
  EXPECT_EQ(j["owners"].dump(), R"([{"device":"data","path":"/data","owner":"app","new_volume":["default","data"]},)"
                                R"({"device":"data","path":"/data","mode":"0700"}])");
  EXPECT_EQ(j["ready"].dump(), R"(["running"])");
  // Off OCI the sandbox user sets no oci keys, but it does become the user that commands are run
  // as.
  EXPECT_EQ(j["exec"]["user"], "app");
}

}  // namespace
}  // namespace kyv_core::plan
