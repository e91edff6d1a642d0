// The database images' entrypoints the simulator's guests run: each
// server's first start as the official images make it, then the server in
// the foreground as uid 1000.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/postgres_entry.h"
#include "support/sim.h"

namespace kyv_test::database_images {

// The mariadb and mysql images, by their prefix.
inline std::string mariadb_entry(const std::string& prefix) {
  return fmt::format(R"SH(#!/bin/sh
set -eu
eval "user=\${{{0}USER}} pw=\${{{0}PASSWORD}} db=\${{{0}DATABASE}} root=\${{{0}ROOT_PASSWORD}}"
data=/var/lib/mysql
mkdir -p "$data" /run/mysqld /tmp
chmod 1777 /tmp
chown 1000:1000 "$data" /run/mysqld
as() {{ setpriv --reuid=1000 --regid=1000 --clear-groups -- "$@"; }}
if [ ! -d "$data/mysql" ]; then
  as mariadb-install-db --datadir="$data" --skip-test-db --auth-root-authentication-method=normal >/dev/null
  as mariadbd --datadir="$data" --bootstrap --skip-networking <<SQL
FLUSH PRIVILEGES;
CREATE DATABASE IF NOT EXISTS \`$db\`;
CREATE USER '$user'@'%' IDENTIFIED BY '$pw';
GRANT ALL ON \`$db\`.* TO '$user'@'%';
ALTER USER 'root'@'localhost' IDENTIFIED BY '$root';
SQL
fi
exec setpriv --reuid=1000 --regid=1000 --clear-groups -- mariadbd --datadir="$data" --socket=/run/mysqld/mysqld.sock --bind-address=0.0.0.0 --port=3306 --skip-name-resolve
)SH",
                     prefix);
}

// An image of the simulator's docker.io remote whose entrypoint is `entry`,
// with `extra` files (path, content) beside it.
inline void add_image(const kyv_test::Sim& sim, const std::string& alias, const std::string& entry,
                      const std::vector<std::pair<std::string, std::string>>& extra = {},
                      const std::string& cwd = "/") {
  using nlohmann::json;
  json files = json::array();
  files.push_back(
      {{"path", "/usr/local/bin/docker-entrypoint.sh"}, {"type", "file"}, {"content", entry}, {"mode", "0755"}});
  for (const auto& [path, content] : extra) {
    files.push_back({{"path", path}, {"type", "file"}, {"content", content}, {"mode", "0755"}});
  }
  auto r = sim.request("POST", "/sim/remote-images",
                       json{{"server", "https://docker.io"},
                            {"protocol", "oci"},
                            {"aliases", {alias}},
                            {"type", "container"},
                            {"files", files},
                            {"oci",
                             {{"entrypoint", "/usr/local/bin/docker-entrypoint.sh"},
                              {"cwd", cwd},
                              {"uid", "0"},
                              {"gid", "0"}}}}
                           .dump());
  ASSERT_LT(r.status, 400) << r.body;
}

}  // namespace kyv_test::database_images
