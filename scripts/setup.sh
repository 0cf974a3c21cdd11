#!/bin/bash
# Installs the Debian packages listed in scripts/packages.txt (what the build
# and the app need: ./run.sh's set-up) that are not installed yet; those of
# scripts/packages-test.txt too when a preset is named
# (./test.sh names the one it tests: its suite needs them), and those of
# scripts/packages-clang.txt when that preset is one built with clang (clang,
# fuzz):
#   scripts/setup.sh [PRESET]
# apt-get runs only when something is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here/packages.txt")
[[ -z ${1:-} ]] || lists+=("$here/packages-test.txt")
case ${1:-} in
  clang | fuzz) lists+=("$here/packages-clang.txt") ;;
esac
wanted=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  wanted+=("$pkg")
done < <(cat "${lists[@]}")
# One query for all of them (one each took seconds on a busy machine).
declare -A installed
while IFS=$'\t' read -r pkg status; do
  if [[ "$status" == "install ok installed" ]]; then installed[$pkg]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for pkg in "${wanted[@]}"; do
  [[ -n "${installed[$pkg]:-}" ]] || missing+=("$pkg")
done
# The browser test installs playwright-core with npm. Some machines bring npm
# with their own Node.js package; only where no npm is on PATH is Debian's
# added, for the tests alone.
if [[ -n ${1:-} ]] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
