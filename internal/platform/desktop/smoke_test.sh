#!/usr/bin/env bash
# Starts the desktop layer's small program under Xvfb twice with one home folder: the first run
# stays open for a screenshot of the whole screen, the second checks that the page's local storage
# survived. Both must report every check passed and exit 0.
#   smoke_test.sh <desktop_smoke> <screenshot.png>
set -euo pipefail
bin=$(realpath "$1")
shot=$(realpath -m "$2")
work=$(mktemp -d /tmp/desktop-smoke-XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No accessibility bus is running in a fresh session; starting one costs seconds.
export GTK_A11Y=none NO_AT_BRIDGE=1
export BIN="$bin" SHOT="$shot" WORK="$work"
bus=$(dirname "$(realpath "$0")")/testdata/session.conf

xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --config-file="$bus" -- bash -c '
  set -euo pipefail
  "$BIN" --hold --report "$WORK/first.json" > "$WORK/first.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    [ -s "$WORK/first.json" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$WORK/first.json" ]; then
    echo "the page never reported"; cat "$WORK/first.log"; kill $pid 2>/dev/null || true; exit 1
  fi
  import -window root "$SHOT"
  kill -TERM $pid
  status=0; wait $pid || status=$?
  [ $status -eq 0 ] || { echo "first run exited $status"; cat "$WORK/first.log"; exit 1; }
  timeout 60 "$BIN" --report "$WORK/second.json" > "$WORK/second.log" 2>&1 || {
    echo "second run failed"; cat "$WORK/second.log"; exit 1; }
'
first=$(cat "$work/first.json")
second=$(cat "$work/second.json")
echo "first:  $first"
echo "second: $second"
python3 - "$first" "$second" <<'PY'
import json, sys
first, second = (json.loads(a) for a in sys.argv[1:3])
assert first["ok"] and second["ok"], "a check failed"
assert second["page"]["previousToken"] == first["page"]["token"], "local storage did not persist"
for run in (first, second):
    print("page loading %.0f ms and first page call %.0f ms after process start (%.0f ms of "
          "processor time); round trip median %.2f ms, p95 %.2f ms; resident %d KiB" % (
              run["pageStartMs"], run["firstCallMs"], run["firstCallCpuMs"],
              run["page"]["pingMedianMs"],
              run["page"]["pingP95Ms"], run["residentKiB"]))
PY
[ -s "$shot" ]
