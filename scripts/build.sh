#!/bin/bash
# Configures and builds one preset (default: "default") in build/PRESET,
# everything in it, with a line for each compile unit as ./run.sh shows its
# own build (scripts/build_progress.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
cmake --preset "$preset" >/dev/null
# shellcheck source=scripts/build_progress.sh
source scripts/build_progress.sh
build_with_progress "$PWD/build/$preset" "everything in build/$preset"
