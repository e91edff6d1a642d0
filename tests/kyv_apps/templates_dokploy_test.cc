// Dokploy blueprints translated into templates: the shared compose service
// routines, the blueprint's own rules, refusals, and whole blueprints that
// plan and render.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_apps/app/render.h"
#include "kyv_apps/templates/dokploy.h"
#include "kyv_apps/templates/dokploy/service.h"
#include "kyv_core/process.h"
#include "kyv_core/record/yaml.h"

#include <toml++/toml.h>

namespace kyv_apps::templates {
namespace {

namespace fs = std::filesystem;
using shared::Tx;
namespace service = dokploy::service;

// Feeds small compose and template.toml texts to dokploy::translate and checks its outcome, which
// holds either a template or the refusals that prevented one. The helpers build the inputs, and
// expect_invariants takes a resulting template on through validation, planning and rendering,
// using the fixed facts. Other tests call the service routines directly with a Tx, which gathers
// notes and refusals across calls. The rest compare a blueprint with golden files, number
// formatting with Python's TOML reader, and oversized input with the translator's limits.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  // A file that cannot be opened gives an empty string here, so a missing golden file shows up as
  // a failed comparison and not as an open error.
  s << in.rdbuf();
  return s.str();
}

// The path starts at KYV_SOURCE_DIR, so the golden files are read from the source tree whatever
// the working directory is.
fs::path fixtures() { return fs::path(KYV_SOURCE_DIR) / "tests/kyv_apps/templates/fixtures"; }

// Sets only the id, the one field Meta::from_json insists on (see MetaReading).
dokploy::Meta meta(std::string id = "demo") {
  dokploy::Meta m;
  m.id = std::move(id);
  return m;
}

// Fixed answers to what planning asks of its surroundings, so a plan needs no network and comes
// out the same on each machine.
Facts facts() {
  Facts f;
  f.public_ip = kyv_core::net::parse_ip("192.0.2.10");
  // Each call gives the same port, so a template that asks for two free ports gets 25000 twice.
  f.free_port = []() -> std::optional<std::uint16_t> { return 25000; };
  // Answers for whatever image is asked about, without contacting a registry.
  f.entrypoint = [](const std::string&) -> std::optional<std::vector<std::string>> {
    return std::vector<std::string>{"/entry"};
  };
  return f;
}

// Every translated template plans with a value for each required variable,
// and every planned app renders.
Plan plan_all(const Template& t) {
  Params p{"default", "shop", "production", "t", {}};
  // Only required variables get a value; the others stay unset, so planning has to cope with their
  // absence. A Domain variable gets a host name, since the plain filler text has no dot and is no
  // full domain.
  for (const auto& v : t.variables)
    if (is_required(v)) p.values[v.name] = v.type == VarKind::Domain ? "t.example.com" : "given-value";
  Plan out = plan(t, p, facts());
  // The rendered result is dropped because only a throw matters here. The dereference relies on
  // each planned app having an image, which holds because a service with a build key is refused
  // during translation.
  for (const auto& spec : out.apps) (void)app::render(spec, *spec.source.image());
  return out;
}

void expect_invariants(const shared::Outcome& out) {
  if (!out.tmpl) return;
  for (const auto& a : out.tmpl->apps) {
    // Published ports must be bound to loopback, whatever address the compose file gave.
    for (const auto& port : a.ports) EXPECT_TRUE(port.starts_with("127.0.0.1:")) << port;
    // A volume that starts with a slash, dot or tilde would be a host path; relative mounts must
    // have become named volumes by now.
    for (const auto& v : a.volumes) EXPECT_FALSE(v.starts_with("/") || v.starts_with(".") || v.starts_with("~")) << v;
  }
  EXPECT_NO_THROW(out.tmpl->validate());
  // plan_all throws when planning or rendering fails; caught here, that counts as a failed check
  // and the calling loop goes on to its next case.
  EXPECT_NO_THROW(plan_all(*out.tmpl));
}

// The services text goes under the "services:" line as it is, so it must carry its own
// indentation: two spaces for a name, four for its keys. Without toml the template file is empty,
// which translates without a refusal.
shared::Outcome compose_only(const std::string& services, const std::string& toml = "") {
  return dokploy::translate(meta(), "services:\n" + services, toml);
}

// Each minimal service draws exactly one refusal, once even when two
// services draw it.
TEST(DokployTranslation, RefusalMatrix) {
  struct Case {
    std::string keys;  // the service's keys after image, indented by four
    std::string refusal;
  };
  // Several rows are near misses of rows in PassingValues: the string 'false' for privileged is
  // refused while the boolean passes, and dns as an empty string is refused while null, [] and {}
  // pass. The lifecycle row sets two keys yet expects one refusal.
  const std::vector<Case> cases = {
      {"privileged: true", "s: privileged mode"},
      {"privileged: 'false'", "s: privileged mode"},
      {"privileged: null", "s: privileged mode"},
      {"cap_add: [NET_ADMIN]", "s: added capabilities"},
      {"devices: ['/dev/kvm']", "s: host devices"},
      {"sysctls: {a: 1}", "s: sysctls"},
      {"extra_hosts: ['h:host-gateway']", "s: extra_hosts (host-gateway reaches the host)"},
      {"dns: ''", "s: custom DNS servers"},
      {"dns: 1.1.1.1", "s: custom DNS servers"},
      {"dns_search: x", "s: custom DNS search domains"},
      {"pid: host", "s: the host's process namespace"},
      {"ipc: 'service:x'", "s: a shared IPC namespace"},
      {"uts: host", "s: the host's UTS namespace"},
      {"cgroup: host", "s: a cgroup namespace mode"},
      {"userns_mode: host", "s: a user-namespace mode"},
      {"device_cgroup_rules: []", "s: device cgroup rules"},
      {"gpus: all", "s: GPUs"},
      {"cgroup_parent: x", "s: a cgroup parent"},
      {"runtime: runc", "s: another container runtime"},
      {"volumes_from: [x]", "s: volumes_from"},
      {"build: .", "s: an image built from source (use an app with a git source)"},
      {"extends: x", "s: extends"},
      {"secrets: [x]", "s: compose secrets"},
      {"configs: [x]", "s: compose configs"},
      {"post_start: []\n    pre_stop: []", "s: lifecycle hooks"},
      {"isolation: x", "s: an isolation technology"},
      {"user: www-data", "s: user \"www-data\" is a name; an OCI image's user must be numeric here"},
      {"user: '-1'", "s: user \"-1\" is a name; an OCI image's user must be numeric here"},
      {"command: \"'unclosed\"", "s: command/entrypoint does not parse"},
      {"command: [a, [b]]", "s: command/entrypoint does not parse"},
      {"network_mode: host", "s: network_mode host"},
      {"restart: 'no'", "s: restart \"no\" (a one-shot job; apps are kept running)"},
      {"depends_on: {t: {condition: service_completed_successfully}}", "s: waits for t to complete (a one-shot job)"},
      {"volumes: ['a:b:c:d']", "s: volume \"a:b:c:d\" does not parse"},
      {"volumes: [{type: npipe, source: x, target: /x}]", "s: a npipe mount"},
      {"volumes: [5]", "s: a volume entry does not parse"},
      {"volumes: ['data:rel']", "s: mount target \"rel\" is not an absolute path"},
      {"volumes: ['/var/run/docker.sock:/var/run/docker.sock']", "s: the docker socket (/var/run/docker.sock)"},
      {"volumes: ['/srv/data:/data']", "s: host path /srv/data"},
      {"volumes: ['~/data:/data']", "s: host path ~/data"},
      {"ports: ['8000-8010:8000-8010']", "s: port 8000-8010:8000-8010 (ranges are not supported)"},
      {"ports: ['53:53/udp']", "s: a published udp port (53/udp)"},
      {"cpus: '0'", "s: cpus 0"},
      {"cpus: many", "s: cpus many"},
      {"env_file: other.env", "s: env_file other.env (only Dokploy's .env exists)"},
      {"environment: {A: '${B'}", "s: unterminated ${ in \"${B\""},
      {"environment: {A: '${B:+x}${:-y}'}", "s: ${:-y} is not a variable"},
      {"labels: [traefik.tcp.routers.x.rule=y]", "s: Traefik TCP/UDP routing (traefik.tcp.routers.x.rule)"},
  };
  for (const auto& c : cases) {
    for (int copies : {1, 2}) {
      std::string services;
      // The first copy is named s and the second t. A case that sets restart itself gets no added
      // restart line, which would put the same key twice in one service.
      for (int i = 0; i < copies; ++i)
        services += std::string(i ? "  t" : "  s") + ":\n    image: x\n" +
                    (c.keys.starts_with("restart") ? "" : "    restart: always\n") + "    " + c.keys + "\n";
      // The second copy is named t: its texts name t, so count s's text.
      auto out = compose_only(services);
      // A single refusal is enough to withhold the whole template, even if the other parts could
      // be translated.
      EXPECT_FALSE(out.tmpl) << c.keys;
      EXPECT_EQ(out.report.status, shared::Status::Refused) << c.keys;
      EXPECT_EQ(std::count(out.report.refusals.begin(), out.report.refusals.end(), c.refusal), 1)
          << c.keys << ": " << shared::to_json(out.report).dump();
      // With one service the list must hold nothing but the expected text; with two, t adds its
      // own refusals. For the depends_on row this also shows that waiting for a service t that
      // does not exist draws no further refusal.
      if (copies == 1) {
        EXPECT_EQ(out.report.refusals.size(), 1u) << c.keys << ": " << shared::to_json(out.report).dump();
      }
    }
  }
  // The same text from two places is recorded once.
  auto twice = compose_only("  s:\n    image: x\n    restart: always\n    privileged: true\n    privileged: true\n");
  // The key is repeated within one mapping and the document still parses. Comparing the whole list
  // means that a parse refusal or a second entry would fail here.
  EXPECT_EQ(twice.report.refusals, (std::vector<std::string>{"s: privileged mode"}));
}

// Values close to the refused ones that must get through: root is accepted as a user although it
// is a name, ipc may be shareable but not another service's, and unknown or x- keys do not block a
// template.
TEST(DokployTranslation, PassingValues) {
  for (const char* keys : {"privileged: false", "pid: private", "ipc: shareable", "pid: null", "dns: null", "dns: []",
                           "dns: {}", "cap_add: []", "user: root", "user: 'root:root'", "user: 1000",
                           "user: '1000:1000'", "ports: ['127.0.0.1:81:80']", "cpus: 2.0", "x-any: 1",
                           "logging: {driver: x}", "profiles_x: 1"}) {
    auto out = compose_only(std::string("  s:\n    image: x\n    restart: always\n    ") + keys + "\n");
    EXPECT_TRUE(out.tmpl) << keys << ": " << shared::to_json(out.report).dump();
    expect_invariants(out);
  }
}

TEST(DokployTranslation, DocumentStops) {
  // An empty refusal marks a row whose TOML must fail to parse; those are checked by prefix only,
  // since the rest of the message depends on the syntax error.
  struct Case {
    std::string compose, toml, refusal;
  };
  std::string many = "services:\n";
  // Makes 101 services, one more than the limit of 100.
  for (int i = 0; i < 101; ++i) many += "  s" + std::to_string(i) + ": {image: x}\n";
  // The row with a NUL passes the length 9 because a plain C string would end at the NUL. The
  // "\x06" literal is split from "ariables" because the a would otherwise be read as another hex
  // digit. In the last row ./d and ../d count as the same volume, so two services using them are
  // refused like two sharing a named one.
  const std::vector<Case> cases = {
      {"services: {s: {image: x}}", "a = [", ""},
      {"services: {s: {image: x}}", "[\x06" "ariables]\na = 1\n", ""},
      {"services: {s: {image: x}}", "[;variables]\na = 1\n", ""},
      {"services: {s: {image: x}}", "[[ {x}]]\n", ""},
      {"services: {s: {image: x}}", "a = 1\n  [", ""},
      {"services: {s: {image: x}}", std::string("a = \"x\0y\"", 9), ""},
      {"services: {s: {image: x}}", "a = [ } ]", ""},
      {"services: {s: {image: x}}", "a = [1,\n  # c\n  }\n]", ""},
      {"services: {s: {image: x}}", "[variables]\na = { b = [ } ] }", ""},
      {"services: {s: {image: x}}", "a = [[}]]", ""},
      {"services: {s: {image: x}}", "a = 1 \u00a1", ""},
      {"services: {s: {image: x}}", "\u00e9 = 1", ""},
      {"services: {s: {image: x}}", "a = [1,\u3001 2]", ""},
      {"services: {s: {image: x}}", "a = \"\"\"x\\\u00e9\"\"\"", ""},
      {"- a", "", "docker-compose.yml is not a mapping"},
      {"name: x", "", "docker-compose.yml has no services"},
      {"services: {s: {image: x, scale: 0}}", "", "no service to deploy"},
      {many, "", "the compose file has more than 100 services"},
      {"services: {s: {image: x}}", "[config]\nenv = 'A=1'", "config.env is a string"},
      {"services: {s: {image: x}}", "[[config.domains]]\nserviceName = 'nope'\nport = 80",
       "config.domains names service nope, which the compose file lacks"},
      {"services: {s: {image: x}}", "[[config.domains]]\nserviceName = 's'\nport = '80'",
       "config.domains for s: no valid port"},
      {"services: {s: {image: x}}", "[[config.domains]]\nserviceName = 's'\nport = 70000",
       "config.domains for s: no valid port"},
      {"services: {s: {image: x}}", "[[config.domains]]\nport = 1", "a config.domains entry lacks serviceName"},
      {"services: {s: {image: x}}", "[[config.mounts]]\nfilePath = 'x'", "a config.mounts entry lacks filePath or content"},
      {"services:\n  a: {image: x, volumes: ['data:/d']}\n  b: {image: x, volumes: ['data:/e']}\nvolumes: {data: {}}\n",
       "", "volume data is shared by a, b (an app's volumes are its own)"},
      {"services:\n  a: {image: x, volumes: ['./d:/d']}\n  b: {image: x, volumes: ['../d:/e']}\n", "",
       "volume ./d is shared by a, b (an app's volumes are its own)"},
  };
  for (const auto& c : cases) {
    auto out = dokploy::translate(meta(), c.compose, c.toml);
    EXPECT_FALSE(out.tmpl) << c.compose << " / " << c.toml;
    if (c.refusal.empty()) {
      // Must be an ASSERT, since the next line indexes the first refusal.
      ASSERT_EQ(out.report.refusals.size(), 1u) << c.toml;
      EXPECT_TRUE(out.report.refusals[0].starts_with("template.toml does not parse: ")) << out.report.refusals[0];
    } else {
      // Searches the list instead of comparing it whole, so a row may draw other refusals besides
      // the one it names.
      EXPECT_NE(std::find(out.report.refusals.begin(), out.report.refusals.end(), c.refusal), out.report.refusals.end())
          << c.refusal << ": " << shared::to_json(out.report).dump();
    }
  }
}

// Covers how [variables] entries become template variables. An entry that is just a helper call,
// such as ${password:24}, becomes a generated variable; other text becomes the default value of
// one the deployer may change.
TEST(DokployTranslation, Variables) {
  auto out = dokploy::translate(meta(), "services: {s: {image: x, restart: always}}",
                                "[variables]\na = '${password:24}'\nb = 'plain'\nc = '${a}-suffix'\n"
                                "api_key = '${uuid}'\ninstance = '${uuid}'\ncost = 'cost $5'\nadmin_password = ''\n"
                                "[extras]\nx = 1\n[config]\nisolated = true\nother = 1\n"
                                "env = ['A = 1', 'B', {C = 2}]\n");
  ASSERT_TRUE(out.tmpl) << shared::to_json(out.report).dump();
  std::vector<std::string> names;
  for (const auto& v : out.tmpl->variables) names.push_back(v.name);
  // Entries with a default come first and generated ones after them, each group sorted by name and
  // not in file order. So c stands before a although its default refers to a, and list order must
  // not be taken for dependency order.
  EXPECT_EQ(names, (std::vector<std::string>{"admin_password", "b", "c", "cost", "a", "api_key", "instance"}));
  const auto& vs = out.tmpl->variables;
  EXPECT_EQ(vs[0].default_value, "");
  EXPECT_EQ(vs[0].secret, true);  // typed by the deployer, yet secret
  EXPECT_EQ(vs[1].default_value, "plain");
  EXPECT_EQ(vs[1].secret, false);
  EXPECT_EQ(vs[2].default_value, "${a}-suffix");
  // A lone dollar sign is doubled so that it stays literal, while the reference ${a} in c above is
  // kept as it is.
  EXPECT_EQ(vs[3].default_value, "cost $$5");
  EXPECT_EQ(vs[4].type, VarKind::Password);
  EXPECT_EQ(vs[4].length, 24u);
  // api_key and instance are both ${uuid} and differ only in name, so it is the name that makes
  // one secret and the other not.
  EXPECT_EQ(vs[5].secret, true);
  EXPECT_EQ(vs[6].secret, false);
  // The exact list also proves that config.isolated and the three forms of env entry (with spaces
  // around the equals sign, a bare name, a table) produce no note.
  EXPECT_EQ(out.report.notes, (std::vector<std::string>{"template.toml section [extras] is not used by Dokploy or kyv",
                                                         "config.other is ignored"}));
  // The deployer's admin password is planned as a secret and never shown.
  Plan p = plan_all(*out.tmpl);
  for (const auto& v : p.variables) {
    if (v.name == "admin_password") {
      EXPECT_TRUE(v.secret);
    }
  }
}

TEST(DokployTranslation, EntrypointForms) {
  struct Case {
    std::string keys;
    // Unset and empty differ: nullopt means the app leaves the field out, an empty array means it
    // is given with no elements.
    std::optional<Json> command, args;
  };
  // A non-empty entrypoint becomes the app's command with the compose command appended: [a, b] and
  // 'c d' give a, b, c, d, and args stay unset. A blank or empty entrypoint counts as cleared, so
  // the compose command takes its place. With no entrypoint key the compose command becomes args.
  const std::vector<Case> cases = {
      {"entrypoint: ''", std::nullopt, std::nullopt},
      {"entrypoint: ' '", std::nullopt, std::nullopt},
      {"entrypoint: []", std::nullopt, std::nullopt},
      {"entrypoint: [/bin/a, -x]", Json{"/bin/a", "-x"}, std::nullopt},
      {"entrypoint: ''\n    command: 'run fast'", Json{"run", "fast"}, std::nullopt},
      {"entrypoint: ' '\n    command: [run, fast]", Json{"run", "fast"}, std::nullopt},
      {"entrypoint: []\n    command: 'run fast'", Json{"run", "fast"}, std::nullopt},
      {"entrypoint: [a, b]\n    command: 'c d'", Json{"a", "b", "c", "d"}, std::nullopt},
      {"entrypoint: [a]\n    command: [c]", Json{"a", "c"}, std::nullopt},
      {"command: 'c d'", std::nullopt, Json{"c", "d"}},
      {"command: []", std::nullopt, Json::array()},
  };
  for (const auto& c : cases) {
    auto out = compose_only("  s:\n    image: x\n    restart: always\n    " + c.keys + "\n");
    // Stops the test when there is no template, because the next lines read its first app.
    ASSERT_TRUE(out.tmpl) << c.keys << ": " << shared::to_json(out.report).dump();
    EXPECT_EQ(out.tmpl->apps[0].command, c.command) << c.keys;
    EXPECT_EQ(out.tmpl->apps[0].args, c.args) << c.keys;
  }
}

TEST(DokployTranslation, ServiceRoutines) {
  auto doc = kyv_core::record::yaml::parse(
      "ports: ['81:80', '0.0.0.0:82:80', '3000', {published: 90, target: '${X}'}, {target: 70}]\n"
      "deploy: {replicas: 3, mode: global, placement: {}, resources: {limits: {cpus: '0.5', memory: 1GiB}}}\n"
      "mem_limit: ' 512MB '\n"
      "healthcheck: {test: [CMD, curl, -f], interval: 5s, retries: -1}\n");
  // Returns the text unchanged, so the expected values below show only what the service routines
  // do themselves.
  service::ToExpr id = [](std::string_view s, Tx&) { return std::string(s); };
  Tx tx;
  // Five entries give three ports: 3000 and target 70 name no host port and are left out with a
  // note. The wildcard address on 82 is replaced by loopback, and a ${X} target is carried
  // through.
  EXPECT_EQ(service::ports("s", doc, id, tx),
            (std::vector<std::string>{"127.0.0.1:81:80", "127.0.0.1:82:80", "127.0.0.1:90:${X}"}));
  auto lim = service::resources("s", doc, id, tx);
  EXPECT_EQ(lim.replicas, 3u);
  // Half a CPU is rounded up, as an app gets whole CPUs.
  EXPECT_EQ(lim.cpus, "1");
  // Both mem_limit and the deploy limit of 1GiB are set, and mem_limit wins; its spaces are
  // trimmed and MB becomes m.
  EXPECT_EQ(lim.memory, "512m");
  auto hc = service::healthcheck(doc, id, tx);
  ASSERT_TRUE(hc);
  // The negative retries value is dropped, and the notes compared next show that nothing is
  // reported about it.
  EXPECT_EQ(hc->dump(), R"({"interval":"5s","test":["CMD","curl","-f"]})");
  // All three routines wrote to the same tx, so the notes follow the order of the calls: ports in
  // list order, then resources. Swapping the calls above would change this list.
  EXPECT_EQ(tx.notes, (std::vector<std::string>{
                          "s: port 81:80 is published on 127.0.0.1 only (kyv's default)",
                          "s: port 82:80 is published on 127.0.0.1 only (kyv's default)",
                          "s: port 3000 without a host port is not published (docker would pick a random one)",
                          "s: port 90:${X} is published on 127.0.0.1 only (kyv's default)",
                          "s: port 70 without a host port is not published (docker would pick a random one)",
                          "s: deploy mode global runs one replica", "s: deploy.placement is ignored",
                          "s: cpus 0.5 is rounded up to 1 (kyv pins whole CPUs)"}));
  // A port is a number from 1 to 65535, with a plus sign allowed, or exactly one ${...} reference
  // and nothing else.
  for (const char* t : {"1", "65535", "+8", "${P}"}) EXPECT_TRUE(service::valid_port_text(t)) << t;
  // Just outside the range on both sides, then empty text, two references, a reference joined to
  // other text, and a range.
  for (const char* t : {"0", "65536", "", "${A}${B}", "x${P}", "80-81"}) EXPECT_FALSE(service::valid_port_text(t)) << t;

  auto none = kyv_core::record::yaml::parse("healthcheck: {test: [NONE]}\n");
  // NONE, disable: true and a block without a test each give no health check at all. The notes
  // were compared earlier, so whatever these calls add to tx is not examined.
  EXPECT_FALSE(service::healthcheck(none, id, tx));
  auto off = kyv_core::record::yaml::parse("healthcheck: {test: x, disable: true}\n");
  EXPECT_FALSE(service::healthcheck(off, id, tx));
  auto only = kyv_core::record::yaml::parse("healthcheck: {interval: 5s}\n");
  EXPECT_FALSE(service::healthcheck(only, id, tx));
}

TEST(DokployTranslation, TraefikDomains) {
  struct Case {
    std::string labels;
    // Only values that differ from the defaults appear: path is left out for "/" and https is
    // written only when false. So entrypoint web alone gives https false, while web with tls=true
    // gives no https key.
    std::string domains;  // JSON
    std::vector<std::string> refusals;
  };
  // The routers below name no service; with this single one defined they send to port 8080. The
  // row that defines two services is refused because the choice is then open.
  const std::string base = "traefik.http.services.x.loadbalancer.server.port=8080, ";
  // A refused middleware still leaves its router's domain in the result, while a refused rule
  // yields none. The suffix in m@docker is ignored when the middleware is looked up. With
  // traefik.enable=false the HTTP router is skipped, yet TCP routing is still refused.
  const std::vector<Case> cases = {
      {base + "'traefik.http.routers.r.rule=Host(`a.example`) && PathPrefix(`/api`)', "
              "traefik.http.routers.r.entrypoints=websecure",
       R"([{"host":"a.example","path":"/api","port":8080}])", {}},
      {base + "'traefik.http.routers.r.rule=Host(`a.example`)', traefik.http.routers.r.entrypoints=web",
       R"([{"host":"a.example","https":false,"port":8080}])", {}},
      {base + "'traefik.http.routers.r.rule=Host(`a.example`)', traefik.http.routers.r.entrypoints=web, "
              "traefik.http.routers.r.tls=true",
       R"([{"host":"a.example","port":8080}])", {}},
      {base + "'traefik.http.routers.r.rule=Host(`a.example`, `b.example`)'",
       R"([{"host":"a.example","port":8080},{"host":"b.example","port":8080}])", {}},
      {base + "'traefik.http.routers.r.rule=Host(`a`) || Host(`b`)'", "[]",
       {"s: Traefik rule Host(`a`) || Host(`b`) is more than Host(...) && PathPrefix(...)"}},
      {base + "'traefik.http.routers.r.rule=HostRegexp(`a`)'", "[]",
       {"s: Traefik rule HostRegexp(`a`) is more than Host(...) && PathPrefix(...)"}},
      {base + "'traefik.http.routers.r.rule=PathPrefix(`/a`)'", "[]",
       {"s: Traefik rule PathPrefix(`/a`) is more than Host(...) && PathPrefix(...)"}},
      {"traefik.http.services.x.loadbalancer.server.port=1, traefik.http.services.y.loadbalancer.server.port=2, "
       "'traefik.http.routers.r.rule=Host(`a`)'",
       "[]", {"s: Traefik router r has no loadbalancer.server.port to send to"}},
      {base + "'traefik.http.routers.r.rule=Host(`a`)', traefik.http.routers.r.middlewares=m@docker, "
              "traefik.http.middlewares.m.redirectscheme.scheme=https",
       R"([{"host":"a","port":8080}])", {}},
      {base + "'traefik.http.routers.r.rule=Host(`a`)', traefik.http.routers.r.middlewares=gone",
       R"([{"host":"a","port":8080}])", {"s: Traefik middleware gone is defined elsewhere"}},
      {base + "'traefik.http.routers.r.rule=Host(`a`)', traefik.http.routers.r.middlewares=m, "
              "traefik.http.middlewares.m.basicauth.users=x",
       R"([{"host":"a","port":8080}])", {"s: Traefik middleware m (basicauth)"}},
      {base + "traefik.enable=false, 'traefik.http.routers.r.rule=Host(`a`)', traefik.tcp.routers.t.rule=x, other=1",
       "[]", {"s: Traefik TCP/UDP routing (traefik.tcp.routers.t.rule)"}},
  };
  for (const auto& c : cases) {
    // Labels are joined into a YAML flow list, so a label that contains a comma has to bring its
    // own quotes.
    auto doc = kyv_core::record::yaml::parse("labels: [" + c.labels + "]\n");
    Tx tx;
    std::set<std::string> unset;
    auto d = service::domains({}, {}, "s", doc, {}, unset, tx);
    EXPECT_EQ(Json(d.domains).dump(), c.domains) << c.labels;
    EXPECT_EQ(tx.refusals, c.refusals) << c.labels;
  }
  // Blueprint entries come after the labels' domains, duplicates dropped.
  auto doc = kyv_core::record::yaml::parse(
      "labels: [traefik.http.services.x.loadbalancer.server.port=80, 'traefik.http.routers.r.rule=Host(`a`)']\n");
  Tx tx;
  std::set<std::string> unset;
  auto d = service::domains({{"s", "a", 81, "/"}, {"s", "b", 82, "/x"}, {"t", "c", 83, "/"}}, {}, "s", doc, {}, unset,
                            tx);
  // Host a keeps the labels' port 80 and the blueprint's 81 is dropped, b is appended with its
  // path, and c is left out because it belongs to service t.
  EXPECT_EQ(Json(d.domains).dump(), R"([{"host":"a","port":80},{"host":"b","path":"/x","port":82}])");
  EXPECT_EQ(d.port, 80);
}

TEST(DokployTranslation, ShopBlueprintEndToEnd) {
  auto dir = fixtures() / "dokploy/shop";
  auto m = dokploy::Meta::from_json(Json::parse(slurp(dir / "meta.json")));
  auto out = dokploy::translate(m, slurp(dir / "docker-compose.yml"), slurp(dir / "template.toml"));
  ASSERT_TRUE(out.tmpl) << shared::to_json(out.report).dump(2);
  // Compared byte for byte, so the golden file must have two-space indentation and no newline at
  // its end.
  EXPECT_EQ(to_json(*out.tmpl).dump(2), slurp(dir / "template.golden.json"));
  EXPECT_EQ(shared::to_json(out.report).dump(2), slurp(dir / "report.golden.json"));
  expect_invariants(out);
  // Planned again because expect_invariants discards its plan.
  Plan p = plan_all(*out.tmpl);
  EXPECT_EQ(p.apps.size(), 2u);
  for (const auto& v : p.variables) {
    if (v.name == "db_password" || v.name == "admin_password") {
      EXPECT_TRUE(v.secret) << v.name;
    }
  }
}

TEST(DokployTranslation, MetaReading) {
  EXPECT_EQ(dokploy::Meta::from_json(Json::parse(R"({"id":"x","extra":1})")).id, "x");
  EXPECT_THROW(dokploy::Meta::from_json(Json::parse(R"({"name":"x"})")), std::exception);
  // EXPECT_THROW cannot look at the message, so the call is repeated here. The check above is
  // still needed: this block would pass in silence if nothing were thrown.
  try {
    (void)dokploy::Meta::from_json(Json::parse(R"({"name":"x"})"));
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "missing field `id`");
  }
}

}  // namespace
}  // namespace kyv_apps::templates

namespace kyv_apps::templates {
namespace {

// scalar's plain decimals against python's tomllib reading the same values
// (its shortest repr, written without exponent).
TEST(DokployTranslation, ScalarMatchesTomllib) {
  // The values probe the edges of a double: 9007199254740993.0 is not representable and reads as
  // ...992, 1e300 needs 301 digits, and 1.5e-7 must print as 0.00000015. Each must print on one
  // line, because the results are paired by line.
  const std::vector<std::string> values = {"3.0", "0.1", "1e300", "-0.0", "5e-324", "2.5", "-17", "0", "123456789012",
                                           "1.5e-7", "true", "false", "'text'", "9007199254740993.0", "-1e21"};
  std::string doc;
  for (std::size_t i = 0; i < values.size(); ++i) doc += "v" + std::to_string(i) + " = " + values[i] + "\n";
  // The process id keeps test runs that overlap from sharing a directory.
  auto dir = fs::temp_directory_path() / ("kyv-scalar-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(dir / "t.toml") << doc;
  // bool is tested before int because Python's bool is a kind of int. Zeros are stripped only
  // after a decimal point: 3.0 becomes 3, -0.0 becomes -0, and 1e300 keeps its zeros. Keys are
  // sorted by number, as text order would put v10 before v2.
  const char* script =
      "import sys, tomllib, decimal\n"
      "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "for k in sorted(d, key=lambda s: int(s[1:])):\n"
      "    v = d[k]\n"
      "    if isinstance(v, bool): print('true' if v else 'false')\n"
      "    elif isinstance(v, int): print(v)\n"
      "    elif isinstance(v, float):\n"
      "        s = format(decimal.Decimal(repr(v)), 'f')\n"
      "        if '.' in s: s = s.rstrip('0').rstrip('.')\n"
      "        print(s)\n"
      "    else: print(v)\n";
  auto run = kyv_core::process::run_collected({"python3", "-c", script, (dir / "t.toml").string()});
  // Removed before the assertions, which would otherwise return early and leave the directory
  // behind.
  fs::remove_all(dir);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->status, 0) << run->err;
  auto table = toml::parse(doc);
  std::istringstream want(run->out);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string line;
    // If the output ends too soon, line stays empty and the comparison below fails.
    std::getline(want, line);
    EXPECT_EQ(dokploy::scalar(*table.get("v" + std::to_string(i))), line) << values[i];
  }
}

}  // namespace
}  // namespace kyv_apps::templates

namespace kyv_apps::templates {
namespace {

// Hostile blueprints are refused in bounded time and stack.
// Braces inside strings and comments are text, not a misplaced value.
TEST(DokployTranslation, BracesInStringsStillRead) {
  // The counterpart of the syntax rows in DocumentStops: the same stray brackets and non-ASCII
  // letters are accepted inside basic, literal and multi-line strings and in a comment.
  auto out = dokploy::translate(meta(), "services: {s: {image: x, environment: {A: '${a}', B: '${b}', C: '${c}'}}}",
                                R"T([variables]
a = "[} é"  # [ } é
b = '''x
,}'''
c = """\"[\"}"""
)T");
  ASSERT_TRUE(out.tmpl) << shared::to_json(out.report).dump();
  EXPECT_EQ(out.tmpl->variables.size(), 3u);
}

TEST(DokployTranslation, Bounds) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "${A:-";
  // Closes each level, so the text is well formed and only its depth of 100000, against a limit of
  // 16, can get it refused.
  deep += "x" + std::string(100000, '}');
  auto nested = dokploy::translate(meta(), "services:\n  s:\n    image: x\n    environment:\n      A: '" + deep + "'\n", "");
  EXPECT_FALSE(nested.tmpl);
  ASSERT_EQ(nested.report.refusals.size(), 1u);
  EXPECT_TRUE(nested.report.refusals[0].starts_with("s: interpolation nests deeper than 16 levels in \"${A:-"));

  std::string calls;
  // One value with 300000 generator calls; the limit is on the variables a translation makes, not
  // on the entries in the file.
  for (int i = 0; i < 300000; ++i) calls += "${password}";
  auto many = dokploy::translate(meta(), "services: {s: {image: x}}", "[variables]\np = '" + calls + "'\n");
  EXPECT_FALSE(many.tmpl);
  EXPECT_EQ(many.report.refusals, (std::vector<std::string>{"the translation would make more than 500 variables"}));
}

}  // namespace
}  // namespace kyv_apps::templates
