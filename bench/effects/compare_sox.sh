#!/usr/bin/env bash
# Whole-process CPU time (user + system) of fx_file against SoX running the
# matching chain (gain, echo, phaser, seven equalizer bands) on the same file.
#
#   bench/effects/compare_sox.sh [FX_FILE] [SECONDS] [RUNS]
#
# FX_FILE defaults to build/bench/fx_file, SECONDS (length of the 44100 Hz
# stereo test file) to 60, RUNS (runs per timed batch) to 5. The figure of
# each is the median of five batches, fx_file's and SoX's taken in turn.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
fx_file=${1:-$here/../../build/bench/fx_file}
seconds=${2:-60}
runs=${3:-5}

for tool in "$fx_file" sox /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "compare_sox: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Music-like input: pink noise under a slow sweep, well below full scale.
sox -n -r 44100 -c 2 -b 16 "$work/in.wav" synth "$seconds" pinknoise synth "$seconds" sine mix 100-8000 vol 0.4

# The same settings for both: +3 dB, 100 ms echo at 0.4, the phaser's
# defaults, and the seven bands at 44100 Hz with their gains. None is 0 dB:
# SoX leaves such a band out, where fx_file still runs it.
gains=(3 -2 1 -1 2 -3 4)
centres=(80 191 455 1084 2586 6165 14700)
bw=1.3033941
fx_args=(--amp 3 --echo 100,0.4 --phaser 1,1,0.5,1,4,100 --eq "$(IFS=,; echo "${gains[*]}")")
sox_chain=(gain 3 echo 1 1 100 0.4 phaser 1 1 3 0.5 1 -s)
for i in "${!gains[@]}"; do
  sox_chain+=(equalizer "${centres[$i]}" "${bw}o" "${gains[$i]}")
done

# CPU seconds (user + system) of one run: a batch of RUNS runs timed as a
# whole, so that the clock's 10 ms steps do not matter.
batch_cpu() {
  /usr/bin/time -f "%U %S" -o "$work/time" \
    sh -c 'n=$1; shift; for i in $(seq "$n"); do "$@" >/dev/null 2>&1 || exit 1; done' sh "$runs" "$@"
  awk -v n="$runs" '{ printf "%.4f\n", ($1 + $2) / n }' "$work/time"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

fx_runs=() sox_runs=()
for _ in 1 2 3 4 5; do
  fx_runs+=("$(batch_cpu "$fx_file" "$work/in.wav" "$work/fx.wav" "${fx_args[@]}")")
  sox_runs+=("$(batch_cpu sox -D -V1 "$work/in.wav" "$work/sox.wav" "${sox_chain[@]}")")
done
fx_cpu=$(printf '%s\n' "${fx_runs[@]}" | median)
sox_cpu=$(printf '%s\n' "${sox_runs[@]}" | median)

echo "input:   ${seconds} s, 44100 Hz stereo, 16-bit; CPU seconds (user+sys) per run, median of 5 batches of ${runs}"
echo "fx_file: ${fx_args[*]}"
echo "sox:     -D ${sox_chain[*]}"
awk -v fx="$fx_cpu" -v sx="$sox_cpu" -v s="$seconds" 'BEGIN {
  printf "fx_file %7.4f s CPU  (%6.0f audio s per CPU s)\n", fx, s / (fx > 0 ? fx : 0.001)
  printf "sox     %7.4f s CPU  (%6.0f audio s per CPU s)\n", sx, s / (sx > 0 ? sx : 0.001)
  printf "fx_file is %.2f times as fast as sox (%.2f x its CPU)\n", sx / (fx > 0 ? fx : 0.001), fx / (sx > 0 ? sx : 0.001)
}'
