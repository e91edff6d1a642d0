// Variable resolution: given, computed, defaulted and generated values, with
// a recording port source and the server's public address as facts.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/templates/planning.h"
#include "kyv_core/ingress/domain.h"
#include "kyv_core/org.h"
#include "kyv_core/text.h"
#include "support/errors.h"

namespace kyv_apps::templates::planning {
namespace {

using kyv_test::message_of;

// Holds one resolution from YAML text to planned values, so a test can look at the inputs, the
// renderer, the secrets and notes in out, and the plan. run parses the template, checks the given
// values and then resolves; an error from one of these steps leaves run at once. r keeps a pointer
// to params and the port source captures this, so an object that has run must stay where it is: a
// copy would still point into the first one.
struct Resolution {
  Template t;
  Params params;
  Renderer r;
  Out out;
  std::vector<PlannedVar> vars;
  std::vector<int> ports_asked;
  Facts facts;

  // Reads the template (apps web and db unless given) and resolves it.
  void run(const std::string& variables, std::map<std::string, std::string> given = {},
           std::optional<std::string> ip = "192.0.2.10", const std::string& apps = "") {
    // The text is pasted between fixed headers, so variables and apps must come as complete lines,
    // indented by two spaces and ending in a newline. A main: line may follow the apps.
    t = Template::from_yaml("id: shop\nname: Shop\nvariables:\n" + variables + "apps:\n" +
                            (apps.empty() ? "  - {name: web, image: 'docker:x:1'}\n  - {name: db, image: 'docker:x:1'}\n"
                                          : apps));
    params = Params{"default", "shop", "production", "blog", std::move(given)};
    check_values(t, params);
    r.stack = "shop-production";
    r.params = &params;
    r.apps = app_names(t, params);
    facts.public_ip = ip ? kyv_core::net::parse_ip(*ip) : std::nullopt;
    // Grants one port per object. The first call makes the list one long and returns 25000, the
    // second makes it two long and returns nothing. Only the length of ports_asked carries
    // meaning.
    facts.free_port = [this]() -> std::optional<std::uint16_t> {
      ports_asked.push_back(1);
      return ports_asked.size() > 1 ? std::nullopt : std::optional<std::uint16_t>(25000);
    };
    vars = resolve_vars(t, r, facts, domain_uses(t), out);
  }
  // Gives the planned view of a variable, in which the value of a secret is missing. Use value()
  // to see what was really resolved.
  const PlannedVar& var(const std::string& name) const {
    for (const auto& v : vars) {
      if (v.name == name) return v;
    }
    throw std::runtime_error("no variable " + name);
  }
  // Reads from the renderer, so it shows secrets too. The dereference needs a variable that did
  // resolve to a value.
  const std::string& value(const std::string& name) const { return *r.vars.at(name).value; }
};

// Each call builds its own Resolution, so the single free port is available again for every case.
std::string resolve_error(const std::string& variables, std::map<std::string, std::string> given = {},
                          std::optional<std::string> ip = "192.0.2.10") {
  Resolution res;
  return message_of([&] { res.run(variables, std::move(given), ip); });
}

// Builds the expected hostname with auto_host itself, so the tests check which app name and
// address go in, not how a hostname is spelled. The org and stack must match those set in run, and
// ip must parse because the result is dereferenced.
std::string host_of(const std::string& app, const std::string& ip = "192.0.2.10") {
  return kyv_core::ingress::domain::auto_host(kyv_core::org::OrgId::parse("default"), "shop-production", app,
                                              *kyv_core::net::parse_ip(ip));
}

TEST(ResolveVars, ErrorsNameTheVariable) {
  struct Case {
    std::string variables;
    std::map<std::string, std::string> given;
    std::string error;
  };
  // Variables resolve in the order they are declared: p takes the only port and q gets the error,
  // and ${later} is not set when t needs it. The check for secrets does not wait for that order,
  // as d is refused for naming k although k comes after it. The year 292277026596 is about where a
  // signed 64-bit count of seconds ends, so in milliseconds it cannot fit and is reported as a bad
  // date. An empty signing key is accepted.
  const std::vector<Case> cases = {
      {"  - {name: s}\n", {{"s", ""}}, "s is required"},
      {"  - {name: s, description: The shop's name}\n", {}, "s is required (The shop's name)"},
      {"  - {name: s, min_length: 3}\n", {{"s", "ab"}}, "s: at least 3 characters"},
      {"  - {name: s, default: ab, min_length: 3}\n", {}, "s default: at least 3 characters"},
      {"  - {name: p, type: port}\n  - {name: q, type: port}\n", {}, "variable q: no free port found"},
      {"  - {name: t, type: timestamp, at: 2030-02-30x}\n", {}, "variable t: at: a date like 2030-01-01T00:00:00Z"},
      {"  - {name: t, type: timestamp, at: '292277026596-01-01', unit: ms}\n", {},
       "variable t: at: a date like 2030-01-01T00:00:00Z"},
      {"  - {name: k}\n  - {name: t, type: jwt, jwt: {secret: k, payload: '[1]'}}\n", {{"k", "x"}},
       "variable t: the payload must be a JSON object"},
      {"  - {name: k, default: ''}\n  - {name: t, type: jwt, jwt: {secret: k}}\n", {}, ""},
      {"  - {name: t, type: timestamp, at: '${later}'}\n  - {name: later, default: '2030-01-01'}\n", {},
       "variable t: ${later} is not set yet"},
      {"  - {name: d, type: domain, default: '${k}'}\n  - {name: k, type: password}\n", {},
       "variable d: a secret variable cannot go here (only into env, files, command and healthcheck)"},
  };
  // An empty error column means the case must resolve, which message_of reports as "(no error)".
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_error(c.variables, c.given), c.error.empty() ? "(no error)" : c.error) << c.variables;
  }
  // Kept apart from the table because it needs another address. An IPv6 address is an error, while
  // a server with no address at all only leads to a note, as HostNames shows.
  EXPECT_EQ(resolve_error("  - {name: d, type: domain}\n", {}, "2001:db8::1"),
            "host: auto needs an IPv4 public address, not 2001:db8::1");
}

// The JSON library's own message quotes the last text it read, which here would include the key,
// so the error may carry only a position.
TEST(ResolveVars, AMalformedPayloadShowsOnlyItsPosition) {
  Resolution res;
  std::string error = message_of([&] {
    res.run("  - {name: key, type: password}\n  - {name: t, type: jwt, jwt: {secret: key, payload: '{\"k\": \"${key}\" oops}'}}\n",
            {{"key", "MARKER-secret-value"}});
  });
  // The position counts in the rendered payload: 7 bytes up to the opening quote of the value, 19
  // of the key, the closing quote and a space make 28, and the o of oops is byte 29.
  EXPECT_EQ(error, "variable t: the payload is not JSON: at byte 29");
  EXPECT_EQ(error.find("MARKER"), std::string::npos);
}

TEST(ResolveVars, ValuesSourcesAndSecrets) {
  Resolution res;
  res.run(
      "  - {name: db_password, type: password}\n"
      "  - {name: short, type: password, length: 4}\n"
      "  - {name: long, type: password, length: 1000}\n"
      "  - {name: ignored, type: password, default: fixed}\n"
      "  - {name: mine, type: password}\n"
      "  - {name: user, type: username}\n"
      "  - {name: key, type: hex}\n"
      "  - {name: b64, type: base64}\n"
      "  - {name: plain, type: password, secret: false}\n"
      "  - {name: dsn, default: '${db_password}-x'}\n"
      "  - {name: empty, required: false, min_length: 3}\n"
      "  - {name: port, type: port}\n"
      "  - {name: at_ms, type: timestamp, at: '2030-01-01', unit: ms}\n"
      "  - {name: at_s, type: timestamp, at: '2030-01-01', unit: s}\n"
      "  - {name: id, type: uuid}\n"
      "  - {name: full, value: 'http://${host:db}:${port}'}\n",
      {{"mine", "given-pw"}});
  // Without a length a password has 32 characters. The next two checks show the bounds: 4 is
  // raised to 8 and 1000 is cut to 256.
  EXPECT_EQ(res.value("db_password").size(), 32u);
  EXPECT_EQ(res.value("short").size(), 8u);
  EXPECT_EQ(res.value("long").size(), 256u);
  // A default on a password variable is not used as its value; only a given value replaces the
  // generated one.
  EXPECT_NE(res.value("ignored"), "fixed");
  EXPECT_EQ(res.value("mine"), "given-pw");
  EXPECT_EQ(res.var("mine").source, "given");
  EXPECT_TRUE(res.var("mine").secret);
  EXPECT_EQ(res.value("user").size(), 8u);
  EXPECT_EQ(res.value("user").find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  // 64 hex digits are 32 bytes. The same 32 bytes in base64 take 11 groups of 4 characters, hence
  // 44 below.
  EXPECT_EQ(res.value("key").size(), 64u);
  EXPECT_EQ(res.value("b64").size(), 44u);
  EXPECT_EQ(res.var("plain").value, res.value("plain"));
  EXPECT_FALSE(res.var("plain").secret);
  // dsn is not marked secret in the template but becomes so by referring to db_password, so the
  // plan must hide its value.
  EXPECT_EQ(res.var("dsn").value, std::nullopt);
  EXPECT_TRUE(res.var("dsn").secret);
  EXPECT_EQ(res.var("dsn").source, "default");
  // An optional variable left out resolves to an empty string, and min_length is not held against
  // it.
  EXPECT_EQ(res.var("empty").value, "");
  EXPECT_EQ(res.var("empty").source, "default");
  EXPECT_EQ(res.var("port").value, "25000");
  // The port is used again inside full, yet the source is asked once: later references reuse the
  // resolved value.
  EXPECT_EQ(res.ports_asked.size(), 1u);
  // From 1970 to 2030 there are 21915 days, times 86400 is 1893456000 seconds. A date without a
  // time means midnight UTC.
  EXPECT_EQ(res.var("at_ms").value, "1893456000000");
  EXPECT_EQ(res.var("at_s").value, "1893456000");
  EXPECT_EQ(res.var("id").value->size(), 36u);
  // ${host:db} joins the instance name blog with the app name, then adds the stack as the domain
  // part.
  EXPECT_EQ(res.var("full").value, "http://blog-db.shop-production:25000");
  EXPECT_EQ(res.var("full").source, "computed");

  std::vector<std::string> names;
  for (const auto& s : res.out.secrets) {
    names.push_back(s.name);
    const std::string var = s.name.substr(std::string("tpl.blog.").size());
    EXPECT_EQ(s.holds, "variable " + var);
    EXPECT_EQ(s.value, res.value(var));
  }
  // Secrets come in declaration order, given ones included. user, plain and the other visible
  // values must stay out of the list.
  EXPECT_EQ(names, (std::vector<std::string>{"tpl.blog.db_password", "tpl.blog.short", "tpl.blog.long", "tpl.blog.ignored",
                                             "tpl.blog.mine", "tpl.blog.key", "tpl.blog.b64", "tpl.blog.dsn"}));
  // The suffix must follow the very password stored above; generating it a second time for dsn
  // would break the equality.
  EXPECT_EQ(res.out.secrets.back().value, res.value("db_password") + "-x");
  EXPECT_TRUE(res.out.notes.empty());
}

TEST(ResolveVars, Tokens) {
  Resolution res;
  res.run(
      "  - {name: key, type: password}\n"
      "  - {name: bare, type: jwt, jwt: {secret: key}}\n"
      "  - {name: anon, type: jwt, jwt: {secret: key, payload: '{\"role\":\"anon\"}'}}\n"
      "  - {name: kept, type: jwt, jwt: {secret: key, payload: '{\"exp\":5,\"iss\":\"${key}\"}'}}\n");
  // Takes the part between the first and last dot of header.payload.signature. For "aa.bbb.cc" a
  // is 2 and b is 6, so substr(3, 3) yields "bbb". The signature is not checked here.
  auto claims = [&](const std::string& name) {
    std::string token = res.value(name);
    std::size_t a = token.find('.'), b = token.rfind('.');
    return nlohmann::json::parse(*kyv_core::text::base64_decode(token.substr(a + 1, b - a - 1), true, false));
  };
  nlohmann::json bare = claims("bare");
  EXPECT_EQ(bare.size(), 3u);
  EXPECT_EQ(bare["iss"], "kyv");
  // The default lifetime is ten years of 365 days: 10 * 365 * 86400 = 315360000 seconds.
  EXPECT_EQ(bare["exp"].get<std::int64_t>() - bare["iat"].get<std::int64_t>(), 315360000);
  nlohmann::json anon = claims("anon");
  EXPECT_EQ(anon["role"], "anon");
  // A payload from the template gets iat and exp added when they are missing, but no iss. An exp
  // it sets itself is kept, as the next token shows.
  EXPECT_TRUE(anon.contains("iat") && anon.contains("exp") && !anon.contains("iss"));
  nlohmann::json kept = claims("kept");
  EXPECT_EQ(kept["exp"], 5);
  EXPECT_EQ(kept["iss"], res.value("key"));
  EXPECT_TRUE(res.var("kept").secret);
}

TEST(ResolveVars, HostNames) {
  const std::string two_apps_domains =
      "  - {name: web, image: 'docker:x:1', domains: [{host: '${site}'}]}\n"
      "  - {name: db, image: 'docker:x:1'}\n";
  struct Case {
    std::string name;
    std::string variables;
    std::map<std::string, std::string> given;
    std::string apps;
    std::string host;  // the value of "site"; empty: none
    std::string source;
  };
  // An empty value and auto both ask for a generated hostname, whether given or set as default.
  // The app comes from the domain entry that uses the variable, else from main, else it is the
  // first app. The main app carries the bare instance name, so its host is built from blog and not
  // blog-db.
  const std::vector<Case> cases = {
      {"given empty", "  - {name: site, type: domain}\n", {{"site", ""}}, two_apps_domains, host_of("blog-web"), "generated"},
      {"given auto", "  - {name: site, type: domain}\n", {{"site", "auto"}}, two_apps_domains, host_of("blog-web"), "generated"},
      {"given name", "  - {name: site, type: domain}\n", {{"site", "shop.example.com"}}, two_apps_domains, "shop.example.com",
       "given"},
      {"default auto", "  - {name: site, type: domain, default: auto}\n", {}, two_apps_domains, host_of("blog-web"), "generated"},
      {"default empty", "  - {name: site, type: domain, default: ''}\n", {}, two_apps_domains, host_of("blog-web"), "generated"},
      {"default name", "  - {name: site, type: domain, default: 'a.example.com'}\n", {}, two_apps_domains, "a.example.com",
       "default"},
      {"no uses, main", "  - {name: site, type: domain}\n", {},
       "  - {name: web, image: 'docker:x:1'}\n  - {name: db, image: 'docker:x:1'}\nmain: db\n", host_of("blog"), "generated"},
      {"no uses, first app", "  - {name: site, type: domain}\n", {},
       "  - {name: web, image: 'docker:x:1'}\n  - {name: db, image: 'docker:x:1'}\n", host_of("blog-web"), "generated"},
      {"used by the second app", "  - {name: site, type: domain}\n", {},
       "  - {name: web, image: 'docker:x:1'}\n  - {name: db, image: 'docker:x:1', domains: [{host: '${site}'}]}\n",
       host_of("blog-db"), "generated"},
  };
  for (const auto& c : cases) {
    Resolution res;
    res.run(c.variables, c.given, "192.0.2.10", c.apps);
    EXPECT_EQ(res.var("site").value, c.host) << c.name;
    EXPECT_EQ(res.var("site").source, c.source) << c.name;
    EXPECT_EQ(res.r.vars.at("site").generated_host, c.source == "generated") << c.name;
  }

  // Without a public address resolution still succeeds: the value stays missing and a note says
  // the domain is not served.
  Resolution none;
  none.run("  - {name: site, type: domain}\n", {}, std::nullopt, two_apps_domains);
  EXPECT_EQ(none.var("site").value, std::nullopt);
  EXPECT_EQ(none.var("site").source, "generated");
  EXPECT_EQ(none.out.notes, (std::vector<std::string>{
                                "site: a generated hostname needs a public address (kyv serve --ingress-public-ip); until "
                                "then the domain is not served"}));
  // Plain text has no way to leave the hostname out, so using the same variable in an env value is
  // an error that names the place.
  EXPECT_EQ(message_of([&] { (void)none.r.plain("https://${site}", "app web env URL"); }),
            "app web env URL: ${site} is a generated hostname, and this server has no public address for one (kyv serve "
            "--ingress-public-ip); give site a domain");
}

TEST(CheckValues, FirstNameInOrder) {
  Template t = Template::from_yaml(
      "id: shop\nname: Shop\nvariables: [{name: a, value: x}, {name: c}]\napps: [{name: web, image: 'docker:x:1'}]\n");
  // The values sit in a sorted map, so a is checked before b despite the order written here, and
  // its error is the one reported.
  Params p{"default", "shop", "production", "blog", {{"b", "1"}, {"a", "2"}}};
  EXPECT_EQ(message_of([&] { check_values(t, p); }), "a is computed; it cannot be set");
  p.values = {{"b", "1"}, {"c", ""}};
  EXPECT_EQ(message_of([&] { check_values(t, p); }), "b: template shop has no such variable");
  // An empty value for a required variable passes this check; it is resolve_vars that refuses it.
  p.values = {{"c", ""}};
  EXPECT_EQ(message_of([&] { check_values(t, p); }), "(no error)");
  Template bare = Template::from_yaml("id: bare\nname: B\napps: [{name: web, image: 'docker:x:1'}]\n");
  p.values = {{"x", "1"}};
  EXPECT_EQ(message_of([&] { check_values(bare, p); }), "x: template bare has no such variable");
}

}  // namespace
}  // namespace kyv_apps::templates::planning
