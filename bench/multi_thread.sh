#!/bin/sh
# Times --multi-threaded beside the single-threaded run of the same chain, on
# a minute of 6-channel 24-bit audio, with the threads limited to
# OMP_NUM_THREADS (default 2):
#   - the automatic dither of a 24-bit to 16-bit conversion at 96 kHz (so
#     little work per channel that the threads must stay out of it);
#   - `dither -s` to 16 bits at 48 kHz (a rate with a shaping filter);
#   - a chain of eight biquads (four equalizers, bass, treble, highpass and
#     lowpass) at 96 kHz, written at 24 bits.
# Each line gives the single-threaded time, the multi-threaded one with its
# ratio (below 1 is faster) and the processor time (user + system) of both:
# idle threads must not add to it. The outputs of both runs are compared
# byte for byte first.
#
#   bench/multi_thread.sh [path/to/zuv] [seconds of audio]
#
# Needs hyperfine. Data goes to a temporary folder that is removed after.
set -eu

zuv=${1:-"$(dirname "$0")/../build/zuv"}
seconds=${2:-60}
[ -x "$zuv" ] || { echo "no program at $zuv (build it first or pass its path)" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
export OMP_NUM_THREADS

work=$(mktemp -d "${TMPDIR:-/tmp}/mt-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Noise is as good as music here: the effects do the same work on any value.
for rate in 96000 48000; do
    head -c $((seconds * rate * 6 * 3)) /dev/urandom > "$work/in.s24"
    "$zuv" -t s24 -r $rate -c 6 "$work/in.s24" "$work/in$rate.wav" vol 0.5
done
rm -f "$work/in.s24"

run() { # name, input, then output options and effects
    name=$1
    in=$2
    shift 2
    single="$zuv -R $in $*"
    multi="$zuv -R --multi-threaded $in $*"
    $single > /dev/null 2>&1 && cp "$work/out.wav" "$work/single.wav"
    $multi > /dev/null 2>&1
    cmp -s "$work/single.wav" "$work/out.wav" || { echo "$name: the outputs differ" >&2; exit 1; }
    hyperfine --warmup 1 --runs "${RUNS:-7}" --style basic \
        --prepare "rm -f $work/out.wav" --export-json "$work/$name.json" \
        -n single "$single" -n multi "$multi" > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
    /usr/bin/python3 - "$work/$name.json" "$name" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))['results']
s, m = r
cpu = lambda x: x['user'] + x['system']
print('%-22s single %.3f s (cpu %.3f s)   multi %.3f s (x%.2f, cpu %.3f s, x%.2f)' % (
    sys.argv[2], s['mean'], cpu(s), m['mean'], m['mean'] / s['mean'], cpu(m), cpu(m) / cpu(s)))
PY
}

echo "$seconds s of 6-channel audio, OMP_NUM_THREADS=$OMP_NUM_THREADS, in $work"
run "auto dither" "$work/in96000.wav" -b 16 "$work/out.wav"
run "dither -s" "$work/in48000.wav" -b 16 "$work/out.wav" dither -s
run "eight biquads" "$work/in96000.wav" "$work/out.wav" \
    equalizer 100 1q 3 equalizer 1000 2q -4 equalizer 4000 1q 2 equalizer 12000 0.5q -3 \
    bass 2 treble -2 highpass 20 lowpass 20000
