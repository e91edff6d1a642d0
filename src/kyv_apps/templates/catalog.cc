#include "kyv_apps/templates/catalog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kyv_apps/app.h"
#include "kyv_apps/templates/catalog/load_coolify.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/os.h"
#include "kyv_core/record/json.h"
#include "kyv_core/record/yaml.h"
#include "kyv_core/self_update.h"
#include "kyv_core/text.h"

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

// ---- configuration ----

namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::error::IoKind;
using kyv_core::error::JsonError;
namespace text = kyv_core::text;

namespace {

Error json_error(std::string description) { return Error(JsonError{std::move(description), std::nullopt, std::nullopt}); }

Error io_error(std::string text) { return Error::io(IoError::custom(IoKind::Other, std::move(text))); }

bool is_url(std::string_view location) { return location.size() >= 8 && location.starts_with("https://"); }

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Format format_of(const Json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1) {
    name = v.begin().key();
  } else {
    throw json_error(fmt::format("invalid type: {}, expected a catalog format", v.type_name()));
  }
  if (name == "native") return Format::Native;
  if (name == "dokploy") return Format::Dokploy;
  if (name == "coolify") return Format::Coolify;
  throw json_error(fmt::format("unknown variant `{}`, expected one of `native`, `dokploy`, `coolify`", name));
}

CatalogConfig config_of(const Json& v) {
  CatalogConfig c;
  auto string_of = [](const Json& x, const char* field) {
    if (!x.is_string()) throw json_error(fmt::format("invalid type for `{}`: expected a string", field));
    return x.get<std::string>();
  };
  if (v.is_array()) {
    if (v.size() != 3) throw json_error(fmt::format("invalid length {}, expected a catalog of 3 elements", v.size()));
    c.name = string_of(v[0], "name");
    c.format = format_of(v[1]);
    c.location = string_of(v[2], "location");
    return c;
  }
  if (!v.is_object()) throw json_error(fmt::format("invalid type: {}, expected a catalog", v.type_name()));
  for (const auto& [k, _] : v.items())
    if (k != "name" && k != "format" && k != "location")
      throw json_error(fmt::format("unknown field `{}`, expected one of `name`, `format`, `location`", k));
  for (const char* k : {"name", "format", "location"})
    if (!v.contains(k)) throw json_error(fmt::format("missing field `{}`", k));
  c.name = string_of(v["name"], "name");
  c.format = format_of(v["format"]);
  c.location = string_of(v["location"], "location");
  return c;
}

}  // namespace

const char* format_word(Format f) {
  switch (f) {
    case Format::Native: return "native";
    case Format::Dokploy: return "dokploy";
    case Format::Coolify: return "coolify";
  }
  return "native";
}

void CatalogConfig::validate() const {
  if (!valid_key(name) || name == "builtin")
    throw Error::invalid(
        fmt::format("catalog name {}: [a-z0-9-], starting with a letter, not {}", text::quote(name), "builtin"));
  if (is_url(location)) return;
  if (location.empty() || location[0] != '/')
    throw Error::invalid("a catalog's location is an https:// URL or an absolute directory");
  struct stat st {};
  if (::stat(location.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Error::invalid(fmt::format("{} is not a directory", location));
}

std::vector<CatalogConfig> read_configs(std::string_view bytes) {
  // A member repeated within one catalog is refused, as the record reader does.
  std::vector<std::set<std::string>> keys;
  Json doc;
  try {
    doc = kyv_core::json_parse::parse(bytes, [&](int, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::object_start) keys.emplace_back();
      if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
      if (event == Json::parse_event_t::key && !keys.empty()) {
        auto k = parsed.get<std::string>();
        if (!keys.back().insert(k).second) throw json_error(fmt::format("duplicate field `{}`", k));
      }
      return true;
    });
  } catch (const Json::exception& e) {
    throw Error(JsonError::from_parse_error(e));
  }
  if (!doc.is_array()) throw json_error(fmt::format("invalid type: {}, expected a list of catalogs", doc.type_name()));
  std::vector<CatalogConfig> out;
  for (const auto& v : doc) out.push_back(config_of(v));
  return out;
}

std::string write_configs(const std::vector<CatalogConfig>& list) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& c : list) {
    OrderedJson o = OrderedJson::object();
    o["name"] = c.name;
    o["format"] = format_word(c.format);
    o["location"] = c.location;
    arr.push_back(std::move(o));
  }
  return arr.dump(2, ' ', false, Json::error_handler_t::replace);
}

bool dokploy_id_ok(std::string_view s) {
  if (s.empty() || s.size() > 100 || s.starts_with('.') || s.find("..") != std::string_view::npos) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

const std::string& Entry::id() const {
  return std::visit(
      [](const auto& e) -> const std::string& {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Native>)
          return e.tmpl.id;
        else
          return e.meta.id;
      },
      v);
}

// ---- fetching ----

std::string http_fetch(const std::string& url, const FetchOptions& options) {
  namespace net = kyv_core::net;
  if (!url.starts_with("https://")) throw Error::invalid(fmt::format("{}: catalogs are fetched over https only", url));
  auto fail = [&](const std::string& why) { return Error::invalid(fmt::format("GET {}: {}", url, why)); };
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto first = net::parse_url(url);
  if (!first) throw fail(first.error());
  std::string at = url;
  for (int hop = 0;; ++hop) {
    auto target = net::parse_url(at);
    if (!target) throw fail(target.error());
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0))
      throw fail(fmt::format("timed out after {}", kyv_core::error::format_duration(options.timeout)));
    net::HttpOptions ho;
    ho.tls = options.tls ? options.tls : net::operator_tls();
    ho.dialer = options.dialer;
    // The catalog's own host was named by an administrator and may be
    // private; a redirect to another host or port passes the guard.
    ho.allow_private = target->host == first->host && target->port == first->port;
    // A probe its caller waits for: a host that does not connect within
    // 5 s or answer within 15 s is reported so; the whole fetch stays
    // within its own limit.
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    auto cut = [&](std::chrono::nanoseconds d) { return std::min(d, rest); };
    ho.phases = net::PhaseLimits{cut(net::kProbeConnect), cut(net::kProbeAnswer), cut(net::kProbeAnswer), rest};
    net::HttpClient client(ho);
    net::HttpRequest request;
    request.method = "GET";
    request.url = at;
    request.body_cap = kMaxFile;
    auto reply = client.send(request);
    if (!reply) throw fail(reply.error().message);
    std::uint16_t status = reply->status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      const std::string* location = reply->header("Location");
      if (!location) throw fail(fmt::format("HTTP {} without a Location", status));
      if (hop == kMaxRedirects) throw fail(fmt::format("more than {} redirects", kMaxRedirects));
      auto next = kyv_core::self_update::resolve_location(at, *location);
      if (!next || !next->starts_with("https://"))
        throw fail(fmt::format("a redirect to {} leaves https", text::quote(next ? *next : *location)));
      at = std::move(*next);
      continue;
    }
    if (reply->body_error) {
      if (reply->body_error->find("limit") != std::string::npos) throw fail("the body is over 4 MiB");
      throw fail(*reply->body_error);
    }
    if (status < 200 || status > 299) throw fail(fmt::format("HTTP {}", status));
    return std::move(reply->body);
  }
}

// ---- the catalogs ----

std::shared_ptr<Catalogs> Catalogs::make(const fs::path& root) {
  return with_fetch(root, [](const std::string& url) { return http_fetch(url); });
}

std::shared_ptr<Catalogs> Catalogs::with_fetch(const fs::path& root, Fetch fetch, kyv_core::clock::Clock& clock) {
  return std::make_shared<Catalogs>(root, std::move(fetch), clock);
}

Catalogs::Catalogs(const fs::path& root, Fetch fetch, kyv_core::clock::Clock& clock)
    : config_path_(root / "templates" / "catalogs.json"),
      builtin_(catalog::builtin()),
      fetch_(std::move(fetch)),
      clock_(clock) {}

bool Catalogs::fresh(kyv_core::clock::TimePoint at, std::chrono::seconds keep) const {
  auto now = clock_.now();
  return at > now || now - at < keep;
}

std::vector<CatalogConfig> Catalogs::configs() const {
  auto bytes = kyv_core::os::try_read_file(config_path_, O_NONBLOCK, kMaxFile);
  if (!bytes) {
    if (bytes.error() == ENOENT) return {};
    if (bytes.error() == EFBIG) throw io_error(fmt::format("{}: over 4 MiB", config_path_.string()));
    throw Error::io(IoError::from_errno(bytes.error()));
  }
  return read_configs(*bytes);
}

void Catalogs::save(const std::vector<CatalogConfig>& list) {
  app::write_atomic(config_path_, write_configs(list));
  std::lock_guard lock(loaded_mu_);
  loaded_.clear();
  loading_.clear();
  ++generation_;
}

void Catalogs::add(CatalogConfig c) {
  if (c.format == Format::Coolify) c.location = load_coolify::normalize_location(c.location);
  c.validate();
  std::lock_guard edit(edit_mu_);
  auto list = configs();
  std::erase_if(list, [&](const CatalogConfig& o) { return o.name == c.name; });
  list.push_back(std::move(c));
  save(list);
}

void Catalogs::remove(std::string_view name) {
  std::lock_guard edit(edit_mu_);
  auto list = configs();
  auto before = list.size();
  std::erase_if(list, [&](const CatalogConfig& o) { return o.name == name; });
  if (list.size() == before) throw Error::not_found(fmt::format("catalog {}", name));
  save(list);
}

namespace {

// One caller does the work for a key; the others wait for its result.
template <typename V, typename Work, typename Keep>
V shared_flight(std::mutex& mu, std::map<std::string, std::shared_ptr<detail::Flight<V>>>& flights,
                const std::string& key, const std::function<std::optional<V>()>& cached, Work work, Keep keep) {
  std::shared_ptr<detail::Flight<V>> flight;
  bool owner = false;
  {
    std::lock_guard lock(mu);
    if (auto hit = cached()) return *hit;
    auto it = flights.find(key);
    if (it != flights.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<detail::Flight<V>>();
      flights[key] = flight;
      owner = true;
    }
  }
  if (!owner) {
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done; });
    if (flight->error) std::rethrow_exception(flight->error);
    return flight->value;
  }
  V value{};
  std::exception_ptr error;
  try {
    value = work();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(mu);
    if (!error) keep(value);
    auto it = flights.find(key);
    if (it != flights.end() && it->second == flight) flights.erase(it);
  }
  {
    std::lock_guard lock(flight->mu);
    flight->done = true;
    flight->value = value;
    flight->error = error;
  }
  flight->cv.notify_all();
  if (error) std::rethrow_exception(error);
  return value;
}

}  // namespace

void Catalogs::insert_fetched(const std::string& url, Bytes b) const {
  // Called with fetched_mu_ held: stale bodies go first, then the oldest
  // while the budget is exceeded.
  for (auto it = fetched_.begin(); it != fetched_.end();) {
    if (it->first == url || !fresh(it->second.at, std::chrono::seconds(600))) {
      fetched_bytes_ -= it->second.value->size();
      it = fetched_.erase(it);
    } else {
      ++it;
    }
  }
  while (!fetched_.empty() && fetched_bytes_ + b->size() > kFetchedBudget) {
    auto oldest = fetched_.begin();
    for (auto it = fetched_.begin(); it != fetched_.end(); ++it)
      if (it->second.at < oldest->second.at) oldest = it;
    fetched_bytes_ -= oldest->second.value->size();
    fetched_.erase(oldest);
  }
  fetched_bytes_ += b->size();
  fetched_[url] = FetchedSlot{clock_.now(), std::move(b)};
}

Bytes Catalogs::fetch_cached(const std::string& url) const {
  std::function<std::optional<Bytes>()> cached = [&]() -> std::optional<Bytes> {
    auto it = fetched_.find(url);
    if (it != fetched_.end() && fresh(it->second.at, std::chrono::seconds(600))) return it->second.value;
    return std::nullopt;
  };
  return shared_flight<Bytes>(
      fetched_mu_, fetching_, url, cached, [&] { return std::make_shared<const std::string>(fetch_(url)); },
      [&](const Bytes& b) { insert_fetched(url, b); });
}

namespace detail {

struct Stamp {
  // A path as a stat found it: links followed, none when it is missing.
  struct Mark {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Mark&) const = default;

    static Mark of(const fs::path& p) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return {};
      return Mark{true, st.st_dev, st.st_ino, st.st_size,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
  };
  std::vector<std::pair<fs::path, Mark>> marks;

  // Every path as it was: a file rewritten, replaced, added to or taken
  // from a listed directory, or appearing where none was, changes a mark.
  bool unchanged() const {
    return std::all_of(marks.begin(), marks.end(), [](const auto& m) { return Mark::of(m.first) == m.second; });
  }
};

}  // namespace detail

namespace {

// The stamp the load on this thread takes, while a directory catalog loads.
thread_local detail::Stamp* t_stamp = nullptr;

// Records what the path is now into the load's stamp, if one is taken.
void note(const fs::path& p) {
  if (t_stamp) t_stamp->marks.emplace_back(p, detail::Stamp::Mark::of(p));
}

// Takes the stamp of the loads on this thread while it lives.
class Taking {
 public:
  explicit Taking(detail::Stamp& s) : before_(t_stamp) { t_stamp = &s; }
  ~Taking() { t_stamp = before_; }
  Taking(const Taking&) = delete;
  Taking& operator=(const Taking&) = delete;

 private:
  detail::Stamp* before_;
};

// A local catalog file: a regular file inside the catalog directory, read
// through one descriptor and never past the cap, whatever it has become.
// `too_large`, when given, is set for a file refused for its size.
Bytes read_local(const fs::path& root, const fs::path& path, bool* too_large = nullptr) {
  // Marked before it is read: a change after the mark shows at the next check.
  note(path);
  std::string shown = path.string();
  auto over = [&] {
    if (too_large) *too_large = true;
    return Error::invalid(fmt::format("{}: over 4 MiB", shown));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Error::invalid(fmt::format("{}: {}", shown, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw Error::invalid(fmt::format("{}: not a regular file", shown));
  if (!load_coolify::within(root, path)) throw Error::invalid(fmt::format("{}: leaves the catalog directory", shown));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFile) throw over();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw io_error(fmt::format("{}: {}", shown, std::strerror(errno)));
  kyv_core::fd::UniqueFd owned(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw Error::invalid(fmt::format("{}: not a regular file", shown));
  auto bytes = kyv_core::os::read_all(fd, kMaxFile);
  if (!bytes && bytes.error() == EFBIG) throw over();
  if (!bytes) throw io_error(fmt::format("{}: {}", shown, std::strerror(bytes.error())));
  return std::make_shared<const std::string>(std::move(*bytes));
}

bool is_dir(const fs::path& p) {
  note(p);
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a directory; Io when it cannot be listed.
std::vector<std::string> list_dir(const fs::path& dir) {
  note(dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw io_error(fmt::format("{}: {}", dir.string(), ec.message()));
  std::vector<std::string> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path().filename().native());
  }
  return out;
}

void leaves(const CatalogConfig& c, const fs::path& p) {
  fmt::print(stderr, "kyv serve: catalog {}: {}: leaves the catalog directory\n", c.name, p.string());
}

}  // namespace

Bytes Catalogs::read(const std::string& location, std::string_view rel) const {
  if (is_url(location)) return fetch_cached(fmt::format("{}/{}", without_trailing_slashes(location), rel));
  return read_local(location, fs::path(location) / rel);
}

Loaded Catalogs::load_native(const CatalogConfig& c) const {
  Loaded out;
  if (is_url(c.location)) {
    // The document is fetched where it was configured; a location that
    // names a directory keeps its "/".
    auto bytes = fetch_cached(c.location);
    Json doc;
    try {
      doc = kyv_core::record::json::to_value(kyv_core::record::yaml::parse(*bytes));
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("catalog {}: {}", c.name, e.message()));
    }
    if (!doc.is_object() || !doc.contains("templates"))
      throw Error::invalid(fmt::format("catalog {}: missing field `templates`", c.name));
    if (!doc["templates"].is_array())
      throw Error::invalid(fmt::format("catalog {}: invalid type for `templates`: expected a list", c.name));
    for (const auto& v : doc["templates"]) {
      try {
        Template t = Template::from_json_value(v);
        t.validate();
        out.entries.push_back(Entry{Entry::Native{std::move(t)}});
      } catch (const Error&) {
      }
    }
    return out;
  }
  fs::path root(c.location);
  std::vector<fs::path> taken;
  for (const auto& name : list_dir(root)) {
    fs::path p = root / name;
    fs::path file;
    if (is_dir(p)) {
      file = p / "template.yaml";
    } else {
      auto dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      std::string_view ext = std::string_view(name).substr(dot + 1);
      if (ext != "yaml" && ext != "yml") continue;
      file = p;
    }
    note(file);
    if (!load_coolify::regular_file(file)) continue;
    if (!load_coolify::within(root, file)) {
      leaves(c, file);
      continue;
    }
    taken.push_back(file);
  }
  std::sort(taken.begin(), taken.end());
  for (const auto& file : taken) {
    Bytes bytes;
    bool too_large = false;
    try {
      bytes = read_local(root, file, &too_large);
    } catch (const Error& e) {
      // One oversized file costs its own template, as bad YAML does.
      if (too_large) {
        fmt::print(stderr, "kyv serve: catalog {}: {}\n", c.name, e.message());
        continue;
      }
      throw io_error(e.message());
    }
    if (!text::is_utf8(*bytes)) throw io_error(fmt::format("{}: stream did not contain valid UTF-8", file.string()));
    try {
      out.entries.push_back(Entry{Entry::Native{Template::from_yaml(*bytes)}});
    } catch (const Error& e) {
      fmt::print(stderr, "kyv serve: catalog {}: {}: {}\n", c.name, file.string(), e.message());
    }
  }
  return out;
}

Loaded Catalogs::load_dokploy(const CatalogConfig& c) const {
  Loaded out;
  bool url = is_url(c.location);
  fs::path root(c.location);
  std::string prefix = url || is_dir(root / "blueprints") ? "blueprints/" : "";
  std::vector<dokploy::Meta> metas;
  Bytes meta_json;
  try {
    meta_json = read(c.location, "meta.json");
  } catch (const Error&) {
    if (url) throw;
  }
  if (meta_json) {
    try {
      Json doc = kyv_core::json_parse::parse(*meta_json);
      if (!doc.is_array()) throw Error::invalid(fmt::format("invalid type: {}, expected a list", doc.type_name()));
      for (const auto& v : doc) metas.push_back(dokploy::Meta::from_json(v));
    } catch (const Json::exception& e) {
      throw Error::invalid(fmt::format("catalog {}: meta.json: {}", c.name, JsonError::from_parse_error(e).message()));
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("catalog {}: meta.json: {}", c.name, e.message()));
    }
  } else {
    fs::path dir = root / prefix;
    for (const auto& raw : list_dir(dir)) {
      std::string name = text::lossy_utf8(raw);
      dokploy::Meta m;
      m.id = name;
      m.name = name;
      try {
        auto bytes = read_local(root, dir / raw / "meta.json");
        m = dokploy::Meta::from_json(kyv_core::json_parse::parse(*bytes));
      } catch (const std::exception&) {
        // A missing or broken per-blueprint meta.json leaves the default.
      }
      fs::path compose = dir / raw / "docker-compose.yml";
      note(compose);
      if (!load_coolify::regular_file(compose)) continue;
      if (!load_coolify::within(root, compose)) {
        leaves(c, compose);
        continue;
      }
      metas.push_back(std::move(m));
    }
    std::stable_sort(metas.begin(), metas.end(),
                     [](const dokploy::Meta& a, const dokploy::Meta& b) { return a.id < b.id; });
  }
  for (auto& m : metas) {
    if (!dokploy_id_ok(m.id)) continue;
    std::string dir = prefix + m.id;
    if (url && m.logo && dokploy_id_ok(*m.logo))
      m.logo = fmt::format("{}/{}/{}", without_trailing_slashes(c.location), dir, *m.logo);
    else
      m.logo.reset();
    out.entries.push_back(Entry{Entry::Dokploy{std::move(m), std::move(dir)}});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Catalogs::coolify_remote_files(const CatalogConfig& c) const {
  std::string location(without_trailing_slashes(c.location));
  std::vector<std::pair<std::string, std::string>> names;
  if (auto listing = load_coolify::github_listing(location)) {
    try {
      Json doc = kyv_core::json_parse::parse(*fetch_cached(*listing));
      if (doc.is_array())
        for (const auto& e : doc) {
          if (!e.is_object() || e.value("type", Json()) != "file" || !e.contains("name") || !e["name"].is_string())
            continue;
          auto n = e["name"].get<std::string>();
          if (auto id = load_coolify::template_id(n)) names.emplace_back(*id, n);
        }
    } catch (const std::exception&) {
      // An unavailable listing falls back to service-templates.json.
    }
  }
  if (names.empty()) {
    auto bytes = read(location, "templates/service-templates.json");
    Json doc;
    try {
      doc = kyv_core::json_parse::parse(*bytes);
    } catch (const Json::exception& e) {
      throw Error::invalid(
          fmt::format("catalog {}: service-templates.json: {}", c.name, JsonError::from_parse_error(e).message()));
    }
    if (doc.is_object())
      for (const auto& [k, _] : doc.items()) {
        std::string n = fmt::format("{}.yaml", k);
        if (auto id = load_coolify::template_id(n)) names.emplace_back(*id, n);
      }
  }
  for (auto& [_, file] : names) file = fmt::format("templates/compose/{}", file);
  return names;
}

Loaded Catalogs::load_coolify(const CatalogConfig& c) const {
  Loaded out;
  bool url = is_url(c.location);
  if (!url) {
    // Where a checkout's compose files may be: its listing comes from the first that exists.
    const fs::path root(c.location);
    for (const auto& d : {root / "templates/compose", root / "compose", root}) note(d);
  }
  auto pairs = url ? coolify_remote_files(c) : load_coolify::local_files(c);
  std::size_t listed = pairs.size();
  if (pairs.size() > kMaxCoolifyFiles) {
    pairs.resize(kMaxCoolifyFiles);
    out.warnings.push_back(
        fmt::format("catalog {}: {} templates listed, the first {} are read", c.name, listed, kMaxCoolifyFiles));
  }
  std::optional<std::string> base;
  if (url) base = std::string(without_trailing_slashes(c.location));

  struct Slot {
    std::optional<Entry> entry;
    bool unreadable = false;
  };
  std::vector<Slot> slots(pairs.size());
  auto work = [&](std::size_t from, std::size_t to) noexcept {
    for (std::size_t i = from; i < to; ++i) {
      try {
        auto bytes = read(c.location, pairs[i].second);
        auto m = coolify::meta(pairs[i].first, text::lossy_utf8(*bytes), base);
        if (!m.ignore) slots[i].entry = Entry{Entry::Coolify{std::move(m), pairs[i].second}};
      } catch (...) {
        slots[i].unreadable = true;
      }
    }
  };
  if (!url) {
    work(0, pairs.size());
  } else if (!pairs.empty()) {
    std::size_t chunk = load_coolify::chunk_size(pairs.size(), kMaxWorkers);
    std::size_t chunks = (pairs.size() + chunk - 1) / chunk;
    if (on_workers) on_workers(chunks);
    std::vector<std::thread> threads;
    std::vector<std::pair<std::size_t, std::size_t>> inline_chunks;
    struct Join {
      std::vector<std::thread>& t;
      ~Join() {
        for (auto& th : t)
          if (th.joinable()) th.join();
      }
    } join{threads};
    for (std::size_t k = 0; k < chunks; ++k) {
      std::size_t from = k * chunk, to = std::min(pairs.size(), from + chunk);
      bool started = false;
      if (!max_threads || threads.size() < *max_threads) {
        try {
          threads.emplace_back(work, from, to);
          started = true;
        } catch (const std::system_error&) {
        }
      }
      if (!started) inline_chunks.emplace_back(from, to);
    }
    for (auto [from, to] : inline_chunks) work(from, to);
  }
  std::size_t unreadable = 0;
  for (auto& s : slots) {
    if (s.unreadable) ++unreadable;
    if (s.entry) out.entries.push_back(std::move(*s.entry));
  }
  if (!pairs.empty() && out.entries.empty())
    throw Error::invalid(fmt::format("none of the {} templates could be read", pairs.size()));
  if (unreadable) {
    out.warnings.push_back(
        fmt::format("catalog {}: {} of {} templates could not be read", c.name, unreadable, pairs.size()));
    out.keep = std::chrono::seconds(60);
  }
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const Entry& a, const Entry& b) { return a.id() < b.id(); });
  return out;
}

Loaded Catalogs::load_uncached(const CatalogConfig& c) const {
  switch (c.format) {
    case Format::Native: return load_native(c);
    case Format::Dokploy: return load_dokploy(c);
    case Format::Coolify: return load_coolify(c);
  }
  return {};
}

LoadedPtr Catalogs::load(const CatalogConfig& c) const {
  const bool local = !is_url(c.location);
  // A directory catalog whose files changed since its load is read again:
  // its stamp is checked here, outside the lock.
  std::shared_ptr<const detail::Stamp> stale;
  if (local) {
    std::shared_ptr<const detail::Stamp> seen;
    {
      std::lock_guard lock(loaded_mu_);
      if (auto it = loaded_.find(c.name); it != loaded_.end()) seen = it->second.stamp;
    }
    if (seen && !seen->unchanged()) stale = std::move(seen);
  }
  std::uint64_t gen = 0;
  std::function<std::optional<LoadedPtr>()> cached = [&]() -> std::optional<LoadedPtr> {
    gen = generation_;
    auto it = loaded_.find(c.name);
    if (it != loaded_.end() && fresh(it->second.at, it->second.value->keep) && (!stale || it->second.stamp != stale))
      return it->second.value;
    return std::nullopt;
  };
  std::shared_ptr<const detail::Stamp> stamp;
  return shared_flight<LoadedPtr>(
      loaded_mu_, loading_, c.name, cached,
      [&] {
        if (!local) return std::make_shared<const Loaded>(load_uncached(c));
        auto taken = std::make_shared<detail::Stamp>();
        LoadedPtr v;
        {
          Taking taking(*taken);
          v = std::make_shared<const Loaded>(load_uncached(c));
        }
        stamp = std::move(taken);
        return v;
      },
      [&](const LoadedPtr& v) {
        // A load begun before the configuration changed is handed to its
        // callers but not kept.
        if (gen == generation_) loaded_[c.name] = LoadedSlot{clock_.now(), v, stamp};
      });
}

// ---- listing and lookup ----

namespace {

// What every kind of template lists the same way; the version and links are
// the kind's own (a coolify template has no version and links only its
// documentation).
template <class Meta>
Summary summary_fields(std::string_view catalog, const Meta& m, Format format, std::string version,
                       std::map<std::string, std::string> links) {
  return Summary{fmt::format("{}/{}", catalog, m.id), std::string(catalog), m.id, m.name, m.description,
                 std::move(version), m.logo, m.tags, std::move(links), format};
}

}  // namespace

Summary Summary::of(std::string_view catalog, const Template& t) {
  return summary_fields(catalog, t, Format::Native, t.version, t.links);
}

Summary Summary::dokploy(std::string_view catalog, const dokploy::Meta& m) {
  return summary_fields(catalog, m, Format::Dokploy, m.version, m.links);
}

Summary Summary::coolify(std::string_view catalog, const coolify::Meta& m) {
  return summary_fields(catalog, m, Format::Coolify, std::string(), coolify::links(m.documentation));
}

bool Summary::matches(std::string_view query, const std::optional<std::string>& tag) const {
  if (tag) {
    bool any = false;
    for (const auto& t : tags)
      if (text::iequals_ascii(t, *tag)) any = true;
    if (!any) return false;
  }
  std::string joined;
  for (const auto& t : tags) joined += (joined.empty() ? "" : " ") + t;
  std::string hay = text::to_lower_ascii(fmt::format("{} {} {} {}", id, name, description, joined));
  std::size_t at = 0;
  while (at < query.size()) {
    auto b = query.find_first_not_of(" \t\r\n\f\v", at);
    if (b == std::string_view::npos) break;
    auto e = query.find_first_of(" \t\r\n\f\v", b);
    std::string word = text::to_lower_ascii(query.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (hay.find(word) == std::string::npos) return false;
    at = e == std::string_view::npos ? query.size() : e;
  }
  return true;
}

OrderedJson to_json(const Summary& s) {
  OrderedJson o = OrderedJson::object();
  o["ref"] = s.ref;
  o["catalog"] = s.catalog;
  o["id"] = s.id;
  o["name"] = s.name;
  o["description"] = s.description;
  if (!s.version.empty()) o["version"] = s.version;
  if (s.logo) o["logo"] = *s.logo;
  o["tags"] = s.tags;
  OrderedJson links = OrderedJson::object();
  for (const auto& [k, v] : s.links) links[k] = v;
  o["links"] = std::move(links);
  o["format"] = format_word(s.format);
  return o;
}

namespace {

Summary summary_of(std::string_view catalog, const Entry& e) {
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Entry::Native>)
          return Summary::of(catalog, x.tmpl);
        else if constexpr (std::is_same_v<T, Entry::Dokploy>)
          return Summary::dokploy(catalog, x.meta);
        else
          return Summary::coolify(catalog, x.meta);
      },
      e.v);
}

}  // namespace

Listing Catalogs::list() const {
  Listing out;
  for (const auto& t : builtin_) out.summaries.push_back(Summary::of("builtin", t));
  std::vector<CatalogConfig> list;
  try {
    list = configs();
  } catch (const Error& e) {
    out.errors.push_back(fmt::format("catalogs: {}", e.message()));
    return out;
  }
  for (const auto& c : list) {
    LoadedPtr loaded;
    try {
      loaded = load(c);
    } catch (const Error& e) {
      out.errors.push_back(fmt::format("catalog {}: {}", c.name, e.message()));
      continue;
    } catch (const std::exception& e) {
      out.errors.push_back(fmt::format("catalog {}: {}", c.name, e.what()));
      continue;
    }
    for (const auto& e : loaded->entries) out.summaries.push_back(summary_of(c.name, e));
    for (const auto& w : loaded->warnings) out.errors.push_back(w);
  }
  return out;
}

std::string Catalogs::without_host_paths(std::string text) const {
  auto replace_all = [&](const std::string& from, std::string_view to) {
    if (from.empty() || from == "/") return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  // Each directory as written, cleaned and resolved; inner paths go before
  // the directory itself, which leaves a word in its place.
  auto take_out = [&](const fs::path& dir, std::string_view word) {
    std::vector<std::string> forms;
    const std::string plain(without_trailing_slashes(dir.string()));
    forms.push_back(plain);
    forms.emplace_back(without_trailing_slashes(dir.lexically_normal().string()));
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(dir, ec);
    if (!ec) forms.emplace_back(without_trailing_slashes(real.string()));
    for (const auto& f : forms) replace_all(f + "/", "");
    for (const auto& f : forms) replace_all(f, word);
  };
  std::vector<CatalogConfig> list;
  try {
    list = configs();
  } catch (const Error&) {
    list.clear();  // the settings' own directory still goes
  }
  // Longer locations first, so a catalog inside another's directory keeps
  // its own relative names.
  std::sort(list.begin(), list.end(),
            [](const CatalogConfig& a, const CatalogConfig& b) { return a.location.size() > b.location.size(); });
  for (const auto& c : list) {
    if (!is_url(c.location)) take_out(fs::path(c.location), "its directory");
  }
  take_out(config_path_.parent_path(), "the catalog settings' directory");
  return text;
}

Resolved Catalogs::get(std::string_view ref) const {
  auto slash = ref.find('/');
  std::optional<std::string_view> named;
  std::string_view id = ref;
  if (slash != std::string_view::npos) {
    named = ref.substr(0, slash);
    id = ref.substr(slash + 1);
  }
  auto not_found = [&] { return Error::not_found(fmt::format("template {}", ref)); };
  if (!named || *named == "builtin") {
    for (const auto& t : builtin_)
      if (t.id == id) return Resolved{Summary::of("builtin", t), t, std::nullopt};
    if (named) throw not_found();
  }
  for (const auto& c : configs()) {
    if (named && c.name != *named) continue;
    auto loaded = load(c);
    for (const auto& e : loaded->entries) {
      if (e.id() != id) continue;
      if (const auto* n = std::get_if<Entry::Native>(&e.v)) return Resolved{Summary::of(c.name, n->tmpl), n->tmpl, {}};
      if (const auto* d = std::get_if<Entry::Dokploy>(&e.v)) {
        auto compose = read(c.location, d->dir + "/docker-compose.yml");
        std::string toml;
        try {
          toml = text::lossy_utf8(*read(c.location, d->dir + "/template.toml"));
        } catch (const Error&) {
          // A blueprint without template.toml translates with none.
        }
        auto out = dokploy::translate(d->meta, text::lossy_utf8(*compose), toml);
        return Resolved{Summary::dokploy(c.name, d->meta), std::move(out.tmpl), std::move(out.report)};
      }
      const auto& k = std::get<Entry::Coolify>(e.v);
      auto bytes = read(c.location, k.file);
      auto out = coolify::translate(k.meta, text::lossy_utf8(*bytes));
      return Resolved{Summary::coolify(c.name, k.meta), std::move(out.tmpl), std::move(out.report)};
    }
  }
  throw not_found();
}

}  // namespace kyv_apps::templates::catalog
