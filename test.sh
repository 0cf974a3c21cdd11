#!/bin/bash
# Sets up (missing Debian packages), builds and runs every test.
#   ./test.sh            what CI runs (.ci/run): the ci preset, which is the
#                        default preset without debug information (build/ci)
#   ./test.sh default    the same suite in the day-to-day build (build/default)
#   ./test.sh asan|tsan  the same suite under the sanitizers
set -euo pipefail
cd "$(dirname "$0")"
preset=${1:-ci}
scripts/setup.sh
scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)"
