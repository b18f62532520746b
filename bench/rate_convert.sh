#!/bin/sh
# Resampling 96000 Hz stereo 24-bit WAV to 44100 Hz: rate at -q, -m, -h and
# -v beside libsamplerate (sndfile-resample with its best, medium and fastest
# converters) and speexdsp (bench's speex_resample at several qualities),
# timed side by side and given as ratios to `rate -h`, each with the alias
# rejection it measures (tones above the new Nyquist frequency, what is left
# of them in the output, numpy FFT). Then rate's peak memory on a minute and
# on an hour of input.
#
#   bench/rate_convert.sh [path/to/build] [seconds of audio]
#
# Needs hyperfine, sndfile-resample and /usr/bin/python3 with numpy. Data go
# to a temporary folder that is removed after.
set -eu

build=${1:-"$(dirname "$0")/../build"}
seconds=${2:-600}
zuv="$build/zuv"
speex="$build/bench/speex_resample"
for program in "$zuv" "$speex"; do
    [ -x "$program" ] || { echo "no program at $program (build first or pass the build folder)" >&2; exit 1; }
done
for tool in hyperfine sndfile-resample /usr/bin/time; do
    command -v $tool > /dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rate-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Music-like material: a sweep over the whole band in each channel.
"$zuv" -n -r 96000 -c 2 -b 24 "$work/in.wav" synth "$seconds" sine 20:40000 sine 40000:20 gain -3

# name|command with IN and OUT for the input and output files
cat > "$work/tools" <<TOOLS
rate -q|$zuv IN -r 44100 OUT rate -q
rate -m|$zuv IN -r 44100 OUT rate -m
rate -h|$zuv IN -r 44100 OUT rate -h
rate -v|$zuv IN -r 44100 OUT rate -v
libsamplerate best|sndfile-resample -to 44100 -c 0 IN OUT
libsamplerate medium|sndfile-resample -to 44100 -c 1 IN OUT
libsamplerate fastest|sndfile-resample -to 44100 -c 2 IN OUT
speexdsp 10|$speex 10 44100 IN OUT
speexdsp 8|$speex 8 44100 IN OUT
speexdsp 5|$speex 5 44100 IN OUT
speexdsp 3|$speex 3 44100 IN OUT
TOOLS

set --
while IFS='|' read -r name command; do
    set -- "$@" -n "$name" "$(echo "$command" | sed "s|IN|$work/in.wav|; s|OUT|$work/out.wav|")"
done < "$work/tools"
hyperfine --warmup 1 --runs "${RUNS:-3}" --style basic --prepare "rm -f $work/out.wav" \
    --export-json "$work/times.json" "$@" > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }

# Alias rejection: 32-bit float tones at 23, 26, 30 and 40 kHz (each -12 dBFS),
# resampled by each tool; the largest component left in the output.
/usr/bin/python3 - "$work" "$zuv" <<'PY'
import json, subprocess, sys
import numpy as np
work, zuv = sys.argv[1], sys.argv[2]
n = 1 << 16
t = np.arange(int((n + 4000) * 96000 / 44100)) / 96000
x = sum(np.sin(2 * np.pi * f * t) for f in (23000, 26000, 30000, 40000)) * 0.25
subprocess.run([zuv, '-t', 'f64', '-r', '96000', '-c', '1', '-', '-e', 'floating-point', '-b', '32',
                work + '/tones.wav'], input=x.astype('<f8').tobytes(), check=True)
rejection = {}
for line in open(work + '/tools'):
    name, command = line.rstrip('\n').split('|')
    command = command.replace('IN', work + '/tones.wav').replace('OUT', work + '/tones-out.wav')
    subprocess.run(command, shell=True, check=True, capture_output=True)
    raw = subprocess.run([zuv, work + '/tones-out.wav', '-t', 'f64', '-'], check=True,
                         capture_output=True).stdout
    y = np.frombuffer(raw, '<f8')[2000:2000 + n]
    w = np.kaiser(len(y), 20)
    level = np.abs(np.fft.rfft(y * w)).max() / (w.sum() / 2) / 0.25
    # rate's 32-bit samples round what is left below 2^-31 to nothing.
    rejection[name] = -20 * np.log10(level) if level else float('inf')
times = {r['command']: r['mean'] for r in json.load(open(work + '/times.json'))['results']}
base = times['rate -h']
print('%-22s %9s %12s %14s' % ('96000 -> 44100 Hz', 'time', 'x rate -h', 'alias rej.'))
for name in times:
    rej = '%11.1f dB' % rejection[name] if rejection[name] < 1e9 else '   > 186 dB'
    print('%-22s %8.3fs %12.2f %s' % (name, times[name], times[name] / base, rej))
PY

# Peak memory of rate -h on a minute and on an hour of input through a pipe.
for length in 60 3600; do
    kb=$( { "$zuv" -n -r 96000 -c 2 -b 24 -t wav - synth $length sine 20:40000 gain -3 |
            /usr/bin/time -f %M "$zuv" -t wav - -r 44100 -t wav /dev/null rate -h; } 2>&1 | tail -1)
    echo "rate -h peak memory, $length s of input: $kb KB"
done
