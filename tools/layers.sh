#!/usr/bin/env bash
# Checks that the folders of src/ form layers: a file includes headers of its own folder or of a
# folder earlier in the order below (src/sources.txt lists the folders in the same order), never
# of a later one. Prints every include that runs upward and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/../src"
order=(core trace net tls http http1 h2 pool engine binding)

rank_of() {
  local i
  for i in "${!order[@]}"; do
    if [ "${order[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
  echo "unknown"
}

bad=0
while IFS= read -r file; do
  folder=${file%%/*}
  [ "$folder" = "$file" ] && continue  # init.cpp, the package's entry point, sits above them all
  own=$(rank_of "$folder")
  if [ "$own" = unknown ]; then
    echo "layers: $file is in a folder that has no place in the order" >&2
    bad=1
    continue
  fi
  while IFS= read -r included; do
    target=${included%%/*}
    [ "$target" = "$included" ] && continue
    rank=$(rank_of "$target")
    if [ "$rank" = unknown ] || [ "$rank" -gt "$own" ]; then
      echo "layers: $file includes $included, from a higher layer" >&2
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.cpp' -o -name '*.h' | sed 's|^\./||' | sort)

if [ "$bad" -ne 0 ]; then exit 1; fi
echo "layers: every include of src/ runs to its own folder or a lower one (${order[*]})"
