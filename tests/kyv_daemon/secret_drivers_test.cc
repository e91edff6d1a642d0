// The external password-manager driver beside the store's own, fed each
// org's own token, and the readers the sign-in providers get.
#include "kyv_daemon/secret_drivers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace {

using namespace kyv_daemon::daemon;

TEST(SecretDrivers, EachOrgsTrimmedTokenReachesThePasswordManager) {
  kyv_test::TempDir dir;
  // A stand-in password manager: it answers only for acme's token.
  const auto op = dir.path() / "op";
  {
    std::ofstream f(op);
    f << "#!/bin/sh\n"
         "[ \"$OP_SERVICE_ACCOUNT_TOKEN\" = \"acme-token\" ] || { echo \"bad token [$OP_SERVICE_ACCOUNT_TOKEN]\" >&2; "
         "exit 1; }\n"
         "case \"$1\" in\n"
         "  item) echo '{\"version\": 4}' ;;\n"
         "  *) printf 'value-of-%s' \"$3\" ;;\n"
         "esac\n";
  }
  ::chmod(op.c_str(), 0755);
  kyv_test::ScopedEnv env;
  env.set("KYV_OP_BIN", op.string());

  auto secrets = kyv_core::secrets::Secrets::open(dir.path() / "state", {}, {}).store;
  secrets->set("acme", kOnePasswordToken, "  acme-token\n");
  secrets->set("bad", kOnePasswordToken, std::string("\xff\xfe", 2));
  with_external_drivers(*secrets, dir.path() / "state");

  EXPECT_EQ(secrets->get("acme", "vault/item/field").value, "value-of-op://vault/item/field");
  EXPECT_EQ(kyv_test::message_of([&] { secrets->get("none", "vault/item/field"); }),
            "org none has no 1Password token: store one as a local secret first");
  EXPECT_EQ(kyv_test::message_of([&] { secrets->get("bad", "vault/item/field"); }),
            "the 1Password token is not text");
  // The store's own entries still come from the store.
  EXPECT_EQ(secrets->get("acme", kOnePasswordToken).value, "  acme-token\n");
  // Only one password-manager driver per store.
  EXPECT_EQ(kyv_test::error_of([&] { with_external_drivers(*secrets, dir.path() / "state"); }).kind(),
            kyv_core::error::Kind::Invalid);
}

TEST(SecretDrivers, ClientSecretsAreReadWhenAskedFor) {
  kyv_test::TempDir dir;
  auto secrets = kyv_core::secrets::Secrets::open(dir.path(), {}, {}).store;
  EXPECT_FALSE(client_secret(secrets, "KYV_GITHUB_CLIENT_SECRET"));
  secrets->set("default", "KYV_GITHUB_CLIENT_SECRET", " first\n");
  secrets->set("acme", "ONLY_IN_ACME", "x");
  EXPECT_FALSE(client_secret(secrets, "ONLY_IN_ACME"));
  auto reader = client_secret(secrets, "KYV_GITHUB_CLIENT_SECRET");
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)(), "first");
  secrets->set("default", "KYV_GITHUB_CLIENT_SECRET", "second");
  EXPECT_EQ((*reader)(), "second");
  secrets->set("default", "KYV_GITHUB_CLIENT_SECRET", std::string("\xff", 1));
  EXPECT_EQ((*reader)(), std::unexpected(std::string("the secret is not UTF-8")));
  secrets->remove("default", "KYV_GITHUB_CLIENT_SECRET");
  EXPECT_FALSE((*reader)().has_value());
}

}  // namespace
