# bash completion for kestro: commands, options, key names and saved boxes.

# The saved boxes, from the JSON lines of `kestro devices --json` (type comes first, then box).
_kestro_saved_boxes() {
    kestro devices --json 2>/dev/null | sed -n 's/^{"type":"device","box":"\([^"]*\)".*/\1/p'
}

# The key names, as `kestro key --help` lists them.
_kestro_key_names() {
    kestro key --help 2>/dev/null | sed -n 's/.*按键名：\([^，]*\)，.*/\1/p'
}

_kestro() {
    # The words as typed up to the cursor, split at blanks only: an address with a port stays one
    # word, whatever COMP_WORDBREAKS says about ":".
    local line="${COMP_LINE:0:COMP_POINT}"
    local -a words
    read -ra words <<<"$line"
    local cur=""
    [[ $line == *[[:space:]] ]] || { cur="${words[-1]}"; unset 'words[-1]'; }
    local prev="${words[-1]}"
    local commands="connect fingerprint shell key text push install uninstall reboot scan devices add remove clear remote helper help"
    local globals="-s --serial --all --jobs --json -h --help -V --version"

    case "$prev" in
    -s | --serial)
        COMPREPLY=($(compgen -W "$(_kestro_saved_boxes)" -- "$cur"))
        _kestro_trim_colon "$cur"
        return
        ;;
    --jobs | --timeout | --prefix | --port | --name) return ;;
    --interface)
        COMPREPLY=($(compgen -W "$(ls /sys/class/net 2>/dev/null)" -- "$cur"))
        return
        ;;
    --helper-dir)
        COMPREPLY=($(compgen -d -- "$cur"))
        return
        ;;
    esac

    # The command: the first word that is neither an option nor an option's value.
    local command="" sub="" i
    for ((i = 1; i < ${#words[@]}; i++)); do
        case "${words[i]}" in
        -s | --serial | --jobs) ((i++)) ;;
        -*) ;;
        *)
            if [[ -z $command ]]; then
                command="${words[i]}"
                [[ $command == shell ]] && return  # the rest is the box's command
            elif [[ -z $sub ]]; then
                sub="${words[i]}"
            fi
            ;;
        esac
    done
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands $globals" -- "$cur"))
        return
    fi
    local options="" candidates=""
    case "$command" in
    shell) options="--timeout" ;;
    key) candidates="$(_kestro_key_names)" ;;
    install)
        options="--downgrade --replace"
        [[ $cur != -* ]] && COMPREPLY=($(compgen -f -X '!*.apk' -- "$cur") $(compgen -d -- "$cur")) && return
        ;;
    push) [[ $cur != -* ]] && COMPREPLY=($(compgen -f -- "$cur")) && return ;;
    scan) options="--prefix --interface --port --json" ;;
    devices) options="--json" ;;
    add) options="--name" ;;
    connect | remove) candidates="$(_kestro_saved_boxes)" ;;
    helper)
        [[ -z $sub ]] && candidates="status install remove"
        [[ $sub == install ]] && options="--helper-dir"
        ;;
    help) [[ -z $sub ]] && candidates="$commands" ;;
    esac
    COMPREPLY=($(compgen -W "$candidates $options $globals" -- "$cur"))
    _kestro_trim_colon "$cur"
}

# With ":" in COMP_WORDBREAKS, bash replaces only the part after the last colon: the candidates
# lose what stands before it.
_kestro_trim_colon() {
    local typed="$1"
    if [[ $typed == *:* && $COMP_WORDBREAKS == *:* ]]; then
        local before="${typed%"${typed##*:}"}"
        local k
        for k in "${!COMPREPLY[@]}"; do COMPREPLY[k]="${COMPREPLY[k]#"$before"}"; done
    fi
}

complete -F _kestro kestro
