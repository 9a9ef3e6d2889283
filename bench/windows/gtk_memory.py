#!/usr/bin/env python3
"""Where the GTK program's memory goes: the native process (what the program itself holds) and,
counted apart, the WebKit processes it starts (one web process per page, one network process).
Also the time from the program's start to its main page's first bridge message.

For the native process it reports resident memory (VmRSS), its proportional share (Pss) and the part
no other process maps (private; of it, the written pages), split by kind from smaps: the GL driver,
WebKit, GTK, the program's own binary, heap and anonymous memory... VmRSS counts a shared library
page whole in every process that maps it, so the web view processes' libraries show in it too.
As a yardstick it reports the same figures, in the same run, for bench_webview_floor (one GTK
window with one web view and a page that posts one message: the floor GTK and WebKit make, with
nothing of ours) and for Xvfb.

Usage: gtk_memory.py <path of mivo> <path of bench_webview_floor> [seconds idle before measuring,
       default 10] [runs, default 3] [seconds over which the idle CPU is taken, default 10]
Starts its own Xvfb and session bus and a private data and run-time folder. For the start-up time run
it on quiet cores, e.g. `taskset -c 6 gtk_memory.py build/app/mivo build/bench/windows/bench_webview_floor 2 10`
(the start-up figure is the p50 and the largest over the runs).
"""
import os, re, shutil, signal, subprocess, sys, tempfile, threading, time

TICK = os.sysconf("SC_CLK_TCK")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def status_kib(pid, key):
    m = re.search(rf"^{key}:\s+(\d+)", read(f"/proc/{pid}/status"), re.M)
    return int(m.group(1)) if m else 0


def cpu_ticks(pid):
    fields = read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def children(pid):
    """Every descendant of pid with its command name."""
    parent = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            stat = read(f"/proc/{d}/stat")
            if stat:
                parent[int(d)] = int(stat.rsplit(")", 1)[1].split()[1])
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c, pp in parent.items():
            if pp == p:
                out.append((c, read(f"/proc/{c}/comm").strip()))
                todo.append(c)
    return out


# Where a mapping's pages belong, by the file or kind of the mapping.
GROUPS = (
    ("GL driver (Mesa, LLVM)", r"^(libLLVM|.*_dri|libz3|libgallium|libglapi|libvulkan|libdrm_)"),
    ("GL dispatch (glvnd, epoxy)", r"^(libGL|libEGL|libGLX|libGLdispatch|libepoxy|libgbm)$"),
    ("WebKit and JavaScriptCore", r"^(libwebkit2gtk|libjavascriptcoregtk)"),
    ("speech synthesis voices (linked by WebKit)", r"^libflite"),
    ("GTK, GDK, cairo, pango, fonts", r"^(libgtk|libgdk|libcairo|libpango|libharfbuzz|libfreetype|libfontconfig|libpixman|libatk|.*\.ttf|.*\.otf)"),
    ("GLib, GIO", r"^(libglib|libgio|libgobject|libgmodule)"),
    ("speech model runtime (ours)", r"^(libdnnl|libprotobuf|libonnx)"),
    ("the program's own binary", r"^(mivo|bench_webview_floor)$"),
    ("heap and anonymous (malloc arenas, stacks, images)", r"^\[(anon|heap|stack)"),
    ("X shared memory (window images)", r"^SYSV"),
)
FIELDS = ("Rss", "Pss", "Private_Clean", "Private_Dirty", "Shared_Clean", "Shared_Dirty")


def smaps_groups(pid):
    """{group: {field: KiB}} and {short file name: Rss KiB} from /proc/pid/smaps."""
    groups, files, key = {}, {}, None
    for line in read(f"/proc/{pid}/smaps").splitlines():
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            parts = line.split(None, 5)
            name = parts[5].strip() if len(parts) > 5 else ""
            short = re.sub(r"\.so.*$", "", os.path.basename(name)) if name.startswith("/") else (name or "[anon]")
            if name.startswith("/SYSV"):
                short = "SYSV"
            key = next((g for g, pattern in GROUPS if re.match(pattern, short)), "other libraries and files")
            continue
        m = re.match(r"^(\w+):\s+(\d+) kB", line)
        if m and key and m.group(1) in FIELDS:
            g = groups.setdefault(key, dict.fromkeys(FIELDS, 0))
            g[m.group(1)] += int(m.group(2))
            if m.group(1) == "Rss":
                files[short] = files.get(short, 0) + int(m.group(2))
    return groups, files


def start_xvfb():
    """An Xvfb of our own on a display it picks itself (never one a running program may use):
    gives the process and the display (":N")."""
    reader, writer = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stderr=subprocess.DEVNULL, pass_fds=(writer,))
    os.close(writer)
    with os.fdopen(reader) as f:
        number = f.readline().strip()
    if not number.isdigit():
        xvfb.kill()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number


def mib(kib):
    return f"{kib / 1024:7.1f} MiB"


def start_gtk_program(program, env_extra):
    """Starts program with the GTK shell on the simulated machine, or on the one MIVO_PLATFORM names
    (env_extra on top of our environment).
    Gives the process and a dict that a watching thread fills with each window's first "the page
    spoke" line: label -> seconds after the start."""
    env = dict(os.environ, MIVO_SHELL="gtk", **env_extra)
    env.setdefault("MIVO_PLATFORM", "sim")  # MIVO_PLATFORM=linux: the machine's own sound server
    env.setdefault("MIVO_LOG", "shell:debug")  # "the page spoke" is a debug line of the shell
    env.pop("WAYLAND_DISPLAY", None)
    started = time.monotonic()
    mivo = subprocess.Popen([program], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    spoke = {}

    def watch():
        for line in mivo.stderr:
            m = re.search(r"window (\S+): the page spoke", line)
            if m and m.group(1) not in spoke:
                spoke[m.group(1)] = time.monotonic() - started

    threading.Thread(target=watch, daemon=True).start()
    return mivo, spoke


def end_program(mivo):
    """Asks the program to quit, and kills it when it has not within 10 s."""
    mivo.send_signal(signal.SIGTERM)
    try:
        mivo.wait(10)
    except subprocess.TimeoutExpired:
        mivo.kill()
        mivo.wait()


def measure(program, root, display, env_extra, idle, cpu_window):
    """Starts program, waits for its main page's first message and `idle` seconds, measures."""
    mivo, spoke = start_gtk_program(
        program, dict(DISPLAY=display, XDG_DATA_HOME=f"{root}/data", XDG_RUNTIME_DIR=f"{root}/run", **env_extra))
    try:
        deadline = time.monotonic() + 30
        while "main" not in spoke and time.monotonic() < deadline and mivo.poll() is None:
            time.sleep(0.01)
        time.sleep(idle)
        ticks0, t0 = cpu_ticks(mivo.pid), time.monotonic()
        time.sleep(cpu_window)
        cpu = 100 * (cpu_ticks(mivo.pid) - ticks0) / TICK / (time.monotonic() - t0)
        groups, files = smaps_groups(mivo.pid)
        return {
            "spoke": spoke.get("main"), "rss": status_kib(mivo.pid, "VmRSS"), "groups": groups, "files": files,
            "cpu": cpu, "cpu_seconds": cpu_window, "threads": status_kib(mivo.pid, "Threads"),
            "kids": [(c, n, status_kib(c, "VmRSS")) for c, n in children(mivo.pid)],
        }
    finally:
        end_program(mivo)


def report(label, results, runs):
    best = min(results, key=lambda r: r["rss"])
    starts = sorted(r["spoke"] for r in results if r["spoke"] is not None)
    print(f"== {label}")
    if starts:
        p50 = starts[(len(starts) - 1) // 2]
        print(f"start -> main page's first bridge message: p50 {p50:.2f} s, max {starts[-1]:.2f} s over "
              f"{len(starts)} of {runs} runs ({', '.join(f'{s:.2f}' for s in starts)})")
    else:
        print("start -> main page's first bridge message: never (the page did not speak)")
    total = {f: sum(g[f] for g in best["groups"].values()) for f in FIELDS}
    print(f"native process, idle with its windows ({runs} runs, the one with the smallest resident figure):")
    print(f"  resident (VmRSS)    {mib(best['rss'])}   (runs: {', '.join(mib(r['rss']).strip() for r in results)})")
    print(f"  proportional (Pss)  {mib(total['Pss'])}   (shared pages divided among the processes that map them)")
    print(f"  private             {mib(total['Private_Clean'] + total['Private_Dirty'])}   "
          f"(pages no other process maps; of them written: {mib(total['Private_Dirty']).strip()})")
    print(f"  shared clean        {mib(total['Shared_Clean'])}   (library pages also mapped by another process,"
          " counted whole in the resident figure)")
    print(f"  {'by kind (MiB)':<52}{'resident':>9}{'Pss':>8}{'private':>9}{'written':>9}")
    for name, g in sorted(best["groups"].items(), key=lambda kv: -kv[1]["Rss"]):
        print(f"  {name:<52}{g['Rss'] / 1024:9.1f}{g['Pss'] / 1024:8.1f}"
              f"{(g['Private_Clean'] + g['Private_Dirty']) / 1024:9.1f}{g['Private_Dirty'] / 1024:9.1f}")
    print("  largest files: " + ", ".join(f"{n} {kib / 1024:.1f}" for n, kib in
                                          sorted(best["files"].items(), key=lambda kv: -kv[1])[:8]))
    print(f"  threads {best['threads']}, cpu {best['cpu']:.2f} % of one core over {best['cpu_seconds']:.0f} s idle")
    print("processes it started (not counted in the native figure):")
    for c, n, kib in best["kids"]:
        print(f"  {n:<24} {mib(kib)}")


def main():
    if len(sys.argv) < 3 or not shutil.which("Xvfb") or not shutil.which("dbus-daemon"):
        print(__doc__)
        return 77
    program, floor = sys.argv[1], sys.argv[2]
    idle = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    cpu_window = float(sys.argv[5]) if len(sys.argv) > 5 else 10.0
    root = tempfile.mkdtemp(prefix="mivo-gtk-memory-")
    os.makedirs(f"{root}/run", mode=0o700)
    xvfb, display = start_xvfb()
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True,
                         # the accessibility bus keeps its switch in memory, never in the person's settings
                         env=dict(os.environ, GSETTINGS_BACKEND="memory"))
    address, bus_pid = bus.stdout.split()[:2]
    time.sleep(1)
    try:
        env = {"DBUS_SESSION_BUS_ADDRESS": address}
        for label, path in (("mivo", program), ("floor", floor)):
            results = [measure(path, root, display, env, idle, cpu_window) for _ in range(runs)]
            report(label, results, runs)
        print(f"yardstick: Xvfb resident {mib(status_kib(xvfb.pid, 'VmRSS'))}")
    finally:
        xvfb.terminate()
        xvfb.wait(10)
        try:
            os.kill(int(bus_pid), signal.SIGTERM)
        except (ValueError, ProcessLookupError):
            pass
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
