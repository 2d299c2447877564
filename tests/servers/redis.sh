#!/usr/bin/env bash
# A throw-away Redis 7 server for the tests: nothing saved to disk, 127.0.0.1 only, a plain port
# and a TLS port with a certificate signed by a CA made here, and an ACL user with a password.
# start: writes the address and credentials to $TESSARY_TEST_RUN/redis.env; stop: ends the server.
set -euo pipefail
: "${TESSARY_TEST_RUN:?TESSARY_TEST_RUN must name the test run folder}"
dir="$TESSARY_TEST_RUN/redis"
envfile="$TESSARY_TEST_RUN/redis.env"
. "$(dirname "$0")/lib/process.sh"
. "$(dirname "$0")/lib/tls.sh"

stop() {
  stop_pidfile "$dir/redis.pid"
  rm -f "$envfile"
}

start() {
  stop
  rm -rf "$dir"
  mkdir -p "$dir"
  make_tls "$dir/tls"
  local port tls_port password
  password=$(openssl rand -hex 16)
  # A port may be taken between the probe and the bind: then start again on other ports.
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    tls_port=$(free_port)
    redis-server --bind 127.0.0.1 --port "$port" --protected-mode yes --save '' --appendonly no \
      --dir "$dir" --logfile "$dir/redis.log" --databases 16 \
      --tls-port "$tls_port" --tls-cert-file "$dir/tls/server.crt" \
      --tls-key-file "$dir/tls/server.key" --tls-ca-cert-file "$dir/tls/ca.crt" \
      --tls-auth-clients no \
      --user default on nopass '~*' '&*' '+@all' \
      --user tessary on ">$password" '~*' '&*' '+@all' &
    echo $! >"$dir/redis.pid"
    for _ in $(seq 100); do
      if redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG; then
        cat >"$envfile" <<ENV
TESSARY_TEST_REDIS_HOST=127.0.0.1
TESSARY_TEST_REDIS_PORT=$port
TESSARY_TEST_REDIS_TLS_PORT=$tls_port
TESSARY_TEST_REDIS_CA=$dir/tls/ca.crt
TESSARY_TEST_REDIS_USER=tessary
TESSARY_TEST_REDIS_PASSWORD=$password
ENV
        return 0
      fi
      alive "$(cat "$dir/redis.pid")" || break
      sleep 0.1
    done
    stop_pidfile "$dir/redis.pid"
  done
  echo "redis did not start; see $dir/redis.log" >&2
  cat "$dir/redis.log" >&2 2>/dev/null || true
  return 1
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
