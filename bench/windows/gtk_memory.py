#!/usr/bin/env python3
"""Where the GTK program's memory goes: the native process (what the program itself holds) and,
counted apart, the WebKit processes it starts (one web process per page, one network process).
Also the time from the program's start to its main page's first bridge message.

For the native process it reports resident memory (VmRSS) and its split from smaps: private
anonymous memory (heap, stacks: the program's own), and the file-backed part by library (the
code and data of GTK, WebKit, Mesa, ICU... that the loader maps; shared with other programs).
As a yardstick it reports the same figures, in the same run, for bench_webview_floor (one GTK
window with one web view and a page that posts one message: the floor GTK and WebKit make, with
nothing of ours) and for Xvfb.

Usage: gtk_memory.py <path of mivo> <path of bench_webview_floor> [seconds idle before measuring,
       default 10] [runs, default 3]
Starts its own Xvfb and session bus and a private data and run-time folder.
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


def smaps_split(pid):
    """(private anonymous KiB, file-backed KiB by short library name, other KiB)."""
    anon, files, other = 0, {}, 0
    name = ""
    for line in read(f"/proc/{pid}/smaps").splitlines():
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            parts = line.split(None, 5)
            name = parts[5] if len(parts) > 5 else ""
        elif line.startswith("Rss:"):
            kib = int(line.split()[1])
            if name.startswith("/") and not name.startswith("/memfd:") and "(deleted)" not in name:
                short = re.sub(r"\.so.*$", "", os.path.basename(name))
                files[short] = files.get(short, 0) + kib
            elif name in ("", "[heap]") or name.startswith("[stack") or name.startswith("[anon"):
                anon += kib
            else:
                other += kib
    return anon, files, other


def mib(kib):
    return f"{kib / 1024:7.1f} MiB"


def measure(program, root, display, env_extra, idle):
    """Starts program, waits for its main page's first message and `idle` seconds, measures."""
    env = dict(os.environ, DISPLAY=display, MIVO_SHELL="gtk", MIVO_PLATFORM="sim",
               XDG_DATA_HOME=f"{root}/data", XDG_RUNTIME_DIR=f"{root}/run", **env_extra)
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
    try:
        deadline = time.monotonic() + 30
        while "main" not in spoke and time.monotonic() < deadline and mivo.poll() is None:
            time.sleep(0.01)
        time.sleep(idle)
        ticks0, t0 = cpu_ticks(mivo.pid), time.monotonic()
        time.sleep(min(idle, 10))
        cpu = 100 * (cpu_ticks(mivo.pid) - ticks0) / TICK / (time.monotonic() - t0)
        anon, files, other = smaps_split(mivo.pid)
        return {
            "spoke": spoke.get("main"), "rss": status_kib(mivo.pid, "VmRSS"), "anon": anon, "files": files,
            "other": other, "cpu": cpu, "threads": status_kib(mivo.pid, "Threads"),
            "kids": [(c, n, status_kib(c, "VmRSS")) for c, n in children(mivo.pid)],
        }
    finally:
        mivo.send_signal(signal.SIGTERM)
        try:
            mivo.wait(10)
        except subprocess.TimeoutExpired:
            mivo.kill()
            mivo.wait()


def report(label, results, runs):
    best = min(results, key=lambda r: r["rss"])
    starts = sorted(r["spoke"] for r in results if r["spoke"] is not None)
    print(f"== {label}")
    print("start -> main page's first bridge message: "
          + (f"median {starts[len(starts) // 2]:.2f} s over {len(starts)} runs ({', '.join(f'{s:.2f}' for s in starts)})"
             if starts else "never (the page did not speak)"))
    print(f"native process, idle with its windows ({runs} runs, smallest shown):")
    print(f"  resident            {mib(best['rss'])}   (runs: {', '.join(mib(r['rss']).strip() for r in results)})")
    print(f"  private anonymous   {mib(best['anon'])}   (heap, stacks, GL buffers: the program's own)")
    print(f"  other               {mib(best['other'])}")
    print(f"  file-backed         {mib(sum(best['files'].values()))}   (libraries' code and data), largest:")
    for name, kib in sorted(best["files"].items(), key=lambda kv: -kv[1])[:12]:
        print(f"      {name:<40} {mib(kib)}")
    print(f"  threads {best['threads']}, cpu {best['cpu']:.2f} % of one core while idle")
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
    root = tempfile.mkdtemp(prefix="mivo-gtk-memory-")
    os.makedirs(f"{root}/run", mode=0o700)
    display = ":84"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stderr=subprocess.DEVNULL)
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True)
    address, bus_pid = bus.stdout.split()[:2]
    time.sleep(1)
    try:
        env = {"DBUS_SESSION_BUS_ADDRESS": address}
        for label, path in (("mivo", program), ("floor", floor)):
            results = [measure(path, root, display, env, idle) for _ in range(runs)]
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
