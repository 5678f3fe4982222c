# fish completion for tidewren: its commands, their subcommands and options, files, and
# the aliases of the devices a running receiver knows (asked of it alone, never of a
# helper started for the purpose).

function __tidewren_peers
    set -l tokens (commandline -opc)
    set -l data_dir
    set -l i (contains -i -- --data-dir $tokens)
    and test $i -lt (count $tokens)
    and set data_dir --data-dir $tokens[(math $i + 1)]
    $tokens[1] $data_dir complete-peers 2>/dev/null
end

# The words that are no option or option value, after the program's name.
function __tidewren_words
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l skip 0
    for t in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $t
            case --alias --data-dir --download-dir --dir --helper --wait --text --pin --config
                set skip 1
            case '-*'
            case '*'
                echo $t
        end
    end
end

function __tidewren_needs_command
    test (count (__tidewren_words)) -eq 0
end

# The command is $argv[1] and it has $argv[2] arguments so far.
function __tidewren_at
    set -l words (__tidewren_words)
    test (count $words) -gt 0; and test $words[1] = $argv[1]
    and test (math (count $words) - 1) -eq $argv[2]
end

function __tidewren_peer_of_devices
    set -l words (__tidewren_words)
    test (count $words) -eq 2; and test $words[1] = devices; and contains -- $words[2] forget trust untrust
end

complete -c tidewren -f
complete -c tidewren -l alias -r -d 'The name peers see'
complete -c tidewren -l data-dir -r -a '(__fish_complete_directories)' -d 'Where the identity is kept'
complete -c tidewren -l download-dir -r -a '(__fish_complete_directories)' -d 'Where received files go'
complete -c tidewren -l dir -r -a '(__fish_complete_directories)' -d 'Where received files go'
complete -c tidewren -l json -d 'One JSON object per line'
complete -c tidewren -l no-qr -d 'No QR code of the address'
complete -c tidewren -l qr -d 'A QR code of the address'
complete -c tidewren -l config -r -F -d 'The config file to read'
complete -c tidewren -l helper -r -F -d 'The tidewren-helper to run'
complete -c tidewren -s h -l help -d 'The usage text'
complete -c tidewren -l version -d 'The version of tidewren'

complete -c tidewren -n __tidewren_needs_command -a devices -d 'List, add, forget, trust or untrust devices'
complete -c tidewren -n __tidewren_needs_command -a send -d 'Send files, folders or a text to a peer'
complete -c tidewren -n __tidewren_needs_command -a receive -d 'Receive files'
complete -c tidewren -n __tidewren_needs_command -a share -d 'Offer files to browsers on the network'
complete -c tidewren -n __tidewren_needs_command -a status -d "This device's name, port and addresses"
complete -c tidewren -n __tidewren_needs_command -a config -d 'The settings in force and where each came from'
complete -c tidewren -n __tidewren_needs_command -a up -d 'Receive in the background, trusted devices without asking'

complete -c tidewren -n '__tidewren_at devices 0' -a 'add forget trust untrust'
complete -c tidewren -n __tidewren_peer_of_devices -a '(__tidewren_peers)' -d Peer
complete -c tidewren -n '__fish_seen_subcommand_from devices send' -l wait -x -d 'Seconds to wait for devices'

complete -c tidewren -n '__tidewren_at send 0' -a '(__tidewren_peers)' -d Peer
complete -c tidewren -n '__fish_seen_subcommand_from send; and not __tidewren_at send 0' -F
complete -c tidewren -n '__fish_seen_subcommand_from send' -l text -x -d 'The text to send, - for standard input'
complete -c tidewren -n '__fish_seen_subcommand_from send' -l pin -x -d 'The PIN the receiver asks for'

complete -c tidewren -n '__fish_seen_subcommand_from receive' -s y -l yes -d 'Accept every offer'
complete -c tidewren -n '__fish_seen_subcommand_from receive' -l once -d 'Stop after the first transfer'
complete -c tidewren -n '__fish_seen_subcommand_from receive' -l trusted -d 'Accept trusted devices without asking'
complete -c tidewren -n '__fish_seen_subcommand_from receive' -l trusted-only -d 'Accept trusted devices, decline the others'
complete -c tidewren -n '__fish_seen_subcommand_from receive' -l ask -d 'Ask about every offer'
complete -c tidewren -n '__fish_seen_subcommand_from receive' -l pin -x -d 'The PIN senders must give'

complete -c tidewren -n '__fish_seen_subcommand_from share' -F
complete -c tidewren -n '__fish_seen_subcommand_from share' -l pin -x -d 'The PIN browsers must give'
complete -c tidewren -n '__fish_seen_subcommand_from share' -l no-pin -d 'No PIN at all'
complete -c tidewren -n '__fish_seen_subcommand_from share' -s y -l yes -d 'Let every browser download'
