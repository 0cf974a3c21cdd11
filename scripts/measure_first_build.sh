#!/bin/bash
# Measures what a newcomer's first build costs, as docs/testing.md states it:
# from a fresh clone of this checkout's last commit, with the compiler cache
# a newcomer has (ccache, which ./run.sh installs, with an empty cache of its
# own; or none at all: --cache none, CCACHE_DISABLE=1), pinned to a set of
# cores (taskset), one of
#   run:  ./run.sh --once --built-in-hosts to its line "Open Tabulo at" (the
#         set-up check, configure, build with run.sh's own job count, start),
#   bare: the documented bare build after `cmake --preset ci`:
#         cmake --build build/ci -j CORES --target tabulo collection_service,
#   test: ./test.sh to its end (set-up check, configure, the whole build,
#         every test), nothing built before,
#   test-after-run: ./test.sh to its end after ./run.sh --once --built-in-hosts
#         built the app (only ./test.sh measured; the compiler cache is the
#         one ./run.sh filled, as a newcomer's is),
#   test-build: ./test.sh's build alone (scripts/build.sh ci) after the app's
#         targets were built (not measured), no tests run: for how its
#         progress lines track the time.
# For each it prints the CPU time (user + system of every process it ran),
# the wall time, the load average seen meanwhile (sampled every 5 s: the
# machine's, the measured build included), the units compiled with the
# costliest five, for `run` and `test-build` how its progress lines tracked
# the time and for
# the tests ctest's count of tests run, failed and not run; and,
# taken right after each, the CPU time of a small reference unit compiled
# alone on the same cores (reference_unit), which says how loaded they were.
#
#   scripts/measure_first_build.sh [--cores LIST] [--what LIST] [--cache KIND] [--keep DIR]
#     --cores  core sets to pin to, comma-separated, taken in turn
#              (default 0-1,0-3: two and four cores)
#     --what   run, bare, test, test-after-run, test-build, comma-separated
#              (default run,bare)
#     --cache  empty: ccache with a new, empty cache directory for each
#              measurement, as on a newcomer's machine (the default);
#              none: no compiler cache (CCACHE_DISABLE=1)
#     --keep   keep the clones, logs and per-unit times in DIR
#
# A quiet machine gives the figures the docs quote: other builds running at
# the same time slow each unit, in wall time and in CPU time alike.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores_list=0-1,0-3
what_list=run,bare
cache=empty
keep=""
while (($#)); do
  case $1 in
    --cores) cores_list=${2:?--cores needs a list}; shift 2 ;;
    --what) what_list=${2:?--what needs a list}; shift 2 ;;
    --cache) cache=${2:?--cache needs empty or none}; shift 2 ;;
    --keep) keep=${2:?--keep needs a directory}; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) echo "measure_first_build.sh: unknown argument \"$1\" (see --help)" >&2; exit 2 ;;
  esac
done
case $cache in
  empty)
    real_ccache=$(command -v ccache) || {
      echo "measure_first_build.sh: no ccache to measure with (scripts/setup.sh installs it; or --cache none)" >&2
      exit 2
    }
    ;;
  none) real_ccache="" ;;
  *) echo "measure_first_build.sh: --cache takes empty or none, not \"$cache\"" >&2; exit 2 ;;
esac
if [[ -n $keep ]]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# A stand-in for ccache, first on PATH when the clone configures: runs the
# compile through the real ccache ($TABULO_REAL_CCACHE, with the cache
# directory it is given) or, without one, alone, and notes its CPU time (its
# own children's, from bash's `times`), wall time and output in
# $TABULO_UNIT_LOG.
mkdir -p "$work/bin"
cat >"$work/bin/ccache" <<'EOF'
#!/bin/bash
output=""
arguments=("$@")
for ((i = 0; i < ${#arguments[@]}; i++)); do
  [[ ${arguments[i]} == -o ]] && output=${arguments[i + 1]}
done
started=$EPOCHREALTIME
status=0
if [[ -n ${TABULO_REAL_CCACHE:-} ]]; then
  "$TABULO_REAL_CCACHE" "$@" || status=$?
else
  "$@" || status=$?
fi
ended=$EPOCHREALTIME
# `times` in this shell itself (in a pipe it would run in a subshell, which has no children)
times >"$TABULO_UNIT_LOG.$$"
tail -1 "$TABULO_UNIT_LOG.$$" | awk -v a="$started" -v b="$ended" -v out="$PWD/$output" '{
  for (i = 1; i <= 2; i++) { split($i, p, "m"); sub(/s$/, "", p[2]); t[i] = p[1] * 60 + p[2] }
  printf "%.2f %.2f %.2f %s\n", t[1], t[2], b - a, out }' >>"${TABULO_UNIT_LOG:?}"
rm -f "$TABULO_UNIT_LOG.$$"
exit "$status"
EOF
chmod +x "$work/bin/ccache"

# The same small unit compiled alone three times on CORES: the standard and
# Abseil headers most units include, at the build's flags. Its CPU time says
# how fast the cores are at the time (other work on the machine slows every
# unit, in CPU time too): two sittings' figures compare once scaled by it.
reference_unit() {
  local cores=$1 file=$work/reference.cc
  printf '#include <%s>\n' string memory optional vector functional algorithm map mutex atomic filesystem \
    chrono variant thread unordered_map sstream absl/status/statusor.h absl/strings/str_cat.h >"$file"
  local runs=() i
  for i in 1 2 3; do
    runs+=("$(
      taskset -c "$cores" g++ -std=c++20 -O2 -DNDEBUG -fPIC -c "$file" -o "$work/reference.o"
      children_seconds
    )")
  done
  printf '%s\n' "${runs[@]}" | awk '{ t = $1 + $2; if (NR == 1 || t < lo) lo = t; if (t > hi) hi = t }
    END { printf "%.1f–%.1f", lo, hi }'
}

# The CPU time of the calling shell's children so far, as user and system
# seconds (bash's `times`, run in this shell: in a pipe or a command
# substitution it would run in a subshell, which has no children).
children_seconds() {
  local file=$work/times.$BASHPID
  times >"$file"
  tail -1 "$file" | awk '{
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub(/s$/, "", p[2]); t[i] = p[1] * 60 + p[2] }
    printf "%.1f %.1f", t[1], t[2] }'
  rm -f "$file"
}

# measure WHAT CORES: one measurement in a fresh clone; prints its row.
measure() {
  local what=$1 cores=$2
  local dir=$work/$what-${cores//[^0-9]/_}
  rm -rf "$dir"
  mkdir -p "$dir"
  git clone --quiet --no-local "$root" "$dir/fresh"
  local units=$dir/units.log output=$dir/output.log loads=$dir/load.log
  : >"$units"
  (while :; do cut -d' ' -f1 /proc/loadavg >>"$loads"; sleep 5; done) &
  local sampler=$!
  local started=$EPOCHREALTIME cpu jobs cache_env
  jobs=$(taskset -c "$cores" nproc)
  if [[ $cache == empty ]]; then
    mkdir -p "$dir/ccache"
    cache_env=(TABULO_REAL_CCACHE="$real_ccache" CCACHE_DIR="$dir/ccache")
  else
    cache_env=(CCACHE_DISABLE=1)
  fi
  if [[ $what == run || $what == test || $what == test-after-run ]]; then
    # What is timed: ./run.sh as a newcomer starts it, or ./test.sh (for
    # test-after-run after such a ./run.sh, not timed).
    local run_sh=(./run.sh --once --built-in-hosts --data-dir "$dir/data") measured=(./test.sh)
    if [[ $what == run ]]; then measured=("${run_sh[@]}"); fi
    if [[ $what == test-after-run ]]; then
      (
        cd "$dir/fresh"
        env PATH="$work/bin:$PATH" "${cache_env[@]}" TABULO_UNIT_LOG="$dir/run-units.log" taskset -c "$cores" \
          "${run_sh[@]}" >"$dir/run.log" 2>&1
      )
      started=$EPOCHREALTIME
    fi
    cpu=$(
      cd "$dir/fresh"
      env PATH="$work/bin:$PATH" "${cache_env[@]}" TABULO_UNIT_LOG="$units" taskset -c "$cores" "${measured[@]}" 2>&1 |
        while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$output"
      children_seconds
    )
  elif [[ $what == test-build ]]; then
    (
      cd "$dir/fresh"
      env PATH="$work/bin:$PATH" cmake --preset ci >"$dir/configure.log" 2>&1
      env "${cache_env[@]}" TABULO_UNIT_LOG="$dir/app-units.log" taskset -c "$cores" \
        cmake --build build/ci -j "$jobs" --target tabulo collection_service >"$dir/app-build.log" 2>&1
    )
    started=$EPOCHREALTIME
    cpu=$(
      cd "$dir/fresh"
      env "${cache_env[@]}" TABULO_UNIT_LOG="$units" taskset -c "$cores" scripts/build.sh ci 2>&1 |
        while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$output"
      children_seconds
    )
  else
    (cd "$dir/fresh" && env PATH="$work/bin:$PATH" cmake --preset ci >"$dir/configure.log" 2>&1)
    started=$EPOCHREALTIME
    cpu=$(
      cd "$dir/fresh"
      env "${cache_env[@]}" TABULO_UNIT_LOG="$units" taskset -c "$cores" \
        cmake --build build/ci -j "$jobs" --target tabulo collection_service 2>&1 |
        while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$output"
      children_seconds
    )
  fi
  local ended=$EPOCHREALTIME
  kill "$sampler"
  wait "$sampler" 2>/dev/null || true
  local user=${cpu% *} system=${cpu#* } open_at
  open_at=$(awk -v s="$started" '/Open Tabulo at/ { printf "%.1f", $1 - s; exit }' "$output")
  if [[ $what == run && -z $open_at ]]; then
    echo "$what on cores $cores: no \"Open Tabulo at\" line (see $output)" >&2
    return 1
  fi
  local wall
  wall=$(awk -v a="$started" -v b="$ended" -v o="$open_at" 'BEGIN { printf "%.1f", o != "" ? o : b - a }')
  local load
  load=$(sort -n "$loads" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s–%s", lo, hi }')
  local label prefix="" cache_note=", an empty compiler cache"
  if [[ $cache == none ]]; then
    prefix="CCACHE_DISABLE=1 "
    cache_note=""
  fi
  if [[ $what == run ]]; then
    label="\`${prefix}taskset -c $cores ./run.sh --once --built-in-hosts\` to \"Open Tabulo at\"$cache_note"
  elif [[ $what == test ]]; then
    label="\`${prefix}taskset -c $cores ./test.sh\` on a fresh clone$cache_note"
  elif [[ $what == test-after-run ]]; then
    label="\`${prefix}taskset -c $cores ./test.sh\` after \`./run.sh --once --built-in-hosts\`$cache_note"
  elif [[ $what == test-build ]]; then
    label="\`${prefix}taskset -c $cores scripts/build.sh ci\` (./test.sh's build) after the app's$cache_note"
  else
    label="\`${prefix}taskset -c $cores cmake --build build/ci -j $jobs --target tabulo collection_service\`$cache_note"
  fi
  awk -v label="$label" -v u="$user" -v s="$system" -v w="$wall" -v load="$load" -v n="$(wc -l <"$units")" \
    -v ref="$(reference_unit "$cores")" \
    'BEGIN { printf "| %s | %d | %.1f CPU-min (%.0f s user, %.0f s sys) | %.1f min | %s | %s s |\n",
             label, n, (u + s) / 60, u, s, w / 60, load, ref }'
  echo "  costliest units (CPU s, wall s):"
  awk '{ printf "    %5.1f %5.1f %s\n", $1 + $2, $3, $4 }' "$units" | sed "s#$dir/fresh/build/ci/##" | sort -rn | head -5
  awk -v all="$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')" '{ c += $1 + $2 }
    END { printf "  the compiles: %.1f CPU-min; the rest (set-up, configure, make, links, start): %.1f CPU-min\n",
          c / 60, (all - c) / 60 }' "$units"
  if [[ $what == run || $what == test-build ]]; then
    progress_report "$output" "$started"
  elif [[ $what == test || $what == test-after-run ]]; then
    # ctest's summary: "N% tests passed, F tests failed out of T", then the
    # tests it did not run (skipped or disabled), one line each.
    grep -E 'tests passed|Total Test time' "$output" | cut -d' ' -f2- | sed 's/^/  ctest: /'
    awk '/The following tests did not run:/ { on = 1; next } on && !/^[0-9.]+ *$/ && /\(/ { print } on && /^[0-9.]+ *$/ { on = 0 }' \
      "$output" | cut -d' ' -f2- | sed 's/^ */  did not run: /'
  fi
}

# How the progress lines of `run` tracked the time: when the weighted share
# and the unit count first passed a quarter, a half and three quarters, as a
# share of the build's time (from the line announcing the build to the last
# progress line), and the longest silence between two lines of the build.
progress_report() {
  awk '
    / Building (the app|everything) in build\/ci/ { begin = $1 }
    begin && /^[0-9.]+ \[[0-9]+%, (unit [0-9]+ of [0-9]+, )?[0-9]+ min\]/ {
      t[++n] = $1
      p = $2; sub(/^\[/, "", p); sub(/%,$/, "", p); pct[n] = p + 0
      unit[n] = -1
      if ($3 == "unit") { u = $4; m = $6; sub(/,$/, "", m); unit[n] = u / m * 100 }
    }
    begin && !done { if (last && $1 - last > gap) gap = $1 - last; last = $1 }
    /Open Tabulo at/ { done = 1 }
    END {
      if (!n) { print "  progress: no progress lines"; exit }
      span = t[n] - begin
      for (q = 25; q <= 75; q += 25) {
        tp = tu = ""
        for (i = 1; i <= n; i++) {
          if (tp == "" && pct[i] >= q) tp = (t[i] - begin) / span * 100
          if (tu == "" && unit[i] >= q) tu = (t[i] - begin) / span * 100
        }
        printf "  progress: %d%% of the weight done at %s%% of the build, %d%% of the units begun at %s%%\n",
          q, tp == "" ? "-" : sprintf("%.0f", tp), q, tu == "" ? "-" : sprintf("%.0f", tu)
      }
      printf "  longest silence during the build: %.0f s\n", gap
    }' "$1"
}

echo "| what | units | CPU time | wall time | load | reference unit |"
echo "|---|---|---|---|---|---|"
IFS=, read -r -a core_sets <<<"$cores_list"
IFS=, read -r -a whats <<<"$what_list"
for cores in "${core_sets[@]}"; do
  for what in "${whats[@]}"; do
    case $what in
      run | bare | test | test-after-run | test-build) measure "$what" "$cores" ;;
      *) echo "measure_first_build.sh: --what takes run, bare, test, test-after-run and test-build, not \"$what\"" >&2
         exit 2 ;;
    esac
  done
done
echo "(from $(git -C "$root" rev-parse --short HEAD) on $(date -u +%F), $(nproc) cores on the machine)"
