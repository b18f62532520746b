# Sourced by the benchmark scripts that compare the program with peers.
#
#   print_ratios JSON LABEL FORMAT
#
# One line for a hyperfine JSON export: FORMAT (a Python % format with two
# places) holds the label and the first command's name, then comes that
# command's mean time, then each other command with its mean and its ratio
# to the first.
print_ratios() {
    /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))['results']
base = r[0]['mean']
line = (sys.argv[3] + ' %.3f s') % (sys.argv[2], r[0]['command'], base)
for res in r[1:]:
    line += '   %s %.3f s (x%.2f)' % (res['command'], res['mean'], res['mean'] / base)
print(line)
PY
}
