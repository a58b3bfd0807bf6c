#!/usr/bin/env bash
# Benchmarks what the hand-off costs each sub-process start and prints the
# tables of bench/README.md. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if ! command -v hyperfine >/dev/null || ! command -v valgrind >/dev/null || [[ ! -e /usr/include/benchmark/benchmark.h ]]; then
  # As scripts/setup.sh installs: directly for root, else through sudo.
  as_root=()
  ((EUID == 0)) || as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends hyperfine libbenchmark-dev valgrind
fi

cmake --preset win32 >/dev/null
cmake --build --preset win32 >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
# The shipped executable (win32-sdk) with the baseline built beside it
# with the same settings, when CEF's windows32 distribution is found.
shipped=()
if python3 scripts/get_cef.py --platform win32 >/dev/null; then
  cmake --preset bench-win32-sdk >/dev/null
  cmake --build --preset bench-win32-sdk >/dev/null
  shipped=(--shipped build/bench-win32-sdk/subprocess/subprocess.exe)
else
  echo "No CEF distribution for windows32 (see above): the shipped" \
    "executable's figures are left out." >&2
fi
python3 bench/run_benchmarks.py --build build/bench --win32 build/win32 \
  "${shipped[@]}" "$@"

# Under 32-bit Wine: what the hand-off costs a start of the shipped
# executable, against the baseline on the real libcef.dll, and how often a
# host write that lands during an answer is lost when Wine's profile
# functions store the answer (the minimal route's i686 build).
if python3 scripts/runs_32bit_code.py 2>/dev/null; then
  if ((${#shipped[@]})); then
    echo
    python3 bench/wine_start_benchmark.py --build build/bench-win32-sdk
  fi
  echo
  python3 bench/host_race_wine.py --build build/win32 --winearch win32
else
  echo "This kernel runs no 32-bit programs: the tables under 32-bit Wine" \
    "are left out." >&2
fi
