#!/bin/bash
# Sets up (missing Debian packages), builds and runs every test.
#   ./test.sh            what CI runs (.ci/run): the ci preset, which is the
#                        default preset without debug information (build/ci)
#   ./test.sh PRESET     the same suite in another preset's build (build/PRESET)
#   ./test.sh --help     the presets
set -euo pipefail
cd "$(dirname "$0")"

# The test presets of CMakePresets.json, in their order there.
presets=$(sed -n '/"testPresets"/,/^  ]/p' CMakePresets.json | grep -o '"name": *"[^"]*"' | sed 's/.*"\([^"]*\)"$/\1/')

# A configure preset's displayName.
describe() {
  awk -v name="\"name\": \"$1\"" 'index($0, name) { found = 1; next }
    found && /"displayName"/ { sub(/.*"displayName": *"/, ""); sub(/",? *$/, ""); print; exit }' CMakePresets.json
}

usage() {
  echo "usage: ./test.sh [PRESET]"
  echo "       ./test.sh -h | --help"
  echo
  echo "Installs the missing Debian packages (clang too, for the thread-safety check; its runtimes for the"
  echo "clang preset), builds everything in build/PRESET and runs every test there with ctest. Presets"
  echo "(default: ci):"
  local name
  for name in $presets; do printf '  %-8s %s\n' "$name" "$(describe "$name")"; done
}

preset=${1:-ci}
case $preset in
  -h | --help)
    usage
    exit 0
    ;;
esac
# One preset and nothing else: a word more (an option for ctest, a second
# preset) would be left unread while the whole run went ahead.
if (($# > 1)); then
  shift
  echo "test.sh: takes one preset and nothing after it, not \"$*\"; see ./test.sh --help" >&2
  exit 2
fi
if ! grep -qx -- "$preset" <<<"$presets"; then
  echo "test.sh: no test preset \"$preset\"; the presets are: $(echo $presets)" >&2
  exit 2
fi
scripts/setup.sh "$preset"
scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)"
