#!/bin/sh
# Times the loudness meter through the program on an hour of stereo 16-bit
# audio at 48000 Hz (music-like: plucked notes, noise hits, loud and quiet
# sections), beside the plain copy of the same file and libebur128 working
# alone as a scanner (build/bench/ebur128_scan, which reads with libsndfile
# and asks for the same figures): the ratios are what r128 costs.
#
#   bench/r128.sh [build folder] [seconds of audio]
#
# Needs hyperfine and /usr/bin/python3 with numpy. Data goes to a temporary
# folder that is removed after.
set -eu

build=${1:-"$(dirname "$0")/../build"}
seconds=${2:-3600}
zuv=$build/zuv
scan=$build/bench/ebur128_scan
python=/usr/bin/python3
[ -x "$zuv" ] || { echo "no program at $zuv (build it first or pass the build folder)" >&2; exit 1; }
[ -x "$scan" ] || { echo "no scanner at $scan (libebur128 or libsndfile missing?)" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
$python -c 'import numpy' 2> /dev/null || { echo "$python lacks numpy" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/r128-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# One minute of material, repeated to the length asked for.
$python - "$work/minute.s16" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(5)
rate = 48000
n = 60 * rate
x = np.zeros((n, 2))
t = np.arange(int(1.5 * rate)) / rate
for start in range(0, n, rate // 4):
    f = 110 * 2 ** (rng.integers(0, 24) / 12)
    note = sum(np.sin(2 * np.pi * f * h * t + h) / h for h in range(1, 8))
    note *= np.exp(-t * rng.uniform(2, 6)) * (1 - np.exp(-t * 400))
    seg = note[: n - start]
    pan = rng.uniform(0.3, 0.7)
    x[start:start + len(seg)] += np.outer(seg, [pan, 1 - pan]) * 0.15
for start in range(0, n, rate // 2):
    m = min(4000, n - start)
    x[start:start + m] += (rng.uniform(-1, 1, m) * 0.35 * np.exp(-np.arange(m) / 500))[:, None]
x *= np.where((np.arange(n) // (5 * rate)) % 2, 1.0, 0.4)[:, None]
(x / np.abs(x).max() * 0.7 * 32767).astype('<i2').tofile(sys.argv[1])
PY
minutes=$(( (seconds + 59) / 60 ))
i=0
while [ $i -lt $minutes ]; do cat "$work/minute.s16"; i=$((i + 1)); done |
    head -c $((seconds * 48000 * 4)) > "$work/in.s16"
"$zuv" -t s16 -r 48000 -c 2 "$work/in.s16" "$work/in.wav"
rm "$work/in.s16" "$work/minute.s16"

hyperfine --warmup 1 --runs "${RUNS:-3}" --style basic --export-json "$work/times.json" \
    -n copy "$zuv -D $work/in.wav $work/out.wav" \
    -n r128 "$zuv -D $work/in.wav $work/out.wav r128" \
    -n 'r128 (no output)' "$zuv $work/in.wav -n r128" \
    -n 'r128 -n -23' "$zuv -D $work/in.wav $work/out.wav r128 -n -23" \
    -n ebur128_scan "$scan $work/in.wav" \
    > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
echo "$seconds s of stereo 16-bit audio at 48000 Hz; times are means"
$python - "$work/times.json" <<'PY'
import json, sys
r = {x['command']: x['mean'] for x in json.load(open(sys.argv[1]))['results']}
copy, scan = r['copy'], r['ebur128_scan']
for name, mean in r.items():
    print('%-18s %8.3f s   x%.2f the copy   x%.2f the scanner' % (name, mean, mean / copy, mean / scan))
PY
