// The entrypoint the tests' postgres image runs: the first start as the
// official image makes it, then the server in the foreground as uid 1000.
// Apart from database_images.h so that benches can use it without gtest.
#pragma once

namespace kyv_test::database_images {

inline const char* const kPostgresEntry = R"SH(#!/bin/sh
set -eu
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
data=/var/lib/postgresql/data
mkdir -p "$data" /var/run/postgresql
chown 1000:1000 "$data" /var/run/postgresql
chmod 700 "$data"
as() { setpriv --reuid=1000 --regid=1000 --clear-groups -- "$@"; }
if [ ! -s "$data/PG_VERSION" ]; then
  pw=$(mktemp)
  printf '%s\n' "$POSTGRES_PASSWORD" > "$pw"
  chown 1000 "$pw"
  as "$bin/initdb" -D "$data" -U "$POSTGRES_USER" --auth=scram-sha-256 --pwfile="$pw" >/dev/null
  rm -f "$pw"
  echo "host all all 0.0.0.0/0 scram-sha-256" >> "$data/pg_hba.conf"
  if [ "$POSTGRES_DB" != postgres ]; then
    echo "CREATE DATABASE \"$POSTGRES_DB\" OWNER \"$POSTGRES_USER\";" | as "$bin/postgres" --single -D "$data" postgres >/dev/null
  fi
fi
exec setpriv --reuid=1000 --regid=1000 --clear-groups -- "$bin/postgres" -D "$data" -c listen_addresses='*' -k /var/run/postgresql
)SH";

}  // namespace kyv_test::database_images
