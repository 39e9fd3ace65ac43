#!/usr/bin/env bash
# CPU of a live take in the real window against SoX recording the same source
# through ALSA's default device (the pulse plug-in) with the same effects chain,
# like for like: both are already recording when a window of SECONDS starts
# (start-up counts for neither), and both are read over the same window, side by
# side, from /proc/PID/stat (user + system, all threads). The take is measured
# twice: with the window shown (its displays drawing) and with it unmapped (as
# minimised; the display server has no window manager to minimise it), each
# beside SoX's own figure over the same seconds.
#
#   bench/session/session_cpu.sh [SECONDS] [IDLE_SECONDS]
#
# TARVENDO=PATH and TARVENDO_REC=PATH measure another build (an older one, to compare).
# IDLE_SECONDS (default 10, 0 for none) first measures the window open and idle.
# SESSION_CPU_SETTLE (3) is the seconds left between a change (a start, the
# unmapping) and the window that follows it. session_cpu_runs.sh runs all this
# several times and gives each figure's median and range.
#
# SESSION_CPU_SOURCE=mic (the default) records a pipe source fed with a 440 Hz tone
# in 20 ms blocks on the wall clock, as a microphone's driver hands the server its
# periods; =paced the monitor of a null sink played into in 40 ms blocks; =sine a
# sine source, which hands the audio over in blocks of 2 s.
#
# SESSION_CPU_PERF=FILE also records a call-graph profile of the window for
# SESSION_CPU_PERF_SECONDS (20) while the take runs shown, after the measured
# windows (so the profiler's cost is in no figure); SESSION_CPU_PERF_CALLGRAPH=dwarf
# unwinds through libraries built without frame pointers (default: -g).
# bench/session/perf_split.py groups its samples by part of the program.
# SESSION_CPU_WINDOW_MONITOR=1 adds the window monitoring (Ctrl+M, levels only,
# nothing written) over a window of its own, beside SoX.
#
# SESSION_CPU_MODE=monitor measures tarvendo-rec --monitor instead of the window
# (the same source and effects, levels only, nothing written); =rec a take of
# tarvendo-rec; =rec2 a tarvendo-rec take of two sources mixed into one (-D twice:
# the source and a sine source at 660 Hz). Each over one window beside SoX; no
# display needed, no idle figure.
#
# Runs its own PulseAudio server and its own Xvfb display. The window starts on a
# prepared settings file: the source chosen, an output file, all four effects on;
# Ctrl+R starts and stops the take, as a user would.
set -euo pipefail
[ -n "${SESSION_CPU_DEBUG:-}" ] && set -x

here=$(cd "$(dirname "$0")" && pwd)
app=${TARVENDO:-$here/../../build/app/tarvendo}
rec=${TARVENDO_REC:-$here/../../build/app/tarvendo-rec}
mode=${SESSION_CPU_MODE:-window}
source_kind=${SESSION_CPU_SOURCE:-mic}
seconds=${1:-30}
idle_seconds=${2:-10}
settle=${SESSION_CPU_SETTLE:-3} # seconds between a change (a start, an unmapping) and a window
case "$mode" in
  window) tools=("$app" Xvfb xdotool xwininfo) ;;
  monitor|rec|rec2) tools=("$rec") ;;
  *) echo "session_cpu: SESSION_CPU_MODE is window, monitor, rec or rec2, not $mode" >&2; exit 1 ;;
esac
case "$source_kind" in
  sine|paced|mic) ;;
  *) echo "session_cpu: SESSION_CPU_SOURCE is mic, paced or sine, not $source_kind" >&2; exit 1 ;;
esac
[ -n "${SESSION_CPU_PERF:-}" ] && tools+=(perf)
for tool in "${tools[@]}" pulseaudio pactl parec pacat sox ffprobe python3; do
  command -v "$tool" >/dev/null || { echo "session_cpu: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${SESSION_CPU_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "session_cpu: $*" >&2; exit 1; }

# A sound server of our own.
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_STATE_HOME=$work/state
mkdir -p "$HOME" "$XDG_RUNTIME_DIR/pulse"
chmod 700 "$XDG_RUNTIME_DIR"
export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --log-target=file:"$work/pulse.log" \
  -L "module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse/native auth-anonymous=1" \
  -L "module-null-sink sink_name=bench_out" \
  -L "module-sine-source source_name=bench rate=44100 frequency=440" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
source=bench
case "$source_kind" in
  mic)
    # The server enlarges the pipe to seconds and reads it only while something records:
    # a listener keeps it read in real time, so a take starts on the present, not on a backlog.
    pactl load-module module-pipe-source source_name=bench_mic file="$work/mic.fifo" \
      format=s16le rate=44100 channels=2 >/dev/null
    parec -d bench_mic --raw --latency-msec=20 >/dev/null 2>&1 &
    pids+=($!)
    # A device's clock: a block every 20 ms whoever reads; dropped when the pipe is full, and a
    # late one is not made up for in a burst.
    sox -q -n -r 44100 -c 2 -b 16 -e signed -t raw - synth 86400 sine 440 gain -3 2>/dev/null |
      python3 -c '
import os, sys, time
block = 44100 * 4 * 20 // 1000  # 20 ms of 16-bit stereo, within PIPE_BUF: one atomic write
out = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
due = time.monotonic()
while True:
    data = sys.stdin.buffer.read(block)
    if len(data) < block:
        break
    due = max(due + 0.02, time.monotonic() - 0.02)
    time.sleep(max(0.0, due - time.monotonic()))
    try:
        os.write(out, data)
    except BlockingIOError:
        pass
' "$work/mic.fifo" 2>/dev/null &
    pids+=($!)
    source=bench_mic
    ;;
  paced)
    # The player's pace is the sink's clock; its latency sets the sink's block size.
    sox -q -n -r 44100 -c 2 -b 16 -e signed -t raw - synth 86400 sine 440 gain -3 2>/dev/null |
      pacat --playback --raw --format=s16le --rate=44100 --channels=2 --latency-msec=40 -d bench_out 2>/dev/null &
    pids+=($!)
    source=bench_out.monitor
    ;;
esac
pactl set-default-source "$source"
[ "$mode" = rec2 ] && pactl load-module module-sine-source source_name=bench2 rate=44100 frequency=660 >/dev/null

hz=$(getconf CLK_TCK)
# utime + stime in clock ticks: the process's line sums all its threads, ended ones too.
# The fields are counted after the name, which may hold spaces.
ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# Context switches of every thread: each is a wake-up, a cost the CPU figure hides.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'; }
# "tid@name ticks switches" a line, one per thread, to tell which thread costs what.
thread_ticks() {
  local d
  for d in /proc/"$1"/task/*; do
    awk -v tid="${d##*/}" '
      FNR == 1 && FILENAME ~ /stat$/ { match($0, /\(.*\)/); name = substr($0, RSTART + 1, RLENGTH - 2)
        gsub(/ /, "_", name); split(substr($0, RSTART + RLENGTH + 1), f, " "); t = f[12] + f[13] }
      /ctxt_switches/ { sw += $2 }
      END { if (name != "") print tid "@" name, t, sw + 0 }' "$d/stat" "$d/status" 2>/dev/null || true
  done | sort
}
# Which threads the CPU and wake-ups between two thread_ticks went to.
per_thread() {
  join -j 1 <(echo "$1") <(echo "$2") |
    awk -v hz="$hz" -v s="$seconds" '{ split($1, k, "@"); d = $4 - $2; w = $5 - $3;
      if (d > 0 || w > 0) printf "    thread %-16s %6.2f s CPU, %5.0f switches a second\n", k[2], d / hz, w / s }'
}
pct() { awk -v c="$1" -v s="$2" 'BEGIN { printf "%.2f", c * 100 / s }'; }

# SoX on the same source through ALSA's default device, which the pulse plug-in
# takes when a server runs, with the same chain: +3 dB, echo, phaser and seven
# peaking bands at the window's centres. SoX leaves out a band at 0 dB, which the
# window still runs: 0.1 dB makes SoX run its filter too, at the same cost. -D: no
# dither, which the window does not do either.
sox_chain=(gain 3 echo 1 1 100 0.4 phaser 1 1 3 0.5 1 -s)
for f in 80 191 455 1084 2586 6165 14700; do sox_chain+=(equalizer "$f" 1.3033941o 0.1); done
start_sox() {
  sox -D -q -t alsa default -r 44100 -c 2 -b 16 "$work/sox.wav" "${sox_chain[@]}" 2>"$work/sox.log" &
  sox_pid=$!
  pids+=($sox_pid)
  for _ in $(seq 100); do [ -s "$work/sox.wav" ] && [ "$(stat -c %s "$work/sox.wav")" -gt 100000 ] && return; sleep 0.1; done
  fail "SoX did not record: $(cat "$work/sox.log")"
}
stop_sox() {
  kill -TERM "$sox_pid"
  wait "$sox_pid" || fail "SoX exited $?: $(cat "$work/sox.log")"
}

# One window of SECONDS over the measured process and SoX (and the display server
# when there is one); sets cpu[NAME], sox[NAME], xvfb[NAME], sw[NAME], threads[NAME].
declare -A cpu sox xvfb sw threads
measure() {
  local name=$1 pid=$2 with_sox=${3:-1}
  local a0 b0 x0=0 s0 t0 a1 b1 x1=0 s1 t1
  t0=$(thread_ticks "$pid")
  s0=$(switches "$pid")
  a0=$(ticks "$pid")
  [ "$with_sox" = 1 ] && b0=$(ticks "$sox_pid")
  [ -n "${xvfb_pid:-}" ] && x0=$(ticks "$xvfb_pid")
  sleep "$seconds"
  a1=$(ticks "$pid")
  [ "$with_sox" = 1 ] && b1=$(ticks "$sox_pid")
  [ -n "${xvfb_pid:-}" ] && x1=$(ticks "$xvfb_pid")
  s1=$(switches "$pid")
  t1=$(thread_ticks "$pid")
  cpu[$name]=$(awk -v a="$a0" -v b="$a1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')
  [ "$with_sox" = 1 ] && sox[$name]=$(awk -v a="$b0" -v b="$b1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')
  xvfb[$name]=$(awk -v a="$x0" -v b="$x1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')
  sw[$name]=$(( (s1 - s0) / seconds ))
  threads[$name]=$(per_thread "$t0" "$t1")
}
# "LABEL: C s CPU (P % of a core)[, N context switches a second]"
figure() { printf '%-22s %6.2f s CPU (%5s %% of a core)%s\n' "$1:" "$2" "$(pct "$2" "$seconds")" "${3:+, $3 context switches a second}"; }
ratio() { awk -v a="$2" -v b="$3" -v l="$1" 'BEGIN { if (b > 0) printf "%-22s %6.2f\n", l ":", a / b; else printf "%-22s n/a (SoX 0 s)\n", l ":" }'; }
duration() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" 2>/dev/null || echo 0; }

if [ "$mode" != window ]; then
  # tarvendo-rec with the window's effects at the window's defaults.
  args=(-D "$source" -r 44100 -c 2 --amp 3 --echo 100,0.4 --phaser 1,1,0.5,1,4,100 --eq 0,0,0,0,0,0,0)
  [ "$mode" = rec2 ] && args+=(-D bench2)
  if [ "$mode" = monitor ]; then args+=(--monitor); else args+=("$work/take.wav"); fi
  "$rec" "${args[@]}" >"$work/rec.log" 2>&1 &
  rec_pid=$!
  pids+=($rec_pid)
  start_sox
  sleep "$settle"
  kill -0 "$rec_pid" 2>/dev/null || fail "tarvendo-rec ended: $(cat "$work/rec.log")"
  measure run "$rec_pid"
  # A background job of a script starts with SIGINT ignored, and it stays so: SIGTERM ends it.
  kill -TERM "$rec_pid"
  status=0
  wait "$rec_pid" || status=$?
  [ "$status" -eq 0 ] || fail "tarvendo-rec exited $status: $(cat "$work/rec.log")"
  stop_sox
  printf 'source: %s (%s), windows of %s s, both recording before each starts\n' "$source" "$source_kind" "$seconds"
  [ "$mode" = rec2 ] && printf 'two sources: %s and bench2, mixed\n' "$source"
  label="tarvendo-rec $mode"
  [ "$mode" = monitor ] && label="tarvendo-rec monitor"
  figure "$label" "${cpu[run]}" "${sw[run]}"
  figure "sox beside it" "${sox[run]}"
  ratio "ratio $mode/sox" "${cpu[run]}" "${sox[run]}"
  if [ "$mode" = monitor ]; then
    printf '%-22s nothing written; sox %s s\n' "recorded:" "$(duration "$work/sox.wav")"
  else
    printf '%-22s tarvendo-rec %s s, sox %s s\n' "recorded:" "$(duration "$work/take.wav")" "$(duration "$work/sox.wav")"
  fi
  printf '%s\n' "${threads[run]}"
  exit 0
fi

# A display of our own.
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 >/dev/null 2>&1 &
xvfb_pid=$!
pids+=($xvfb_pid)
export DISPLAY=$display
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

# The window, ready to record: the source, a file, every effect on.
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/Tarvendo"
cat > "$XDG_CONFIG_HOME/Tarvendo/tarvendo.ini" <<INI
[input]
device=$source
[output]
file=$work/take.wav
[effects]
used=15
INI
# --new-instance: a window the user has open must not answer for the measured one.
"$app" --new-instance >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
wid=
for _ in $(seq 100); do
  wid=$(xdotool search --onlyvisible --name '^Tarvendo' 2>/dev/null | head -1 || true)
  [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] || fail "no window appeared: $(cat "$work/app.log")"
sleep "$settle"

title() { xdotool getwindowname "$wid"; }
press_key() {
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  # A click on a label gives the window the keyboard, as on a desktop.
  xdotool mousemove $((X + 40)) $((Y + 40)) click 1
  sleep 0.3
  xdotool key "$1"
}
# Waits up to 5 s for the title to match (or, with !, to stop matching) a pattern.
await_title() {
  local want=$1 pattern=$2
  for _ in $(seq 50); do
    if [[ $(title) =~ $pattern ]]; then [ "$want" = is ] && return; else [ "$want" = not ] && return; fi
    sleep 0.1
  done
  fail "the window's title stayed \"$(title)\""
}
map_state() { xwininfo -id "$wid" | awk '/Map State:/ { print $3 }'; }

idle_cpu=
if [ "$idle_seconds" -gt 0 ]; then
  saved=$seconds
  seconds=$idle_seconds
  measure idle "$app_pid" 0
  seconds=$saved
fi

# The take, and SoX beside it.
press_key ctrl+r
await_title is '录音中'
start_sox
sleep "$settle"
measure shown "$app_pid"

if [ -n "${SESSION_CPU_PERF:-}" ]; then
  callgraph=(-g)
  [ "${SESSION_CPU_PERF_CALLGRAPH:-}" = dwarf ] && callgraph=(--call-graph dwarf,16384)
  perf record -q "${callgraph[@]}" -o "$SESSION_CPU_PERF" -p "$app_pid" -- sleep "${SESSION_CPU_PERF_SECONDS:-20}" \
    >"$work/perf.log" 2>&1 || fail "perf record failed: $(cat "$work/perf.log")"
fi

xdotool windowunmap --sync "$wid"
[ "$(map_state)" = IsUnMapped ] || fail "the window is still $(map_state)"
sleep "$settle"
measure unmapped "$app_pid"
[ "$(map_state)" = IsUnMapped ] || fail "the window came back during the measurement ($(map_state))"
xdotool windowmap --sync "$wid"
sleep 1

press_key ctrl+r
await_title not '录音中'
if [ -n "${SESSION_CPU_WINDOW_MONITOR:-}" ]; then
  press_key ctrl+m
  await_title is '监听中'
  sleep "$settle"
  measure monitor "$app_pid"
  press_key ctrl+m
fi
stop_sox

printf 'source: %s (%s), windows of %s s, both recording before each starts\n' "$source" "$source_kind" "$seconds"
[ -n "${cpu[idle]:-}" ] && printf '%-22s %6.2f s CPU over %s s (%s %% of a core), %s context switches a second\n' \
  "window idle:" "${cpu[idle]}" "$idle_seconds" "$(pct "${cpu[idle]}" "$idle_seconds")" "${sw[idle]}"
figure "window shown" "${cpu[shown]}" "${sw[shown]}"
figure "sox beside shown" "${sox[shown]}"
figure "window unmapped" "${cpu[unmapped]}" "${sw[unmapped]}"
figure "sox beside unmapped" "${sox[unmapped]}"
ratio "ratio shown/sox" "${cpu[shown]}" "${sox[shown]}"
ratio "ratio unmapped/sox" "${cpu[unmapped]}" "${sox[unmapped]}"
if [ -n "${cpu[monitor]:-}" ]; then
  figure "window monitoring" "${cpu[monitor]}" "${sw[monitor]}"
  figure "sox beside monitoring" "${sox[monitor]}"
  ratio "ratio monitoring/sox" "${cpu[monitor]}" "${sox[monitor]}"
fi
printf '%-22s window %s s, sox %s s\n' "recorded:" "$(duration "$work/take.wav")" "$(duration "$work/sox.wav")"
# The display server draws what the window asks: its CPU is the window's too, though not in its figure.
printf '%-22s shown %s s, unmapped %s s\n' "Xvfb beside the take:" "${xvfb[shown]}" "${xvfb[unmapped]}"
printf 'window shown, by thread:\n%s\n' "${threads[shown]}"
printf 'window unmapped, by thread:\n%s\n' "${threads[unmapped]}"
