"""A fit that is stopped goes on where it stopped: each stage's result, and a running stage's state
every few minutes, kept in a folder of its own (--checkpoint), written whole (a temporary file,
fsync, rename).

The stages of a member's fit, in order: "train_0" (the first fit), then for each round r "mine_r"
(the hard windows found) and "train_r" (the fit on them), then "before_crossing" (the network as
fitted, before where the score crosses 20 is set). A stage that ended is loaded, never run again; a
fit that was running goes on from its last saved batch with the same order of windows and the same
optimiser state, so a fit stopped and resumed gives the network a fit run through gives.

The windows the fit reads lie in the work folder as files mapped into memory (their pages are the
system's to drop and read again, and fits that share a work folder share them), not copied."""
import json
import os
import time

import numpy as np

from .common import log

EVERY_SECONDS = 600.0  # a running stage's state is saved at least this often


def write_whole(path, save):
    """Writes a file through save(tmp_path) and renames it into place, synced."""
    tmp = f"{path}.{os.getpid()}.tmp"
    save(tmp)
    with open(tmp, "rb") as fh:
        os.fsync(fh.fileno())
    os.replace(tmp, path)
    fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def save_npz(path, arrays):
    def save(tmp):
        with open(tmp, "wb") as fh:
            np.savez(fh, **arrays)
    write_whole(path, save)


def save_npy(path, array):
    def save(tmp):
        with open(tmp, "wb") as fh:
            np.save(fh, array)
    write_whole(path, save)


class Checkpoints:
    """The stages of one fit in folder; a key (the options and the code that made the windows) must
    match the one the folder was started with, so a folder is never resumed by another fit."""

    def __init__(self, folder, key, every=EVERY_SECONDS, clock=time.monotonic):
        self.folder, self.every, self.clock = folder, every, clock
        os.makedirs(folder, exist_ok=True)
        marker = os.path.join(folder, "fit.json")
        if os.path.exists(marker):
            with open(marker) as fh:
                was = json.load(fh)
            if was != key:
                raise SystemExit(f"{folder} holds the checkpoints of another fit ({was}, not {key}): "
                                 "name a folder of its own for this one")
        else:
            def save(tmp):
                with open(tmp, "w") as fh:
                    fh.write(json.dumps(key, sort_keys=True))
            write_whole(marker, save)

    def path(self, name):
        return os.path.join(self.folder, name)

    # -- stages that ended

    def ended(self, stage):
        """The arrays a stage ended with, or None when it has not ended."""
        path = self.path(f"{stage}.npz")
        if not os.path.exists(path):
            return None
        with np.load(path) as z:
            return {k: z[k] for k in z.files}

    def end(self, stage, arrays):
        save_npz(self.path(f"{stage}.npz"), arrays)
        running = self.path(f"{stage}.running.npz")
        if os.path.exists(running):
            os.remove(running)
        log(f"checkpoint: {stage} ended")

    def windows(self, stage):
        """The mined windows a stage ended with, mapped from the folder, or None."""
        path = self.path(f"{stage}.feats.npy")
        if not os.path.exists(path) or self.ended(stage) is None:
            return None
        return np.load(path, mmap_mode="r")

    def end_with_windows(self, stage, feats, arrays):
        save_npy(self.path(f"{stage}.feats.npy"), np.ascontiguousarray(feats))
        self.end(stage, arrays)
        return np.load(self.path(f"{stage}.feats.npy"), mmap_mode="r")

    # -- a stage that is running

    def running(self, stage):
        path = self.path(f"{stage}.running.npz")
        if not os.path.exists(path):
            return None
        with np.load(path, allow_pickle=False) as z:
            state = {k: z[k] for k in z.files}
        log(f"checkpoint: {stage} goes on from epoch {int(state['epoch']) + 1}, batch at {int(state['at'])}")
        return state

    def saver(self, stage):
        """A function train() calls after each batch with a function that gives its state: it saves
        the state when EVERY_SECONDS have passed since the last save."""
        last = [self.clock()]

        def maybe_save(state_of):
            if self.clock() - last[0] < self.every:
                return
            save_npz(self.path(f"{stage}.running.npz"), state_of())
            last[0] = self.clock()
        return maybe_save


def params_of(arrays, prefix):
    return {k[len(prefix):]: v for k, v in arrays.items() if k.startswith(prefix)}


def with_prefix(params, prefix):
    return {prefix + k: v for k, v in params.items()}


class Windows:
    """Several arrays of windows [N_i, 96, 64] read as one [sum N_i, 96, 64], without copying them
    together: rows are gathered from the part that holds them."""

    def __init__(self, parts):
        self.parts = [p for p in parts if len(p)]
        self.starts = np.cumsum([0] + [len(p) for p in self.parts])
        rest = self.parts[0].shape[1:] if self.parts else (0,)
        self.shape = (int(self.starts[-1]),) + tuple(rest)
        self.dtype = self.parts[0].dtype if self.parts else np.float32

    def __len__(self):
        return self.shape[0]

    def plus(self, more):
        return Windows(self.parts + [more])

    def __getitem__(self, idx):
        if isinstance(idx, slice):
            idx = np.arange(*idx.indices(len(self)))
        idx = np.asarray(idx)
        if idx.dtype == bool:
            idx = np.nonzero(idx)[0]
        out = np.empty((len(idx),) + self.shape[1:], self.dtype)
        part = np.searchsorted(self.starts, idx, side="right") - 1
        for k in np.unique(part):
            sel = part == k
            rows = idx[sel] - self.starts[k]
            order = np.argsort(rows, kind="stable")  # read each part front to back
            got = np.asarray(self.parts[k][rows[order]])
            dest = np.nonzero(sel)[0][order]
            out[dest] = got
        return out

    def rows(self, chunk=4096):
        """The rows in order, chunk by chunk."""
        for p in self.parts:
            for lo in range(0, len(p), chunk):
                yield np.asarray(p[lo:lo + chunk])

    def scaling(self):
        """The mean and standard deviation of each band over every window and frame (float32), in
        two passes over the rows, without a copy of the whole."""
        n = 0
        total = None
        for x in self.rows():
            s = x.astype(np.float64).sum(axis=(0, 1))
            total = s if total is None else total + s
            n += x.shape[0] * x.shape[1]
        mean = total / n
        sq = None
        for x in self.rows():
            d = ((x.astype(np.float64) - mean) ** 2).sum(axis=(0, 1))
            sq = d if sq is None else sq + d
        return mean.astype(np.float32), (np.sqrt(sq / n) + 1e-3).astype(np.float32)
