#!/usr/bin/env bash
# Each source folder includes only its own layer and the ones below it. The computer framework,
# the drivers and the library bridge form one layer (the factory creates the drivers).
#   layering.sh SOURCE_DIR
set -u
src=$1/src
allowed() {
  case $1 in
    core) echo "core" ;;
    platform) echo "core platform" ;;
    api) echo "core platform api" ;;
    computers | native | libdc) echo "core platform computers native libdc" ;;
    engine) echo "core platform api computers native libdc engine" ;;
    ui) echo "core platform api computers native libdc engine ui" ;;
  esac
}
bad=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  ok=" $(allowed "$layer") "
  while IFS=: read -r file line include; do
    target=${include#*\"}
    target=${target%%/*}
    case "$ok" in *" $target "*) ;; *)
      echo "$file:$line: $layer includes $target, a layer above it"
      bad=1 ;;
    esac
  done < <(grep -rn '^#include "[a-z]*/' "$dir" --include='*.h' --include='*.cpp' | sed 's/:\(#include\)/:\1/')
done
exit $bad
