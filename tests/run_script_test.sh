#!/bin/bash
# ./run.sh's option handling and build steps, ./test.sh's presets and
# scripts/setup.sh's package choice, on copies of the scripts in a scratch tree
# where the package set-up and cmake are stand-ins that write down how they
# were called. The app is a stand-in that prints its arguments and working
# directory, then the built app itself (APP, run in place: it finds its service
# and files by their built paths) for what it answers through the script: a
# refused option at once, relative paths from another directory, and a file
# handed to the app already running on a data directory.
#   run_script_test.sh SOURCE_DIR APP
set -euo pipefail
source_dir=${1:?source directory}
real_app=$(readlink -f "${2:?the built app}")
scratch=$(mktemp -d)
running=()
cleanup() {
  local pid
  for pid in "${running[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
  for pid in "${running[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
calls=$scratch/calls
# shellcheck source=tests/script_test_support.sh
source "$(dirname "$0")/script_test_support.sh"

tree=$scratch/tree
mkdir -p "$scratch/bin"
cat >"$scratch/bin/cmake" <<EOF
#!/bin/bash
echo "cmake \$*" | sed "s#$tree#TREE#g" >>"$calls"
case \$1 in
  --preset) mkdir -p build/ci && touch build/ci/CMakeCache.txt ;;
  --build)
    [[ -z \${FAIL_BUILD:-} ]] || exit 1
    echo "[ 50%] Building CXX object app/CMakeFiles/tabulo_app.dir/Stand.cc.o"
    mkdir -p "\$2/tools"
    [[ -e \$2/tools/tabulo ]] || cp "$scratch/app" "\$2/tools/tabulo"
    [[ -e \$2/tools/collection_service ]] || cp "$scratch/app" "\$2/tools/collection_service" ;;
esac
EOF
cat >"$scratch/app" <<'EOF'
#!/bin/bash
echo "app-cwd: $PWD"
for argument in "$@"; do echo "app: $argument"; done
EOF
# make is a stand-in too, which answers nothing: ./run.sh asks make what the
# build would compile (tests/run_progress_test.sh checks that on a real
# build), which a refused option must never get to.
make_calls=$scratch/make_calls
printf '#!/bin/bash\necho "make $*" >>"%s"\nexit 2\n' "$make_calls" >"$scratch/bin/make"
chmod +x "$scratch/bin/cmake" "$scratch/app" "$scratch/bin/make"
build_call="cmake --build TREE/build/ci -j $(nproc) --target tabulo collection_service"
# The document the stand-in app is handed below.
touch "$scratch/doc.csv"

# A tree with run.sh; "built" also has the ci build tree with the stand-in app
# in it, "real" with the built app; both built by run.sh's last build, after
# every other file of the tree.
make_tree() {
  rm -rf "$tree" "$calls"
  copy_run_sh "$source_dir" "$tree"
  printf '#!/bin/bash\necho setup >>"%s"\n' "$calls" >"$tree/scripts/setup.sh"
  chmod +x "$tree/scripts/setup.sh"
  if [[ $1 != fresh ]]; then
    mkdir -p "$tree/build/ci/tools"
    touch "$tree/build/ci/CMakeCache.txt"
    if [[ $1 == built ]]; then
      cp "$scratch/app" "$tree/build/ci/tools/tabulo"
      cp "$scratch/app" "$tree/build/ci/tools/collection_service"
    else
      ln -s "$real_app" "$tree/build/ci/tools/tabulo"
      ln -s "$(dirname "$real_app")/collection_service" "$tree/build/ci/tools/collection_service"
    fi
    sleep 0.01
    touch "$tree/build/ci/.run-sh-built"
  fi
}

# check TREE EXPECTED_CALLS EXPECTED_APP_ARGUMENTS [RUN_ARGUMENTS...]
# The expectations are lines joined by "|"; the app's output is its
# arguments, one "app: " line each. Run from the tree's parent directory; the
# app must run there too.
check() {
  local kind=$1 expected_calls=$2 expected_app=$3
  shift 3
  [[ $kind == again ]] || make_tree "$kind"
  rm -f "$calls"
  local output status=0
  output=$(cd "$scratch" && PATH="$scratch/bin:$PATH" "$tree/run.sh" "$@" 2>&1) || status=$?
  local app_lines actual_calls
  app_lines=$(grep '^app: ' <<<"$output" | sed 's/^app: //' | paste -sd '|' || true)
  actual_calls=$(paste -sd '|' "$calls" 2>/dev/null || true)
  if [[ $status -ne 0 || $app_lines != "$expected_app" || $actual_calls != "$expected_calls" ||
    ( -n $app_lines && $output != *"app-cwd: $scratch"* ) ]]; then
    fail "./run.sh $* (a $kind tree)" "status $status" "app arguments: '$app_lines', expected '$expected_app'" \
      "calls: '$actual_calls', expected '$expected_calls'" "output: $output"
  fi
  last_output=$output
}

# The default: the app's targets built in build/ci (configured first when
# new), and the local collection service started by the app, in the caller's
# directory.
check fresh "setup|cmake --preset ci|$build_call" "--local-collection-service"
[[ $last_output == *"Building the app in build/ci (tabulo, collection_service)"* &&
  $last_output == *"[unit 1, 0 min] tabulo_app (Stand.cc)"* ]] ||
  fail "no word of the build" "$last_output"
check again "" "--local-collection-service" # built now: nothing to do
check built "" "--local-collection-service|--data-dir|d|doc.csv|-CVNAnalyticsDebugEnabled" \
  --data-dir d doc.csv -CVNAnalyticsDebugEnabled
# A source file changed since the last build: built again, once.
sleep 0.01
mkdir -p "$tree/app"
touch "$tree/app/Changed.cc"
check again "setup|$build_call" "--local-collection-service"
check again "" "--local-collection-service"
# What the build does not read starts no build: a data directory in the
# checkout written to by the app, a document, the documentation, the script
# itself.
sleep 0.01
mkdir -p "$tree/mydata/Library/Preferences" "$tree/docs"
touch "$tree/mydata/Library/Preferences/com.halcyra.tabulo.plist" "$tree/mydata/db.sqlite" "$tree/notes.csv" \
  "$tree/docs/testing.md" "$tree/run.sh"
check again "" "--local-collection-service|--data-dir|mydata" --data-dir mydata
check again "" "--local-collection-service"
# The wire tables the build generates code from are Markdown files: they count.
sleep 0.01
mkdir -p "$tree/analytics/wire/tables"
touch "$tree/analytics/wire/tables/Event.md"
check again "setup|$build_call" "--local-collection-service"
# Whatever the app refuses (an unknown option, a second FILE, a malformed or
# missing value, two choices of services), ./run.sh refuses before any set-up,
# configure or build, even in a fresh tree with nothing built: with the app's
# own message and usage and status 2, the same words the built app answers,
# at once. Nothing is set up, configured, asked of make or compiled, and no
# build tree is made; the time is held to a generous bound (the refusal reads
# one file), the slowest one printed.
refusals=("--bogus" "a.csv b.csv" "-- a.csv b.csv" "-CVNAnalyticsDebugEnable" "-bogus a.csv"
  "--collection-service ftp://127.0.0.1" "--collection-service http://127.0.0.1/path"
  "--collection-service http://127.0.0.1:0" "--collection-service -x" "doc.csv --collection-service"
  "--data-dir -h" "--data-dir --built-in-hosts" "--data-dir" "--data-dir=" "--built-in-hosts --local-collection-service"
  "--bogus --help")
slowest_ms=0
for refused in "${refusals[@]}"; do
  make_tree fresh
  rm -f "$make_calls"
  status=0
  started=$(date +%s%N)
  # shellcheck disable=SC2086 # the words are the arguments
  output=$(cd "$scratch" && PATH="$scratch/bin:$PATH" "$tree/run.sh" $refused 2>&1) || status=$?
  elapsed_ms=$((($(date +%s%N) - started) / 1000000))
  ((elapsed_ms > slowest_ms)) && slowest_ms=$elapsed_ms
  app_status=0
  # shellcheck disable=SC2086
  app_output=$(cd "$scratch" && timeout 60 "$real_app" $refused 2>&1) || app_status=$?
  problems=()
  [[ $status -eq 2 && $app_status -eq 2 ]] || problems+=("status $status, the app's $app_status")
  [[ $output == "$app_output" && $output == "tabulo: "* ]] || problems+=("not the app's answer: $app_output")
  [[ ! -e $calls && ! -e $make_calls ]] ||
    problems+=("set-up, cmake or make called: $(cat "$calls" "$make_calls" 2>/dev/null | paste -sd "|" || true)")
  [[ ! -e $tree/build && ! -e $scratch/-h ]] || problems+=("a build tree or a directory made")
  ((elapsed_ms < 5000)) || problems+=("took $elapsed_ms ms")
  if ((${#problems[@]})); then
    fail "./run.sh $refused (a fresh tree)" "${problems[@]}" "output: $output"
  fi
done
echo "the slowest refusal on a fresh tree took $slowest_ms ms"
# On a built tree too, without starting the app.
for refused in "--data-dir -h" "--bogus" "a.csv b.csv"; do
  make_tree built
  status=0
  # shellcheck disable=SC2086
  output=$(cd "$scratch" && PATH="$scratch/bin:$PATH" "$tree/run.sh" $refused 2>&1) || status=$?
  [[ $status -eq 2 && $output == "tabulo: "*"usage: tabulo"* && $output != *"app: "* && ! -e $calls ]] ||
    fail "./run.sh $refused (a built tree): status $status" "$output"
done
# A FILE the app cannot import (missing, misspelt, a folder, a broken or
# looping link, a path through a file, a FIFO, one it may not read, an empty
# name, a path written as a URL, which the app reads as a path) is refused by
# ./run.sh in a fresh tree with nothing set up, configured, asked of make or
# compiled and no build tree made: one line, the one the app itself prints
# when started with that file (which it then starts without), and status 1.
mkdir -p "$scratch/files/folder.csv"
ln -s nowhere.csv "$scratch/files/dangling.csv"
ln -s loop2.csv "$scratch/files/loop1.csv"
ln -s loop1.csv "$scratch/files/loop2.csv"
printf 'a,b\n1,2\n' >"$scratch/files/plain.csv"
mkfifo "$scratch/files/fifo.csv"
unreadable=()
if ((EUID != 0)); then
  printf 'a,b\n' >"$scratch/files/unreadable.csv"
  chmod 000 "$scratch/files/unreadable.csv"
  unreadable=(unreadable.csv)
fi
for file in budjet.csv folder.csv dangling.csv loop1.csv plain.csv/x.csv fifo.csv "${unreadable[@]}" "" \
  "file://$scratch/files/plain.csv"; do
  make_tree fresh
  rm -f "$make_calls"
  app_status=0
  app_output=$(cd "$scratch/files" && env -u LANG -u LANGUAGE -u LC_ALL -u LC_MESSAGES timeout 60 "$real_app" --once \
    --built-in-hosts --data-dir "$scratch/files-data" "$file" 2>&1) || app_status=$?
  app_line=$(grep '^tabulo: did not import ' <<<"$app_output" || true)
  status=0
  output=$(cd "$scratch/files" && PATH="$scratch/bin:$PATH" timeout 60 "$tree/run.sh" --data-dir d "$file" 2>&1) ||
    status=$?
  problems=()
  [[ $app_status -eq 0 && -n $app_line && $app_output == *"Open Tabulo at"* ]] ||
    problems+=("the app, started with it: status $app_status, $app_output")
  [[ $status -eq 1 && $output == "$app_line" ]] || problems+=("status $status, not the app's line: $app_line")
  [[ ! -e $calls && ! -e $make_calls ]] ||
    problems+=("set-up, cmake or make called: $(cat "$calls" "$make_calls" 2>/dev/null | paste -sd "|" || true)")
  [[ ! -e $tree/build && ! -e $scratch/files/d ]] || problems+=("a build tree or a data directory made")
  if ((${#problems[@]})); then
    fail "./run.sh \"$file\" (a fresh tree)" "${problems[@]}" "output: $output"
  fi
done
# A file that is there goes to the app as before (the built app imports it,
# below).
check built "" "--local-collection-service|files/plain.csv" files/plain.csv

# "--" ends the options: what follows goes to the app as the file, whatever
# it starts with, and is read by the script neither as help nor as a choice
# of services. (The files are there: ./run.sh hands over only such.)
touch -- "$scratch/-h" "$scratch/--built-in-hosts" "$scratch/--data-dir"
check built "" "--local-collection-service|--|-h" -- -h
check built "" "--local-collection-service|--data-dir|d|--|--built-in-hosts" --data-dir d -- --built-in-hosts
check built "" "--built-in-hosts|--|--data-dir" --built-in-hosts -- --data-dir
# Another choice of services goes to the app as it is.
check built "" "--collection-service|http://127.0.0.1:9000|doc.csv" --collection-service http://127.0.0.1:9000 doc.csv
check built "" "--built-in-hosts" --built-in-hosts
rm -- "$scratch/-h" "$scratch/--built-in-hosts" "$scratch/--data-dir"
check built "" "-CVNAnalyticsDebugEnabled|--local-collection-service" -CVNAnalyticsDebugEnabled --local-collection-service
# -h and --help: the script's usage and the app's, before any set-up or
# build, whether the app is built or not.
for help in -h --help; do
  for kind in built fresh; do
    check "$kind" "" "" doc.csv "$help"
    [[ $last_output == *"usage: ./run.sh"*"usage: tabulo [--data-dir DIR]"*"-CVNAnalyticsDebugEnabled"* ]] ||
      fail "./run.sh $help (a $kind tree): no usage" "$last_output"
  done
done

# A failed build starts nothing and fails the script.
make_tree fresh
if (cd "$scratch" && FAIL_BUILD=1 PATH="$scratch/bin:$PATH" "$tree/run.sh") >"$scratch/output" 2>&1 ||
  grep -q '^app: ' "$scratch/output"; then
  fail "a failed build must stop ./run.sh before the app" "$(cat "$scratch/output")"
fi

# ./test.sh: its presets on --help, and listed for an unknown one, before any set-up.
output=$("$source_dir/test.sh" --help 2>&1) || fail "./test.sh --help: status $?" "$output"
for preset in ci default clang asan tsan; do
  [[ $output == *"  $preset "* ]] || fail "./test.sh --help does not list $preset" "$output"
done
status=0
output=$("$source_dir/test.sh" no-such-preset 2>&1) || status=$?
[[ $status -eq 2 && $output == *'no test preset "no-such-preset"'*"ci"*"tsan"* ]] ||
  fail "./test.sh no-such-preset: status $status" "$output"

# A word after the preset (an option meant for ctest, a second preset) is
# refused with status 2 before anything is set up, built or run; the same
# copy of ./test.sh with one preset goes through its three steps (stand-ins
# that write down their calls).
mkdir -p "$scratch/ts/scripts" "$scratch/ts-bin"
cp "$source_dir/test.sh" "$source_dir/CMakePresets.json" "$scratch/ts/"
for step in setup build; do
  printf '#!/bin/bash\necho "%s $*" >>"%s"\n' "$step" "$scratch/ts-calls" >"$scratch/ts/scripts/$step.sh"
done
printf '#!/bin/bash\necho "ctest $*" >>"%s"\n' "$scratch/ts-calls" >"$scratch/ts-bin/ctest"
chmod +x "$scratch/ts/scripts/"*.sh "$scratch/ts-bin/ctest"
for words in "ci --verbose" "ci asan" "asan -j3 --output-on-failure"; do
  rm -f "$scratch/ts-calls"
  status=0
  # shellcheck disable=SC2086 # the words as typed
  output=$(PATH="$scratch/ts-bin:$PATH" "$scratch/ts/test.sh" $words 2>&1) || status=$?
  [[ $status -eq 2 && $(wc -l <<<"$output") -eq 1 && $output == "test.sh: takes one preset and nothing after it"* &&
    ! -e $scratch/ts-calls ]] || fail "./test.sh $words: status $status" "$output" "$(cat "$scratch/ts-calls" 2>/dev/null)"
done
output=$(PATH="$scratch/ts-bin:$PATH" "$scratch/ts/test.sh" asan 2>&1) || fail "./test.sh asan (stand-ins): status $?"
[[ $(paste -sd '|' "$scratch/ts-calls") == "setup asan|build asan|ctest --preset asan -j $(nproc)" ]] ||
  fail "./test.sh asan (stand-ins): the steps" "$(cat "$scratch/ts-calls")"

# The browser test's TABULO_E2E_SCENARIOS (a regular expression over the
# scenarios' names) that is no expression or matches no scenario is refused
# with status 2 before anything starts, rather than pass having run nothing.
if command -v node >/dev/null; then
  for pattern in "no such scenario" "merged blok" "(unclosed"; do
    status=0
    output=$(TABULO_E2E_SCENARIOS=$pattern "$source_dir/tests/e2e/run_e2e.sh" "$scratch/no-app" "$scratch/e2e-out" \
      "$scratch/no-report" 2>&1) || status=$?
    [[ $status -eq 2 && $output == "run_e2e.sh: TABULO_E2E_SCENARIOS=\"$pattern\" "*"; the scenarios are:"* &&
      $output == *"  every part of a merged block answers"* && ! -e $scratch/e2e-out ]] ||
      fail "TABULO_E2E_SCENARIOS='$pattern': status $status" "$output"
  done
  node "$source_dir/tests/e2e/scenarios.mjs" "merged block|written from the right" ||
    fail "a pattern that matches two scenarios was refused"
else
  echo "skipped the TABULO_E2E_SCENARIOS refusals: node is not installed"
fi

# scripts/setup.sh installs clang for a preset's test suite (its thread-safety
# check), clang's runtime libraries only for the presets built with clang, and
# neither without a preset (./run.sh's set-up). The stand-ins report every
# package installed but clang's, and record what apt-get is asked for.
mkdir -p "$scratch/setup/scripts" "$scratch/setup-bin"
cp "$source_dir"/scripts/{setup.sh,packages.txt,packages-test.txt,packages-clang.txt} "$scratch/setup/scripts/"
cat >"$scratch/setup-bin/dpkg-query" <<'EOF'
#!/bin/bash
for package in "${@:3}"; do
  case $package in clang | libclang-rt-dev) ;; *) printf '%s\tinstall ok installed\n' "$package" ;; esac
done
EOF
printf '#!/bin/bash\necho "apt-get $*" >>"%s"\n' "$scratch/apt" >"$scratch/setup-bin/apt-get"
printf '#!/bin/bash\nexec "$@"\n' >"$scratch/setup-bin/sudo"
printf '#!/bin/bash\n' >"$scratch/setup-bin/npm"
chmod +x "$scratch/setup-bin"/*
for preset in "" ci asan clang fuzz; do
  rm -f "$scratch/apt"
  PATH="$scratch/setup-bin:$PATH" "$scratch/setup/scripts/setup.sh" $preset >/dev/null
  installed=$(grep 'install' "$scratch/apt" 2>/dev/null || true)
  case $preset in
    clang | fuzz) [[ $installed == *" clang libclang-rt-dev" ]] || fail "setup.sh $preset: '$installed'" ;;
    "") [[ -z $installed ]] || fail "setup.sh (no preset) installs '$installed'" ;;
    *) [[ $installed == *" clang" ]] || fail "setup.sh $preset: '$installed'" ;;
  esac
done
# On a machine with nothing installed (and no npm), ./run.sh's set-up asks
# for the app's packages alone: none of the tests' (their browser, Node.js,
# npm, GoogleTest, poppler-utils); a preset's asks for those too.
rm "$scratch/setup-bin/npm"
printf '#!/bin/bash\n' >"$scratch/setup-bin/dpkg-query"
mkdir -p "$scratch/bare-bin"
for tool in cat dirname id; do ln -s "$(command -v "$tool")" "$scratch/bare-bin/$tool"; done
for preset in "" ci; do
  rm -f "$scratch/apt"
  PATH="$scratch/setup-bin:$scratch/bare-bin" "$scratch/setup/scripts/setup.sh" $preset >/dev/null
  installed=" $(grep 'install' "$scratch/apt" 2>/dev/null || true) "
  [[ $installed == *" cmake "*" libcpp-httplib-dev "* ]] || fail "setup.sh $preset on a bare machine: '$installed'"
  for test_only in chromium nodejs npm libgtest-dev poppler-utils clang; do
    if [[ -z $preset && $installed == *" $test_only "* ]]; then
      fail "setup.sh (no preset) on a bare machine installs $test_only"
    elif [[ -n $preset && $installed != *" $test_only "* ]]; then
      fail "setup.sh $preset on a bare machine leaves out $test_only"
    fi
  done
done

# The built app through the script: --help answers at once, an unknown option
# stops it with the usage and status 2 within 2 s, and a start (--once, on a
# scratch data directory, without any locale) names the services the script
# chose: the local collection service by default, which then has its
# directory there; the given URL, or the built-in hosts, with no local service.
[[ -x $real_app ]] || {
  echo "FAILED: no built app at $real_app"
  exit 1
}
data=$scratch/data
# check_real EXPECTED_STATUS LOCAL_SERVICE(yes|no) PATTERN... -- RUN_ARGUMENTS...
# Each PATTERN is a fixed string the output (standard output and error) must
# hold. Run in $scratch/elsewhere, not in the tree.
check_real() {
  local expected_status=$1 local_service=$2
  shift 2
  local patterns=()
  while [[ $1 != -- ]]; do
    patterns+=("$1")
    shift
  done
  shift
  rm -rf "$data" "$calls"
  local output status=0
  output=$(cd "$scratch/elsewhere" && env -u LANG -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u TABULO_DATA_DIR \
    PATH="$scratch/bin:$PATH" "$tree/run.sh" "$@" 2>&1) || status=$?
  local problems=() pattern
  [[ $status -eq $expected_status ]] || problems+=("status $status, expected $expected_status")
  [[ ! -e $calls ]] || problems+=("set-up or build calls: $(paste -sd '|' "$calls")")
  for pattern in "${patterns[@]}"; do
    [[ $output == *"$pattern"* ]] || problems+=("no \"$pattern\" in the output")
  done
  if grep -q ' ERROR ' <<<"$output"; then problems+=("an ERROR line"); fi
  if [[ $local_service == yes && ! -d $data/collection-service ]]; then problems+=("no local service started"); fi
  if [[ $local_service == no && -e $data/collection-service ]]; then problems+=("a local service started"); fi
  if ((${#problems[@]})); then
    fail "./run.sh $* (the built app)" "${problems[@]}" "output: $output"
  fi
  last_output=$output
}
make_tree real
mkdir -p "$scratch/elsewhere"
usage="usage: tabulo [--data-dir DIR]"
check_real 0 no "usage: ./run.sh" "$usage" -- --help
check_real 0 no "usage: ./run.sh" "$usage" -- -h
# Refused at once: nothing is set up or built first (check_real fails on any
# call of the set-up and build stand-ins). How long it takes is not asserted
# here: a sanitizer build's app takes seconds to start on a loaded machine.
check_real 2 no 'tabulo: unknown option "--no-such-option"' "$usage" -- --data-dir "$data" --no-such-option
check_real 0 yes "Analytics services: http://127.0.0.1:" "(the local collection service, stopped with the app)" \
  "Analytics batches: one line per batch received in $data/collection-service/batches.log" "Open Tabulo at" -- \
  --once --data-dir "$data"
check_real 0 no $'Analytics services: http://127.0.0.1:9\n' -- --once --data-dir "$data" --collection-service http://127.0.0.1:9
check_real 0 no $'Analytics services: built-in\n' -- --once --data-dir "$data" --built-in-hosts
# The start-up lines: each once, the documents where they are kept.
[[ $(grep -c "$data" <<<"$last_output") -eq 3 ]] || fail "the data directory named other than on its three lines" "$last_output"
[[ $last_output == *"Documents: kept in the preferences file; exports and photos in $data/Documents/Outputs"* ]] ||
  fail "the Documents line" "$last_output"

# Relative paths are the caller's: a data directory and a file named from
# another directory, and TABULO_DATA_DIR.
cd "$scratch/elsewhere"
printf 'a,b\n1,2\n' >good.csv
printf 'c,d\n3,4\n' >other.csv
rm -rf dd td
run_app() { env -u LANG -u LANGUAGE -u LC_ALL -u LC_MESSAGES PATH="$scratch/bin:$PATH" "$tree/run.sh" "$@" 2>&1; }
output=$(run_app --once --built-in-hosts --data-dir dd good.csv) || fail "relative paths: status $?" "$output"
[[ -d dd/Library/Preferences && ! -e $tree/dd ]] || fail "--data-dir dd not made in the caller's directory" "$output"
[[ $output == *"GOT URL! file://$scratch/elsewhere/good.csv"* ]] || fail "the caller's good.csv not opened" "$output"
[[ $output == *"Imported good.csv into the document list."* ]] || fail "no word of good.csv's import" "$output"
output=$(run_app --once --built-in-hosts --data-dir dd) || fail "status $?" "$output"
[[ $output == *"Documents in the list: 1"* ]] || fail "good.csv not imported" "$output"
# After "--" a name that starts with "-" is the file, for the script and the app alike.
cp good.csv ./-h.csv
output=$(run_app --once --built-in-hosts --data-dir dash -- -h.csv) || fail "-- -h.csv: status $?" "$output"
[[ $output == *"Imported -h.csv into the document list."* && $output != *"usage:"* ]] ||
  fail "-- -h.csv: not imported" "$output"
# A missing file named at start: the app says so in one line and still
# starts (./run.sh refuses such a file before it, above).
output=$(env -u LANG -u LANGUAGE -u LC_ALL -u LC_MESSAGES "$real_app" --once --built-in-hosts --data-dir dd \
  missing.csv 2>&1) || fail "missing.csv at start: status $?" "$output"
[[ $(grep -c "missing.csv" <<<"$output") -eq 2 && $output == *"GOT URL!"*"missing.csv"* &&
  $output == *"tabulo: did not import missing.csv: cannot open the file: No such file or directory"* ]] ||
  fail "a missing file at start" "$output"
# A second FILE and unknown single-dash options: the usage and status 2, the
# app not started; the launch arguments the library reads are taken.
for refused in "good.csv other.csv" "-CVNAnalyticsDebugEnable" "-bogus good.csv"; do
  status=0
  # shellcheck disable=SC2086 # the words are the arguments
  output=$(run_app --once --built-in-hosts --data-dir dd $refused) || status=$?
  [[ $status -eq 2 && $output == *"usage: tabulo"* && $output != *"Open Tabulo"* ]] ||
    fail "./run.sh $refused: status $status" "$output"
done
output=$(run_app --once --built-in-hosts --data-dir dd -noCVNAnalyticsDebugEnabled -CVNAnalyticsVerboseLoggingDisabled \
  -DebugDeferredDeepLink) || fail "known launch arguments: status $?" "$output"
# Verbose logging, once on, stays on at the next start without its argument,
# until its off argument; the start's hints agree with it: while it is on
# debug lines print and the debug hint names what turns them off, never that
# debug logging is to be enabled.
for arguments in -CVNAnalyticsVerboseLoggingEnabled "" -CVNAnalyticsVerboseLoggingDisabled; do
  # shellcheck disable=SC2086 # none or one argument
  output=$(run_app --once --built-in-hosts --data-dir verbose $arguments) || fail "$arguments: status $?" "$output"
  if [[ $arguments == *Disabled ]]; then
    [[ $output == *"To enable debug logging set the following application argument: -CVNAnalyticsDebugEnabled"* &&
      $output != *"Debug logging enabled"* && $output != *"verbose logging set the following"* ]] ||
      fail "the hints after $arguments" "$output"
  else
    [[ $output == *"To disable debug logging set the following application argument: -CVNAnalyticsVerboseLoggingDisabled"* &&
      $output == *"Debug logging enabled"* && $output != *"To enable debug logging"* &&
      $output == *"To disable verbose logging set the following application argument: -CVNAnalyticsVerboseLoggingDisabled"* ]] ||
      fail "the hints with verbose logging on (${arguments:-kept from the last start})" "$output"
  fi
done
output=$(TABULO_DATA_DIR=td run_app --once --built-in-hosts) || fail "TABULO_DATA_DIR=td: status $?" "$output"
[[ -d td/Library/Preferences && ! -e $tree/td ]] || fail "TABULO_DATA_DIR=td not made in the caller's directory" "$output"

# A preferences file the app cannot read is kept as designed: said once (the
# platform's warning, the Preferences line saying what to do), its path once a
# line, no ERROR, status 0, the file untouched.
mkdir -p bad/Library/Preferences
printf 'not a property list' >bad/Library/Preferences/com.halcyra.tabulo.plist
status=0
output=$(run_app --once --built-in-hosts --data-dir bad) || status=$?
kept=$scratch/elsewhere/bad/Library/Preferences/com.halcyra.tabulo.plist
[[ $status -eq 0 && $output != *" ERROR "* && $(grep -c "$kept" <<<"$output") -eq 2 &&
  $(grep -c "$kept.*$kept" <<<"$output") -eq 0 && $output == *"Preferences: $kept (unreadable"*'"Start Over"'* &&
  $(cat "$kept") == "not a property list" ]] || fail "a kept preferences file: status $status" "$output"

# A second ./run.sh FILE while the app runs on that data directory hands the
# file over; without a file, or when the file cannot be handed over, it says
# why in one line, at once.
# Started as one command, so that $! is the app's process (the script execs it).
env -u LANG -u LANGUAGE -u LC_ALL -u LC_MESSAGES PATH="$scratch/bin:$PATH" "$tree/run.sh" --built-in-hosts \
  --data-dir dd >"$scratch/running.out" 2>&1 &
running+=($!)
for _ in $(seq 100); do
  grep -q "Open Tabulo at" "$scratch/running.out" && break
  sleep 0.1
done
output=$(run_app --data-dir dd other.csv) || fail "hand-over: status $?" "$output"
[[ $output == "Handed other.csv to the Tabulo already running on $scratch/elsewhere/dd: added to its document list." ]] ||
  fail "hand-over: the message" "$output"
# A file the running app refuses (a picture named .csv): its reason, status 1.
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR' >scan.csv
status=0
output=$(run_app --data-dir dd scan.csv) || status=$?
[[ $status -eq 1 && $(wc -l <<<"$output") -eq 1 &&
  $output == "tabulo: the Tabulo already running on $scratch/elsewhere/dd refused scan.csv: the file is not text"* ]] ||
  fail "a refused hand-over: status $status" "$output"
for _ in $(seq 50); do
  grep -q "GOT URL! .*other.csv" "$scratch/running.out" && break
  sleep 0.1
done
grep -q "GOT URL! file://$scratch/elsewhere/dd/tmp/Inbox/handover-.*/other.csv" "$scratch/running.out" ||
  fail "the running app did not open the handed-over file" "$(cat "$scratch/running.out")"
status=0
output=$(run_app --data-dir dd) || status=$?
[[ $status -eq 1 && $(wc -l <<<"$output") -eq 1 && $output == *"is in use by another Tabulo process; stop it first"* ]] ||
  fail "in use, no file: status $status" "$output"
status=0
output=$("$real_app" --data-dir dd missing.csv 2>&1) || status=$?
[[ $status -eq 1 && $(wc -l <<<"$output") -eq 1 && $output == *"missing.csv"*"no such file; import it with"* ]] ||
  fail "hand-over of a missing file: status $status" "$output"
# ./run.sh with a FILE the running app could not take (misspelt, a folder)
# leaves its early refusal to that app's own line: why it cannot hand the
# file over and how to import it there instead, status 1, nothing built;
# the data directory named by --data-dir, --data-dir= or TABULO_DATA_DIR.
mkdir -p afolder
hand_over_line() {
  echo "tabulo: cannot hand $1 to the Tabulo using $scratch/elsewhere/dd: $2; import it with \"Import .CSV\" in" \
    "that app's page, or open it in a Tabulo of its own with --data-dir OTHER_DIR"
}
for case in "budjet.csv|no such file|--data-dir dd" "afolder|not a file|--data-dir=dd" "budjet.csv|no such file|"; do
  IFS='|' read -r file reason options <<<"$case"
  rm -f "$calls"
  status=0
  data_variable="dd"
  [[ -z $options ]] || data_variable="not-running"
  # shellcheck disable=SC2086 # the options as typed
  output=$(TABULO_DATA_DIR=$data_variable run_app $options "$file") || status=$?
  [[ $status -eq 1 && $output == "$(hand_over_line "$file" "$reason")" && ! -e $calls ]] ||
    fail "./run.sh ${options:-(TABULO_DATA_DIR=dd)} $file with the app running: status $status" "$output" \
      "expected: $(hand_over_line "$file" "$reason")" "calls: $(cat "$calls" 2>/dev/null)"
done
# An app that does not take the file (stopped here) has it withdrawn.
kill -STOP "${running[0]}"
status=0
started=$(date +%s%N)
output=$(run_app --data-dir dd other.csv) || status=$?
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
kill -CONT "${running[0]}"
# The wait is bounded at 10 s; the margin is for starting the app on a loaded
# machine in a sanitizer build (an address-sanitizer app at load 18-20 took
# 18.4 s in all).
((elapsed_ms >= 10000 && elapsed_ms < 40000)) || fail "a hand-over not taken waited $elapsed_ms ms, not 10 s"
[[ $status -eq 1 && $(wc -l <<<"$output") -eq 1 && $output == *"did not take other.csv within 10 s; import it with"* ]] ||
  fail "a hand-over not taken: status $status" "$output"
[[ -z $(ls -A dd/tmp/Handover) ]] || fail "a withdrawn hand-over left $(ls -A dd/tmp/Handover)"
kill -TERM "${running[0]}"
wait "${running[0]}" || fail "the running app's exit status $?" "$(cat "$scratch/running.out")"
running=()
output=$(run_app --once --built-in-hosts --data-dir dd) || fail "status $?" "$output"
[[ $output == *"Documents in the list: 2"* ]] || fail "other.csv not imported by the running app" "$output"

# A collection service started by hand with no options gives the app a start
# without an ERROR line, the experiments fetch (about 10 s after the start)
# included: it answers "no experiments".
service_program=$(dirname "$real_app")/collection_service
"$service_program" >"$scratch/service.out" 2>&1 &
running+=($!)
for _ in $(seq 50); do
  [[ -s $scratch/service.out ]] && break
  sleep 0.1
done
port=$(head -1 "$scratch/service.out")
env -u LANG -u LANGUAGE -u LC_ALL -u LC_MESSAGES "$real_app" --data-dir hand --collection-service \
  "http://127.0.0.1:$port" -CVNAnalyticsDebugEnabled >"$scratch/hand.out" 2>&1 &
running+=($!)
fetched=0
for _ in $(seq 300); do
  if grep -q "GWLExperimentAlarm fired" "$scratch/hand.out" &&
    grep -A3 "GWLExperimentAlarm fired" "$scratch/hand.out" | grep -q "GWLExperimentAlarm scheduled"; then
    fetched=1
    break
  fi
  sleep 0.1
done
kill -TERM "${running[1]}"
wait "${running[1]}" || fail "the app on a hand-started service: exit status $?" "$(cat "$scratch/hand.out")"
((fetched)) || fail "no experiments fetch within 30 s" "$(cat "$scratch/hand.out")"
if grep -q ' ERROR ' "$scratch/hand.out"; then
  fail "an ERROR line with a hand-started service" "$(grep ' ERROR ' "$scratch/hand.out")"
fi
kill -TERM "${running[0]}"
wait "${running[0]}" || true
running=()

finish
