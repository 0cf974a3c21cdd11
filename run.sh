#!/bin/bash
# Sets up (missing Debian packages), builds and runs Tabulo.
#
# The arguments go to the app; they are checked first, as the app reads them
# (scripts/app_options.sh, over the app's own option table), so that whatever
# the app would refuse, and a FILE it could not open, is refused before any
# set-up or build.
#
# Builds only what the app needs (the targets tabulo and collection_service)
# in the tests' build tree (the ci preset, build/ci), so that after ./test.sh
# nothing is built again. The build shows its progress as compile units
# begun out of those make will compile, with the share of their work done;
# later starts skip the set-up and the build when no file the build reads is
# newer than the last build this script made, so they answer at once. The app
# runs in the caller's working directory: a relative data directory, file or
# TABULO_DATA_DIR names a place there, not in the checkout.
#
# Unless one of --collection-service URL, --local-collection-service or
# --built-in-hosts is given, the app is started with
# --local-collection-service: it starts the local collection service, sends
# its analytics there and names the file that lists each batch received. A
# FILE given while another Tabulo holds the data directory is handed to it.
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
usage: ./run.sh [APP OPTIONS] [--] [FILE]
       ./run.sh -h | --help

Checks the options as the app reads them, and that FILE is a file it can
open (a refused option or file costs no build), builds the app when needed (build/ci; the first build takes minutes, with a
line for each compile unit: README.md, "Run it") and starts it with the local
collection service, unless --collection-service URL or --built-in-hosts is
given. A FILE given while another Tabulo runs on the same data directory is
handed to that app, which answers within 10 s: added to its document list
(status 0) or refused, with its reason (status 1). Relative paths are taken
from the directory you run this in. An option's value never starts with "-"
(name such a directory ./-NAME); "--" ends the options. More in
docs/running.md.

EOF
  printf '%s' "$app_options_usage"
}

# The app's command line is checked here first, as the app reads it
# (scripts/app_options.sh, over the table the app is built from): what the app
# would refuse (an unknown option, a second FILE, a malformed value) is
# refused before any set-up or build, with the app's own message, usage and
# status 2, also on a fresh clone with nothing built.
# shellcheck source=scripts/app_options.sh
source "$root/scripts/app_options.sh"
app_options_check "$@"
case $app_options_verdict in
  help)
    usage
    exit 0
    ;;
  refused)
    printf 'tabulo: %s\n' "$app_options_message" >&2
    exit 2
    ;;
esac
# A FILE the app could not import (missing, a directory, unreadable) is
# refused here too, with the words the app says it in and status 1, the
# status of a file it refuses: a misspelt name costs no set-up or build. The
# app itself, started with such a file, says so and starts without it.
# While another Tabulo runs on the data directory, the file is for that one:
# the built app is started at once, without a build, and says in its one
# line why it cannot hand the file over and how to import it there instead.
hand_over=0
if ((app_options_has_file)); then
  file_reason=$(app_file_reason "$app_options_file")
  if [[ -n $file_reason ]]; then
    data_directory=$(app_data_directory "$@")
    if [[ -x $app && -n $data_directory ]] && app_data_directory_held "$data_directory"; then
      hand_over=1
    else
      printf 'tabulo: did not import %s: %s\n' "$app_options_file" "$file_reason" >&2
      exit 1
    fi
  fi
fi

# What the build reads: the top-level CMake files, its modules, the set-up
# scripts and the source layers that CMakeLists.txt adds (TABULO_SOURCE_DIRS;
# tests, benchmarks and fuzz targets are not among the app's targets). A data
# directory, a document or anything else kept in the checkout is none of
# these, so the app's own writes never make the next start build again.
built_from=(CMakeLists.txt CMakePresets.json cmake scripts platform base security privacy analytics ads app tools)

# Whether a file the app is built from changed after the last build this
# script made (the wire tables the build generates code from are *.md files
# under analytics/wire: every file of these places counts).
needs_build() {
  [[ -x $app && -x $service && -f $stamp ]] || return 0
  local paths=() path
  for path in "${built_from[@]}"; do
    [[ -e $root/$path ]] && paths+=("$root/$path")
  done
  ((${#paths[@]})) || return 1
  [[ -n $(find "${paths[@]}" -newer "$stamp" -type f -print -quit) ]]
}

if ((!hand_over)) && needs_build; then
  "$root/scripts/setup.sh"
  if [[ ! -f $build/CMakeCache.txt ]]; then
    echo "Configuring build/ci (cmake --preset ci)"
    (cd "$root" && cmake --preset ci >/dev/null)
  fi
  # The build shows its progress as ./test.sh's does (scripts/build_progress.sh).
  # shellcheck source=scripts/build_progress.sh
  source "$root/scripts/build_progress.sh"
  mkdir -p "$build"
  touch "$stamp.new"
  build_with_progress "$build" "the app in build/ci (tabulo, collection_service)" tabulo collection_service
  mv "$stamp.new" "$stamp"
fi

if ((!app_options_services)); then
  set -- --local-collection-service "$@"
fi
exec "$app" "$@"
