# The measuring part of bench/window_bench.sh (run inside its Xvfb screen and D-Bus session).
import json
import os
import signal
import statistics
import subprocess
import sys
import time

PROGRAM = os.environ["PROGRAM"]
FLOOR = os.environ["FLOOR"]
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


def wait_for(path, proc, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            time.sleep(0.05)  # written in one go, but give the writer its close
            with open(path) as f:
                return json.load(f)
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended early with {proc.returncode}")
        time.sleep(0.02)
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
    else:
        report = os.path.join(run_dir, "floor.json")
        # The size the program's workspace view takes on this screen (1440 by 900 clamped to it).
        args = [FLOOR, report, "1280", "800"]
    log = open(os.path.join(run_dir, "log"), "w")
    started = time.time() * 1000
    proc = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        got = wait_for(report, proc, 60)
        time.sleep(2)  # idle on the page before memory is read
        mem = memory(proc.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    origin = got["timeOrigin"] - started
    out = {"page": origin, "paint": origin + got["firstPaintMs"], **mem}
    if "connectedMs" in got:
        out["connected"] = origin + got["connectedMs"]
    return out


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    results = {}
    # Warm the caches (libraries, fonts, the shader cache) once for each program.
    for kind in ("floor", "program"):
        run(kind, SOFT, "warm")
    for n in range(ROUNDS):
        for mode, (program_env, floor_env) in MODES.items():
            for kind, env in (("floor", floor_env), ("program", program_env)):
                results.setdefault((mode, kind), []).append(run(kind, env, f"{mode}{n}"))
    print(f"window benchmark, {ROUNDS} rounds, medians (program / floor)")
    for mode in MODES:
        p, f = results[(mode, "program")], results[(mode, "floor")]
        line = [f"{mode:8}"]
        line.append("first paint %.0f / %.0f ms (%.2fx)" % (
            median(p, "paint"), median(f, "paint"), median(p, "paint") / median(f, "paint")))
        line.append("page start %.0f / %.0f ms" % (median(p, "page"), median(f, "page")))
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
