// The Windows builds under Wine, started by a small launcher as a browser
// process starts its secondary processes, with the stand-in libcef holding
// cef_execute_process, a stand-in that holds the call as a renderer running
// a page does. While the launcher lives,
// the executable runs on; once the launcher is killed, the executable ends
// itself within seconds, with exit code 0. Crashpad's handler is the
// exception: it outlives the launcher, since crashpad ends it itself once
// its uploads are done.
//
// This test process makes itself the reaper of orphaned descendants, so
// that the executable, which Wine starts as a grandchild of the launcher's
// process, becomes its child and its exit status can be read.

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_support/child_process.h"
#include "tests/test_support/installation.h"
#include "tests/test_support/process_table.h"
#include "tests/test_support/scratch_dir.h"
#include "tests/test_support/wine.h"

namespace {

using testing_support::g_launcher;
using testing_support::Installation;
using testing_support::kStartAttempts;
using testing_support::ReadFileOrDie;
using testing_support::StartChild;
using testing_support::WaitChild;
using testing_support::WindowsPathOf;

using Clock = std::chrono::steady_clock;

// How long the stand-in holds cef_execute_process: far longer than
// any wait below, so that only the watch can end the process in time.
constexpr int kHoldSeconds = 300;
// How long the executable must run on beside its living launcher: well past
// the watch's grace period after a parent's end.
constexpr auto kLivesOnFor = std::chrono::seconds(6);
// How soon the executable must end once its launcher is killed: the grace
// period, 2 s, and Wine's own slowness.
constexpr auto kEndsWithin = std::chrono::seconds(12);
constexpr auto kReachesCefWithin = std::chrono::seconds(60);

// Whether |pid| is a process that has not ended (not a zombie).
bool IsRunning(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return testing_support::ReadProcessStat(pid, &state, &parent) &&
         state != 'Z' && state != 'X';
}

// The running process whose first argument is |argv0|, or -1. A program
// under Wine shows its Windows path there.
pid_t FindProcessByFirstArgument(const std::string& argv0) {
  for (const pid_t pid : testing_support::ProcessIds()) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline",
                          std::ios::binary);
    std::string first;
    if (std::getline(cmdline, first, '\0') && first == argv0 &&
        IsRunning(pid)) {
      return pid;
    }
  }
  return -1;
}

// Waits up to |limit| for |pid|, a child of this process once orphaned, to
// end. Returns its wait status, or -1 when it still runs.
int WaitForEnd(pid_t pid, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid)
      return status;
    if (ended < 0 && errno == ECHILD && !IsRunning(pid)) {
      ADD_FAILURE() << "pid " << pid << " ended as no child of this test";
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

class ParentWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!g_launcher.wine())
      GTEST_SKIP() << "the watch runs on Windows only";
    ASSERT_FALSE(g_launcher.parent_launcher.empty())
        << "--parent-launcher is required";
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    launcher_ = install_.dir().Join("parent_launcher.exe");
    testing_support::CopyFileOrDie(g_launcher.parent_launcher, launcher_);
    install_.HoldCefCall(kHoldSeconds);
  }

  void TearDown() override {
    for (const pid_t pid : {launcher_pid_, executable_pid_}) {
      if (pid > 0 && IsRunning(pid)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  // Starts the launcher on the executable as a process of |type| and waits
  // until the executable is inside cef_execute_process; finds both
  // processes' Linux IDs.
  void StartUnderLauncher(const std::string& type = "renderer") {
    // Wine's own trace of the starts: whether the launcher ran, whether it
    // asked for the executable, and whether a process of it was created.
    const std::vector<std::pair<std::string, std::string>> env =
        g_launcher.wine_setup.TracedEnvironment();
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
      install_.TakeLoadMarkers();
      launcher_pid_ = StartChild(
          g_launcher.wine_setup.loader,
          g_launcher.wine_setup.CommandLine(
              launcher_,
              {WindowsPathOf(install_.executable()), "--type=" + type}),
          install_.dir().path(), env, install_.dir().Join("launcher.log"),
          install_.dir().Join("launcher.log"));
      ASSERT_GT(launcher_pid_, 0);
      const Clock::time_point deadline = Clock::now() + kReachesCefWithin;
      while (!install_.CefWasCalled() && IsRunning(launcher_pid_) &&
             Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (install_.CefWasCalled())
        break;
      ASSERT_FALSE(IsRunning(launcher_pid_))
          << "the executable did not reach libcef within "
          << std::chrono::duration_cast<std::chrono::seconds>(kReachesCefWithin)
                 .count()
          << " s";
      const int status = WaitChild(launcher_pid_);
      launcher_pid_ = -1;
      const std::string log =
          ReadFileOrDie(install_.dir().Join("launcher.log"));
      // Started again only on Wine's own evidence that the executable
      // never ran: no process of it was created, and either Wine ran none
      // of the launcher's code or the launcher's CreateProcessW call is in
      // Wine's trace. Any other early end fails.
      const std::string name = "subprocess.exe";
      const bool created = log.find(name + "\" pid ") != std::string::npos;
      const bool asked =
          log.find("CreateProcessInternalW") != std::string::npos &&
          log.find(name) != std::string::npos;
      const bool never_ran =
          !created && install_.TakeLoadMarkers() == 0 &&
          (asked || testing_support::WineTraceShowsNothingRan(log));
      ASSERT_TRUE(never_ran)
          << "the launcher ended with " << status
          << " before the executable reached libcef, and Wine's trace does "
             "not show that the executable never ran; its output: "
          << log;
      testing_support::CountWineRestart();
      std::printf(
          "attempt %d: Wine's trace shows that the executable never ran "
          "(launcher exit status %d, %s); starting them again, restarts in "
          "this program: %d\n",
          attempt, status,
          asked ? "its CreateProcessW created no process"
                : "no launcher code ran",
          testing_support::WineRestarts());
      ASSERT_LT(attempt, kStartAttempts) << "Wine never started the programs";
    }
    executable_pid_ =
        FindProcessByFirstArgument(WindowsPathOf(install_.executable()));
    ASSERT_GT(executable_pid_, 0) << "the executable's process is not found";
  }

  Installation install_;
  std::string launcher_;
  pid_t launcher_pid_ = -1;
  pid_t executable_pid_ = -1;
};

TEST_F(ParentWatchTest, RunsOnWhileItsParentLives) {
  ASSERT_NO_FATAL_FAILURE(StartUnderLauncher());
  std::this_thread::sleep_for(kLivesOnFor);
  EXPECT_TRUE(IsRunning(launcher_pid_));
  EXPECT_TRUE(IsRunning(executable_pid_))
      << "the executable ended while its parent lived";
}

TEST_F(ParentWatchTest, EndsWithExitCodeZeroSoonAfterItsParentIsKilled) {
  ASSERT_NO_FATAL_FAILURE(StartUnderLauncher());
  ASSERT_TRUE(IsRunning(executable_pid_));
  const Clock::time_point killed_at = Clock::now();
  ASSERT_EQ(0, kill(launcher_pid_, SIGKILL));
  WaitChild(launcher_pid_);
  launcher_pid_ = -1;
  const int status = WaitForEnd(executable_pid_, kEndsWithin);
  ASSERT_NE(-1, status)
      << "the executable still ran "
      << std::chrono::duration_cast<std::chrono::seconds>(kEndsWithin).count()
      << " s after its parent was killed";
  executable_pid_ = -1;
  std::printf("the executable ended %.1f s after its parent was killed\n",
              std::chrono::duration<double>(Clock::now() - killed_at).count());
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(ParentWatchTest, CrashpadHandlerOutlivesItsParent) {
  ASSERT_NO_FATAL_FAILURE(StartUnderLauncher("crashpad-handler"));
  ASSERT_EQ(0, kill(launcher_pid_, SIGKILL));
  WaitChild(launcher_pid_);
  launcher_pid_ = -1;
  // Past the time in which a watched process ends (TearDown ends it).
  EXPECT_EQ(-1, WaitForEnd(executable_pid_, kEndsWithin))
      << "crashpad's handler ended with its parent";
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::RunInstallationTests(argc, argv);
}
