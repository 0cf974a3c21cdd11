#!/bin/bash
# A build that says how far it is, for ./run.sh (the app's targets) and
# ./test.sh (everything, through scripts/build.sh): sourced by both.
#
#   source scripts/build_progress.sh
#   build_with_progress BUILD_DIR WHAT [TARGET...]
#     builds TARGETs (none: everything) in BUILD_DIR with `nproc` jobs,
#     after a line "Building WHAT: M units to compile"; fails as the build
#     does.
#
# Each compile step shows as "[P%, unit N of M, K min] TARGET (...)": M the
# units make will compile, counted before the build (units_left), P the share
# of their weight whose object is done, K the minutes gone so far. While no
# line comes for 15 s (a large unit, or several, compiling), a line says which
# units are still compiling, so that the output never stays silent long
# (TABULO_BUILD_QUIET_SECONDS sets another silence, for the scripts' tests).
# make's own lines ("Built target ...", "Linking ...") come between them,
# without make's percentage.

# The compile units the build of TARGETs (none: everything) in the build tree
# (the current directory) will compile, one line each: the object file
# (relative to the build tree) and the unit's weight, an estimate of its
# cost. They are the units make itself would compile, asked with dry runs
# (make -n -k) of the targets and of every target they wait for: on a first
# build every unit, after an edit the units whose sources, headers or
# generated inputs changed. Before the dry run the build system is checked (a
# changed CMake file configures again) and each target's dependencies are
# gathered from the compiler's notes of the last build, as the build's own
# first steps would do, so that a changed header counts the units that
# include it. The targets' own steps run JOBS at a time.
#
# A unit's cost is the headers every unit parses (about the cost of 16 KB of
# the project's own source) plus its own sources, by size (a unity batch's
# sources are the files it includes). A unit of a test program or a
# benchmark (its target links GoogleTest or Google Benchmark, or one of its
# sources includes them) costs more: their headers about 5 KB more, and each
# byte of a test's source about 2.5 times a byte of the app's (the test
# macros and matchers expand to much code). Measured without a compiler
# cache, the CPU time per weight of the app's units and of the test programs'
# then agree to within about a tenth, where the test programs' units took
# twice the time per weight before. So the weight is 16000 plus the bytes of
# the unit's sources, or 21000 plus 2.5 times them. A source the build
# generates is not there yet and counts 2000, about what a generated message
# costs.
units_left() {
  local jobs=$1
  shift
  make -s cmake_check_build_system >/dev/null 2>&1 || return 0
  local targets=() pairs=() object source scratch
  local -A stale=()
  # The targets' folders (DIR/CMakeFiles/NAME.dir), from make's own graph:
  # the named targets, or everything ("all"), and all they wait for.
  mapfile -t targets < <(awk -v wanted="$*" '
    /^[^ #]+: [^ ]+\/all$/ && ($1 == "all:" || $1 ~ /\/all:$/) {
      from = $1; sub(/:$/, "", from); if (from != "all") sub(/\/all$/, "", from)
      to = $2; sub(/\/all$/, "", to)
      edges[from] = edges[from] " " to; node[from] = 1; node[to] = 1
    }
    END {
      n = 0
      if (wanted == "") queue[++n] = "all"
      count = split(wanted, names, " ")
      for (i = 1; i <= count; i++) {
        for (each in node) if (each ~ ("(^|/)CMakeFiles/" names[i] "\\.dir$")) queue[++n] = each
      }
      for (i = 1; i <= n; i++) {
        if (queue[i] in seen) continue
        seen[queue[i]] = 1
        count = split(edges[queue[i]], next_nodes, " ")
        for (j = 1; j <= count; j++) queue[++n] = next_nodes[j]
      }
      for (each in seen) if (each ~ /\.dir$/) print each
    }' CMakeFiles/Makefile2 2>/dev/null)
  ((${#targets[@]})) || return 0
  # Gathered only where the compiler left notes (OBJECT.d) since they were
  # last gathered (compiler_depend.internal): on a first build nowhere, after
  # a build in the targets it compiled.
  find "${targets[@]}" \( -name '*.o.d' -o -name compiler_depend.internal \) -printf '%T@ %p\n' 2>/dev/null |
    awk '{
        target = $2; sub(/\.dir\/.*/, ".dir", target)
        if ($2 ~ /\/compiler_depend\.internal$/) gathered[target] = $1
        else if ($1 > noted[target]) noted[target] = $1
      }
      END { for (target in noted) if (!(target in gathered) || noted[target] > gathered[target]) print target }' |
    xargs -r -P "$jobs" -I '{}' make -s -f '{}/build.make' '{}/depend' >/dev/null 2>&1 || true
  # The whole graph's dry run sees a source the build generates anew (a wire
  # table's) in every target that includes it; a target's own sees its units
  # even when a target it waits for fails to link in a dry run (its libraries
  # are not there yet), which stops the graph's dry run. Each dry run writes
  # a file of its own, so that their lines never mix.
  scratch=$(mktemp -d)
  {
    make -n -k "${@:-all}" >"$scratch/graph" 2>/dev/null || true
    # shellcheck disable=SC2016 # the words are the inner shell's
    printf '%s\n' "${targets[@]}" | awk '{ print NR, $0 }' |
      xargs -r -P "$jobs" -L 1 sh -c 'make -n -k -f "$3/build.make" "$3/build" >"$1/$2" 2>/dev/null; exit 0' \
        sh "$scratch" || true
  }
  while read -r object; do
    stale[$object]=1
  done < <(cat "$scratch"/* 2>/dev/null | grep -oE 'Building C(XX)? object [^"]+' |
    sed -E 's/^Building C(XX)? object //')
  rm -rf "$scratch"
  ((${#stale[@]})) || return 0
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
  ((${#pairs[@]})) || return 0
  printf '%s\n' "${pairs[@]}" | awk '
    $2 ~ /^=/ { print $1, substr($2, 2); next }
    {
      while ((getline line < $2) > 0) {
        if (line ~ /^#include "/) { sub(/^#include "/, "", line); sub(/"$/, "", line); print $1, line }
      }
      close($2)
    }' >units.sources
  cut -d' ' -f2 units.sources | sort -u | xargs -r stat -c '%s %n' -- 2>/dev/null >units.sizes || true
  # The heavy units' targets and sources: those that link or include
  # GoogleTest or Google Benchmark.
  {
    for target in "${targets[@]}"; do
      grep -qE 'gtest|gmock|benchmark' "$target/link.txt" 2>/dev/null && echo "target $target"
    done
    cut -d' ' -f2 units.sources | sort -u |
      xargs -r grep -lE '^#include [<"](gtest|gmock|benchmark)/' -- 2>/dev/null | sed 's/^/source /'
  } >units.heavy || true
  awk '
    FILENAME ~ /units\.heavy$/ { heavy[$1, substr($0, index($0, " ") + 1)] = 1; next }
    FILENAME ~ /units\.sizes$/ { size[substr($0, index($0, " ") + 1)] = $1; next }
    {
      bytes[$1] += ($2 in size) ? size[$2] : 2000
      target = $1; sub(/\.dir\/.*/, ".dir", target)
      if (("target", target) in heavy || ("source", $2) in heavy) test[$1] = 1
    }
    END {
      for (object in bytes) print object, (object in test) ? 21000 + int(bytes[object] * 5 / 2) : 16000 + bytes[object]
    }' units.heavy units.sizes units.sources
  rm -f units.sources units.sizes units.heavy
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

# The build's output (standard input) with each compile step as "[P%, unit N
# of M, K min] TARGET (...)", and "still compiling" lines while it is quiet.
# Arguments: the build tree, the units_left file, and a file the build
# started after (an object newer than it is done).
show_progress() {
  local build=$1 units=$2 started_after=$3 started=$SECONDS quiet_since=$SECONDS
  local quiet=${TABULO_BUILD_QUIET_SECONDS:-15}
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

build_with_progress() {
  local build=$1 what=$2 jobs total
  shift 2
  jobs=$(nproc)
  mkdir -p "$build"
  (cd "$build" && units_left "$jobs" "$@") >"$build/.build-units" || true
  total=$(wc -l <"$build/.build-units")
  if ((total > 0)); then
    echo "Building $what: $total unit$( ((total == 1)) || echo s) to compile"
  else
    echo "Building $what"
  fi
  touch "$build/.build-started"
  local targets=()
  (($# == 0)) || targets=(--target "$@")
  cmake --build "$build" -j "$jobs" "${targets[@]}" |
    show_progress "$build" "$build/.build-units" "$build/.build-started"
}
