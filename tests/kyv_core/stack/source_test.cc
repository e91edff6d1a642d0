// The compose source of a stack: referenced variables, secret variables
// delivered as secrets, and the stack's own domains.
#include "kyv_core/stack/source.h"

#include <gtest/gtest.h>

#include "kyv_core/record.h"
#include "support/errors.h"

namespace kyv_core::stack::source {
namespace {

using kyv_test::message_of;
namespace yaml = record::yaml;

// Two variables stand for one secret, so the tests can check that they share a single top-level
// entry.
const std::map<std::string, std::string> kSecretVars = {{"DB_PASSWORD", "db-pass"}, {"DB_PASS2", "db-pass"}};

// Parses, delivers and prints again. The lookup for ordinary variables knows USER and nothing
// else, so other names count as unset.
std::string deliver(const std::string& text, bool* changed = nullptr,
                    const std::map<std::string, std::string>& vars = kSecretVars) {
  Node doc = yaml::parse(text);
  bool c = deliver_secret_vars(doc, vars, [](std::string_view v) -> std::optional<std::string> {
    if (v == "USER") return "ann";
    return std::nullopt;
  });
  if (changed) *changed = c;
  return yaml::print(doc);
}

TEST(StackSource, ReferencedVariables) {
  // A services entry that is not a mapping is tolerated: the reference outside it is still found,
  // and it yields no environment blocks.
  EXPECT_EQ(referenced_vars(yaml::parse("x: ${A}\nservices: [1]\n")), std::set<std::string>{"A"});
  EXPECT_TRUE(env_blocks(yaml::parse("services: [a]\n")).empty());
  Node doc = yaml::parse(
      "services:\n  web:\n    image: ${IMG}\n    environment: [A=1, B]\n    exec: {env: {C: $D}}\n"
      "  api:\n    environment: {B: null}\n");
  // The three blocks are web's environment, web's exec env and api's environment.
  EXPECT_EQ(env_blocks(doc).size(), 3u);
  // A bare B in a list and a null B in a mapping both refer to the variable B. A=1 refers to
  // nothing, and in C: $D the reference is D and not C.
  EXPECT_EQ(referenced_vars(doc), (std::set<std::string>{"B", "D", "IMG"}));
}

TEST(StackSource, SecretVariablesBecomeSecrets) {
  bool changed = false;
  std::string out = deliver(
      "services:\n  web:\n    environment:\n      PASSWORD: ${DB_PASSWORD}\n      AGAIN: $DB_PASS2\n", &changed);
  EXPECT_TRUE(changed);
  Node doc = yaml::parse(out);
  const Node* env = doc.find("services")->find("web")->find("environment");
  EXPECT_EQ(env->find("PASSWORD")->find("secret")->text, "env.db-pass");
  EXPECT_EQ(env->find("AGAIN")->find("secret")->text, "env.db-pass");
  const Node* secrets = doc.find("secrets");
  // Both uses of db-pass lead to one entry, which is external and carries the store's name, so the
  // value itself never appears in the document.
  ASSERT_EQ(secrets->entries.size(), 1u);
  EXPECT_EQ(secrets->find("env.db-pass")->find("name")->text, "db-pass");
  EXPECT_TRUE(secrets->find("env.db-pass")->find("external")->boolean);

  out = deliver("services:\n  web:\n    environment: [PASSWORD=$DB_PASSWORD, DB_PASSWORD, USER, HOME, X=1]\n");
  Node listed = yaml::parse(out);
  env = listed.find("services")->find("web")->find("environment");
  // A list item can hold only text, so a list that receives a secret is rewritten as a mapping.
  // All its other items have to be carried over.
  ASSERT_TRUE(env->is_map()) << out;
  EXPECT_EQ(env->find("PASSWORD")->find("secret")->text, "env.db-pass");
  EXPECT_EQ(env->find("DB_PASSWORD")->find("secret")->text, "env.db-pass");
  EXPECT_EQ(env->find("USER")->text, "ann");
  // A bare name with no value anywhere is dropped in the rewrite; writing it with an empty value
  // would set it in the service.
  EXPECT_EQ(env->find("HOME"), nullptr);
  EXPECT_EQ(env->find("X")->text, "1");

  // Not whole-value references, and unused secret variables: nothing changes.
  for (const char* text : {"services:\n  web:\n    environment: {A: $1DB}\n",
                           "services:\n  web:\n    environment: {A: '${DB_PASSWORD'}\n", "services: {}\n"}) {
    // Compared with a parse and print of the same text, because printing may lay the document out
    // differently from the source.
    std::string before = yaml::print(yaml::parse(text));
    EXPECT_EQ(deliver(text, &changed), before) << text;
    EXPECT_FALSE(changed) << text;
  }
}

TEST(StackSource, SecretVariableRefusals) {
  const std::string embedded =
      "variable DB_PASSWORD is the secret ${{secret.db-pass}}: a secret is only delivered as the whole value of a "
      "service's environment variable (KEY: ${DB_PASSWORD}), never written into the file";
  struct Case {
    const char* text;
    std::string message;
  };
  // The first two rows break the whole-value rule in different ways: one puts the secret inside a
  // longer string, the other uses it as a whole value outside an environment. The last two concern
  // the top-level entry, where the generated name is already taken or the section is a list and
  // cannot hold it.
  const std::vector<Case> cases = {
      {"services:\n  web:\n    environment: {URL: 'pg://u:${DB_PASSWORD}@db'}\n", embedded},
      {"services:\n  web:\n    image: $DB_PASSWORD\n", embedded},
      {"secrets:\n  env.db-pass: {file: x}\nservices:\n  web:\n    environment: {P: $DB_PASSWORD}\n",
       "top-level secret env.db-pass is the stack environment's; name yours otherwise"},
      {"secrets: [a]\nservices:\n  web:\n    environment: {P: $DB_PASSWORD}\n",
       "top-level secrets: expected a mapping"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { deliver(c.text); }), c.message) << c.text;
}

spec::DomainSpec domain(std::string host, std::optional<std::string> path = std::nullopt) {
  spec::DomainSpec d;
  d.host = std::move(host);
  d.path = std::move(path);
  return d;
}

// Indexing creates the service even for an empty list, so a case can have a service without
// domains.
spec::ComposeFile file_with(const std::map<std::string, std::vector<spec::DomainSpec>>& domains) {
  spec::ComposeFile f;
  for (const auto& [s, list] : domains) f.services[s].domains = list;
  return f;
}

TEST(StackSource, MergeDomains) {
  struct Case {
    Domains file;
    Domains stack;
    std::string message;
  };
  // Hosts are compared trimmed and in lower case, so " Example.COM " equals example.com. The word
  // auto may be used once per service, but twice in one service is refused. A path counts as part
  // of the domain, and the same pair is refused across services. Domains for a service the file
  // lacks are passed over.
  const std::vector<Case> cases = {
      {{{"web", {domain("example.com")}}, {"api", {}}},
       {{"api", {domain(" Example.COM ")}}},
       "domain example.com is in the compose file (service web) and in the stack's domains (service api); keep one"},
      {{{"web", {}}}, {{"web", {domain("auto"), domain("AUTO")}}}, "domain auto is given twice in the stack's domains"},
      {{{"web", {}}, {"api", {}}}, {{"web", {domain("auto")}}, {"api", {domain("auto")}}}, ""},
      {{{"web", {}}, {"api", {}}},
       {{"web", {domain("a.example.com", "/api")}}, {"api", {domain("a.example.com", "/api")}}},
       "domain a.example.com/api is given twice in the stack's domains"},
      {{{"web", {}}}, {{"gone", {domain("example.com")}}}, ""},
  };
  for (const auto& c : cases) {
    auto f = file_with(c.file);
    EXPECT_EQ(message_of([&] { merge_domains(f, c.stack); }), c.message.empty() ? "(no error)" : c.message);
  }
  auto f = file_with({{"web", {domain("x"), domain("y")}}});
  merge_domains(f, {{"web", {domain("z")}}});
  EXPECT_EQ(f.services.at("web").domains.size(), 3u);
  auto own = file_domains(f, {{"web", {domain("z")}}});
  // Takes the stack's domains out again: of x, y and z, the file keeps x and y.
  EXPECT_EQ(own.at("web"), (std::vector<spec::DomainSpec>{domain("x"), domain("y")}));
  // A domain present on both sides counts as the stack's, so y disappears although the file lists
  // it too.
  EXPECT_EQ(file_domains(file_with({{"web", {domain("x"), domain("y")}}}), {{"web", {domain("y")}}}).at("web"),
            std::vector<spec::DomainSpec>{domain("x")});
}

}  // namespace
}  // namespace kyv_core::stack::source
