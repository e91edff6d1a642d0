#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/record/yaml.h"

namespace kyv_core::compose {
namespace {

namespace fs = std::filesystem;

Variables g_vars;

Project run(const std::vector<std::pair<std::string, std::string>>& texts, const Variables& vars = {},
            fs::path dir = "/srv/app", std::optional<std::string> name = {}) {
  std::vector<Document> docs;
  for (const auto& [path, text] : texts) docs.push_back(Document{path, text});
  g_vars = vars;
  static const Variables none;
  return load_docs(docs, dir, name, make_lookup(g_vars, none, none));
}

// The tree steps of each file and the merge, without reading any record:
// what the merge rules do to the YAML values themselves.
Node merged_tree(const std::vector<std::string>& texts) {
  Node merged = Node::map();
  static const Variables none;
  for (const auto& t : texts) {
    if (t.empty()) continue;
    Node tree = record::yaml::parse_tree(t);
    if (tree.is_null()) continue;
    apply_merge_keys(tree);
    strip_extensions(tree);
    normalize_list_forms(tree, make_lookup(none, none, none));
    merge_document(merged, std::move(tree));
  }
  return merged;
}

// The error as a user sees it ("path: message"), or "ok".
std::string error_of(const std::vector<std::pair<std::string, std::string>>& texts, const Variables& vars = {}) {
  try {
    (void)run(texts, vars);
  } catch (const error::Error& e) {
    EXPECT_NE(e.get<error::Parse>(), nullptr) << e.message();
    return e.message();
  }
  return "ok";
}

std::string yaml_of(const Node& n) { return record::yaml::print(n); }


TEST(ComposePipeline, RefusedKeysWithTheirHints) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {"networks: {}\n", "`networks` is not a kyv key: networking comes from incus profiles (incus_profiles)"},
      {"configs: {}\n", "`configs` is not a kyv key: bind-mount the file instead"},
      {"include: []\n", "`include` is not a kyv key: pass several files with -f"},
      {"sandboxes: {}\n", "`sandboxes` is not a kyv key: services are under services:"},
      {"project: x\n", "`project` is not a kyv key: the incus project is incus_project:"},
      {"services: {web: {build: .}}\n",
       "service \"web\": `build` is not a kyv key: kyv runs incus images: build one and name it in image"},
      {"services: {web: {env_file: x}}\n",
       "service \"web\": `env_file` is not a kyv key: list the variables under environment"},
      {"services: {web: {profiles: [a]}}\n",
       "service \"web\": `profiles` is not a kyv key: docker's service profiles are not supported; incus profiles "
       "are incus_profiles"},
      {"services: {web: {networks: [a]}}\n",
       "service \"web\": `networks` is not a kyv key: networking comes from incus profiles (incus_profiles) or "
       "raw_devices"},
      {"services: {web: {network_mode: host}}\n",
       "service \"web\": `network_mode` is not a kyv key: networking comes from incus profiles (incus_profiles) or "
       "raw_devices"},
      {"services: {web: {hostname: h}}\n",
       "service \"web\": `hostname` is not a kyv key: the guest's hostname is its container_name"},
      {"services: {web: {expose: [80]}}\n", "service \"web\": `expose` is not a kyv key: use ports"},
      {"services: {web: {devices: []}}\n", "service \"web\": `devices` is not a kyv key: use raw_devices"},
      {"services: {web: {gpus: all}}\n",
       "service \"web\": `gpus` is not a kyv key: use raw_devices, e.g. {gpu: {type: gpu}}"},
      {"services: {web: {sysctls: {}}}\n",
       "service \"web\": `sysctls` is not a kyv key: use raw_config with linux.sysctl.* keys"},
      {"services: {web: {working_directory: /}}\n",
       "service \"web\": `working_directory` is not a kyv key: the key is working_dir"},
      {"services: {web: {env: {}}}\n", "service \"web\": `env` is not a kyv key: the key is environment"},
      {"services: {web: {memory: 1G}}\n", "service \"web\": `memory` is not a kyv key: the key is mem_limit"},
      {"services: {web: {name: x}}\n", "service \"web\": `name` is not a kyv key: the instance name is container_name"},
      {"services: {web: {stop_grace_period: 1m}}\n",
       "service \"web\": `stop_grace_period` is not a kyv key: the clean-stop deadline is `kyv up --timeout` (and "
       "`kyv stop --timeout`)"},
      {"services: {web: {extra_hosts: [\"a:10.0.0.1\"]}}\n",
       "service \"web\": `extra_hosts` is not a kyv key: services reach each other by name through the org's DNS; "
       "write other names to /etc/hosts in the image or the command"},
      {"services: {web: {logging: {driver: json-file}}}\n",
       "service \"web\": `logging` is not a kyv key: a service's output stays in its guest's journal: `kyv logs "
       "SERVICE` (`kyv stack logs` for a stack) reads it"},
      {"services: {web: {ulimits: {nofile: 1024}}}\n",
       "service \"web\": `ulimits` is not a kyv key: use raw_config with limits.kernel.* keys, e.g. "
       "limits.kernel.nofile: 65536"},
      {"services: {web: {tmpfs: /tmp}}\n",
       "service \"web\": `tmpfs` is not a kyv key: use raw_devices, e.g. {tmp: {type: disk, source: \"tmpfs:\", "
       "path: /tmp}}"},
      {"services: {web: {cap_add: [NET_ADMIN]}}\n",
       "service \"web\": `cap_add` is not a kyv key: a container has the capabilities of its user namespace; for "
       "more set privileged: true, or use raw_config raw.lxc"},
      {"services: {web: {exec: {cwd: /}}}\n",
       "service \"web\": `exec.cwd` is not a kyv key: use working_dir on the service"},
      {"services: {web: {exec: {cwd: /, user: u}}}\n",
       "service \"web\": `exec.user` is not a kyv key: use user on the service"},
      {"services: {\"a\\\"b\": {build: .}}\n",
       "service \"a\\\"b\": `build` is not a kyv key: kyv runs incus images: build one and name it in image"},
      // Brought in by a merge key: refused; inside an extension key: dropped first.
      {"x-d: &d {build: .}\nservices: {web: {<<: *d}}\n",
       "service \"web\": `build` is not a kyv key: kyv runs incus images: build one and name it in image"},
      // Checked before interpolation: a reference cannot hide a key.
      {"services:\n  web:\n    image: x\n    ${K}: 1\n", "interpolation: variable K is not set (use ${K:-default} to "
                                                 "allow that, or $$K for a literal $ that a shell in the command "
                                                 "should see)"},
      // Keys of another spelling are left to the record reader.
      {"services: {web: {image: x, Build: 1}}\n", "unknown field `Build`, expected one of `container_name`"},
  };
  for (const auto& c : cases) {
    std::string want = std::string(c.message) == "ok" ? "ok" : std::string("kyv.yaml: ") + c.message;
    std::string got = error_of({{"kyv.yaml", c.doc}});
    EXPECT_EQ(got.substr(0, want.size()), want) << c.doc;
  }
  EXPECT_EQ(error_of({{"kyv.yaml", "x-defaults: {build: .}\nservices: {web: {image: x}}\n"}}), "ok");
  // A key that only becomes `build` by interpolation passes the key checks
  // and is refused by the record reader.
  EXPECT_EQ(error_of({{"kyv.yaml", "services:\n  web:\n    ${B}: x\n"}}, {{"B", "build"}}).substr(0, 35),
            "kyv.yaml: unknown field `build`, ex");
}

TEST(ComposePipeline, ExtensionKeysAndMergeKeys) {
  Project p = run({{"kyv.yaml",
                    "version: 2\nx-common: &c {image: alpine, labels: {a: '1'}}\n"
                    "services:\n  web:\n    <<: [*c, {image: other, user: u}]\n    labels: {b: '2'}\n"
                    "    x-note: dropped\n"}});
  EXPECT_EQ(record::to_yaml(p.compose),
            "name: app\n"
            "services:\n"
            "  web:\n"
            "    container_name: app-web\n"
            "    image: alpine\n"
            "    labels:\n"
            "      b: '2'\n"
            "    user: u\n");
  // Only `x-` keys at the top and directly in a service are dropped; the
  // record reader judges the rest.
  EXPECT_NE(error_of({{"kyv.yaml", "x: kept\n"}}).find("kyv.yaml: unknown field `x`"), std::string::npos);
  EXPECT_NE(error_of({{"kyv.yaml", "services: {web: {x: 1}}\n"}})
                .find("kyv.yaml: unknown field `x`, expected one of `container_name`"),
            std::string::npos);
  EXPECT_NE(error_of({{"kyv.yaml", "services: {web: {deploy: {x-inner: 1}}}\n"}})
                .find("kyv.yaml: unknown field `x-inner`, expected one of `mode`"),
            std::string::npos);
  EXPECT_EQ(error_of({{"kyv.yaml", "services:\n  web:\n    <<: 5\n"}}),
            "kyv.yaml: services.web: expected a mapping or list of mappings for merging, but found a number at line 3 "
            "column 9");
  EXPECT_EQ(error_of({{"kyv.yaml", "services:\n  web:\n    <<: [{}, x]\n"}}),
            "kyv.yaml: services.web: expected a mapping or list of mappings for merging, but found a string at line "
            "3 column 14");
}

TEST(ComposePipeline, MergingTrees) {
  Node merged = merged_tree({
      "services:\n  web:\n    image: a\n    command: [sh, -c, x]\n    volumes: [./a:/data, ./b:/cache, "
      "{type: bind, source: ./x, target: /x/}]\n"
      "    ports: ['8080:80', 80]\n    environment: {A: '1', B: '2'}\n"
      "    depends_on: {db: {condition: service_healthy}}\n"
      "    secrets: [{source: s, mode: '0440'}, {source: s, target: two}]\n"
      "    deploy: {resources: {limits: {memory: 1G}}}\n"
      "  db: {image: pg}\n  odd: x\n",
      "",
      "services:\n  web:\n    command: [serve]\n    volumes: [./c:/data/, {target: /x, source: ./y, type: bind}, "
      "novolume]\n"
      "    ports: ['8080:80', '9090:90', '80']\n    environment: [B=3, C=4]\n    depends_on: [db, cache]\n"
      "    secrets: [s]\n    deploy: {resources: {limits: {cpus: '1.50'}}}\n"
      "  cache: {image: redis}\n  odd: {image: o}\n",
  });
  EXPECT_EQ(yaml_of(*merged.find("services")->find("web")),
            "image: a\n"
            "command:\n- serve\n"
            "volumes:\n- ./c:/data/\n- ./b:/cache\n- target: /x\n  source: ./y\n  type: bind\n- novolume\n"
            "ports:\n- '8080:80'\n- 80\n- '9090:90'\n- '80'\n"
            "environment:\n  A: '1'\n  B: '3'\n  C: '4'\n"
            "depends_on:\n  db:\n    condition: service_healthy\n  cache: {}\n"
            "secrets:\n- source: s\n  mode: '0440'\n- source: s\n  target: two\n"
            "deploy:\n  resources:\n    limits:\n      memory: 1G\n      cpus: '1.50'\n");
  EXPECT_EQ(yaml_of(*merged.find("services")->find("odd")), "image: o\n");
}

TEST(ComposePipeline, MergingFiles) {
  Project p = run({
      {"kyv.yaml",
       "services:\n  web:\n    image: a\n    command: [sh, -c, x]\n    volumes: [./a:/data, ./b:/cache]\n"
       "    ports: ['8080:80']\n    environment: {A: '1', B: '2'}\n"
       "    depends_on: {db: {condition: service_healthy}}\n"
       "    secrets: [{source: s, mode: '0440'}]\n"
       "    deploy: {resources: {limits: {memory: 1G}}}\n"
       "  db: {image: pg}\n"
       "secrets: {s: {file: s.txt}}\n"},
      {"kyv.override.yaml", ""},
      {"more.yaml",
       "services:\n  web:\n    command: [serve]\n    volumes: [./c:/data/]\n"
       "    ports: ['8080:80', '9090:90']\n    environment: [B=3, C=4]\n    depends_on: [db, cache]\n"
       "    secrets: [s]\n    deploy: {resources: {limits: {cpus: '1.50'}}}\n"
       "  cache: {image: redis}\n"},
  });
  EXPECT_EQ(p.files.size(), 3u);
  const spec::SandboxSpec& web = p.service("web");
  EXPECT_EQ(web.container_name, "app-web");
  EXPECT_EQ(web.command, std::vector<std::string>{"serve"});
  ASSERT_EQ(web.volumes.size(), 2u);
  EXPECT_EQ(web.volumes[0].source, "./c");
  EXPECT_EQ(web.volumes[1].target, "/cache");
  EXPECT_EQ(web.ports.size(), 2u);
  EXPECT_EQ(web.environment.vars, (std::map<std::string, std::string>{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
  // The override's list of names keeps the base file's condition.
  ASSERT_EQ(web.depends_on.size(), 2u);
  EXPECT_EQ(web.depends_on.at("db").condition, spec::DependCondition::ServiceHealthy);
  EXPECT_EQ(web.depends_on.at("cache").condition, spec::DependCondition::ServiceStarted);
  // Naming the secret again keeps its mode.
  ASSERT_EQ(web.secrets.size(), 1u);
  EXPECT_EQ(web.secrets[0].mode, "0440");
  EXPECT_EQ(web.cpus, "1.50");
  EXPECT_EQ(web.mem_limit, "1G");
  EXPECT_EQ(p.select({"web"}), (std::vector<std::string>{"cache", "db", "web"}));
  EXPECT_EQ(p.select_exact({"web"}), std::vector<std::string>{"web"});
}

TEST(ComposePipeline, Selections) {
  Project p = run({{"/srv/app/kyv.yaml", "services:\n  web: {depends_on: [db]}\n  db: {depends_on: [cache]}\n"
                                         "  cache: {}\n  api: {}\n"}});
  EXPECT_EQ(p.select({"web"}), (std::vector<std::string>{"cache", "db", "web"}));
  EXPECT_EQ(p.select_exact({"web", "cache"}), (std::vector<std::string>{"cache", "web"}));
  EXPECT_EQ(p.select({}), (std::vector<std::string>{"api", "cache", "db", "web"}));
  EXPECT_EQ(p.select_exact({}), p.select({}));
  for (const auto& f : {std::function<void()>([&] { (void)p.select({"web", "nope"}); }),
                        std::function<void()>([&] { (void)p.select_exact({"nope"}); })}) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const error::Error& e) {
      EXPECT_NE(e.get<error::Invalid>(), nullptr);
      EXPECT_EQ(e.message(), "no service \"nope\" in /srv/app/kyv.yaml (have: api, cache, db, web)");
    }
  }
  // A project built by hand with a cycle: the selections refuse it.
  p.compose = record::from_yaml<spec::ComposeFile>("services: {a: {depends_on: [b]}, b: {depends_on: [a]}}");
  try {
    (void)p.select({});
    ADD_FAILURE() << "no error";
  } catch (const error::Error& e) {
    EXPECT_NE(e.get<error::Invalid>(), nullptr);
    EXPECT_EQ(e.message(), "depends_on has a cycle among: a, b");
  }
}

TEST(ComposePipeline, MountTarget) {
  struct Case {
    const char* item;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"./a:/data", "/data"},   {"./a:/data/:ro", "/data"}, {"data:/", ""},         {"novolume", std::nullopt},
      {"{target: /t//}", "/t"}, {"{target: 5}", std::nullopt}, {"{source: x}", std::nullopt}, {"5", std::nullopt},
      {"{target: !t /x}", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_target(record::yaml::parse_tree(c.item)), c.want) << c.item;
}

TEST(ComposePipeline, NamesOfProjectVolumesAndInstances) {
  Project p = run({{"a.yaml", "volumes: {data: , ext: {external: true}, named: {name: mine}, blank: {name: ''}}\n"
                              "services: {web: {image: x}, Web_2: {image: x}, set: {container_name: fixed}}\n"}},
                  {}, "/srv/My App");
  EXPECT_EQ(p.name, "my-app");
  EXPECT_EQ(record::to_yaml(p.compose),
            "name: my-app\n"
            "volumes:\n  blank:\n    name: my-app_blank\n  data:\n    name: my-app_data\n"
            "  ext:\n    name: ext\n    external: true\n  named:\n    name: mine\n"
            "services:\n  Web_2:\n    container_name: my-app-web-2\n    image: x\n"
            "  set:\n    container_name: fixed\n    image: ''\n"
            "  web:\n    container_name: my-app-web\n    image: x\n");
  EXPECT_EQ(run({{"a.yaml", "name: ''\n"}}).name, "kyv");
  EXPECT_EQ(run({{"a.yaml", "name: Doc Name\n"}}, {}, "/srv/app", "").name, "kyv");
  EXPECT_EQ(run({{"a.yaml", "name: Doc Name\n"}}).name, "doc-name");
  EXPECT_EQ(run({{"a.yaml", ""}}, {}, "/").name, "kyv");
  // Every file empty: a project without services.
  Project empty = run({{"a.yaml", ""}, {"b.yaml", "# nothing\n"}, {"c.yaml", "---\n"}, {"d.yaml", "!t ~\n"}});
  EXPECT_EQ(record::to_yaml(empty.compose), "name: app\nservices: {}\n");
  EXPECT_EQ(empty.files.size(), 4u);
  EXPECT_TRUE(empty.select({}).empty());
}

TEST(ComposePipeline, NameClashesAreRefused) {
  EXPECT_EQ(error_of({{"a.yaml", "services: {web_1: {image: x}, web-1: {image: x}}\n"}}),
            "a.yaml: services \"web-1\" and \"web_1\" would both be the instance \"app-web-1\"");
  EXPECT_EQ(error_of({{"a.yaml", "services: {web: {image: x}, b: {container_name: app-web}}\n"}}),
            "a.yaml: services \"b\" and \"web\" would both be the instance \"app-web\"");
  EXPECT_EQ(error_of({{"a.yaml", "volumes: {app_data: {}, x: {name: app_app_data}, data: {name: app_app_data}}\n"}}),
            "a.yaml: volumes \"app_data\" and \"data\" would both be the incus volume \"app_app_data\"");
  // One existing volume named twice, or one name in two pools, is no clash.
  EXPECT_EQ(error_of({{"a.yaml", "volumes: {a: {name: v, external: true}, b: {name: v, external: 'yes'}}\n"}}), "ok");
  EXPECT_EQ(error_of({{"a.yaml", "volumes: {a: {name: v, pool: p1}, b: {name: v, pool: p2}}\n"}}), "ok");
  EXPECT_EQ(error_of({{"a.yaml", "volumes: {a: {name: v, pool: auto}, b: {name: v, pool: p2}}\n"}}),
            "a.yaml: volumes \"a\" and \"b\" would both be the incus volume \"v\"");
}

TEST(ComposePipeline, ProjectChecks) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {"services: {a: {depends_on: [a]}}\n", "service \"a\" depends on itself"},
      {"services: {a: {healthcheck: {test: [CMD]}}}\n", "service \"a\": healthcheck test has no command"},
      {"secrets: {s: {}}\n",
       "secret \"s\": needs exactly one of file, environment, external, age, or driver (with name)"},
      {"secrets: {s: {file: f}}\nservices: {a: {secrets: [{source: s, mode: '999'}]}}\n",
       "service \"a\": secret mode \"999\" is not an octal mode like 0400"},
      {"secrets: {s: {file: f}}\nservices: {a: {image: 'images:debian/12', environment: {K: {secret: s}}}}\n",
       "service \"a\": environment secrets on a system image need a command to give them to"},
      {"secrets: {s: {file: f}}\nservices: {a: {image: 'images:debian/12', command: [run], environment: {K: {secret: "
       "s}}}}\n",
       "ok"},
      {"secrets: {s: {file: f}}\nservices: {a: {image: 'images:debian/12', environment: {K: {secret: s, as: file}}}}\n",
       "ok"},
      {"secrets: {s: {file: f}}\nservices: {a: {image: 'docker:redis', environment: {K: {secret: s}}}}\n", "ok"},
      {"services: {a: {depends_on: [ghost]}}\n", "service \"a\" depends on \"ghost\", which is not a service here"},
      {"services: {a: {volumes: ['data:/d']}}\n",
       "service \"a\" mounts volume \"data\", which is not declared under top-level volumes"},
      {"services: {a: {volumes: [{type: volume, source: data, target: /d, external: true}]}}\n",
       "service \"a\" mounts volume \"data\", which is not declared under top-level volumes"},
      {"services: {a: {volumes: ['./data:/d', '~/x:/x', '/abs:/abs']}}\n", "ok"},
      {"secrets: {db.password: {external: true}}\n", "ok"},
      {"secrets: {.env: {external: true}}\n",
       "external secret: secret name \".env\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
      {"secrets: {.env: {external: true, name: fine}}\n", "ok"},
      {"services: {a: {secrets: [s]}}\n",
       "service \"a\" uses secret \"s\", which is not declared under top-level secrets"},
      {"services: {a: {environment: {K: {secret: s}}}}\n",
       "service \"a\": environment K uses secret \"s\", which is not declared under top-level secrets"},
      {"secrets: {s: {file: f}}\nservices: {web: {environment: {DB_PASSWORD_FILE: x, DB_PASSWORD: {secret: s, as: "
       "file}}}}\n",
       "service \"web\": environment DB_PASSWORD_FILE is set, and also by DB_PASSWORD `as: file`; drop one"},
      {"services: {web: {deploy: {mode: global}}}\n",
       "service \"web\": deploy.mode \"global\" is not supported (only replicated)"},
      {"services: {web: {deploy: {mode: replicated}}}\n", "ok"},
      {"services: {web: {cpuset: '0', deploy: {resources: {limits: {cpus: '2'}}}}}\n",
       "service \"web\": set cpus or deploy.resources.limits.cpus, not both"},
      {"services: {web: {mem_limit: 1G, deploy: {resources: {limits: {memory: 2G}}}}}\n",
       "service \"web\": set mem_limit or deploy.resources.limits.memory, not both"},
      {"services: {a: {depends_on: [b]}, b: {depends_on: [a]}, c: {depends_on: [a]}}\n",
       "depends_on has a cycle among: a, b, c"},
      // The first failing service in name order is the one reported.
      {"services: {z: {depends_on: [z]}, b: {deploy: {mode: global}}}\n",
       "service \"b\": deploy.mode \"global\" is not supported (only replicated)"},
  };
  for (const auto& c : cases) {
    std::string want = std::string(c.message) == "ok" ? "ok" : std::string("a.yaml + b.yaml: ") + c.message;
    EXPECT_EQ(error_of({{"a.yaml", c.doc}, {"b.yaml", ""}}), want) << c.doc;
  }
}

TEST(ComposePipeline, DeployLimitsFillTheService) {
  struct Case {
    const char* cpus;
    const char* want;
  };
  const Case cases[] = {{"'2.0'", "2"}, {"' 1.50 '", "1.50"}, {"3.0.0", "3"}, {"4", "4"}};
  for (const auto& c : cases) {
    Project p = run({{"a.yaml", fmt::format("services: {{w: {{deploy: {{resources: {{limits: {{cpus: {}}}}}}}}}}}\n",
                                            c.cpus)}});
    EXPECT_EQ(p.service("w").cpus, c.want) << c.cpus;
  }
}

TEST(ComposePipeline, DependencyOrder) {
  std::map<std::string, std::vector<std::string>> g = {
      {"api", {"db"}}, {"cache", {}}, {"db", {}}, {"web", {"api", "cache"}}, {"x", {"not-a-service"}}};
  EXPECT_EQ(dependency_order(g), (std::vector<std::string>{"cache", "db", "x", "api", "web"}));
  g = {{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {}}};
  try {
    (void)dependency_order(g);
    ADD_FAILURE() << "no cycle reported";
  } catch (const error::Error& e) {
    EXPECT_NE(e.get<error::Invalid>(), nullptr);
    EXPECT_EQ(e.message(), "depends_on has a cycle among: a, b, c");
  }
}

TEST(ComposePipeline, PerFileFailuresNameTheirFile) {
  const std::string base = "services: {web: {image: x}}\n";
  EXPECT_EQ(error_of({{"a.yaml", base}, {"b.yaml", "services:\n  web:\n    image: ${UNSET}\n"}}),
            "b.yaml: interpolation: variable UNSET is not set (use ${UNSET:-default} to allow that, or $$UNSET for a "
            "literal $ that a shell in the command should see)");
  EXPECT_EQ(error_of({{"a.yaml", "services: [\n"}}).substr(0, 8), "a.yaml: ");
  EXPECT_EQ(error_of({{"a.yaml", "a: 1\n---\nb: 2\n"}}),
            "a.yaml: deserializing from YAML containing more than one document is not supported");
  EXPECT_EQ(error_of({{"a.yaml", "a: 1\na: 2\n"}}), "a.yaml: duplicate entry with key \"a\" at line 2 column 1");
  // The record reader's refusal of one file names that file alone.
  EXPECT_NE(error_of({{"a.yaml", base}, {"b.yaml", "services: {web: {bogus: 1}}\n"}})
                .find("b.yaml: unknown field `bogus`"),
            std::string::npos);
  EXPECT_NE(error_of({{"a.yaml", base}, {"b.yaml", "services: {web: {ports: 5}}\n"}})
                .find("b.yaml: invalid type: integer `5`"),
            std::string::npos);
}

TEST(ComposePipeline, ProjectChecksRunInTheirOrder) {
  // Secret definitions come before the services; services in name order,
  // each service's references before its later checks.
  EXPECT_EQ(error_of({{"a.yaml", "secrets: {t: {file: f}, s: {}}\nservices: {a: {depends_on: [ghost]}}\n"}}),
            "a.yaml: secret \"s\": needs exactly one of file, environment, external, age, or driver (with name)");
  EXPECT_EQ(error_of({{"a.yaml", "secrets: {t: {file: f}}\nservices: {b: {deploy: {mode: global}}, a: {secrets: "
                                 "[{source: t, mode: '999'}], deploy: {mode: global}}}\n"}}),
            "a.yaml: service \"a\": secret mode \"999\" is not an octal mode like 0400");
  EXPECT_EQ(error_of({{"a.yaml", "services: {a: {volumes: ['data:/d']}, b: {container_name: c}, c: {container_name: "
                                 "c}}\n"}}),
            "a.yaml: services \"b\" and \"c\" would both be the instance \"c\"");
}

TEST(ComposePipeline, HostileDocumentsHitTheReadersLimits) {
  // Alias expansion that would grow without bound.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    laughs += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c, c,
                          fmt::arg("p", prev));
  }
  EXPECT_NE(error_of({{"a.yaml", laughs}}).find("repetition limit exceeded"), std::string::npos);
  // Nesting beyond the reader's depth.
  std::string deep = std::string(1000, '[') + std::string(1000, ']') + "\n";
  EXPECT_NE(error_of({{"a.yaml", "x-a: " + deep}}).find("recursion limit exceeded"), std::string::npos);
  // Defaults nested inside defaults: refused before they exhaust the stack.
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "${A:-";
  nested += "x" + std::string(100000, '}');
  EXPECT_EQ(error_of({{"a.yaml", "name: '" + nested + "'\n"}}),
            "a.yaml: interpolation: variable references nested more than 100 deep");
}

TEST(ComposePipeline, LongListsAndChainsMergeInOnePass) {
  constexpr int n = 10000;
  std::string a = "services:\n  web:\n    ports:\n", b = a;
  for (int i = 0; i < n; ++i) {
    a += fmt::format("    - {0}:{0}\n", i + 1);
    b += fmt::format("    - {0}:{0}\n", i + 1 + n / 2);
  }
  Project p = run({{"a.yaml", a}, {"b.yaml", b}});
  EXPECT_EQ(p.service("web").ports.size(), static_cast<std::size_t>(n + n / 2));

  std::map<std::string, std::vector<std::string>> chain;
  for (int i = 0; i < n; ++i) chain[fmt::format("s{:05}", i)] = {fmt::format("s{:05}", i + 1)};
  std::vector<std::string> order = dependency_order(chain);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(order.front(), fmt::format("s{:05}", n - 1));
  EXPECT_EQ(order.back(), "s00000");
}

TEST(Pipeline, StoreBackedSecretsAreTheUsedOnesWithoutAFileOrEnvironmentSource) {
  Project p = run({{"kyv.yaml", R"(
services:
  web:
    image: images:debian/12
    secrets: [db, from_file]
  worker:
    image: images:debian/12
    secrets:
      - source: api
secrets:
  db: {external: true, name: prod-db}
  api: {age: AGE-CIPHERTEXT}
  from_file: {file: ./f.txt}
  from_env: {environment: TOKEN}
  unused: {external: true}
)"}});
  auto got = p.store_backed_secrets();
  std::vector<std::string> names;
  for (const auto& [name, def] : got) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"api", "db"}));
  EXPECT_EQ(got.at("db").name, "prod-db");
}

}  // namespace
}  // namespace kyv_core::compose
