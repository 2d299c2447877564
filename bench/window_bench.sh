#!/usr/bin/env bash
# The window benchmark: the program (with its page's probe, on a fresh data folder with the sample
# workspace) and bench/window_floor, started in turns under one Xvfb screen and D-Bus session.
# For each it measures the time from the process start to the first painted frame of the page
# (for the program: of the workspace, and when the sample is connected) and, after two seconds of
# idling, the resident memory of the main process, the web process and the other WebKit
# children. Modes: "soft" (both given the soft renderer settings), "default" (both given the
# toolkit's own defaults) and "auto" (the program left to choose; the floor as in "soft").
# Each run also notes when its first top-level window is mapped; sqlitebrowser (bench/packages.txt,
# installed here) opens the program's sample database in turn with the others,
# and the program's time to its mapped window is compared with it.
# It prints the medians and the ratios program / floor per mode.
#   bench/window_bench.sh [build dir] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
rounds=${2:-5}
bash "$root/scripts/install-packages.sh" "$root/bench/packages.txt"
work=$(mktemp -d /tmp/tessary-window-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export GTK_A11Y=none NO_AT_BRIDGE=1 TESSARY_VANTREL_DISABLED=1
unset GSK_RENDERER WEBKIT_DISABLE_COMPOSITING_MODE WEBKIT_DISABLE_DMABUF_RENDERER
export PROGRAM="$build/app/tessary_probe" FLOOR="$build/bench/window_floor" WORK="$work"
export ROUNDS="$rounds"
for bin in "$PROGRAM" "$FLOOR"; do
  [ -x "$bin" ] || { echo "missing $bin (build the targets tessary_probe and window_floor)"; exit 1; }
done
xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session --config-file="$root/internal/platform/desktop/testdata/session.conf" -- \
  python3 "$root/bench/window_bench.py"
