# bash completion for tidewren: its commands, their subcommands and options, files, and
# the aliases of the devices a running receiver knows (asked of it alone, never of a
# helper started for the purpose).

_tidewren_peers() {
  local data_dir=() i
  for ((i = 1; i < ${#COMP_WORDS[@]} - 1; i++)); do
    if [[ ${COMP_WORDS[i]} == --data-dir ]]; then
      data_dir=(--data-dir "${COMP_WORDS[i + 1]}")
    fi
  done
  "${COMP_WORDS[0]}" "${data_dir[@]}" complete-peers 2>/dev/null
}

# The peers' aliases that start with $1, each quoted as one word. Compared by hand, not
# by compgen -W, which would expand what a device on the network chose to call itself.
_tidewren_complete_peers() {
  local alias
  while IFS= read -r alias; do
    [[ $alias == "$1"* ]] && COMPREPLY+=("$(printf '%q' "$alias")")
  done < <(_tidewren_peers)
}

# The files (or, with -d, the directories) that start with $1, blanks and all.
_tidewren_complete_files() {
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen "${2:--f}" -- "$1"))
}

_tidewren() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  case $prev in
    --data-dir | --download-dir | --dir)
      _tidewren_complete_files "$cur" -d
      return
      ;;
    --config)
      _tidewren_complete_files "$cur" -f
      return
      ;;
    --helper)
      COMPREPLY=($(compgen -c -- "$cur"))
      return
      ;;
    --alias | --wait | --text | --pin)
      return
      ;;
  esac

  local options="--alias --data-dir --download-dir --json --no-qr --qr --config --helper --help --version"
  # The command and its arguments: the words that are no option or option value.
  local command="" arguments=() i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --alias | --data-dir | --download-dir | --dir | --helper | --wait | --text | --pin | --config) ((i++)) ;;
      -*) ;;
      *)
        if [[ -z $command ]]; then command=${words[i]}; else arguments+=("${words[i]}"); fi
        ;;
    esac
  done

  if [[ $cur == -* ]]; then
    case $command in
      devices) options+=" --wait" ;;
      send) options+=" --wait --text --pin" ;;
      receive) options+=" --dir --yes -y --once --trusted --trusted-only --ask --pin" ;;
      share) options+=" --pin --no-pin --yes -y" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi

  case $command in
    "")
      COMPREPLY=($(compgen -W "devices send receive share status config up" -- "$cur"))
      ;;
    devices)
      if ((${#arguments[@]} == 0)); then
        COMPREPLY=($(compgen -W "add forget trust untrust" -- "$cur"))
      elif ((${#arguments[@]} == 1)) && [[ ${arguments[0]} != add ]]; then
        _tidewren_complete_peers "$cur"
      fi
      ;;
    send)
      if ((${#arguments[@]} == 0)); then
        _tidewren_complete_peers "$cur"
      else
        _tidewren_complete_files "$cur"
      fi
      ;;
    share)
      _tidewren_complete_files "$cur"
      ;;
  esac
}

complete -F _tidewren tidewren
