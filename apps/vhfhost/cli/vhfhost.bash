# bash completion for vhfhost: the subcommands, and each subcommand's options as its own
# --help lists them (so the completion never lags behind the program), files elsewhere.

_vhfhost() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local commands="demo run query check frames send status help"
    local sub="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -*) ;;
            *) sub=${words[i]}; break ;;
        esac
    done
    if [[ -z $sub ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
        return
    fi
    if [[ $sub == help ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return
    fi
    case $prev in
        --format) mapfile -t COMPREPLY < <(compgen -W "json text" -- "$cur"); return ;;
        --module | --store | --socket) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
    esac
    if [[ $cur == -* ]]; then
        local options
        options=$("${words[0]}" "$sub" --help 2>/dev/null |
            sed -n '/^Options:/,$p' | grep -oE '^  (-[a-zA-Z],)?--?[a-zA-Z][a-zA-Z-]*' |
            tr ',' ' ')
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _vhfhost vhfhost
