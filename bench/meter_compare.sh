#!/usr/bin/env bash
# Times `kov-mcp meter` over a generated tree of session logs against plain
# reads of the same files in the same invocation: `cat` (reading every byte)
# and `wc -l` (reading and finding every line end).
#
# usage: bench/meter_compare.sh BUILD_DIR [MEGABYTES] [RUNS]
set -euo pipefail
build=$(realpath "$1")
mb=${2:-500}
runs=${3:-5}
work=${TMPDIR:-/tmp}/kov-meter-bench-$mb
here=$(dirname "$(realpath "$0")")

if [ ! -d "$work/home" ]; then
  mkdir -p "$work/repo"
  python3 "$here/meter_logs.py" "$work/home" "$work/repo" "$mb"
fi
# One task whose window covers every line of the logs.
rm -rf "$work/repo/.kov"
HOME="$work/empty" "$build/kov-mcp" meter --repo "$work/repo" >/dev/null  # creates the journal
python3 - "$work/repo" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1] + "/.kov/agent.db")
db.execute("INSERT INTO tasks(id, started_at, stopped_at, cwd) VALUES ('t_000000000001', 1748736000000, 1748822400000, ?)",
           (sys.argv[1],))
db.commit()
PY
mapfile -t files < <(find "$work/home" -name '*.jsonl' | sort)
echo "$(du -sb "$work/home" | cut -f1) bytes in ${#files[@]} files"

. "$here/best_of.sh"
best "kov-mcp meter" env HOME="$work/home" "$build/kov-mcp" meter --repo "$work/repo"
best "cat" cat "${files[@]}"
best "wc -l" wc -l "${files[@]}"
