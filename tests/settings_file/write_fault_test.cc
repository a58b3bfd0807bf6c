// Injected failures on the hand-off's writes, and what the host finds in its
// settings file after each: a flag is lowered only over a stored answer, a
// file the host made read-only is left alone, the host's owner, links and
// permissions stay, leftovers of killed writers are cleaned up, and a host
// write that lands during an answer is rarely lost.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_support/child_process.h"
#include "tests/test_support/installation.h"
#include "tests/test_support/scratch_dir.h"

namespace {

using testing_support::ExpectCefCalledByThisProcess;
using testing_support::g_launcher;
using testing_support::Installation;
using testing_support::ListTree;
using testing_support::ProfileValue;
using testing_support::ReadFileOrDie;
using testing_support::WriteFileOrDie;

constexpr uid_t kOtherUser = 5555;
constexpr gid_t kOtherGroup = 4321;

const char kOriginal[] =
    "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nProcessId=0\r\n";

// The host's file after a start: "<pid>" stands for the answering
// sub-process's ID.
std::string SettingsWith(const std::string& click,
                         const std::string& process_id) {
  return "[Window]\r\nWidth=800\r\n[Live]\r\nClick=" + click +
         "\r\nProcessId=" + process_id + "\r\n";
}

struct StatInfo {
  ino_t inode;
  uid_t owner;
  gid_t group;
  mode_t mode;
  nlink_t links;
};

StatInfo StatOf(const std::string& path) {
  struct stat info = {};
  stat(path.c_str(), &info);
  return {info.st_ino, info.st_uid, info.st_gid, info.st_mode & 07777,
          info.st_nlink};
}

std::vector<std::string> FilesBesideSettings(const Installation& install) {
  return ListTree(install.dir().Join("Setting"));
}

// A process ID that no running process has: that of a child that ended.
pid_t EndedProcessId() {
  const pid_t child = fork();
  if (child == 0)
    _exit(0);
  testing_support::WaitChild(child);
  return child;
}

struct FaultCase {
  const char* name;
  // The case exists on Windows too and runs under Wine.
  bool on_windows;
  testing_support::NativeStartOptions options;
  // Prepares the installation after the settings file is written.
  std::function<void(const Installation&)> stage;
  // Whether the request is answered, and further checks afterwards.
  bool answered;
  std::function<void(const Installation&, const StatInfo& before)> check;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

const FaultCase kFaultCases[] = {
    // The ID cannot be stored: the flag stays raised, and the host never
    // takes an earlier sub-process's ID for the answer.
    {"IdWriteFails", false, {false, 1}, nullptr, false, nullptr},
    // The ID is stored and the flag cannot be lowered: the next start
    // answers again.
    {"FlagWriteFails",
     false,
     {false, 2},
     nullptr,
     false,
     [](const Installation& install, const StatInfo&) {
       EXPECT_EQ(install.CefCall().at("pid"),
                 ProfileValue(install.Settings(), "Live", "ProcessId"));
     }},
    // A file no one may write is left alone, even by root, as Windows
    // leaves a read-only file alone. (Wine, run as root here, writes such a
    // file anyway, so the case is arranged natively only.)
    {"ReadOnlyFile",
     false,
     {},
     [](const Installation& install) {
       ASSERT_EQ(0, chmod(install.settings_path().c_str(), 0444));
     },
     false,
     [](const Installation& install, const StatInfo&) {
       EXPECT_EQ(0444u, StatOf(install.settings_path()).mode);
     }},
    // The host's folder may not be written by the sub-process, its file
    // may: it is written in place.
    {"FolderNotWritable",
     false,
     {true, 0},
     [](const Installation& install) {
       const std::string folder = install.dir().Join("Setting");
       ASSERT_EQ(0, chmod(install.settings_path().c_str(), 0666));
       ASSERT_EQ(0, chown(folder.c_str(), kOtherUser, kOtherGroup));
       ASSERT_EQ(0, chmod(folder.c_str(), 0555));
     },
     true,
     [](const Installation& install, const StatInfo& before) {
       EXPECT_EQ(before.inode, StatOf(install.settings_path()).inode);
       EXPECT_EQ(std::vector<std::string>{"Tessarin.ini"},
                 FilesBesideSettings(install));
     }},
    // The file belongs to another user and group, which the sub-process
    // cannot give a new file: it is written in place and stays theirs.
    {"OwnerNotKeepable",
     false,
     {true, 0},
     [](const Installation& install) {
       ASSERT_EQ(0, chmod(install.dir().Join("Setting").c_str(), 0777));
       ASSERT_EQ(
           0, chown(install.settings_path().c_str(), kOtherUser, kOtherGroup));
       ASSERT_EQ(0, chmod(install.settings_path().c_str(), 0666));
     },
     true,
     [](const Installation& install, const StatInfo& before) {
       const StatInfo after = StatOf(install.settings_path());
       EXPECT_EQ(before.inode, after.inode);
       EXPECT_EQ(kOtherUser, after.owner);
       EXPECT_EQ(kOtherGroup, after.group);
       EXPECT_EQ(0666u, after.mode);
       EXPECT_EQ(std::vector<std::string>{"Tessarin.ini"},
                 FilesBesideSettings(install));
     }},
    // Another name for the same file sees the answer too.
    {"HardLink",
     true,
     {},
     [](const Installation& install) {
       ASSERT_EQ(0, link(install.settings_path().c_str(),
                         install.dir().Join("Setting/Backup.ini").c_str()));
     },
     true,
     [](const Installation& install, const StatInfo& before) {
       EXPECT_EQ(before.inode, StatOf(install.settings_path()).inode);
       EXPECT_EQ(2u, StatOf(install.settings_path()).links);
       EXPECT_EQ(install.Settings(),
                 ReadFileOrDie(install.dir().Join("Setting/Backup.ini")));
     }},
    // Writers killed in the middle of a write left their temporary files;
    // the next answer is not stopped by them and removes them, but not the
    // one of a writer that is still running.
    {"LeftoverTemporaryFiles",
     false,
     {},
     [](const Installation& install) {
       const std::string dead = std::to_string(EndedProcessId());
       const std::string alive = std::to_string(getpid());
       for (const std::string& suffix :
            {dead + "-0", dead + "-1", dead + "-0123456789abcdef",
             alive + "-0"}) {
         WriteFileOrDie(install.settings_path() + ".tmp-" + suffix, kOriginal);
       }
     },
     true,
     [](const Installation& install, const StatInfo&) {
       EXPECT_EQ((std::vector<std::string>{
                     "Tessarin.ini",
                     "Tessarin.ini.tmp-" + std::to_string(getpid()) + "-0"}),
                 FilesBesideSettings(install));
     }},
};

class WriteFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(WriteFaultTest, HostSeesAStoredAnswerOrAStillRaisedFlag) {
  const FaultCase& c = GetParam();
  if (g_launcher.wine() && !c.on_windows)
    GTEST_SKIP() << "This failure cannot be arranged for Windows.";
  if ((c.options.as_nobody || c.stage) && geteuid() != 0 &&
      std::string(c.name) != "HardLink" &&
      std::string(c.name) != "LeftoverTemporaryFiles") {
    SKIP_CANNOT_ARRANGE("needs root to arrange owners and users");
  }

  Installation install;
  install.WriteSettings(kOriginal);
  if (c.options.as_nobody) {
    // The stand-in libcef writes its record into the installation folder.
    ASSERT_EQ(0, chmod(install.dir().path().c_str(), 0777));
  }
  if (c.stage)
    c.stage(install);
  const StatInfo before = StatOf(install.settings_path());

  const Installation::Run run = g_launcher.wine()
                                    ? install.RunToEnd()
                                    : install.RunNativelyToEnd(c.options);
  ASSERT_EQ(testing_support::kCefExitCode, run.exit_status);
  ASSERT_TRUE(install.CefWasCalled());
  const std::string pid = install.CefCall().at("pid");

  const std::string after = install.Settings();
  if (g_launcher.wine()) {
    // Wine writes the file in its own layout; the values are what count.
    EXPECT_EQ(c.answered ? "0" : "1", ProfileValue(after, "Live", "Click"));
    if (c.answered) {
      EXPECT_EQ(pid, ProfileValue(after, "Live", "ProcessId"));
    }
  } else if (c.answered) {
    EXPECT_EQ(SettingsWith("0", pid), after);
  } else if (!c.check) {
    EXPECT_EQ(kOriginal, after);
  } else {
    EXPECT_EQ("1", ProfileValue(after, "Live", "Click"));
  }
  if (c.check)
    c.check(install, before);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         WriteFaultTest,
                         testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

// Right after the ID's write, the host saves its whole text from memory:
// the flag raised and an ID of before. The flag's write must not lower the
// flag over an ID that is not the writer's: the host's request stands, for
// the next start to answer.
TEST(HostSavesBetweenTheWritesTest, FlagIsLoweredOnlyOverOwnId) {
  if (g_launcher.wine())
    GTEST_SKIP() << "the Windows profile functions take no request";
  Installation install;
  install.WriteSettings(kOriginal);
  testing_support::NativeStartOptions options;
  options.host_saves_after_rename = 1;
  options.host_text = install.dir().Join("host-text.ini");
  WriteFileOrDie(options.host_text, kOriginal);
  const Installation::Run run = install.RunNativelyToEnd(options);
  EXPECT_EQ(testing_support::kCefExitCode, run.exit_status);
  EXPECT_EQ(kOriginal, install.Settings())
      << "the flag was lowered over an ID that is not the writer's";
}

// The host writes its file in place, as the Windows profile functions do,
// without a lock shared with the sub-processes: it reads the file, raises
// "Start" and writes the whole text back.
void HostRaisesStart(const std::string& settings_path) {
  std::string text = ReadFileOrDie(settings_path);
  const std::string::size_type start = text.find("Start=0");
  if (start == std::string::npos)
    return;
  text[start + 6] = '1';
  const int fd = open(settings_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0)
    return;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    ADD_FAILURE() << "the host's write failed";
  close(fd);
}

// While a sub-process answers "Click", the host raises "Start" at a random
// moment, opening its file with O_TRUNC and writing the whole text through
// that descriptor. Its raise may come too late to be answered, but it
// should not be lost: afterwards "Start" is still raised, or answered by
// the sub-process. The writer's lease sees every such open but one that
// found the file by name just before the swap and reaches the lease just
// after the writer's look that follows it (docs/design.md, "Writing on
// Linux"): a span of about a microsecond, in which none of 1,000 rounds
// landed when this was written. A machine busy with other work widens it,
// so a few are allowed.
TEST(HostRaceTest, HostWriteDuringAnAnswerIsRarelyLost) {
  if (g_launcher.wine()) {
    GTEST_SKIP() << "Wine's profile functions are not this project's: "
                    "bench/host_race_wine.py measures their figure.";
  }
  const int rounds = 1000;
  const std::string original =
      "[Live]\r\nClick=1\r\nProcessId=0\r\nStart=0\r\nProcessNew=0\r\n";
  Installation install;
  install.DisableSettingsSnapshot();
  install.WriteSettings(original);

  // One undisturbed start gives the span over which the host's writes are
  // spread.
  const long long span = std::max(500ll, install.MeasureStartMicroseconds());

  std::mt19937 random(20261216);
  int lost = 0, answered = 0, still_raised = 0;
  for (int round = 0; round < rounds; ++round) {
    install.WriteSettings(original);
    const long long delay =
        std::uniform_int_distribution<long long>(0, span)(random);
    const pid_t child = install.StartAsync();
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    HostRaisesStart(install.settings_path());
    testing_support::WaitChild(child);

    const std::string after = install.Settings();
    const std::string start = ProfileValue(after, "Live", "Start");
    const std::string process_new = ProfileValue(after, "Live", "ProcessNew");
    if (start == "1")
      ++still_raised;
    else if (start == "0" && process_new != "0" && !process_new.empty())
      ++answered;
    else
      ++lost;
  }
  std::printf(
      "host writes during an answer: %d rounds, lost %d (%.1f per 1,000), "
      "answered %d, still raised %d\n",
      rounds, lost, 1000.0 * lost / rounds, answered, still_raised);
  EXPECT_LE(lost * 1000, rounds * 5) << "more than 5 in 1,000 lost";
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::RunInstallationTests(argc, argv);
}
