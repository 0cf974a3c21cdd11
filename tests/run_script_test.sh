#!/bin/bash
# ./run.sh's option handling and build steps, on a copy of the script in a
# scratch tree where the package set-up and cmake are stand-ins that write
# down how they were called. The app is a stand-in that prints its arguments,
# then the built app itself (APP, run in place: it finds its service and files
# by their built paths) for what it answers through the script.
#   run_script_test.sh SOURCE_DIR APP
set -euo pipefail
source_dir=${1:?source directory}
real_app=$(readlink -f "${2:?the built app}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
calls=$scratch/calls
failures=0

mkdir -p "$scratch/bin"
cat >"$scratch/bin/cmake" <<EOF
#!/bin/bash
echo "cmake \$*" >>"$calls"
case \$1 in
  --preset) mkdir -p build/ci && touch build/ci/CMakeCache.txt ;;
  --build)
    [[ -z \${FAIL_BUILD:-} ]] || exit 1
    mkdir -p build/ci/tools
    [[ -e build/ci/tools/tabulo ]] || cp "$scratch/app" build/ci/tools/tabulo ;;
esac
EOF
cat >"$scratch/app" <<'EOF'
#!/bin/bash
for argument in "$@"; do echo "app: $argument"; done
EOF
chmod +x "$scratch/bin/cmake" "$scratch/app"
build_call="cmake --build build/ci -j $(nproc) --target tabulo collection_service"

# A tree with run.sh; "built" also has the ci build tree with the stand-in app
# in it, "real" with the built app.
make_tree() {
  rm -rf "$scratch/tree" "$calls"
  mkdir -p "$scratch/tree/scripts"
  cp "$source_dir/run.sh" "$scratch/tree/"
  printf '#!/bin/bash\necho setup >>"%s"\n' "$calls" >"$scratch/tree/scripts/setup.sh"
  chmod +x "$scratch/tree/scripts/setup.sh"
  if [[ $1 == built ]]; then
    mkdir -p "$scratch/tree/build/ci/tools"
    touch "$scratch/tree/build/ci/CMakeCache.txt"
    cp "$scratch/app" "$scratch/tree/build/ci/tools/tabulo"
  elif [[ $1 == real ]]; then
    mkdir -p "$scratch/tree/build/ci/tools"
    touch "$scratch/tree/build/ci/CMakeCache.txt"
    ln -s "$real_app" "$scratch/tree/build/ci/tools/tabulo"
  fi
}

# check TREE EXPECTED_CALLS EXPECTED_APP_ARGUMENTS [RUN_ARGUMENTS...]
# The expectations are lines joined by "|"; the app's output is its
# arguments, one "app: " line each.
check() {
  local tree=$1 expected_calls=$2 expected_app=$3
  shift 3
  make_tree "$tree"
  local output status=0
  output=$(PATH="$scratch/bin:$PATH" "$scratch/tree/run.sh" "$@" 2>&1) || status=$?
  local app_lines actual_calls
  app_lines=$(grep '^app: ' <<<"$output" | sed 's/^app: //' | paste -sd '|' || true)
  actual_calls=$(paste -sd '|' "$calls" 2>/dev/null || true)
  if [[ $status -ne 0 || $app_lines != "$expected_app" || $actual_calls != "$expected_calls" ]]; then
    echo "FAILED: ./run.sh $* (a $tree tree)"
    echo "  status $status"
    echo "  app arguments: '$app_lines', expected '$expected_app'"
    echo "  calls: '$actual_calls', expected '$expected_calls'"
    echo "  output: $output"
    failures=$((failures + 1))
  fi
}

# The default: the app's targets built in build/ci (configured first when
# new), and the local collection service started by the app.
check fresh "setup|cmake --preset ci|$build_call" "--local-collection-service"
check built "setup|$build_call" "--local-collection-service|--data-dir|d|doc.csv|-CVNAnalyticsDebugEnabled" \
  --data-dir d doc.csv -CVNAnalyticsDebugEnabled
# A value of --data-dir is no option.
check built "setup|$build_call" "--local-collection-service|--data-dir|--built-in-hosts" --data-dir --built-in-hosts
# Another choice of services goes to the app as it is.
check built "setup|$build_call" "--collection-service|http://127.0.0.1:9000|doc.csv" \
  --collection-service http://127.0.0.1:9000 doc.csv
check built "setup|$build_call" "--built-in-hosts" --built-in-hosts
check built "setup|$build_call" "-CVNAnalyticsDebugEnabled|--local-collection-service" \
  -CVNAnalyticsDebugEnabled --local-collection-service
# --help: answered before any set-up or build when the app is built; built
# first otherwise.
check built "" "--help" --help
check built "" "doc.csv|--help" doc.csv --help
check fresh "setup|cmake --preset ci|$build_call" "--help" --help

# A failed build starts nothing and fails the script.
make_tree built
if FAIL_BUILD=1 PATH="$scratch/bin:$PATH" "$scratch/tree/run.sh" >"$scratch/output" 2>&1 ||
  grep -q '^app: ' "$scratch/output"; then
  echo "FAILED: a failed build must stop ./run.sh before the app"
  cat "$scratch/output"
  failures=$((failures + 1))
fi

# The built app through the script: --help answers at once, an unknown option
# stops it with the usage and status 2, and a start (--once, on a scratch data
# directory, without any locale) names the services the script chose: the
# local collection service by default, which then has its directory there;
# the given URL, or the built-in hosts, with no local service.
[[ -x $real_app ]] || {
  echo "FAILED: no built app at $real_app"
  exit 1
}
data=$scratch/data
# check_real EXPECTED_STATUS EXPECTED_CALLS LOCAL_SERVICE(yes|no) PATTERN... -- RUN_ARGUMENTS...
# Each PATTERN is a fixed string the output (standard output and error) must hold.
check_real() {
  local expected_status=$1 expected_calls=$2 local_service=$3
  shift 3
  local patterns=()
  while [[ $1 != -- ]]; do
    patterns+=("$1")
    shift
  done
  shift
  make_tree real
  rm -rf "$data"
  local output status=0
  output=$(env -u LANG -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u TABULO_DATA_DIR PATH="$scratch/bin:$PATH" \
    "$scratch/tree/run.sh" "$@" 2>&1) || status=$?
  local problems=() pattern
  [[ $status -eq $expected_status ]] || problems+=("status $status, expected $expected_status")
  local actual_calls
  actual_calls=$(paste -sd '|' "$calls" 2>/dev/null || true)
  [[ $actual_calls == "$expected_calls" ]] || problems+=("calls '$actual_calls', expected '$expected_calls'")
  for pattern in "${patterns[@]}"; do
    [[ $output == *"$pattern"* ]] || problems+=("no \"$pattern\" in the output")
  done
  if grep -q ' ERROR ' <<<"$output"; then problems+=("an ERROR line"); fi
  if [[ $local_service == yes && ! -d $data/collection-service ]]; then problems+=("no local service started"); fi
  if [[ $local_service == no && -e $data/collection-service ]]; then problems+=("a local service started"); fi
  if ((${#problems[@]})); then
    echo "FAILED: ./run.sh $* (the built app)"
    printf '  %s\n' "${problems[@]}"
    echo "  output: $output"
    failures=$((failures + 1))
  fi
}
usage="usage: tabulo [--data-dir DIR]"
check_real 0 "" no "$usage" -- --help
check_real 2 "setup|$build_call" no 'tabulo: unknown option "--no-such-option"' "$usage" -- \
  --data-dir "$data" --no-such-option
check_real 0 "setup|$build_call" yes "Analytics services: http://127.0.0.1:" \
  "(the local collection service, stopped with the app)" \
  "Analytics batches: one line per batch received in $data/collection-service/batches.log" "Open Tabulo at" -- \
  --once --data-dir "$data"
check_real 0 "setup|$build_call" no $'Analytics services: http://127.0.0.1:9\n' -- \
  --once --data-dir "$data" --collection-service http://127.0.0.1:9
check_real 0 "setup|$build_call" no $'Analytics services: built-in\n' -- --once --data-dir "$data" --built-in-hosts

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
