# bash completion for vrel(1)                              -*- shell-script -*-
#
# Completes commands, subcommands, send options, configuration keys, files
# after -f, and the user's own Vrel names. Nothing here contacts the relay:
# names come from `vrel names`, which reads only the local private data.

# Prints the user's own Vrel names, one per line. `vrel names` lists them as
# "  * name   default" or "    name   active": two spaces, a marker column
# ("*" or a space), a space, then the name.
_vrel_own_names() {
    local vrel=$1 line re='^  [ *] ([A-Za-z0-9_-]+)'
    while IFS= read -r line; do
        [[ $line =~ $re ]] && printf '%s\n' "${BASH_REMATCH[1]}"
    done < <("$vrel" names 2>/dev/null)
}

_vrel_files() {
    if declare -F _filedir >/dev/null; then
        _filedir "$@"
    else
        compopt -o filenames 2>/dev/null
        if [[ ${1-} == -d ]]; then
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
    fi
}

_vrel() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
    fi
    COMPREPLY=()

    # The program as typed (./build/vrel, say), when it can be run.
    local vrel=${words[0]}
    [[ $vrel == ~/* ]] && vrel=$HOME/${vrel#\~/}
    type -P -- "$vrel" >/dev/null 2>&1 || vrel=vrel

    local commands='send list get init names find account config status help version'
    local globals='-buy-more -h -help -v -version --buy-more --help --version'

    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$globals" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        fi
        return
    fi

    case ${words[1]} in
    send)
        ((cword == 2)) && return # the recipient: another user's name
        case $prev in
        -f | -file | --f | --file)
            _vrel_files
            return
            ;;
        -s | -sender | --s | --sender)
            mapfile -t COMPREPLY < <(compgen -W "$(_vrel_own_names "$vrel")" -- "$cur")
            return
            ;;
        -m | -message | --m | --message | -ttl | --ttl)
            return
            ;;
        esac
        [[ $cur == -* ]] &&
            mapfile -t COMPREPLY < <(compgen -W '-f -file -m -message -s -sender -ttl' -- "$cur")
        ;;
    names)
        if ((cword == 2)); then
            mapfile -t COMPREPLY < <(compgen -W 'default' -- "$cur")
        elif ((cword == 3)) && [[ ${words[2]} == default ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$(_vrel_own_names "$vrel")" -- "$cur")
        fi
        ;;
    find)
        ((cword == 2)) &&
            mapfile -t COMPREPLY < <(compgen -W "$(_vrel_own_names "$vrel")" -- "$cur")
        ;;
    account)
        ((cword == 2)) &&
            mapfile -t COMPREPLY < <(compgen -W 'status renew upgrade remove' -- "$cur")
        ;;
    config)
        if ((cword == 2)); then
            mapfile -t COMPREPLY < <(compgen -W 'show path set' -- "$cur")
        elif [[ ${words[2]} == set ]]; then
            if ((cword == 3)); then
                mapfile -t COMPREPLY < <(compgen -W 'url download_dir free_server paid_server
                    server-url download-dir free-server paid-server' -- "$cur")
            elif ((cword == 4)); then
                case ${words[3],,} in
                download_dir | download-dir) _vrel_files -d ;;
                esac
            fi
        fi
        ;;
    esac
} &&
    complete -F _vrel vrel
