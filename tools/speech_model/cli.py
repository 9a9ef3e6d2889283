"""The command line of tools/fit_speech_model.py."""
import os
import argparse
import gc
import shutil
import hashlib
import json
import sys
import tempfile

import numpy as np

from . import fit, mining
from .common import MELS, log, reference_blas
from .sources import MORE
from .sets import (
    SRC, fit_music, fit_office, fit_people, fit_speech, fit_steady, fit_synthetic, fit_typing, load_sources,
    make_set,
)
from .fit import (
    Ensemble, GATE_MARGIN, GATE_SLOPE, LAYERS, Net, distil_targets, gate, move_bias, net_logits,
    train,
)
from .mining import MINE_STRETCHES, crossing_shift, mine
from .onnx_file import export, net_from_file, net_tensors
from .goals import goals_report, held_out_report, load_goal_sources
from .goldens import golden_cases
from .ship_rule import print_verdict, ship_verdict
from .checkpoint import Checkpoints, Windows, params_of, with_prefix
from .sets import code_key


# What each fitting set is and what a mistake on one of its windows costs: (name, items, maker,
# label, weight). Music, desk sounds and steady sounds beside speech cost more than synthetic ones.
FIT_SETS = [
    ("speech", None, fit_speech, 1.0, 2.0),
    ("people", None, fit_people, 1.0, None),  # weight: --people-weight
    ("synthetic", 1400, fit_synthetic, 0.0, 1.0),
    ("music", 4800, fit_music, 0.0, 3.0),
    ("typing", 300, fit_typing, 0.0, 2.0),
    ("office", 300, fit_office, 0.0, 2.0),
    ("steady", 500, fit_steady, 0.0, 3.0),
]
# The recorded sounds whose 999th window in a thousand bounds where the score crosses 20.
QUIET = ("typing", "office", "steady")
ROUNDS = 3  # rounds of fitting again with the hard music windows found


MINED_WEIGHT = 4.0


def checkpoints(a, threshold):
    """The fit's checkpoints (--checkpoint), or None: the folder is tied to this fit's options and to
    the code that made its windows."""
    if not a.checkpoint:
        return None
    key = {"seed": a.seed, "epochs": a.epochs, "rounds": a.rounds, "more_epochs": a.more_epochs, "width": a.width,
           "shards": a.shards, "people_weight": a.people_weight, "quiet_stretches": a.quiet_stretches,
           "more_people": a.more_people, "more_voices": a.more_voices, "over_music": a.over_music,
           "more_music": a.more_music, "every_level": a.every_level,
           "distil": a.distil, "sets": code_key(), "gate": round(float(threshold), 6)}
    return Checkpoints(a.checkpoint, key)


def fit_stage(stages, stage, net, run):
    """One fitting stage: loaded when it ended before, else run (going on from its last saved state)."""
    if stages is None:
        run(None, None)
        return
    done = stages.ended(stage)
    if done is not None:
        net.p.update(params_of(done, "p_"))
        log(f"checkpoint: {stage} loaded")
        return
    run(stages.running(stage), stages.saver(stage))
    stages.end(stage, with_prefix(net.p, "p_"))


def mined(stages, rnd, run):
    """A round's hard windows and their flatness: loaded when found before, else found and kept."""
    if stages is None:
        return run(None)
    stage = f"mine_{rnd}"
    feats = stages.windows(stage)
    if feats is not None:
        log(f"checkpoint: {stage} loaded ({len(feats)} windows)")
        return feats, stages.ended(stage)["flat"]
    blocks = stages.path(f"{stage}.blocks")
    hard, hard_flat = run(blocks)
    kept = stages.end_with_windows(stage, hard, {"flat": hard_flat}), hard_flat
    shutil.rmtree(blocks, ignore_errors=True)
    return kept


def ship(a, report):
    """With --ship-against, the ship rule's verdict on OUT, printed and kept in the report."""
    if not a.ship_against:
        return
    with open(a.ship_against) as fh:
        verdict = ship_verdict(report, json.load(fh), a.scan_ratio)
    print_verdict(verdict)
    report["ship"] = {"ships": verdict[0], "musts": [list(m) for m in verdict[1]], "aims": [list(m) for m in verdict[2]]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "mivo-speech-fit"))
    ap.add_argument("--jobs", type=int, default=3, help="worker processes (the result does not depend on it)")
    ap.add_argument("--report")
    ap.add_argument("--epochs", type=int, default=16, help="epochs of the first round")
    ap.add_argument("--people-weight", type=float, default=2.0, help="what a missed window of recorded people costs")
    ap.add_argument("--calibration-pieces", type=int, default=mining.CALIBRATION_PIECES,
                    help="pieces that set where the score crosses 20 (half music, half quiet speech)")
    ap.add_argument("--rounds", type=int, default=ROUNDS, help="rounds with the hard music windows")
    ap.add_argument("--width", type=int, default=fit.CONVS[1][1], help="channels of the convolutions")
    ap.add_argument("--more-epochs", type=int, default=4, help="epochs of each round with the hard music windows")
    ap.add_argument("--shards", type=int, default=fit.SHARDS,
                    help="parts each batch's gradient is summed from, each worked out by its own worker (the "
                    "fit depends on it, not on --jobs; more of them use more cores)")
    ap.add_argument("--seed", type=int, default=0, help="the network's starting weights, the order of its "
                    "windows and the music stretches it mines (0: the shipped members' first)")
    ap.add_argument("--ensemble", nargs="+", metavar="NET.onnx",
                    help="model files of single networks fitted apart (--seed): OUT averages them, with "
                    "where the score crosses 20 set anew (no fitting)")
    ap.add_argument("--goldens", help="folder for the model's numpy answers on a few windows")
    ap.add_argument("--goldens-only", action="store_true", help="only write the goldens of an existing OUT")
    ap.add_argument("--compare", help="an earlier model file to measure on the same held-out sets")
    ap.add_argument("--net", help="a model file whose fitted network is kept as it is (no fitting): only the "
                    "gate's constants are computed again")
    ap.add_argument("--convert", metavar="SAVED.onnx",
                    help="write OUT from a saved model file as this tool writes its graph now: the same networks "
                    "and gate, byte for byte (no sound, no fitting)")
    ap.add_argument("--distil", metavar="TEACHER.onnx",
                    help="fit one network (of --width channels) on the teacher's logits beside the labels")
    ap.add_argument("--quiet-stretches", type=int, default=0,
                    help="music stretches at -60..-45 dBFS mined in each round beside the usual ones")
    ap.add_argument("--more-people", action="store_true",
                    help="fit on ktuberling-data's spoken words too (recorded people in more languages)")
    ap.add_argument("--more-voices", action="store_true",
                    help="fit on sentences read by people too (asterisk's prompts, 0ad-data's unit voices)")
    ap.add_argument("--over-music", action="store_true",
                    help="fit on more speech and recorded people over music on the same half, down to 8 dB under it")
    ap.add_argument("--more-music", action="store_true",
                    help="fit on and mine more orchestral and ambient soundtracks (widelands-data, supertux-data, "
                    "0ad-data), and set where the score crosses 20 on music never fitted on (freecol, fillets-ng-data)")
    ap.add_argument("--every-level", action="store_true",
                    help="fit on speech and recorded people on either half alike, most of them at -50..-20 dBFS")
    ap.add_argument("--fit-only", action="store_true", help="write OUT and stop: no goals, no held-out figures")
    ap.add_argument("--sets-only", action="store_true",
                    help="only make the fitting sets in the work folder (fits that share it then load them)")
    ap.add_argument("--checkpoint", metavar="DIR",
                    help="keep the fit's stages and, every ten minutes, its running state in DIR: a fit stopped "
                    "goes on from there when run again with the same options")
    ap.add_argument("--ship-against", metavar="REPORT.json",
                    help="today's model's report of the same goals (--goals-only --report): say whether OUT ships")
    ap.add_argument("--scan-ratio", type=float,
                    help="OUT's scan cost over today's model's, measured by bench/scan in one run (for the ship rule)")
    ap.add_argument("--goals-only", action="store_true",
                    help="only measure the goals of an existing OUT on the held-out material (no fitting)")
    a = ap.parse_args()
    mining.CALIBRATION_PIECES = a.calibration_pieces
    fit.SHARDS = a.shards
    MORE["people"] = a.more_people
    MORE["voices"] = a.more_voices
    MORE["over_music"] = a.over_music
    MORE["music"] = a.more_music
    MORE["levels"] = a.every_level
    if a.goldens_only:
        golden_cases(a.out, a.goldens, a.work)
        return
    if a.convert:
        net, threshold, _, _ = net_from_file(a.convert)
        data, _ = export(net, a.out, threshold, kept=net_tensors(a.convert))
        log(f"wrote {a.out} from {a.convert}: {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()}")
        return
    if a.goals_only:
        os.makedirs(a.work, exist_ok=True)
        load_goal_sources(a.work, a.jobs)
        report = goals_report(net_from_file(a.out), a.work, a.jobs)
        ship(a, report)
        if a.report:
            with open(a.report, "w") as fh:
                json.dump(report, fh, indent=1)
        return
    fit.CONVS = [(MELS, a.width, 5, 1)] + [(a.width, a.width, 5, 2)] * (LAYERS - 1)
    slow = reference_blas()
    if slow:
        log(f"numpy runs on the reference BLAS ({slow}): the fit takes hours instead of some half an hour; "
            "run it again with LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread")
    os.makedirs(a.work, exist_ok=True)
    load_sources(a.work, a.jobs)

    # ---- the fitting windows, read from the sets' files in the work folder (not copied together)
    sets = {}
    for name, count, maker, label, weight in FIT_SETS:
        count = count or (3 * len(SRC["speech"]["train"]) if name == "speech" else 2 * len(SRC["people"]))
        s = make_set(name, count, maker, a.work, a.jobs)
        sets[name] = (s, label, a.people_weight if weight is None else weight)
    if a.sets_only:
        log(f"the fitting sets are in {a.work}")
        return
    if a.fit_only:
        # Fitting reads the sets' windows alone, and mining and the crossing the music and the
        # calibration people: the rest of the sources would only hold memory through the fit.
        for k in ("speech", "people", "ns_train", "ns_test", "noise_train", "noise_test", "music_bed", "partners",
                  "partners_test", "office", "clicks", "held"):
            SRC.pop(k, None)
        gc.collect()
    f = Windows([s["feats"] for s, _, _ in sets.values()])
    flat = np.concatenate([s["flat"] for s, _, _ in sets.values()])
    kinds = np.concatenate([np.array([name] * len(s["tag"])) for name, (s, _, _) in sets.items()])
    tags = np.concatenate([s["tag"] for s, _, _ in sets.values()])
    y = np.concatenate([np.full(len(s["tag"]), label, np.float32) for s, label, _ in sets.values()])
    wgt = np.concatenate([np.full(len(s["tag"]), weight, np.float32) for s, _, weight in sets.values()])
    del sets
    log("fitting windows: " + ", ".join(f"{k} {int(np.sum(kinds == k))}" for k, *_ in FIT_SETS))
    # Speech over noise; speech over music is less flat and not needed here. A recorded person's
    # shout can be as flat as a tone: the flattest two in a thousand are left to the network.
    lowest = min(float(flat[tags == "speech"].min()), float(np.quantile(flat[tags == "people"], 0.002)))
    threshold = lowest - GATE_MARGIN
    log(f"flatness of speech windows from {flat[tags == 'speech'].min():.3f}, of recorded people's from "
        f"{flat[tags == 'people'].min():.3f}; gate under {threshold:.3f}: "
        f"{100 * np.mean(flat[tags == 'people'] < threshold):.2f} % of recorded people's windows under it")
    mean, std = f.scaling()
    if a.net:
        data, mirror = export(net_from_file(a.net)[0], a.out, threshold, kept=net_tensors(a.net))
    elif a.ensemble:
        # Networks fitted apart (each with its own crossing), averaged; where the ensemble's score
        # crosses 20 is set anew on whole pieces.
        nets = []
        for path in a.ensemble:
            net, file_threshold, _, _ = net_from_file(path)
            if isinstance(net, Ensemble):
                sys.exit(f"{path} holds several networks: name the files of single networks")
            if file_threshold is None or abs(file_threshold - threshold) > 1e-6:
                sys.exit(f"{path} was fitted on other windows: its gate lies at {file_threshold}, these windows' at {threshold}")
            nets.append(net)
        net = Ensemble.averaging(nets)
        quiet = np.isin(kinds, QUIET)
        logit = net_logits(net, f[quiet], a.jobs) + gate(flat[quiet], threshold)
        move_bias(net, crossing_shift(net, threshold, logit, a.jobs))
        data, mirror = export(net, a.out, threshold)
    else:
        teacher, targets = None, None
        if a.distil:
            teacher = net_from_file(a.distil)
            if teacher[1] is None or not teacher[3]:
                sys.exit(f"{a.distil} has no gate over the frames that hold sound: it cannot teach")
            targets = distil_targets(teacher, f, flat, y, a.jobs)
            log(f"distilling {a.distil}: its logits of the fitting windows, speech from {targets[y > 0.5].min():.2f}, "
                f"non-speech up to {targets[y < 0.5].max():.2f} after the labels' corrections")
        net = Net(np.random.default_rng(7 + 1000 * a.seed), mean, std)
        stages = checkpoints(a, threshold)
        fit_stage(stages, "train_0", net, lambda resume, save: train(
            net, f, y, wgt, np.random.default_rng(9 + 1000 * a.seed), a.jobs, epochs=a.epochs, targets=targets,
            resume=resume, save=save))
        quiet = np.isin(kinds, QUIET)
        for rnd in range(1, a.rounds + 1):
            # The music windows the network still scores high, from whole stretches as the recorder
            # writes them, are fitted on with the rest; the network goes on from where it is.
            hard, hard_flat = mined(stages, rnd, lambda keep: mine(
                net, threshold, rnd, MINE_STRETCHES + a.quiet_stretches, a.jobs, a.seed, keep))
            if teacher is not None:
                targets = np.concatenate([targets, distil_targets(teacher, hard, hard_flat,
                                                                  np.zeros(len(hard), np.float32), a.jobs)])
            f = f.plus(hard)
            flat = np.concatenate([flat, hard_flat])
            quiet = np.concatenate([quiet, np.zeros(len(hard), bool)])
            y = np.concatenate([y, np.zeros(len(hard), np.float32)])
            wgt = np.concatenate([wgt, np.full(len(hard), MINED_WEIGHT, np.float32)])
            del hard
            fit_stage(stages, f"train_{rnd}", net, lambda resume, save: train(
                net, f, y, wgt, np.random.default_rng(9 + 1000 * a.seed + rnd), a.jobs, epochs=a.more_epochs, lr=1e-3,
                targets=targets, resume=resume, save=save))
        if stages is not None:
            stages.end("before_crossing", with_prefix(net.p, "p_"))
        # Where the speech score crosses 20 is set on whole pieces: a piece is kept when any one of
        # its windows reaches it.
        logit = net_logits(net, f[quiet], a.jobs) + gate(flat[quiet], threshold)
        move_bias(net, crossing_shift(net, threshold, logit, a.jobs))
        data, mirror = export(net, a.out, threshold)
    if a.fit_only:
        log(f"wrote {a.out}: {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()}")
        return
    mirrors = {"model": (mirror, threshold, GATE_SLOPE, True)}
    if a.compare:
        mirrors["compared"] = net_from_file(a.compare)
    report = {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest(), "flatness_threshold": threshold}
    load_goal_sources(a.work, a.jobs)
    report["goals"] = goals_report(mirrors["model"], a.work, a.jobs)
    report.update(held_out_report(mirrors, a.work, a.jobs))
    ship(a, report)
    log(json.dumps(report, indent=1))
    if a.report:
        with open(a.report, "w") as fh:
            json.dump(report, fh, indent=1)
    if a.goldens:
        golden_cases(a.out, a.goldens, a.work)
