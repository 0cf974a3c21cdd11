#!/bin/bash
# Sets up (missing Debian packages), builds and runs Tabulo.
#
# Builds only what the app needs (the targets tabulo and collection_service)
# in the tests' build tree (the ci preset, build/ci), so that after ./test.sh
# nothing is built again. The arguments go to the app (./run.sh --help lists
# them; it answers at once when the app is built). Unless one of
# --collection-service URL, --local-collection-service or --built-in-hosts is
# given, the app is started with --local-collection-service: it starts the
# local collection service, sends its analytics there and names the file that
# lists each batch received.
set -euo pipefail
cd "$(dirname "$0")"
build=build/ci
app=$build/tools/tabulo

arguments=("$@")
help=0
services_chosen=0
for ((i = 0; i < ${#arguments[@]}; i++)); do
  case ${arguments[i]} in
    --help) help=1 ;;
    --data-dir) i=$((i + 1)) ;;  # its value is no option
    --collection-service)
      services_chosen=1
      i=$((i + 1))
      ;;
    --local-collection-service | --built-in-hosts) services_chosen=1 ;;
  esac
done

if ((help)) && [[ -x $app ]]; then
  exec "$app" "$@"
fi

scripts/setup.sh
[[ -f $build/CMakeCache.txt ]] || cmake --preset ci >/dev/null
echo "Building the app in $build (tabulo, collection_service): minutes the first time (README.md, \"Run it\")"
cmake --build "$build" -j "$(nproc)" --target tabulo collection_service >/dev/null

if ((!help && !services_chosen)); then
  set -- --local-collection-service "$@"
fi
exec "$app" "$@"
