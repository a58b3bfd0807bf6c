// Starts of many sub-processes at once, and a sibling holding the hand-off
// lock: each raised flag must be answered exactly once, and a held lock may
// delay a sub-process only for a bounded time.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_support/child_process.h"
#include "tests/test_support/installation.h"
#include "tests/test_support/scratch_dir.h"
#include "tests/test_support/wine.h"

namespace {

using testing_support::ExpectCefCalledByThisProcess;
using testing_support::FileExists;
using testing_support::g_launcher;
using testing_support::Installation;
using testing_support::kCefExitCode;
using testing_support::ListTree;
using testing_support::ProfileValue;
using testing_support::ReadFileOrDie;
using testing_support::SplitLines;
using testing_support::WindowsPathOf;

// The edits of the settings file that wrote something, from the fault
// injector's log of every process's calls on it: an open for writing
// ("edit") followed by a write before that process's next close.
int WritingEdits(const std::string& step_log) {
  std::map<int, bool> in_edit;
  std::map<int, bool> wrote;
  int edits = 0;
  for (const std::string& line : SplitLines(ReadFileOrDie(step_log))) {
    int pid = 0, step = 0;
    char name[32] = {};
    if (std::sscanf(line.c_str(), "%d %d %31s", &pid, &step, name) != 3)
      continue;
    const std::string call = name;
    if (call == "edit") {
      in_edit[pid] = true;
      wrote[pid] = false;
    } else if (in_edit[pid] && (call == "pwrite" || call == "write")) {
      wrote[pid] = true;
    } else if (in_edit[pid] && call == "close") {
      in_edit[pid] = false;
      if (wrote[pid])
        ++edits;
    }
  }
  return edits;
}

// Wine's trace of the profile writes that processes made, from the files
// they traced into: for each key of section "Live", the Windows process IDs
// (in decimal) of the processes that wrote it, in the order of the files.
std::map<std::string, std::vector<std::string>> WineProfileWrites(
    const std::vector<std::string>& trace_paths) {
  static const char kWrite[] =
      ":trace:profile:WritePrivateProfileStringW (L\"Live\", L\"";
  std::map<std::string, std::vector<std::string>> writers_by_key;
  for (const std::string& path : trace_paths) {
    for (const std::string& line : SplitLines(ReadFileOrDie(path))) {
      // "<pid>:<tid>:trace:profile:...", the IDs in hexadecimal.
      const size_t write = line.find(kWrite);
      const size_t first_colon = line.find(':');
      if (write == std::string::npos || first_colon > write)
        continue;
      const size_t key_begin = write + sizeof(kWrite) - 1;
      const std::string key =
          line.substr(key_begin, line.find('"', key_begin) - key_begin);
      writers_by_key[key].push_back(
          std::to_string(std::stoul(line.substr(0, first_colon), nullptr, 16)));
    }
  }
  return writers_by_key;
}

// Many sub-processes start at once, as Chromium starts its GPU, network and
// renderer processes; each raised flag must be answered by exactly one, and
// both flags by the same one.
TEST(ConcurrentStartTest, EachRaisedFlagIsAnsweredOnce) {
  // A sibling that answers between another's two answers shows in about 3
  // of 4 runs of 48 native rounds; each round takes some 60 ms.
  const int rounds = g_launcher.wine() ? 4 : 48;
  const int process_counts[] = {16, 24, 32};
  int total_processes = 0;
  int raised_flags = 0;
  for (int round = 0; round < rounds; ++round) {
    const int processes = g_launcher.wine() ? 8 : process_counts[round % 3];
    const bool both_flags = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round));

    const std::string original =
        "; written by the host\r\n[Window]\r\nWidth=800\r\n\r\n[Live]\r\n"
        "Click=1\r\nProcessId=0\r\nStart=" +
        std::string(both_flags ? "1" : "0") + "\r\nProcessNew=0\r\n";
    Installation install;
    install.ConfigureCef(g_launcher.api_hash(), kCefExitCode,
                         /*record_per_process=*/true);
    install.WriteSettings(original);
    // Natively, every process's calls on the file are logged.
    testing_support::NativeStartOptions logged;
    logged.step_log = install.dir().Join("steps.log");

    // Each process's exit status and Wine trace; every start is kept and
    // judged. Under Wine a process whose start Wine's own trace shows ran
    // none of its code is started again, alone, in the same installation,
    // after what the others did.
    std::vector<int> exit_statuses(processes, -1);
    std::vector<std::string> wine_traces;
    std::vector<int> to_start;
    for (int i = 0; i < processes; ++i)
      to_start.push_back(i);
    const auto round_started = std::chrono::steady_clock::now();
    for (int attempt = 1; !to_start.empty(); ++attempt) {
      std::vector<pid_t> children;
      std::vector<std::string> traces;
      for (const int i : to_start) {
        if (g_launcher.wine()) {
          traces.push_back(
              install.dir().Join("wine_trace." + std::to_string(i) + "." +
                                 std::to_string(attempt) + ".txt"));
        }
        children.push_back(g_launcher.wine()
                               ? install.StartAsync(traces.back())
                               : install.StartNatively(logged));
      }
      std::vector<int> never_ran;
      for (size_t k = 0; k < children.size(); ++k) {
        exit_statuses[to_start[k]] = testing_support::WaitChild(children[k]);
        if (!g_launcher.wine())
          continue;
        wine_traces.push_back(traces[k]);
        if (testing_support::WineTraceShowsNothingRan(
                ReadFileOrDie(traces[k]))) {
          never_ran.push_back(to_start[k]);
        }
      }
      if (never_ran.empty() || attempt == testing_support::kStartAttempts)
        break;
      for (size_t i = 0; i < never_ran.size(); ++i)
        testing_support::CountWineRestart();
      std::fprintf(stderr,
                   "round %d: Wine ran no code of %zu of the %zu processes "
                   "started (no trace line of theirs); those start again, "
                   "restarts in this program: %d\n",
                   round, never_ran.size(), to_start.size(),
                   testing_support::WineRestarts());
      to_start = never_ran;
    }
    // A sibling waits at most 2,000 ms for the lock, then answers without
    // it: a round that took that long can show two answers for a cause
    // outside the lock (a holder stalled by the machine), which the
    // failures below then name.
    const long long round_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - round_started)
            .count();
    const std::string round_took =
        "the round took " + std::to_string(round_ms) + " ms";
    EXPECT_EQ(processes, install.TakeLoadMarkers())
        << "not every process loaded libcef";
    for (const int exit_status : exit_statuses)
      EXPECT_EQ(kCefExitCode, exit_status);
    total_processes += processes;
    raised_flags += both_flags ? 2 : 1;

    // Every process reached libcef once, after the flags were answered.
    // The stand-in copies the file without the lock; Wine's profile
    // functions write in place without a lease, so there a copy may catch a
    // sibling's write half done, while the Linux module's lease keeps the
    // copy's open() waiting until the edit is in.
    std::vector<std::string> process_ids;
    for (const std::string& name : ListTree(install.dir().path())) {
      if (name.rfind("cef_call.", 0) != 0)
        continue;
      const std::string process_id = name.substr(9, name.size() - 9 - 4);
      process_ids.push_back(process_id);
      if (g_launcher.wine())
        continue;
      const std::string seen = ReadFileOrDie(
          install.dir().Join("cef_call_settings." + process_id + ".ini"));
      EXPECT_EQ("0", ProfileValue(seen, "Live", "Click"));
      EXPECT_EQ("0", ProfileValue(seen, "Live", "Start"));
    }
    EXPECT_EQ(static_cast<size_t>(processes), process_ids.size());

    const std::string after = install.Settings();
    const std::string process_id = ProfileValue(after, "Live", "ProcessId");
    const std::string process_new = ProfileValue(after, "Live", "ProcessNew");
    EXPECT_NE(process_ids.end(),
              std::find(process_ids.begin(), process_ids.end(), process_id))
        << process_id;
    // With both flags raised, the first process to see them answers both.
    if (both_flags) {
      EXPECT_EQ(process_id, process_new) << round_took;
    }

    // One answer is two writes: the ID, then the lowered flag; a second
    // answer to the same flag would write the ID once more. Natively each
    // write is one edit of the file that writes, as the fault injector's
    // log of each process's calls shows; under Wine, Wine's own trace of
    // each profile call, with the process that made it, counts the writes.
    if (g_launcher.wine()) {
      std::map<std::string, std::vector<std::string>> writes =
          WineProfileWrites(wine_traces);
      using Writers = std::vector<std::string>;
      const Writers start_writers =
          both_flags ? Writers{process_new} : Writers();
      EXPECT_EQ(Writers{process_id}, writes["ProcessId"]) << round_took;
      EXPECT_EQ(Writers{process_id}, writes["Click"]);
      EXPECT_EQ(start_writers, writes["ProcessNew"]);
      EXPECT_EQ(start_writers, writes["Start"]);
    } else {
      EXPECT_EQ(both_flags ? 4 : 2, WritingEdits(logged.step_log))
          << round_took;
    }

    // Spelled out rather than computed, so that a wrong edit fails.
    const std::string expected =
        "; written by the host\r\n[Window]\r\nWidth=800\r\n\r\n[Live]\r\n"
        "Click=0\r\nProcessId=" +
        process_id +
        "\r\nStart=0\r\nProcessNew=" + (both_flags ? process_new : "0") +
        "\r\n";
    if (g_launcher.wine()) {
      // Wine rewrites the whole file; the host's other values stay.
      EXPECT_EQ("800", ProfileValue(after, "Window", "Width"));
      EXPECT_EQ("0", ProfileValue(after, "Live", "Click"));
      EXPECT_EQ("0", ProfileValue(after, "Live", "Start"));
      if (!both_flags) {
        EXPECT_EQ("0", process_new);
      }
    } else {
      EXPECT_EQ(expected, after);
    }
  }
  std::printf(
      "concurrent starts: %d rounds, %d processes, %d raised flags, %s\n",
      rounds, total_processes, raised_flags,
      HasFailure() ? "some answered other than once, or by two processes"
                   : "each answered exactly once, both by one process");
}

// Starts the lock holder on |settings_path| (in the platform's spelling) and
// returns once it holds the lock.
pid_t StartLockHolder(const Installation& install,
                      const std::string& settings_path,
                      int hold_milliseconds) {
  const std::string ready = install.dir().Join("holder.ready");
  std::vector<std::string> args = {
      settings_path, std::to_string(hold_milliseconds),
      g_launcher.wine() ? WindowsPathOf(ready) : ready};
  if (!g_launcher.wine())
    args.insert(args.begin(), g_launcher.lock_holder);
  const std::string trace = install.dir().Join("holder_trace.txt");
  const std::vector<std::pair<std::string, std::string>> env =
      g_launcher.wine_setup.TracedEnvironment();
  for (int attempt = 1;; ++attempt) {
    const pid_t holder =
        g_launcher.wine()
            ? testing_support::StartChild(g_launcher.wine_setup.loader,
                                          g_launcher.wine_setup.CommandLine(
                                              g_launcher.lock_holder, args),
                                          install.dir().path(), env,
                                          std::string(), trace)
            : testing_support::StartChild(g_launcher.lock_holder, args, "/");
    while (!FileExists(ready) && waitpid(holder, nullptr, WNOHANG) == 0)
      usleep(1000);
    // A holder that ended without holding the lock is started again only
    // when Wine's own trace shows that none of its code ran; the lock
    // itself is free here. Any other early end is returned, and the test
    // then fails on the lock it does not hold.
    if (FileExists(ready) || !g_launcher.wine() ||
        !testing_support::WineTraceShowsNothingRan(ReadFileOrDie(trace)) ||
        attempt == testing_support::kStartAttempts) {
      return holder;
    }
    testing_support::CountWineRestart();
    std::fprintf(stderr,
                 "Wine ran no code of the lock holder (no trace line of "
                 "its); starting it again, restarts in this program: %d\n",
                 testing_support::WineRestarts());
  }
}

std::string SettingsPathAsPlatformSpellsIt(const Installation& install) {
  return g_launcher.wine() ? WindowsPathOf(install.settings_path())
                           : install.settings_path();
}

// A sibling that holds the lock answers the flag before it lets go; the
// sub-process waits for it and then finds the flag lowered. Windows folds
// letter case, so the lock must not depend on how the path is spelled.
TEST(HandoffLockTest, WaitsForTheHolderAndSeesItsAnswer) {
  std::vector<bool> spellings = {false};
  if (g_launcher.wine())
    spellings.push_back(true);
  for (const bool upper_case : spellings) {
    SCOPED_TRACE(upper_case ? "path in upper case" : "path as is");
    Installation install;
    install.WriteSettings("[Live]\r\nClick=1\r\nProcessId=7\r\n");
    std::string holder_path = SettingsPathAsPlatformSpellsIt(install);
    if (upper_case) {
      std::transform(holder_path.begin(), holder_path.end(),
                     holder_path.begin(),
                     [](unsigned char c) { return std::toupper(c); });
    }
    const pid_t holder = StartLockHolder(install, holder_path, 700);

    ExpectCefCalledByThisProcess(install, install.RunToEnd());
    EXPECT_EQ(0, testing_support::WaitChild(holder));
    const std::string after = install.Settings();
    EXPECT_EQ("0", ProfileValue(after, "Live", "Click"));
    EXPECT_EQ("7", ProfileValue(after, "Live", "ProcessId"));
  }
}

// A holder that never lets go in time delays the sub-process by a bounded
// wait only: it then answers without the lock and hands over to CEF.
TEST(HandoffLockTest, WaitIsBounded) {
  Installation install;
  install.WriteSettings("[Live]\r\nClick=1\r\nProcessId=7\r\n");
  const pid_t holder =
      StartLockHolder(install, SettingsPathAsPlatformSpellsIt(install), 8000);

  const Installation::Run run = install.RunToEnd();
  // The holder still holds the lock when the sub-process is done.
  EXPECT_EQ(0, waitpid(holder, nullptr, WNOHANG));
  ExpectCefCalledByThisProcess(install, run);
  const std::string seen_by_cef = install.SettingsSeenByCef();
  EXPECT_EQ("0", ProfileValue(seen_by_cef, "Live", "Click"));
  EXPECT_EQ(install.CefCall().at("pid"),
            ProfileValue(seen_by_cef, "Live", "ProcessId"));
  kill(holder, SIGKILL);
  testing_support::WaitChild(holder);
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::RunInstallationTests(argc, argv);
}
