# When the entries run, decided here and nowhere else. scripts/test.sh runs
# each preset's tests in two parts, as the test presets of
# CMakePresets.json select them: <preset>-beside-builds while the next
# presets build, then <preset>-after-builds once every build is done. It
# orders the parts; which entry falls in which part, and what may run
# beside what, are these properties:
#
# SUBPROCESS_AFTER_BUILDS   the entries that wait until the builds are done:
#     the concurrent starts (handoff_concurrency_*). A sibling waits at most
#     2 s for the lock's holder, and a compiler running beside them has been
#     seen to stall the holder for longer. Their label, after_builds, is
#     what the -after-builds presets include and the -beside-builds ones
#     leave out.
# SUBPROCESS_COMPILES   the entries that compile (reproducible_*,
#     release_verdict, release_shipped): they share one lock, so that they
#     run one at a time, and the concurrent starts take it too, so that no
#     compiler runs beside them even when a preset runs in one part.
# SUBPROCESS_KEEPS_A_CORE_BUSY   the entries that keep a core busy (a
#     browser, a build of CEF's wrapper: browser_*, crash_handler_*,
#     release_shipped): each takes a slot of "cores", of which the linux-sdk
#     presets' resource file (tests/cpu_slots.json) has two, so at most two
#     of them run at once; the entries that mostly wait on Wine or a
#     deadline take none and run beside them, up to the preset's four jobs.
#     Without a resource file (the other presets, or ctest without
#     --preset) CTest ignores the slots.
# SUBPROCESS_LOWEST_PRIORITY   what goes before the command of an entry
#     that compiles and holds no bound on time (release_verdict,
#     reproducible_*): the lowest CPU priority. The linux preset's tests run
#     while the sdk presets build, and those builds, which the browser tests
#     wait for, then get the cores first.
# COST   each long entry's COST is about its seconds, so that CTest, without
#     timings of an earlier run, starts the longest first.

set(SUBPROCESS_AFTER_BUILDS LABELS after_builds)
set(SUBPROCESS_COMPILES RESOURCE_LOCK compiling)
set(SUBPROCESS_KEEPS_A_CORE_BUSY RESOURCE_GROUPS cores:1)
set(SUBPROCESS_LOWEST_PRIORITY nice -n 19)
