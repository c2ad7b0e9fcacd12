# fish completion for vrel(1).
#
# Completes commands, subcommands, send, list and get options, configuration
# keys, files after -f, directories after -o, your own Vrel names and the
# names whose keys you have pinned. Nothing here contacts the relay:
# `vrel names` and `vrel keys` read only the local private data.

# Your own Vrel names. `vrel names` lists them as "  * name   default" or
# "    name   active": two spaces, a marker column ("*" or a space), a
# space, then the name.
function __vrel_own_names
    set -l vrel (__vrel_program)
    command $vrel names 2>/dev/null | string replace -rf '^  [ *] ([A-Za-z0-9_-]+).*' '$1'
end

# The Vrel names whose keys are pinned. `vrel keys` prints a table: the
# names, in double quotes, are the first column of the lines after the
# heading that starts with "Vrel name" (and there is no heading when no key
# is pinned).
function __vrel_pinned_names
    set -l vrel (__vrel_program)
    set -l rows
    command $vrel keys 2>/dev/null | while read -l line
        if set -q rows[1]
            string replace -rf '^"?([A-Za-z0-9_-]+)"?\s.*' '$1' -- $line
        else if string match -q 'Vrel name *' -- $line
            set rows 1
        end
    end
end

# The program as typed (./build/vrel, say), when it can be run.
function __vrel_program
    set -l vrel (commandline -opc)[1]
    command -q -- $vrel; and echo $vrel; or echo vrel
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

# Global options, in place of a command.
set -l first 'test (count (commandline -opc)) -eq 1'
complete -c vrel -n $first -o buy-more -d 'Show plans and pricing'
complete -c vrel -n $first -o h -o help -l help -d 'Show help'
complete -c vrel -n $first -o v -o version -l version -d 'Show version'

# The commands and subcommands of `vrel help`, one per line: its words, a
# description, and what completes after them: @own (your own Vrel names),
# @pinned (names whose keys are pinned), @dirs, @trust (the trust
# settings). Each line offers its last word after the ones before it.
for entry in \
    'send|Send files and/or a message|@pinned' \
    'list|List waiting transfers' \
    'get|Retrieve one or all waiting transfers' \
    'delete|Discard a waiting transfer unreceived' \
    'init|Create a Vrel name' \
    'names|List your Vrel names' \
    'names default|Set the default Vrel name|@own' \
    'find|Find a Vrel name|@pinned' \
    'keys|List the pinned keys of other Vrel names' \
    'keys show|Show the safety number to compare with a name|@pinned' \
    'keys verify|Mark a key verified by its safety number|@pinned' \
    'keys forget|Forget a pinned key|@pinned' \
    'account|Show or change account information' \
    'account status|Show account and usage' \
    'account renew|Show renewal information' \
    'account upgrade|Show plans and pricing' \
    'account remove|Remove local account information' \
    'config|Show or change the configuration' \
    'config show|Show configuration' \
    'config path|Show configuration file location' \
    'config set|Change a setting' \
    'config set url|Base URL of the relay' \
    'config set server-url|Base URL of the relay' \
    'config set download_dir|Where received files are saved|@dirs' \
    'config set download-dir|Where received files are saved|@dirs' \
    'config set free_server|Server name for Free accounts' \
    'config set free-server|Server name for Free accounts' \
    'config set paid_server|Server name for paid accounts' \
    'config set paid-server|Server name for paid accounts' \
    'config set trust|Whose keys send and get use|@trust' \
    'config set retry_for|How long send and get retry a failing relay' \
    'config set retry-for|How long send and get retry a failing relay' \
    'status|Show the local profile and settings' \
    'help|Show help' \
    'version|Show version'
    set -l fields (string split '|' -- $entry)
    set -l words (string split ' ' -- $fields[1])
    complete -c vrel -n "__vrel_words_are $words[1..-2]" -a $words[-1] -d $fields[2]
    switch "$fields[3]"
        case @own
            complete -c vrel -n "__vrel_words_are $words" -a '(__vrel_own_names)'
        case @pinned
            complete -c vrel -n "__vrel_words_are $words" -a '(__vrel_pinned_names)'
        case @dirs
            complete -c vrel -n "__vrel_words_are $words" -a '(__fish_complete_directories)'
        case @trust
            complete -c vrel -n "__vrel_words_are $words" -a 'tofu verified'
    end
end

# send <name> [options]: options anywhere after the recipient.
set -l sending '__vrel_command_is send; and test (count (commandline -opc)) -ge 3'
complete -c vrel -n $sending -o f -o file -r -F -d 'File or folder to send; may be repeated'
complete -c vrel -n $sending -o m -o message -x -d 'Message to send'
complete -c vrel -n $sending -o s -o sender -x -a '(__vrel_own_names)' -d 'Send as another of your Vrel names'
complete -c vrel -n $sending -o ttl -x -d 'Days to keep the transfer (1-30, default 15)'
complete -c vrel -n $sending -o name -x -d 'Name of the file read with -f - (default stdin)'
complete -c vrel -n $sending -o json -d 'Write JSON lines on standard output'

# list and get [id]: their options, anywhere after the command.
set -l receiving '__vrel_command_is list; or __vrel_command_is get'
complete -c vrel -n $receiving -o n -x -a '(__vrel_own_names)' -d 'Act for another of your Vrel names'
complete -c vrel -n '__vrel_command_is list' -o all -d 'List the transfers of every name you hold'
complete -c vrel -n '__vrel_command_is get' -o o -x -a '- (__fish_complete_directories)' -d 'Save into a directory, or - for standard output'
complete -c vrel -n $sending -o retry-for -x -d 'How long to retry a failing relay (default 2m)'
complete -c vrel -n '__vrel_command_is get' -o retry-for -x -d 'How long to retry a failing relay (default 2m)'

# Every command takes -h for its own help, and -json (send among its
# options, above).
set -l commanded 'test (count (commandline -opc)) -ge 2'
complete -c vrel -n $commanded -o h -o help -l help -d 'Show the usage of this command'
complete -c vrel -n "$commanded; and not __vrel_command_is send" -o json -d 'Write JSON lines on standard output'
