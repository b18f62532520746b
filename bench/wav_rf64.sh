#!/bin/sh
# Writes a WAV file that outgrows the 4 GiB its 32-bit sizes can describe:
# raw 32-bit stereo at 48000 Hz of unknown length comes down a pipe, so the
# output keeps room for 64-bit sizes and turns into RF64 at close. Checks
# that libsndfile and the program itself read the whole length back, and
# prints the program's peak memory, which must not grow with the file.
#
#   bench/wav_rf64.sh [path/to/zuv] [bytes of audio]
#
# Needs sndfile-info and about 4.6 GB free in the temporary folder; the file
# is removed after.
set -eu

zuv=${1:-"$(dirname "$0")/../build/zuv"}
bytes=${2:-4831838208}  # 4.5 GiB
[ -x "$zuv" ] || { echo "no program at $zuv (build it first or pass its path)" >&2; exit 1; }
command -v sndfile-info > /dev/null || { echo "sndfile-info is not installed" >&2; exit 1; }
zuvi="$(dirname "$zuv")/zuvi"

work=$(mktemp -d "${TMPDIR:-/tmp}/wav-rf64.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

needed=$((bytes + 64 * 1024 * 1024))
free=$(($(df -P -k "$work" | awk 'NR == 2 { print $4 }') * 1024))
[ "$free" -gt "$needed" ] || { echo "needs $needed bytes free in $work; there are $free" >&2; exit 1; }

frames=$((bytes / 8))
out="$work/big.wav"
start=$(date +%s)
if [ -x /usr/bin/time ]; then
    head -c "$bytes" /dev/zero |
        /usr/bin/time -v "$zuv" -t s32 -r 48000 -c 2 - "$out" 2> "$work/time.log" ||
        { cat "$work/time.log"; exit 1; }
    peak_kib=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time.log")
else
    # Without time(1): the kernel's high-water mark, read while the program
    # runs, fed through a named pipe so that the length stays unknown.
    mkfifo "$work/in.fifo"
    head -c "$bytes" /dev/zero > "$work/in.fifo" &
    "$zuv" -t s32 -r 48000 -c 2 "$work/in.fifo" "$out" &
    pid=$!
    peak_kib=0
    while kill -0 "$pid" 2> /dev/null; do
        hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status" 2> /dev/null || true)
        [ "${hwm:-0}" -gt "$peak_kib" ] && peak_kib=$hwm
        sleep 0.2
    done
    wait "$pid"
fi
seconds=$(($(date +%s) - start))

magic=$(head -c 4 "$out")
size=$(stat -c %s "$out")
theirs=$(sndfile-info "$out" | awk -F: '/^Frames/ { gsub(/ /, "", $2); print $2 }')
ours=$("$zuvi" -s "$out")
echo "wrote $size bytes in ${seconds}s: container $magic, peak memory ${peak_kib} KiB"
echo "frames: expected $frames, libsndfile reads $theirs, zuvi reads $ours"
[ "$magic" = RF64 ] && [ "$theirs" = "$frames" ] && [ "$ours" = "$frames" ] ||
    { echo "FAILED" >&2; exit 1; }
echo "ok"
