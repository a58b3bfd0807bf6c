// The Linux build in a PID namespace of its own, as CEF's sandbox starts
// its zygote: the answer names the process as the host sees it, and a
// writer's temporary file is judged by the same ID on both sides of the
// namespace's border, kept while the writer runs and removed once it ended.
//
// A writer is held in the middle of its first replacement (its temporary
// file written, the rename not yet done) by the preloaded fault injector.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "profile/profile_file.h"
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
// This program's mode that removes the leftovers beside a settings file.
constexpr char kRemoveLeftoversFlag[] = "--remove-leftovers=";
constexpr char kTemporaryPrefix[] = "Tessarin.ini.tmp-";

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

  // Starts the executable, held in its first replacement until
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
        "HOLD_RENAME_CALL=1",
        "HOLD_RENAME_WHILE=" + hold_file_,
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

  // The name of the one temporary file beside the settings file, once it
  // is there.
  std::string WaitForTemporaryFile() {
    for (int i = 0; i < 2000; ++i) {
      const std::vector<std::string> files = TemporaryFiles();
      if (files.size() == 1)
        return files[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the writer made no temporary file";
    return std::string();
  }

  std::vector<std::string> TemporaryFiles() const {
    std::vector<std::string> files;
    for (const std::string& name : ListTree(install_.dir().Join("Setting"))) {
      if (name.compare(0, std::strlen(kTemporaryPrefix), kTemporaryPrefix) ==
          0) {
        files.push_back(name);
      }
    }
    return files;
  }

  // Lets the held writer go on, and waits for the first process started.
  int ReleaseWriter() {
    unlink(hold_file_.c_str());
    const pid_t started = started_.back();
    started_.pop_back();
    return WaitChild(started);
  }

  // Kills the held writer as a crash would, and waits until it is gone.
  void KillWriter(pid_t writer) {
    ASSERT_EQ(0, kill(writer, SIGKILL));
    const pid_t started = started_.back();
    started_.pop_back();
    WaitChild(started);
    for (int i = 0; i < 2000 && FileExists("/proc/" + std::to_string(writer));
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Removes the leftovers beside the settings file from this process, or
  // from a process in a new PID namespace.
  void RemoveLeftovers(bool in_namespace) {
    if (!in_namespace) {
      profile::RemoveLeftoverTemporaryFiles(install_.settings_path());
      return;
    }
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self));
    ASSERT_GT(length, 0);
    ASSERT_EQ(0,
              RunChild(kUnshare,
                       InNewPidNamespace(
                           {std::string(self, static_cast<size_t>(length)),
                            kRemoveLeftoversFlag + install_.settings_path()}),
                       "/")
                  .exit_status);
  }

  Installation install_;
  std::string hold_file_;
  std::vector<pid_t> started_;
};

TEST_F(PidNamespaceTest, AnswerAndTemporaryFileNameTheIdTheHostSees) {
  const pid_t writer = StartHeldWriter(/*in_namespace=*/true);
  const std::string temporary = WaitForTemporaryFile();
  EXPECT_EQ(kTemporaryPrefix + std::to_string(writer) + "-",
            temporary.substr(0, temporary.rfind('-') + 1));

  // A cleaner outside the namespace keeps the file of the running writer.
  RemoveLeftovers(/*in_namespace=*/false);
  EXPECT_EQ(std::vector<std::string>{temporary}, TemporaryFiles());

  EXPECT_EQ(testing_support::kCefExitCode, ReleaseWriter());
  const std::string settings = install_.Settings();
  EXPECT_EQ(std::to_string(writer),
            ProfileValue(settings, "Live", "ProcessId"));
  EXPECT_EQ("0", ProfileValue(settings, "Live", "Click"));
  EXPECT_TRUE(TemporaryFiles().empty());
}

// Each side of the border cleans what a writer on the other side left: the
// file stays while the writer runs and goes once it was killed.
struct BorderCase {
  const char* name;
  bool writer_in_namespace;
  bool cleaner_in_namespace;
};

void PrintTo(const BorderCase& c, std::ostream* out) {
  *out << c.name;
}

class BorderTest : public PidNamespaceTest,
                   public testing::WithParamInterface<BorderCase> {};

TEST_P(BorderTest, LiveWritersFileIsKeptAndEndedWritersFileRemoved) {
  const BorderCase& c = GetParam();
  const pid_t writer = StartHeldWriter(c.writer_in_namespace);
  const std::string temporary = WaitForTemporaryFile();

  RemoveLeftovers(c.cleaner_in_namespace);
  EXPECT_EQ(std::vector<std::string>{temporary}, TemporaryFiles())
      << "the file of a running writer was removed";

  KillWriter(writer);
  ASSERT_EQ(std::vector<std::string>{temporary}, TemporaryFiles());
  RemoveLeftovers(c.cleaner_in_namespace);
  EXPECT_TRUE(TemporaryFiles().empty())
      << "the file of an ended writer was kept";
  // The host's file is as the killed writer found it.
  EXPECT_EQ("1", ProfileValue(install_.Settings(), "Live", "Click"));
}

INSTANTIATE_TEST_SUITE_P(
    AcrossTheBorder,
    BorderTest,
    testing::Values(BorderCase{"WriterInside", true, false},
                    BorderCase{"CleanerInside", false, true}),
    [](const testing::TestParamInfo<BorderCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace

int main(int argc, char** argv) {
  // The cleaner's mode, run in a new PID namespace by the tests above.
  const size_t flag_length = std::strlen(kRemoveLeftoversFlag);
  if (argc == 2 &&
      std::strncmp(argv[1], kRemoveLeftoversFlag, flag_length) == 0) {
    profile::RemoveLeftoverTemporaryFiles(argv[1] + flag_length);
    return 0;
  }
  return testing_support::RunInstallationTests(argc, argv);
}
