#include "kyv_apps/templates/catalog.h"

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace kyv_apps::templates::catalog {

namespace {

constexpr std::string_view kPlausible = R"(id: plausible
name: Plausible Analytics
description: "Privacy-friendly web analytics (Community Edition), with Postgres and ClickHouse."
version: "3"
logo: https://raw.githubusercontent.com/plausible/docs/v3.0.0/static/img/plausible-logo.png
tags: [analytics]
links:
  website: https://plausible.io
  source: https://github.com/plausible/community-edition
variables:
  - name: domain
    type: domain
    label: Domain
    description: "The public hostname; empty for a generated one."
  - name: db_password
    type: password
  - name: secret_key_base
    type: base64
    bytes: 64
  - name: totp_vault_key
    type: base64
    bytes: 32
apps:
  - name: db
    image: docker:postgres:16-alpine
    env:
      POSTGRES_PASSWORD: "${db_password}"
    volumes: ["data:/var/lib/postgresql/data"]
    healthcheck:
      test: [CMD-SHELL, pg_isready -U postgres]
      interval: 5s
      retries: 10
  - name: events
    image: docker:clickhouse/clickhouse-server:24.12-alpine
    env:
      CLICKHOUSE_SKIP_USER_SETUP: "1"
    volumes: ["data:/var/lib/clickhouse", "logs:/var/log/clickhouse-server"]
    healthcheck:
      test: [CMD-SHELL, "wget --no-verbose --tries=1 -O - http://127.0.0.1:8123/ping || exit 1"]
      interval: 10s
      retries: 10
      start_period: 10s
  - name: plausible
    image: ghcr:plausible/community-edition:v3.0.1
    port: 8000
    depends_on: [db, events]
    volumes: ["data:/var/lib/plausible"]
    command: [sh, -c, "/entrypoint.sh db createdb && /entrypoint.sh db migrate && /entrypoint.sh run"]
    domains:
      - host: "${domain}"
    env:
      TMPDIR: /var/lib/plausible/tmp
      BASE_URL: "https://${domain}"
      SECRET_KEY_BASE: "${secret_key_base}"
      TOTP_VAULT_KEY: "${totp_vault_key}"
      DATABASE_URL: "postgres://postgres:${db_password}@${host:db}:5432/plausible_db"
      CLICKHOUSE_DATABASE_URL: "http://${host:events}:8123/plausible_events_db"
      HTTP_PORT: "8000"
main: plausible
notes:
  - The first visit registers the admin account.
)";

constexpr std::string_view kGitea = R"(id: gitea
name: Gitea
description: "A self-hosted Git service (repositories, pull requests, issues, packages, actions), with Postgres."
version: "1"
logo: https://raw.githubusercontent.com/go-gitea/gitea/v1.22.0/assets/logo.svg
tags: [git, devtools]
links:
  website: https://about.gitea.com
  source: https://github.com/go-gitea/gitea
  docs: https://docs.gitea.com/installation/install-with-docker
variables:
  - name: domain
    type: domain
    label: Domain
    description: "The public hostname; empty for a generated one."
  - name: db_password
    type: password
apps:
  - name: db
    image: docker:postgres:16-alpine
    env:
      POSTGRES_DB: gitea
      POSTGRES_USER: gitea
      POSTGRES_PASSWORD: "${db_password}"
    volumes: ["data:/var/lib/postgresql/data"]
    healthcheck:
      test: [CMD-SHELL, pg_isready -U gitea -d gitea]
      interval: 5s
      retries: 10
  - name: gitea
    image: docker:gitea/gitea:1
    port: 3000
    depends_on: [db]
    volumes: ["data:/data"]
    domains:
      - host: "${domain}"
    env:
      USER_UID: "1000"
      USER_GID: "1000"
      GITEA__database__DB_TYPE: postgres
      GITEA__database__HOST: "${host:db}:5432"
      GITEA__database__NAME: gitea
      GITEA__database__USER: gitea
      GITEA__database__PASSWD: "${db_password}"
      GITEA__server__DOMAIN: "${domain}"
      GITEA__server__ROOT_URL: "https://${domain}/"
      GITEA__server__DISABLE_SSH: "true"
main: gitea
notes:
  - The first visit shows the install page with the database filled in; create the admin account there.
  - SSH is off (the ingress carries HTTP only); clone over HTTPS.
)";

constexpr std::string_view kN8n = R"(id: n8n
name: n8n
description: "Workflow automation with a visual editor, hundreds of integrations, and code when you need it."
version: "1"
logo: https://raw.githubusercontent.com/n8n-io/n8n/n8n@1.70.0/assets/n8n-logo.svg
tags: [automation, workflows]
links:
  website: https://n8n.io
  source: https://github.com/n8n-io/n8n
  docs: https://docs.n8n.io/hosting/
variables:
  - name: domain
    type: domain
    label: Domain
    description: "The public hostname; empty for a generated one."
  - name: timezone
    label: Time zone
    description: "For schedule triggers (an IANA name)."
    default: UTC
  - name: encryption_key
    type: base64
    description: "Encrypts stored credentials; losing it loses them."
    bytes: 32
apps:
  - name: n8n
    image: docker:n8nio/n8n:stable
    port: 5678
    volumes: ["data:/home/node/.n8n"]
    domains:
      - host: "${domain}"
    env:
      N8N_HOST: "${domain}"
      N8N_PORT: "5678"
      N8N_PROTOCOL: https
      WEBHOOK_URL: "https://${domain}/"
      N8N_ENCRYPTION_KEY: "${encryption_key}"
      GENERIC_TIMEZONE: "${timezone}"
      TZ: "${timezone}"
      N8N_RUNNERS_ENABLED: "true"
notes:
  - The first visit sets up the owner account.
)";

constexpr std::string_view kGhost = R"(id: ghost
name: Ghost
description: "A publishing platform for blogs and newsletters, with MySQL."
version: "5"
logo: https://raw.githubusercontent.com/TryGhost/Ghost/v5.100.0/ghost/admin/public/assets/icons/icon.png
tags: [cms, blog]
links:
  website: https://ghost.org
  source: https://github.com/TryGhost/Ghost
  docs: https://ghost.org/docs/install/docker/
variables:
  - name: domain
    type: domain
    label: Domain
    description: "The public hostname; empty for a generated one."
  - name: db_password
    type: password
  - name: db_root_password
    type: password
apps:
  - name: db
    image: docker:mysql:8.0
    env:
      MYSQL_ROOT_PASSWORD: "${db_root_password}"
      MYSQL_DATABASE: ghost
      MYSQL_USER: ghost
      MYSQL_PASSWORD: "${db_password}"
    volumes: ["data:/var/lib/mysql"]
    healthcheck:
      test: [CMD, mysqladmin, ping, -h, 127.0.0.1]
      interval: 5s
      retries: 20
      start_period: 30s
  - name: ghost
    image: docker:ghost:5-alpine
    port: 2368
    depends_on: [db]
    volumes: ["content:/var/lib/ghost/content"]
    domains:
      - host: "${domain}"
    env:
      url: "https://${domain}"
      database__client: mysql
      database__connection__host: "${host:db}"
      database__connection__user: ghost
      database__connection__password: "${db_password}"
      database__connection__database: ghost
main: ghost
notes:
  - Set up the owner account at /ghost.
  - "Ghost sends no email until mail__* settings are added to the app's environment."
)";

constexpr std::string_view kUmami = R"(id: umami
name: Umami
description: "Simple, privacy-focused web analytics, with a Postgres database."
version: "2"
logo: https://raw.githubusercontent.com/umami-software/umami/v2.15.0/public/images/umami-logo.svg
tags: [analytics]
links:
  website: https://umami.is
  source: https://github.com/umami-software/umami
variables:
  - name: domain
    type: domain
    label: Domain
    description: "The public hostname; empty for a generated one."
  - name: db_password
    type: password
  - name: app_secret
    type: hex
    bytes: 32
apps:
  - name: db
    image: docker:postgres:16-alpine
    env:
      POSTGRES_DB: umami
      POSTGRES_USER: umami
      POSTGRES_PASSWORD: "${db_password}"
    volumes: ["data:/var/lib/postgresql/data"]
    healthcheck:
      test: [CMD-SHELL, pg_isready -U umami -d umami]
      interval: 5s
      retries: 10
  - name: umami
    image: ghcr:umami-software/umami:postgresql-latest
    port: 3000
    depends_on: [db]
    domains:
      - host: "${domain}"
    env:
      DATABASE_URL: "postgresql://umami:${db_password}@${host:db}:5432/umami"
      APP_SECRET: "${app_secret}"
main: umami
notes:
  - Sign in as the user admin with the password that the Umami image sets by default, and change that password at once.
)";

constexpr std::string_view kVaultwarden = R"(id: vaultwarden
name: Vaultwarden
description: "A lightweight server compatible with the Bitwarden password manager clients."
version: "1"
logo: https://raw.githubusercontent.com/dani-garcia/vaultwarden/1.32.0/resources/vaultwarden-icon.svg
tags: [security, passwords]
links:
  source: https://github.com/dani-garcia/vaultwarden
  docs: https://github.com/dani-garcia/vaultwarden/wiki
variables:
  - name: domain
    type: domain
    label: Domain
    description: "The public hostname (Bitwarden clients need HTTPS); empty for a generated one."
  - name: signups_allowed
    label: Allow sign-ups
    description: "Whether anyone who reaches the server may create an account."
    default: "true"
    choices: ["true", "false"]
  - name: admin_token
    type: password
    description: "The token for /admin."
    length: 48
apps:
  - name: server
    image: docker:vaultwarden/server:latest
    port: 80
    volumes: ["data:/data"]
    domains:
      - host: "${domain}"
    env:
      DOMAIN: "https://${domain}"
      SIGNUPS_ALLOWED: "${signups_allowed}"
      ADMIN_TOKEN: "${admin_token}"
notes:
  - "The admin page is /admin; its token is the org secret tpl.<name>.admin_token."
  - "Turn sign-ups off (the app's SIGNUPS_ALLOWED) once your accounts exist."
)";

constexpr std::string_view kMinio = R"(id: minio
name: MinIO
description: "S3-compatible object storage, with its web console on the domain and the S3 API inside the org."
version: "1"
logo: https://raw.githubusercontent.com/minio/docs/2024-10-01/source/_static/minio-logo.png
tags: [storage, s3]
links:
  website: https://min.io
  source: https://github.com/minio/minio
variables:
  - name: domain
    type: domain
    label: Console domain
    description: "The web console's hostname; empty for a generated one."
  - name: root_user
    label: Root user
    default: admin
    min_length: 3
  - name: root_password
    type: password
    length: 32
apps:
  - name: minio
    image: docker:minio/minio:latest
    port: 9001
    volumes: ["data:/data"]
    command: [minio, server, /data, --console-address, ":9001"]
    domains:
      - host: "${domain}"
        port: 9001
    env:
      MINIO_ROOT_USER: "${root_user}"
      MINIO_ROOT_PASSWORD: "${root_password}"
      MINIO_BROWSER_REDIRECT_URL: "https://${domain}"
notes:
  - "The S3 API listens on port 9000, reachable inside the org at <name>.<project>-<env>:9000; add a domain with port 9000 to the app to publish it."
  - "The root password is the org secret tpl.<name>.root_password."
)";

constexpr std::string_view kPostgresAdminer = R"(id: postgres-adminer
name: Postgres with Adminer
description: "A PostgreSQL database and Adminer, a web UI to browse and query it."
version: "17"
logo: https://wiki.postgresql.org/images/a/a4/PostgreSQL_logo.3colors.svg
tags: [database, postgres]
links:
  website: https://www.postgresql.org
  docs: https://www.adminer.org
variables:
  - name: domain
    type: domain
    label: Adminer domain
    description: "The public hostname for Adminer; empty for a generated one."
  - name: database
    label: Database
    default: app
    max_length: 63
  - name: password
    type: password
    description: "The postgres user's password."
apps:
  - name: db
    image: docker:postgres:17-alpine
    env:
      POSTGRES_DB: "${database}"
      POSTGRES_PASSWORD: "${password}"
    volumes: ["data:/var/lib/postgresql/data"]
    healthcheck:
      test: [CMD-SHELL, pg_isready -U postgres]
      interval: 5s
      retries: 10
  - name: adminer
    image: docker:adminer:latest
    port: 8080
    depends_on: [db]
    domains:
      - host: "${domain}"
    env:
      ADMINER_DEFAULT_SERVER: "${host:db}"
notes:
  - "Apps in the org reach the database at <name>-db.<project>-<env>:5432 as user postgres; the password is the org secret tpl.<name>.password."
  - Adminer asks for those credentials on its login page.
)";

constexpr std::string_view kWhoami = R"(id: whoami
name: whoami
description: "A tiny HTTP server that echoes the request back, for checking domains and routing."
version: "1.10"
tags: [utility, testing]
links:
  source: https://github.com/traefik/whoami
variables:
  - name: domain
    type: domain
    label: Domain
    description: "The public hostname; empty for a generated one."
  - name: name
    label: Name
    description: "Shown in every answer (WHOAMI_NAME)."
    default: kyv
apps:
  - name: web
    image: docker:traefik/whoami:v1.10
    port: 80
    domains:
      - host: "${domain}"
    env:
      WHOAMI_NAME: "${name}"
)";

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& builtin_texts() {
  static const std::vector<std::pair<std::string_view, std::string_view>> t = {
      {"plausible", kPlausible}, {"gitea", kGitea},           {"n8n", kN8n},
      {"ghost", kGhost},         {"umami", kUmami},           {"vaultwarden", kVaultwarden},
      {"minio", kMinio},         {"postgres-adminer", kPostgresAdminer}, {"whoami", kWhoami},
  };
  return t;
}

std::vector<Template> load_builtin(const std::vector<std::pair<std::string_view, std::string_view>>& texts,
                                   std::FILE* err) {
  std::vector<Template> out;
  for (const auto& [id, text] : texts) {
    try {
      out.push_back(Template::from_yaml(text));
    } catch (const kyv_core::error::Error& e) {
      fmt::print(err, "kyv: built-in template {}: {}\n", id, e.message());
    }
  }
  return out;
}

std::vector<Template> builtin() { return load_builtin(builtin_texts()); }

}  // namespace kyv_apps::templates::catalog
