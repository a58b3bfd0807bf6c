#!/usr/bin/env bash
# Installs what is needed, builds the Linux, win32 and win64 presets and runs
# every test through CTest. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

for preset in win32 win64; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
done

cmake --preset linux \
  -DSUBPROCESS_WIN32_BUILD_DIR="$PWD/build/win32" \
  -DSUBPROCESS_WIN64_BUILD_DIR="$PWD/build/win64"
cmake --build --preset linux
ctest --preset linux
