#!/usr/bin/env bash
# Token counting speed of kov-probe against the npm gpt-tokenizer and tiktoken
# packages on the same files, in one invocation (the machine is shared and
# noisy, so each figure is the best of RUNS fresh processes).
#
#   bench/tokens_compare.sh BUILD_DIR [RUNS]
#
# BUILD_DIR is a Release build with kov-probe built. Files: mixed source code
# and prose (this repository's C++ sources and Markdown, with ../shared/*.md
# beside it when present), and one megabyte each of one letter, random base64,
# random digits and one symbol, none with white space.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
probe=$1/bench/kov-probe
runs=${2:-5}
modules=$root/tests/node/node_modules
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$root" && git ls-files '*.cpp' '*.hpp' '*.md' | xargs cat
 if compgen -G "$root/../shared/*.md" >/dev/null; then cat "$root"/../shared/*.md; fi) >"$work/mixed.txt"
head -c 1048576 /dev/zero | tr '\0' a >"$work/letter.txt"
head -c 1048576 /dev/zero | tr '\0' = >"$work/symbol.txt"
# (The producers may be cut off by the final head; that is not a failure.)
{ head -c 786432 /dev/urandom | base64 -w0 | head -c 1048576 || true; } >"$work/base64.txt"
{ head -c 40000000 /dev/urandom | tr -dc 0-9 | head -c 1048576 || true; } >"$work/digits.txt"

# best FILE CMD...: the smallest seconds= of RUNS runs, and the token count.
best() {
  local file=$1; shift
  local min="" tokens=""
  for _ in $(seq "$runs"); do
    local out; out=$("$@" "$file")
    local s=${out##*seconds=}; tokens=${out#tokens=}; tokens=${tokens%% *}
    if [[ -z $min ]] || awk "BEGIN{exit !($s < $min)}"; then min=$s; fi
  done
  echo "$min $tokens"
}

printf '%-8s %9s | %-22s | %-22s | %-22s | %s\n' file bytes "kov-probe s (MB/s)" "gpt-tokenizer s (MB/s)" "tiktoken s (MB/s)" "speed-up vs gpt-tokenizer, tiktoken"
for name in mixed letter base64 digits symbol; do
  f=$work/$name.txt
  bytes=$(stat -c %s "$f")
  read -r kov kovTokens < <(best "$f" "$probe" tokens)
  read -r gpt gptTokens < <(best "$f" node "$root/bench/tokens_node.cjs" "$modules" gpt-tokenizer)
  # The reference package goes quadratic on a megabyte-long piece.
  if [[ $name == letter || $name == symbol ]]; then tik=""; tikTokens=$kovTokens; else
    read -r tik tikTokens < <(best "$f" node "$root/bench/tokens_node.cjs" "$modules" tiktoken); fi
  [[ $kovTokens == "$gptTokens" && $kovTokens == "$tikTokens" ]] || echo "token counts differ on $name: $kovTokens $gptTokens $tikTokens" >&2
  mbs() { awk "BEGIN{printf \"%.4f (%.1f)\", $1, $bytes / 1e6 / $1}"; }
  tikText="skipped (quadratic)"; tikRatio="-"
  if [[ -n $tik ]]; then tikText=$(mbs "$tik"); tikRatio=$(awk "BEGIN{printf \"%.1fx\", $tik / $kov}"); fi
  printf '%-8s %9d | %-22s | %-22s | %-22s | %s, %s\n' "$name" "$bytes" "$(mbs "$kov")" "$(mbs "$gpt")" "$tikText" \
    "$(awk "BEGIN{printf \"%.1fx\", $gpt / $kov}")" "$tikRatio"
done
