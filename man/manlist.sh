#!/bin/sh
# Writes the manual page of the effects or of the file formats from what the
# program itself lists, so that the page always covers the registries:
#
#     manlist.sh ZUV effects|formats HEAD OUTPUT
#
# HEAD is the hand-written start of the page; the list follows it.
set -eu
zuv=$1 what=$2 head=$3 out=$4
tmp=$out.tmp

# Roff-safe text: backslashes escaped, control characters at line starts kept
# literal, typographic quotes as roff's own.
escape() {
    sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" \
        -e 's/\xe2\x80\x98/\\(oq/g' -e 's/\xe2\x80\x99/\\(cq/g' \
        -e 's/\xe2\x80\x9c/\\(lq/g' -e 's/\xe2\x80\x9d/\\(rq/g'
}

{
    cat "$head"
    case $what in
    effects)
        # Which effects are experimental, deprecated or for library callers only.
        "$zuv" --help 2>/dev/null | sed -n 's/^EFFECTS: //p' | tr ' ' '\n' |
            sed -n -e 's/^\(.*\)+$/\1 experimental/p' -e 's/^\(.*\)\*$/\1 deprecated/p' \
                -e 's/^\(.*\)#$/\1 library/p' >"$tmp.flags"
        echo '.SH EFFECTS'
        "$zuv" --help-effect all 2>/dev/null | sed '1,/^Effect usage:$/d' | escape |
            awk -v flags="$tmp.flags" '
            BEGIN {
                while ((getline line < flags) > 0) { split(line, f, " "); kind[f[1]] = f[2] }
            }
            function finish() { if (open) print ".fi"; open = 0 }
            /^$/ { blank++; next }
            {
                if (!open || blank >= 2) {
                    finish()
                    name = $1
                    print ".SS " name
                    if (kind[name] == "experimental") print "Experimental: its behaviour may still change."
                    if (kind[name] == "deprecated") print "Deprecated: kept for old scripts."
                    if (kind[name] == "library") print "For programs that use the library only; the command line refuses it."
                    print ".PP"
                    print ".nf"
                    open = 1
                    sub(/^[^ ]+/, "\\fB&\\fR")
                } else if (blank) {
                    print ""
                }
                blank = 0
                print
            }
            END { finish() }'
        ;;
    formats)
        echo '.SH FORMATS'
        "$zuv" --help-format all 2>/dev/null | escape | awk '
            function finish() { if (open) print ".fi"; open = 0 }
            /^Format: / { finish(); print ".SS " $2; print ".nf"; open = 1; next }
            !open || /^$/ { next }
            { print }
            END { finish() }'
        ;;
    *) echo "manlist.sh: no list of $what" >&2; exit 1 ;;
    esac
} >"$tmp"
rm -f "$tmp.flags"
grep -q '^\.SS ' "$tmp" || { echo "manlist.sh: $zuv listed no $what" >&2; rm -f "$tmp"; exit 1; }
mv "$tmp" "$out"
