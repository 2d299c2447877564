#!/usr/bin/env bash
# Runs the program under Xvfb. On a data folder it cannot read it ends with the fatal log line and
# status 1. On a fresh data folder with the sample workspace: the page comes up
# and answers bound calls, a screenshot is taken, a window close is refused while the page reports
# pending edits (the page gets "quit"), and the page's CloseWindow ends the program with status 0.
# Two more runs with edits pending end cleanly on SIGTERM and on SIGINT, without asking: status 0,
# after their services closed and telemetry shut down. A window manager frames the window: the
# whole frame fits the screen's work area once the workspace has widened it; the copy and paste
# keys and the Edit menu's Copy, pressed as a user would, put the focused cell, the selected rows
# or the selected text on the X clipboard and paste its text into a cell; the sidebar's and the
# footer's lists are drawn in the page's look, not as the toolkit's boxes.
#   xvfb_test.sh <program> <xclose> <session.conf> <screenshot.png>
set -euo pipefail
bin=$(realpath "$1")
xclose=$(realpath "$2")
bus=$(realpath "$3")
shot=$(realpath -m "$4")
work=$(mktemp -d /tmp/tessary-xvfb-XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run"
export TESSARY_DATA_DIR="$work/data" TESSARY_SAMPLE=1 TESSARY_VANTREL_DISABLED=1
export TESSARY_PROBE_DIR="$work/probe"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TESSARY_PROBE_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No accessibility bus is running in a fresh session; starting one costs seconds.
export GTK_A11Y=none NO_AT_BRIDGE=1
export BIN="$bin" XCLOSE="$xclose" SHOT="$shot" WORK="$work"

xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --config-file="$bus" -- bash -c '
  set -euo pipefail
  probe=$TESSARY_PROBE_DIR
  wait_for() {  # file, seconds
    for _ in $(seq 1 $(($2 * 10))); do
      [ -s "$1" ] && return 0
      [ -s "$probe/failed.json" ] && { echo "the page failed: $(cat "$probe/failed.json")"; return 1; }
      kill -0 $pid 2>/dev/null || { echo "the program ended early"; return 1; }
      sleep 0.1
    done
    echo "timed out waiting for $1"; return 1
  }
  openbox --sm-disable > "$WORK/openbox.log" 2>&1 &
  for _ in $(seq 1 300); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
  done
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id" || { echo "no window manager"; exit 1; }
  # A data folder whose saved connections cannot be read ends the program before any window is shown.
  mkdir -p "$WORK/broken" && echo "{broken" > "$WORK/broken/connections.json"
  status=0
  TESSARY_DATA_DIR="$WORK/broken" timeout 60 "$BIN" > /dev/null 2> "$WORK/fatal.log" || status=$?
  grep -qE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ." "$WORK/fatal.log" &&
    [ $status -eq 1 ] || { echo "no fatal log line (status $status):"; cat "$WORK/fatal.log"; exit 1; }
  date +%s%3N > "$WORK/started"
  "$BIN" > "$WORK/program.log" 2>&1 &
  pid=$!
  failed() { echo "$1"; cat "$WORK/program.log"; kill $pid 2>/dev/null; exit 1; }
  wait_for "$probe/copy-cell.json" 60 || failed "the grid never came up"
  # The window that the window manager manages (the toolkit keeps other windows of that title).
  win=
  for id in $(xdotool search --onlyvisible --name "^Tessary\$"); do
    xprop -id "$id" WM_STATE 2>/dev/null | grep -q Normal && { win=$id; break; }
  done
  [ -n "$win" ] || failed "no window titled Tessary"
  xdotool windowactivate --sync "$win" || true
  # Each step: the page has set the focus up; the keys go to the window as typed; the X clipboard
  # must then hold the page'"'"'s text, byte for byte.
  for step in copy-cell copy-rows copy-text copy-menu paste; do
    wait_for "$probe/$step.json" 60 || failed "no step $step"
    python3 -c "import json,sys; sys.stdout.write(json.load(open(sys.argv[1]))[\"expected\"])" \
      "$probe/$step.json" > "$WORK/expected"
    if [ $step = paste ]; then
      # The page must stage the text it pastes before it goes on to the next step.
      printf "Pasted name" | xclip -selection clipboard
      xdotool key --clearmodifiers ctrl+v
      touch "$probe/$step.done"
      continue
    elif [ $step = copy-menu ]; then
      # F10 opens the menu bar at File; Edit is next, opened on its first row, Copy its fourth.
      xdotool key --clearmodifiers F10 Right Down Down Down Return
    else
      xdotool key --clearmodifiers ctrl+c
    fi
    for _ in $(seq 1 300); do
      xclip -o -selection clipboard > "$WORK/clipboard" 2>/dev/null || true
      cmp -s "$WORK/expected" "$WORK/clipboard" && break
      sleep 0.1
    done
    cmp -s "$WORK/expected" "$WORK/clipboard" ||
      failed "$step: the clipboard holds \"$(cat "$WORK/clipboard")\", not \"$(cat "$WORK/expected")\""
    echo "$step: the clipboard holds the page'"'"'s text"
    touch "$probe/$step.done"
  done
  wait_for "$probe/ready.json" 60 || failed "the page did not finish"
  # The window widens for the workspace: all of it, frame included, stays in the work area.
  fits() {
    python3 - "$win" <<"PY"
import re, subprocess, sys
win = sys.argv[1]
info = subprocess.run(["xwininfo", "-id", win], capture_output=True, text=True).stdout
def get(key):
    found = re.search(key + r":\s+(-?\d+)", info)
    if not found:
        print("no geometry for the window:", info)
        sys.exit(1)
    return int(found.group(1))
x, y, w, h = get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")
ext = subprocess.run(["xprop", "-id", win, "_NET_FRAME_EXTENTS"], capture_output=True, text=True).stdout
left, right, top, bottom = (int(v) for v in re.findall(r"-?\d+", ext.split("=")[-1])[:4])
area = subprocess.run(["xprop", "-root", "_NET_WORKAREA"], capture_output=True, text=True).stdout
ax, ay, aw, ah = (int(v) for v in re.findall(r"\d+", area.split("=")[-1])[:4])
frame = (x - left, y - top, w + left + right, h + top + bottom)
print("window %dx%d at %d,%d; frame %dx%d at %d,%d; work area %dx%d at %d,%d" % (
    w, h, x, y, frame[2], frame[3], frame[0], frame[1], aw, ah, ax, ay))
ok = top > 0 and frame[0] >= ax and frame[1] >= ay and frame[0] + frame[2] <= ax + aw \
    and frame[1] + frame[3] <= ay + ah and w > 960
sys.exit(0 if ok else 1)
PY
  }
  for _ in $(seq 1 150); do fits > "$WORK/fits" && break; sleep 0.2; done
  fits || failed "the framed window does not fit the work area"
  sleep 1  # idle on the sample workspace before memory is read
  # The web process runs sandboxed, further down the process tree.
  web_kib=0; net_kib=0
  walk() {
    local c kib
    for c in $(cat /proc/$1/task/*/children 2>/dev/null); do
      kib=$(awk "/^VmRSS/ {print \$2}" /proc/$c/status 2>/dev/null || echo 0)
      case $(cat /proc/$c/comm 2>/dev/null) in
        WebKitWebProces) web_kib=$((web_kib + ${kib:-0})) ;;
        WebKitNetworkPr) net_kib=$((net_kib + ${kib:-0})) ;;
      esac
      walk $c
    done
  }
  walk $pid
  main_kib=$(awk "/^VmRSS/ {print \$2}" /proc/$pid/status)
  echo "{\"mainKiB\": $main_kib, \"webKiB\": $web_kib, \"networkKiB\": $net_kib}" > "$WORK/memory.json"
  import -window root "$SHOT"
  import -window "$win" "$WORK/client.png"
  "$XCLOSE" Tessary
  wait_for "$probe/quit.json" 30 || { cat "$WORK/program.log"; kill $pid 2>/dev/null; exit 1; }
  ended() {  # the program ends by itself with status 0
    local status=0
    timeout 30 tail --pid=$pid -f /dev/null || { echo "the program did not quit"; kill -9 $pid; return 1; }
    wait $pid || status=$?
    [ $status -eq 0 ] || { echo "the program exited $status"; cat "$WORK/program.log"; return 1; }
  }
  ended
  [ -s "$probe/exit.json" ] || { echo "the program did not end normally"; exit 1; }

  # Edits pending: a signal ends the program without the page being asked, and it closes normally.
  for signal in TERM INT; do
    probe=$WORK/probe-$signal
    mkdir -p "$probe"
    TESSARY_PROBE_DIR="$probe" TESSARY_PROBE_PLAN=signal "$BIN" > "$WORK/program.log" 2>&1 &
    pid=$!
    wait_for "$probe/ready.json" 60 || { cat "$WORK/program.log"; kill -9 $pid 2>/dev/null; exit 1; }
    kill -$signal $pid
    ended
    [ -s "$probe/exit.json" ] || { echo "SIG$signal did not end the program normally"; exit 1; }
  done
'
python3 - "$work/probe/ready.json" "$work/probe/quit.json" "$work/memory.json" "$work/started" "$work/client.png" <<'PY'
import json, subprocess, sys
ready, quit, memory = (json.load(open(p)) for p in sys.argv[1:4])
started = float(open(sys.argv[4]).read())
client = sys.argv[5]

def pixels(x, y, w, h):
    raw = subprocess.run(["convert", client, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]

# The menu bar (File, Edit, Connection, Tools at the window's top left) must read: its titles
# against its background at a contrast of 4.5:1 at least.
raw = subprocess.run(["convert", client, "-crop", "260x22+0+0", "+repage", "-depth", "8", "rgb:-"],
                     capture_output=True, check=True).stdout
def luminance(r, g, b):
    lin = lambda c: c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    return 0.2126 * lin(r / 255) + 0.7152 * lin(g / 255) + 0.0722 * lin(b / 255)
levels = sorted(luminance(*raw[i:i + 3]) for i in range(0, len(raw), 3))
background = levels[len(levels) // 2]
text = max(levels, key=lambda l: abs(l - background))
contrast = (max(text, background) + 0.05) / (min(text, background) + 0.05)
print("menu bar contrast %.1f:1" % contrast)
assert contrast >= 4.5, "the menu bar's titles do not stand out from it (%.1f:1)" % contrast
assert ready["appInfo"].get("result", {}).get("version") == "0.1.3", ready["appInfo"]

# The lists are drawn by the page: the schema list borderless on the sidebar's colour, the page
# size list a #3b3b3b line around the page's background, as in the browser (the toolkit's own
# box is a lighter button with its own border).
size = subprocess.run(["identify", "-format", "%w %h", client], capture_output=True, text=True, check=True).stdout
top = int(size.split()[1]) - ready["viewport"]["height"]  # the menu bar sits above the page
near = lambda p, c: all(abs(a - b) <= 4 for a, b in zip(p, c))
for name, inside, edge in (("schema", (0x25, 0x25, 0x25), (0x25, 0x25, 0x25)),
                           ("pageSize", (0x1e, 0x1e, 0x1e), (0x3b, 0x3b, 0x3b))):
    box = ready["lists"][name]
    # The engine snaps a half pixel up.
    x, y = int(box["x"] + 0.5), int(box["y"] + 0.5) + top
    w, h = int(box["width"]), int(box["height"])
    body = pixels(x + 2, y + 2, w - 4, h - 4)
    share = sum(near(p, inside) for p in body) / len(body)
    line = pixels(x + w // 4, y, w // 2, 1)
    print("%s list %dx%d: %.0f%% of it in the page's colour, its top line %s" % (
        name, w, h, share * 100, line[len(line) // 2]))
    assert share >= 0.6, "the %s list is not drawn in the page's look" % name
    assert all(near(p, edge) for p in line), "the %s list's edge is not the page's" % name
assert ready["viewport"]["width"] > 960, "the workspace view did not widen the window"
assert quit["quitSeen"], quit
for path, kind in (("/icon.png", "image/png"), ("/database-logos/postgres.svg", "image/svg+xml")):
    asset = ready["assets"][path]
    assert asset["status"] == 200 and asset["type"].startswith(kind) and asset["bytes"] > 0, (path, asset)
page_start = ready["timeOrigin"] - started
print("after process start: page loading %.0f ms, first frame %.0f ms, first paint of the page's "
      "content %.0f ms, sample workspace connected %.0f ms" % (
          page_start, page_start + (ready["firstFrameMs"] or 0), page_start + ready["firstPaintMs"],
          page_start + ready["connectedMs"]))
print("appInfo round trip median %.2f ms, p95 %.2f ms" % (ready["appInfoMedianMs"], ready["appInfoP95Ms"]))
print("resident memory idle: main process %d KiB, web process %d KiB, network process %d KiB" % (
    memory["mainKiB"], memory["webKiB"], memory["networkKiB"]))
PY
[ -s "$shot" ]
