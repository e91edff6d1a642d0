// App planning and whole plans: secrets by name only, domains and their
// URLs, files, resources, and the nine built-in templates rendered through
// the app model into stack services.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_apps/app/render.h"
#include "kyv_apps/templates/catalog.h"
#include "kyv_apps/templates/planning.h"
#include "kyv_core/ingress/domain.h"
#include "kyv_core/org.h"
#include "support/errors.h"

namespace kyv_apps::templates {
namespace {

using kyv_test::message_of;

const char* kIp = "192.0.2.10";

Facts facts_with(std::optional<std::string> ip) {
  Facts f;
  f.public_ip = ip ? kyv_core::net::parse_ip(*ip) : std::nullopt;
  f.free_port = []() -> std::optional<std::uint16_t> { return 25000; };
  f.entrypoint = [](const std::string&) -> std::optional<std::vector<std::string>> {
    return std::vector<std::string>{"/entry"};
  };
  return f;
}

Params params_of(std::map<std::string, std::string> values = {}, std::string name = "blog") {
  return Params{"default", "shop", "production", std::move(name), std::move(values)};
}

Plan plan_yaml(const std::string& apps, const std::string& variables = "", std::map<std::string, std::string> values = {},
               std::optional<std::string> ip = kIp) {
  Template t = Template::from_yaml("id: shop\nname: Shop\n" + (variables.empty() ? "" : "variables:\n" + variables) +
                                   "apps:\n" + apps);
  return plan(t, params_of(std::move(values)), facts_with(ip));
}

std::string plan_error(const std::string& apps, const std::string& variables = "", std::map<std::string, std::string> values = {},
                       std::optional<std::string> ip = kIp) {
  return message_of([&] { (void)plan_yaml(apps, variables, std::move(values), ip); });
}

std::string auto_host(const std::string& app) {
  return kyv_core::ingress::domain::auto_host(kyv_core::org::OrgId::parse("default"), "shop-production", app,
                                              *kyv_core::net::parse_ip(kIp));
}

const char* kPw = "  - {name: pw, type: password}\n";

TEST(AppPlanning, Environment) {
  Plan p = plan_yaml(
      "  - name: web\n    image: docker:x:1\n    env:\n      PASSWORD: '${pw}'\n      URL: 'postgres://u:${pw}@${host:db}:5432/x'\n"
      "      EMPTY: ''\n      PLAIN: 'a b'\n  - {name: db, image: 'docker:x:1'}\n",
      kPw, {{"pw", "hunter2"}});
  Json env = p.apps[0].to_value()["env"];
  const std::string text = env.dump();
  EXPECT_NE(text.find("secret.tpl.blog.pw"), std::string::npos) << text;
  EXPECT_NE(text.find("secret.tpl.blog.web.env.URL"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("EMPTY=\\\"\\\"\\n"), std::string::npos) << text;
  ASSERT_EQ(p.secrets.size(), 2u);
  EXPECT_EQ(p.secrets[1], (PlannedSecret{"tpl.blog.web.env.URL", "app blog-web env URL",
                                         "postgres://u:hunter2@blog-db.shop-production:5432/x"}));

  struct Case {
    std::string env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"      'MY KEY': 'x${pw}'\n", "web: env MY KEY: the name cannot make a secret name"},
      {"      TOKEN: '$${{secret.db.shop.password}}'\n",
       "app web env TOKEN: ${{secret.…}} names an org secret; a template reaches secrets only through its variables"},
      {"      TOKEN: '$${{ secret.backup.s3.secret-key }}'\n",
       "app web env TOKEN: ${{secret.…}} names an org secret; a template reaches secrets only through its variables"},
      {"      TOKEN: '$${a}'\n", ""},
      // Planning passes the plain value; the app model's own rule refuses the key.
      {"      'MY KEY': 'x'\n", "app web: environment variable \"MY KEY\": letters, digits and _, not starting with a digit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_error("  - name: web\n    image: docker:x:1\n    env:\n" + c.env, kPw), c.error.empty() ? "(no error)" : c.error)
        << c.env;
  }
  // A given value spelled like a reference is refused too.
  EXPECT_EQ(plan_error("  - name: web\n    image: docker:x:1\n    env: {NAME: '${name}'}\n", "  - {name: name}\n",
                       {{"name", "${{secret.db.shop.password}}"}}),
            "app web env NAME: ${{secret.…}} names an org secret; a template reaches secrets only through its variables");
}

TEST(AppPlanning, CommandSecretsReachTheEnvironment) {
  Plan p = plan_yaml(
      "  - name: web\n    image: docker:x:1\n    env: {KYV_TPL_PW: overwritten}\n    command: [serve, '--pw=${pw}']\n"
      "    healthcheck: {test: [CMD, probe, '${pw}']}\n",
      kPw);
  Json v = p.apps[0].to_value();
  EXPECT_EQ(v["command"], (Json{"/bin/sh", "-c", "exec 'serve' '--pw='\"${KYV_TPL_PW}\""}));
  EXPECT_EQ(v["env"].dump().find("overwritten"), std::string::npos);
  EXPECT_EQ(std::count(p.notes.begin(), p.notes.end(),
                       "app blog: a secret in its command or healthcheck reaches it as a variable through /bin/sh"),
            1);
}

TEST(AppPlanning, DomainsAndUrls) {
  const std::string vars = "  - {name: site, type: domain}\n  - {name: shared, type: domain}\n";
  Plan p = plan_yaml(
      "  - name: web\n    image: docker:x:1\n    port: 80\n    domains:\n      - {host: '${site}'}\n"
      "      - {host: '${shared}', path: /api}\n      - {host: plain.example.com, https: false}\n"
      "      - {host: str.example.com, https: 'false'}\n"
      "  - name: db\n    image: docker:x:1\n    port: 80\n    domains:\n      - {host: '${shared}', path: /api}\n"
      "      - {host: plain.example.com, https: false}\n",
      vars);
  Json web = p.apps[0].to_value()["domains"];
  Json db = p.apps[1].to_value()["domains"];
  EXPECT_EQ(web[0]["host"], "auto");
  EXPECT_EQ(web[1]["host"], auto_host("blog-web"));
  EXPECT_EQ(db[0]["host"], auto_host("blog-web"));
  EXPECT_EQ(p.urls, (std::vector<std::string>{"https://" + auto_host("blog-web") + "/", "https://" + auto_host("blog-web") + "/api",
                                              "http://plain.example.com/", "https://str.example.com/"}));
  const std::string shared_note = "shared: the generated name " + auto_host("blog-web") +
                                  " is shared by several apps, so it is written out; an org with a domain allowlist needs "
                                  "it listed";
  EXPECT_EQ(std::count(p.notes.begin(), p.notes.end(), shared_note), 2);
}

TEST(AppPlanning, FilesResourcesAndLeftOutKeys) {
  Plan p = plan_yaml(
      "  - name: web\n    image: docker:x:1\n    files:\n      - {path: /etc/a, content: 'a ${pw}', mode: '0600'}\n"
      "      - {path: '/etc/${name}', content: b}\n",
      std::string(kPw) + "  - {name: name, default: b.conf}\n", {{"pw", "hunter2"}});
  Json files = p.apps[0].to_value()["files"];
  EXPECT_EQ(files[1], (Json{{"path", "/etc/b.conf"}, {"secret", "tpl.blog.web.file2"}, {"mode", "0444"}}));
  EXPECT_EQ(files[0]["mode"], "0600");
  ASSERT_EQ(p.secrets.size(), 3u);
  EXPECT_EQ(p.secrets[1], (PlannedSecret{"tpl.blog.web.file1", "app blog file /etc/a", "a hunter2"}));
  EXPECT_EQ(p.secrets[2].holds, "app blog file /etc/b.conf");

  struct Cpus {
    std::string given;
    std::string written;
    bool note;
  };
  for (const Cpus& c : {Cpus{"0.5", "1", true}, Cpus{"1.2", "2", true}, Cpus{"2", "2", false}, Cpus{"2.0", "2.0", false},
                        Cpus{"1e309", "1e309", false}, Cpus{"nan", "nan", false}, Cpus{"-0.5", "-0.5", false},
                        Cpus{"lots", "lots", false}}) {
    Plan q = plan_yaml("  - {name: web, image: 'docker:x:1', resources: {cpus: '" + c.given + "', memory: 1G}}\n");
    Json res = q.apps[0].to_value()["resources"];
    EXPECT_EQ(res["cpus"], c.written) << c.given;
    EXPECT_EQ(res["memory"], "1G");
    const std::string note = "app blog: cpus " + c.given + " is rounded up to " + c.written;
    EXPECT_EQ(std::count(q.notes.begin(), q.notes.end(), note), c.note ? 1 : 0) << c.given;
  }

  Plan bare = plan_yaml("  - {name: web, image: 'docker:x:1'}\n");
  Json v = bare.apps[0].to_value();
  for (const char* key : {"volumes", "ports", "domains", "files", "command", "healthcheck", "resources", "user", "working_dir"}) {
    EXPECT_FALSE(v.contains(key)) << key << ": " << v[key].dump();
  }
}

TEST(TemplatePlan, NamesOrderNotesAndErrors) {
  Template t = Template::from_yaml(
      "id: shop\nname: Shop\nversion: '2'\nvariables: [{name: pw, type: password}, {name: copy, type: password, "
      "secret: true}]\napps:\n  - {name: web, image: 'docker:x:1', depends_on: [db], env: {A: '${pw}', B: '${pw}'}}\n"
      "  - {name: db, image: 'docker:x:1'}\nmain: web\nnotes: [own note]\n");
  Plan p = plan(t, params_of(), facts_with(std::nullopt));
  EXPECT_EQ(p.order, (std::vector<std::string>{"blog-db", "blog"}));
  EXPECT_EQ(p.apps[0].name, "blog");
  EXPECT_EQ(p.stack, "shop-production");
  EXPECT_EQ(p.notes.back(), "own note");
  std::vector<std::string> names;
  for (const auto& s : p.secrets) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tpl.blog.pw", "tpl.blog.copy"}));
  OrderedJson j = to_json(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"template", "version", "instance", "project", "environment", "stack", "apps", "order",
                                            "secrets", "variables", "urls", "notes"}));
  EXPECT_EQ(j["secrets"][0], (OrderedJson{{"name", "tpl.blog.pw"}, {"holds", "variable pw"}}));
  EXPECT_EQ(j["apps"][0]["name"], "blog");
  EXPECT_FALSE(to_json(plan_yaml("  - {name: web, image: 'docker:x:1'}\n")).contains("version"));

  EXPECT_EQ(message_of([&] { (void)plan(t, params_of({}, "Blog"), facts_with(kIp)); }),
            "name \"Blog\": [a-z0-9-], starting with a letter, at most 30 characters (it names the apps)");
  EXPECT_EQ(message_of([&] { (void)plan(t, params_of({}, std::string(31, 'b')), facts_with(kIp)); }),
            "name \"" + std::string(31, 'b') + "\": [a-z0-9-], starting with a letter, at most 30 characters (it names the apps)");
  Params long_stack = params_of();
  long_stack.project = "shopping";
  long_stack.environment = "a-very-long-environment";
  EXPECT_EQ(message_of([&] { (void)plan(t, long_stack, facts_with(kIp)); }),
            "shopping + a-very-long-environment: the stack name \"shopping-a-very-long-environment\" is over 30 characters; "
            "shorten one");
}

// Plans of the built-in templates, rendered as stack services.
TEST(BuiltinPlans, PlanRenderAndServeTheirDomains) {
  int generated = 0;
  for (const auto& t : catalog::builtin()) {
    for (bool given : {true, false}) {
      std::map<std::string, std::string> values;
      if (given) values["domain"] = t.id + ".example.com";
      Plan p = plan(t, params_of(values, "inst"), facts_with(kIp));
      ASSERT_EQ(p.apps.size(), t.apps.size()) << t.id;
      for (const auto& spec : p.apps) {
        auto rendered = app::render(spec, *spec.source.image());
        for (const auto& d : rendered.service.domains) {
          if (d.host != "auto") continue;
          ++generated;
          auto routes = kyv_core::ingress::domain::routes_for(kyv_core::org::OrgId::parse("default"), p.stack, spec.name,
                                                              rendered.service.domains, kyv_core::net::parse_ip(kIp));
          ASSERT_FALSE(routes.empty());
          EXPECT_NE(std::find(p.urls.begin(), p.urls.end(), "https://" + routes.back().host + "/"), p.urls.end())
              << t.id << ": " << routes.back().host;
        }
      }
      if (given) {
        EXPECT_EQ(p.urls.front(), "https://" + t.id + ".example.com/") << t.id;
      }
    }
    // Without a public address: a template that writes ${domain} into a text
    // fails naming it; one that has it only as a host plans with the note.
    std::string error;
    Plan p;
    error = message_of([&] { p = plan(t, params_of({}, "inst"), facts_with(std::nullopt)); });
    const bool host_only = t.id == "whoami" || t.id == "umami" || t.id == "postgres-adminer";
    if (host_only) {
      EXPECT_EQ(error, "(no error)") << t.id;
      EXPECT_EQ(p.notes.front(),
                "domain: a generated hostname needs a public address (kyv serve --ingress-public-ip); until then the domain "
                "is not served");
      EXPECT_TRUE(p.urls.empty()) << t.id;
    } else {
      EXPECT_NE(error.find("${domain} is a generated hostname"), std::string::npos) << t.id << ": " << error;
      EXPECT_NE(error.find("give domain a domain"), std::string::npos) << t.id;
    }
  }
  EXPECT_EQ(generated, 9) << "one generated host per template";
}

// A marker given to every secret variable turns up in the planned secrets
// and nowhere else.
TEST(SecretLeaks, MarkerOnlyInPlannedSecrets) {
  const std::string marker = "Mk7LeakMarker";
  auto check_plan = [&](const Template& t, const std::string& what) {
    std::map<std::string, std::string> values;
    for (const auto& v : t.variables) {
      // A token is made from its payload, which the marker reaches through
      // the variables it names.
      bool secret = v.secret.value_or(v.type == VarKind::Password || v.type == VarKind::Base64 || v.type == VarKind::Hex);
      if (secret && !v.value && v.type != VarKind::Jwt) values[v.name] = marker;
    }
    Plan p;
    std::string error = message_of([&] { p = plan(t, params_of(values, "inst"), facts_with(kIp)); });
    EXPECT_EQ(error.find(marker), std::string::npos) << what << ": " << error;
    if (error != "(no error)") return error;
    bool in_secrets = false;
    for (const auto& s : p.secrets) in_secrets |= s.value.find(marker) != std::string::npos;
    EXPECT_EQ(in_secrets, !values.empty()) << what;
    EXPECT_EQ(to_json(p).dump().find(marker), std::string::npos) << what;
    for (const auto& a : p.apps) EXPECT_EQ(a.to_value().dump().find(marker), std::string::npos) << what;
    for (const auto& v : p.variables) EXPECT_EQ(to_json(v).dump().find(marker), std::string::npos) << what;
    for (const auto& n : p.notes) EXPECT_EQ(n.find(marker), std::string::npos) << what;
    for (const auto& u : p.urls) EXPECT_EQ(u.find(marker), std::string::npos) << what;
    Instance i;
    i.name = p.name;
    i.template_ref = "builtin/" + p.template_id;
    i.version = p.version;
    i.project = p.project;
    i.environment = p.environment;
    i.apps = p.order;
    for (const auto& s : p.secrets) i.secrets.push_back(s.name);
    for (const auto& v : p.variables) {
      if (v.value) i.variables[v.name] = *v.value;
    }
    i.urls = p.urls;
    EXPECT_EQ(to_json_pretty(i).find(marker), std::string::npos) << what;
    return error;
  };
  for (const auto& t : catalog::builtin()) check_plan(t, t.id);

  const std::string native =
      "id: native\nname: Native\nvariables:\n  - {name: pw, type: password}\n  - {name: key, type: hex}\n"
      "  - {name: dsn, default: 'db://u:${pw}@x'}\n"
      "  - {name: tok, type: jwt, jwt: {secret: key, payload: '{\"sub\": \"${pw}\"}'}}\n"
      "apps:\n  - name: web\n    image: docker:x:1\n    env: {URL: 'postgres://u:${pw}@h/db', DSN: '${dsn}', TOK: '${tok}'}\n"
      "    files: [{path: /etc/pw, content: 'pw=${pw}'}]\n    command: [serve, '--key=${key}']\n"
      "    healthcheck: {test: 'probe ${pw}', interval: 5s}\n";
  EXPECT_EQ(check_plan(Template::from_yaml(native), "native"), "(no error)");
  std::string broken = native;
  broken.replace(broken.find("\"${pw}\"}"), 8, "${pw}}");
  EXPECT_EQ(check_plan(Template::from_yaml(broken), "broken payload"), "variable tok: the payload is not JSON: at byte 9");
}

}  // namespace
}  // namespace kyv_apps::templates
