# bash completion for zuv, play, rec and zuvi. The effect and format names and
# the options come from the program's own listings, so they follow the build
# that is installed.

# The names after a heading of the program's usage summary, without the
# markers of experimental, deprecated and library-only effects.
_zuv_listing()
{
    "$1" --help 2>/dev/null | sed -n "s/^$2: //p" | tr -d '*+#'
}

_zuv_options()
{
    "$1" --help 2>/dev/null | grep -oE '(^|[ ,|])--?[a-zA-Z][a-zA-Z-]*' | sed 's/^[ ,|]//' | sort -u
}

_zuv()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local prog=${COMP_WORDS[0]} words
    COMPREPLY=()
    case $prev in
    -t|--type)
        words=$(_zuv_listing "$prog" 'AUDIO FILE FORMATS') ;;
    --help-format)
        words="all $(_zuv_listing "$prog" 'AUDIO FILE FORMATS')" ;;
    --help-effect)
        words="all $(_zuv_listing "$prog" 'EFFECTS')" ;;
    -e|--encoding)
        words="signed-integer unsigned-integer floating-point mu-law a-law ima-adpcm ms-adpcm gsm-full-rate" ;;
    --combine)
        words="concatenate sequence mix mix-power merge multiply" ;;
    --replay-gain)
        words="track album off" ;;
    --plot)
        words="gnuplot octave data" ;;
    --endian)
        words="little big swap" ;;
    --temp)
        COMPREPLY=($(compgen -d -- "$cur"))
        return ;;
    --effects-file|--comment-file)
        COMPREPLY=($(compgen -f -- "$cur"))
        return ;;
    -b|--bits|-c|--channels|-r|--rate|-C|--compression|-v|--volume|--buffer|--input-buffer|\
    --dft-min|--comment|--add-comment|--play-rate-arg)
        return ;;
    esac
    if [ -n "${words+set}" ]; then
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_zuv_options "$prog")" -- "$cur"))
        return
    fi
    # Effects follow the files: the output's for zuv, the inputs' for play,
    # the output's for rec; so once enough file names are given, offer
    # effect names as well as files.
    local i files=0 needed=2
    case ${prog##*/} in play|rec) needed=1 ;; esac
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        -t|--type|-e|--encoding|--combine|--replay-gain|--plot|--endian|--temp|--effects-file|\
        --comment-file|-b|--bits|-c|--channels|-r|--rate|-C|--compression|-v|--volume|--buffer|\
        --input-buffer|--dft-min|--comment|--add-comment|--play-rate-arg|--help-effect|--help-format)
            ((i++)) ;;
        -n|--null|-d|--default-device|-p|--zuv-pipe|-) ((files++)) ;;
        -*) ;;
        *) ((files++)) ;;
        esac
    done
    COMPREPLY=($(compgen -f -- "$cur"))
    if ((files >= needed)); then
        COMPREPLY+=($(compgen -W "$(_zuv_listing "$prog" 'EFFECTS')" -- "$cur"))
    fi
}

_zuvi()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-V -T -t -r -c -s -d -D -b -B -p -e -a --json" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

complete -o filenames -F _zuv zuv play rec
complete -o filenames -F _zuvi zuvi
