#!/bin/bash
# A test run that includes docs.test_commands keeps its own log: a throwaway
# project whose README prints a ctest command, with three tests (a first, the
# documented commands' check over this project, a last), run by ctest one at
# a time; afterwards build/ci/Testing/Temporary/LastTest.log, where ctest
# points after a failure, holds the run: all three tests and its end.
#   run_log_test.sh SOURCE_DIR PYTHON
set -euo pipefail
source_dir=${1:?source directory}
python=${2:?python interpreter}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=tests/script_test_support.sh
source "$(dirname "$0")/script_test_support.sh"

project=$scratch/project
mkdir -p "$project"
cp "$source_dir/CMakePresets.json" "$project/"
printf '# A project\n\nIts first test alone:\n\n    ctest --preset ci -R "^first$"\n' >"$project/README.md"
cat >"$project/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.25)
project(run_log NONE)
enable_testing()
add_test(NAME first COMMAND true)
add_test(NAME docs.test_commands COMMAND "$python" "$source_dir/tests/check_doc_test_commands.py"
         --source "$project" --build "\${PROJECT_BINARY_DIR}")
add_test(NAME last COMMAND true)
END
output=$(cd "$project" && cmake --preset ci 2>&1) || {
  fail "the project does not configure" "$output"
  finish
}
status=0
output=$(cd "$project" && ctest --preset ci -j 1 2>&1) || status=$?
[[ $status -eq 0 && $output == *"100% tests passed, 0 tests failed out of 3"* ]] ||
  fail "the run: status $status" "$output"
log=$project/build/ci/Testing/Temporary/LastTest.log
for test in first docs.test_commands last; do
  grep -qE "^[0-9]+/3 Test: ${test//./\\.}$" "$log" 2>/dev/null || fail "LastTest.log does not hold $test" \
    "$(cat "$log" 2>/dev/null || echo "(no log)")"
done
grep -q '^End testing: ' "$log" 2>/dev/null || fail "LastTest.log has no end" "$(cat "$log" 2>/dev/null)"
finish
