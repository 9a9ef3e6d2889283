#!/usr/bin/env python3
"""The idle program on the GTK shell: resident memory and CPU of the native process (the web views'
own WebKit processes are left out) while it sits idle with its main window, then with the main window
hidden, beside the same figures for Xvfb itself in the same run as a yardstick.

Usage: gtk_idle.py <path of mivo> [seconds per phase, default 60]
Starts its own Xvfb and a private data and run-time folder; needs Xvfb and xdotool.
"""
import os, shutil, signal, subprocess, sys, tempfile, time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def phase(name, pids, seconds):
    start = {p: cpu_ticks(p) for p in pids.values()}
    time.sleep(seconds)
    for label, p in pids.items():
        used = (cpu_ticks(p) - start[p]) / TICK
        print(f"{name:>14} {label:>6}: rss {rss_kib(p) / 1024:7.1f} MiB  cpu {100 * used / seconds:5.2f} % of one core")


def main():
    if len(sys.argv) < 2 or not shutil.which("Xvfb"):
        print(__doc__)
        return 77
    program, seconds = sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    root = tempfile.mkdtemp(prefix="mivo-gtk-idle-")
    os.makedirs(f"{root}/run", mode=0o700)
    display = ":83"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stderr=subprocess.DEVNULL)
    time.sleep(1)
    env = dict(os.environ, DISPLAY=display, MIVO_SHELL="gtk", MIVO_PLATFORM="sim", XDG_DATA_HOME=f"{root}/data",
               XDG_RUNTIME_DIR=f"{root}/run")
    env.pop("WAYLAND_DISPLAY", None)
    started = time.monotonic()
    mivo = subprocess.Popen([program], env=env, stderr=subprocess.DEVNULL)
    try:
        time.sleep(5)
        print(f"started in at most {time.monotonic() - started:.1f} s (settle time)")
        pids = {"mivo": mivo.pid, "Xvfb": xvfb.pid}
        phase("main shown", pids, seconds)
        if shutil.which("xdotool"):
            subprocess.run(["xdotool", "search", "--name", "^Mivo$", "windowunmap"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            phase("main hidden", pids, seconds)
    finally:
        mivo.send_signal(signal.SIGTERM)
        mivo.wait(10)
        xvfb.terminate()
        xvfb.wait(10)
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
