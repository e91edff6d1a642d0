// The nine built-in templates.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_apps/templates/catalog.h"

namespace kyv_apps::templates::catalog {
namespace {

std::string read_stream(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

TEST(BuiltinTemplates, AllNineLoadInTableOrder) {
  std::FILE* err = std::tmpfile();
  auto got = load_builtin(builtin_texts(), err);
  EXPECT_EQ(read_stream(err), "");
  std::fclose(err);
  struct Row {
    std::string id, name;
    std::vector<std::string> apps;
  };
  const std::vector<Row> table = {
      {"plausible", "Plausible Analytics", {"db", "events", "plausible"}},
      {"gitea", "Gitea", {"db", "gitea"}},
      {"n8n", "n8n", {"n8n"}},
      {"ghost", "Ghost", {"db", "ghost"}},
      {"umami", "Umami", {"db", "umami"}},
      {"vaultwarden", "Vaultwarden", {"server"}},
      {"minio", "MinIO", {"minio"}},
      {"postgres-adminer", "Postgres with Adminer", {"db", "adminer"}},
      {"whoami", "whoami", {"web"}},
  };
  ASSERT_EQ(got.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(got[i].id, table[i].id);
    EXPECT_EQ(builtin_texts()[i].first, table[i].id);
    EXPECT_EQ(got[i].name, table[i].name);
    std::vector<std::string> apps;
    for (const auto& a : got[i].apps) apps.push_back(a.name);
    EXPECT_EQ(apps, table[i].apps) << table[i].id;
    // Conventions every text keeps.
    const Variable& domain = got[i].variables.front();
    EXPECT_EQ(domain.name, "domain");
    EXPECT_EQ(domain.type, VarKind::Domain);
    EXPECT_FALSE(domain.default_value || domain.required) << table[i].id;
    for (const auto& a : got[i].apps) {
      EXPECT_TRUE(a.image.starts_with("docker:") || a.image.starts_with("ghcr:")) << a.image;
      if (a.port) {
        ASSERT_EQ(a.domains.size(), 1u) << a.name;
        EXPECT_EQ(a.domains[0]["host"], "${domain}");
      } else {
        EXPECT_TRUE(a.domains.empty());
      }
      if (a.healthcheck) {
        const Json& test = (*a.healthcheck)["test"];
        EXPECT_TRUE(test[0] == "CMD" || test[0] == "CMD-SHELL") << a.name;
        EXPECT_TRUE((*a.healthcheck)["retries"].is_number());
      }
    }
    for (const auto& v : got[i].variables) {
      if (v.type == VarKind::Password) {
        EXPECT_FALSE(v.default_value) << v.name;
      }
    }
  }
  EXPECT_EQ(builtin().size(), 9u);
}

TEST(BuiltinTemplates, RoundTripThroughTheirJson) {
  for (const auto& t : builtin()) {
    OrderedJson written = to_json(t);
    Template back = Template::from_json_value(Json::parse(written.dump()));
    EXPECT_EQ(back, t) << t.id;
    EXPECT_EQ(to_json(back).dump(), written.dump()) << t.id;
  }
}

TEST(BuiltinTemplates, ABrokenTextIsLeftOutAndNamed) {
  auto texts = builtin_texts();
  texts[1].second = "id: gitea\nname: Gitea\napps: []\n";
  std::FILE* err = std::tmpfile();
  auto got = load_builtin(texts, err);
  EXPECT_EQ(read_stream(err), "kyv: built-in template gitea: template gitea: a template needs at least one app\n");
  std::fclose(err);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[1].id, "n8n");
}

}  // namespace
}  // namespace kyv_apps::templates::catalog
