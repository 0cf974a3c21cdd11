#!/bin/bash
# What the script tests (run_script_test.sh, run_progress_test.sh) share,
# sourced by them: failures said and counted, the end of a test, and a
# scratch tree's copy of ./run.sh with the files it reads before any build.

failures=0
# fail WHAT [DETAIL...]: one failure, said with its details.
fail() {
  echo "FAILED: $1"
  shift
  local line
  for line in "$@"; do echo "  $line"; done
  failures=$((failures + 1))
}

# The test's end: its failures counted, or "all passed".
finish() {
  if ((failures)); then
    echo "$failures failed"
    exit 1
  fi
  echo "all passed"
}

# copy_run_sh SOURCE_DIR TREE: ./run.sh into TREE, with the app's option
# table, the check it reads them with and its build's progress lines.
copy_run_sh() {
  mkdir -p "$2/scripts" "$2/tools/tabulo"
  cp "$1/run.sh" "$2/"
  cp "$1/scripts/app_options.sh" "$1/scripts/build_progress.sh" "$2/scripts/"
  cp "$1/tools/tabulo/options.txt" "$2/tools/tabulo/"
}
