#!/usr/bin/env bash
# Installs what is needed, builds the presets the tests use (not bench or
# win32-msvc; the sdk ones when CEF is found) and runs every test through
# CTest: the Linux build with the Windows builds under Wine and the real
# CEF, on both routes (the project's minimal CEF layer, and CEF's binary
# distribution with its wrapper library), the same tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the profile module's
# fuzzer for a bounded time. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# The native tools first (python3 among them), then the whole run goes on
# under scripts/with_reaper.py: whatever it starts, the tests that run in
# the background too, is ended when it ends, on a failed build as well.
if [[ -z "${SUBPROCESS_TEST_REAPER:-}" ]]; then
  bash scripts/setup.sh native
  export SUBPROCESS_TEST_REAPER=$SECONDS
  exec python3 scripts/with_reaper.py bash "$0" "$@"
fi
# The clock goes on from before the native tools.
SECONDS=$SUBPROCESS_TEST_REAPER

# Each phase's start, end and wall time, printed at the end: where the time
# goes. Phases may overlap: a preset's tests run while others build.
phase_names=()
phase_starts=()
phase_ends=()
phase_started=0
add_phase() {  # name start end
  phase_names+=("$1")
  phase_starts+=("$2")
  phase_ends+=("$3")
}
end_phase() {
  add_phase "$1" "$phase_started" "$SECONDS"
  phase_started=$SECONDS
}
print_phases() {
  echo "Wall time by phase (bash scripts/test.sh; seconds from its start):"
  printf '  %-36s %6s %6s %6s\n' phase start end wall
  local i
  for i in "${!phase_names[@]}"; do
    printf '  %-36s %6d %6d %6d\n' "${phase_names[$i]}" \
      "${phase_starts[$i]}" "${phase_ends[$i]}" \
      $((phase_ends[i] - phase_starts[i]))
  done
  printf '  %-36s %6s %6d %6d\n' total "" "$SECONDS" "$SECONDS"
}

# The i686 builds (the shipped executable among them) run under this
# machine's 32-bit Wine where the kernel runs 32-bit programs, and in a
# QEMU guest elsewhere; setting SUBPROCESS_WINE32_WAY=guest asks for the
# guest on any machine.
if [[ -z "${SUBPROCESS_WINE32_WAY:-}" ]]; then
  if python3 scripts/runs_32bit_code.py 2>/dev/null; then
    SUBPROCESS_WINE32_WAY=direct
  else
    SUBPROCESS_WINE32_WAY=guest
  fi
fi
export SUBPROCESS_WINE32_WAY
echo "How the i686 builds run under 32-bit Wine: $SUBPROCESS_WINE32_WAY"

bash scripts/setup.sh
end_phase "packages (scripts/setup.sh)"

# CEF's binary distributions give the second route (scripts/get_cef.py: a
# tree the user names, CEF's SDK trees beside the project, or CEF's official
# download). Outside CI a machine that has none of them skips that route,
# and says so; CI must run both. The script runs while the minimal route's
# presets build, which need none of them; its output goes to
# build/get-cef.log, and the second it ended to build/get-cef.end.
mkdir -p build
rm -f build/get-cef.log build/get-cef.end
(
  status=0
  for platform in linux64 win32 win64; do
    python3 scripts/get_cef.py --platform "$platform" || status=1
  done
  echo "$SECONDS" >build/get-cef.end
  exit "$status"
) >build/get-cef.log 2>&1 &
get_cef_pid=$!
get_cef_started=$SECONDS
# What this run could not run, repeated at the end so that it is not missed.
not_run=()
# Waits for scripts/get_cef.py and sets cef_sdk to yes when it found CEF's
# distribution for every platform.
finish_get_cef() {
  cef_sdk=yes
  wait "$get_cef_pid" || cef_sdk=
  echo "scripts/get_cef.py, for linux64, win32 and win64 (build/get-cef.log):"
  cat build/get-cef.log
  add_phase "CEF (scripts/get_cef.py)" "$get_cef_started" \
    "$(cat build/get-cef.end 2>/dev/null || echo "$SECONDS")"
  if [[ -n "$cef_sdk" ]]; then
    return
  fi
  if [[ -n "${SUBPROCESS_REQUIRE_CEF_SDK:-}" ]]; then
    echo "CEF's distributions are not found, and CI runs both routes." >&2
    exit 1
  fi
  echo "NOTE: CEF's distributions are not found (see above):" \
    "the sdk route (presets linux-sdk, win32-sdk, win64-sdk) is" \
    "SKIPPED; only the minimal route is tested."
  not_run+=("the sdk route (presets linux-sdk, win32-sdk, win64-sdk):" \
    "CEF's distributions were not found (see scripts/get_cef.py's messages" \
    "above)")
  not_run+=("the demonstration (scripts/demo.sh, the linux-sdk entry" \
    "demo): its browsers are built from CEF's distributions")
}

# Configures and builds one preset (with more configure arguments).
build_preset() {
  local preset="$1"
  shift
  cmake --preset "$preset" "$@"
  cmake --build --preset "$preset"
  end_phase "build $preset"
}

# Runs part <part> of one preset's tests, the test preset <preset>-<part>
# (or <preset> for the part "all"), keeping CTest's report and log for the
# summary below: build/<preset>/ctest-<part>.log and .test-log; its start,
# end and status go to build/<preset>/ctest-<part>.phase.
run_tests() {
  local preset="$1" part="$2" started=$SECONDS status=0
  local test_preset="$preset-$part"
  [[ "$part" == all ]] && test_preset=$preset
  local out="build/$preset/ctest-$part"
  ctest --preset "$test_preset" >"$out.log" 2>&1 || status=$?
  cp "build/$preset/Testing/Temporary/LastTest.log" "$out.test-log" \
    2>/dev/null || true
  echo "$started $SECONDS $status" >"$out.phase"
  return "$status"
}
# Records the phase of a part of a preset's tests and prints the end of
# its report, or the whole report, with the failed entries' output, when
# its tests failed; fails when they did.
finish_tests() {
  local preset="$1" part="$2" started ended status
  local out="build/$preset/ctest-$part"
  if [[ ! -f "$out.phase" ]]; then
    echo "ctest --preset $preset ($part) did not finish" >&2
    return 1
  fi
  read -r started ended status <"$out.phase"
  add_phase "tests $preset ($part)" "$started" "$ended"
  echo "ctest, $preset's tests, $part (whole report: $out.log):"
  if ((status == 0)); then
    sed -n '/tests passed/,$p' "$out.log"
  else
    cat "$out.log"
  fi
  return "$status"
}

build_preset win32
build_preset win64
# The linux preset runs the win32 and win64 builds under Wine.
build_preset linux -DSUBPROCESS_WINE32_WAY="$SUBPROCESS_WINE32_WAY"
# Before the linux preset's tests, which fetch CEF's binaries too.
finish_get_cef

# Tests wait on Wine, browsers, servers, deadlines and a single-threaded
# fuzzer as much as they compute: each preset's tests start once it is
# built and run while the next presets build (its -beside-builds test
# preset), the longest ones (linux-sdk's browsers) as early as their builds
# allow; the rest (its -after-builds test preset) once every build is done.
# Which entries fall in which part is decided in tests/schedule.cmake.
# The reports of an earlier run (these names, made by this script) go.
for preset in linux linux-asan fuzz linux-sdk; do
  rm -f "build/$preset"/ctest-*.log "build/$preset"/ctest-*.test-log \
    "build/$preset"/ctest-*.phase
done
echo "ctest --preset linux-beside-builds runs in the background while the other presets build."
run_tests linux beside-builds &
background_tests=($!)
tested=(linux linux-asan)
if [[ -n "$cef_sdk" ]]; then
  tested+=(linux-sdk)
  build_preset win32-sdk
  build_preset win64-sdk
  build_preset linux-sdk -DSUBPROCESS_WINE32_WAY="$SUBPROCESS_WINE32_WAY"
  echo "ctest --preset linux-sdk-beside-builds runs in the background (its report: build/linux-sdk/ctest-beside-builds.log)."
  run_tests linux-sdk beside-builds &
  background_tests+=($!)
fi
build_preset linux-asan
echo "ctest --preset linux-asan-beside-builds runs in the background (its report: build/linux-asan/ctest-beside-builds.log)."
run_tests linux-asan beside-builds &
background_tests+=($!)
build_preset fuzz
# The fuzzer keeps one core busy for its bounded time: beside the tests
# that wait on browsers and Wine, not after them.
echo "ctest --preset fuzz runs in the background."
run_tests fuzz all &
background_tests+=($!)

failed=()
for pid in "${background_tests[@]}"; do
  wait "$pid" || true
done
for preset in "${tested[@]}"; do
  finish_tests "$preset" beside-builds || failed+=("$preset")
done
finish_tests fuzz all >/dev/null || failed+=(fuzz)
grep -E '(Done [0-9]+ runs|SUMMARY|tests passed|tests failed)' \
  build/fuzz/ctest-all.log | sed 's/^[0-9]*: //'
for preset in "${tested[@]}"; do
  run_tests "$preset" after-builds || true
  finish_tests "$preset" after-builds || failed+=("$preset")
done
# A CTest entry some of whose cases could not run here (no root, no
# namespaces, no mounts) shows as skipped, not passed; say which and why.
skipped=0
for preset in "${tested[@]}"; do
  # grep finding nothing is the usual case, not a failure.
  while read -r entry; do
    echo "SKIPPED in $preset: $entry"
    not_run+=("$entry in $preset: skipped (why: build/$preset/ctest-*.test-log)")
    skipped=$((skipped + 1))
  done < <(cat "build/$preset"/ctest-*.log \
             | grep -E '^\s+[0-9]+ - .* \(Skipped\)$' \
             | sed -E 's/^\s+[0-9]+ - //' || true)
  { cat "build/$preset"/ctest-*.test-log 2>/dev/null \
      | grep -o 'could not run here: .*' || true; } \
    | sort | uniq -c | sed "s/^/  why, in $preset:/"
done
echo "$skipped CTest entries were skipped (see above); every other entry passed or failed as reported."
print_phases

# CI promises that everything ran: there a skip is a failure.
if ((${#not_run[@]})); then
  echo "NOT RUN in this run:"
  printf '  - %s\n' "${not_run[@]}"
  if [[ -n "${SUBPROCESS_REQUIRE_NO_SKIPS:-}" ]]; then
    echo "SUBPROCESS_REQUIRE_NO_SKIPS is set: everything must run." >&2
    failed+=("(not run)")
  fi
fi
if ((${#failed[@]})); then
  echo "Failed: ${failed[*]}" >&2
  exit 1
fi
if ((${#not_run[@]})); then
  echo "Every test that ran passed; what is listed under NOT RUN did not run."
else
  echo "Every test ran and passed."
fi
