"""Whether a new model ships, from its goals' report and today's model's report of the same goals:
every must met and speech over music bettered; the aims are said beside them."""
from .goals import OVER_MUSIC_KEPT, OVER_MUSIC_RATIOS

# The goals (by the start of their text) that a shipped model must meet, with the wanted figure.
MUST_GOALS = (
    "music-only 300 s pieces kept",
    "held-out music pieces kept only at a lower level",
    "songs with a sung lead kept",
    "speech pieces kept",
    "windows of held-out recorded people scoring 20 or more",
    "steady tones and hum",  # a steady sound alone on a channel never scores as speech
    "typing on the microphone",
)


def goals_of(report):
    """The goals' part of a report that --report wrote (after a fit, or alone with --goals-only)."""
    return report["goals"] if "pieces" not in report else report


def over_music_kept(goals, speech_only=True):
    rows = goals["over_music_by_level"]
    return {cond: row for cond, row in rows.items() if not (speech_only and cond.endswith("_alone"))}


def ship_verdict(report, baseline, scan_ratio=None, scan_limit=1.3):
    """(ships, musts, aims): musts and aims as (what, figure, met)."""
    new, old = goals_of(report), goals_of(baseline)
    musts = [(g["goal"], f"{g['figure']} (goal: {g['wanted']})", g["met"]) for g in new["goals"]
             if g["goal"].startswith(MUST_GOALS)]
    mine, today = over_music_kept(new), over_music_kept(old)
    for cond in sorted(today):
        got, was = mine.get(cond, {"kept": -1, "pieces": 0}), today[cond]
        musts.append((f"speech over music, {cond.replace('_', ' ')}: at least today's",
                      f"{got['kept']} of {got['pieces']} (today {was['kept']} of {was['pieces']})",
                      got["kept"] >= was["kept"]))
    kept_new = sum(v["kept"] for v in mine.values())
    kept_old = sum(v["kept"] for v in today.values())
    musts.append(("speech over music, all pieces: better than today's", f"{kept_new} (today {kept_old})",
                  kept_new > kept_old))
    if scan_ratio is not None:
        musts.append(("the scan's cost against today's model", f"{scan_ratio:.2f}x", scan_ratio <= scan_limit))
    aims = []
    for half in ("meeting", "microphone"):
        for ratio in OVER_MUSIC_RATIOS:
            t = new["over_music"][f"{half}_{ratio:+.0f}dB"]
            share = t["kept"] / max(1, t["pieces"])
            aims.append((f"speech over music on the {half} half, {ratio:+.0f} dB", f"{100 * share:.1f} % "
                         f"(aim {100 * OVER_MUSIC_KEPT[ratio]:.0f} %)", share >= OVER_MUSIC_KEPT[ratio]))
    return all(ok for _, _, ok in musts), musts, aims


def print_verdict(verdict):
    ships, musts, aims = verdict
    print("ship rule: " + ("the model ships" if ships else "the model does not ship"))
    for what, figure, ok in musts:
        print(f"  must {'met    ' if ok else 'NOT met'}  {what}: {figure}")
    for what, figure, ok in aims:
        print(f"  aim  {'met    ' if ok else 'short  '}  {what}: {figure}")
