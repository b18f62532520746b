#!/bin/sh
# Times the spectrogram of ten minutes of stereo 16-bit audio at 44100 Hz
# beside the plain copy of the same file to the null output, and beside
# scipy.signal.spectrogram doing the same transforms (Hann, the same frame
# and hop) on the same samples; all read the file. Shows the ratios, the
# real-time factor and the peak memory, which is bounded by the picture (it
# must not grow with the length).
#
#   bench/spectrogram.sh [path/to/zuv] [seconds of audio]
#
# Needs hyperfine, GNU time and /usr/bin/python3 with numpy and scipy. Data
# goes to a temporary folder that is removed after.
set -eu

zuv=${1:-"$(dirname "$0")/../build/zuv"}
seconds=${2:-600}
python=/usr/bin/python3
[ -x "$zuv" ] || { echo "no program at $zuv (build it first or pass its path)" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/spectrogram-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

"$zuv" -n -r 44100 -c 2 -b 16 "$work/in.wav" synth "$seconds" sine 100:20000 sine 300:15000 \
    tremolo 3 2> /dev/null

# The transform settings the program chooses for this input.
settings=$("$zuv" -V4 "$work/in.wav" -n spectrogram -o "$work/probe.png" 2>&1 |
    sed -n 's/.*dft_size=\([0-9]*\).*/dft \1/p; s/.*step_size=\([0-9]*\).*/step \1/p' | tr '\n' ' ')
dft=$(echo "$settings" | sed 's/.*dft \([0-9]*\).*/\1/')
step=$(echo "$settings" | sed 's/.*step \([0-9]*\).*/\1/')
echo "dft_size $dft, step $step"

cat > "$work/peer.py" <<'PY'
import sys, wave
import numpy as np
from scipy import signal
w = wave.open(sys.argv[1])
x = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).reshape(-1, 2) / 32768.0
n, step = int(sys.argv[2]), int(sys.argv[3])
for c in range(2):
    f, t, s = signal.spectrogram(x[:, c], nperseg=n, noverlap=n - step, window='hann')
    np.log10(s + 1e-30)
PY

hyperfine -w 1 -r 3 -N \
    "$zuv $work/in.wav -n" \
    "$zuv $work/in.wav -n spectrogram -o $work/out.png" \
    "$python $work/peer.py $work/in.wav $dft $step"

for len in 60 "$seconds"; do
    kb=$(/usr/bin/time -f %M "$zuv" "$work/in.wav" -n trim 0 "$len" spectrogram -o "$work/m.png" 2>&1 | tail -1)
    echo "peak memory for $len s: $kb KB"
done
