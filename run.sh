#!/bin/bash
# Sets up (missing Debian packages), builds and runs Tabulo.
#
# Builds only what the app needs (the targets tabulo and collection_service)
# in the tests' build tree (the ci preset, build/ci), so that after ./test.sh
# nothing is built again. The first build shows its progress as compile units
# done out of those left; later starts skip the set-up and the build when no
# file the build reads is newer than the last build this script made, so
# they answer at once. The app runs in the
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

Builds the app when needed (build/ci; the first time about 7 CPU-minutes, 5
minutes on 4 busy cores, showing the units left) and starts it with the local
collection service, unless --collection-service URL or --built-in-hosts is
given. A FILE given while another Tabulo runs on the same data directory is
handed to that app, which answers within 10 s: added to its document list
(status 0) or refused, with its reason (status 1). Relative paths are taken
from the directory you run this in.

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

# The number of compile units the app's targets still lack: the objects of
# tabulo and collection_service and of every library they link (the
# generated makefiles' target graph), whose object file is not there yet. On
# a first build that is every unit the build compiles.
units_left() {
  (cd "$build" 2>/dev/null && awk '
    FILENAME ~ /Makefile2$/ && /^[^ #]+\.dir\/all: [^ ]+\.dir\/all$/ {
      sub(/\/all:$/, "", $1); sub(/\/all$/, "", $2); edges[$1] = edges[$1] " " $2
    }
    END {
      queue[1] = "tools/CMakeFiles/tabulo.dir"; queue[2] = "tools/CMakeFiles/collection_service.dir"; n = 2
      for (i = 1; i <= n; i++) {
        if (queue[i] in seen) continue
        seen[queue[i]] = 1
        count = split(edges[queue[i]], next_targets, " ")
        for (j = 1; j <= count; j++) queue[++n] = next_targets[j]
      }
      for (target in seen) print target
    }' CMakeFiles/Makefile2 2>/dev/null | while read -r target; do
    [[ -f $target/build.make ]] || continue
    grep -oE '^[^ :]+\.o: [^ ]+flags\.make$' "$target/build.make" | cut -d: -f1 | sort -u |
      while read -r object; do [[ -e $object ]] || echo "$object"; done
  done | wc -l)
}

# The build's own lines, each compile step as "unit N of M" (M from
# units_left), with the minutes gone so far.
show_progress() {
  local total=$1 started=$SECONDS line unit=0
  while IFS= read -r line; do
    if [[ $line =~ Building\ (CXX|C)\ object\ (.*)$ ]]; then
      unit=$((unit + 1))
      local object=${BASH_REMATCH[2]} elapsed=$(((SECONDS - started) / 60)) what
      # ".../CMakeFiles/TARGET.dir/SOURCE.o", a batch being Unity/unity_N_cxx.cxx.o
      local target=${object#*CMakeFiles/} source=${object#*.dir/}
      target=${target%%.dir/*}
      if [[ $source =~ ^Unity/unity_([0-9]+)_c(xx)?\.c(xx)?\.o$ ]]; then
        what="$target (batch $((BASH_REMATCH[1] + 1)) of its sources)"
      else
        what="$target (${source%.o})"
      fi
      if ((unit <= total)); then
        printf '[unit %d of %d, %d min] %s\n' "$unit" "$total" "$elapsed" "$what"
      else
        printf '[unit %d, %d min] %s\n' "$unit" "$elapsed" "$what"
      fi
    elif [[ $line =~ ^\[\ *[0-9]+%\]\ (.*)$ ]]; then
      echo "${BASH_REMATCH[1]}"
    else
      echo "$line"
    fi
  done
}

if needs_build; then
  "$root/scripts/setup.sh"
  if [[ ! -f $build/CMakeCache.txt ]]; then
    echo "Configuring build/ci (cmake --preset ci)"
    (cd "$root" && cmake --preset ci >/dev/null)
  fi
  mkdir -p "$build"
  total=$(units_left || echo 0)
  if ((total > 0)); then
    echo "Building the app in build/ci (tabulo, collection_service): $total units to compile"
  else
    echo "Building the app in build/ci (tabulo, collection_service)"
  fi
  touch "$stamp.new"
  cmake --build "$build" -j "$(nproc)" --target tabulo collection_service | show_progress "$total"
  mv "$stamp.new" "$stamp"
fi

if ((!services_chosen)); then
  set -- --local-collection-service "$@"
fi
exec "$app" "$@"
