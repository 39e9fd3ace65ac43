#!/usr/bin/env bash
# session_cpu.sh several times over, and the median and range of each figure:
# one run is at the mercy of whatever else the machine did in its windows.
#
#   bench/session/session_cpu_runs.sh [RUNS] [SECONDS] [IDLE_SECONDS]
#
# RUNS defaults to 3. Every run's whole output is kept, as run1.txt, run2.txt ...
# in SESSION_CPU_OUT (default: a new folder, named at the end). The settings of
# session_cpu.sh (TARVENDO, TARVENDO_REC, SESSION_CPU_MODE, SESSION_CPU_SOURCE ...)
# pass through.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
runs=${1:-3}
shift || true
out=${SESSION_CPU_OUT:-$(mktemp -d)}
mkdir -p "$out"

for i in $(seq "$runs"); do
  "$here/session_cpu.sh" "$@" >"$out/run$i.txt" 2>&1 ||
    { echo "session_cpu_runs: run $i failed:" >&2; cat "$out/run$i.txt" >&2; exit 1; }
done

head -1 "$out/run1.txt"
# "LABEL: N s CPU ..." and "ratio ...: N" lines, in the order of the first run.
cat "$out"/run*.txt | awk -v runs="$runs" '
  /^[^ ].*: +[0-9.]+ s CPU/ || /^ratio .*: +[0-9.]+$/ {
    split($0, parts, ":"); label = parts[1]
    match(parts[2], /[0-9.]+/); value = substr(parts[2], RSTART, RLENGTH) + 0
    if (!(label in n)) order[++labels] = label
    v[label, ++n[label]] = value
  }
  END {
    printf "%d runs: median (min - max)\n", runs
    for (k = 1; k <= labels; ++k) {
      label = order[k]; m = n[label]
      for (i = 1; i <= m; ++i) s[i] = v[label, i]
      for (i = 2; i <= m; ++i) for (j = i; j > 1 && s[j - 1] > s[j]; --j) { t = s[j]; s[j] = s[j - 1]; s[j - 1] = t }
      median = m % 2 ? s[(m + 1) / 2] : (s[m / 2] + s[m / 2 + 1]) / 2
      unit = label ~ /^ratio/ ? "" : " s CPU"
      printf "%-22s %6.2f (%.2f - %.2f)%s\n", label ":", median, s[1], s[m], unit
    }
  }'
echo "outputs: $out"
