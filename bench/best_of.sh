# Sourced by the timing scripts: `best NAME COMMAND...` runs the command
# $runs times and prints its best wall time with that run's peak memory.
# Needs $runs and $work (a scratch directory) set.
best() {
  local name=$1; shift
  local bestT="" bestM=""
  for _ in $(seq "$runs"); do
    /usr/bin/time -o "$work/time" -f "%e %M" "$@" >/dev/null 2>&1
    read -r t m < "$work/time"
    if [ -z "$bestT" ] || awk "BEGIN{exit !($t < $bestT)}"; then bestT=$t; bestM=$m; fi
  done
  printf '%-22s %6s s  %8s KB peak\n' "$name" "$bestT" "$bestM"
}
