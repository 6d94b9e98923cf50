#!/usr/bin/env bash
# The README links every page under docs/, and every relative link in it leads to a file.
# Usage: readme_links_test.sh <source dir>
set -euo pipefail

cd "$1"
status=0
links=$(grep -o '](\([^)#]*\)' README.md | sed 's/^](//' | grep -v '^[a-z]*:' || true)
while IFS= read -r page; do
  if ! grep -qxF "$page" <<<"$links"; then
    echo "README.md does not link $page"
    status=1
  fi
done < <(find docs -name '*.md' | sort)
while IFS= read -r link; do
  [ -z "$link" ] || [ -e "$link" ] || { echo "README.md links $link, which does not exist"; status=1; }
done <<<"$links"
exit "$status"
