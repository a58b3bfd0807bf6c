// Injected failures on the hand-off's writes, and what the host finds in its
// settings file after each: a flag is lowered only over a stored answer, a
// file the host made read-only is left alone, the host's owner, links and
// permissions stay, a file of another user is never written without a
// lease, and no host write that lands during an answer is lost.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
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

// The user the sub-process runs as with |as_nobody|.
uid_t NobodyUid() {
  const struct passwd* nobody = getpwnam("nobody");
  return nobody ? nobody->pw_uid : 65534;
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
    // may: it is written in place, as every file is.
    {"FolderNotWritable",
     false,
     {true, 0},
     [](const Installation& install) {
       const std::string folder = install.dir().Join("Setting");
       ASSERT_EQ(0, chown(install.settings_path().c_str(), NobodyUid(),
                          static_cast<gid_t>(-1)));
       ASSERT_EQ(0, chown(folder.c_str(), kOtherUser, kOtherGroup));
       ASSERT_EQ(0, chmod(folder.c_str(), 0555));
     },
     true,
     [](const Installation& install, const StatInfo& before) {
       EXPECT_EQ(before.inode, StatOf(install.settings_path()).inode);
       EXPECT_EQ(std::vector<std::string>{"Tessarin.ini"},
                 FilesBesideSettings(install));
     }},
    // The file belongs to another user, who lets everyone write it: the
    // sub-process may not lease it, so it cannot tell whether that user is
    // in the middle of writing it, and leaves it byte for byte as it was,
    // the flag raised.
    {"OtherUsersFile",
     false,
     {true, 0},
     [](const Installation& install) {
       ASSERT_EQ(0, chmod(install.dir().Join("Setting").c_str(), 0777));
       ASSERT_EQ(
           0, chown(install.settings_path().c_str(), kOtherUser, kOtherGroup));
       ASSERT_EQ(0, chmod(install.settings_path().c_str(), 0666));
     },
     false,
     [](const Installation& install, const StatInfo& before) {
       const StatInfo after = StatOf(install.settings_path());
       EXPECT_EQ(kOriginal, install.Settings());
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
};

class WriteFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(WriteFaultTest, HostSeesAStoredAnswerOrAStillRaisedFlag) {
  const FaultCase& c = GetParam();
  if (g_launcher.wine() && !c.on_windows)
    GTEST_SKIP() << "This failure cannot be arranged for Windows.";
  if ((c.options.as_nobody || c.stage) && geteuid() != 0 &&
      std::string(c.name) != "HardLink") {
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
  options.host_saves_after_edit = 1;
  options.host_text = install.dir().Join("host-text.ini");
  WriteFileOrDie(options.host_text, kOriginal);
  const Installation::Run run = install.RunNativelyToEnd(options);
  EXPECT_EQ(testing_support::kCefExitCode, run.exit_status);
  EXPECT_EQ(kOriginal, install.Settings())
      << "the flag was lowered over an ID that is not the writer's";
}

// The host writes its file in place, as the Windows profile functions do,
// without a lock shared with the sub-processes: it reads the file, raises
// "Start" and writes the whole text back through a descriptor opened with
// O_TRUNC.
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

// Another host thread appends a line of its own by name.
void HostAppends(const std::string& settings_path, const std::string& line) {
  const int fd = open(settings_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "the host could not open its file";
    return;
  }
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    ADD_FAILURE() << "the host's append failed";
  close(fd);
}

// While a sub-process answers "Click", one host thread raises "Start" and
// four others append lines of their own, each at a random moment. The host
// serialises its own threads (a rewrite and an append of the host's would
// otherwise race each other), but not with the sub-process. The raise may
// come too late to be answered, and the host's rewrite may write over the
// answer, but no host write is lost: afterwards "Start" is still raised or
// answered by the sub-process, and every appended line is in the file.
TEST(HostRaceTest, NoHostWriteDuringAnAnswerIsLost) {
  if (g_launcher.wine()) {
    GTEST_SKIP() << "Wine's profile functions are not this project's: "
                    "bench/host_race_wine.py measures their figure.";
  }
  constexpr int kRounds = 500;
  constexpr int kAppenders = 4;
  const std::string original =
      "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nProcessId=0\r\n"
      "Start=0\r\nProcessNew=0\r\n[Host]\r\n";
  Installation install;
  install.DisableSettingsSnapshot();
  install.WriteSettings(original);

  // One undisturbed start gives the span over which the host's writes are
  // spread.
  const long long span = std::max(500ll, install.MeasureStartMicroseconds());

  std::mt19937 random(20261216);
  int raises_lost = 0, answered = 0, still_raised = 0, lines_lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    install.WriteSettings(original);
    std::vector<long long> delays;
    for (int i = 0; i <= kAppenders; ++i)
      delays.push_back(
          std::uniform_int_distribution<long long>(0, span)(random));
    std::mutex host_lock;
    std::vector<std::string> lines;
    const pid_t child = install.StartAsync();
    std::vector<std::thread> hosts;
    for (int i = 0; i <= kAppenders; ++i) {
      const std::string line = "Round" + std::to_string(round) + "Host" +
                               std::to_string(i) + "=kept\r\n";
      if (i > 0)
        lines.push_back(line);
      hosts.emplace_back([&, i, line] {
        std::this_thread::sleep_for(std::chrono::microseconds(delays[i]));
        std::lock_guard<std::mutex> serialised(host_lock);
        if (i == 0)
          HostRaisesStart(install.settings_path());
        else
          HostAppends(install.settings_path(), line);
      });
    }
    for (std::thread& host : hosts)
      host.join();
    testing_support::WaitChild(child);

    const std::string after = install.Settings();
    const std::string start = ProfileValue(after, "Live", "Start");
    const std::string process_new = ProfileValue(after, "Live", "ProcessNew");
    if (start == "1")
      ++still_raised;
    else if (start == "0" && process_new != "0" && !process_new.empty())
      ++answered;
    else
      ++raises_lost;
    for (const std::string& line : lines) {
      if (after.find(line) == std::string::npos)
        ++lines_lost;
    }
  }
  std::printf(
      "host writes during an answer: %d rounds; raises lost %d, answered "
      "%d, still raised %d; appended lines lost %d of %d\n",
      kRounds, raises_lost, answered, still_raised, lines_lost,
      kRounds * kAppenders);
  EXPECT_EQ(0, raises_lost);
  EXPECT_EQ(0, lines_lost);
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::RunInstallationTests(argc, argv);
}
