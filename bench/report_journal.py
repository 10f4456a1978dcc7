#!/usr/bin/env python3
"""Writes a journal of CHANGES delegated changes for the report benchmark.

usage: report_journal.py REPO CHANGES

REPO must exist; the journal goes to REPO/.kov/agent.db (the schema is made
by kov-mcp itself on first open, so run `kov-mcp meter --repo REPO` first).
Ten changes per task; every change has its route, one or two delegation
calls, host usage around it and a read of its file; tasks have checks, gate
answers and observations, split between the baseline and kov phases.
"""
import json
import random
import sqlite3
import sys

repo, changes = sys.argv[1], int(sys.argv[2])
random.seed(20261102)
db = sqlite3.connect(repo + "/.kov/agent.db")
types = ["feature", "bugfix", "tests", "refactor", "other"]
statuses = ["applied"] * 5 + ["escalate"] * 2 + ["self"] * 2 + ["undone"]
t0 = 1_750_000_000_000
tasks = max(1, changes // 10)
for t in range(tasks):
    tid = "t_%012x" % t
    start = t0 + t * 3_600_000
    phase = "kov" if t % 4 else "baseline"
    db.execute("INSERT INTO tasks(id, title, type, size, user, phase, started_at, stopped_at, lines_added, "
               "lines_removed, cwd, head) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
               (tid, "task %d" % t, random.choice(types), random.choice("SML"), random.choice(["ann", "bo"]), phase,
                start, start + 3_000_000, random.randint(5, 400), random.randint(0, 100), repo, "deadbeef"))
    for u in range(30):
        db.execute("INSERT INTO host_usage(task_id, ts, client, model, msg_id, in_tok, out_tok, cache_read, "
                   "cache_write) VALUES (?,?,?,?,?,?,?,?,?)",
                   (tid, start + u * 100_000, "claude-code", "claude-opus-4-1", "m%d" % u, random.randint(1, 50),
                    random.randint(10, 900), random.randint(10_000, 90_000), random.randint(0, 3000)))
    db.execute("INSERT INTO checks(id, task_id, ts, check_name, passed, raw_tokens, out_tokens, call_tokens) "
               "VALUES (?,?,?,?,?,?,?,?)", ("k_%012x" % t, tid, start + 500_000, "test", 1, 40_000, 300, 40))
    db.execute("INSERT INTO gate_cache(key, task_id, ts, status, raw, usd) VALUES (?,?,?,?,?,?)",
               ("%064x" % t, tid, start, "ok", 1.5, 0.0002))
    db.execute("INSERT INTO observations(task_id, ts, verdict, kind) VALUES (?,?,?,?)",
               (tid, start + 4_000_000, random.choice(["pass", "pass", "fail"]), "observe"))
for c in range(changes):
    t = c // 10
    tid = "t_%012x" % t
    cid = "c_%012x" % c
    ts = t0 + t * 3_600_000 + (c % 10) * 250_000
    status = random.choice(statuses)
    outcome = random.choice([1, 1, 1, 0]) if status in ("applied", "escalate") else (0 if status == "undone" else None)
    files = ["src/f%d.go" % (c % 50)]
    db.execute("INSERT INTO changes(id, task_id, created_at, applied_at, status, belief_mnat, files_json, diff_path, "
               "lines_added, lines_removed, patch_tokens, gonka_usd, check_name, check_passed, exec_raw, ds_raw, ds_ok, "
               "outcome, type, applied_head) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
               (cid, tid, ts, ts + 60_000 if status in ("applied", "undone") else None, status,
                random.randint(1000, 4000), json.dumps(files), repo + "/.kov/changes/%s.diff" % cid,
                random.randint(1, 60), random.randint(0, 20), random.randint(50, 2000), 0.0004, "test",
                1, 1.0 if status != "escalate" else -1.0, random.gauss(1, 2), 1, outcome, random.choice(types),
                "deadbeef"))
    db.execute("INSERT INTO routes(change_id, ts, type, size_class, check_name, q, q_star, r, cx_pred, cx_actual, h, "
               "cg, L, decision, explore) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
               (cid, ts, random.choice(types), "S", "test", random.random(), 0.5, 0.9, 0.02,
                0.03 if status == "self" else None, 0.01, 0.0003, 2.0, "self" if status == "self" else "delegate",
                1 if c % 17 == 0 else 0))
    for k in range(1 + c % 2):
        db.execute("INSERT INTO tool_calls(ref, tool, ts, call_tokens, result_tokens) VALUES (?,?,?,?,?)",
                   (cid, "kov_delegate", ts + k * 1000, random.randint(100, 600), random.randint(50, 400)))
    db.execute("INSERT INTO host_reads(id, task_id, ts, path, tokens) VALUES (?,?,?,?,?)",
               ("toolu_%d" % c, tid, ts + 120_000, repo + "/" + files[0], random.randint(100, 3000)))
db.commit()
print("%d tasks, %d changes" % (tasks, changes))
