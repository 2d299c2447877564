#!/usr/bin/env bash
# A private D-Bus session with the Secret Service unlocked by a test password, for keyring tests.
# start: writes the session's environment to $TESSARY_TEST_RUN/session.env; stop: ends both daemons.
set -euo pipefail
: "${TESSARY_TEST_RUN:?TESSARY_TEST_RUN must name the test run folder}"
dir="$TESSARY_TEST_RUN/keyring"
envfile="$TESSARY_TEST_RUN/session.env"

. "$(dirname "$0")/lib/process.sh"

stop() {
  stop_pidfile "$dir/keyring.pid"
  stop_pidfile "$dir/bus.pid"
  rm -f "$envfile"
}

start() {
  stop
  rm -rf "$dir"
  mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/cache" "$dir/runtime"
  chmod 700 "$dir" "$dir/runtime"
  # Everything the daemons (and anything the bus activates) see is fresh and private to this run.
  export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
  export XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime"
  unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

  # A bus of our own that activates nothing: only the daemon started below serves secrets.
  local address="unix:path=$dir/bus"
  cat >"$dir/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>$address</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --fork --nosyslog --print-pid >"$dir/bus.pid" \
    </dev/null 2>"$dir/bus.log"
  export DBUS_SESSION_BUS_ADDRESS="$address"

  local password="tessary-test-keyring"
  printf %s "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$dir/keyring.log" 2>&1 &
  echo $! >"$dir/keyring.pid"

  # Ready when a secret can be stored, found and removed again.
  local probe="probe-$$" ok=""
  for _ in $(seq 100); do
    if printf %s ready | secret-tool store --label=probe tessary-probe "$probe" 2>/dev/null &&
      [ "$(secret-tool lookup tessary-probe "$probe" 2>/dev/null)" = ready ]; then
      secret-tool clear tessary-probe "$probe"
      ok=1
      break
    fi
    alive "$(cat "$dir/keyring.pid")" || break
    sleep 0.05
  done
  if [ -z "$ok" ]; then
    echo "keyring: the Secret Service did not come up" >&2
    cat "$dir/bus.log" "$dir/keyring.log" >&2 || true
    stop
    return 1
  fi

  umask 077
  cat >"$envfile" <<ENV
DBUS_SESSION_BUS_ADDRESS=$address
TESSARY_TEST_KEYRING=1
TESSARY_TEST_KEYRING_PID=$(cat "$dir/keyring.pid")
ENV
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
