#!/usr/bin/env bash
# Benchmarks what the hand-off costs each sub-process start and prints the
# tables of the README's Performance section. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if ! command -v hyperfine >/dev/null || ! command -v valgrind >/dev/null || [[ ! -e /usr/include/benchmark/benchmark.h ]]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends hyperfine libbenchmark-dev valgrind
fi

cmake --preset win32 >/dev/null
cmake --build --preset win32 >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
python3 bench/run_benchmarks.py --build build/bench --win32 build/win32 "$@"
