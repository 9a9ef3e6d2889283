#!/usr/bin/env python3
"""The idle program on the GTK shell: resident memory (VmRSS, Pss, private) and CPU of the native
process and of its web processes while it sits idle, in these states:

  main shown     signed out, the main window open, no pill;
  sign-in wait   a sign-in whose browser could not be opened: the sign-in screen waits with its
                 spinner and offers the address to open by hand ("Mivo keeps waiting");
  Uploads        signed in to an account with dictation on: the main window open on Uploads (where
                 a sign-in lands) and the pill shown (main + pill);
  Record tab     the same on the Record tab;
  Dictation      the same on the Dictation tab;
  hidden + pill  the main window closed (hidden to the tray) as its close button does, the pill shown;
  real Uploads   a second start on the real platform (MIVO_PLATFORM=linux against a PulseAudio of the
                 bench's own, tests/support/pulse_server.py), signed in from the first start's
                 session, the main window on Uploads and the pill shown; left out without pulseaudio.

The CPU judged is the sum of the native process and the WebKit processes it started (their number
and summed Pss are listed too), and Xvfb is measured in the same run as a yardstick. So is a bare
WebKitGTK window (bench_webview_floor: one GTK window, one web view, nothing of ours), idle for the
same time in each run: the floor that GTK and WebKit make, which the program's idle CPU is read
against. The goal is at most 0.5 % of one core in every state for the program and its web processes
together (the summary says which states meet it).

The desktop is a real one in small: Xvfb, a session bus of the bench's own, openbox as the window
manager (when installed) and a tray host (bench_tray_host, the StatusNotifier watcher a panel
provides), so that the main window's close button hides it to the tray as on a desktop with a panel. Each state also lists the
busiest threads of the native process and of each web process (CPU milliseconds per 20 s, and
wake-ups per second: the thread's context switches), and the summary the wake-ups per second of every
thread of the program in each state. The tabs are pressed from the keyboard (Tab and Return on the
main window: the tabs are the page's first buttons, Record, Uploads, All day, Dictation).

The program shows the pill only for a signed-in account with dictation on, so the run starts the
service stand-in (tools/standin/standin.py --dictation) on 127.0.0.1:8787, the main page's built-in
service address, and signs in as a person would: Tab and Return on the main window press the first
"Continue with …" button; the program opens the sign-in address with `xdg-open`, which the bench
replaces (first on PATH). That opener first fails, as on a desktop where no browser opens, and keeps
the address it was given: the sign-in screen waits. After that state the bench opens the address
itself, as the person who copied it into a browser does: a fetch that follows the stand-in's
redirect back to the program. The pill counts as shown once its window ("мив") is mapped and viewable on the X server and its page
has spoken.

The first start runs on the simulated machine unless MIVO_PLATFORM says otherwise: with
MIVO_PLATFORM=linux (and PULSE_SERVER naming a running PulseAudio) its sound commands, such as the
main page's list_sources, cost what they cost on a desktop. The second start is always on the real
platform, against the bench's own PulseAudio.

Usage: gtk_idle.py <path of mivo> [seconds per state, default 60] [runs, default 1]
                   [--floor <bench_webview_floor>] [--tray-host <bench_tray_host>] [--shots DIR]
The floor and the tray host default to those of the build folder mivo lies in (bench/windows/ beside
app/). --shots DIR keeps a picture of the screen at the start of each state. Starts its own Xvfb,
session bus, window manager, tray host, stand-in, PulseAudio and private data and run-time folders; needs Xvfb, dbus-daemon, xdotool and xwininfo, and port 8787 free. Run it on quiet
cores, e.g. `taskset -c 6,7 gtk_idle.py build/app/mivo 60 3`.
"""
import ctypes, os, re, shutil, signal, socket, statistics, struct, subprocess, sys, tempfile, time, zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from gtk_memory import TICK, children, cpu_ticks, end_program, read, start_gtk_program, start_xvfb  # noqa: E402  (the /proc readers, start and end)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
try:
    from pulse_server import Pulse  # noqa: E402  (a PulseAudio of the bench's own, for the real platform's state)
except ImportError:
    Pulse = None
STANDIN = os.path.join(HERE, "..", "..", "tools", "standin", "standin.py")
PORT = 8787  # the main page's service address when the pages were built without another
PILL_TITLE = "мив"
DISPLAY = None

# While the file `fails` lies beside it, it fails as an opener that finds no browser does (status 4)
# and keeps the address in `asked`; else it hands over and ends at once, like the desktop's own
# opener, and the fetch goes on in a child.
OPENER = """#!/usr/bin/env python3
import os, sys, urllib.request
here = os.path.dirname(os.path.abspath(__file__))
if os.path.exists(os.path.join(here, "fails")):
    with open(os.path.join(here, "asked"), "w") as f:
        f.write(sys.argv[1])
    sys.exit(4)
if os.fork() == 0:
    os.setsid()
    urllib.request.urlopen(sys.argv[1], timeout=20).read()
"""


def rollup(pid):
    """{"Rss", "Pss", "Private"} in KiB from /proc/pid/smaps_rollup."""
    text = read(f"/proc/{pid}/smaps_rollup")
    got = {k: int(v) for k, v in re.findall(r"^(\w+):\s+(\d+) kB", text, re.M)}
    return {"Rss": got.get("Rss", 0), "Pss": got.get("Pss", 0),
            "Private": got.get("Private_Clean", 0) + got.get("Private_Dirty", 0)}


def web_pids(pid):
    """The WebKit processes the program started."""
    return [c for c, name in children(pid) if name.startswith("WebKit")]


def web_processes(pid):
    """The WebKit processes the program started: (count, summed Pss KiB)."""
    web = web_pids(pid)
    return len(web), sum(rollup(c)["Pss"] for c in web)


def ticks_or_zero(pid):
    try:
        return cpu_ticks(pid)
    except (IndexError, ValueError):
        return 0


def threads(pid):
    """{tid: (name, cpu ticks, context switches)} of each thread of pid."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        stat = read(f"/proc/{pid}/task/{tid}/stat")
        if not stat:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rsplit(")", 1)[1].split()
        switches = sum(int(v) for v in re.findall(r"^\w*ctxt_switches:\s+(\d+)", read(f"/proc/{pid}/task/{tid}/status"), re.M))
        out[int(tid)] = (name, int(fields[11]) + int(fields[12]), switches)
    return out


def thread_rows(pid, before, after, took, label):
    """Each thread of pid over the phase: (CPU ms per 20 s, wake-ups per second, tid, name)."""
    rows = []
    for tid, (name, ticks, switches) in after.items():
        _, t0, s0 = before.get(tid, (name, 0, 0))
        rows.append((1000 * (ticks - t0) / TICK * 20 / took, (switches - s0) / took, tid,
                     f"{label}{name}{'*' if tid == pid else ''}"))
    rows.sort(reverse=True)
    return rows


def thread_line(rows):
    """The busiest threads over the phase: CPU ms per 20 s and wake-ups per second."""
    shown = [f"{name} {ms:.0f} ms {ws:.1f}/s" for ms, ws, _, name in rows if ms or ws >= 1]
    return "busiest threads (CPU per 20 s, wake-ups per second; * a process's main thread): " + ", ".join(shown[:10])


SHOTS = None  # --shots DIR: a picture of the screen at the start of each state


def shot(name):
    """The screen (Xvfb's 1920 x 1080) at half size, as a PNG in SHOTS (read with XGetImage)."""
    if not SHOTS:
        return
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XGetImage.restype = ctypes.c_void_p
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                            ctypes.c_ulong, ctypes.c_int]
    x.XGetPixel.restype = ctypes.c_ulong
    x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x.XDestroyImage.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(DISPLAY.encode())
    if not d:
        return
    w, h = 1920, 1080
    img = x.XGetImage(d, x.XDefaultRootWindow(d), 0, 0, w, h, 0xFFFFFFFF, 2)  # ZPixmap
    rows = []
    for yy in range(0, h, 2):
        row = bytearray(b"\0")
        for xx in range(0, w, 2):
            p = x.XGetPixel(img, xx, yy)
            row += bytes(((p >> 16) & 255, (p >> 8) & 255, p & 255))
        rows.append(bytes(row))
    x.XDestroyImage(img)
    x.XCloseDisplay(d)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(os.path.join(SHOTS, name.replace(" ", "_") + ".png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w // 2, h // 2, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


def phase(name, mivo, xvfb, seconds):
    shot(name)
    pids = {"mivo": mivo, "Xvfb": xvfb}
    web = web_pids(mivo)
    start = {p: cpu_ticks(p) for p in pids.values()}
    web_start = {p: ticks_or_zero(p) for p in web}
    tasks = {p: threads(p) for p in [mivo] + web}
    t0 = time.monotonic()
    time.sleep(seconds)
    took = time.monotonic() - t0
    tasks_after = {p: threads(p) for p in tasks}
    out = {label: dict(rollup(p), cpu=100 * (cpu_ticks(p) - start[p]) / TICK / took) for label, p in pids.items()}
    out["web"] = web_processes(mivo)
    out["web_cpu"] = 100 * sum(max(0, ticks_or_zero(p) - t) for p, t in web_start.items()) / TICK / took
    out["sum"] = out["mivo"]["cpu"] + out["web_cpu"]
    rows = thread_rows(mivo, tasks[mivo], tasks_after[mivo], took, "")
    for i, p in enumerate(web, 1):
        rows += thread_rows(p, tasks[p], tasks_after[p], took, f"web{i}:")
    rows.sort(reverse=True)
    out["threads"] = {r[3]: r[1] for r in rows}
    out["wakeups"] = {"mivo": sum(r[1] for r in rows if not r[3].startswith("web")),
                      "web": sum(r[1] for r in rows if r[3].startswith("web"))}
    m = out["mivo"]
    print(f"{name:>14}  sum cpu {out['sum']:5.2f} %  | mivo: rss {m['Rss'] / 1024:6.1f} MiB  Pss {m['Pss'] / 1024:6.1f}"
          f"  private {m['Private'] / 1024:5.1f}  cpu {m['cpu']:5.2f} % {out['wakeups']['mivo']:5.1f} wake-ups/s"
          f"  | web processes {out['web'][0]} Pss {out['web'][1] / 1024:6.1f} MiB cpu {out['web_cpu']:4.2f} %"
          f" {out['wakeups']['web']:5.1f} wake-ups/s  | Xvfb rss {out['Xvfb']['Rss'] / 1024:5.1f} cpu {out['Xvfb']['cpu']:4.2f} %",
          flush=True)
    print(f"{'':>16}{thread_line(rows)}", flush=True)
    return out


def window_state(display, title):
    """(window id, viewable) of the first window with exactly this title, or (None, False)."""
    env = dict(os.environ, DISPLAY=display)
    ids = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], env=env, capture_output=True, text=True).stdout.split()
    for w in ids:
        info = subprocess.run(["xwininfo", "-id", w], env=env, capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info:
            return w, True
    return (ids[0] if ids else None), False


class ClientMessage(ctypes.Structure):
    """Xlib's XClientMessageEvent, padded to the size of an XEvent."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def close_window(display, window):
    """Asks the window to close, as a window manager does for its close button (WM_DELETE_WINDOW)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x11.XOpenDisplay(display.encode())
    if not d:
        return False
    e = ClientMessage(type=33, window=int(window), message_type=x11.XInternAtom(d, b"WM_PROTOCOLS", 0), format=32)
    e.data[0] = x11.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(d, int(window), 0, 0, ctypes.byref(e))
    x11.XFlush(d)
    x11.XCloseDisplay(d)
    return True


def wait_for(test, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.1)
    return False


def floor_phase(floor, root, display, xvfb, bus, seconds, n):
    """The bare web view, idle for as long as each state of the program."""
    proc, spoke = start_gtk_program(floor, dict(DISPLAY=display, XDG_DATA_HOME=f"{root}/floor{n}",
                                                XDG_RUNTIME_DIR=f"{root}/run", DBUS_SESSION_BUS_ADDRESS=bus))
    try:
        if not wait_for(lambda: "main" in spoke, 30):
            print("the bare web view's page never spoke", flush=True)
            return None
        time.sleep(5)
        pids = {"floor": proc.pid, "Xvfb": xvfb}
        web = web_pids(proc.pid)
        start = {label: cpu_ticks(p) for label, p in pids.items()}
        web_start = {p: ticks_or_zero(p) for p in web}
        t0 = time.monotonic()
        time.sleep(seconds)
        took = time.monotonic() - t0
        out = {label: dict(rollup(p), cpu=100 * (cpu_ticks(p) - start[label]) / TICK / took) for label, p in pids.items()}
        f = out["floor"]
        # Judged as the program is: the window's process and its web processes together.
        f["native_cpu"] = f["cpu"]
        f["web_cpu"] = 100 * sum(max(0, ticks_or_zero(p) - t) for p, t in web_start.items()) / TICK / took
        f["cpu"] = f["native_cpu"] + f["web_cpu"]
        print(f"{'bare web view':>14} floor: rss {f['Rss'] / 1024:6.1f} MiB  Pss {f['Pss'] / 1024:6.1f}  private {f['Private'] / 1024:5.1f}"
              f"  cpu {f['cpu']:5.2f} % (its process {f['native_cpu']:4.2f} %, {len(web)} web processes {f['web_cpu']:4.2f} %)"
              f"  | Xvfb cpu {out['Xvfb']['cpu']:4.2f} %", flush=True)
        return out
    finally:
        end_program(proc)


def open_by_hand(url):
    """The sign-in address opened in a browser by the person: the stand-in's redirect, followed back
    to the program, in a child of its own."""
    return subprocess.Popen([sys.executable, "-c", "import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=20).read()",
                             url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def keys(display, window, *names):
    """Presses keys on the window, one after the other."""
    xenv = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=xenv, capture_output=True)
    for k in names:
        subprocess.run(["xdotool", "key", "--window", window, k], env=xenv, capture_output=True)
        time.sleep(0.3)


def pill_shown(display, spoke):
    return window_state(display, PILL_TITLE)[1] and "pill" in spoke


def run_once(program, root, display, xvfb, path, bus, seconds, n):
    mivo, spoke = start_gtk_program(
        program, dict(DISPLAY=display, XDG_DATA_HOME=f"{root}/data{n}", XDG_RUNTIME_DIR=f"{root}/run", PATH=path,
                      DBUS_SESSION_BUS_ADDRESS=bus))
    results = {}
    try:
        if not wait_for(lambda: "main" in spoke, 30):
            print("the main page never spoke", flush=True)
            return None
        time.sleep(5)
        print(f"run {n}: main page spoke after {spoke['main']:.2f} s, then 5 s settle", flush=True)
        results["main shown"] = phase("main shown", mivo.pid, xvfb, seconds)
        main_id, _ = window_state(display, "Mivo")
        fails, asked_file = f"{root}/bin/fails", f"{root}/bin/asked"
        open(fails, "w").close()
        keys(display, main_id, "Tab", "Return")
        if not wait_for(lambda: os.path.exists(asked_file), 30):
            print("the sign-in press did not reach the opener within 30 s", flush=True)
            return None
        print(f"run {n}: the opener failed for the sign-in; 5 s settle", flush=True)
        time.sleep(5)
        results["sign-in wait"] = phase("sign-in wait", mivo.pid, xvfb, seconds)
        os.unlink(fails)
        with open(asked_file) as f:
            url = f.read()
        os.unlink(asked_file)
        fetch = open_by_hand(url)
        asked = time.monotonic()
        shown = wait_for(lambda: pill_shown(display, spoke), 60)
        fetch.wait(30)
        if not shown:
            print("the pill was not shown within 60 s of the address being opened by hand", flush=True)
            return None
        print(f"run {n}: signed in; the pill window is viewable and its page spoke "
              f"{time.monotonic() - asked:.2f} s after the address was opened, then 5 s settle", flush=True)
        time.sleep(5)
        results["Uploads"] = phase("Uploads", mivo.pid, xvfb, seconds)
        # The signed-in page has nothing focused: the first Tab reaches the first tab (Record).
        keys(display, main_id, "Tab", "Return")
        time.sleep(5)
        results["Record tab"] = phase("Record tab", mivo.pid, xvfb, seconds)
        keys(display, main_id, "Tab", "Tab", "Tab", "Return")
        time.sleep(5)
        results["Dictation"] = phase("Dictation", mivo.pid, xvfb, seconds)
        close_window(display, main_id)
        if not wait_for(lambda: not window_state(display, "Mivo")[1], 10) or not window_state(display, PILL_TITLE)[1]:
            print("the main window did not hide, or the pill went away with it", flush=True)
            return None
        results["hidden + pill"] = phase("hidden + pill", mivo.pid, xvfb, seconds)
    finally:
        end_program(mivo)
    if Pulse is None or not shutil.which("pulseaudio"):
        print(f"run {n}: no pulseaudio: the real platform's state is left out", flush=True)
        return results
    pulse = Pulse(f"{root}/pulse{n}")
    mivo, spoke = start_gtk_program(
        program, dict(DISPLAY=display, XDG_DATA_HOME=f"{root}/data{n}", XDG_RUNTIME_DIR=f"{root}/run", PATH=path,
                      DBUS_SESSION_BUS_ADDRESS=bus, MIVO_PLATFORM="linux",
                      PULSE_SERVER=f"unix:{root}/pulse{n}/run/pulse/native"))
    try:
        if not wait_for(lambda: "main" in spoke and pill_shown(display, spoke), 60):
            print("the second start on the real platform did not show the main page and the pill, signed in, within 60 s",
                  flush=True)
            return None
        time.sleep(5)
        main_id, _ = window_state(display, "Mivo")
        # A kept session lands on Uploads; pressed all the same, it is the same screen whatever the start showed.
        keys(display, main_id, "Tab", "Tab", "Return")
        time.sleep(5)
        print(f"run {n}: second start on the real platform, signed in from the kept session; on Uploads, 5 s settle", flush=True)
        results["real Uploads"] = phase("real Uploads", mivo.pid, xvfb, seconds)
        return results
    finally:
        end_program(mivo)
        pulse.stop()


GOAL = 0.5  # % of one core, in every state, the program and its web processes together
STATES = ("main shown", "sign-in wait", "Uploads", "Record tab", "Dictation", "hidden + pill", "real Uploads")


def summary(all_runs, floors):
    print(f"== median over {len(all_runs)} runs (the native process and its web processes)")
    cpu = [f["floor"]["cpu"] for f in floors]
    print(f"{'bare web view':>14}  cpu {statistics.median(cpu):5.2f} % of one core  (cpu runs: {', '.join('%.2f' % c for c in cpu)})")
    states = [s for s in STATES if all(s in r for r in all_runs)]
    for state in states:
        rows = [r[state] for r in all_runs]
        med = lambda f: statistics.median(f(r) for r in rows)
        print(f"{state:>14}  rss {med(lambda r: r['mivo']['Rss']) / 1024:6.1f} MiB  Pss {med(lambda r: r['mivo']['Pss']) / 1024:6.1f}"
              f"  private {med(lambda r: r['mivo']['Private']) / 1024:5.1f}  cpu {med(lambda r: r['mivo']['cpu']):5.2f} % of one core"
              f"  (cpu runs: {', '.join('%.2f' % r['mivo']['cpu'] for r in rows)})"
              f"  | web processes {int(med(lambda r: r['web'][0]))} Pss {med(lambda r: r['web'][1]) / 1024:6.1f} MiB"
              f" cpu {med(lambda r: r['web_cpu']):4.2f} %  | Xvfb cpu {med(lambda r: r['Xvfb']['cpu']):4.2f} %")
    print("| state | program + web processes | program | web processes | wake-ups/s (program, web) | bare window |")
    print("|---|---|---|---|---|---|")
    for state in states:
        rows = [r[state] for r in all_runs]
        med = lambda f: statistics.median(f(r) for r in rows)
        print(f"| {state} | {med(lambda r: r['sum']):.2f} % | {med(lambda r: r['mivo']['cpu']):.2f} % | {med(lambda r: r['web_cpu']):.2f} % "
              f"| {med(lambda r: r['wakeups']['mivo']):.1f}, {med(lambda r: r['wakeups']['web']):.1f} | {statistics.median(cpu):.2f} % |")
    print("wake-ups per second of each thread (median over runs; threads under 0.05/s in every state left out):")
    names = sorted({t for r in all_runs for s in states for t in r[s]["threads"]})
    rate = lambda state, t: statistics.median(r[state]["threads"].get(t, 0.0) for r in all_runs)
    names = [t for t in names if any(rate(s, t) >= 0.05 for s in states)]
    print("| thread | " + " | ".join(states) + " |")
    print("|---" * (len(states) + 1) + "|")
    for t in names:
        print(f"| {t} | " + " | ".join(f"{rate(s, t):.1f}" for s in states) + " |")
    for state in states:
        total = statistics.median(r[state]["sum"] for r in all_runs)
        native = statistics.median(r[state]["mivo"]["cpu"] for r in all_runs)
        web = statistics.median(r[state]["web_cpu"] for r in all_runs)
        print(f"{state}: {total:.2f} % of one core (the program {native:.2f} %, its web processes {web:.2f} %) beside the "
              f"bare web view's {statistics.median(cpu):.2f} % (goal at most {GOAL} % together): {'met' if total <= GOAL else 'NOT MET'}")


def option(args, name, default):
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value
    return default


def main():
    args = sys.argv[1:]
    tools = os.path.join(os.path.dirname(os.path.abspath(args[0])) if args else ".", "..", "bench", "windows")
    floor = option(args, "--floor", os.path.join(tools, "bench_webview_floor"))
    tray_host = option(args, "--tray-host", os.path.join(tools, "bench_tray_host"))
    shots = option(args, "--shots", None)
    needed = ("Xvfb", "dbus-daemon", "xdotool", "xwininfo")
    if not args or not all(shutil.which(t) for t in needed) or not os.access(floor, os.X_OK) \
            or not os.access(tray_host, os.X_OK):
        print(__doc__)
        return 77
    program = args[0]
    seconds = float(args[1]) if len(args) > 1 else 60.0
    runs = int(args[2]) if len(args) > 2 else 1
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", PORT)) == 0:
            print(f"port {PORT} is taken: the stand-in cannot take the main page's service address")
            return 77
    root = tempfile.mkdtemp(prefix="mivo-gtk-idle-")
    os.makedirs(f"{root}/run", mode=0o700)
    os.makedirs(f"{root}/bin")
    with open(f"{root}/bin/xdg-open", "w") as f:
        f.write(OPENER)
    os.chmod(f"{root}/bin/xdg-open", 0o755)
    path = f"{root}/bin:" + os.environ.get("PATH", "/usr/bin:/bin")
    xvfb, display = start_xvfb()
    global DISPLAY, SHOTS
    DISPLAY = display
    SHOTS = shots
    started = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True,
                             # the accessibility bus keeps its switch in memory, never in the person's settings
                             env=dict(os.environ, GSETTINGS_BACKEND="memory"))
    bus, bus_pid = started.stdout.split()[:2]
    desk_env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=bus)
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=desk_env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL) if shutil.which("openbox") else None
    host = subprocess.Popen([tray_host], env=desk_env, stdout=subprocess.PIPE, text=True)
    standin = subprocess.Popen([sys.executable, STANDIN, "--store", f"{root}/store", "--port", str(PORT),
                                "--dictation", "--idle-exit", "3600"], stdout=subprocess.PIPE, text=True)
    try:
        if "ready" not in host.stdout.readline():
            print("the tray host did not start")
            return 1
        if "listening" not in standin.stdout.readline():
            print("the stand-in did not start")
            return 1
        time.sleep(1)
        print(f"load average at start: {read('/proc/loadavg').split()[:3]}; window manager: "
              f"{'openbox' if wm else 'none'}; tray host: bench_tray_host", flush=True)
        all_runs, floors = [], []
        for n in range(1, runs + 1):
            r = run_once(program, root, display, xvfb.pid, path, bus, seconds, n)
            if r is None:
                return 1
            all_runs.append(r)
            f = floor_phase(floor, root, display, xvfb.pid, bus, seconds, n)
            if f is None:
                return 1
            floors.append(f)
        print(f"load average at end: {read('/proc/loadavg').split()[:3]}")
        summary(all_runs, floors)
    finally:
        for p in (standin, host, wm):
            if p:
                p.terminate()
                p.wait(10)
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
