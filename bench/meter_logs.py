#!/usr/bin/env python3
"""Writes a tree of Claude Code and Codex session logs for the meter benchmark.

usage: meter_logs.py HOME REPO MEGABYTES

Lines follow the shapes the two hosts write: assistant messages with usage
and tool uses (a third of them Read requests), user lines answering them with
file text (also repeated in a toolUseResult copy, as Claude Code does), and
Codex rollouts with turn contexts, token counts and large function-call
outputs. About nine tenths of the bytes are Claude Code's. Every file is
dated now, so none is pruned by its modification time.
"""
import json
import os
import random
import sys

home, repo, megabytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
random.seed(20261102)
words = ("the a of to in is for that on with as it be this by are from or an at not which but have has was "
         "const auto return include std string vector int void if else while for struct class namespace").split()


def text(n):
    return " ".join(random.choice(words) for _ in range(n))


def encode(path):
    return "".join(c if c.isascii() and c.isalnum() else "-" for c in path)


def stamp(i):
    return "2025-06-01T%02d:%02d:%02d.%03dZ" % (10 + i // 3600 % 12, i // 60 % 60, i % 60, i % 1000)


def file_body():
    n = random.randint(20, 600)
    return "\n".join("%6d\u2192%s" % (k + 1, text(random.randint(2, 14))) for k in range(n))


def claude_session(f, budget, session):
    i = 0
    written = 0
    while written < budget:
        i += 1
        tool_id = "toolu_%s_%d" % (session, i)
        msg_id = "msg_%s_%d" % (session, i)
        base = {"parentUuid": "p%d" % i, "isSidechain": False, "userType": "external", "cwd": repo,
                "sessionId": session, "version": "2.0.14", "gitBranch": "main"}
        kind = random.random()
        content = [{"type": "text", "text": text(random.randint(10, 120))}]
        if kind < 0.35:
            content.append({"type": "tool_use", "id": tool_id, "name": "Read",
                            "input": {"file_path": repo + "/src/f%d.cpp" % random.randint(0, 300)}})
        elif kind < 0.7:
            content.append({"type": "tool_use", "id": tool_id, "name": "Bash",
                            "input": {"command": "grep -rn %s src" % random.choice(words)}})
        usage = {"input_tokens": random.randint(1, 50), "cache_creation_input_tokens": random.randint(0, 4000),
                 "cache_read_input_tokens": random.randint(10000, 90000), "output_tokens": random.randint(1, 900)}
        line = dict(base, type="assistant", uuid="a%d" % i, timestamp=stamp(i),
                    message={"id": msg_id, "type": "message", "role": "assistant", "model": "claude-opus-4-1",
                             "content": content, "stop_reason": None, "usage": usage})
        out = [line]
        if kind < 0.7:
            body = file_body() if kind < 0.35 else "\n".join(text(12) for _ in range(random.randint(1, 80)))
            out.append(dict(base, type="user", uuid="u%d" % i, timestamp=stamp(i + 1),
                            message={"role": "user", "content": [{"tool_use_id": tool_id, "type": "tool_result",
                                                                  "content": body}]},
                            toolUseResult={"type": "text", "file": {"filePath": "x", "content": body}}))
        for l in out:
            s = json.dumps(l, ensure_ascii=False, separators=(",", ":")) + "\n"
            f.write(s)
            written += len(s.encode())
    return written


def codex_session(f, budget):
    f.write(json.dumps({"timestamp": stamp(0), "type": "session_meta",
                        "payload": {"id": "s", "cwd": repo, "instructions": text(300)}}) + "\n")
    f.write(json.dumps({"timestamp": stamp(0), "type": "turn_context",
                        "payload": {"cwd": repo, "model": "gpt-5-codex"}}) + "\n")
    written, i = 0, 0
    while written < budget:
        i += 1
        lines = [{"timestamp": stamp(i), "type": "response_item",
                  "payload": {"type": "function_call_output", "call_id": "c%d" % i,
                              "output": json.dumps({"output": file_body()})}},
                 {"timestamp": stamp(i), "type": "event_msg",
                  "payload": {"type": "token_count", "info": {"last_token_usage": {
                      "input_tokens": 20000, "cached_input_tokens": 15000, "output_tokens": 300,
                      "reasoning_output_tokens": 100}}}}]
        for l in lines:
            s = json.dumps(l, separators=(",", ":")) + "\n"
            f.write(s)
            written += len(s.encode())
    return written


total = megabytes * 1_000_000
project = os.path.join(home, ".claude", "projects", encode(repo))
os.makedirs(project, exist_ok=True)
done, n = 0, 0
while done < total * 0.9:
    n += 1
    with open(os.path.join(project, "session-%04d.jsonl" % n), "w") as f:
        done += claude_session(f, random.randint(2, 12) * 1_000_000, "s%d" % n)
codex = os.path.join(home, ".codex", "sessions", "2025", "06", "01")
os.makedirs(codex, exist_ok=True)
while done < total:
    n += 1
    with open(os.path.join(codex, "rollout-2025-06-01-%04d.jsonl" % n), "w") as f:
        done += codex_session(f, random.randint(2, 12) * 1_000_000)
print("%d files, %.1f MB" % (n, done / 1e6))
