#!/usr/bin/env bash
# Prints the folder that holds CEF 3.3359.1774's SDK trees
# (cef_binary_3.3359.1774_{linux64,windows32,windows64}), or fails. Looks at
# $SUBPROCESS_CEF_SDK_ROOT, then shared/cef beside the project, then beside
# the repository this clone was made from when that is a local folder.
set -euo pipefail
cd "$(dirname "$0")/.."

candidates=()
if [[ -n "${SUBPROCESS_CEF_SDK_ROOT:-}" ]]; then
  candidates+=("$SUBPROCESS_CEF_SDK_ROOT")
fi
candidates+=("$PWD/../shared/cef")
origin="$(git remote get-url origin 2>/dev/null || true)"
if [[ -n "$origin" && -d "$origin" ]]; then
  candidates+=("$origin/../shared/cef")
fi

for candidate in "${candidates[@]}"; do
  complete=yes
  for tree in linux64 windows32 windows64; do
    [[ -f "$candidate/cef_binary_3.3359.1774_$tree/cmake/FindCEF.cmake" ]] \
      || complete=no
  done
  if [[ $complete == yes ]]; then
    (cd "$candidate" && pwd)
    exit 0
  fi
done
exit 1
