# fish completion for vrel(1).
#
# Completes commands, subcommands, send options, configuration keys, files
# after -f, and the user's own Vrel names. Nothing here contacts the relay:
# names come from `vrel names`, which reads only the local private data.

# The user's own Vrel names. `vrel names` lists them as "  * name   default"
# or "    name   active": two spaces, a marker column ("*" or a space), a
# space, then the name.
function __vrel_own_names
    set -l vrel (commandline -opc)[1]
    command -q -- $vrel; or set vrel vrel
    command $vrel names 2>/dev/null | string replace -rf '^  [ *] ([A-Za-z0-9_-]+).*' '$1'
end

# True when the words before the cursor, after "vrel", are exactly $argv.
function __vrel_words_are
    set -l words (commandline -opc)[2..-1]
    test "$words" = "$argv"
end

# True when the command word is $argv[1].
function __vrel_command_is
    set -l words (commandline -opc)
    test (count $words) -ge 2; and test "$words[2]" = "$argv[1]"
end

complete -c vrel -f

# Commands and global options, in place of a command.
set -l first 'test (count (commandline -opc)) -eq 1'
complete -c vrel -n $first -a send -d 'Send files and/or a message'
complete -c vrel -n $first -a list -d 'List waiting transfers'
complete -c vrel -n $first -a get -d 'Retrieve one or all waiting transfers'
complete -c vrel -n $first -a init -d 'Create a Vrel name'
complete -c vrel -n $first -a names -d 'List your Vrel names or set the default'
complete -c vrel -n $first -a find -d 'Find a Vrel name'
complete -c vrel -n $first -a account -d 'Show or change account information'
complete -c vrel -n $first -a config -d 'Show or change the configuration'
complete -c vrel -n $first -a status -d 'Show the local profile and settings'
complete -c vrel -n $first -a help -d 'Show help'
complete -c vrel -n $first -a version -d 'Show version'
complete -c vrel -n $first -o buy-more -d 'Show plans and pricing'
complete -c vrel -n $first -o h -o help -l help -d 'Show help'
complete -c vrel -n $first -o v -o version -l version -d 'Show version'

# send <name> [options]: the recipient is another user's name, not completed.
set -l sending '__vrel_command_is send; and test (count (commandline -opc)) -ge 3'
complete -c vrel -n $sending -o f -o file -r -F -d 'File to send; may be repeated'
complete -c vrel -n $sending -o m -o message -x -d 'Message to send'
complete -c vrel -n $sending -o s -o sender -x -a '(__vrel_own_names)' -d 'Send as another of your Vrel names'
complete -c vrel -n $sending -o ttl -x -d 'Days to keep the transfer (1-30, default 15)'

# names [default <name>], find <name>
complete -c vrel -n '__vrel_words_are names' -a default -d 'Set the default Vrel name'
complete -c vrel -n '__vrel_words_are names default' -a '(__vrel_own_names)'
complete -c vrel -n '__vrel_words_are find' -a '(__vrel_own_names)'

# account <status|renew|upgrade|remove>
complete -c vrel -n '__vrel_words_are account' -a status -d 'Show account and usage'
complete -c vrel -n '__vrel_words_are account' -a renew -d 'Show renewal information'
complete -c vrel -n '__vrel_words_are account' -a upgrade -d 'Show plans and pricing'
complete -c vrel -n '__vrel_words_are account' -a remove -d 'Remove local account information'

# config <show|path|set <key> <value>>
complete -c vrel -n '__vrel_words_are config' -a show -d 'Show configuration'
complete -c vrel -n '__vrel_words_are config' -a path -d 'Show configuration file location'
complete -c vrel -n '__vrel_words_are config' -a set -d 'Change a setting'
complete -c vrel -n '__vrel_words_are config set' -a 'url server-url' -d 'Base URL of the relay'
complete -c vrel -n '__vrel_words_are config set' -a 'download_dir download-dir' -d 'Where received files are saved'
complete -c vrel -n '__vrel_words_are config set' -a 'free_server free-server' -d 'Server name for Free accounts'
complete -c vrel -n '__vrel_words_are config set' -a 'paid_server paid-server' -d 'Server name for paid accounts'
complete -c vrel -n '__vrel_words_are config set download_dir; or __vrel_words_are config set download-dir' -a '(__fish_complete_directories)'
