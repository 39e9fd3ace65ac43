#!/usr/bin/env bash
# What putting a take's data on the disk while it runs costs: a take of SECONDS
# from a sine source of a private PulseAudio server through tarvendo-rec, written
# into FOLDER (the disk under test). Reports the sync calls strace sees (count,
# total, mean and longest time; they run on a thread of their own, not on the one
# that writes the audio) and the CPU time of an untraced take (user + system, all
# threads).
#
#   bench/session/data_sync_cost.sh [SECONDS] [FOLDER]
#
# TARVENDO_REC=PATH measures another build of tarvendo-rec (an older one, to compare).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
rec=${TARVENDO_REC:-$here/../../build/app/tarvendo-rec}
seconds=${1:-20}
for tool in "$rec" pulseaudio pactl strace /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "data_sync_cost: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d)
folder=${2:-$work}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "$folder/data_sync_cost.wav"
}
trap cleanup EXIT

export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_STATE_HOME=$work/state
mkdir -p "$HOME" "$XDG_RUNTIME_DIR/pulse"
chmod 700 "$XDG_RUNTIME_DIR"
export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --log-target=file:"$work/pulse.log" \
  -L "module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse/native auth-anonymous=1" \
  -L "module-sine-source source_name=bench rate=44100 frequency=440" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-source bench

out=$folder/data_sync_cost.wav
# One take untraced for its CPU time, one traced for the sync calls; only those stop
# the traced process (a seccomp filter), the rest of its take runs untraced.
/usr/bin/time -f '%U %S' -o "$work/cpu" "$rec" -t "$seconds" --force "$out" 2>"$work/rec.log" ||
  { cat "$work/rec.log" >&2; exit 1; }
strace -f -T --seccomp-bpf -e trace=fdatasync,fsync -o "$work/trace" \
  "$rec" -t "$seconds" --force "$out" 2>"$work/rec.log" || { cat "$work/rec.log" >&2; exit 1; }

awk -v seconds="$seconds" '
  /fdatasync\(|fsync\(/ {
    kind = ($0 ~ /fdatasync\(/) ? "fdatasync" : "fsync"
    match($0, /<[0-9.]+>$/); t = substr($0, RSTART + 1, RLENGTH - 2) * 1000
    n[kind]++; sum[kind] += t; if (t > max[kind]) max[kind] = t
  }
  END {
    printf "take: %d s of 44.1 kHz stereo PCM\n", seconds
    for (k in n)
      printf "%-9s %3d calls, %8.2f ms in all, %6.2f ms mean, %6.2f ms longest\n", k, n[k], sum[k], sum[k] / n[k], max[k]
  }' "$work/trace"
read -r user system <"$work/cpu"
echo "CPU of the take: user ${user} s, system ${system} s"
