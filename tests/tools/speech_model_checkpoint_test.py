#!/usr/bin/python3
"""A fit stopped part way and run again gives the network a fit run through gives; the windows'
view reads what one array of them would; a checkpoint folder is never taken over by another fit."""
import json
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from speech_model import fit  # noqa: E402
from speech_model.checkpoint import Checkpoints, Windows  # noqa: E402
from speech_model.common import MELS  # noqa: E402


class Stop(Exception):
    pass


def small_fit():
    fit.CONVS = [(MELS, 6, 5, 1)] + [(6, 6, 5, 2)] * (fit.LAYERS - 1)
    rng = np.random.default_rng(3)
    feats = rng.standard_normal((90, 96, MELS)).astype(np.float32)
    labels = (rng.random(90) < 0.5).astype(np.float32)
    feats[labels > 0.5] += 0.5
    weights = np.ones(90, np.float32)
    return feats, labels, weights


def fitted(feats, labels, weights, resume=None, save=None):
    net = fit.Net(np.random.default_rng(7), feats.mean(axis=(0, 1)), feats.std(axis=(0, 1)) + 1e-3)
    fit.train(net, feats, labels, weights, np.random.default_rng(9), 2, epochs=3, batch=16, resume=resume, save=save)
    return net


class ResumeTest(unittest.TestCase):
    def test_a_fit_stopped_anywhere_goes_on_to_the_same_network(self):
        feats, labels, weights = small_fit()
        whole = fitted(feats, labels, weights)
        # 6 batches an epoch: stop after a batch inside the first epoch, at an epoch's end, and inside the last.
        for stop_after in (2, 6, 15):
            with tempfile.TemporaryDirectory() as tmp:
                stages = Checkpoints(tmp, {"fit": "small"}, every=0.0)
                save = stages.saver("train_0")
                saves = [0]

                def stopping(state_of):
                    save(state_of)
                    saves[0] += 1
                    if saves[0] == stop_after:
                        raise Stop()
                with self.assertRaises(Stop):
                    fitted(feats, labels, weights, save=stopping)
                state = stages.running("train_0")
                self.assertIsNotNone(state)
                # The epoch's order is drawn again from the generator as the epoch began, so a state
                # kept in the repository stays the size of the network, however many windows there are.
                self.assertNotIn("order", state)
                # A state saved before that, with the epoch's order and the generator after it, goes on too.
                r = np.random.default_rng(0)
                r.bit_generator.state = json.loads(str(state["rng_epoch"]))
                older = {k: v for k, v in state.items() if k != "rng_epoch"}
                older["order"] = r.permutation(len(feats))
                older["rng"] = np.array(json.dumps(r.bit_generator.state))
                for form, resume in (("now", state), ("older", older)):
                    again = fitted(feats, labels, weights, resume=resume, save=stages.saver("train_0"))
                    for k in whole.p:
                        np.testing.assert_array_equal(again.p[k], whole.p[k],
                                                      err_msg=f"{k} after a stop at {stop_after}, state saved {form}")

    def test_a_running_state_is_saved_only_as_often_as_asked(self):
        now = [0.0]
        with tempfile.TemporaryDirectory() as tmp:
            stages = Checkpoints(tmp, {"fit": "small"}, every=600.0, clock=lambda: now[0])
            save = stages.saver("train_0")
            made = []
            for t in (10.0, 599.0, 601.0, 700.0, 1205.0):
                now[0] = t
                save(lambda: made.append(t) or {"at": np.int64(len(made))})
            self.assertEqual(made, [601.0, 1205.0])

    def test_a_folder_of_another_fit_is_refused_and_an_ended_stage_is_loaded(self):
        with tempfile.TemporaryDirectory() as tmp:
            stages = Checkpoints(tmp, {"seed": 0})
            stages.end("train_0", {"p_w1": np.arange(4, dtype=np.float32)})
            np.testing.assert_array_equal(Checkpoints(tmp, {"seed": 0}).ended("train_0")["p_w1"], np.arange(4))
            with self.assertRaises(SystemExit) as refused:
                Checkpoints(tmp, {"seed": 1})
            self.assertIn("another fit", str(refused.exception))
            self.assertIsNone(stages.ended("train_1"))


class MiningTest(unittest.TestCase):
    def test_mining_kept_block_by_block_finds_what_one_run_finds_and_loads_what_it_kept(self):
        import wave
        from speech_model import mining, sets
        fit.CONVS = [(MELS, 6, 5, 1)] + [(6, 6, 5, 2)] * (fit.LAYERS - 1)
        with tempfile.TemporaryDirectory() as tmp:
            track = os.path.join(tmp, "track.wav")
            rng = np.random.default_rng(1)
            t = np.arange(48000 * 12) / 48000
            x = (0.3 * np.sin(2 * np.pi * 220 * t * (1 + 0.1 * np.sin(t))) + 0.05 * rng.standard_normal(len(t)))
            with wave.open(track, "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(48000)
                w.writeframes((np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())
            sets.SRC["tracks_fit"] = [(track, len(t))]
            net = fit.Net(np.random.default_rng(7), np.zeros(MELS, np.float32), np.ones(MELS, np.float32))
            net.p[f"b{fit.OUT}"][:] = 40.0  # every window scores high: every window is mined
            old = (mining.MINE_SECONDS, mining.MINE_BLOCK)
            mining.MINE_SECONDS, mining.MINE_BLOCK = 3.0, 2
            try:
                whole, whole_flat = mining.mine(net, -100.0, 1, 5, 2)
                keep = os.path.join(tmp, "blocks")
                kept, kept_flat = mining.mine(net, -100.0, 1, 5, 2, keep=keep)
                self.assertEqual(sorted(os.listdir(keep)), ["0.npz", "2.npz", "4.npz"])
                self.assertGreater(len(whole), 0)
                np.testing.assert_array_equal(kept, whole)
                np.testing.assert_array_equal(kept_flat, whole_flat)
                real = mining.with_pool
                mining.with_pool = lambda *a, **k: self.fail("a kept block was mined again")
                try:
                    again, _ = mining.mine(net, -100.0, 1, 5, 2, keep=keep)
                finally:
                    mining.with_pool = real
                np.testing.assert_array_equal(again, whole)
            finally:
                mining.MINE_SECONDS, mining.MINE_BLOCK = old


class WindowsTest(unittest.TestCase):
    def test_rows_come_as_one_array_gives_them(self):
        rng = np.random.default_rng(5)
        parts = [rng.standard_normal((n, 3, 2)).astype(np.float32) for n in (5, 0, 7, 1)]
        whole = np.concatenate(parts)
        with tempfile.TemporaryDirectory() as tmp:
            np.save(os.path.join(tmp, "a.npy"), parts[2])
            parts[2] = np.load(os.path.join(tmp, "a.npy"), mmap_mode="r")
            view = Windows(parts[:3]).plus(parts[3])
            self.assertEqual(view.shape, whole.shape)
            mask = rng.random(len(whole)) < 0.5
            for idx in (np.array([12, 0, 5, 4, 11, 6]), np.array([], np.int64), rng.permutation(len(whole)), mask,
                        slice(3, 10), slice(None)):
                np.testing.assert_array_equal(view[idx], whole[idx])
            mean, std = view.scaling()
            np.testing.assert_allclose(mean, whole.mean(axis=(0, 1)), rtol=1e-5, atol=1e-6)
            np.testing.assert_allclose(std, whole.std(axis=(0, 1)) + 1e-3, rtol=1e-5, atol=1e-6)


if __name__ == "__main__":
    unittest.main()
