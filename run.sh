#!/bin/bash
# Sets up (missing Debian packages), builds and runs Tabulo.
#
# Builds only what the app needs (the targets tabulo and collection_service)
# in the tests' build tree (the ci preset, build/ci), so that after ./test.sh
# nothing is built again. The first build shows its progress; later starts
# skip the set-up and the build when no file of the checkout is newer than
# the last build this script made, so they answer at once. The app runs in the
# caller's working directory: a relative data directory, file or
# TABULO_DATA_DIR names a place there, not in the checkout.
#
# The arguments go to the app. Unless one of --collection-service URL,
# --local-collection-service or --built-in-hosts is given, the app is started
# with --local-collection-service: it starts the local collection service,
# sends its analytics there and names the file that lists each batch received.
# A FILE given while another Tabulo holds the data directory is handed to it.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build=$root/build/ci
app=$build/tools/tabulo
service=$build/tools/collection_service
# Touched after each build this script made: a checkout with nothing newer
# needs no build.
stamp=$build/.run-sh-built

usage() {
  cat <<EOF
usage: ./run.sh [APP OPTIONS] [FILE]
       ./run.sh -h | --help

Builds the app when needed (build/ci; the first time takes minutes and shows
its progress) and starts it with the local collection service, unless
--collection-service URL or --built-in-hosts is given. A FILE given while
another Tabulo runs on the same data directory is handed to that app.
Relative paths are taken from the directory you run this in.

EOF
  if [[ -x $app ]]; then
    "$app" --help
  else
    echo "The app's own options are listed here once it is built (./run.sh --once builds it and stops)."
  fi
}

arguments=("$@")
services_chosen=0
for ((i = 0; i < ${#arguments[@]}; i++)); do
  case ${arguments[i]} in
    -h | --help)
      usage
      exit 0
      ;;
    --data-dir | --collection-service)
      [[ ${arguments[i]} == --collection-service ]] && services_chosen=1
      i=$((i + 1)) # its value is no option
      ;;
    --local-collection-service | --built-in-hosts) services_chosen=1 ;;
  esac
done

# Whether a file the app is built from changed after the last build this
# script made: any file of the checkout but the build trees, git's own, the
# tests, benchmarks, fuzz targets and the documentation, which the app's
# targets do not use.
needs_build() {
  [[ -x $app && -x $service && -f $stamp ]] || return 0
  local skipped=(build .git node_modules tests bench fuzz docs)
  local prune=() directory
  for directory in "${skipped[@]}"; do prune+=(-path "$root/$directory" -o); done
  [[ -n $(find "$root" \( "${prune[@]}" -false \) -prune -o -newer "$stamp" -type f ! -name '*.md' -print -quit) ]]
}

if needs_build; then
  "$root/scripts/setup.sh"
  if [[ ! -f $build/CMakeCache.txt ]]; then
    echo "Configuring build/ci (cmake --preset ci)"
    (cd "$root" && cmake --preset ci >/dev/null)
  fi
  echo "Building the app in build/ci (tabulo, collection_service): minutes the first time, seconds later"
  mkdir -p "$build"
  touch "$stamp.new"
  cmake --build "$build" -j "$(nproc)" --target tabulo collection_service
  mv "$stamp.new" "$stamp"
fi

if ((!services_chosen)); then
  set -- --local-collection-service "$@"
fi
exec "$app" "$@"
