#!/usr/bin/python3
"""`mivo --help` and `mivo --version` on the real program: each prints its text on standard output
and ends with code 0 at once, writing nothing anywhere (its home, data, cache, config and run-time
folders are empty temporary ones, and stay so). The usage text names every variable of the
switches table (docs/running.md), and README carries it word for word. An argument that is neither (`--helpme`) still
starts the program as before.

argv: the program, README.md, docs/running.md.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

MIVO, README, REFERENCE = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def environment(tmp):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MIVO_BROWSER_PORT")}
    env.update({"HOME": os.path.join(tmp, "home"), "XDG_DATA_HOME": os.path.join(tmp, "data"),
                "XDG_CONFIG_HOME": os.path.join(tmp, "config"), "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
                "XDG_RUNTIME_DIR": os.path.join(tmp, "run"), "MIVO_SHELL": "browser", "MIVO_PLATFORM": "sim",
                "PATH": "/usr/bin:/bin"})
    for key in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[key], mode=0o700)
    return env


def written(tmp):
    """Everything under `tmp` but the five empty folders the test made."""
    made = {"home", "data", "config", "cache", "run"}
    found = []
    for root, dirs, files in os.walk(tmp):
        for name in dirs + files:
            path = os.path.relpath(os.path.join(root, name), tmp)
            if path not in made:
                found.append(path)
    return sorted(found)


def ask(switch):
    with tempfile.TemporaryDirectory(prefix="mivo-help-") as tmp:
        env = environment(tmp)
        program = subprocess.Popen([MIVO, switch], env=env, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = program.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            program.kill()
            program.communicate()
            fail("mivo %s was still running after 10 s: it started the program" % switch)
        if program.returncode != 0:
            fail("mivo %s ended with code %d" % (switch, program.returncode))
        if err:
            fail("mivo %s wrote to standard error: %r" % (switch, err.decode(errors="replace")))
        left = written(tmp)
        if left:
            fail("mivo %s wrote %s" % (switch, ", ".join(left)))
        return out.decode()


def main():
    version = ask("--version")
    if not re.fullmatch(r"Mivo (\d+\.\d+\.\d+), build \1-[0-9A-Za-z.-]+\n", version):
        fail("mivo --version printed %r" % version)

    usage = ask("--help")
    if not usage.startswith("Usage: mivo"):
        fail("mivo --help printed %r" % usage)
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    with open(REFERENCE, encoding="utf-8") as f:
        table = f.read().split("## Switches", 1)[1].split("\n\n", 2)[1]
    variables = re.findall(r"^\| `([A-Z_]+)` \|", table, re.M)
    if len(variables) < 5:
        fail("the switches table of docs/running.md was not found")
    missing = [v for v in variables if v + "=" not in usage]
    if missing:
        fail("the usage text leaves out %s" % ", ".join(missing))
    for switch in ("--help", "--version"):
        if switch not in usage:
            fail("the usage text leaves out " + switch)
    if "```\n" + usage + "```" not in readme:
        fail("README does not carry the usage text word for word")

    # Any other argument: the program starts as before, and SIGTERM ends it with code 0.
    with tempfile.TemporaryDirectory(prefix="mivo-help-") as tmp:
        env = environment(tmp)
        shell_file = os.path.join(env["XDG_RUNTIME_DIR"], "app.mivo.desktop", "browser-shell.json")
        program = subprocess.Popen([MIVO, "--helpme"], env=env, cwd=tmp, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(shell_file) and program.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        started = os.path.exists(shell_file)
        program.send_signal(signal.SIGTERM)
        try:
            code = program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
            fail("mivo --helpme did not end on SIGTERM")
        if not started:
            fail("mivo --helpme did not start the program (it ended with %s)" % code)
        if code != 0:
            fail("mivo --helpme ended with code %d on SIGTERM" % code)
    print("ok: --help, --version and another argument")


main()
