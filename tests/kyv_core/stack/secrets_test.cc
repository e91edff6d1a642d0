// Resolving a document's store-backed secrets from the org's store.
#include "kyv_core/stack/secrets.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/org.h"
#include "kyv_core/secrets.h"
#include "kyv_core/spec/secret.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::stack::secrets {
namespace {

using error::Error;
using spec::secret::SecretDef;
namespace store = kyv_core::secrets;

// Opens a real store in a temporary directory with a freshly generated key. The store is an
// optional because it can be opened only in the constructor body, after the environment holds that
// key.
class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() {
    // The two other variables are removed first, so that a key source set on the machine running
    // the tests cannot take part. All this must happen before KeySources::from_env reads the
    // environment.
    env_.unset("KYV_AGE_KEY_FILE").unset("CREDENTIALS_DIRECTORY").set("KYV_AGE_KEY", key.str());
    s.emplace(store::Secrets::open_or_create(tmp_.path(), store::keys::KeySources::from_env(), {}));
    s->put("acme", "db", "db-value");
    s->put("acme", "api-token", "token-value");
    // Both orgs have a secret called db with different values, so a lookup in the wrong org would
    // show.
    s->put("beta", "db", "beta-value");
  }
  // Without a name, the key in the document is the name looked up in the store.
  static SecretDef external(std::optional<std::string> name = std::nullopt) {
    SecretDef d;
    d.external = true;
    d.name = std::move(name);
    return d;
  }
  // Encrypts to the recipients of acme, so the result can be resolved for that org.
  std::string inline_of(std::string_view value) const {
    return store::age::armor(store::age::encrypt(value, s->secret_recipients("acme")));
  }
  // Returns a marker when nothing is thrown, so a case that wrongly succeeds fails on the
  // comparison and shows up in the output.
  std::string message_of(const std::map<std::string, SecretDef>& defs) const {
    try {
      resolve(*s, org::OrgId::parse("acme"), defs);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), error::Kind::Invalid) << e.message();
      return e.message();
    }
    return "(no error)";
  }

  kyv_test::TempDir tmp_;
  kyv_test::ScopedEnv env_;
  store::age::Identity key = store::age::Identity::generate();
  std::optional<store::Secrets> s;
};

TEST_F(ResolveTest, EverySourceTheStoreProvides) {
  SecretDef age;
  age.age = inline_of("from the document");
  SecretDef driver;
  // The local driver reads the same store as an external secret does, with the name given here.
  driver.driver = "local";
  driver.name = "api-token";
  SecretDef file;
  file.file = "./x";
  SecretDef env;
  env.environment = "X";
  std::map<std::string, SecretDef> defs = {
      {"db", external()}, {"token", external("api-token")}, {"inline", age}, {"drv", driver},
      {"file", file},     {"env", env},
  };
  auto got = resolve(*s, org::OrgId::parse("acme"), defs);
  // Results are filed under the document's key and not the store's name: "token" holds the value
  // stored as api-token. The file and env entries are left out without an error, since the store
  // does not provide them.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"db", "db-value"},
                                                      {"token", "token-value"},
                                                      {"inline", "from the document"},
                                                      {"drv", "token-value"}}));
  EXPECT_EQ(resolve(*s, org::OrgId::parse("beta"), {{"db", external()}}).at("db"), "beta-value");
  EXPECT_TRUE(resolve(*s, org::OrgId::parse("acme"), {}).empty());
}

TEST_F(ResolveTest, Failures) {
  SecretDef none;
  SecretDef bad_name = external("../x");
  SecretDef other_driver;
  other_driver.driver = "vault";
  other_driver.name = "x";
  SecretDef foreign;
  // The identity is generated for this one call and then dropped, so no key in the store can open
  // the text.
  foreign.age = store::age::armor(store::age::encrypt("x", {store::age::Identity::generate().recipient()}));
  SecretDef not_armored;
  // The expected message for this entry describes the accepted formats and repeats nothing of the
  // text, which could be a private key.
  not_armored.age = "AGE-SECRET-KEY-1 pasted by mistake";
  SecretDef missing_driver_entry;
  missing_driver_entry.driver = "local";
  missing_driver_entry.name = "nope";
  struct Case {
    std::map<std::string, SecretDef> defs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"gone", external()}}, "secret \"gone\": secret gone in org acme not found"},
      {{{"k", external("absent")}}, "secret \"k\": secret absent in org acme not found"},
      {{{"k", none}}, "secret \"k\": needs exactly one of file, environment, external, age, or driver (with name)"},
      {{{"k", bad_name}},
       "secret \"k\": secret name \"../x\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
      {{{"k", other_driver}}, "secret \"k\": unknown secrets driver \"vault\" (have: local)"},
      {{{"k", foreign}}, "secret \"k\": inline secret of org acme: age: no identity here opens this file"},
      {{{"k", not_armored}}, "secret \"k\": age: expected ASCII-armored ciphertext (age -a) or base64 of age's binary format"},
      {{{"k", missing_driver_entry}}, "secret \"k\": secret nope in org acme not found"},
      // The first failing key in key order is the one named.
      {{{"a", external()}, {"db", external()}}, "secret \"a\": secret a in org acme not found"},
  };
  for (const auto& c : cases) {
    std::string m = message_of(c.defs);
    EXPECT_EQ(m, c.message);
    // Each value put into the store contains the word "value", so this one search shows whether a
    // message leaks any of them.
    EXPECT_EQ(m.find("value"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace kyv_core::stack::secrets
