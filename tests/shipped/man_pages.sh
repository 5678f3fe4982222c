#!/usr/bin/env bash
# The manual pages built beside the programs: each renders without a warning, and each
# option and command the programs' usage texts name is in its page.
#   man_pages.sh TIDEWREN TIDEWREN_HELPER MAN_DIR
set -euo pipefail
tidewren=$1 helper=$2 man_dir=$3
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for page in tidewren.1 tidewren-helper.1; do
  [[ -s $man_dir/$page ]] || { fail "$man_dir/$page was not built"; continue; }
  warnings=$(MANWIDTH=80 man --warnings -l "$man_dir/$page" 2>&1 >/dev/null) || fail "man cannot render $page"
  [[ -z $warnings ]] || fail "$page: $warnings"
done

# "$1" (a page) names every word of the rest, as the rendered page shows it.
names_all() {
  local page=$1 text word
  shift
  text=$(MANWIDTH=200 man -l "$man_dir/$page" 2>/dev/null)
  for word in "$@"; do
    grep -qF -- "$word" <<<"$text" || fail "$page does not name $word"
  done
}

usage=$("$tidewren" --help)
mapfile -t options < <(grep -oE -- '--[a-z][a-z-]*' <<<"$usage" | sort -u)
mapfile -t commands < <(sed -n '/^Commands:/,/^$/s/^  \([a-z]\+\).*/\1/p' <<<"$usage" | sort -u)
((${#options[@]} > 5 && ${#commands[@]} > 3)) || fail "no options or commands read from tidewren --help"
names_all tidewren.1 "${options[@]}" "${commands[@]}"

mapfile -t helper_options < <("$helper" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
names_all tidewren-helper.1 "${helper_options[@]}" --version --help
exit $status
