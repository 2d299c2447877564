#!/usr/bin/env bash
# A MongoDB wire-protocol peer for the tests (no MongoDB server can be installed here): Debian's
# mockupdb speaking the protocol with mongomock as its query engine (lib/mongodb_peer.py), on
# 127.0.0.1 only, a plain port and a TLS port with a certificate signed by a CA made here. It logs
# every command document it receives to a file, so tests can assert what the client sent.
# start: writes the address and the log path to $TESSARY_TEST_RUN/mongodb.env; stop: ends it.
set -euo pipefail
: "${TESSARY_TEST_RUN:?TESSARY_TEST_RUN must name the test run folder}"
dir="$TESSARY_TEST_RUN/mongodb"
envfile="$TESSARY_TEST_RUN/mongodb.env"
here=$(dirname "$0")
. "$here/lib/process.sh"
. "$here/lib/tls.sh"

stop() {
  stop_pidfile "$dir/peer.pid"
  rm -f "$envfile"
}

start() {
  stop
  rm -rf "$dir"
  mkdir -p "$dir"
  make_tls "$dir/tls"
  local port tls_port
  # A port may be taken between the probe and the bind: then start again on other ports.
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    tls_port=$(free_port)
    # mockupdb is installed for the system's own Python, not for others first on PATH.
    /usr/bin/python3 -u "$here/lib/mongodb_peer.py" "$port" "$dir/commands.jsonl" \
      "$dir/tls/server.crt" "$dir/tls/server.key" "$tls_port" >"$dir/peer.log" 2>&1 &
    echo $! >"$dir/peer.pid"
    for _ in $(seq 100); do
      if grep -q '^ready' "$dir/peer.log" 2>/dev/null; then
        cat >"$envfile" <<ENV
TESSARY_TEST_MONGODB_HOST=127.0.0.1
TESSARY_TEST_MONGODB_PORT=$port
TESSARY_TEST_MONGODB_TLS_PORT=$tls_port
TESSARY_TEST_MONGODB_CA=$dir/tls/ca.crt
TESSARY_TEST_MONGODB_LOG=$dir/commands.jsonl
ENV
        return 0
      fi
      alive "$(cat "$dir/peer.pid")" || break
      sleep 0.1
    done
    stop_pidfile "$dir/peer.pid"
  done
  echo "the MongoDB peer did not start; see $dir/peer.log" >&2
  cat "$dir/peer.log" >&2 2>/dev/null || true
  return 1
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
