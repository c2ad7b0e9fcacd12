# bash completion for vrel(1)                              -*- shell-script -*-
#
# Completes commands, subcommands, send, list and get options, configuration
# keys, files after -f, directories after -o, your own Vrel names and the
# names whose keys you have pinned. Nothing here contacts the relay:
# `vrel names` and `vrel keys` read only the local private data.

# The commands and subcommands of `vrel help`, one per line: its words, then
# what completes after them: @own (your own Vrel names), @pinned (names
# whose keys are pinned), @dirs, @trust (the trust settings). `send` has its
# options, completed below.
_vrel_commands=(
    'send @pinned'
    'list'
    'get'
    'delete'
    'init'
    'names'
    'names default @own'
    'find @pinned'
    'keys'
    'keys show @pinned'
    'keys verify @pinned'
    'keys forget @pinned'
    'account status'
    'account renew'
    'account upgrade'
    'account remove'
    'config show'
    'config path'
    'config set url'
    'config set server-url'
    'config set download_dir @dirs'
    'config set download-dir @dirs'
    'config set free_server'
    'config set free-server'
    'config set paid_server'
    'config set paid-server'
    'config set trust @trust'
    'config set retry_for'
    'config set retry-for'
    'status'
    'help'
    'version'
)

# Prints your own Vrel names, one per line. `vrel names` lists them as
# "  * name   default" or "    name   active": two spaces, a marker column
# ("*" or a space), a space, then the name.
_vrel_own_names() {
    local line re='^  [ *] ([A-Za-z0-9_-]+)'
    while IFS= read -r line; do
        [[ $line =~ $re ]] && printf '%s\n' "${BASH_REMATCH[1]}"
    done < <("$1" names 2>/dev/null)
}

# Prints the Vrel names whose keys are pinned, one per line. `vrel keys`
# prints a table: the names, in double quotes, are the first column of the
# lines after the heading that starts with "Vrel name" (and there is no
# heading when no key is pinned).
_vrel_pinned_names() {
    local line rows= re='^"?([A-Za-z0-9_-]+)"?[[:space:]]'
    while IFS= read -r line; do
        if [[ -n $rows ]]; then
            [[ $line =~ $re ]] && printf '%s\n' "${BASH_REMATCH[1]}"
        elif [[ $line == 'Vrel name '* ]]; then
            rows=1
        fi
    done < <("$1" keys 2>/dev/null)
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

# Completes what one @ word of the table names.
_vrel_argument() {
    case $1 in
    @own) mapfile -t COMPREPLY < <(compgen -W "$(_vrel_own_names "$vrel")" -- "$cur") ;;
    @pinned) mapfile -t COMPREPLY < <(compgen -W "$(_vrel_pinned_names "$vrel")" -- "$cur") ;;
    @dirs) _vrel_files -d ;;
    @trust) mapfile -t COMPREPLY < <(compgen -W 'tofu verified' -- "$cur") ;;
    esac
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

    if ((cword == 1)) && [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-buy-more -h -help -v -version
            --buy-more --help --version' -- "$cur")
        return
    fi

    # send <name> [options]: options anywhere after the recipient.
    if [[ ${words[1]} == send ]] && ((cword > 2)); then
        case $prev in
        -f | -file | --f | --file) _vrel_files ;;
        -s | -sender | --s | --sender) _vrel_argument @own ;;
        -m | -message | --m | --message | -ttl | --ttl | -name | --name | -retry-for | --retry-for) ;;
        *)
            [[ $cur == -* ]] &&
                mapfile -t COMPREPLY < <(compgen -W '-f -file -m -message -retry-for -s -sender -ttl -name -json' -- "$cur")
            ;;
        esac
        return
    fi

    # list and get [id]: their options, anywhere after the command.
    if [[ ${words[1]} == list || ${words[1]} == get ]] && ((cword > 1)); then
        case $prev in
        -n | --n) _vrel_argument @own ;;
        -retry-for | --retry-for) ;;
        -o | --o)
            _vrel_files -d
            [[ -z $cur || $cur == - ]] && COMPREPLY+=(-)
            ;;
        *)
            if [[ $cur == -* ]]; then
                local options='-n -o -retry-for -json -h -help --help'
                [[ ${words[1]} == list ]] && options='-n -all -json -h -help --help'
                mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
            fi
            ;;
        esac
        return
    fi

    # Every command takes -h for its own help and -json (send among its
    # options, after the recipient).
    if ((cword >= 2)) && [[ $cur == -* ]]; then
        local flags='-json -h -help --help'
        [[ ${words[1]} == send ]] && flags='-h -help --help'
        mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
        return
    fi

    # Every table line whose words start with the words typed so far offers
    # its next word; one that has just those words completes its argument.
    local typed=' ' word entry path next=' ' argument=
    for word in "${words[@]:1:cword-1}"; do typed+="$word "; done
    for entry in "${_vrel_commands[@]}"; do
        path=" ${entry%% @*} "
        if [[ $path == "$typed"* && $path != "$typed" ]]; then
            path=${path#"$typed"}
            word=${path%% *}
            [[ $next == *" $word "* ]] || next+="$word "
        elif [[ $path == "$typed" && $entry == *' @'* ]]; then
            argument=@${entry##* @}
        fi
    done
    if [[ $next != ' ' ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$next" -- "$cur")
    elif [[ -n $argument ]]; then
        _vrel_argument "$argument"
    fi
} &&
    complete -F _vrel vrel
