#!/bin/bash
# ./run.sh's progress lines on a real build: a throwaway project in a scratch
# tree, laid out as the app's targets are (a library of a source on its own
# and a unity batch of two, the app's main, the collection service, and a
# test program that only ./test.sh builds), built with the real cmake, make
# and compiler through the real ./run.sh; then a header, then two sources
# edited, and built again. Each build counts the units make compiles, weighs
# each, and shows "[P%, unit N of M, K min]" for every one, the stale units
# after an edit among them. Then ./test.sh's build (scripts/build.sh), which
# builds everything with the same lines.
#   run_progress_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?source directory}
scratch=$(mktemp -d)
trap '[[ -n ${KEEP:-} ]] || rm -rf "$scratch"' EXIT
# shellcheck source=tests/script_test_support.sh
source "$(dirname "$0")/script_test_support.sh"

tree=$scratch/tree
mkdir -p "$tree/app" "$scratch/bin"
copy_run_sh "$source_dir" "$tree"
cp "$source_dir/CMakePresets.json" "$tree/"
cp "$source_dir/scripts/build.sh" "$tree/scripts/"
printf '#!/bin/bash\n' >"$tree/scripts/setup.sh"
# One compiler at a time, so that the units start in make's order and each
# line's share is known; the launcher holds the batch 2 s, with no line.
printf '#!/bin/bash\necho 1\n' >"$scratch/bin/nproc"
cat >"$tree/launcher.sh" <<'EOF'
#!/bin/bash
[[ $* == *unity_0_cxx* && -n ${HOLD_BATCH:-} ]] && sleep 2
exec "$@"
EOF
chmod +x "$scratch/bin/nproc" "$tree/launcher.sh" "$tree/scripts/setup.sh"
cat >"$tree/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(progress C CXX)
set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/launcher.sh)
add_subdirectory(app)
add_subdirectory(tools)
add_subdirectory(tests)
EOF
mkdir -p "$tree/tests"
cat >"$tree/tests/CMakeLists.txt" <<'EOF'
add_executable(app_tests tests.cc)
target_link_libraries(app_tests PRIVATE tabulo_app)
EOF
cat >"$tree/app/CMakeLists.txt" <<'EOF'
add_library(tabulo_app STATIC A.cc B.cc C.cc)
set_target_properties(tabulo_app PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 2)
set_source_files_properties(A.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
EOF
cat >"$tree/tools/CMakeLists.txt" <<'EOF'
add_executable(tabulo main.cc)
target_link_libraries(tabulo PRIVATE tabulo_app)
add_executable(collection_service service.cc)
target_link_libraries(collection_service PRIVATE tabulo_app)
# As in the app's tree: the app is built after the service it starts.
add_dependencies(tabulo collection_service)
EOF
# write_source FILE BYTES TEXT: TEXT padded with a comment to BYTES bytes.
write_source() {
  local file=$1 bytes=$2 text=$3
  printf '%s\n//' "$text" >"$file"
  head -c $((bytes - ${#text} - 4)) /dev/zero | tr '\0' x >>"$file"
  echo >>"$file"
}
# Weights (16,000 a unit and its sources' bytes), in the order they build:
# the batch of B.cc and C.cc 32,000, A.cc 64,000, service.cc 24,000, main.cc
# 24,000; 144,000 in all. The test program's tests.cc includes GoogleTest:
# 21,000 and 2.5 times its bytes, 41,000.
write_source "$tree/app/A.cc" 48000 'int a() { return 1; }'
printf 'inline int bValue() { return 2; }\n' >"$tree/app/B.h"
write_source "$tree/app/B.cc" 8000 '#include "B.h"
int b() { return bValue(); }'
write_source "$tree/app/C.cc" 8000 'int c() { return 3; }'
write_source "$tree/tools/main.cc" 8000 '#include <cstdio>
int a();
int main(int argc, char** argv) { for (int i = 1; i < argc; ++i) std::printf("app: %s\n", argv[i]); return a() - 1; }'
write_source "$tree/tools/service.cc" 8000 'int main() { return 0; }'
write_source "$tree/tests/tests.cc" 8000 '#include <gtest/gtest.h>
int main() { return 0; }'

# run.sh's output; the app must start.
build() {
  local output
  output=$(cd "$scratch" && PATH="$scratch/bin:$PATH" TABULO_BUILD_QUIET_SECONDS=1 "$@" "$tree/run.sh" --built-in-hosts 2>&1) ||
    fail "./run.sh: status $?" "$output"
  grep -q '^app: --built-in-hosts$' <<<"$output" || fail "the app did not start" "$output"
  last_output=$output
}
expect_lines() {
  local what=$1 line
  shift
  for line in "$@"; do
    grep -qxF -- "$line" <<<"$last_output" || fail "$what: no line \"$line\"" "$last_output"
  done
}

# The first build: every unit, each weighed; the batch held, with a line
# that names it while it compiles.
build env HOLD_BATCH=1
expect_lines "the first build" \
  "Building the app in build/ci (tabulo, collection_service): 4 units to compile" \
  "[0%, unit 1 of 4, 0 min] tabulo_app (batch 1 of its sources)" \
  "[0%, 0 min] still compiling: tabulo_app (batch 1 of its sources)" \
  "[22%, unit 2 of 4, 0 min] tabulo_app (A.cc)" \
  "[66%, unit 3 of 4, 0 min] collection_service (service.cc)" \
  "[83%, unit 4 of 4, 0 min] tabulo (main.cc)"
# Nothing changed: no build.
build
[[ $last_output != *"Building the app"* ]] || fail "a build with nothing changed" "$last_output"
# A header edited: the batch whose source includes it, counted and weighed.
sleep 0.01
touch "$tree/app/B.h"
build
expect_lines "after a header's edit" \
  "Building the app in build/ci (tabulo, collection_service): 1 unit to compile" \
  "[0%, unit 1 of 1, 0 min] tabulo_app (batch 1 of its sources)"
# Two sources edited: both, each by its weight (64,000 of 88,000 done once
# A.cc is).
sleep 0.01
touch "$tree/app/A.cc" "$tree/tools/main.cc"
build
expect_lines "after two sources' edit" \
  "Building the app in build/ci (tabulo, collection_service): 2 units to compile" \
  "[0%, unit 1 of 2, 0 min] tabulo_app (A.cc)" \
  "[72%, unit 2 of 2, 0 min] tabulo (main.cc)"
# No line without its share and its total.
if grep -E '^\[unit ' <<<"$last_output"; then fail "a unit not counted" "$last_output"; fi

# ./test.sh's build: everything, so the test program that ./run.sh left out,
# with the same lines and none of make's own percentages; then, from
# nothing, every unit of the tree.
test_build() {
  last_output=$(cd "$scratch" && PATH="$scratch/bin:$PATH" "$tree/scripts/build.sh" ci 2>&1) ||
    fail "scripts/build.sh ci: status $?" "$last_output"
  if grep -E '^\[ *[0-9]+%\]' <<<"$last_output"; then fail "make's own percentage shown" "$last_output"; fi
}
test_build
expect_lines "./test.sh's build after ./run.sh's" \
  "Building everything in build/ci: 1 unit to compile" \
  "[0%, unit 1 of 1, 0 min] app_tests (tests.cc)"
rm -rf "$tree/build"
test_build
expect_lines "./test.sh's first build" "Building everything in build/ci: 5 units to compile" \
  "[0%, unit 1 of 5, 0 min] tabulo_app (batch 1 of its sources)"
for unit in "tabulo_app (A.cc)" "collection_service (service.cc)" "tabulo (main.cc)" "app_tests (tests.cc)"; do
  grep -qE "^\[[0-9]+%, unit [2-5] of 5, 0 min\] ${unit//[()]/.}\$" <<<"$last_output" ||
    fail "./test.sh's first build: no line for $unit" "$last_output"
done
# The weights it went by: a test program's unit weighs more than the app's.
weights=$(sed -E 's#^.*CMakeFiles/##' "$tree/build/ci/.build-units" | sort | paste -sd '|')
[[ $weights == "app_tests.dir/tests.cc.o 41000|collection_service.dir/service.cc.o 24000|tabulo.dir/main.cc.o 24000|tabulo_app.dir/A.cc.o 64000|tabulo_app.dir/Unity/unity_0_cxx.cxx.o 32000" ]] ||
  fail "./test.sh's first build: the weights" "$weights"

finish
