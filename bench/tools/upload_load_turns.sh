#!/bin/bash
# Runs collection_upload_load against several builds of the collection
# service in turns, for each coding (plain and gzip), each number of senders
# and 0 and 16 bombers, and prints each run's figures under the build's name.
#
#   bench/tools/upload_load_turns.sh DRIVER SECONDS NAME=SERVICE [NAME=SERVICE ...]
# e.g. bench/tools/upload_load_turns.sh build/ci/bench/tools/collection_upload_load 12 \
#        before=../before/build/ci/tools/collection_service now=build/ci/tools/collection_service
# SENDERS, BOMBERS, CODINGS and SIZES (space-separated lists; SIZES a comma-separated one) narrow the runs.
set -u
driver=$1
seconds=$2
shift 2
for coding in ${CODINGS:-plain gzip}; do
  for bombers in ${BOMBERS:-0 16}; do
    for senders in ${SENDERS:-1 8 32 64}; do
      for named in "$@"; do
        echo "== ${named%%=*}: $coding, $senders senders, $bombers bombers"
        "$driver" --service "${named#*=}" --senders "$senders" --bombers "$bombers" --seconds "$seconds" \
          --coding "$coding" --sizes "${SIZES:-1,5,10,15.9}" --address-space-mib 2048 --after-seconds 10 \
          2>/dev/null | tail -n +2
      done
    done
  done
done
