#!/usr/bin/python3
"""A new speech model ships only when every must of its goals holds and it keeps more speech over
music than today's model, at every level at least as much."""
import copy
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from speech_model.ship_rule import ship_verdict  # noqa: E402


def report(kept, goals_met=True, steady_met=True):
    """A goals report (as --goals-only writes it) whose speech-over-music pieces kept are `kept` by condition."""
    rows = {cond: {"pieces": 12, "kept": k} for cond, k in kept.items()}
    over = {}
    for cond, row in rows.items():
        half, _, what = cond.split("_")
        t = over.setdefault(f"{half}_{what}", {"pieces": 0, "kept": 0})
        t["pieces"] += row["pieces"]
        t["kept"] += row["kept"]
    goals = [{"goal": "music-only 300 s pieces kept, all 4 held-out packages", "figure": "1 of 192",
              "wanted": "at most 5 %", "met": True},
             {"goal": "speech pieces kept, held-out recorded people in Polish, 20 s in a silent piece on the microphone",
              "figure": "36 of 36", "wanted": "all", "met": goals_met},
             {"goal": "steady tones and hum on the meeting's half: pieces kept", "figure": "0 of 12",
              "wanted": "none", "met": steady_met}]
    return {"pieces": [], "goals": goals, "over_music": over, "over_music_by_level": rows}


TODAY = {"meeting_20dB_+10dB": 12, "meeting_20dB_+0dB": 8, "meeting_20dB_-5dB": 2, "meeting_20dB_alone": 0,
         "microphone_25dB_+10dB": 12, "microphone_25dB_+0dB": 6, "microphone_25dB_-5dB": 1,
         "microphone_25dB_alone": 0}


class ShipRuleTest(unittest.TestCase):
    def test_verdicts(self):
        better = dict(TODAY, **{"meeting_20dB_+0dB": 11, "microphone_25dB_-5dB": 5})
        worse_at_one_level = dict(better, **{"meeting_20dB_+10dB": 11})
        same = dict(TODAY)
        cases = [
            ("better everywhere", report(better), None, True),
            ("better in all but one level", report(worse_at_one_level), None, False),
            ("only as good as today", report(same), None, False),
            ("better but a must of its goals fails", report(better, goals_met=False), None, False),
            ("better but a steady tone keeps its piece", report(better, steady_met=False), None, False),
            ("better but its scan costs too much", report(better), 1.31, False),
            ("better, its scan within the bound", report(better), 1.3, True),
            ("better only by the music alone", report(dict(same, **{"meeting_20dB_alone": 3})), None, False),
            ("after a fit the goals lie under a key", {"goals": report(better), "bytes": 1}, None, True),
        ]
        for name, new, scan, ships in cases:
            with self.subTest(name):
                got, musts, aims = ship_verdict(new, report(TODAY), scan)
                self.assertEqual(got, ships, [m for m in musts if not m[2]])

    def test_aims_are_said_without_deciding(self):
        new = report(dict(TODAY, **{"meeting_20dB_+0dB": 11, "microphone_25dB_+0dB": 7}))
        ships, musts, aims = ship_verdict(new, report(TODAY))
        self.assertTrue(ships)
        by = {what: ok for what, _, ok in aims}
        self.assertTrue(by["speech over music on the meeting half, +10 dB"])
        self.assertFalse(by["speech over music on the microphone half, -5 dB"])
        # an unchanged copy of today's report is no better than today's
        self.assertFalse(ship_verdict(copy.deepcopy(report(TODAY)), report(TODAY))[0])


if __name__ == "__main__":
    unittest.main()
