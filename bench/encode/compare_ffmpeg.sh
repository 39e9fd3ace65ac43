#!/usr/bin/env bash
# Per output family: encode_file beside ffmpeg writing the same input to the same
# codec in a WAV file, as whole-process CPU time (user + system, best of N runs).
#
#   bench/encode/compare_ffmpeg.sh [BUILD_DIR] [SECONDS] [RUNS]
#
# Goal: encode_file no slower than ffmpeg for any family.
set -euo pipefail

BUILD=${1:-build}
SECONDS_OF_AUDIO=${2:-60}
RUNS=${3:-3}
ENCODE_FILE="$BUILD/bench/encode_file"
[[ -x "$ENCODE_FILE" ]] || { echo "no $ENCODE_FILE; build the encode_file target first" >&2; exit 1; }
for tool in ffmpeg sox /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Speech-like test signals: two sweeps and noise, not silence the codecs could skip.
sox -n -r 44100 -c 2 -b 16 "$WORK/in44s.wav" synth "$SECONDS_OF_AUDIO" sine 100-3000 sine 440 pinknoise gain -8
sox -n -r 8000 -c 1 -b 16 "$WORK/in8m.wav" synth "$SECONDS_OF_AUDIO" sine 100-3000 pinknoise gain -8

# CPU seconds of one command, the least of $RUNS runs.
cpu_seconds() {
    local best=""
    for ((i = 0; i < RUNS; i++)); do
        local t
        t=$(/usr/bin/time -f "%U %S" "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%.3f", $1 + $2}')
        if [[ -z "$best" ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    echo "$best"
}

# The --list index of a catalogue entry, by family and detail text.
entry_index() {
    "$ENCODE_FILE" --list "$1" | awk -F'\t' -v tag="$2" -v id="$3" '$2 == tag && $3 == id { print $1; exit }'
}

printf "%-44s %12s %12s %8s\n" "family (format)" "encode_file" "ffmpeg" "ratio"
row() { # input, family, detail text, ffmpeg output options...
    local input=$1 tag=$2 id=$3
    shift 3
    local index
    index=$(entry_index "$input" "$tag" "$id")
    [[ -n "$index" ]] || { echo "not offered: $tag, $id" >&2; return 1; }
    local ours theirs
    ours=$(cpu_seconds "$ENCODE_FILE" "$input" "$WORK/ours.wav" "$index")
    theirs=$(cpu_seconds ffmpeg -nostdin -hide_banner -v error -y -i "$input" "$@" "$WORK/theirs.wav")
    printf "%-44s %11ss %11ss %8s\n" "$tag ($id)" "$ours" "$theirs" \
        "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
}

row "$WORK/in44s.wav" "PCM" "44.100 kHz, 16 Bit, Stereo" -c:a pcm_s16le
row "$WORK/in44s.wav" "PCM" "22.050 kHz, 8 Bit, Mono" -ar 22050 -ac 1 -c:a pcm_u8
row "$WORK/in44s.wav" "CCITT A-Law" "44.100 kHz, 8 Bit, Stereo" -c:a pcm_alaw
row "$WORK/in44s.wav" "CCITT u-Law" "44.100 kHz, 8 Bit, Stereo" -c:a pcm_mulaw
row "$WORK/in44s.wav" "IMA ADPCM" "44.100 kHz, 4 Bit, Stereo" -c:a adpcm_ima_wav -block_size 2048
row "$WORK/in44s.wav" "Microsoft ADPCM" "44.100 kHz, 4 Bit, Stereo" -c:a adpcm_ms -block_size 2048
row "$WORK/in8m.wav" "GSM 6.10" "8.000 kHz, Mono" -c:a libgsm_ms
row "$WORK/in44s.wav" "MPEG Layer-3" "128 kBit/s, 44.100 kHz, Stereo" -c:a libmp3lame -b:a 128k
