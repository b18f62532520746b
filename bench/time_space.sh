#!/bin/sh
# Times the time and space effects through the program on stereo 16-bit
# music-like audio (a few tones with vibrato over noise), each beside the
# plain copy of the same file in the same hyperfine run, so that the ratio
# shows what the effect costs on top of reading and writing:
#   tempo 1.25, tempo -q 1.25, pitch 100 (with the rate conversion it hands
#   over), bend, stretch 2 and reverb.
# The peak memory of each effect is shown for a minute and for the whole
# length: it must not grow with the length.
#
#   bench/time_space.sh [path/to/zuv] [seconds of audio]
#
# Needs hyperfine and /usr/bin/python3 with numpy. Data goes to a temporary
# folder that is removed after.
set -eu

zuv=${1:-"$(dirname "$0")/../build/zuv"}
seconds=${2:-600}
python=/usr/bin/python3
[ -x "$zuv" ] || { echo "no program at $zuv (build it first or pass its path)" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
$python -c 'import numpy' 2> /dev/null || { echo "$python lacks numpy" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/time-space-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# The search of tempo and the vocoder of bend do the same work on any
# material; tones keep the similarity search honest.
$python - "$work/in.s16" "$seconds" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(1)
t = np.arange(44100) / 44100
with open(sys.argv[1], 'wb') as f:
    for s in range(int(sys.argv[2])):
        x = sum(np.sin(2 * np.pi * (f0 * (1 + s % 7 / 50)) * (t + s) + 3 * np.sin(2 * np.pi * 5 * t))
                for f0 in (220, 330, 495)) * 4000
        y = np.stack([x + rng.normal(0, 500, t.size), x[::-1] + rng.normal(0, 500, t.size)], axis=1)
        np.clip(y, -32768, 32767).astype(np.int16).tofile(f)
PY
input="-t s16 -r 44100 -c 2 $work/in.s16"

run() { # name, then the effect and its arguments
    name=$1
    shift
    hyperfine --warmup 1 --runs "${RUNS:-3}" --style basic --export-json "$work/$name.json" \
        -n copy "$zuv -D $input -t s16 $work/out.s16" \
        -n "$name" "$zuv -D $input -t s16 $work/out.s16 $*" \
        > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
    $python - "$work/$name.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))['results']
copy, effect = r[0]['mean'], r[1]['mean']
print('%-12s %7.3f s   copy %7.3f s   x%.2f' % (r[1]['command'], effect, copy, effect / copy))
PY
}

peak_kib() { # program arguments
    $python -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
}
head -c $((60 * 44100 * 4)) "$work/in.s16" > "$work/minute.s16"

echo "$seconds s of stereo 16-bit audio at 44100 Hz; times are means, xN = time / the plain copy's"
while read -r name effect; do
    # shellcheck disable=SC2086
    run "$name" $effect
    # shellcheck disable=SC2086
    minute=$(peak_kib "$zuv" -D -t s16 -r 44100 -c 2 "$work/minute.s16" -t s16 "$work/out.s16" $effect)
    # shellcheck disable=SC2086
    whole=$(peak_kib "$zuv" -D $input -t s16 "$work/out.s16" $effect)
    echo "             peak memory, 60 s: $minute KiB   $seconds s: $whole KiB"
done <<'EOF'
tempo tempo 1.25
tempo-quick tempo -q 1.25
pitch pitch 100
bend bend 10,300,10 10,-300,10
stretch stretch 2
reverb reverb 50 50 100 100 20
EOF
