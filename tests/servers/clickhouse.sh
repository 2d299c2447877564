#!/usr/bin/env bash
# A throw-away ClickHouse 18.16 server for the tests, run from a config of our own: the native
# protocol on 127.0.0.1 only, a plain port and a secure port with a certificate signed by a CA
# made here, data and temporary files under $TESSARY_TEST_RUN, and a test user with a password.
# start: writes the addresses and credentials to $TESSARY_TEST_RUN/clickhouse.env; stop: ends it.
set -euo pipefail
: "${TESSARY_TEST_RUN:?TESSARY_TEST_RUN must name the test run folder}"
dir="$TESSARY_TEST_RUN/clickhouse"
envfile="$TESSARY_TEST_RUN/clickhouse.env"
. "$(dirname "$0")/lib/process.sh"
. "$(dirname "$0")/lib/tls.sh"

stop() {
  stop_pidfile "$dir/clickhouse.pid"
  rm -f "$envfile"
}

write_config() {
  local port=$1 tls_port=$2 hash=$3
  cat >"$dir/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$dir/server.log</log><errorlog>$dir/error.log</errorlog><console>0</console></logger>
  <listen_host>127.0.0.1</listen_host>
  <tcp_port>$port</tcp_port>
  <tcp_port_secure>$tls_port</tcp_port_secure>
  <openSSL>
    <server>
      <certificateFile>$dir/tls/server.crt</certificateFile>
      <privateKeyFile>$dir/tls/server.key</privateKeyFile>
      <verificationMode>none</verificationMode>
      <loadDefaultCAFile>false</loadDefaultCAFile>
      <cacheSessions>true</cacheSessions>
      <disableProtocols>sslv2,sslv3,tlsv1,tlsv1_1</disableProtocols>
      <preferServerCiphers>true</preferServerCiphers>
    </server>
  </openSSL>
  <max_connections>200</max_connections>
  <keep_alive_timeout>3</keep_alive_timeout>
  <max_concurrent_queries>100</max_concurrent_queries>
  <mark_cache_size>67108864</mark_cache_size>
  <uncompressed_cache_size>67108864</uncompressed_cache_size>
  <path>$dir/data/</path>
  <tmp_path>$dir/tmp/</tmp_path>
  <format_schema_path>$dir/format_schemas/</format_schema_path>
  <users_config>$dir/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <timezone>UTC</timezone>
  <mlock_executable>false</mlock_executable>
  <builtin_dictionaries_reload_interval>3600</builtin_dictionaries_reload_interval>
  <max_session_timeout>3600</max_session_timeout>
  <default_session_timeout>60</default_session_timeout>
</yandex>
XML
  cat >"$dir/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <profiles>
    <default><max_memory_usage>2000000000</max_memory_usage><load_balancing>random</load_balancing></default>
    <readonly><readonly>1</readonly></readonly>
  </profiles>
  <users>
    <default>
      <password></password>
      <networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
    </default>
    <tessary>
      <password_sha256_hex>$hash</password_sha256_hex>
      <networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
    </tessary>
  </users>
  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors><result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time></interval></default></quotas>
</yandex>
XML
}

start() {
  stop
  rm -rf "$dir"
  mkdir -p "$dir/data" "$dir/tmp" "$dir/format_schemas"
  make_tls "$dir/tls" clickhouse.test "DNS:localhost,DNS:clickhouse.test"
  local port tls_port password hash
  password=$(openssl rand -hex 16)
  hash=$(printf %s "$password" | sha256sum | cut -d' ' -f1)
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    tls_port=$(free_port)
    write_config "$port" "$tls_port" "$hash"
    (cd "$dir" && exec /usr/sbin/clickhouse-server --config-file="$dir/config.xml" \
      >"$dir/stdout.log" 2>&1) &
    echo $! >"$dir/clickhouse.pid"
    for _ in $(seq 300); do
      if clickhouse-client --host 127.0.0.1 --port "$port" --query 'SELECT 1' >/dev/null 2>&1; then
        clickhouse-client --host 127.0.0.1 --port "$port" --query 'CREATE DATABASE tessary'
        umask 077
        cat >"$envfile" <<ENV
TESSARY_TEST_CLICKHOUSE_HOST=127.0.0.1
TESSARY_TEST_CLICKHOUSE_PORT=$port
TESSARY_TEST_CLICKHOUSE_TLS_PORT=$tls_port
TESSARY_TEST_CLICKHOUSE_CA=$dir/tls/ca.crt
TESSARY_TEST_CLICKHOUSE_USER=tessary
TESSARY_TEST_CLICKHOUSE_PASSWORD=$password
TESSARY_TEST_CLICKHOUSE_DATABASE=tessary
ENV
        return 0
      fi
      alive "$(cat "$dir/clickhouse.pid")" || break
      sleep 0.1
    done
    stop_pidfile "$dir/clickhouse.pid"
  done
  echo "clickhouse did not start; see $dir/error.log" >&2
  tail -n 20 "$dir/error.log" "$dir/stdout.log" >&2 2>/dev/null || true
  return 1
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
