// Coolify's magic variable names.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_apps/templates/coolify/magic.h"

namespace kyv_apps::templates::coolify::magic {
namespace {

using K = MagicKind::Kind;
using G = Generator::Kind;

TEST(CoolifyMagic, Classify) {
  struct Case {
    std::string name;
    std::optional<K> kind;
    std::string part;
    std::optional<std::uint16_t> port;
    G gen = G::Password;
    std::uint32_t size = 0;
  };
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
  EXPECT_EQ(name_at("$ab_1-x", 1), "ab_1");
  EXPECT_EQ(name_at("ab", 5), "");
}

}  // namespace
}  // namespace kyv_apps::templates::coolify::magic
