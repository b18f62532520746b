#!/bin/sh
# Times encoding and decoding of MP3, Ogg Vorbis and WavPack through the
# program beside each codec library's own programs at the same settings:
#
#   MP3     128 kbit/s     lame -b 128            zuv -C 128
#           (lame analyses replay gain unless told not to: it is told)
#           decoding       lame --decode          zuv (libmad)
#   Vorbis  quality 3      oggenc -q 3            zuv -C 3
#           decoding       oggdec                 zuv
#   WavPack very high      wavpack -hh            zuv (its default)
#           decoding       wvunpack               zuv
#
#   bench/codecs_convert.sh [path/to/zuv] [seconds of audio]
#
# Each line gives the reference program's mean time and the program's as a
# ratio of it (below 1.10 is the target). Needs hyperfine, the reference
# programs and numpy for the source. Data goes to a temporary folder that is
# removed after.
set -eu
. "$(dirname "$0")/ratios.sh"

zuv=${1:-"$(dirname "$0")/../build/zuv"}
seconds=${2:-300}
[ -x "$zuv" ] || { echo "no program at $zuv (build it first or pass its path)" >&2; exit 1; }
for tool in hyperfine lame oggenc oggdec wavpack wvunpack; do
    command -v $tool > /dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/codecs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Lossy coders work harder on noise than on music and less on silence: a few
# drifting tones over quiet noise keep them busy in a music-like way.
/usr/bin/python3 - "$work/in.wav" "$seconds" <<'PY'
import sys, numpy as np, scipy.io.wavfile as wav
rate, seconds = 44100, int(sys.argv[2])
t = np.arange(rate * seconds) / rate
rng = np.random.default_rng(1)
left = sum(0.15 * np.sin(2 * np.pi * f * t * (1 + 0.001 * np.sin(t))) for f in (220, 331, 497, 1250))
right = sum(0.15 * np.sin(2 * np.pi * f * t) for f in (247, 370, 740, 2900))
x = np.stack([left, right], 1) + 0.01 * rng.standard_normal((len(t), 2))
wav.write(sys.argv[1], rate, (np.clip(x, -1, 1) * 32767).astype(np.int16))
PY
lame --quiet -b 128 "$work/in.wav" "$work/in.mp3"
oggenc -Q -q 3 "$work/in.wav" -o "$work/in.ogg"
wavpack -q -hh "$work/in.wav" -o "$work/in.wv"

# One hyperfine run per comparison, given as hyperfine's -n NAME COMMAND
# pairs; the first command is the one the other is measured against.
run() { # name, then the pairs
    name=$1
    shift
    hyperfine --warmup 1 --runs "${RUNS:-5}" --style basic \
        --prepare "rm -f $work/out.*" --export-json "$work/bench.json" "$@" \
        > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
    print_ratios "$work/bench.json" "$name" '%-18s %-10s'
}

echo "$seconds s of stereo audio at 44100 Hz in $work"
run "mp3 encode" \
    -n lame "lame --quiet --noreplaygain -b 128 $work/in.wav $work/out.mp3" \
    -n zuv "$zuv $work/in.wav -C 128 $work/out.mp3"
run "mp3 decode" \
    -n lame "lame --quiet --decode $work/in.mp3 $work/out.wav" \
    -n zuv "$zuv $work/in.mp3 $work/out.wav"
run "vorbis encode" \
    -n oggenc "oggenc -Q -q 3 $work/in.wav -o $work/out.ogg" \
    -n zuv "$zuv $work/in.wav -C 3 $work/out.ogg"
run "vorbis decode" \
    -n oggdec "oggdec -Q $work/in.ogg -o $work/out.wav" \
    -n zuv "$zuv $work/in.ogg $work/out.wav"
run "wavpack encode" \
    -n wavpack "wavpack -q -y -hh $work/in.wav -o $work/out.wv" \
    -n zuv "$zuv $work/in.wav $work/out.wv"
run "wavpack decode" \
    -n wvunpack "wvunpack -q -y $work/in.wv -o $work/out.wav" \
    -n zuv "$zuv $work/in.wv $work/out.wav"
