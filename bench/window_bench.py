# The measuring part of bench/window_bench.sh (run inside its Xvfb screen and D-Bus session).
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

PROGRAM = os.environ["PROGRAM"]
FLOOR = os.environ["FLOOR"]
PEER = shutil.which("sqlitebrowser")
WORK = os.environ["WORK"]
ROUNDS = int(os.environ["ROUNDS"])

SOFT = {"GSK_RENDERER": "cairo", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}
DEFAULT = {"GSK_RENDERER": "gl", "WEBKIT_DISABLE_COMPOSITING_MODE": "0",
           "WEBKIT_DISABLE_DMABUF_RENDERER": "0"}
MODES = {"soft": (SOFT, SOFT), "default": (DEFAULT, DEFAULT), "auto": ({}, SOFT)}


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def memory(pid):
    """Resident KiB of the main process, the web processes and the other WebKit children (the
    web process runs sandboxed further down the tree)."""
    web = other = 0
    todo = children(pid)
    while todo:
        child = todo.pop()
        todo += children(child)
        try:
            with open(f"/proc/{child}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if comm.startswith("WebKitWebProces"):
            web += rss_kib(child)
        elif comm.startswith("WebKit"):
            other += rss_kib(child)
    return {"main": rss_kib(pid), "web": web, "other": other}


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]


class XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong),
                ("window", ctypes.c_ulong), ("override_redirect", ctypes.c_int)]


class MapWatch:
    """Notes the time at which the first top-level window (not override-redirect) is mapped on
    the screen after start(): the root window's substructure events, read without blocking. One
    connection serves the whole run, which also keeps the X server from resetting between runs."""
    MAP_NOTIFY = 19
    SUBSTRUCTURE_NOTIFY_MASK = 1 << 19

    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.x.XPending.argtypes = [ctypes.c_void_p]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        self.x.XSelectInput(self.display, self.x.XDefaultRootWindow(self.display),
                            self.SUBSTRUCTURE_NOTIFY_MASK)
        self.x.XFlush(self.display)
        self.mapped = None

    def start(self):
        self.poll()
        self.mapped = None

    def poll(self):
        event = XEvent()
        while self.x.XPending(self.display) > 0:
            self.x.XNextEvent(self.display, ctypes.byref(event))
            now = time.time() * 1000
            if event.type != self.MAP_NOTIFY or self.mapped is not None:
                continue
            if not ctypes.cast(ctypes.byref(event), ctypes.POINTER(XMapEvent))[0].override_redirect:
                self.mapped = now
        return self.mapped



WATCH = None


def wait_for(path, proc, seconds, watch):
    end = time.time() + seconds
    while time.time() < end:
        watch.poll()
        if path is None:
            if watch.mapped is not None:
                return {}
        elif os.path.exists(path) and os.path.getsize(path) > 0:
            time.sleep(0.05)  # written in one go, but give the writer its close
            with open(path) as f:
                return json.load(f)
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended early with {proc.returncode}")
        time.sleep(0.002)
    raise RuntimeError(f"timed out waiting for {path}")


def run(kind, env_extra, n):
    run_dir = os.path.join(WORK, f"{kind}-{n}")
    os.makedirs(run_dir)
    env = dict(os.environ)
    env.update(env_extra)
    if kind == "program":
        probe = os.path.join(run_dir, "probe")
        os.makedirs(probe)
        env.update({"TESSARY_DATA_DIR": os.path.join(run_dir, "data"), "TESSARY_SAMPLE": "1",
                    "TESSARY_PROBE_DIR": probe, "TESSARY_PROBE_PLAN": "bench"})
        report = os.path.join(probe, "ready.json")
        args = [PROGRAM]
    elif kind == "peer":
        # The other SQLite program, opening the sample database the program made.
        report = None
        args = [PEER, os.path.join(WORK, "sample.db")]
    else:
        report = os.path.join(run_dir, "floor.json")
        # The size the program's workspace view takes on this screen (1440 by 900 clamped to it).
        args = [FLOOR, report, "1280", "800"]
    log = open(os.path.join(run_dir, "log"), "w")
    watch = WATCH
    watch.start()
    started = time.time() * 1000
    proc = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        got = wait_for(report, proc, 60, watch)
        if kind == "peer":
            time.sleep(0.5)
            return {"mapped": watch.mapped - started}
        time.sleep(2)  # idle on the page before memory is read
        watch.poll()
        mem = memory(proc.pid)
        if kind == "program" and not os.path.exists(os.path.join(WORK, "sample.db")):
            shutil.copy(os.path.join(run_dir, "data", "sample.db"), os.path.join(WORK, "sample.db"))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    origin = got["timeOrigin"] - started
    out = {"page": origin, "paint": origin + got["firstPaintMs"], **mem}
    out["mapped"] = watch.mapped - started if watch.mapped is not None else float("nan")
    if "connectedMs" in got:
        out["connected"] = origin + got["connectedMs"]
    return out


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    global WATCH
    WATCH = MapWatch()
    results = {}
    # Warm the caches (libraries, fonts, the shader cache) once for each program.
    kinds = ("floor", "program", "peer") if PEER else ("floor", "program")
    for kind in kinds:
        run(kind, SOFT, "warm")
    for n in range(ROUNDS):
        for mode, (program_env, floor_env) in MODES.items():
            for kind, env in (("floor", floor_env), ("program", program_env)):
                results.setdefault((mode, kind), []).append(run(kind, env, f"{mode}{n}"))
        if PEER:
            results.setdefault("peer", []).append(run("peer", {}, f"peer{n}"))
    print(f"window benchmark, {ROUNDS} rounds, medians (program / floor)")
    for mode in MODES:
        p, f = results[(mode, "program")], results[(mode, "floor")]
        line = [f"{mode:8}"]
        line.append("first paint %.0f / %.0f ms (%.2fx)" % (
            median(p, "paint"), median(f, "paint"), median(p, "paint") / median(f, "paint")))
        line.append("page start %.0f / %.0f ms" % (median(p, "page"), median(f, "page")))
        line.append("window mapped %.0f / %.0f ms" % (median(p, "mapped"), median(f, "mapped")))
        if PEER:
            peer = median(results["peer"], "mapped")
            line.append("mapped vs sqlitebrowser %.0f / %.0f ms (%.2fx)" % (
                median(p, "mapped"), peer, median(p, "mapped") / peer))
        line.append("sample connected %.0f ms" % median(p, "connected"))
        for key, label in (("main", "main RSS"), ("web", "web RSS"), ("other", "other WebKit RSS")):
            pm, fm = median(p, key) / 1024, median(f, key) / 1024
            line.append("%s %.0f / %.0f MiB (%.2fx)" % (label, pm, fm, pm / fm if fm else 0))
        print("; ".join(line))
    soft, default = results[("soft", "program")], results[("default", "program")]
    print("program, soft / default settings: first paint %.2fx, main RSS %.2fx, web RSS %.2fx" % (
        median(soft, "paint") / median(default, "paint"),
        median(soft, "main") / median(default, "main"),
        median(soft, "web") / median(default, "web")))


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as err:
        print(f"window benchmark failed: {err}", file=sys.stderr)
        sys.exit(1)
