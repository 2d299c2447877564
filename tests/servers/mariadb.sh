#!/usr/bin/env bash
# Throw-away MariaDB 10.11 servers for the tests, each with its own data folder under
# $TESSARY_TEST_RUN and a free port on 127.0.0.1 only:
# - the main server offers TLS with a certificate for "localhost" and "mariadb.test" (no IP
#   address, so a check against the dialled 127.0.0.1 fails) signed by a CA made here;
# - a second server made from the same fresh data folder offers no TLS at all, for the checks
#   that a TLS mode never falls back to plain text.
# Both have a test user with a password; root logs in over the owner-only socket alone.
# start: writes the addresses and credentials to $TESSARY_TEST_RUN/mariadb.env; stop: ends them.
set -euo pipefail
: "${TESSARY_TEST_RUN:?TESSARY_TEST_RUN must name the test run folder}"
dir="$TESSARY_TEST_RUN/mariadb"
envfile="$TESSARY_TEST_RUN/mariadb.env"
. "$(dirname "$0")/lib/process.sh"
. "$(dirname "$0")/lib/tls.sh"

# The server never runs as root: as root it runs as the mysql user, otherwise as the caller.
if [ "$(id -u)" -eq 0 ]; then
  owner=mysql
  as_owner() { runuser -u mysql -- "$@"; }
else
  owner=$(id -un)
  as_owner() { "$@"; }
fi

stop() {
  local name
  for name in tls plain; do
    stop_pidfile "$dir/$name.pid"
  done
  rm -f "$envfile"
}

# Starts the server named $1 on its data folder with the extra options that follow; prints the
# port it listens on.
run_server() {
  local name=$1 port
  shift
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    as_owner /usr/sbin/mariadbd --no-defaults --datadir="$dir/$name" --bind-address=127.0.0.1 \
      --port="$port" --socket="$dir/socket/$name.sock" --pid-file="$dir/$name.pid" \
      --skip-name-resolve --log-error="$dir/$name.log" --innodb-buffer-pool-size=32M \
      --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=0 --skip-log-bin \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --max-connections=200 --max-allowed-packet=64M "$@" >/dev/null 2>&1 &
    for _ in $(seq 150); do
      if mariadb-admin --no-defaults --socket="$dir/socket/$name.sock" -uroot ping \
        >/dev/null 2>&1; then
        echo "$port"
        return 0
      fi
      alive $! || break
      sleep 0.1
    done
    stop_pidfile "$dir/$name.pid"
  done
  echo "mariadb: the $name server did not start" >&2
  tail -n 20 "$dir/$name.log" >&2 || true
  return 1
}

# The test user (tessary, from 127.0.0.1 only, with a password) on the server named $1.
add_user() {
  mariadb --no-defaults --socket="$dir/socket/$1.sock" -uroot <<SQL
DROP USER IF EXISTS ''@'localhost', ''@'$(hostname)', 'root'@'127.0.0.1', 'root'@'::1';
CREATE USER 'tessary'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'tessary'@'127.0.0.1' WITH GRANT OPTION;
CREATE DATABASE tessary;
SQL
}

start() {
  stop
  rm -rf "$dir"
  # The server's user must reach its folders inside the run folder.
  chmod go+x "$TESSARY_TEST_RUN"
  mkdir -p "$dir/socket"
  chmod 755 "$dir"
  make_tls "$dir/certs" mariadb.test "DNS:localhost,DNS:mariadb.test"
  chown "$owner" "$dir/socket" "$dir/certs/server.key"
  chmod 700 "$dir/socket"
  # Only the pid files are written beside the data folders.
  chown "$owner" "$dir"

  as_owner mariadb-install-db --no-defaults --datadir="$dir/tls" \
    --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
    >"$dir/install.log" 2>&1 </dev/null || {
    cat "$dir/install.log" >&2
    return 1
  }
  cp -a "$dir/tls" "$dir/plain"

  password=$(openssl rand -hex 16)
  local port plain_port
  port=$(run_server tls --ssl-ca="$dir/certs/ca.crt" --ssl-cert="$dir/certs/server.crt" \
    --ssl-key="$dir/certs/server.key" --tls-version=TLSv1.2,TLSv1.3)
  plain_port=$(run_server plain --skip-ssl)
  add_user tls
  add_user plain

  umask 077
  cat >"$envfile" <<ENV
TESSARY_TEST_MYSQL_HOST=127.0.0.1
TESSARY_TEST_MYSQL_PORT=$port
TESSARY_TEST_MYSQL_PLAIN_PORT=$plain_port
TESSARY_TEST_MYSQL_USER=tessary
TESSARY_TEST_MYSQL_PASSWORD=$password
TESSARY_TEST_MYSQL_DATABASE=tessary
TESSARY_TEST_MYSQL_CA=$dir/certs/ca.crt
TESSARY_TEST_MYSQL_SOCKET=$dir/socket/tls.sock
ENV
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
