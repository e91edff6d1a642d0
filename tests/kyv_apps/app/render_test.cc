// Rendering an app into its stack service, splicing it into the stack
// document and pinning image references.
#include "kyv_apps/app/render.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/errors.h"
#include "support/paths.h"

namespace kyv_apps::app {
namespace {

using nlohmann::json;
namespace record = kyv_core::record;

AppSpec spec_of(const std::string& text) { return AppSpec::from_value(json::parse(text)); }

json service_of(const Rendered& r) { return record::to_json_value(r.service); }

TEST(Render, MinimalImageApp) {
  Rendered r = render(spec_of(R"({"name":"web","project":"shop","source":{"image":"docker:nginx:1.27"}})"),
                      "docker:nginx@sha256:" + std::string(64, 'a'));
  EXPECT_EQ(service_of(r), json::parse(R"({"image":"docker:nginx@sha256:)" + std::string(64, 'a') +
                                       R"(","labels":{"kyv.app":"web"},"deploy":{"replicas":1,"update_config":{"order":"start-first"}}})"));
  EXPECT_TRUE(r.volumes.empty());
  EXPECT_TRUE(r.secrets.empty());
}

TEST(Render, VolumesSecretsFilesAndDomains) {
  AppSpec s = spec_of(R"({"name":"web","project":"shop","source":{"image":"x"},"port":8080,"replicas":2,
    "env":"# comment\n\nLOG=info\nDB_PASS=${{secret.db-pass}}\nLOG=debug\n",
    "volumes":["data:/srv","data:/backup:ro"],
    "files":[{"path":"/etc/app.conf","secret":"conf"},{"path":"/etc/key","secret":"db-pass","mode":"0400"}],
    "domains":[{"host":"a.example"},{"host":"b.example","port":9000}],
    "ports":["127.0.0.1:8081:8080"],"user":"1000","working_dir":"/srv","resources":{"cpus":2,"memory":"1g"},
    "command":["serve","--port","8080"],"secret_on_change":"restart"})");
  Rendered r = render(s, "docker:app:1");
  json svc = service_of(r);
  EXPECT_EQ(svc["deploy"]["update_config"]["order"], "stop-first");
  EXPECT_EQ(svc["deploy"]["replicas"], 2);
  EXPECT_EQ(svc["environment"], json::parse(R"({"DB_PASS":{"secret":"web.db-pass"},"LOG":"debug"})"));
  EXPECT_EQ(svc["user"], "1000");
  EXPECT_EQ(svc["working_dir"], "/srv");
  EXPECT_EQ(svc["cpus"], "2");
  EXPECT_EQ(svc["mem_limit"], "1g");
  EXPECT_EQ(svc["command"], json::parse(R"(["serve","--port","8080"])"));
  ASSERT_EQ(r.service.volumes.size(), 2u);
  EXPECT_EQ(r.service.volumes[0].source, "web_data");
  EXPECT_EQ(r.service.volumes[0].target, "/srv");
  EXPECT_EQ(r.service.volumes[1].source, "web_data");
  EXPECT_TRUE(r.service.volumes[1].read_only);
  EXPECT_EQ(r.volumes.size(), 1u);
  EXPECT_EQ(r.volumes.at("web_data"), kyv_core::spec::NamedVolumeSpec{});
  ASSERT_EQ(r.service.secrets.size(), 2u);
  EXPECT_EQ(r.service.secrets[0].source, "web.conf");
  EXPECT_EQ(r.service.secrets[0].target, "/etc/app.conf");
  EXPECT_FALSE(r.service.secrets[0].mode);
  EXPECT_EQ(r.service.secrets[1].mode, "0400");
  ASSERT_EQ(r.secrets.size(), 2u);
  const auto& d = r.secrets.at("web.db-pass");
  EXPECT_TRUE(d.external);
  EXPECT_EQ(d.name, "db-pass");
  EXPECT_EQ(d.on_change, kyv_core::spec::secret::OnChange::Restart);
  EXPECT_FALSE(d.rotate);
  EXPECT_EQ(r.secrets.at("web.conf").name, "conf");
  ASSERT_EQ(r.service.domains.size(), 2u);
  EXPECT_EQ(svc["domains"][0]["port"], 8080);
  EXPECT_EQ(svc["domains"][1]["port"], 9000);
  EXPECT_EQ(svc["labels"], json::parse(R"({"kyv.app":"web"})"));
  // Rendering is pure.
  Rendered again = render(s, "docker:app:1");
  EXPECT_EQ(record::to_json_pretty(again), record::to_json_pretty(r));
  // Without an app port a domain is copied as it is (and the reader
  // decides).
  AppSpec noport = s;
  noport.port.reset();
  noport.domains = {json{{"host", "b.example"}, {"port", 9000}}};
  EXPECT_EQ(service_of(render(noport, "x"))["domains"][0]["port"], 9000);
}

TEST(Render, ReaderRefusalsNameTheApp) {
  auto msg = [](const std::string& patch) {
    json v = json::parse(R"({"name":"web","project":"shop","source":{"image":"x"}})");
    v.update(json::parse(patch));
    return kyv_test::message_of([&] { render(AppSpec::from_value(v), "x"); });
  };
  EXPECT_TRUE(msg(R"({"ports":["eighty"]})").starts_with("app web: ")) << msg(R"({"ports":["eighty"]})");
  EXPECT_TRUE(msg(R"({"healthcheck":{"test":5}})").starts_with("app web: "));
  EXPECT_EQ(msg(R"({"volumes":["/host:/x"]})"),
            "volume \"/host:/x\": NAME:/path with NAME of [a-z0-9-] (apps take named volumes only, never host paths)");
}

TEST(Render, DatabasePerEngine) {
  struct Case {
    std::string engine;
    std::string env;     // the environment members, as JSON
    std::string mount;   // the data volume's mount
    bool root;           // a root-password secret with its own rotate
  };
  const Case cases[] = {
      {"postgres",
       R"({"POSTGRES_DB":"shop_db","POSTGRES_PASSWORD":{"secret":"shop-db.db.shop-db.password"},"POSTGRES_USER":"shop_db","TZ":"UTC"})",
       "/var/lib/postgresql/data", false},
      {"mysql",
       R"({"MYSQL_DATABASE":"shop_db","MYSQL_PASSWORD":{"secret":"shop-db.db.shop-db.password"},"MYSQL_ROOT_PASSWORD":{"secret":"shop-db.db.shop-db.root-password"},"MYSQL_USER":"shop_db","TZ":"UTC"})",
       "/var/lib/mysql", true},
      {"mariadb",
       R"({"MARIADB_DATABASE":"shop_db","MARIADB_PASSWORD":{"secret":"shop-db.db.shop-db.password"},"MARIADB_ROOT_PASSWORD":{"secret":"shop-db.db.shop-db.root-password"},"MARIADB_USER":"shop_db","TZ":"UTC"})",
       "/var/lib/mysql", true},
      {"mongodb",
       R"({"MONGO_INITDB_DATABASE":"shop_db","MONGO_INITDB_ROOT_PASSWORD":{"secret":"shop-db.db.shop-db.password"},"MONGO_INITDB_ROOT_USERNAME":"shop_db","TZ":"UTC"})",
       "/data/db", false},
      {"redis", R"({"REDIS_PASSWORD":{"secret":"shop-db.db.shop-db.password"},"TZ":"UTC"})", "/data", false},
  };
  for (const auto& c : cases) {
    AppSpec s = spec_of(R"({"name":"shop-db","project":"shop","env":"TZ=UTC\n","volumes":["backup:/backup"],
      "source":{"database":{"engine":")" + c.engine + R"("}}})");
    ASSERT_EQ(kyv_test::message_of([&] { s.validate(); }), "(no error)") << c.engine;
    Rendered r = render(s, "docker:x:1");
    json svc = service_of(r);
    EXPECT_EQ(svc["environment"], json::parse(c.env)) << c.engine;
    ASSERT_EQ(r.service.volumes.size(), 2u) << c.engine;
    EXPECT_EQ(r.service.volumes[0].source, "shop-db_data") << c.engine;
    EXPECT_EQ(r.service.volumes[0].target, c.mount) << c.engine;
    EXPECT_EQ(r.service.volumes[1].source, "shop-db_backup") << c.engine;
    EXPECT_EQ(svc["deploy"]["update_config"]["order"], "stop-first");
    ASSERT_TRUE(r.service.healthcheck) << c.engine;
    const std::string test = svc["healthcheck"]["test"].dump();
    // No password ever stands in a health check's command line.
    if (c.engine != "redis") {
      EXPECT_EQ(test.find("PASSWORD"), std::string::npos) << test;
    }
    const auto& pw = r.secrets.at("shop-db.db.shop-db.password");
    ASSERT_TRUE(pw.rotate) << c.engine;
    EXPECT_EQ(*pw.rotate, database::Engine::parse(c.engine).rotate_command(false));
    EXPECT_EQ(r.secrets.contains("shop-db.db.shop-db.root-password"), c.root) << c.engine;
    if (c.root) {
      EXPECT_EQ(*r.secrets.at("shop-db.db.shop-db.root-password").rotate,
                database::Engine::parse(c.engine).rotate_command(true));
    }
    EXPECT_EQ(r.service.command.has_value(), c.engine == "redis") << c.engine;
  }
  // An app's own health check is kept.
  AppSpec s = spec_of(R"({"name":"db","project":"shop","healthcheck":{"test":["CMD","true"]},
    "source":{"database":{"engine":"postgres"}}})");
  EXPECT_EQ(service_of(render(s, "x"))["healthcheck"]["test"], json::parse(R"(["CMD","true"])"));
}

TEST(Render, GoldenService) {
  const auto dir = kyv_test::source_dir() / "tests/kyv_apps/app/golden";
  std::ifstream in(dir / "app.json");
  App app = record::from_json<App>(std::string(std::istreambuf_iterator<char>(in), {}));
  Rendered r = render(app.spec, "docker:registry.example/shop/web@sha256:" + std::string(64, 'b'));
  std::ifstream golden(dir / "rendered.json");
  EXPECT_EQ(record::to_json_pretty(r) + "\n", std::string(std::istreambuf_iterator<char>(golden), {}));
}

kyv_core::spec::ComposeFile doc_of(const std::string& yaml) { return kyv_core::spec::ComposeFile::from_yaml_text(yaml); }

TEST(Splice, DocumentTable) {
  const std::string other =
      "name: old\n"
      "services:\n"
      "  api:\n"
      "    image: api\n"
      "    volumes: [api_cache:/cache, /srv/host:/host]\n"
      "    environment: {TOKEN: {secret: api.token}}\n"
      "volumes: {api_cache: {}, stale: {}, host: {}}\n"
      "secrets: {api.token: {external: true, name: token}, leftover: {external: true}}\n";
  Rendered web = render(spec_of(R"({"name":"web","project":"shop","source":{"image":"x"},
    "volumes":["data:/d"],"env":"P=${{secret.pw}}\n"})"), "x");
  auto names = [](const auto& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  using V = std::vector<std::string>;
  // Into no document: named after the stack, the service and what it uses.
  auto a = splice(std::nullopt, "shop-production", "web", &web);
  EXPECT_EQ(a.name, "shop-production");
  EXPECT_EQ(names(a.services), V{"web"});
  EXPECT_EQ(names(a.volumes), V{"web_data"});
  EXPECT_EQ(names(a.secrets), V{"web.pw"});
  // Into another service's document: its volume and secret stay, stale
  // declarations and host paths go, the name is forced.
  auto b = splice(doc_of(other), "shop-production", "web", &web);
  EXPECT_EQ(b.name, "shop-production");
  EXPECT_EQ(names(b.services), (V{"api", "web"}));
  EXPECT_EQ(names(b.volumes), (V{"api_cache", "web_data"}));
  EXPECT_EQ(names(b.secrets), (V{"api.token", "web.pw"}));
  // An app that dropped its volume and secret reference leaves nothing.
  Rendered bare = render(spec_of(R"({"name":"web","project":"shop","source":{"image":"y"}})"), "y");
  auto c = splice(b, "shop-production", "web", &bare);
  EXPECT_EQ(names(c.volumes), V{"api_cache"});
  EXPECT_EQ(names(c.secrets), V{"api.token"});
  EXPECT_EQ(c.services.at("web").image, "y");
  // Taken out: only what another service uses is kept.
  auto d = splice(b, "shop-production", "web", nullptr);
  EXPECT_EQ(names(d.services), V{"api"});
  EXPECT_EQ(names(d.volumes), V{"api_cache"});
  EXPECT_EQ(names(d.secrets), V{"api.token"});
  // A rendered definition replaces one of the same name, rotate included.
  auto e = doc_of(other);
  e.secrets["web.pw"] = kyv_core::spec::secret::SecretDef{};
  e.secrets["web.pw"].rotate = std::vector<std::string>{"old"};
  auto f = splice(e, "s", "web", &web);
  EXPECT_EQ(f.secrets.at("web.pw"), web.secrets.at("web.pw"));
  EXPECT_EQ(f.incus_project, e.incus_project);
}

TEST(Pin, References) {
  const std::string d = "sha256:" + std::string(64, 'd');
  struct Case {
    std::string image;
    std::string digest;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"docker:nginx:1.25", d, "docker:nginx@" + d},
      {"docker:library/nginx:1.25", d, "docker:library/nginx@" + d},
      {"ghcr:owner/app", d, "ghcr:owner/app@" + d},
      {"quay:org/app:v1", d, "quay:org/app@" + d},
      {"oci:host:5000/team/app:2.0@sha256:OLD", d, "oci:host:5000/team/app@" + d},
      {"registry:web:3", d, std::nullopt},
      {"images:debian/12", d, std::nullopt},
      {"nginx", d, std::nullopt},
      {"docker:nginx", "md5:abc", std::nullopt},
      {"docker:nginx", "sha256:", std::nullopt},
      {"docker:nginx", "sha256:" + std::string(64, 'D'), std::nullopt},
      {"docker:nginx", "sha256:" + std::string(63, 'd'), std::nullopt},
      {"docker:nginx", "sha256:" + std::string(64, 'd') + "\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pin(c.image, c.digest), c.want) << c.image << " " << c.digest;
}

}  // namespace
}  // namespace kyv_apps::app
