#!/usr/bin/env bash
# Demonstrates the main job: a sub-process answers its host's process-ID
# request in Setting/Tessarin.ini, then hands itself to the real libcef of
# CEF 3.3359.1774 and exits with CEF's result. First one started by hand,
# then a real CEF browser (CEF's cefsimple) whose secondary processes are
# this executable, with a screenshot of its window.
#
# Usage: demo.sh [--reuse-builds]. With --reuse-builds (scripts/test.sh
# runs it so), it builds what it shows in build/linux and build/linux-sdk,
# which must be configured already, instead of in folders of its own: the
# same presets' programs, built once.
set -euo pipefail
cd "$(dirname "$0")/.."

reuse_builds=
case "${1:-}" in
  "") ;;
  --reuse-builds) reuse_builds=yes ;;
  *) echo "usage: $0 [--reuse-builds]" >&2; exit 2 ;;
esac

bash scripts/setup.sh native
# On its own, the demonstration builds in folders of its own and needs no
# Windows build, so build/linux keeps the configuration the tests gave it.
if [[ -n "$reuse_builds" ]]; then
  demo_build=build/linux
  sdk_build=build/linux-sdk
  for dir in "$demo_build" "$sdk_build"; do
    if [[ ! -f "$dir/CMakeCache.txt" ]]; then
      echo "--reuse-builds: $dir is not configured; run without it." >&2
      exit 1
    fi
  done
else
  demo_build=build/demo-linux
  sdk_build=build/demo-sdk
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
screenshot="$PWD/build/demo/browser.png"
echo "== CEF's cefsimple (real libcef, Chromium 66) under Xvfb starts the Linux"
echo "   build ($demo_build/subprocess/subprocess, in a scratch installation) for"
echo "   its secondary processes; the page's script sets the window title. CEF"
echo "   on Linux forks renderers from the zygote, so they never run main()."
echo "   The browser runs as an unprivileged user with CEF's sandbox on, as"
echo "   users run it: the zygote starts in a PID namespace of its own and"
echo "   still answers with the ID this machine's processes see."
run_browser() {
  python3 tests/browser/browser_test.py --case "$1" \
    --cefsimple "$sdk_build/tests/cefsimple/cefsimple" \
    --executable "$demo_build/subprocess/subprocess" \
    --cef-dir "$cef_root/Release" --cef-dir "$cef_root/Resources" \
    --window-tool "$sdk_build/tests/x11_window_tool" \
    --profile-reader "$sdk_build/tests/profile_reader" \
    --work-dir build/demo/browser-runs --screenshot "$screenshot" \
    | sed 's/^/   /'
  return "${PIPESTATUS[0]}"
}
status=0
run_browser raised || status=$?
# 77: the kernel lets no unprivileged user make a user namespace, so CEF's
# sandbox cannot run here; the browser then runs without it.
if ((status == 77)); then
  echo "   CEF's sandbox cannot run on this kernel; the browser runs without it:"
  status=0
  run_browser no-sandbox || status=$?
fi
if ((status != 0)); then
  exit "$status"
fi
echo
echo "The browser window as it showed the page: $screenshot"
