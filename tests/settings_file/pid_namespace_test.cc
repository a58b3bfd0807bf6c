// The Linux build in a PID namespace of its own, as CEF's sandbox starts
// its zygote: the answer names the process as the host sees it.
//
// The writer is held just before its first edit of the settings file by the
// preloaded fault injector, so that the test learns its ID from outside the
// namespace first.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_support/child_process.h"
#include "tests/test_support/installation.h"
#include "tests/test_support/process_table.h"
#include "tests/test_support/scratch_dir.h"

namespace {

using testing_support::ChildOptions;
using testing_support::FileExists;
using testing_support::g_launcher;
using testing_support::Installation;
using testing_support::ListTree;
using testing_support::ProfileValue;
using testing_support::RunChild;
using testing_support::StartChild;
using testing_support::WaitChild;
using testing_support::WriteFileOrDie;

constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kEnv[] = "/usr/bin/env";

// unshare's options for a new PID namespace as CEF's sandbox makes one (in
// a new user namespace), or as root alone makes one; empty when the kernel
// allows neither to this user.
const std::vector<std::string>& PidNamespaceOptions() {
  static const std::vector<std::string> options = [] {
    const std::vector<std::vector<std::string>> ways = {
        {"--user", "--map-root-user", "--pid", "--fork", "--kill-child"},
        {"--pid", "--fork", "--kill-child"}};
    for (const std::vector<std::string>& way : ways) {
      std::vector<std::string> argv = {"unshare"};
      argv.insert(argv.end(), way.begin(), way.end());
      argv.push_back("/bin/true");
      if (RunChild(kUnshare, argv, "/").exit_status == 0)
        return way;
    }
    return std::vector<std::string>();
  }();
  return options;
}

// |argv| as a command that runs it in a new PID namespace.
std::vector<std::string> InNewPidNamespace(
    const std::vector<std::string>& argv) {
  std::vector<std::string> command = {"unshare"};
  command.insert(command.end(), PidNamespaceOptions().begin(),
                 PidNamespaceOptions().end());
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// The IDs of the running children of |parent|, as this process sees them.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const pid_t pid : testing_support::ProcessIds()) {
    char state = 0;
    pid_t ppid = 0;
    if (testing_support::ReadProcessStat(pid, &state, &ppid) &&
        ppid == parent && state != 'Z') {
      children.push_back(pid);
    }
  }
  return children;
}

class PidNamespaceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (PidNamespaceOptions().empty()) {
      SKIP_CANNOT_ARRANGE(
          "the kernel lets this user make no PID namespace "
          "(unprivileged user namespaces are off)");
    }
    install_.WriteSettings("[Live]\r\nClick=1\r\n");
    hold_file_ = install_.dir().Join("hold");
    WriteFileOrDie(hold_file_, "");
  }

  void TearDown() override {
    for (const pid_t pid : started_) {
      kill(pid, SIGKILL);
      WaitChild(pid);
    }
  }

  // Starts the executable, held before its first edit until
  // ReleaseWriter(); in a new PID namespace when |in_namespace|. Returns
  // the ID of the executable's process as this process sees it.
  pid_t StartHeldWriter(bool in_namespace) {
    // The injector goes to the executable only, through env, so that a
    // sanitizer build's runtime never meets unshare.
    const char* asan_options = getenv("ASAN_OPTIONS");
    std::vector<std::string> argv = {
        "env",
        "LD_PRELOAD=" + g_launcher.fault_injector,
        "ASAN_OPTIONS=" + std::string(asan_options ? asan_options : "") +
            ":verify_asan_link_order=0",
        "HOLD_BEFORE_EDIT=1",
        "HOLD_WHILE=" + hold_file_,
        install_.executable()};
    if (in_namespace)
      argv = InNewPidNamespace(argv);
    const pid_t started =
        StartChild(in_namespace ? kUnshare : kEnv, argv, ChildOptions());
    started_.push_back(started);
    if (!in_namespace)
      return started;
    for (int i = 0; i < 2000; ++i) {
      const std::vector<pid_t> children = ChildrenOf(started);
      if (children.size() == 1)
        return children[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "unshare started no process";
    return -1;
  }

  // Lets the held writer go on, and waits for the first process started.
  int ReleaseWriter() {
    unlink(hold_file_.c_str());
    const pid_t started = started_.back();
    started_.pop_back();
    return WaitChild(started);
  }

  Installation install_;
  std::string hold_file_;
  std::vector<pid_t> started_;
};

TEST_F(PidNamespaceTest, AnswerNamesTheIdTheHostSees) {
  const pid_t writer = StartHeldWriter(/*in_namespace=*/true);
  ASSERT_GT(writer, 0);
  EXPECT_EQ(testing_support::kCefExitCode, ReleaseWriter());
  const std::string settings = install_.Settings();
  EXPECT_EQ(std::to_string(writer),
            ProfileValue(settings, "Live", "ProcessId"));
  EXPECT_EQ("0", ProfileValue(settings, "Live", "Click"));
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::RunInstallationTests(argc, argv);
}
