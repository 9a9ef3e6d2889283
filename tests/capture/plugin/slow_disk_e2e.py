#!/usr/bin/python3
"""A disk that stalls under the real program while it records (a slow USB stick, a network file
system): nothing is lost, capture_status answers at once throughout, and the status, the log and the
summary say that the disk was slow, never that the sound stopped.

The data folder is a small FUSE file system of this test's own (python3-fusepy), passing everything
through to a folder, except that each write to the meeting's file sleeps 3 s from 5 s to 12 s after
the file was made. One program, simulated machine (a 440 Hz microphone, a 1000 Hz output), one
meeting of 16 s while capture_status is asked four times a second.

Exit 77 (skipped) when not root, when fusepy, /dev/fuse or ffmpeg are missing, or when the file system
cannot be mounted here.
"""
import asyncio
import errno
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from mivo_bridge import Bridge, connect, decode_stereo, fail, private_env, read_shell  # noqa: E402


def skip(why):
    print("skipped: " + why, file=sys.stderr)
    sys.exit(77)


try:
    import fusepy
except ImportError:
    skip("python3-fusepy is not installed")
if not shutil.which("ffmpeg"):
    skip("ffmpeg is not installed")
if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
    skip("mounting the stalling file system needs root and /dev/fuse")

MIVO = sys.argv[1]
MACHINE = {
    "inputs": [{"id": "mic", "name": "Desk Microphone", "rate": 48000, "channels": 1,
                "signal": {"tone": 440, "dbfs": -20}}],
    "outputs": [{"id": "spk", "name": "Speakers", "rate": 48000, "channels": 2,
                 "signal": {"tone": 1000, "dbfs": -20}}],
    "defaultInput": "mic",
    "defaultOutput": "spk",
}
MEETING = "slow-disk"
SECONDS = 16.0
# Seconds after the meeting's file was made. Its first audio page reaches the disk about 7 s after it
# was made (a page holds 5.1 s, and the mix runs one to two seconds behind), and stalls there; the
# next write, 3 s later, stalls too, with two seconds to spare on a busy machine.
STALL_FROM, STALL_UNTIL, STALL_EACH = 5.0, 12.0, 3.0
ANSWER_LIMIT = 0.5  # a status that takes longer than this is waiting on something


class Stalling(fusepy.Operations):
    """Everything passes through to `root`; writes to the meeting's file stall for a while."""

    def __init__(self, root):
        self.root = root
        self.made = {}

    def _p(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def __call__(self, op, path, *args):
        try:
            return super().__call__(op, path, *args)
        except OSError as e:
            raise fusepy.FuseOSError(e.errno or errno.EIO)

    def access(self, path, mode):
        if not os.access(self._p(path), mode):
            raise fusepy.FuseOSError(errno.EACCES)

    def getattr(self, path, fh=None):
        st = os.lstat(self._p(path))
        return {k: getattr(st, k) for k in ("st_mode", "st_size", "st_uid", "st_gid", "st_nlink",
                                             "st_atime", "st_mtime", "st_ctime")}

    def chmod(self, path, mode):
        return os.chmod(self._p(path), mode)

    def chown(self, path, uid, gid):
        return os.chown(self._p(path), uid, gid)

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._p(path))

    def readlink(self, path):
        return os.readlink(self._p(path))

    def mkdir(self, path, mode):
        return os.mkdir(self._p(path), mode)

    def rmdir(self, path):
        return os.rmdir(self._p(path))

    def unlink(self, path):
        return os.unlink(self._p(path))

    def rename(self, old, new):
        return os.rename(self._p(old), self._p(new))

    def utimens(self, path, times=None):
        return os.utime(self._p(path), times)

    def statfs(self, path):
        st = os.statvfs(self._p(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                             "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def open(self, path, flags):
        return os.open(self._p(path), flags)

    def create(self, path, mode, fi=None):
        if path.endswith("/" + MEETING + ".ogg"):
            self.made[path] = time.monotonic()
        return os.open(self._p(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        made = self.made.get(path)
        if made is not None and STALL_FROM <= time.monotonic() - made < STALL_UNTIL:
            time.sleep(STALL_EACH)
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            return os.ftruncate(fh, length)
        return os.truncate(self._p(path), length)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return os.close(fh)

    def fsync(self, path, datasync, fh):
        return os.fsync(fh)


def serve(root, mountpoint):
    fusepy.FUSE(Stalling(root), mountpoint, foreground=True, nothreads=False)


async def drive(env, program, data, log):
    port, token = await read_shell(env, program)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        path = await b.start_recording(MEETING)
        started = time.monotonic()
        slowest_answer, seen_slow, statuses = 0.0, None, 0
        while time.monotonic() - started < SECONDS:
            asked = time.monotonic()
            st = await b.answer("plugin:capture|capture_status")
            took = time.monotonic() - asked
            statuses += 1
            slowest_answer = max(slowest_answer, took)
            if st.get("stalled"):
                fail("the sound was said to have stalled while only the disk was slow: %r" % st)
            if st.get("diskSlowNow") and seen_slow is None:
                seen_slow = st
            await asyncio.sleep(0.25)
        if slowest_answer > ANSWER_LIMIT:
            fail("capture_status took %.2f s to answer while the disk stalled" % slowest_answer)
        if seen_slow is None:
            fail("the status never said that the disk was slow")
        if "writeError" in seen_slow or seen_slow.get("writeLostSec") != 0.0 or seen_slow.get("writeWaitingSec", 0) <= 0 \
                or seen_slow.get("diskSlowSec", 0) < 1.0:
            fail("the status of a slow disk: %r" % seen_slow)
        summary = await b.answer("plugin:capture|stop_capture", limit=60)

    if summary["lostSec"] > 0.05 or summary["gaps"] != 0 or summary["gapsAt"] != [] \
            or summary.get("writeLostSec") != 0.0 or summary.get("diskSlowestSec", 0) < STALL_EACH - 0.1 \
            or summary.get("diskSlowSec", 0) < 2 * STALL_EACH - 0.2 or summary["stalls"] != 0:
        fail("a slow disk lost audio or was not told: %r" % summary)
    channels = decode_stereo(path)
    if channels is None:
        fail("ffmpeg could not decode %s" % path)
    decoded = len(channels[0]) / 48000.0
    if abs(decoded - summary["fileDurationSec"]) > 0.03 or abs(decoded - summary["wallClockSec"]) > 1.5:
        fail("the file decodes to %.2f s; the summary says %r s in the file of %r s recorded"
             % (decoded, summary["fileDurationSec"], summary["wallClockSec"]))
    log.seek(0)
    said = log.read().decode(errors="replace")
    if "the sound stopped" in said:
        fail("the log blamed the sound for a slow disk:\n" + said)
    if "warning capture: the disk is slow: a write of the recording has taken " not in said:
        fail("the log never said that the disk was slow:\n" + said)
    print("slow disk: %d statuses, the slowest answered in %.3f s; file %.2f s of %.2f s recorded, lostSec %r, "
          "diskSlowSec %r, diskSlowestSec %r" % (statuses, slowest_answer, decoded, summary["wallClockSec"],
                                                 summary["lostSec"], summary["diskSlowSec"], summary["diskSlowestSec"]))


def main():
    with tempfile.TemporaryDirectory(prefix="mivo-slow-disk-e2e-") as tmp:
        back = os.path.join(tmp, "back")
        data = os.path.join(tmp, "data", "app.mivo.desktop")
        os.makedirs(back, mode=0o700)
        os.makedirs(data)
        fs = multiprocessing.Process(target=serve, args=(back, data), daemon=True)
        fs.start()
        deadline = time.monotonic() + 10
        while not os.path.ismount(data):
            if not fs.is_alive() or time.monotonic() > deadline:
                fs.kill()
                skip("the FUSE file system cannot be mounted here")
            time.sleep(0.05)
        try:
            machine = os.path.join(tmp, "machine.json")
            with open(machine, "w") as f:
                json.dump(MACHINE, f)
            env = private_env(tmp, MIVO_PLATFORM="sim", MIVO_SIM=machine)
            log = open(os.path.join(tmp, "stderr.txt"), "w+b")
            program = subprocess.Popen([MIVO], env=env, stdout=subprocess.DEVNULL, stderr=log)
            try:
                asyncio.run(drive(env, program, data, log))
            except SystemExit:
                log.seek(0)
                said = log.read().decode(errors="replace")
                print("\n".join(l for l in said.splitlines()[-40:] if "#token=" not in l), file=sys.stderr)
                raise
            finally:
                if program.poll() is None:
                    program.terminate()
                    try:
                        program.wait(10)
                    except subprocess.TimeoutExpired:
                        program.kill()
                        program.wait()
        finally:
            subprocess.run(["fusermount", "-u", "-z", data])
            fs.join(5)
            if fs.is_alive():
                fs.kill()
    print("ok")


main()
