#!/usr/bin/env bash
# Times `kov-mcp report` on a journal of CHANGES delegated changes, beside
# `kov-mcp tasks` on the same journal (open it, read every task, print a
# table) as the reference run in the same invocation.
#
# usage: bench/report_time.sh BUILD_DIR [CHANGES] [RUNS]
set -euo pipefail
build=$(realpath "$1")
changes=${2:-10000}
runs=${3:-5}
work=${TMPDIR:-/tmp}/kov-report-bench-$changes
here=$(dirname "$(realpath "$0")")

rm -rf "$work" && mkdir -p "$work/repo"
git -C "$work/repo" init -q
git -C "$work/repo" -c user.name=b -c user.email=b@b commit -q --allow-empty -m start
HOME="$work/empty" "$build/kov-mcp" meter --repo "$work/repo" >/dev/null  # creates the journal
python3 "$here/report_journal.py" "$work/repo" "$changes"

. "$here/best_of.sh"
best "kov-mcp report" "$build/kov-mcp" report --repo "$work/repo"
best "kov-mcp report --json" "$build/kov-mcp" report --json --repo "$work/repo"
best "kov-mcp tasks" "$build/kov-mcp" tasks --repo "$work/repo"
