#!/bin/sh
# Times `sinc` with a long kernel (32767 taps) on stereo audio beside
# scipy.signal.oaconvolve applying the very same taps (taken from
# `--plot data`) to the same samples, file reading and writing included on
# both sides; then reports the program's peak memory for two lengths of
# input, which should be the same (the filter streams).
#
#   bench/sinc_filter.sh [path/to/zuv] [seconds of audio]
#
# Needs hyperfine and /usr/bin/python3 with numpy and scipy. Data goes to a
# temporary folder that is removed after.
set -eu

zuv=${1:-"$(dirname "$0")/../build/zuv"}
seconds=${2:-600}
[ -x "$zuv" ] || { echo "no program at $zuv (build it first or pass its path)" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sinc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

frames=$((seconds * 44100))
head -c $((frames * 8)) /dev/urandom > "$work/in.s32"
"$zuv" --plot data -r 44100 -n -n sinc -n 32767 -1k > "$work/taps.txt" 2> /dev/null || true

cat > "$work/oaconvolve.py" <<'PY'
import sys
import numpy as np
import scipy.signal
taps = np.loadtxt(sys.argv[1], comments='#')
x = np.fromfile(sys.argv[2], '<i4').astype(np.float64).reshape(-1, 2)
n = len(taps)
y = scipy.signal.oaconvolve(x, taps[:, None], axes=0)[n // 2:n // 2 + len(x)]
np.clip(np.round(y), -2**31, 2**31 - 1).astype('<i4').tofile(sys.argv[3])
PY

hyperfine --warmup 1 --runs "${RUNS:-3}" --style basic --export-json "$work/sinc.json" \
    -n oaconvolve "/usr/bin/python3 $work/oaconvolve.py $work/taps.txt $work/in.s32 $work/out.s32" \
    -n zuv "$zuv -t s32 -r 44100 -c 2 $work/in.s32 -t s32 $work/out.s32 sinc -n 32767 -1k" \
    > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
/usr/bin/python3 - "$work/sinc.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))['results']
base = r[0]['mean']
line = '%-28s %s %.3f s' % ('sinc, 32767 taps', r[0]['command'], base)
for res in r[1:]:
    line += '   %s %.3f s (x%.2f)' % (res['command'], res['mean'], res['mean'] / base)
print(line)
PY

# Peak memory in KiB for the whole input and for a tenth of it.
peak() { # frames
    head -c $(($1 * 8)) "$work/in.s32" > "$work/part.s32"
    /usr/bin/time -f %M "$zuv" -t s32 -r 44100 -c 2 "$work/part.s32" -t s32 "$work/out.s32" \
        sinc -n 32767 -1k 2>&1 >/dev/null | tail -1
}
echo "peak memory: $(peak $((frames / 10))) KiB for $((seconds / 10)) s, $(peak $frames) KiB for $seconds s"
