// The instance-view tools through their registered handlers on the
// simulated incusd with real guests: a real controller, and the apps seam's
// in-memory fake holding the apps.
#include "kyv_daemon/kube.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kyv_core/org/client.h"
#include "kyv_core/rpc.h"
#include "kyv_daemon/kube/act.h"
#include "kyv_daemon/kube/exec.h"
#include "kyv_daemon/kube/files.h"
#include "kyv_daemon/kube/look.h"
#include "kyv_server/audit.h"
#include "stack_fixture.h"

namespace kube_test {
namespace {

using namespace kyv_daemon::daemon;
using stack_test::StackToolsOn;
using nlohmann::json;
namespace t = kyv_daemon::testing;
namespace ctl = kyv_core::stack::controller;
namespace fs = std::filesystem;
using kyv_core::error::Error;

// Apps kept in memory: get, list and update with a merge patch.
class Apps final : public AppsPort {
 public:
  mutable std::mutex mutex;
  mutable std::vector<AppInfo> apps;
  mutable std::vector<json> patches;

  std::optional<std::string> managed_by(const OrgId&, std::string_view) const override { return std::nullopt; }
  std::optional<std::pair<std::string, std::string>> compose_owner(const OrgId&, std::string_view) const override {
    return std::nullopt;
  }
  StackOwner default_owner(const OrgId&, std::string_view stack) const override {
    return StackOwner{std::string(stack), "production", true};
  }
  ProjectInfo project_get(const OrgId&, std::string_view project) const override {
    return ProjectInfo{std::string(project), {"production"}};
  }
  void compose_check(const OrgId&, std::string_view, std::string_view, std::string_view,
                     const std::vector<std::string>&) const override {}
  void compose_attach(const OrgId&, std::string_view, std::string_view, std::string_view, bool) const override {}
  void compose_detach(const OrgId&, std::string_view) const override {}
  void project_delete(const OrgId&, std::string_view) const override {}
  AppInfo get(const OrgId& org, std::string_view app) const override {
    std::lock_guard g(mutex);
    for (const auto& a : apps)
      if (a.name == app) return a;
    throw Error::not_found(fmt::format("app {} in org {}", app, org.str()));
  }
  std::vector<AppInfo> list(const OrgId&) const override {
    std::lock_guard g(mutex);
    return apps;
  }
  AppInfo update(const OrgId& org, std::string_view app, const json& patch) const override {
    std::lock_guard g(mutex);
    patches.push_back(patch);
    for (auto& a : apps) {
      if (a.name != app) continue;
      if (patch.contains("replicas")) a.replicas = patch["replicas"].get<std::uint32_t>();
      return a;
    }
    throw Error::not_found(fmt::format("app {} in org {}", app, org.str()));
  }
};

AppInfo app(std::string name, std::string project, std::string env = "production") {
  AppInfo a;
  a.name = std::move(name);
  a.project = std::move(project);
  a.environment = std::move(env);
  return a;
}

const char* const kShop =
    "services:\n"
    "  web:\n"
    "    image: base\n"
    "    command: [\"sleep\", \"infinity\"]\n"
    "    environment:\n"
    "      PORT: \"8080\"\n"
    "    deploy:\n"
    "      replicas: 2\n";

class Kube : public StackToolsOn<::testing::Test> {
 protected:
  Kube() {
    mut->apps = fake;
    sim.add_image({"debian/12"});
  }

  // A running sandbox of the org default.
  void sandbox(const std::string& name) const {
    call("sandbox_create", {{"spec", {{"container_name", name}, {"image", "debian/12"}}}});
  }
  void seed(const std::string& name, json config, const std::string& status = "Running") const {
    sim.add_instance(name, "kyv-default", status, "container", {{"config", std::move(config)}});
  }
  // Until the controller's sampler has seen every one of the instances.
  void sampled(const std::vector<std::string>& names) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto snap = controller->snapshot();
      bool all = true;
      for (const auto& n : names) all = all && snap.instances.contains("kyv-default/" + n);
      if (all || std::chrono::steady_clock::now() > until) return;
      controller->wait_events(controller->events(0, 0).first, 1, std::chrono::milliseconds(200));
    }
  }
  fs::path root(const std::string& name) const { return sim.rootfs(name, "kyv-default"); }
  void put(const std::string& name, const std::string& path, const std::string& bytes) const {
    fs::path p = root(name) / path.substr(1);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Deploys the shop stack and waits for both replicas to run.
  void deploy_shop() const {
    call("stack_deploy", {{"name", "shop-production"}, {"compose", kShop}, {"wait", true}, {"timeout", "2m"}});
  }
  // The exec requests into the instance since the log was cleared.
  std::vector<std::string> exec_requests(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& r : sim.requests("POST", "/1.0/instances/" + name + "/exec")) out.push_back(r["path"]);
    return out;
  }

  std::shared_ptr<Apps> fake = std::make_shared<Apps>();
};

// ---- registration, annotations, audit details ----

TEST_F(Kube, RegistersTheThirteenToolsInOrder) {
  std::vector<std::string> names;
  bool after = false;
  for (const auto& tool : tools->tools) {
    if (tool.name == "instance_list") after = true;
    if (after) names.push_back(tool.name);
  }
  names.resize(std::min<std::size_t>(names.size(), 13));
  EXPECT_EQ(names, (std::vector<std::string>{"instance_list", "instance_get", "app_logs", "app_top", "app_events",
                                             "app_exec", "stack_exec", "instance_exec", "app_restart", "app_scale",
                                             "instance_restart", "instance_file_read", "instance_file_write"}));
  const json ro = {{"openWorldHint", false}, {"readOnlyHint", true}};
  const json write = {{"destructiveHint", false}, {"openWorldHint", false}};
  const json secret = {{"kyvSecretRead", true}, {"openWorldHint", false}, {"readOnlyHint", true}};
  struct Case {
    std::string tool, title;
    json annotations;
    std::vector<std::string> required;
  };
  const std::vector<Case> cases = {
      {"instance_list", "List instances", ro, {}},
      {"instance_get", "Describe an instance", ro, {"name"}},
      {"app_logs", "An app's logs", ro, {"name"}},
      {"app_top", "An app's resource use", ro, {"name"}},
      {"app_events", "An app's events", ro, {"name"}},
      {"app_exec", "Run a command in an app", write, {"name", "argv"}},
      {"stack_exec", "Run a command in a stack service", write, {"name", "service", "argv"}},
      {"instance_exec", "Run a command in an instance", write, {"name", "argv"}},
      {"app_restart", "Restart an app", write, {"name"}},
      {"app_scale", "Scale an app", write, {"name", "replicas"}},
      {"instance_restart", "Restart an instance", write, {"name"}},
      {"instance_file_read", "Read a file in an instance", secret, {"name", "path"}},
      {"instance_file_write", "Write a file in an instance", write, {"name", "path", "content"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto* tool = tools->find(c.tool);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->title, c.title);
    EXPECT_EQ(*tool->annotations, c.annotations);
    EXPECT_EQ(tool->input_schema["required"], json(c.required));
    EXPECT_EQ(tool->input_schema["additionalProperties"], false);
    EXPECT_EQ(tool->input_schema["properties"]["org"]["description"], "The org to act in (default: default).");
    EXPECT_EQ(*tool->annotations, kube::hints(c.tool).json());
  }
  EXPECT_EQ(kube::hints("sandbox_exec").json(), write);
  EXPECT_EQ(tools->find("instance_file_read")->description,
            "Read one file of an instance, running or stopped (kubectl cp from it, for small files): at most 4 MiB. "
            "Text comes back as `utf8`, anything else as `base64` (or ask with `encoding`). It can hold secrets, so it "
            "is for members and up, and recorded in the audit log. Not the kernel's /proc, /sys, /dev, nor a "
            "workspace's token. For larger files run `head`, `tail` or `split` with instance_exec.");
}

TEST_F(Kube, AuditDetailsKeepNamesAndSizesNeverValues) {
  std::vector<json> seventy(70, "a");
  const std::string long_arg(300, 'x');
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xc3\xa9";
  struct Case {
    std::string tool;
    json args;
    json want;  // the keys that must be there with these values
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"instance_exec", {{"name", "x"}, {"argv", {"sh", 5, "-c", "x"}}}, {{"argv", {"sh", "-c", "x"}}}, {}},
      {"instance_exec", {{"name", "x"}, {"argv", seventy}}, {{"argv", std::vector<json>(64, "a")}}, {}},
      {"instance_exec", {{"name", "x"}, {"argv", {accented}}}, {{"argv", {accented.substr(0, 512)}}}, {}},
      {"instance_exec", {{"name", "x"}, {"argv", {long_arg}}}, {{"argv", {long_arg.substr(0, 256)}}}, {}},
      {"instance_exec",
       {{"name", "x"}, {"argv", {"env"}}, {"env", {{"B", "secret-b"}, {"A", "secret-a"}}}, {"stdin", "h\xc3\xa9"}},
       {{"env_keys", {"A", "B"}}, {"stdin_bytes", 3}},
       {"env", "stdin", "read_only"}},
      {"instance_file_write",
       {{"name", "x"}, {"path", "/a"}, {"content", "AAE="}, {"encoding", "base64"}},
       {{"bytes", 2}, {"path", "/a"}},
       {"content"}},
      {"instance_file_write", {{"name", "x"}, {"path", "/a"}, {"content", "AAE="}, {"encoding", "utf8"}}, {{"bytes", 4}}, {}},
      {"instance_file_write", {{"name", "x"}, {"path", "/a"}, {"content", "A!E="}, {"encoding", "base64"}}, {{"bytes", 4}}, {}},
      {"instance_file_read", {{"name", "x"}, {"path", "/etc/hosts"}}, {{"path", "/etc/hosts"}}, {"read_only"}},
      {"app_logs", {{"name", "web"}, {"argv", {"x"}}}, {{"read_only", true}, {"name", "web"}}, {"argv"}},
      {"app_restart", {{"name", "web"}, {"wait", true}}, {{"name", "web"}}, {"argv", "read_only"}},
  };
  const json no_origin = json::object();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    const auto caller = t::local();
    kyv_server::audit::Origin origin;
    kyv_server::server::mcp::Audited call{caller, c.tool, c.args, origin, tools->find(c.tool)};
    const json got = kube::details(call);
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(got.value(k, json()), v) << k;
    for (const auto& k : c.absent) EXPECT_FALSE(got.contains(k)) << k;
    EXPECT_EQ(got.dump().find("secret-"), std::string::npos);
  }
  auto admin = t::principal({}, true).downscoped_to(kyv_core::org::OrgId::parse("acme"));
  const auto narrowed = t::of(admin);
  kyv_server::audit::Origin origin;
  const json args = {{"name", "web"}};
  kyv_server::server::mcp::Audited call{narrowed, "instance_get", args, origin, tools->find("instance_get")};
  EXPECT_EQ(kube::details(call)["scope"], "org acme");
}

// ---- shared lookups ----

TEST_F(Kube, LabelsAndManagedFiles) {
  kyv_core::sandbox::SandboxInfo info;
  info.config = {{"user.kyv.owner", "ann"}, {"user.", "empty"}, {"limits.cpu", "2"}};
  EXPECT_EQ(kube::labels_of(info), (std::map<std::string, std::string>{{"", "empty"}, {"kyv.owner", "ann"}}));

  kyv_core::spec::SandboxSpec spec;
  auto ref = [](std::string source, std::optional<std::string> target) {
    kyv_core::spec::SecretRef r;
    r.source = std::move(source);
    r.target = std::move(target);
    return r;
  };
  spec.secrets = {ref("db", "/etc/app/db.pem"), ref("token", std::nullopt), ref("x", "sub/y")};
  spec.environment.file_secrets = {{"B_VAR", "bee"}, {"A_VAR", "ay"}};
  AppInfo a = app("web", "shop");
  a.files = {{"/etc/app/conf", "conf", std::nullopt}};
  EXPECT_EQ(kube::managed_files(nullptr, &spec),
            (std::vector<std::string>{"/etc/app/db.pem", "/run/secrets/token", "/run/secrets/sub/y",
                                      "/run/secrets/ay", "/run/secrets/bee"}));
  EXPECT_EQ(kube::managed_files(&a, nullptr), (std::vector<std::string>{"/etc/app/conf"}));
  EXPECT_EQ(kube::managed_files(nullptr, nullptr), std::vector<std::string>{});
}

TEST_F(Kube, AppServiceNeedsTheDeployedServiceOfTheAppsName) {
  fake->apps = {app("web", "shop"), app("api", "shop"), app("gone", "nowhere")};
  EXPECT_EQ(error("app_top", {{"name", "nope"}}), "app nope in org default not found");
  EXPECT_EQ(error("app_top", {{"name", "gone"}}), "gone is not deployed");
  deploy_shop();
  auto svc = kube::app_service(*d, kyv_core::org::OrgId::default_org(), "web");
  EXPECT_EQ(svc.stack, "shop-production");
  EXPECT_EQ(svc.service.service, "web");
  EXPECT_EQ(error("app_top", {{"name", "api"}}), "api is not deployed");
}

// ---- rows ----

kyv_core::metrics::InstanceSample sample(std::string name, std::string project, std::map<std::string, std::string> labels,
                                         std::string created = "2026-01-01T00:00:00Z") {
  kyv_core::metrics::InstanceSample s;
  s.name = std::move(name);
  s.project = std::move(project);
  s.status = "Running";
  s.kind = "container";
  s.image = "debian/12";
  s.created_at = std::move(created);
  s.labels = std::move(labels);
  return s;
}

TEST_F(Kube, RowsFromTheSnapshotAndTheControllersReplicas) {
  AppInfo db = app("pg", "shop");
  db.database = true;
  fake->apps = {app("web", "shop"), db, app("kyv-tunnel", "kyv"), app("site", "blog")};
  const std::uint64_t now = 1767225600 + 100;  // 2026-01-01T00:01:40Z
  std::map<std::string, kyv_core::metrics::InstanceSample> samples;
  auto add = [&](kyv_core::metrics::InstanceSample s) { samples[s.project + "/" + s.name] = std::move(s); };
  auto web1 = sample("web-1", "kyv-default", {{"kyv.stack", "shop-production"}});
  web1.cpu_pct = 12.3f;
  web1.mem_bytes = 5;
  add(web1);
  auto web10 = sample("web-10", "kyv-default", {{"kyv.stack", "shop-production"}});
  web10.cpu_pct = std::nanf("");
  add(web10);
  add(sample("pg-1", "kyv-default", {{"kyv.stack", "shop-production"}}));
  add(sample("tun-1", "kyv-default", {{"kyv.stack", "kyv-tunnel"}}));
  add(sample("site-1", "kyv-default", {{"kyv.stack", "blog-pr-12"}}));
  add(sample("box", "kyv-default", {{"kyv.owner", "ann"}, {"kyv.expires_at", "+42"}}, "2027-01-01T00:00:00Z"));
  add(sample("bad-exp", "kyv-default", {{"kyv.expires_at", "42s"}}, "not a time"));
  add(sample("ws", "kyv-default", {{"kyv.workspace", "main"}}));
  add(sample("bld", "kyv-default", {{"kyv.build", "7"}}));
  add(sample("sys", "kyv-system", {}));
  add(sample("other", "kyv-acme", {}));
  auto status = [](std::string name, std::uint32_t slot) {
    ctl::InstanceStatus i;
    i.name = std::move(name);
    i.slot = slot;
    i.status = "Running";
    i.rev = "r1";
    return i;
  };
  auto stack_of = [](std::string name, std::string org) {
    ctl::StackStatus s;
    s.name = std::move(name);
    s.org = std::move(org);
    return s;
  };
  auto shop = stack_of("shop-production", "default");
  ctl::ServiceStatus web;
  web.service = "web";
  auto w2 = status("web-2", 2);
  w2.status = "Starting";
  web.instances = {status("web-10", 10), status("web-1", 1), w2};
  ctl::ServiceStatus pg;
  pg.service = "pg";
  pg.instances = {status("pg-1", 1)};
  shop.services = {web, pg};
  auto tunnel = stack_of("kyv-tunnel", "default");
  ctl::ServiceStatus tun;
  tun.service = "kyv-tunnel";
  tun.instances = {status("tun-1", 1)};
  tunnel.services = {tun};
  auto preview = stack_of("blog-pr-12", "default");
  ctl::ServiceStatus site;
  site.service = "site";
  site.instances = {status("site-1", 1)};
  preview.services = {site};
  auto elsewhere = stack_of("shop-production", "acme");
  elsewhere.services = {web};

  auto rows = kube::look::rows_from(*d, t::local(), kyv_core::org::OrgId::default_org(), samples,
                                    {shop, tunnel, preview, elsewhere}, now);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"site-1", "tun-1", "pg-1", "web-1", "web-2", "web-10", "bad-exp", "bld",
                                             "box", "ws"}));
  auto row = [&](const std::string& name) {
    for (const auto& r : rows)
      if (r["name"] == name) return r;
    return json();
  };
  struct Case {
    std::string name;
    json want;
  };
  const std::vector<Case> cases = {
      {"web-1", {{"kind", "app"}, {"app", "web"}, {"preview", nullptr}, {"cpu_pct", static_cast<double>(12.3f)},
                 {"mem_bytes", 5}, {"age_s", 100}, {"slot", 1}, {"type", "container"}}},
      {"web-10", {{"cpu_pct", nullptr}, {"slot", 10}}},
      {"web-2", {{"status", "Starting"}, {"type", nullptr}, {"age_s", nullptr}, {"created_at", ""}, {"app", "web"}}},
      {"pg-1", {{"kind", "database"}, {"app", "pg"}}},
      {"tun-1", {{"kind", "tunnel"}}},
      {"site-1", {{"kind", "app"}, {"app", "site"}, {"preview", true}, {"project", "blog"}}},
      {"box", {{"kind", "sandbox"}, {"owner", "ann"}, {"expires_at", 42}, {"age_s", 0}, {"stack", nullptr},
               {"health", "none"}, {"slot", nullptr}}},
      {"bad-exp", {{"expires_at", nullptr}, {"age_s", nullptr}}},
      {"ws", {{"kind", "workspace"}}},
      {"bld", {{"kind", "build"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = row(c.name);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.size(), 24u);
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(r[k], v) << k;
  }
  // An unauthenticated peer sees only the labelled samples, and every
  // replica the sampler has not seen.
  auto narrow = kube::look::rows_from(*d, t::unauthenticated(), kyv_core::org::OrgId::default_org(), samples,
                                      {shop}, now);
  names.clear();
  for (const auto& r : narrow) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"pg-1", "web-1", "web-2", "web-10", "box", "site-1", "tun-1"}));
}

// ---- capped runs ----

TEST_F(Kube, RunBoundsAndTheReplicaChoice) {
  using kube::exec::Run;
  const std::string argv_msg =
      "argv is the command and its arguments, e.g. [\"ls\", \"-l\"]; use [\"sh\", \"-c\", \"...\"] for a shell line";
  std::map<std::string, std::string> env128, env129;
  for (int i = 0; i < 129; ++i) {
    if (i < 128) env128[fmt::format("V{}", i)] = "a=b";
    env129[fmt::format("V{}", i)] = "x";
  }
  const std::string ok = "(no error)";
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::optional<std::string> stdin, timeout;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, {}, argv_msg},
      {"empty first", {"", "x"}, {}, {}, {}, argv_msg},
      {"empty later", {"ls", ""}, {}, {}, {}, ok},
      {"1024", std::vector<std::string>(1024, "a"), {}, {}, {}, ok},
      {"1025", std::vector<std::string>(1025, "a"), {}, {}, {}, "argv: at most 1024 arguments, none with a NUL"},
      {"nul", {"a", std::string("b\0c", 3)}, {}, {}, {}, "argv: at most 1024 arguments, none with a NUL"},
      {"128 vars", {"ls"}, env128, {}, {}, ok},
      {"129 vars", {"ls"}, env129, {}, {}, "env: at most 128 variables, with names that are not empty or contain ="},
      {"= name", {"ls"}, {{"A=B", "x"}}, {}, {}, "env: at most 128 variables, with names that are not empty or contain ="},
      {"empty name", {"ls"}, {{"", "x"}}, {}, {}, "env: at most 128 variables, with names that are not empty or contain ="},
      {"1 MiB stdin", {"ls"}, {}, std::string(1'048'576, 'x'), {}, ok},
      {"stdin over", {"ls"}, {}, std::string(1'048'577, 'x'), {},
       "stdin is at most 1024 KiB; write a file with instance_file_write and read it from the command"},
      {"15m", {"ls"}, {}, {}, "15m", ok},
      {"900s", {"ls"}, {}, {}, "900s", ok},
      {"16m", {"ls"}, {}, {}, "16m", "timeout must be between 1s and 15m (it was 16m)"},
      {"0s", {"ls"}, {}, {}, "0s", "timeout must be between 1s and 15m (it was 0s)"},
      {"500ms", {"ls"}, {}, {}, "500ms", "timeout must be between 1s and 15m (it was 500ms)"},
      {"soon", {"ls"}, {}, {}, "soon", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = kyv_test::message_of([&] { Run::make(c.argv, {}, {}, c.env, c.stdin, c.timeout); });
    if (c.what == "soon") {
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  EXPECT_EQ(Run::make({"ls"}, {}, {}, {}, {}, {}).timeout, std::chrono::seconds(60));

  auto rep = [](std::uint32_t slot, std::string status, std::string health, bool rot, std::string name = "") {
    ctl::InstanceStatus i;
    i.slot = slot;
    i.name = name.empty() ? fmt::format("r{}", slot) : name;
    i.status = std::move(status);
    i.health = std::move(health);
    i.in_rotation = rot;
    return i;
  };
  using kube::exec::pick_replica;
  EXPECT_EQ(pick_replica("web", {rep(1, "Running", "healthy", false), rep(2, "Running", "unhealthy", true)}, {}, {}).slot,
            2u);
  EXPECT_EQ(pick_replica("web", {rep(3, "Running", "healthy", true), rep(2, "Running", "healthy", true)}, {}, {}).slot,
            2u);
  EXPECT_EQ(pick_replica("web", {rep(1, "Running", "none", true, "a"), rep(1, "Running", "none", true, "b")}, {}, {}).name,
            "a");
  EXPECT_EQ(pick_replica("web", {rep(1, "Running", "none", true), rep(2, "Running", "none", true)}, 2, {}).slot, 2u);
  struct Bad {
    std::vector<ctl::InstanceStatus> list;
    std::optional<std::uint32_t> slot;
    std::optional<std::string> name;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {{rep(1, "Stopped", "none", false)}, {}, {}, "web has no running replica (replicas: 1 (stopped, out of rotation))"},
      {{}, {}, {}, "web has no running replica"},
      {{rep(1, "Running", "none", true), rep(2, "Stopped", "none", false)}, 4, {},
       "replica 4 of web (it has: 1 (running, in rotation), 2 (stopped, out of rotation)) not found"},
      {{rep(1, "Running", "none", true)}, 1, "r1", "give replica or instance, not both"},
      {{rep(1, "Running", "none", true)}, {}, "zz", "replica zz of web not found"},
      {{rep(1, "Stopped", "none", true)}, 1, {}, "replica 1 is stopped, not running"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(kyv_test::message_of([&] { pick_replica("web", b.list, b.slot, b.name); }), b.error);
  }
}

TEST_F(Kube, CappedRunsKeepTheEndOfEachStream) {
  sandbox("box");
  auto run = [&](std::vector<std::string> argv, std::optional<std::string> timeout = {}) {
    return kube::exec::run_capped(kyv_core::org::client(client, kyv_core::org::OrgId::default_org()), "box",
                                  kube::exec::Run::make(std::move(argv), {}, {}, {}, {}, timeout));
  };
  auto big = run({"sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' a; printf END"});
  EXPECT_EQ(big["stdout_bytes"], 3145731);
  EXPECT_EQ(big["stdout"].get<std::string>().size(), 1'048'576u);
  EXPECT_TRUE(big["stdout"].get<std::string>().ends_with("aEND"));
  EXPECT_EQ(big["stdout_truncated"], true);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["stderr"], "");
  EXPECT_EQ(big["stderr_bytes"], 0);
  EXPECT_EQ(big["stderr_truncated"], false);
  EXPECT_EQ(big["exit_code"], 0);

  auto exact = run({"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' b"});
  EXPECT_EQ(exact["stdout_truncated"], false);
  EXPECT_EQ(exact["stdout_bytes"], 1'048'576);

  // The cut falls inside a two-byte character: the kept text starts with
  // the replacement character.
  auto cut = run({"sh", "-c", "printf '\\303\\251'; head -c 1048575 /dev/zero | tr '\\0' c"});
  EXPECT_TRUE(cut["stdout"].get<std::string>().starts_with("\xef\xbf\xbd"));

  auto three = run({"sh", "-c", "echo oops >&2; exit 3"});
  EXPECT_EQ(three["exit_code"], 3);
  EXPECT_EQ(three["timed_out"], false);
  EXPECT_EQ(three["stderr"], "oops\n");

  auto slow = run({"sh", "-c", "echo before; sleep 5"}, "1s");
  EXPECT_EQ(slow["timed_out"], true);
  EXPECT_TRUE(slow["exit_code"].is_null());
  EXPECT_EQ(slow["stdout"], "before\n");

  EXPECT_EQ(error("instance_exec", {{"name", "box"}, {"argv", {"id"}}, {"user", "nobody-here"}}).rfind(
                "cannot run that in box: ", 0),
            0u);
}

// ---- exec tools ----

TEST_F(Kube, ExecToolsFindTheirInstance) {
  fake->apps = {app("web", "shop")};
  deploy_shop();
  sandbox("box");
  auto ls = call("stack_exec", {{"name", "shop-production"}, {"service", "web"}, {"argv", {"ls", "/"}}});
  EXPECT_EQ(ls["exit_code"], 0);
  EXPECT_EQ(ls["stack"], "shop-production");
  EXPECT_EQ(ls["service"], "web");
  EXPECT_TRUE(ls["replica"] == 1 || ls["replica"] == 2);
  auto two = call("app_exec", {{"name", "web"}, {"replica", 2}, {"argv", {"true"}}});
  EXPECT_EQ(two["replica"], 2);
  EXPECT_EQ(two["app"], "web");
  auto in_box = call("instance_exec", {{"name", "box"}, {"argv", {"ls", "/"}}});
  EXPECT_EQ(in_box["exit_code"], 0);
  for (const char* k : {"app", "stack", "service", "replica"}) EXPECT_FALSE(in_box.contains(k)) << k;

  sim.clear_log();
  struct Case {
    std::string tool;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stack_exec", {{"name", "acme/web"}, {"service", "web"}, {"argv", {"ls"}}},
       "stack name \"acme/web\": no \"/\" in a name; name the org with `org`"},
      {"stack_exec", {{"name", "shop-production"}, {"service", "nope"}, {"argv", {"ls"}}},
       "service nope of stack shop-production not found"},
      // instance_exec runs in the instance `name`: it takes no replica.
      {"instance_exec", {{"name", "box"}, {"replica", 1}, {"argv", {"ls"}}},
       "bad arguments: unknown argument `replica`; expected one of `name`, `org`, `argv`, `cwd`, `user`, `env`, "
       "`stdin`, `timeout`"},
      {"instance_exec", {{"name", "box"}, {"instance", "x"}, {"argv", json::array()}},
       "bad arguments: unknown argument `instance`; expected one of `name`, `org`, `argv`, `cwd`, `user`, `env`, "
       "`stdin`, `timeout`"},
      {"instance_exec", {{"name", "box"}, {"argv", {"ls"}}, {"env", nullptr}},
       "bad arguments: env: invalid type: null, expected a map"},
      {"app_exec", {{"name", "web"}, {"argv", {"ls"}}, {"command", "ls"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    auto got = error(c.tool, c.args);
    if (c.error.empty()) {
      EXPECT_NE(got.find("unknown argument `command`"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  EXPECT_EQ(exec_requests("box"), std::vector<std::string>{});

  seed("stopped", {}, "Stopped");
  EXPECT_EQ(error("instance_exec", {{"name", "stopped"}, {"argv", {"ls"}}}), "stopped is stopped, not running");
}

TEST_F(Kube, AWorkspaceRunsAsItsUserInItsHome) {
  sandbox("dev-ws");
  auto patched = sim.request("PATCH", "/1.0/instances/dev-ws?project=kyv-default",
                             json{{"config", {{"user.kyv.workspace", "main"}}}}.dump());
  ASSERT_LT(patched.status, 400) << patched.body;
  put("dev-ws", "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\ndev:x:1000:1000::/home/dev:/bin/sh\n");
  put("dev-ws", "/etc/group", "root:x:0:\ndev:x:1000:\n");
  fs::create_directories(root("dev-ws") / "home/dev");
  fs::create_directories(root("dev-ws") / "root");
  kyv_daemon::daemon::workspaces::Workspaces::Options wo;
  wo.root = mut->state_dir;
  wo.client = mut->client;
  mut->workspaces = kyv_daemon::daemon::workspaces::Workspaces::make(std::move(wo));
  kyv_daemon::workspace::Workspace main;
  main.name = "main";
  main.id = "0123456789abcdef";
  main.image = "debian/12";
  main.user = "dev";
  main.home_size = "1GiB";
  main.created_by = "local";
  mut->workspaces->store().put(OrgId::default_org(), main);
  auto last_exec = [&] {
    auto reqs = sim.requests("POST", "/1.0/instances/dev-ws/exec");
    return reqs.empty() ? json() : json::parse(reqs.back()["body"].get<std::string>());
  };
  auto pwd = call("instance_exec", {{"name", "dev-ws"}, {"argv", {"pwd"}}});
  EXPECT_EQ(pwd["stdout"], "/home/dev\n");
  EXPECT_EQ(last_exec()["user"], 1000);
  call("instance_exec", {{"name", "dev-ws"}, {"argv", {"pwd"}}, {"user", "root"}});
  EXPECT_EQ(last_exec()["cwd"], "/home/dev");
  EXPECT_EQ(last_exec()["user"], 0);
  main.user = "root";
  mut->workspaces->store().put(OrgId::default_org(), main);
  call("instance_exec", {{"name", "dev-ws"}, {"argv", {"pwd"}}});
  EXPECT_EQ(last_exec()["cwd"], "/root");
}

// ---- list and describe ----

TEST_F(Kube, ListAndDescribe) {
  fake->apps = {app("web", "shop")};
  deploy_shop();
  sandbox("box");
  seed("idle-box", {}, "Stopped");
  std::vector<std::string> replicas;
  for (const auto& s : controller->status("shop-production").services)
    for (const auto& i : s.instances) replicas.push_back(i.name);
  replicas.push_back("box");
  replicas.push_back("idle-box");
  sampled(replicas);
  sim.clear_log();
  auto all = call("instance_list", json::object(), member());
  // Only the org check asks incusd anything; the sampler's own requests
  // name no instance, and the execs are the controller's own checks of
  // the replicas, which go on beside the call.
  for (const auto& r : sim.log()) {
    std::string p = r["path"];
    const bool sampled = p.find("/state") != std::string::npos || p.starts_with("/1.0/instances?");
    const bool supervised = p.find("/exec?") != std::string::npos;
    EXPECT_TRUE(!p.starts_with("/1.0/instances") || sampled || supervised) << p;
  }
  EXPECT_EQ(all["count"], all["instances"].size());
  std::map<std::string, std::string> kinds;
  for (const auto& r : all["instances"]) kinds[r["name"]] = r["kind"];
  EXPECT_EQ(kinds["box"], "sandbox");
  std::string replica;
  for (const auto& [n, k] : kinds) {
    if (k == "app") replica = n;
  }
  ASSERT_FALSE(replica.empty()) << all.dump();
  auto apps_only = call("instance_list", {{"app", "web"}});
  EXPECT_EQ(apps_only["count"], 2);
  EXPECT_EQ(call("instance_list", {{"status", "running"}, {"kind", "sandbox"}})["count"], 1);
  EXPECT_EQ(call("instance_list", {{"status", "STOPPED"}})["count"], 1);
  EXPECT_EQ(error("instance_list", {{"kind", "App"}}),
            "kind is one of app, database, stack, tunnel, workspace, build, sandbox");
  EXPECT_EQ(error("instance_list", {{"org", "nope"}, {"kind", "App"}}), "org nope not found");
  EXPECT_NE(error("instance_list", {{"colour", "red"}}).find("unknown argument `colour`"), std::string::npos);

  auto got = call("instance_get", {{"name", replica}, {"history", 1000}});
  EXPECT_EQ(got["kind"], "app");
  EXPECT_EQ(got["env_names"], json({"PORT"}));
  EXPECT_EQ(got["labels"]["kyv.stack"], "shop-production");
  EXPECT_TRUE(got.contains("resources"));
  EXPECT_TRUE(got.contains("published_ports"));
  EXPECT_TRUE(got["history"].is_array());
  EXPECT_LE(got["history"].size(), 200u);
  EXPECT_EQ(got["managed_files"], json::array());
  auto box = call("instance_get", {{"name", "box"}, {"history", 0}});
  EXPECT_EQ(box["volumes"], json::array());
  EXPECT_TRUE(box["ports"].is_null());
  EXPECT_FALSE(box.contains("resources"));
  EXPECT_FALSE(box.contains("published_ports"));
  EXPECT_LE(box["history"].size(), 1u);
  for (const auto& [k, v] : box["labels"].items()) EXPECT_FALSE(k.starts_with("kyv.create-token")) << k;
  sim.create_project("kyv-acme");
  sim.add_instance("theirs", "kyv-acme", "Running", "container", json::object());
  EXPECT_EQ(error("instance_get", {{"name", "theirs"}}), "sandbox theirs not found");
}

// ---- logs, top, events ----

TEST_F(Kube, AppLogsTopAndEvents) {
  fake->apps = {app("web", "shop"), app("quiet", "never")};
  deploy_shop();
  auto logs = call("app_logs", {{"name", "web"}, {"tail", 0}});
  EXPECT_EQ(logs["replicas"].size(), 2u);
  EXPECT_EQ(logs["logs"].size(), 2u);
  auto one = call("app_logs", {{"name", "web"}, {"replica", 1}});
  EXPECT_EQ(one["logs"].size(), 1u);
  EXPECT_EQ(one["replicas"].size(), 2u);
  EXPECT_EQ(error("app_logs", {{"name", "web"}, {"replica", 9}, {"since", "bogus"}}), "replica 9 of web not found");
  EXPECT_EQ(error("app_logs", {{"name", "web"}, {"since", "bogus"}}),
            "since \"bogus\": want a duration like 10m or an RFC 3339 time like 2026-10-05T14:00:00Z");

  auto top = call("app_top", {{"name", "web"}, {"history", true}});
  EXPECT_EQ(top["replicas"].size(), 2u);
  EXPECT_EQ(top["total"]["replicas"], 2);
  EXPECT_TRUE(top["limits"].is_null());
  for (const auto& r : top["replicas"]) EXPECT_TRUE(r.contains("cpu_history"));
  const json plain = call("app_top", {{"name", "web"}});
  for (const auto& r : plain["replicas"]) EXPECT_FALSE(r.contains("cpu_history"));

  controller->service_event("info", "shop-production", "web", "one");
  controller->note("info", "shop-production", "whole stack");
  auto ev = call("app_events", {{"name", "web"}});
  ASSERT_FALSE(ev["events"].empty());
  EXPECT_EQ(ev["events"].back()["message"], "one");
  auto wide = call("app_events", {{"name", "web"}, {"stack_wide", true}});
  EXPECT_EQ(wide["events"].back()["message"], "whole stack");
  EXPECT_EQ(call("app_events", {{"name", "web"}, {"since", ev["seq"]}})["events"], json::array());
  EXPECT_EQ(call("app_events", {{"name", "web"}, {"limit", 0}})["events"].size(), 1u);
  // A `since` from before a restart (above the counter) reads from the start.
  EXPECT_FALSE(call("app_events", {{"name", "web"}, {"since", 1'000'000'000}})["events"].empty());
  auto quiet = call("app_events", {{"name", "quiet"}});
  EXPECT_EQ(quiet["events"], json::array());
  EXPECT_EQ(error("app_events", {{"name", "web"}, {"since", nullptr}}).rfind("bad arguments: ", 0), 0u);
}

// ---- act ----

TEST_F(Kube, RestartScaleAndReplace) {
  fake->apps = {app("web", "shop")};
  fake->apps[0].replicas = 2;
  deploy_shop();
  std::string replica;
  const json listed = call("instance_list", {{"app", "web"}});
  for (const auto& r : listed["instances"]) {
    if (r["slot"] == 1) replica = r["name"];
  }
  ASSERT_FALSE(replica.empty());
  auto replaced = call("instance_restart", {{"name", replica}, {"wait", true}, {"timeout", "2m"}}, member());
  EXPECT_EQ(replaced["deleted"], replica);
  ASSERT_TRUE(replaced["replacement"].is_object()) << replaced.dump();
  EXPECT_EQ(replaced["replacement"]["status"], "Running");
  EXPECT_EQ(error("app_restart", {{"name", "web"}, {"wait", false}, {"timeout", "5x"}}).empty(), false);
  EXPECT_NE(error("app_restart", {{"name", "web"}, {"foo", 1}}).find("unknown argument `foo`"), std::string::npos);
  auto now = call("app_restart", {{"name", "web"}, {"wait", true}, {"timeout", "0s"}}, member());
  EXPECT_EQ(now["restarting"], 2);
  EXPECT_TRUE(now.contains("status"));

  EXPECT_EQ(error("app_scale", {{"name", "web"}, {"replicas", 101}}), "replicas is at most 100");
  EXPECT_EQ(error("app_scale", {{"name", "web"}, {"replicas", -1}}).rfind("bad arguments: ", 0), 0u);
  auto scaled = call("app_scale", {{"name", "web"}, {"replicas", 1}}, member());
  EXPECT_EQ(scaled["applied"], true);
  EXPECT_EQ(scaled["was"], 2);
  EXPECT_EQ(fake->get(OrgId::default_org(), "web").replicas, 1u);

  fake->apps.push_back(app("idle", "never"));
  auto idle = call("app_scale", {{"name", "idle"}, {"replicas", 100}});
  EXPECT_EQ(idle["applied"], false);
  EXPECT_EQ(idle["message"], "idle is not deployed: its replicas setting is 100 and the next deploy runs that many");

  seed("ws", {{"user.kyv.workspace", "main"}});
  seed("bld", {{"user.kyv.build", "1"}});
  EXPECT_EQ(error("instance_restart", {{"name", "ws"}}), "ws is the org's workspace; workspace_restart restarts it");
  EXPECT_EQ(error("instance_restart", {{"name", "bld"}}), "bld is a build's machine; it goes when the build ends");
  seed("noslot", {{"user.kyv.stack", "shop-production"}, {"user.kyv.service", "web"}});
  auto timed = call("instance_restart", {{"name", "noslot"}, {"wait", true}, {"timeout", "1s"}});
  EXPECT_TRUE(timed["slot"].is_null());
  EXPECT_EQ(timed["timed_out"], true);
  EXPECT_TRUE(timed["replacement"].is_null());

  sandbox("box");
  EXPECT_EQ(call("instance_restart", {{"name", "box"}, {"wait", true}}), json({{"restarted", "box"}}));
  EXPECT_TRUE(d->workspaces->last_seen("kyv-default", "box").has_value());


}

// ---- files ----

TEST_F(Kube, PathModeAndPlaceRules) {
  using kube::files::clean_path;
  using kube::files::parse_mode;
  using kube::files::refuse_path;
  struct PathCase {
    std::string path, want;  // want: the cleaned path or the error
  };
  std::string twobyte;
  for (int i = 0; i < 2100; ++i) twobyte += "\xc3\xa9";
  const std::vector<PathCase> paths = {
      {"etc/hosts", "path \"etc/hosts\" must be absolute"},
      {"", "path \"\" must be absolute"},
      {"/a/../b", "path \"/a/../b\" must not contain .."},
      {"/", "path names the root directory, not a file"},
      {"/./", "path names the root directory, not a file"},
      {"//etc///hosts/.", "/etc/hosts"},
      {"/a/.../b..c", "/a/.../b..c"},
      {"/" + std::string(4095, 'a'), "/" + std::string(4095, 'a')},
      {"/" + std::string(4096, 'a'), "path: no NUL, at most 4096 characters"},
      {"/" + twobyte, "path: no NUL, at most 4096 characters"},
      {std::string("/a\0b", 4), "path: no NUL, at most 4096 characters"},
  };
  for (const auto& c : paths) {
    std::string got;
    try {
      got = clean_path(c.path);
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.path.substr(0, 40);
  }
  struct Place {
    std::string path;
    bool write;
    std::optional<std::string> want;
  };
  const std::vector<std::string> managed = {"/etc/app/conf"};
  const std::string kernel = " is a kernel or device file, not a regular one";
  const std::string delivered = " is where kyv delivers secrets and its own files; change them through secrets, apps or stacks";
  const std::vector<Place> places = {
      {"/proc/cpuinfo", false, "/proc/cpuinfo" + kernel},
      {"/sys", false, "/sys" + kernel},
      {"/dev/null", false, "/dev/null" + kernel},
      {"/devices/x", false, std::nullopt},
      {"/procfs", true, std::nullopt},
      {"/run/secrets/x", false, std::nullopt},
      {"/run/kyv/token", false,
       "/run/kyv/token is the workspace's token: kyv delivers and rotates it (workspace_token_rotate)"},
      {"/run/secrets/x", true, "/run/secrets" + delivered},
      {"/run/kyv/other", true, "/run/kyv" + delivered},
      {"/etc/kyv/conf", true, "/etc/kyv" + delivered},
      {"/etc/kyvx/conf", true, std::nullopt},
      {"/etc/app/conf", true, "/etc/app/conf is delivered by kyv from an org secret; change the secret instead"},
      {"/etc/app/conf", false, std::nullopt},
      {"/etc/app/conf/x", true, std::nullopt},
  };
  for (const auto& p : places) EXPECT_EQ(refuse_path(p.path, p.write, managed), p.want) << p.path << p.write;
  struct Mode {
    json value;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Mode> modes = {
      {"0755", 0755},   {"755", 0755},  {"0o755", 0755}, {" 755 ", 0755}, {"0o0o644", 0644}, {755, 0755},
      {4, 04},          {"4755", 04755}, {8, std::nullopt}, {"0899", std::nullopt}, {"-644", std::nullopt},
      {true, std::nullopt}, {10000, std::nullopt}, {-1, std::nullopt}, {6.5, std::nullopt}, {"", std::nullopt},
  };
  for (const auto& m : modes) {
    std::optional<std::uint32_t> got;
    std::string err;
    try {
      got = parse_mode(m.value);
    } catch (const Error& e) {
      err = e.message();
    }
    EXPECT_EQ(got, m.want) << m.value.dump();
    if (!m.want) {
      EXPECT_EQ(err, "mode is an octal string like \"0644\"");
    }
  }
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(Kube, FilesReadAndWrite) {
  sandbox("box");
  auto w = call("instance_file_write", {{"name", "box"}, {"path", "/srv/new/dir/f.txt"}, {"content", "hello"}, {"mode", 755}});
  EXPECT_EQ(w, json({{"bytes", 5}, {"gid", 0}, {"instance", "box"}, {"mode", "0755"}, {"path", "/srv/new/dir/f.txt"}, {"uid", 0}}));
  auto r = call("instance_file_read", {{"name", "box"}, {"path", "//srv/new/dir///f.txt/."}});
  EXPECT_EQ(r, json({{"content", "hello"}, {"encoding", "utf8"}, {"instance", "box"}, {"path", "/srv/new/dir/f.txt"}, {"size", 5}}));
  EXPECT_EQ((fs::status(root("box") / "srv/new/dir/f.txt").permissions() & fs::perms::all), fs::perms(0755));
  EXPECT_EQ((fs::status(root("box") / "srv/new").permissions() & fs::perms::all), fs::perms(0755));
  const auto oc = kyv_core::org::client(client, kyv_core::org::OrgId::default_org());
  auto made = oc.file_info("box", "/srv/new/dir");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->type, "directory");
  EXPECT_EQ(made->uid, 0u);
  EXPECT_EQ(made->gid, 0u);
  EXPECT_EQ(made->mode, 0755u);
  call("instance_file_write",
       {{"name", "box"}, {"path", "/srv/owned/f"}, {"content", "x"}, {"uid", 1000}, {"gid", 1001}, {"mode", nullptr}});
  auto owned = oc.file_info("box", "/srv/owned/f");
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->uid, 1000u);
  EXPECT_EQ(owned->gid, 1001u);
  EXPECT_EQ(owned->mode, 0644u);
  EXPECT_EQ(oc.file_info("box", "/srv/owned")->uid, 1000u);
  auto b = call("instance_file_write", {{"name", "box"}, {"path", "/srv/bin"}, {"content", "AAE="}, {"encoding", "base64"}});
  EXPECT_EQ(b["bytes"], 2);
  EXPECT_EQ(call("instance_file_read", {{"name", "box"}, {"path", "/srv/bin"}})["content"], "AAE=");
  EXPECT_EQ(error("instance_file_read", {{"name", "box"}, {"path", "/srv/bin"}, {"encoding", "utf8"}}),
            "/srv/bin is not UTF-8 text; ask for encoding base64");
  EXPECT_EQ(call("instance_file_write", {{"name", "box"}, {"path", "/srv/empty"}, {"content", ""}})["bytes"], 0);
  EXPECT_EQ(call("instance_file_read", {{"name", "box"}, {"path", "/srv/empty"}})["encoding"], "utf8");

  put("box", "/srv/four", std::string(4'194'304, 'a'));
  put("box", "/srv/over", std::string(4'194'305, 'a'));
  EXPECT_EQ(call("instance_file_read", {{"name", "box"}, {"path", "/srv/four"}})["size"], 4'194'304);
  EXPECT_EQ(error("instance_file_read", {{"name", "box"}, {"path", "/srv/over"}}),
            "/srv/over is 4194305 bytes; instance_file_read returns at most 4 MiB (instance_exec with head, tail or "
            "split reads a part)");
  {
    std::ofstream(root("box") / "srv/huge").close();
    fs::resize_file(root("box") / "srv/huge", 1ull << 30);
    const long before = rss_kib();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(error("instance_file_read", {{"name", "box"}, {"path", "/srv/huge"}}).find("1073741824 bytes"),
              std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_LT(rss_kib() - before, 8 * 1024);
  }
  const std::string two(2'097'152, 'x');
  EXPECT_EQ(call("instance_file_write", {{"name", "box"}, {"path", "/srv/two"}, {"content", two}})["bytes"], 2'097'152);
  EXPECT_EQ(error("instance_file_write", {{"name", "box"}, {"path", "/srv/two"}, {"content", two + "x"}}),
            "2097153 bytes is over the 2 MiB limit of instance_file_write");

  fs::create_directories(root("box") / "run/kyv");
  fs::create_directories(root("box") / "etc/kyv");
  put("box", "/run/kyv/token", "secret-token");
  put("box", "/etc/kyv/conf", "x");
  fs::create_directories(root("box") / "var");
  fs::remove_all(root("box") / "var/run");
  fs::create_symlink("/run", root("box") / "var/run");
  fs::create_symlink("../etc/kyv/conf", root("box") / "srv/to-conf");
  fs::create_symlink("/srv/l0", root("box") / "srv/l41");
  for (int i = 0; i < 41; ++i) fs::create_symlink(fmt::format("/srv/l{}", i + 1), root("box") / fmt::format("srv/l{}", i));
  struct Case {
    std::string tool;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"instance_file_read", {{"path", "/etc"}}, "/etc is a directory, not a file"},
      {"instance_file_read", {{"path", "/var/run/kyv/token"}},
       "forbidden: /run/kyv/token is the workspace's token: kyv delivers and rotates it (workspace_token_rotate)"},
      {"instance_file_read", {{"path", "/srv/missing"}}, "/srv/missing in box not found"},
      {"instance_file_read", {{"path", "/srv/l0"}}, "path \"/srv/l0\" has too many levels of symbolic links"},
      {"instance_file_read", {{"path", "/srv/f"}, {"encoding", "latin1"}}, "encoding is auto, utf8 or base64"},
      {"instance_file_write", {{"path", "/var/run/secrets/x"}, {"content", "x"}},
       "forbidden: /run/secrets is where kyv delivers secrets and its own files; change them through secrets, apps or stacks"},
      {"instance_file_write", {{"path", "/srv/to-conf"}, {"content", "x"}},
       "forbidden: /etc/kyv is where kyv delivers secrets and its own files; change them through secrets, apps or stacks"},
      {"instance_file_write", {{"path", "/srv/x"}}, "bad arguments: missing field `content`"},
      {"instance_file_write", {{"path", "/srv/x"}, {"encoding", "base64"}, {"content", nullptr}},
       "content is required (an empty string writes an empty file)"},
      {"instance_file_read", {{"path", "/srv/x"}, {"content", "x"}},
       "bad arguments: unknown argument `content`; expected one of `name`, `org`, `path`, `encoding`"},
      {"instance_file_write", {{"path", "/srv/x"}, {"content", "x"}, {"encoding", "hex"}}, "encoding is utf8 or base64"},
      {"instance_file_write", {{"path", "/srv/x"}, {"content", "x"}, {"mode", "0899"}},
       "bad arguments: mode: expected an octal string like \"0644\""},
  };
  for (auto c : cases) {
    c.args["name"] = "box";
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error(c.tool, c.args), c.error);
  }
  EXPECT_NE(error("instance_file_write", {{"name", "box"}, {"path", "/srv/x"}, {"content", "x"}, {"parents", nullptr}})
                .rfind("bad arguments: ", 0),
            std::string::npos);
  EXPECT_NE(error("instance_file_write", {{"name", "box"}, {"path", "/nope/dir/x"}, {"content", "x"}, {"parents", false}}),
            "");
  EXPECT_FALSE(fs::exists(root("box") / "nope"));
  EXPECT_EQ(error("instance_file_read", {{"name", "theirs"}, {"path", "/etc/hosts"}}), "sandbox theirs not found");
}

TEST_F(Kube, WritesRefuseAnAppsManagedFilesInItsInstancesOnly) {
  AppInfo web = app("web", "shop");
  web.files = {{"/etc/app/conf", "conf", std::nullopt}};
  fake->apps = {web};
  deploy_shop();
  std::string replica;
  const json listed = call("instance_list", {{"app", "web"}});
  for (const auto& r : listed["instances"]) replica = r["name"];
  ASSERT_FALSE(replica.empty());
  EXPECT_EQ(error("instance_file_write", {{"name", replica}, {"path", "/etc/app/conf"}, {"content", "x"}}),
            "forbidden: /etc/app/conf is delivered by kyv from an org secret; change the secret instead");
  // A link onto the managed file is followed before the check.
  call("instance_exec", {{"name", replica}, {"argv", {"sh", "-c", "mkdir -p /etc/app /tmp && ln -s /etc/app/conf /tmp/c"}}});
  EXPECT_EQ(error("instance_file_write", {{"name", replica}, {"path", "/tmp/c"}, {"content", "x"}}),
            "forbidden: /etc/app/conf is delivered by kyv from an org secret; change the secret instead");
  sandbox("box");
  EXPECT_EQ(call("instance_file_write", {{"name", "box"}, {"path", "/etc/app/conf"}, {"content", "x"}})["bytes"], 1);
}

}  // namespace
}  // namespace kube_test

namespace kube_test {
namespace {

// The first IPv4 address of the host other than loopback, if any.
std::optional<std::string> host_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    out = text;
  }
  ::freeifaddrs(list);
  return out;
}

// A UDP service runs one replica: the controller refuses more.
TEST_F(Kube, AScaleTheControllerRefusesPutsTheCountBack) {
  auto address = host_address();
  if (!address) GTEST_SKIP() << "no host address other than loopback to publish UDP on";
  fake->apps = {app("dns", "names")};
  const int port = kyv_test::free_port();
  call("org_update", {{"org", "default"}, {"udp", {fmt::format("{}:{}", *address, port)}}});
  call("stack_deploy", {{"name", "names-production"},
                        {"compose", fmt::format("services:\n"
                                                "  dns:\n"
                                                "    image: base\n"
                                                "    command: [\"sleep\", \"infinity\"]\n"
                                                "    ports: [\"{}:{}:53/udp\"]\n",
                                                *address, port)},
                        {"wait", true},
                        {"timeout", "2m"}});
  auto before = controller->events(0, 0).first;
  EXPECT_NE(error("app_scale", {{"name", "dns"}, {"replicas", 2}}), "(no error)");
  EXPECT_EQ(fake->patches, (std::vector<json>{{{"replicas", 2}}, {{"replicas", 1}}}));
  EXPECT_EQ(fake->get(OrgId::default_org(), "dns").replicas, 1u);
  for (const auto& e : controller->events(before, 100).second) EXPECT_EQ(e.message.find("scaled to"), std::string::npos);
}

}  // namespace
}  // namespace kube_test
