#!/bin/bash
# Sets up (missing Debian packages), builds and runs Tabulo.
#
# The arguments go to the app; they are checked first, as the app reads them
# (scripts/app_options.sh, over the app's own option table), so that whatever
# the app would refuse is refused before any set-up or build.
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

Checks the options as the app reads them (a refused one costs no build),
builds the app when needed (build/ci; the first build takes minutes, with a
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

# The compile units the build of the app's targets will compile, one line
# each: the object file (relative to the build tree) and the unit's weight, an
# estimate of its cost. They are the units make itself would compile, asked
# with dry runs (make -n -k) of tabulo and collection_service and of every
# library they link: on a first build every unit, after an edit the units
# whose sources, headers or generated inputs changed. Before the dry run the
# build system is checked (a changed CMake file configures again) and each
# target's dependencies are gathered from the compiler's notes of the last
# build, as the build's own first steps would do, so that a changed header
# counts the units that include it.
#
# A unit's cost is mostly the headers every unit parses (about the cost of
# 32 KB of the project's own source, measured over the app's units) plus its
# own sources, by size: the weight is 32000 plus the bytes of the unit's
# sources (a unity batch's sources are the files it includes). A source the
# build generates is not there yet and counts 2000, about what a generated
# message costs.
units_left() {
  (
    cd "$build" 2>/dev/null || exit 0
    make -s cmake_check_build_system >/dev/null 2>&1 || exit 0
    local targets=() pairs=() object source target
    local -A stale=()
    mapfile -t targets < <(awk '
      /^[^ #]+\.dir\/all: [^ ]+\.dir\/all$/ {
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
      }' CMakeFiles/Makefile2 2>/dev/null)
    ((${#targets[@]})) || exit 0
    for target in "${targets[@]}"; do
      make -s -f "$target/build.make" "$target/depend" >/dev/null 2>&1 || true
    done
    # The whole graph's dry run sees a source the build generates anew (a
    # wire table's) in every target that includes it; a target's own sees
    # its units even when a target it waits for fails to link in a dry run
    # (its libraries are not there yet), which stops the graph's dry run.
    while read -r object; do
      stale[$object]=1
    done < <({
      make -n -k tabulo collection_service || true
      for target in "${targets[@]}"; do make -n -k -f "$target/build.make" "$target/build" || true; done
    } 2>/dev/null | grep -oE 'Building C(XX)? object [^"]+' | sed -E 's/^Building C(XX)? object //')
    ((${#stale[@]})) || exit 0
    # "OBJECT SOURCE" for each object make would compile; a unity batch's
    # sources are the files its source includes.
    while read -r object source; do
      object=${object%:}
      [[ -n ${stale[$object]-} ]] || continue
      if [[ $source == */Unity/unity_* ]]; then
        pairs+=("$object $source")
      else
        pairs+=("$object =$source")
      fi
    done < <(for target in "${targets[@]}"; do cat "$target/build.make"; done 2>/dev/null |
      grep -E '^[^ :]+\.o: [^ ]+$' | grep -vE '(flags\.make|compiler_depend\.ts)$' | sort -u)
    ((${#pairs[@]})) || exit 0
    printf '%s\n' "${pairs[@]}" | awk '
      $2 ~ /^=/ { print $1, substr($2, 2); next }
      {
        while ((getline line < $2) > 0) {
          if (line ~ /^#include "/) { sub(/^#include "/, "", line); sub(/"$/, "", line); print $1, line }
        }
        close($2)
      }' >units.sources
    cut -d' ' -f2 units.sources | sort -u | xargs -r stat -c '%s %n' -- 2>/dev/null >units.sizes || true
    awk '
      FILENAME ~ /units\.sizes$/ { size[substr($0, index($0, " ") + 1)] = $1; next }
      { weight[$1] += ($2 in size) ? size[$2] : 2000 }
      END { for (object in weight) print object, weight[object] + 32000 }' units.sizes units.sources
    rm -f units.sources units.sizes
  )
}

# ".../CMakeFiles/TARGET.dir/SOURCE.o" as "TARGET (SOURCE)", a unity batch
# (".../Unity/unity_N_cxx.cxx.o") as "TARGET (batch N+1 of its sources)".
describe_unit() {
  local object=$1 target source
  target=${object#*CMakeFiles/}
  target=${target%%.dir/*}
  source=${object#*.dir/}
  if [[ $source =~ ^Unity/unity_([0-9]+)_c(xx)?\.c(xx)?\.o$ ]]; then
    echo "$target (batch $((BASH_REMATCH[1] + 1)) of its sources)"
  else
    echo "$target (${source%.o})"
  fi
}

# The build's own lines, each compile step as "[P%, unit N of M, K min]
# TARGET (...)": M units counted before the build (units_left), P the share
# of their weight whose object is done, K the minutes gone so far. While no
# line comes for 15 s (a large unit, or several, compiling), a line says which
# units are still compiling, so that the output never stays silent long
# (TABULO_BUILD_QUIET_SECONDS sets another silence, for the script's test).
# Arguments: the units_left file, and a file the build started after.
show_progress() {
  local units=$1 started_after=$2 started=$SECONDS quiet_since=$SECONDS quiet=${TABULO_BUILD_QUIET_SECONDS:-15}
  local -A weight=()
  local all=0 done_weight=0 unit=0 total=0 object w line="" partial="" status
  while read -r object w; do
    weight[$object]=$w
    all=$((all + w))
    total=$((total + 1))
  done <"$units"
  local running=()
  # Moves the units whose object the build wrote since it started from
  # `running` to the work done.
  settle() {
    local still=() each
    for each in "${running[@]}"; do
      if [[ $build/$each -nt $started_after ]]; then
        done_weight=$((done_weight + ${weight[$each]:-0}))
      else
        still+=("$each")
      fi
    done
    running=("${still[@]}")
  }
  head_of_line() {
    local elapsed=$(((SECONDS - started) / 60))
    if ((all > 0)); then
      printf '%d%%, ' $((done_weight * 100 / all))
    fi
    if (($# == 0)); then
      printf '%d min' "$elapsed"
    elif ((unit <= total)); then
      printf 'unit %d of %d, %d min' "$unit" "$total" "$elapsed"
    else
      printf 'unit %d, %d min' "$unit" "$elapsed"
    fi
  }
  local more=1
  while ((more)); do
    if IFS= read -r -t 1 line; then
      line=$partial$line
      partial=""
    else
      status=$?
      if ((status <= 128)); then
        # The end of the output, perhaps after a last line without a newline.
        more=0
        line=$partial$line
        [[ -n $line ]] || break
      else
        # No whole line within a second: keep what came of one.
        partial+=$line
        if ((SECONDS - quiet_since >= quiet && ${#running[@]} > 0)); then
          settle
          if ((${#running[@]})); then
            local names=() each joined
            for each in "${running[@]}"; do names+=("$(describe_unit "$each")"); done
            joined=$(printf '%s, ' "${names[@]}")
            printf '[%s] still compiling: %s\n' "$(head_of_line)" "${joined%, }"
          fi
          quiet_since=$SECONDS
        fi
        continue
      fi
    fi
    quiet_since=$SECONDS
    if [[ $line =~ Building\ (CXX|C)\ object\ (.*)$ ]]; then
      object=${BASH_REMATCH[2]}
      unit=$((unit + 1))
      settle
      printf '[%s] %s\n' "$(head_of_line unit)" "$(describe_unit "$object")"
      running+=("$object")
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
  units_left >"$build/.run-sh-units" || true
  total=$(wc -l <"$build/.run-sh-units")
  if ((total > 0)); then
    echo "Building the app in build/ci (tabulo, collection_service): $total unit$( ((total == 1)) || echo s) to compile"
  else
    echo "Building the app in build/ci (tabulo, collection_service)"
  fi
  touch "$stamp.new"
  cmake --build "$build" -j "$(nproc)" --target tabulo collection_service |
    show_progress "$build/.run-sh-units" "$stamp.new"
  mv "$stamp.new" "$stamp"
fi

if ((!app_options_services)); then
  set -- --local-collection-service "$@"
fi
exec "$app" "$@"
