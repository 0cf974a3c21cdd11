#!/bin/bash
# Runs the browser end-to-end test: the app's page in headless Chromium,
# driven by playwright-core, with axe-core's rules run in the page (both
# installed here from the committed lock file when either is missing). Exits
# 77 (skipped) when Chromium or node is not installed, 2 when
# TABULO_E2E_SCENARIOS selects no scenario.
#   run_e2e.sh <tabulo binary> <output directory> <traffic report binary>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# TABULO_E2E_SCENARIOS picks scenarios by a regular expression over their
# names: one that is no expression, or matches none, would run nothing and
# pass, so it is refused (status 2) before anything starts.
if [[ -n ${TABULO_E2E_SCENARIOS:-} ]] && command -v node >/dev/null; then
  node "$here/scenarios.mjs" "$TABULO_E2E_SCENARIOS" || exit 2
fi
if [[ ! -x /usr/bin/chromium ]]; then
  echo "SKIPPED: /usr/bin/chromium is not installed (Debian package chromium)"
  exit 77
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIPPED: node and npm are not installed (Debian packages nodejs, npm)"
  exit 77
fi
if [[ ! -f "$here/node_modules/playwright-core/package.json" || ! -f "$here/node_modules/axe-core/axe.min.js" ]]; then
  (cd "$here" && npm ci --no-audit --no-fund --ignore-scripts)
fi
# The sanitizer reports of the app, the service and their helpers land in a
# directory of the run's (as tests/platform/ChildReports.h arranges for the
# test programs); any file there fails the test.
reports="$(mktemp -d "${TMPDIR:-/tmp}/tabulo-e2e-child-reports.XXXXXX")"
export TABULO_CHILD_REPORTS="$reports"
for name in ASAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS; do
  export "$name=${!name:+${!name}:}log_path=$reports/sanitizer:print_suppressions=0"
done
status=0
node "$here/browser_test.mjs" "$1" "$2" "$3" || status=$?
for report in "$reports"/*; do
  [[ -e "$report" ]] || continue
  echo "FAILED: a child process left $(basename "$report"):"
  cat "$report"
  status=1
done
rm -rf "$reports"
exit "$status"
