// The nine built-in templates.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_apps/templates/catalog.h"

namespace kyv_apps::templates::catalog {
namespace {

// Checks the built-in template catalog from several sides: ids, names and app order against a
// short table, a text rendering of every field that matters against full expected strings, a round
// trip through JSON, and a text that fails to load. The expected rows pair with the loaded
// templates by position, so a template added or moved in the catalog must be added or moved in
// both tables too. The loader writes its complaints to a stdio stream, which the tests point at a
// temporary file and read back afterwards.
std::string read_stream(std::FILE* f) {
  // The stream was just written and stands at its end, so without the rewind nothing would be
  // read. C also requires a repositioning or flush between writing and reading the same stream.
  std::rewind(f);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

TEST(BuiltinTemplates, AllNineLoadInTableOrder) {
  std::FILE* err = std::tmpfile();
  // A template that fails to load is left out with a message rather than thrown, so the empty
  // stream below is what shows that none was refused.
  auto got = load_builtin(builtin_texts(), err);
  EXPECT_EQ(read_stream(err), "");
  // Closing the stream also deletes the temporary file.
  std::fclose(err);
  struct Row {
    std::string id, name;
    std::vector<std::string> apps;
  };
  // Rows follow the order of the catalog, and the apps in a row follow their order inside the
  // template.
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
  // Must stop the test on a mismatch, because the loop indexes got by the size of the table.
  ASSERT_EQ(got.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(got[i].id, table[i].id);
    // The key stored beside each text must equal the id written inside it.
    EXPECT_EQ(builtin_texts()[i].first, table[i].id);
    EXPECT_EQ(got[i].name, table[i].name);
    std::vector<std::string> apps;
    // The names are compared as a list, so order counts: plausible must give db, events,
    // plausible.
    for (const auto& a : got[i].apps) apps.push_back(a.name);
    EXPECT_EQ(apps, table[i].apps) << table[i].id;
    // Conventions every text keeps.
    const Variable& domain = got[i].variables.front();
    EXPECT_EQ(domain.name, "domain");
    EXPECT_EQ(domain.type, VarKind::Domain);
    // With neither a default nor the required flag, a user may leave the domain empty and get a
    // generated one, as its description says.
    EXPECT_FALSE(domain.default_value || domain.required) << table[i].id;
    for (const auto& a : got[i].apps) {
      EXPECT_TRUE(a.image.starts_with("docker:") || a.image.starts_with("ghcr:")) << a.image;
      // A port and a domain go together. In gitea the app on port 3000 has one domain, while db
      // has no port here and so must have none.
      if (a.port) {
        ASSERT_EQ(a.domains.size(), 1u) << a.name;
        // Loading leaves placeholders as they are; the host is still the literal text, not a real
        // hostname.
        EXPECT_EQ(a.domains[0]["host"], "${domain}");
      } else {
        EXPECT_TRUE(a.domains.empty());
      }
      if (a.healthcheck) {
        // The first element picks the form, as in Docker: CMD runs the arguments directly, as
        // ghost's mysqladmin ping does, while CMD-SHELL passes one string to a shell, as the
        // pg_isready checks do.
        const Json& test = (*a.healthcheck)["test"];
        EXPECT_TRUE(test[0] == "CMD" || test[0] == "CMD-SHELL") << a.name;
        // A quoted number in the text would load as a string and fail here.
        EXPECT_TRUE((*a.healthcheck)["retries"].is_number());
      }
    }
    for (const auto& v : got[i].variables) {
      // A default would give every installation the same password.
      if (v.type == VarKind::Password) {
        EXPECT_FALSE(v.default_value) << v.name;
      }
    }
  }
  EXPECT_EQ(builtin().size(), 9u);
}

// One line per field that matters, in a form that reads like the tables of
// the built-in templates.
std::string summary(const Template& t) {
  // The exact spacing and order of everything appended below is part of the expected texts, so a
  // change here means changing all of them.
  std::string out = t.id + " | " + t.name + " | " + t.version + " | " + t.description + "\n";
  out += "tags:";
  for (const auto& x : t.tags) out += " " + x;
  out += "\nlinks:";
  // Links appear by key only and the logo as yes or no, so a changed target or picture does not
  // alter the summary.
  for (const auto& [k, v] : t.links) out += " " + k;
  // A template without a main app prints a dash, and it may still have several apps, as
  // postgres-adminer does.
  out += std::string("\nlogo: ") + (t.logo ? "yes" : "no") + "\nmain: " + t.main.value_or("-") + "\n";
  for (const auto& n : t.notes) out += "note: " + n + "\n";
  for (const auto& v : t.variables) {
    out += "var " + v.name + " " + kind_name(v.type);
    // Optional parts are printed only when set, which keeps a plain variable short: "var
    // db_password password".
    if (!v.label.empty()) out += " label=" + v.label;
    if (!v.description.empty()) out += " description=" + v.description;
    // Tests for presence, not for content, so a default that is set but empty would print "
    // default=" and differ from no default at all.
    if (v.default_value) out += " default=" + *v.default_value;
    // For example, minio's root_user has a default and a lower bound and ends in " default=admin
    // min_length=3".
    if (v.bytes) out += " bytes=" + std::to_string(*v.bytes);
    if (v.length) out += " length=" + std::to_string(*v.length);
    if (v.min_length) out += " min_length=" + std::to_string(*v.min_length);
    if (v.max_length) out += " max_length=" + std::to_string(*v.max_length);
    // Choices keep their order, so signups_allowed must give true before false.
    for (const auto& c : v.choices) out += " choice=" + c;
    out += "\n";
  }
  for (const auto& a : t.apps) {
    out += "app " + a.name + " " + a.image;
    if (a.port) out += " port=" + std::to_string(*a.port);
    // Dependencies are printed as "after", one for each: plausible ends up with " after=db
    // after=events".
    for (const auto& d : a.depends_on) out += " after=" + d;
    for (const auto& v : a.volumes) out += " volume=" + v;
    // Dumped as compact JSON, so the argument boundaries stay visible: the whole shell line of
    // plausible is a single element after "-c".
    if (a.command) out += " command=" + a.command->dump();
    // The dump shows keys beyond the host too, such as the port 9001 that minio's domain carries.
    for (const auto& d : a.domains) out += " domain=" + d.dump();
    out += "\n";
    // Environment lines are indented by two spaces under their app and follow the order of the
    // container. The expected texts list them by name in byte order, whatever order the template
    // was written in.
    for (const auto& [k, v] : a.env) out += "  " + k + "=" + v + "\n";
    // The expected texts have the keys of a health check in alphabetical order: interval, retries,
    // start_period, test.
    if (a.healthcheck) out += "  health " + a.healthcheck->dump() + "\n";
  }
  return out;
}

TEST(BuiltinTemplates, EveryFieldAsListed) {
  // Shared by the six templates that use the standard wording. vaultwarden, minio and
  // postgres-adminer describe their domain differently and spell the line out.
  const std::string domain = "var domain domain label=Domain description=The public hostname; empty for a generated one.\n";
  // One string for each template, in catalog order. Adjacent literals are joined before + applies,
  // so only a comma separates entries; a missing one would merge two templates and show up in the
  // size check. Placeholders such as ${host:db} and <name> are expected literally.
  const std::vector<std::string> expected = {
      "plausible | Plausible Analytics | 3 | Privacy-friendly web analytics (Community Edition), with Postgres and ClickHouse.\n"
      "tags: analytics\nlinks: source website\nlogo: yes\nmain: plausible\nnote: The first visit registers the admin account.\n" +
          domain +
          "var db_password password\nvar secret_key_base base64 bytes=64\nvar totp_vault_key base64 bytes=32\n"
          "app db docker:postgres:16-alpine volume=data:/var/lib/postgresql/data\n  POSTGRES_PASSWORD=${db_password}\n"
          "  health {\"interval\":\"5s\",\"retries\":10,\"test\":[\"CMD-SHELL\",\"pg_isready -U postgres\"]}\n"
          "app events docker:clickhouse/clickhouse-server:24.12-alpine volume=data:/var/lib/clickhouse "
          "volume=logs:/var/log/clickhouse-server\n  CLICKHOUSE_SKIP_USER_SETUP=1\n"
          "  health {\"interval\":\"10s\",\"retries\":10,\"start_period\":\"10s\",\"test\":[\"CMD-SHELL\",\"wget "
          "--no-verbose --tries=1 -O - http://127.0.0.1:8123/ping || exit 1\"]}\n"
          "app plausible ghcr:plausible/community-edition:v3.0.1 port=8000 after=db after=events "
          "volume=data:/var/lib/plausible command=[\"sh\",\"-c\",\"/entrypoint.sh db createdb && /entrypoint.sh db migrate "
          "&& /entrypoint.sh run\"] domain={\"host\":\"${domain}\"}\n"
          "  BASE_URL=https://${domain}\n  CLICKHOUSE_DATABASE_URL=http://${host:events}:8123/plausible_events_db\n"
          "  DATABASE_URL=postgres://postgres:${db_password}@${host:db}:5432/plausible_db\n  HTTP_PORT=8000\n"
          "  SECRET_KEY_BASE=${secret_key_base}\n  TMPDIR=/var/lib/plausible/tmp\n  TOTP_VAULT_KEY=${totp_vault_key}\n",
      "gitea | Gitea | 1 | A self-hosted Git service (repositories, pull requests, issues, packages, actions), with Postgres.\n"
      "tags: git devtools\nlinks: docs source website\nlogo: yes\nmain: gitea\n"
      "note: The first visit shows the install page with the database filled in; create the admin account there.\n"
      "note: SSH is off (the ingress carries HTTP only); clone over HTTPS.\n" +
          domain +
          "var db_password password\n"
          "app db docker:postgres:16-alpine volume=data:/var/lib/postgresql/data\n  POSTGRES_DB=gitea\n"
          "  POSTGRES_PASSWORD=${db_password}\n  POSTGRES_USER=gitea\n"
          "  health {\"interval\":\"5s\",\"retries\":10,\"test\":[\"CMD-SHELL\",\"pg_isready -U gitea -d gitea\"]}\n"
          "app gitea docker:gitea/gitea:1 port=3000 after=db volume=data:/data domain={\"host\":\"${domain}\"}\n"
          "  GITEA__database__DB_TYPE=postgres\n  GITEA__database__HOST=${host:db}:5432\n  GITEA__database__NAME=gitea\n"
          "  GITEA__database__PASSWD=${db_password}\n  GITEA__database__USER=gitea\n  GITEA__server__DISABLE_SSH=true\n"
          "  GITEA__server__DOMAIN=${domain}\n  GITEA__server__ROOT_URL=https://${domain}/\n  USER_GID=1000\n  USER_UID=1000\n",
      "n8n | n8n | 1 | Workflow automation with a visual editor, hundreds of integrations, and code when you need it.\n"
      "tags: automation workflows\nlinks: docs source website\nlogo: yes\nmain: -\n"
      "note: The first visit sets up the owner account.\n" +
          domain +
          "var timezone string label=Time zone description=For schedule triggers (an IANA name). default=UTC\n"
          "var encryption_key base64 description=Encrypts stored credentials; losing it loses them. bytes=32\n"
          "app n8n docker:n8nio/n8n:stable port=5678 volume=data:/home/node/.n8n domain={\"host\":\"${domain}\"}\n"
          "  GENERIC_TIMEZONE=${timezone}\n  N8N_ENCRYPTION_KEY=${encryption_key}\n  N8N_HOST=${domain}\n  N8N_PORT=5678\n"
          "  N8N_PROTOCOL=https\n  N8N_RUNNERS_ENABLED=true\n  TZ=${timezone}\n  WEBHOOK_URL=https://${domain}/\n",
      "ghost | Ghost | 5 | A publishing platform for blogs and newsletters, with MySQL.\n"
      "tags: cms blog\nlinks: docs source website\nlogo: yes\nmain: ghost\nnote: Set up the owner account at /ghost.\n"
      "note: Ghost sends no email until mail__* settings are added to the app's environment.\n" +
          domain +
          "var db_password password\nvar db_root_password password\n"
          "app db docker:mysql:8.0 volume=data:/var/lib/mysql\n  MYSQL_DATABASE=ghost\n  MYSQL_PASSWORD=${db_password}\n"
          "  MYSQL_ROOT_PASSWORD=${db_root_password}\n  MYSQL_USER=ghost\n"
          "  health {\"interval\":\"5s\",\"retries\":20,\"start_period\":\"30s\",\"test\":[\"CMD\",\"mysqladmin\",\"ping\","
          "\"-h\",\"127.0.0.1\"]}\n"
          "app ghost docker:ghost:5-alpine port=2368 after=db volume=content:/var/lib/ghost/content "
          "domain={\"host\":\"${domain}\"}\n"
          "  database__client=mysql\n  database__connection__database=ghost\n  database__connection__host=${host:db}\n"
          "  database__connection__password=${db_password}\n  database__connection__user=ghost\n  url=https://${domain}\n",
      "umami | Umami | 2 | Simple, privacy-focused web analytics, with a Postgres database.\n"
      "tags: analytics\nlinks: source website\nlogo: yes\nmain: umami\nnote: Sign in as the user admin with the password that "
      "the Umami image sets by default, and change that password at once.\n" +
          domain +
          "var db_password password\nvar app_secret hex bytes=32\n"
          "app db docker:postgres:16-alpine volume=data:/var/lib/postgresql/data\n  POSTGRES_DB=umami\n"
          "  POSTGRES_PASSWORD=${db_password}\n  POSTGRES_USER=umami\n"
          "  health {\"interval\":\"5s\",\"retries\":10,\"test\":[\"CMD-SHELL\",\"pg_isready -U umami -d umami\"]}\n"
          "app umami ghcr:umami-software/umami:postgresql-latest port=3000 after=db domain={\"host\":\"${domain}\"}\n"
          "  APP_SECRET=${app_secret}\n  DATABASE_URL=postgresql://umami:${db_password}@${host:db}:5432/umami\n",
      "vaultwarden | Vaultwarden | 1 | A lightweight server compatible with the Bitwarden password manager clients.\n"
      "tags: security passwords\nlinks: docs source\nlogo: yes\nmain: -\n"
      "note: The admin page is /admin; its token is the org secret tpl.<name>.admin_token.\n"
      "note: Turn sign-ups off (the app's SIGNUPS_ALLOWED) once your accounts exist.\n"
      "var domain domain label=Domain description=The public hostname (Bitwarden clients need HTTPS); empty for a generated one.\n"
      "var signups_allowed string label=Allow sign-ups description=Whether anyone who reaches the server may create an account. "
      "default=true choice=true choice=false\nvar admin_token password description=The token for /admin. length=48\n"
      "app server docker:vaultwarden/server:latest port=80 volume=data:/data domain={\"host\":\"${domain}\"}\n"
      "  ADMIN_TOKEN=${admin_token}\n  DOMAIN=https://${domain}\n  SIGNUPS_ALLOWED=${signups_allowed}\n",
      "minio | MinIO | 1 | S3-compatible object storage, with its web console on the domain and the S3 API inside the org.\n"
      "tags: storage s3\nlinks: source website\nlogo: yes\nmain: -\n"
      "note: The S3 API listens on port 9000, reachable inside the org at <name>.<project>-<env>:9000; add a domain with port "
      "9000 to the app to publish it.\nnote: The root password is the org secret tpl.<name>.root_password.\n"
      "var domain domain label=Console domain description=The web console's hostname; empty for a generated one.\n"
      "var root_user string label=Root user default=admin min_length=3\nvar root_password password length=32\n"
      "app minio docker:minio/minio:latest port=9001 volume=data:/data command=[\"minio\",\"server\",\"/data\","
      "\"--console-address\",\":9001\"] domain={\"host\":\"${domain}\",\"port\":9001}\n"
      "  MINIO_BROWSER_REDIRECT_URL=https://${domain}\n  MINIO_ROOT_PASSWORD=${root_password}\n  MINIO_ROOT_USER=${root_user}\n",
      "postgres-adminer | Postgres with Adminer | 17 | A PostgreSQL database and Adminer, a web UI to browse and query it.\n"
      "tags: database postgres\nlinks: docs website\nlogo: yes\nmain: -\n"
      "note: Apps in the org reach the database at <name>-db.<project>-<env>:5432 as user postgres; the password is the org "
      "secret tpl.<name>.password.\nnote: Adminer asks for those credentials on its login page.\n"
      "var domain domain label=Adminer domain description=The public hostname for Adminer; empty for a generated one.\n"
      "var database string label=Database default=app max_length=63\n"
      "var password password description=The postgres user's password.\n"
      "app db docker:postgres:17-alpine volume=data:/var/lib/postgresql/data\n  POSTGRES_DB=${database}\n"
      "  POSTGRES_PASSWORD=${password}\n"
      "  health {\"interval\":\"5s\",\"retries\":10,\"test\":[\"CMD-SHELL\",\"pg_isready -U postgres\"]}\n"
      "app adminer docker:adminer:latest port=8080 after=db domain={\"host\":\"${domain}\"}\n"
      "  ADMINER_DEFAULT_SERVER=${host:db}\n",
      "whoami | whoami | 1.10 | A tiny HTTP server that echoes the request back, for checking domains and routing.\n"
      "tags: utility testing\nlinks: source\nlogo: no\nmain: -\n" +
          domain +
          "var name string label=Name description=Shown in every answer (WHOAMI_NAME). default=kyv\n"
          "app web docker:traefik/whoami:v1.10 port=80 domain={\"host\":\"${domain}\"}\n  WHOAMI_NAME=${name}\n",
  };
  auto got = builtin();
  // Stops before the loop would read past the end of expected.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(summary(got[i]), expected[i]);
}

TEST(BuiltinTemplates, RoundTripThroughTheirJson) {
  for (const auto& t : builtin()) {
    // Keeps the keys in the order they were written, so the texts can be compared exactly below.
    OrderedJson written = to_json(t);
    // Goes through the dumped text rather than the JSON object, so whatever the text form cannot
    // hold would be lost here and noticed.
    Template back = Template::from_json_value(Json::parse(written.dump()));
    EXPECT_EQ(back, t) << t.id;
    // The second writing must match the first to the byte, which also pins the key order and which
    // optional fields are written.
    EXPECT_EQ(to_json(back).dump(), written.dump()) << t.id;
  }
}

TEST(BuiltinTemplates, ABrokenTextIsLeftOutAndNamed) {
  auto texts = builtin_texts();
  // Index 1 is gitea in catalog order. The new text has an id and a name and lists its apps, but
  // the list is empty, so it fails on the rule that a template needs at least one app and not on
  // its syntax.
  texts[1].second = "id: gitea\nname: Gitea\napps: []\n";
  std::FILE* err = std::tmpfile();
  auto got = load_builtin(texts, err);
  // The whole stream is compared, so the other eight texts must load without a word.
  EXPECT_EQ(read_stream(err), "kyv: built-in template gitea: template gitea: a template needs at least one app\n");
  std::fclose(err);
  ASSERT_EQ(got.size(), 8u);
  // The templates after the dropped one move up by a place: n8n goes from index 2 to 1, with no
  // gap left behind.
  EXPECT_EQ(got[1].id, "n8n");
}

}  // namespace
}  // namespace kyv_apps::templates::catalog
