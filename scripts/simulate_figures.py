#!/usr/bin/env python3
"""Recomputes the figures of a `kov-mcp simulate` run from its JSON lines.

    scripts/simulate_figures.py RUN.jsonl [--scenario SCENARIO.yaml] [--json]

Every figure comes from the lines alone; the scenario (read with PyYAML when
given) only says where its events fall, for the drift figures.

- net saving: the sum of cx - cost_usd (never delegating costs cx each time);
- class oracle: per class (and per stretch between the class's events), the
  sum of cx - cost_if_delegated_usd; the oracle delegates exactly the
  stretches where that sum is positive, so its net saving is the sum of the
  positive ones;
- exploration budget: what explored delegations cost beyond doing the work
  (the sum of cost_usd - cx over explored lines, where positive); no run may
  lose more than that against never delegating;
- calibration: the expected calibration error (ten equal bins) of the belief
  of applied changes against their recorded outcome, over all of them and
  over those after the run's first 500 outcomes;
- drift: after each event, how many outcomes of the class passed before the
  class's decisions agreed with the oracle's for the new stretch (20 requests
  in a row, at least 80% of them as the oracle decides), or "never".
"""

import argparse
import json
import sys
from collections import defaultdict

FOLLOW_RUN = 20
FOLLOW_AGREE = 0.8


def ece(pairs):
    if not pairs:
        return None
    bins = defaultdict(lambda: [0.0, 0.0, 0])
    for p, d in pairs:
        b = min(int(p * 10), 9)
        bins[b][0] += p
        bins[b][1] += d
        bins[b][2] += 1
    return sum(abs(s - r) for s, r, _ in bins.values()) / len(pairs)


def events_of(path):
    if not path:
        return []
    import yaml  # only needed for the drift figures

    with open(path) as f:
        doc = yaml.safe_load(f) or {}
    names = [c.get("name") or f"{c['type']}/{c['check']}" for c in doc.get("classes", [])]
    out = []
    for e in doc.get("events") or []:
        if e["class"] in names:
            out.append((int(e["at"]), e["class"]))
    return sorted(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lines")
    ap.add_argument("--scenario")
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()

    rows = [json.loads(line) for line in open(a.lines) if line.strip()]
    events = events_of(a.scenario)

    f = {"requests": len(rows)}
    f["delegated"] = sum(r["decision"] == "delegate" for r in rows)
    f["applied"] = sum(r["status"] == "applied" for r in rows)
    f["wrong_applied"] = sum(r["status"] == "applied" and not r["attempts"][-1]["right"] for r in rows)
    f["escalated"] = sum(r["status"] == "escalate" for r in rows)
    f["explored"] = sum(bool(r["explore"]) for r in rows)
    f["net_saving_usd"] = sum(r["cx"] - r["cost_usd"] for r in rows)

    # Stretches of a class between its events.
    bounds = defaultdict(list)
    for at, cls in events:
        bounds[cls].append(at)

    def stretch(r):
        return (r["class"], sum(r["index"] >= at for at in bounds[r["class"]]))

    gain = defaultdict(float)
    for r in rows:
        gain[stretch(r)] += r["cx"] - r["cost_if_delegated_usd"]
    f["oracle_net_saving_usd"] = sum(max(0.0, g) for g in gain.values())
    f["oracle_ratio"] = f["net_saving_usd"] / f["oracle_net_saving_usd"] if f["oracle_net_saving_usd"] > 0 else None
    f["oracle_delegates"] = sorted(f"{c}#{k}" for (c, k), g in gain.items() if g > 0)
    per_class = defaultdict(lambda: {"requests": 0, "delegated": 0, "net": 0.0, "oracle": 0.0})
    for r in rows:
        pc = per_class[r["class"]]
        pc["requests"] += 1
        pc["delegated"] += r["decision"] == "delegate"
        pc["net"] += r["cx"] - r["cost_usd"]
    for (c, k), g in gain.items():
        per_class[c]["oracle"] += max(0.0, g)
    f["classes"] = dict(per_class)

    budget = sum(max(0.0, r["cost_usd"] - r["cx"]) for r in rows if r["explore"])
    f["exploration_budget_usd"] = budget
    f["loss_within_budget"] = f["net_saving_usd"] >= -budget
    f["net_without_exploration_usd"] = sum(r["cx"] - r["cost_usd"] for r in rows if not r["explore"])

    applied = [(r["belief"], r["outcome"]) for r in rows if r["status"] == "applied"]
    f["ece"] = ece(applied)
    seen, late = 0, []
    for r in rows:
        if r["status"] == "applied" and seen >= 500:
            late.append((r["belief"], r["outcome"]))
        if r["outcome"] is not None:
            seen += 1
    f["ece_after_500_outcomes"] = ece(late)
    f["applied_after_500_outcomes"] = len(late)

    drift = []
    for at, cls in events:
        k = sum(at >= b for b in bounds[cls])
        want = gain[(cls, k)] > 0
        mine = [r for r in rows if r["class"] == cls and r["index"] >= at]
        nxt = [b for b in bounds[cls] if b > at]
        if nxt:
            mine = [r for r in mine if r["index"] < nxt[0]]
        outcomes, followed = 0, None
        for i in range(len(mine)):
            window = mine[i : i + FOLLOW_RUN]
            if len(window) < FOLLOW_RUN:
                break
            agree = sum((r["decision"] == "delegate") == want for r in window) / FOLLOW_RUN
            if agree >= FOLLOW_AGREE:
                followed = outcomes
                break
            outcomes += mine[i]["outcome"] is not None
        drift.append({"at": at, "class": cls, "oracle_delegates": want, "outcomes_until_followed": followed})
    f["drift"] = drift

    if a.json:
        json.dump(f, sys.stdout, indent=2)
        print()
        return
    for k, v in f.items():
        if k in ("classes", "drift"):
            continue
        print(f"{k:30} {v if not isinstance(v, float) else round(v, 4)}")
    for c, pc in sorted(f["classes"].items()):
        print(f"  class {c:28} requests {pc['requests']:6} delegated {pc['delegated']:6} "
              f"net {pc['net']:10.2f} oracle {pc['oracle']:10.2f}")
    for d in drift:
        print(f"  event at {d['at']} on {d['class']}: oracle delegates {d['oracle_delegates']}, "
              f"followed after {d['outcomes_until_followed']} outcomes")


if __name__ == "__main__":
    main()
