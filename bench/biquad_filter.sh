#!/bin/sh
# Times the biquad filters through the program on an hour of stereo 16-bit
# audio beside scipy.signal doing the same work on the same samples, file
# reading and writing included on both sides:
#   - `lowpass 1000` beside scipy.signal.lfilter with the same coefficients;
#   - a chain of four biquads beside scipy.signal.sosfilt with the same four
#     sections.
# scipy works through the file in blocks of a second, carrying each filter's
# state from block to block, so that neither side holds the hour in memory.
# The peak memory of the program is shown for a minute and for the whole
# length: it must not grow with the length.
#
#   bench/biquad_filter.sh [path/to/zuv] [seconds of audio]
#
# Needs hyperfine and /usr/bin/python3 with numpy and scipy. Data goes to a
# temporary folder that is removed after.
set -eu
. "$(dirname "$0")/ratios.sh"

zuv=${1:-"$(dirname "$0")/../build/zuv"}
seconds=${2:-3600}
python=/usr/bin/python3
[ -x "$zuv" ] || { echo "no program at $zuv (build it first or pass its path)" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
$python -c 'import numpy, scipy.signal' 2> /dev/null || { echo "$python lacks numpy or scipy" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/biquad-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Noise is as good as music here: the filters do the same work on any value.
# Half scale, so that no filter of the chain clips.
$python - "$work/in.s16" "$seconds" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(1)
with open(sys.argv[1], 'wb') as f:
    for _ in range(int(sys.argv[2])):
        (rng.integers(-16384, 16384, 2 * 44100, dtype=np.int16)).tofile(f)
PY
input="-t s16 -r 44100 -c 2 $work/in.s16"

# The normalised coefficients of a filter, from the program's data plot:
# "b0 b1 b2 1 a1 a2".
coefs() {
    "$zuv" --plot data -r 44100 -n -n "$@" 2> /dev/null | grep -v '^#' | tr -s ' \n' ' '
}
single="$(coefs lowpass 1000)"
chain_effects="lowpass 1000 highpass 50 equalizer 3000 2q -6 bass 3"
sections="$(coefs lowpass 1000);$(coefs highpass 50);$(coefs equalizer 3000 2q -6);$(coefs bass 3)"

# The peer: reads int16 frames, filters each block with the sections (one
# section is lfilter; several are sosfilt), rounds, clips and writes int16.
cat > "$work/peer.py" <<'PY'
import sys
import numpy as np
from scipy import signal
inp, out, sections = sys.argv[1], sys.argv[2], sys.argv[3]
sos = np.array([[float(v) for v in s.split()] for s in sections.split(';')])
block = 44100
with open(inp, 'rb') as fi, open(out, 'wb') as fo:
    if len(sos) == 1:
        b, a = sos[0, :3], sos[0, 3:]
        zi = np.zeros((2, 2))
        while True:
            x = np.fromfile(fi, np.int16, 2 * block)
            if not x.size:
                break
            y, zi = signal.lfilter(b, a, x.reshape(-1, 2).astype(float), axis=0, zi=zi)
            np.clip(np.round(y), -32768, 32767).astype(np.int16).tofile(fo)
    else:
        zi = np.zeros((len(sos), 2, 2))
        while True:
            x = np.fromfile(fi, np.int16, 2 * block)
            if not x.size:
                break
            y, zi = signal.sosfilt(sos, x.reshape(-1, 2).astype(float), axis=0, zi=zi)
            np.clip(np.round(y), -32768, 32767).astype(np.int16).tofile(fo)
PY

# One hyperfine run per comparison; the first command is the one the others
# are measured against.
run() { # name, then hyperfine's -n NAME COMMAND pairs
    name=$1
    shift
    hyperfine --warmup 1 --runs "${RUNS:-3}" --style basic \
        --prepare "rm -f $work/out.s16" --export-json "$work/$name.json" "$@" \
        > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
    print_ratios "$work/$name.json" "$name" '%-14s %s'
}

echo "$seconds s of stereo 16-bit audio at 44100 Hz; times are means, (xN) = time / the program's"
# -D: no dither before the 16-bit output, as the peer adds none.
run lowpass \
    -n zuv "$zuv -D $input -t s16 $work/out.s16 lowpass 1000" \
    -n scipy-lfilter "$python $work/peer.py $work/in.s16 $work/out.s16 '$single'"
run four-biquads \
    -n zuv "$zuv -D $input -t s16 $work/out.s16 $chain_effects" \
    -n scipy-sosfilt "$python $work/peer.py $work/in.s16 $work/out.s16 '$sections'"
# Two channels give two flows: a parallel region of more threads than that
# only spins (badly so on a busy machine).
run four-threaded \
    -n zuv-multi-threaded "env OMP_NUM_THREADS=${OMP_NUM_THREADS:-2} $zuv --multi-threaded -D $input -t s16 $work/out.s16 $chain_effects" \
    -n scipy-sosfilt "$python $work/peer.py $work/in.s16 $work/out.s16 '$sections'"

# Peak resident memory of the program, for a minute and for the whole input.
peak_kib() { # program arguments
    $python -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
}
head -c $((60 * 44100 * 4)) "$work/in.s16" > "$work/minute.s16"
# shellcheck disable=SC2086
minute=$(peak_kib "$zuv" -D -t s16 -r 44100 -c 2 "$work/minute.s16" -t s16 "$work/out.s16" $chain_effects)
# shellcheck disable=SC2086
whole=$(peak_kib "$zuv" -D $input -t s16 "$work/out.s16" $chain_effects)
echo "peak memory       zuv, 60 s: $minute KiB   zuv, $seconds s: $whole KiB"
