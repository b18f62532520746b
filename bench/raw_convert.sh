#!/bin/sh
# Times the raw codec through the program on an hour of stereo 16-bit audio,
# each conversion beside `cat` writing an output of the same size, which is
# the floor: the data has to be read and written whatever is done to it.
#
#   bench/raw_convert.sh [path/to/zuv] [seconds of audio]
#
# Needs hyperfine. Data goes to a temporary folder that is removed after.
set -eu

zuv=${1:-"$(dirname "$0")/../build/zuv"}
seconds=${2:-3600}
[ -x "$zuv" ] || { echo "no program at $zuv (build it first or pass its path)" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/raw-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Noise is as good as music here: the converters do the same work on any value.
bytes=$((seconds * 44100 * 2 * 2))
head -c "$bytes" /dev/urandom > "$work/in.s16"
in="$work/in.s16"
input="-t s16 -r 44100 -c 2 $in"

# The program runs with its default buffers and with 128 KiB ones (--buffer
# sets both the effects' blocks and the streams' buffers): the size of each
# read and write the kernel sees matters as much as the conversion.
run() { # name, floor command, program arguments after the input
    hyperfine --warmup 1 --runs "${RUNS:-5}" --style basic \
        --prepare "rm -f $work/out" --export-json "$work/$1.json" \
        -n cat "$2" -n zuv "$zuv $input $3 $work/out" \
        -n "zuv --buffer 131072" "$zuv --buffer 131072 $input $3 $work/out" \
        > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
    /usr/bin/python3 - "$work/$1.json" "$1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))['results']
floor = r[0]['mean']
line = '%-24s cat %.3f s' % (sys.argv[2], floor)
for label, res in (('zuv', r[1]), ('zuv 128k', r[2])):
    line += '   %s %.3f s (x%.2f)' % (label, res['mean'], res['mean'] / floor)
print(line)
PY
}

echo "$seconds s of stereo 16-bit audio ($bytes bytes) in $work"
run "s16 -> byte-swapped s16" "cat $in > $work/out" "-x -t s16"
run "s16 -> s32" "cat $in $in > $work/out" "-t s32"
run "s16 -> f32" "cat $in $in > $work/out" "-t f32"
