#!/usr/bin/env bash
# The shells' completions: each reads in its shell, and each completes every option and
# command of tidewren's usage text.
#   completions.sh TIDEWREN COMPLETIONS_DIR
set -euo pipefail
tidewren=$1 dir=$2
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

bash -n "$dir/tidewren.bash" || fail "bash cannot read tidewren.bash"
zsh -n "$dir/_tidewren" || fail "zsh cannot read _tidewren"
fish -n "$dir/tidewren.fish" || fail "fish cannot read tidewren.fish"

usage=$("$tidewren" --help)
mapfile -t options < <(grep -oE -- '--[a-z][a-z-]*' <<<"$usage" | sort -u)
mapfile -t commands < <(sed -n '/^Commands:/,/^$/s/^  \([a-z]\+\).*/\1/p' <<<"$usage" | sort -u)
((${#options[@]} > 5 && ${#commands[@]} > 3)) || fail "no options or commands read from tidewren --help"
for file in tidewren.bash _tidewren tidewren.fish; do
  for option in "${options[@]}"; do
    # fish spells a long option without its dashes: -l NAME.
    if [[ $file == *.fish ]]; then
      grep -qE -- "-l ${option#--}( |$)" "$dir/$file" || fail "$file does not complete $option"
    else
      grep -qF -- "$option" "$dir/$file" || fail "$file does not complete $option"
    fi
  done
  for command in "${commands[@]}"; do
    grep -qw -- "$command" "$dir/$file" || fail "$file does not complete $command"
  done
done
exit $status
