#!/bin/sh
# Installs the build into a staging prefix and checks what a program outside
# the tree sees there: the installed files, the shared library's name and
# exports, the public header in C and C++, and the example programs built
# through pkg-config and through find_package, whose output must be byte for
# byte what the command line writes.
#
#     install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER [FLAGS]
#
# FLAGS are added to every compilation and link (the sanitizer options of a
# sanitized build).
set -eu
build=$1 source=$2 cc=$3 cxx=$4 flags=${5:-}
work=$(mktemp -d "$build/install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$stage" >/dev/null

# The program and its roles.
[ -x "$stage/bin/zuv" ] || fail "no bin/zuv"
for role in play rec zuvi; do
    [ "$(readlink "$stage/bin/$role")" = zuv ] || fail "bin/$role is not a link to zuv"
done

# The manual pages.
for page in man1/zuv.1 man1/play.1 man1/rec.1 man1/zuvi.1 man7/zuv-effects.7 man7/zuv-formats.7; do
    [ -f "$stage/share/man/$page" ] || fail "no manual page $page"
done

# The libraries.
lib=$stage/lib
[ -d "$lib" ] || lib=$(dirname "$(find "$stage" -name 'libzuv.so' | head -n 1)")
[ -f "$lib/libzuv.a" ] || fail "no static library"
[ -f "$lib/libzuv.so.14.4.2" ] || fail "no libzuv.so.14.4.2"
[ "$(readlink "$lib/libzuv.so")" = libzuv.so.14 ] || fail "libzuv.so does not lead to libzuv.so.14"
objdump -p "$lib/libzuv.so.14.4.2" | grep -q 'SONAME *libzuv\.so\.14$' || fail "SONAME is not libzuv.so.14"

# Nothing installed names the library's internals, and the shared library
# exports the public functions only, every one the header declares.
if grep -rl 'kwo_' "$stage/include" "$lib/pkgconfig" "$lib/cmake"; then
    fail "installed files name internal functions"
fi
nm -D --defined-only "$lib/libzuv.so" | awk '$2 ~ /[TtWwDdBbRrVvi]/ {print $3}' | sort >"$work/exports"
if grep -v '^zuv_' "$work/exports" | grep -v '^_\(init\|fini\)$' >"$work/other"; then
    fail "exports other than zuv_: $(head -n 5 "$work/other" | tr '\n' ' ')"
fi
grep -E '^[a-z][a-z0-9_ *]* \**zuv_[a-z0-9_]+\(' "$stage/include/zuv.h" | grep -v '^static\|^typedef' |
    sed -E 's/^.*[ *](zuv_[a-z0-9_]+)\(.*/\1/' | sort -u >"$work/declared"
[ -s "$work/declared" ] || fail "no functions found in zuv.h"
missing=$(comm -23 "$work/declared" "$work/exports")
[ -z "$missing" ] || fail "declared but not exported: $missing"

# The header alone, as C (strictly) and as C++.
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags -I"$stage/include" \
    "$source/tests/install/header_check.c" -o "$work/header_c" -lm
# shellcheck disable=SC2086
"$cxx" -std=c++20 -Wall -Wextra -pedantic -Werror $flags -I"$stage/include" \
    -x c++ "$source/tests/install/header_check.c" -o "$work/header_cxx"
"$work/header_c" || fail "header conversions differ in C"
"$work/header_cxx" || fail "header conversions differ in C++"

# The examples, through pkg-config and through find_package.
export PKG_CONFIG_PATH="$lib/pkgconfig"
[ "$(pkg-config --modversion zuv)" = 14.4.2 ] || fail "zuv.pc does not give version 14.4.2"
mkdir "$work/pc"
for example in convert memory; do
    # shellcheck disable=SC2046,SC2086
    "$cc" -Wall -Wextra -pedantic -Werror $flags -o "$work/pc/$example" \
        "$source/examples/$example.c" $(pkg-config --cflags --libs zuv)
done
# The static archive, with the private dependencies that zuv.pc gives for it.
# Some of those live in private folders (the sound server's own library), so
# each folder pkg-config names is also where the program looks at run time.
mkdir "$work/st"
static_libs=$(pkg-config --static --libs zuv | sed 's/-lzuv //')
run_paths=$(for word in $static_libs; do case $word in -L*) printf ' -Wl,-rpath,%s' "${word#-L}" ;; esac; done)
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/st/convert" "$source/examples/convert.c" $(pkg-config --cflags zuv) \
    "$lib/libzuv.a" $static_libs $run_paths
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/st/memory" "$source/examples/memory.c" $(pkg-config --cflags zuv) \
    "$lib/libzuv.a" $static_libs $run_paths
if ldd "$work/st/convert" | grep -q libzuv; then
    fail "the statically linked example loads the shared library"
fi
cmake -S "$source/examples" -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$stage" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/cm" >/dev/null

zuv=$stage/bin/zuv
export LD_LIBRARY_PATH="$lib"
"$zuv" -n -r 44100 -c 2 -b 16 "$work/in.wav" synth 1 sine 440 sine 660 gain -3
"$zuv" -D "$work/in.wav" --comment "" "$work/want.flac" rate 22050
"$zuv" -D "$work/in.wav" --comment "" -t au "$work/want.au" gain -6 trim 0.25 0.5
for way in pc cm st; do
    "$work/$way/convert" "$work/in.wav" "$work/$way.flac" 22050 || fail "$way convert failed"
    cmp "$work/want.flac" "$work/$way.flac" || fail "$way convert differs from the command line"
    "$work/$way/memory" "$work/in.wav" "$work/$way.au" au || fail "$way memory failed"
    cmp "$work/want.au" "$work/$way.au" || fail "$way memory differs from the command line"
done
# The shell completion, as bash loads it for each command.
completions=$stage/share/bash-completion/completions
for role in play rec zuvi; do
    [ "$(readlink "$completions/$role")" = zuv ] || fail "no completion link for $role"
done
cat >"$work/complete.bash" <<'END'
. "$1/zuv"
PATH=$2:$PATH
cd "$3"
offer() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zuv; echo "${COMPREPLY[*]}"; }
offer zuv -t fl
offer zuv in.wav out.wav tri
offer play in.wav tri
offer zuv in.wav tri
offer zuv --help-effect ra
offer zuv --no-d
END
if command -v bash >/dev/null; then
    mkdir "$work/empty"
    bash "$work/complete.bash" "$completions" "$stage/bin" "$work/empty" >"$work/offered"
    printf '%s\n' flac trim trim '' rate --no-dither >"$work/expected"
    cmp "$work/expected" "$work/offered" || fail "completion offers $(cat "$work/offered")"
fi
echo "install checks passed"
