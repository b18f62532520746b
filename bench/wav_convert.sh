#!/bin/sh
# Times WAV conversions through the program on an hour of stereo audio:
# 16-bit WAV to 16-bit WAV beside `cat` of the same file (the floor: the data
# has to be read and written whatever is done to it), and 24-bit WAV to
# 16-bit beside libsndfile's sndfile-convert -pcm16, with -D and without.
# (Without -D the program adds TPDF dither before the 16-bit output.)
#
#   bench/wav_convert.sh [path/to/zuv] [seconds of audio]
#
# Needs hyperfine and sndfile-convert. Data goes to a temporary folder that
# is removed after.
set -eu
. "$(dirname "$0")/ratios.sh"

zuv=${1:-"$(dirname "$0")/../build/zuv"}
seconds=${2:-3600}
[ -x "$zuv" ] || { echo "no program at $zuv (build it first or pass its path)" >&2; exit 1; }
for tool in hyperfine sndfile-convert; do
    command -v $tool > /dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/wav-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Noise is as good as music here: the converters do the same work on any value.
frames=$((seconds * 44100))
head -c $((frames * 4)) /dev/urandom > "$work/in.s16"
head -c $((frames * 6)) /dev/urandom > "$work/in.s24"
"$zuv" -t s16 -r 44100 -c 2 "$work/in.s16" "$work/in16.wav"
"$zuv" -t s24 -r 44100 -c 2 "$work/in.s24" "$work/in24.wav"
rm -f "$work/in.s16" "$work/in.s24"

# One hyperfine run per comparison, given as hyperfine's -n NAME COMMAND
# pairs; the first command is the one the others are measured against.
run() { # name, then the pairs
    name=$1
    shift
    hyperfine --warmup 1 --runs "${RUNS:-5}" --style basic \
        --prepare "rm -f $work/out.wav" --export-json "$work/$name.json" "$@" \
        > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
    print_ratios "$work/$name.json" "$name" '%-30s %s'
}

echo "$seconds s of stereo audio at 44100 Hz in $work"
run "wav16 -> wav16" \
    -n cat "cat $work/in16.wav > $work/out.wav" \
    -n zuv "$zuv $work/in16.wav $work/out.wav"
run "wav24 -> wav16" \
    -n sndfile-convert "sndfile-convert -pcm16 $work/in24.wav $work/out.wav" \
    -n "zuv -D" "$zuv -D $work/in24.wav -b 16 $work/out.wav" \
    -n "zuv with dither" "$zuv $work/in24.wav -b 16 $work/out.wav"
