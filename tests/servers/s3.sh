#!/usr/bin/env bash
# A throw-away S3-compatible server for the tests (tests/s3, an npm package that checks signature
# version 4): 127.0.0.1 only, one bucket, one random key pair, objects kept under the run folder.
# start: writes the address, bucket and keys to $TESSARY_TEST_RUN/s3.env; stop: ends the server.
set -euo pipefail
: "${TESSARY_TEST_RUN:?TESSARY_TEST_RUN must name the test run folder}"
dir="$TESSARY_TEST_RUN/s3"
envfile="$TESSARY_TEST_RUN/s3.env"
peer="$(cd "$(dirname "$0")/../s3" && pwd)"
. "$(dirname "$0")/lib/process.sh"

stop() {
  stop_pidfile "$dir/s3.pid"
  rm -f "$envfile"
}

start() {
  stop
  rm -rf "$dir"
  mkdir -p "$dir/data"
  if [ ! -d "$peer/node_modules/@20minutes/s3rver" ]; then
    echo "s3: npm modules missing in $peer (run scripts/setup.sh)" >&2
    return 1
  fi
  local port bucket=tessary-backups access secret
  access=$(openssl rand -hex 10 | tr a-f A-F)
  secret=$(openssl rand -hex 20)
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    rm -f "$dir/server.log"
    node "$peer/server.cjs" "$port" "$dir/data" "$bucket" "$access" "$secret" \
      >"$dir/server.log" 2>&1 &
    echo $! >"$dir/s3.pid"
    for _ in $(seq 100); do
      if grep -q '^ready' "$dir/server.log" 2>/dev/null; then
        cat >"$envfile" <<ENV
TESSARY_TEST_S3_ENDPOINT=http://127.0.0.1:$port
TESSARY_TEST_S3_BUCKET=$bucket
TESSARY_TEST_S3_REGION=us-east-1
TESSARY_TEST_S3_ACCESS_KEY=$access
TESSARY_TEST_S3_SECRET_KEY=$secret
TESSARY_TEST_S3_DATA=$dir/data
ENV
        return 0
      fi
      alive "$(cat "$dir/s3.pid")" || break
      sleep 0.1
    done
    stop_pidfile "$dir/s3.pid"
  done
  echo "s3 server did not start; see $dir/server.log" >&2
  cat "$dir/server.log" >&2 2>/dev/null || true
  return 1
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
