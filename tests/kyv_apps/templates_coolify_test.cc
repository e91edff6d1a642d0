// Coolify's magic variable names.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_apps/templates/coolify/magic.h"
#include "kyv_core/record/yaml.h"

namespace kyv_apps::templates::coolify::magic {
namespace {

using K = MagicKind::Kind;
using G = Generator::Kind;

// Checks how Coolify's SERVICE_ names are sorted into kinds and how compose text that uses them is
// rewritten into template placeholders. classify works on the name alone, while context() parses a
// compose document, collects its service names and builds a Cx from them. Calls to expr then
// return rewritten text and record variables, notes and refusals in the shared Tx, so later
// assertions depend on the earlier calls. finish comes after the expressions and settles the
// variables they recorded.
TEST(CoolifyMagic, Classify) {
  struct Case {
    std::string name;
    std::optional<K> kind;
    std::string part;
    std::optional<std::uint16_t> port;
    G gen = G::Password;
    std::uint32_t size = 0;
  };
  // A trailing number is a port only from 1 to 65535, so 3000 is split off while 0 and 70000 stay
  // in the name. For generated values a number counts as a size only when a name follows:
  // PASSWORD_64_DB has size 64, but PASSWORD_64_ falls back to 32. HEX has no default size, so it
  // needs both parts.
  const std::vector<Case> cases = {
      {"SERVICE_FQDN_APP_3000", K::Fqdn, "APP", 3000},
      {"SERVICE_FQDN_APP", K::Fqdn, "APP", std::nullopt},
      {"SERVICE_FQDN_APP_0", K::Fqdn, "APP_0", std::nullopt},
      {"SERVICE_FQDN_APP_70000", K::Fqdn, "APP_70000", std::nullopt},
      {"SERVICE_URL_MY_APP", K::Url, "MY_APP", std::nullopt},
      {"SERVICE_URL_API_+80", std::nullopt, "", std::nullopt},  // '+' is not a name character
      {"SERVICE_NAME_DB", K::Name, "DB", std::nullopt},
      {"SERVICE_PASSWORD_64_DB", K::Generated, "", std::nullopt, G::Password, 64},
      {"SERVICE_PASSWORD_DB", K::Generated, "", std::nullopt, G::Password, 32},
      {"SERVICE_PASSWORD_64_", K::Generated, "", std::nullopt, G::Password, 32},
      {"SERVICE_BASE64_128_KEY", K::Generated, "", std::nullopt, G::Base64, 128},
      {"SERVICE_REALBASE64_KEY", K::Generated, "", std::nullopt, G::RealBase64, 32},
      {"SERVICE_HEX_DB", std::nullopt, "", std::nullopt},
      {"SERVICE_HEX_32_", std::nullopt, "", std::nullopt},
      {"SERVICE_HEX_32_DB", K::Generated, "", std::nullopt, G::Hex, 32},
      {"SERVICE_USER_ADMIN", K::Generated, "", std::nullopt, G::User, 0},
      {"SERVICE_SUPABASEANON_KEY", K::Generated, "", std::nullopt, G::Jwt, 0},
      {"SERVICE_PASSWORD", std::nullopt, "", std::nullopt},
      {"SERVICE_PASSWORD_", std::nullopt, "", std::nullopt},
      {"service_password_x", std::nullopt, "", std::nullopt},
      {"SERVICE_FOO_X", std::nullopt, "", std::nullopt},
      {"SERVICE_url_X", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = classify(c.name);
    // Both optionals must agree before either is dereferenced; rows expecting no match end at the
    // continue.
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.name;
    if (got->kind == K::Generated) {
      EXPECT_EQ(got->generator.kind, c.gen) << c.name;
      EXPECT_EQ(got->generator.size, c.size) << c.name;
    } else {
      EXPECT_EQ(got->name, c.part) << c.name;
      EXPECT_EQ(got->port, c.port) << c.name;
    }
  }
  EXPECT_EQ(classify("SERVICE_SUPABASESERVICE_KEY")->generator.role, "service_role");
  EXPECT_TRUE(classify("SERVICE_PASSWORDWITHSYMBOLS_X")->generator.symbols);
  // Reading starts at the given index and stops at the first character that can't be in a name,
  // here the dash. An index past the end gives an empty name.
  EXPECT_EQ(name_at("$ab_1-x", 1), "ab_1");
  EXPECT_EQ(name_at("ab", 5), "");
}

struct Doc {
  shared::Node doc;
  shared::Tx tx;
  shared::ServiceNames names;
  Cx cx;
};

Doc context(const std::string& compose) {
  Doc d;
  d.doc = kyv_core::record::yaml::parse(compose);
  // The result of find is dereferenced unchecked, so every compose text passed in needs a services
  // key. The reference points into d.doc, which must therefore be filled first.
  const auto& services = *d.doc.find("services");
  d.names = shared::service_names(services, d.tx);
  d.cx = Cx::make(d.doc, services, d.names, std::nullopt, d.tx);
  return d;
}

TEST(CoolifyMagic, DomainsAndReferences) {
  auto d = context(
      "services:\n  api:\n    image: x\n    environment: [SERVICE_FQDN_API=/api]\n    labels: [u=$SERVICE_URL_API]\n"
      "  web:\n    image: x\n    labels: [a=$SERVICE_FQDN_WEB_8080]\n  app_2:\n    image: x\n"
      "    environment: {X: '${SERVICE_FQDN_APP_2}', N: '$SERVICE_NAME_WEB'}\n");
  // The value /api becomes the declared path, and the 8080 in web's label becomes its port. For
  // app_2 the trailing 2 is part of the service's own name, so no port is recorded.
  EXPECT_EQ(d.cx.decls, (std::vector<Decl>{{"api", "API", "/api", std::nullopt},
                                            {"app_2", "APP", std::nullopt, std::nullopt},
                                            {"web", "WEB", std::nullopt, 8080}}));
  EXPECT_EQ(d.cx.domains, (std::map<std::string, std::string>{
                              {"API", "domain_api"}, {"APP", "domain_app"}, {"WEB", "domain_web"}}));
  auto& tx = d.tx;
  // The URL form adds the scheme and the declared path, while the FQDN form below gives just the
  // host and drops the port suffix.
  EXPECT_EQ(d.cx.expr("$SERVICE_URL_API", false, tx), "https://${domain_api}/api");
  EXPECT_EQ(d.cx.expr("${SERVICE_FQDN_WEB_8080}", false, tx), "${domain_web}");
  EXPECT_EQ(d.cx.expr("$SERVICE_NAME_WEB:80", false, tx), "${host:web}:80");
  // An unknown service expands to nothing and leaves a refusal instead of throwing, so the
  // surrounding text survives.
  EXPECT_EQ(d.cx.expr("x${SERVICE_FQDN_NOPE}y", false, tx), "xy");
  EXPECT_EQ(d.cx.expr("a$$b", false, tx), "a$$b");
  // With true, both dollars of an existing pair are escaped, making four; with false the pair is
  // kept. A lone dollar is doubled in the next call.
  EXPECT_EQ(d.cx.expr("a$$b", true, tx), "a$$$$b");
  EXPECT_EQ(d.cx.expr("cost $5 $", false, tx), "cost $$5 $$");
  EXPECT_EQ(tx.refusals, (std::vector<std::string>{"SERVICE_FQDN_NOPE: no service declares or is named NOPE"}));
}

TEST(CoolifyMagic, PlainReferencesAndGenerated) {
  auto d = context("services:\n  s:\n    image: x\n    environment: [A=$HOME_REF]\n");
  auto& tx = d.tx;
  EXPECT_EQ(d.cx.expr("${DB_USER:-admin}", false, tx), "${db_user}");
  // The first default wins, so a second, different one changes no output and only adds a note.
  EXPECT_EQ(d.cx.expr("${DB_USER:-root}", false, tx), "${db_user}");
  EXPECT_EQ(d.cx.expr("${REQ:?set it}", false, tx), "${req}");
  EXPECT_EQ(d.cx.expr("${DB_USER:+x}", false, tx), "${db_user}");
  EXPECT_EQ(d.cx.expr("${1x}", false, tx), "");
  EXPECT_EQ(d.cx.expr("${X", false, tx), "$${X");
  // With true, a plain variable is replaced only if the compose document itself mentions it.
  // HOME_REF does appear there, HOME doesn't, so HOME stays as escaped text, as do the malformed
  // pieces.
  EXPECT_EQ(d.cx.expr("$HOME ${HOME} ${HOME_REF} ${SERVICE_PASSWORD_DB} ${1x} ${X", true, tx),
            "$$HOME $${HOME} ${home_ref} ${password_db} $${1x} $${X");
  EXPECT_EQ(d.cx.expr("$SERVICE_USER_ADMIN $SERVICE_USER_ADMIN", false, tx), "${user_admin} ${user_admin}");
  EXPECT_EQ(d.cx.expr("$SERVICE_SUPABASEANON_KEY", false, tx), "${supabaseanon_key}");
  EXPECT_EQ(d.cx.expr("$SERVICE_HEX_32_K $SERVICE_PASSWORDWITHSYMBOLS_P", false, tx), "${hex_32_k} ${passwordwithsymbols_p}");
  EXPECT_EQ(tx.notes, (std::vector<std::string>{"db_user has different defaults in different places; the first is used",
                                                 "SERVICE_PASSWORDWITHSYMBOLS_P has no symbols (letters and digits only)"}));
  EXPECT_EQ(tx.refusals, (std::vector<std::string>{"${DB_USER:+x}: conditional interpolation", "${1x} is not a variable",
                                                    "unterminated ${ in \"${X\""}));
  auto* user = tx.find("user_admin");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->length, 16u);
  auto* jwt = tx.find("supabaseanon_key");
  ASSERT_TRUE(jwt);
  EXPECT_EQ(jwt->jwt, (JwtSpec{"password_jwt", R"({"role":"anon","iss":"supabase"})"}));
  // The 32 in the name counts hex digits; two digits per byte make 16 bytes.
  EXPECT_EQ(tx.find("hex_32_k")->bytes, 16u);
}

TEST(CoolifyMagic, FinishSettlesStringVariables) {
  auto d = context("services: {s: {image: x}}\n");
  auto& tx = d.tx;
  // One variable per way of being settled: PLAIN has no default and ends up optional with an empty
  // one, :? keeps a variable required, and a password name becomes secret even when it has a
  // default.
  d.cx.expr("$PLAIN ${ADMIN_PASSWORD} ${API_PASSWORD:?} ${DB_PASSWORD:-hunter2} ${URL_KEY:-${PLAIN}}", false, tx);
  d.cx.finish(tx);
  auto* plain = tx.find("plain");
  EXPECT_EQ(plain->default_value, "");
  EXPECT_FALSE(plain->required);
  EXPECT_FALSE(plain->secret);
  EXPECT_EQ(tx.find("admin_password")->secret, true);
  EXPECT_EQ(tx.find("api_password")->secret, true);
  EXPECT_EQ(tx.find("api_password")->required, true);
  EXPECT_EQ(tx.find("db_password")->secret, true);
  EXPECT_FALSE(tx.find("url_key")->secret);
}

TEST(CoolifyMagic, DefaultsNestingIsBounded) {
  auto d = context("services: {s: {image: x}}\n");
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "${A:-";
  // The braces are balanced, so the refusal has to come from the depth limit and not from an
  // unterminated placeholder. Following all 100000 levels by recursion could exhaust the stack.
  deep += "x" + std::string(100000, '}');
  d.cx.expr(deep, false, d.tx);
  ASSERT_EQ(d.tx.refusals.size(), 1u);
  EXPECT_TRUE(d.tx.refusals[0].starts_with("defaults nest deeper than 16 levels in ")) << d.tx.refusals[0].substr(0, 80);
}

}  // namespace
}  // namespace kyv_apps::templates::coolify::magic
