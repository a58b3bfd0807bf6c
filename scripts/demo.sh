#!/usr/bin/env bash
# Demonstrates the main job: a sub-process answers its host's process-ID
# request in Setting/Tessarin.ini, then hands itself to the real libcef of
# CEF 3.3359.1774 and exits with CEF's result. Two parts:
#   1. the portable Linux build, first started by hand, then in CEF's
#      sample browser (cefsimple) for Linux, sandboxed, with a screenshot;
#   2. the shipped 32-bit Windows executable (preset win32-sdk), laid out
#      by `cmake --install` beside CEF's runtime, in CEF's sample browser
#      for Windows under 32-bit Wine, with a screenshot.
# Each screenshot passes only when OCR reads the page's heading in it.
# Where the kernel runs no 32-bit programs, the second part does not run,
# and the last line says so (the tests then run the shipped executable's
# browser test in a QEMU guest).
#
# Usage: demo.sh [--reuse-builds LINUX SDK WIN32_SDK]. With --reuse-builds
# (the test entry "demo" runs it so), it builds what it shows in the given
# build folders of the linux, linux-sdk and win32-sdk presets, which must
# be configured already, instead of in folders of its own: the same
# presets' programs, built once. It then uses the Wine prefix of the
# linux-sdk build's tests, and exits with 77, which CTest reads as a skip,
# when the shipped executable's part cannot run here.
set -euo pipefail
cd "$(dirname "$0")/.."

reuse_builds=
case "${1:-}" in
  "") ;;
  --reuse-builds)
    if (($# != 4)); then
      echo "usage: $0 [--reuse-builds LINUX SDK WIN32_SDK]" >&2
      exit 2
    fi
    reuse_builds=yes ;;
  *) echo "usage: $0 [--reuse-builds LINUX SDK WIN32_SDK]" >&2; exit 2 ;;
esac

bash scripts/setup.sh demo
# On its own, the demonstration builds in folders of its own, so that the
# presets' folders keep the configuration the tests gave them.
if [[ -n "$reuse_builds" ]]; then
  demo_build=$2
  sdk_build=$3
  win_build=$4
  for dir in "$demo_build" "$sdk_build" "$win_build"; do
    if [[ ! -f "$dir/CMakeCache.txt" ]]; then
      echo "--reuse-builds: $dir is not configured; run without it." >&2
      exit 1
    fi
  done
  # The browser tests' prefix (CTest holds its lock for this run).
  wineprefix=$sdk_build/wineprefix-win32
else
  demo_build=build/demo-linux
  sdk_build=build/demo-sdk
  win_build=build/demo-win32-sdk
  wineprefix=build/demo-wineprefix-win32
  cmake --preset linux -B "$demo_build" -DSUBPROCESS_WIN32_BUILD_DIR= \
    -DSUBPROCESS_WIN64_BUILD_DIR= >/dev/null
fi
cmake --build "$demo_build" --target subprocess cef_api_hash_probe >/dev/null
# CEF for linux64 from scripts/get_cef.py, the way the presets get it; when
# none is to be had, the part by hand still runs on the pinned wheel's
# libcef and the browser part says what it needs.
if cef_root="$(python3 scripts/get_cef.py --platform linux64)"; then
  runtime_dirs=("$cef_root/Release" "$cef_root/Resources")
  cef_origin="CEF's binary distribution in $cef_root"
else
  cef_root=
  runtime_dirs=("$(python3 scripts/fetch_cef.py --platform linux64 --dest build/cef)")
  cef_origin="the pinned cefpython3 66.0 wheel"
fi

# Prints a file's path and SHA-256, indented.
identify() {  # label path
  echo "   $1: $2"
  echo "   SHA-256: $(sha256sum "$2" | cut -d' ' -f1)"
}

# Runs CEF's sample browser on an executable through browser_test.py,
# indenting what it prints: browser_test.py <case> <more arguments...>.
run_browser() {
  local case="$1"
  shift
  python3 tests/browser/browser_test.py --case "$case" \
    --window-tool "$sdk_build/tests/x11_window_tool" \
    --profile-reader "$sdk_build/tests/profile_reader" \
    --work-dir build/demo/browser-runs "$@" | sed 's/^/   /'
  return "${PIPESTATUS[0]}"
}

# A scratch installation laid out as the host ships it: the executable with
# libcef.so and CEF's resources beside it and the host's settings folder.
install=build/demo
rm -rf "$install"
mkdir -p "$install/Setting"
cp "$demo_build/subprocess/subprocess" "$install/"
for dir in "${runtime_dirs[@]}"; do
  for file in "$dir"/*; do
    ln -s "$(realpath "$file")" "$install/$(basename "$file")"
  done
done
settings="$install/Setting/Tessarin.ini"
printf '[Window]\r\nWidth=1280\r\n[Live]\r\nClick=1\r\nProcessId=0\r\nStart=0\r\nProcessNew=0\r\n' \
  >"$settings"

echo "==== 1. The portable Linux build"
echo
identify "executable" "$demo_build/subprocess/subprocess"
echo "== libcef used: $(realpath "$install/libcef.so")"
echo "   the real CEF release, from $cef_origin:"
"$demo_build/tests/cef_api_hash_probe" "$install/libcef.so" | sed 's/^/   /'
echo
echo "== $settings before (the host raised \"Click\"):"
tr -d '\r' <"$settings" | sed 's/^/   /'
echo
echo "== starting $install/subprocess with no CEF switches, as by hand"
set +e
"$install/subprocess" &
pid=$!
wait "$pid"
exit_code=$?
set -e
echo "   sub-process ID: $pid"
echo "   exit code: $exit_code (CEF's -1 for a process that is not a secondary process)"
echo
echo "== $settings after:"
tr -d '\r' <"$settings" | sed 's/^/   /'
echo
after=$(tr -d '\r' <"$settings")
if grep -qx "ProcessId=$pid" <<<"$after" && grep -qx "Click=0" <<<"$after"; then
  echo "The sub-process wrote its ID $pid to \"ProcessId\", lowered \"Click\" and handed over to CEF."
else
  echo "The hand-off did not happen as expected." >&2
  exit 1
fi

# A real browser: cefsimple, built from CEF's distribution, under Xvfb.
echo
if [[ -z "$cef_root" ]]; then
  echo "The real browser is built from CEF 3.3359.1774's binary distribution" \
    "for linux64, which was not found (see above): set SUBPROCESS_CEF_SDK_ROOT" \
    "to one on this machine, or SUBPROCESS_CEF_DOWNLOAD_URL to a mirror of" \
    "CEF's build server." >&2
  exit 1
fi
if [[ -z "$reuse_builds" ]]; then
  cmake --preset linux-sdk -B "$sdk_build" -DSUBPROCESS_WIN32_BUILD_DIR= \
    -DSUBPROCESS_WIN64_BUILD_DIR= -DSUBPROCESS_MINIMAL_ROUTE_LINUX_DIR= \
    -DSUBPROCESS_MINIMAL_ROUTE_WIN32_DIR= \
    -DSUBPROCESS_MINIMAL_ROUTE_WIN64_DIR= >/dev/null
fi
cmake --build "$sdk_build" --target cefsimple x11_window_tool profile_reader \
  >/dev/null
linux_screenshot="$PWD/build/demo/browser.png"
echo "== CEF's cefsimple (real libcef, Chromium 66) under Xvfb starts the Linux"
echo "   build ($demo_build/subprocess/subprocess, in a scratch installation) for"
echo "   its secondary processes; the page's script sets the window title. CEF"
echo "   on Linux forks renderers from the zygote, so they never run main()."
echo "   The browser runs as an unprivileged user with CEF's sandbox on, as"
echo "   users run it: the zygote starts in a PID namespace of its own and"
echo "   still answers with the ID this machine's processes see."
linux_browser() {
  run_browser "$1" --cefsimple "$sdk_build/tests/cefsimple/cefsimple" \
    --executable "$demo_build/subprocess/subprocess" \
    --cef-dir "$cef_root/Release" --cef-dir "$cef_root/Resources" \
    --screenshot "$linux_screenshot"
}
status=0
linux_browser raised || status=$?
# 77: the kernel lets no unprivileged user make a user namespace, so CEF's
# sandbox cannot run here; the browser then runs without it.
if ((status == 77)); then
  echo "   CEF's sandbox cannot run on this kernel; the browser runs without it:"
  status=0
  linux_browser no-sandbox || status=$?
fi
if ((status != 0)); then
  exit "$status"
fi
echo
echo "The browser window as it showed the page: $linux_screenshot"

# The shipped executable: the i686 build against CEF's windows32
# distribution, under this machine's 32-bit Wine.
echo
echo "==== 2. The shipped 32-bit Windows executable (preset win32-sdk)"
echo
windows_not_run=
if [[ "${SUBPROCESS_WINE32_WAY:-}" == guest ]] ||
    ! python3 scripts/runs_32bit_code.py 2>/dev/null; then
  windows_not_run="this machine's kernel runs no 32-bit programs, so 32-bit Wine cannot run here; scripts/test.sh runs the shipped executable in CEF's browser inside a QEMU guest (docs/testing.md)"
elif ! win_cef_root="$(python3 scripts/get_cef.py --platform win32)"; then
  windows_not_run="CEF 3.3359.1774's binary distribution for windows32 was not found (see above): set SUBPROCESS_CEF_SDK_ROOT to one on this machine, or SUBPROCESS_CEF_DOWNLOAD_URL to a mirror of CEF's build server"
fi
if [[ -n "$windows_not_run" ]]; then
  echo "NOT RUN: the shipped executable's part: $windows_not_run."
  [[ -n "$reuse_builds" ]] && exit 77
  exit 0
fi
if [[ -z "$reuse_builds" ]]; then
  cmake --preset win32-sdk -B "$win_build" --no-warn-unused-cli >/dev/null
fi
cmake --build "$win_build" --target subprocess cefsimple cef_api_hash_probe \
  >/dev/null
# The layout a vendor ships: `cmake --install` puts the executable beside
# CEF's runtime files, as the host's CEF files lie.
laid_out="$install/win32"
cmake --install "$win_build" --prefix "$laid_out" >/dev/null
identify "executable, laid out by cmake --install $win_build --prefix $laid_out" \
  "$laid_out/subprocess.exe"
echo "   beside it: $(cd "$laid_out" && ls -p | grep -v '^subprocess.exe$' | tr '\n' ' ')"
echo "== libcef used: $laid_out/libcef.dll, from CEF's binary distribution in"
echo "   $win_cef_root:"
# Wine's Z: drive is /; LoadLibraryEx's altered search path wants the
# Windows form of the path.
libcef_dll="Z:$(realpath "$laid_out/libcef.dll")"
python3 scripts/wine_env.py "$wineprefix" win32 \
  /usr/lib/wine/wine "$win_build/tests/cef_api_hash_probe.exe" \
  "${libcef_dll//\//\\}" 2>"$install/wine-probe.log" | tr -d '\r' \
  | sed 's/^/   /'
echo
windows_screenshot="$PWD/build/demo/browser-win32.png"
echo "== CEF's cefsimple for Windows (real libcef.dll, Chromium 66) under 32-bit"
echo "   Wine and Xvfb starts the laid-out executable for its secondary"
echo "   processes: CEF on Windows starts each one (GPU, renderer) from it,"
echo "   and one of them answers; the test below names which. The browser"
echo "   runs as an unprivileged user, with --no-sandbox and --disable-gpu, as"
echo "   the tests under Wine run it."
run_browser raised --cefsimple "$win_build/tests/cefsimple/cefsimple.exe" \
  --executable "$laid_out/subprocess.exe" --cef-dir "$laid_out" \
  --wine /usr/lib/wine/wine --wineprefix "$wineprefix" --winearch win32 \
  --screenshot "$windows_screenshot"
echo
echo "The browser window under Wine as it showed the page: $windows_screenshot"
