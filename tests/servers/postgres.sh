#!/usr/bin/env bash
# A throw-away PostgreSQL 15 server for the tests: its own data folder under $TESSARY_TEST_RUN, a free
# port on 127.0.0.1 only, TLS with a certificate for "localhost" and 127.0.0.1 signed by a CA made
# here, and a test user with a password owning a test database.
# start: writes the address and credentials to $TESSARY_TEST_RUN/postgres.env; stop: ends the server.
set -euo pipefail
: "${TESSARY_TEST_RUN:?TESSARY_TEST_RUN must name the test run folder}"
dir="$TESSARY_TEST_RUN/postgres"
envfile="$TESSARY_TEST_RUN/postgres.env"
bin=/usr/lib/postgresql/15/bin
. "$(dirname "$0")/lib/process.sh"
. "$(dirname "$0")/lib/tls.sh"

# The server never runs as root: as root it runs as the postgres user, otherwise as the caller.
if [ "$(id -u)" -eq 0 ]; then
  owner=postgres
  as_owner() { runuser -u postgres -- "$@"; }
else
  owner=$(id -un)
  as_owner() { "$@"; }
fi

stop() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 10 stop >/dev/null 2>&1 || true
    if [ -f "$dir/data/postmaster.pid" ]; then
      head -n 1 "$dir/data/postmaster.pid" >"$dir/postmaster.pid"
      stop_pidfile "$dir/postmaster.pid"
    fi
  fi
  rm -f "$envfile"
}

start() {
  stop
  rm -rf "$dir"
  # The server's user must reach its folders inside the run folder.
  chmod go+x "$TESSARY_TEST_RUN"
  mkdir -p "$dir/data" "$dir/socket"
  chmod 755 "$dir"
  make_tls "$dir/tls"
  touch "$dir/server.log"
  chown "$owner" "$dir/data" "$dir/socket" "$dir/tls/server.key" "$dir/server.log"
  chmod 700 "$dir/data" "$dir/socket"

  local superuser=postgres user=tessary database=tessary password
  password=$(openssl rand -hex 16)

  as_owner "$bin/initdb" -D "$dir/data" -U "$superuser" -A trust -E UTF8 --locale=C.UTF-8 \
    --no-sync --no-instructions >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    return 1
  }
  # Only the server's own user reaches the socket; every TCP login needs a password.
  cat >"$dir/data/pg_hba.conf" <<HBA
local all all trust
host all all 127.0.0.1/32 scram-sha-256
HBA

  local port started=""
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    cat >"$dir/data/postgresql.auto.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/socket'
ssl = on
ssl_cert_file = '$dir/tls/server.crt'
ssl_key_file = '$dir/tls/server.key'
password_encryption = 'scram-sha-256'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
CONF
    if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 20 start >/dev/null 2>&1
    then
      started=1
      break
    fi
  done
  if [ -z "$started" ]; then
    echo "postgres: the server did not start" >&2
    tail -n 20 "$dir/server.log" >&2 || true
    return 1
  fi

  as_owner "$bin/psql" -h "$dir/socket" -p "$port" -U "$superuser" -d postgres -X -q \
    -v ON_ERROR_STOP=1 -v user="$user" -v password="$password" -v database="$database" <<'SQL'
CREATE ROLE :"user" LOGIN CREATEDB PASSWORD :'password';
CREATE DATABASE :"database" OWNER :"user";
SQL

  umask 077
  cat >"$envfile" <<ENV
TESSARY_TEST_PG_HOST=127.0.0.1
TESSARY_TEST_PG_PORT=$port
TESSARY_TEST_PG_USER=$user
TESSARY_TEST_PG_PASSWORD=$password
TESSARY_TEST_PG_DATABASE=$database
TESSARY_TEST_PG_CA=$dir/tls/ca.crt
ENV
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
