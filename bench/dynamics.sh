#!/bin/sh
# Times the dynamics and cleaning effects through the program on stereo
# 16-bit audio at 44100 Hz (speech-like bursts in noise, so that silence and
# vad find something to cut and the companders something to follow), beside
# the plain conversion of the same file: the ratio is what each effect adds.
# The peak memory of each effect is shown for a minute and for the whole
# length: it must not grow with the length.
#
#   bench/dynamics.sh [path/to/zuv] [seconds of audio]
#
# Needs hyperfine and /usr/bin/python3 with numpy. Data goes to a temporary
# folder that is removed after.
set -eu

zuv=${1:-"$(dirname "$0")/../build/zuv"}
seconds=${2:-1200}
python=/usr/bin/python3
[ -x "$zuv" ] || { echo "no program at $zuv (build it first or pass its path)" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
$python -c 'import numpy' 2> /dev/null || { echo "$python lacks numpy" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/dynamics-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Half a second of quiet noise, then a second of a loud 300 Hz buzz with a
# syllable envelope, over and over; the first 5 s are noise alone (the profile).
$python - "$work/in.s16" "$seconds" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(1)
rate = 44100
t = np.arange(rate) / rate
burst = 12000 * np.sign(np.sin(2 * np.pi * 300 * t)) * np.sin(np.pi * 4 * t) ** 2
with open(sys.argv[1], 'wb') as f:
    for s in range(int(sys.argv[2])):
        x = rng.normal(0, 100, (rate, 2))
        if s >= 5 and s % 3:
            x[:, 0] += burst
            x[:, 1] += burst / 2
        np.clip(x, -32768, 32767).astype(np.int16).tofile(f)
PY
input="-t s16 -r 44100 -c 2"
head -c $((5 * 44100 * 4)) "$work/in.s16" > "$work/lead.s16"
"$zuv" $input "$work/lead.s16" -n noiseprof "$work/profile"

effects="compand 0.3,1 6:-70,-60,-20 -5 -90 0.2
mcompand '0.005,0.1 -47,-40,-34,-34,-17,-33' 100 '0.003,0.05 -47,-40,-34,-34,-17,-33,0,0'
noiseprof $work/profile2
noisered $work/profile 0.3
silence 1 0.1 1% -1 0.4 1%
vad"

# The plain conversion first, then each effect; (xN) = time / the plain conversion's.
set -- -n copy "$zuv -D $input $work/in.s16 -t s16 $work/out.s16"
while IFS= read -r effect; do
    set -- "$@" -n "${effect%% *}" "$zuv -D $input $work/in.s16 -t s16 $work/out.s16 $effect"
done <<EOT
$effects
EOT
hyperfine --warmup 1 --runs "${RUNS:-3}" --style basic --export-json "$work/times.json" "$@" \
    > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
echo "$seconds s of stereo 16-bit audio at 44100 Hz; times are means, (xN) = time / the plain copy's"
$python - "$work/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))['results']
base = r[0]['mean']
for res in r:
    print('%-10s %.3f s (x%.2f)' % (res['command'], res['mean'], res['mean'] / base))
PY

# Peak resident memory, for a minute and for the whole input.
peak_kib() { # a shell command line
    $python -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1], shell=True, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$1"
}
head -c $((60 * 44100 * 4)) "$work/in.s16" > "$work/minute.s16"
while IFS= read -r effect; do
    minute=$(peak_kib "$zuv -D $input $work/minute.s16 -t s16 $work/out.s16 $effect")
    whole=$(peak_kib "$zuv -D $input $work/in.s16 -t s16 $work/out.s16 $effect")
    echo "peak memory  ${effect%% *}: 60 s $minute KiB, $seconds s $whole KiB"
done <<EOT
$effects
EOT
