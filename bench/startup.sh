#!/usr/bin/env bash
# Start-up cost of kov-mcp against /bin/true, measured in the same run.
# usage: bench/startup.sh [path/to/kov-mcp] [runs]
set -euo pipefail
kov="${1:-build/release/kov-mcp}"
runs="${2:-500}"
repo="$(mktemp -d)"
trap 'rm -rf "$repo"' EXIT
git -C "$repo" init -q

time_runs() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

true_us=$(time_runs /bin/true)
version_us=$(time_runs "$kov" --version)
tasks_us=$(time_runs "$kov" tasks --repo "$repo")
git_us=$(time_runs git -C "$repo" rev-parse --show-toplevel)
echo "runs=$runs"
echo "/bin/true            ${true_us} us"
echo "kov-mcp --version    ${version_us} us  ($(awk "BEGIN{printf \"%.2f\", $version_us/$true_us}")x /bin/true)"
echo "git rev-parse        ${git_us} us"
echo "kov-mcp tasks        ${tasks_us} us  ($(awk "BEGIN{printf \"%.2f\", $tasks_us/$git_us}")x one git rev-parse)"
