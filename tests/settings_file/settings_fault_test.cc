// Hostile settings files and faults during a write, for the Linux build,
// whose profile module is the project's own: the sub-process neither
// crashes nor hangs, writes nothing but the value it answers, and leaves the
// host's file as it was or with the answer in it, killed or on a full disk.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_support/child_process.h"
#include "tests/test_support/installation.h"
#include "tests/test_support/scratch_dir.h"

namespace {

using std::string_literals::operator""s;
using testing_support::ExpectCefCalledByThisProcess;
using testing_support::Installation;
using testing_support::kCefExitCode;
using testing_support::ListTree;

// Deterministic bytes that look like nothing in particular.
std::string PseudoRandomBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

struct HostileCase {
  const char* name;
  std::function<std::string()> content;
  // The file after a start whose process ID is |pid|: spelled out, so that
  // a wrong edit fails.
  std::function<std::string(const std::string& pid)> expected;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

const HostileCase kHostileCases[] = {
    {"BinaryGarbage", [] { return PseudoRandomBytes(1 << 20); },
     [](const std::string&) { return PseudoRandomBytes(1 << 20); }},
    {"NulBytesAfterTheFlag",
     [] { return "[Live]\r\nClick=\0"s + std::string(1 << 20, '\0'); },
     [](const std::string&) {
       return "[Live]\r\nClick=\0"s + std::string(1 << 20, '\0');
     }},
    {"MegabyteLineBeforeRequest",
     [] { return std::string(1 << 20, 'x') + "\r\n[Live]\r\nClick=1\r\n"; },
     [](const std::string& pid) {
       return std::string(1 << 20, 'x') +
              "\r\n[Live]\r\nClick=0\r\nProcessId=" + pid + "\r\n";
     }},
    {"MegabyteValueAfterRequest",
     [] {
       return "[Live]\r\nClick=1\r\nNote=" + std::string(1 << 20, 'n') +
              "\r\n[Other]\r\n" + PseudoRandomBytes(4096);
     },
     [](const std::string& pid) {
       return "[Live]\r\nClick=0\r\nNote=" + std::string(1 << 20, 'n') +
              "\r\nProcessId=" + pid + "\r\n[Other]\r\n" +
              PseudoRandomBytes(4096);
     }},
    {"NoLineBreaksAtAll",
     [] { return "[Live]Click=1" + std::string(1 << 20, 'y'); },
     [](const std::string&) {
       return "[Live]Click=1" + std::string(1 << 20, 'y');
     }},
};

class HostileSettingsTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileSettingsTest, AnswersOnlyARealRequestAndChangesNothingElse) {
  const HostileCase& c = GetParam();
  Installation install;
  install.WriteSettings(c.content());

  const Installation::Run run = install.RunToEnd();
  ExpectCefCalledByThisProcess(install, run);
  EXPECT_TRUE(c.expected(std::to_string(run.pid)) == install.Settings());
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         HostileSettingsTest,
                         testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.name);
                         });

// A file of hundreds of megabytes is no settings file: it is not read into
// memory, no request is seen in it, and it is left alone.
TEST(HostileSettingsTest, HugeFileIsRefusedAndLeftAlone) {
  Installation install;
  install.DisableSettingsSnapshot();
  const std::string head = "[Live]\r\nClick=1\r\n";
  install.WriteSettings(head);
  constexpr off_t kHugeSize = 300ll << 20;
  ASSERT_EQ(0, truncate(install.settings_path().c_str(), kHugeSize));
  const struct timespec modified = install.SettingsModificationTime();

  ExpectCefCalledByThisProcess(install, install.RunToEnd());
  struct stat info;
  ASSERT_EQ(0, stat(install.settings_path().c_str(), &info));
  EXPECT_EQ(kHugeSize, info.st_size);
  EXPECT_EQ(modified.tv_sec, info.st_mtim.tv_sec);
  EXPECT_EQ(modified.tv_nsec, info.st_mtim.tv_nsec);
}

// Settings paths that are no regular file count as missing; a FIFO must not
// make the sub-process wait for a writer.
TEST(HostileSettingsTest, PathThatIsNoRegularFileCountsAsMissing) {
  const std::vector<std::pair<const char*, std::function<void(const char*)>>>
      kinds = {
          {"folder", [](const char* path) { mkdir(path, 0755); }},
          {"fifo", [](const char* path) { mkfifo(path, 0644); }},
          {"dangling link",
           [](const char* path) { symlink("nowhere.ini", path); }},
      };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    Installation install;
    mkdir(install.dir().Join("Setting").c_str(), 0755);
    make(install.settings_path().c_str());
    const std::vector<std::string> before = ListTree(install.dir().path());

    ExpectCefCalledByThisProcess(install, install.RunToEnd());
    std::vector<std::string> after = ListTree(install.dir().path());
    after.erase(std::remove(after.begin(), after.end(), "cef_call.txt"),
                after.end());
    EXPECT_EQ(before, after);
  }
}

// Root reads any file, so the sub-process runs as "nobody" here.
TEST(HostileSettingsTest, UnreadableFileIsNoRequest) {
  if (geteuid() != 0)
    SKIP_CANNOT_ARRANGE("needs root to start the sub-process as another user");
  Installation install;
  const std::string original = "[Live]\r\nClick=1\r\n";
  install.WriteSettings(original);
  ASSERT_EQ(0, chmod(install.settings_path().c_str(), 0));
  // The stand-in writes its record into the installation folder.
  ASSERT_EQ(0, chmod(install.dir().path().c_str(), 0777));

  testing_support::NativeStartOptions as_nobody;
  as_nobody.as_nobody = true;
  EXPECT_EQ(kCefExitCode, install.RunNativelyToEnd(as_nobody).exit_status);
  EXPECT_TRUE(install.CefWasCalled());
  EXPECT_EQ(original, install.Settings());
}

std::vector<std::string> FilesBeside(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : ListTree(folder)) {
    if (name != "Tessarin.ini")
      found.push_back(name);
  }
  return found;
}

// One call the sub-process made on its settings file, as the fault
// injector logs it.
struct LoggedCall {
  std::string name;
  long long offset = -1;
  long long size = -1;
};

std::vector<LoggedCall> ReadStepLog(const std::string& path) {
  std::vector<LoggedCall> calls;
  for (const std::string& line :
       testing_support::SplitLines(testing_support::ReadFileOrDie(path))) {
    char name[32] = {};
    LoggedCall call;
    int pid = 0, number = 0;
    if (std::sscanf(line.c_str(), "%d %d %31s %lld %lld", &pid, &number, name,
                    &call.offset, &call.size) >= 3) {
      call.name = name;
      calls.push_back(call);
    }
  }
  return calls;
}

constexpr long long kPageSize = 4096;

// How many pages of the file a write of |call| copies.
long long PagesOf(const LoggedCall& call) {
  if (call.size <= 0)
    return 0;
  return (call.offset + call.size - 1) / kPageSize - call.offset / kPageSize +
         1;
}

// A host file for the kills: "<id>" in |text| stands for the value of
// ProcessId before the answer, with sections before and after [Live].
struct KillFixture {
  const char* name;
  std::string before_live;
  std::string stored_id;
  std::string after_live;
};

std::string LiveText(const KillFixture& f,
                     const std::string& click,
                     const std::string& id) {
  return f.before_live + "[Live]\r\nClick=" + click + "\r\nProcessId=" + id +
         "\r\n" + f.after_live;
}

// Whether |text| is |expected| followed by nothing but blanks.
bool IsWithTrailingBlanks(const std::string& text,
                          const std::string& expected) {
  return text.size() >= expected.size() &&
         text.compare(0, expected.size(), expected) == 0 &&
         text.find_first_not_of(' ', expected.size()) == std::string::npos;
}

// Killed just before each call it makes on the settings file (the reads of
// the flag, the edit's open, lease, read, growth, move, cut and close, for
// the ID and then for the flag), a sub-process leaves the file as it was,
// with the ID written, or with both values written; between the growth
// and the move, or the move and the cut, with blanks after its last line,
// which no read of the file sees. Inside a move that spans pages, a kill
// after some of its pages leaves the new text up to that page boundary and
// the old text (grown by blanks) after it: the one way a kill changes the
// host's bytes (in_place_edit_linux.h).
TEST(SettingsFaultTest, KillAtEveryStepLeavesTheFileWholeButForPageCuts) {
  if (testing_support::g_launcher.fault_injector.empty())
    SKIP_CANNOT_ARRANGE("no --fault-injector given");
  std::string data_block = "[Data]\r\n";
  for (int i = 0; data_block.size() < 3 * kPageSize; ++i)
    data_block += "Key" + std::to_string(i) + "=a value the host keeps\r\n";
  const KillFixture fixtures[] = {
      // The ID grows, in a file of one page; its last line has no break.
      {"OnePageIdGrows", "[Window]\r\nWidth=800\r\n", "0",
       "[Host]\r\nTheme=dark\r\nVolume=3"},
      // The ID shrinks, so the file is cut.
      {"OnePageIdShrinks", "[Window]\r\nWidth=800\r\n", "123456789012",
       "[Host]\r\nTheme=dark\r\nVolume=3"},
      // The ID grows, and what moves spans four pages.
      {"MovedSpansPages", "[Window]\r\nWidth=800\r\n", "0", data_block},
  };
  for (const KillFixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    Installation install;
    install.DisableSettingsSnapshot();
    const std::string original = LiveText(f, "1", f.stored_id);
    install.WriteSettings(original);
    testing_support::NativeStartOptions logging;
    logging.step_log = install.dir().Join("steps.log");
    const Installation::Run undisturbed = install.RunNativelyToEnd(logging);
    ASSERT_EQ(kCefExitCode, undisturbed.exit_status);
    ASSERT_EQ(LiveText(f, "0", std::to_string(undisturbed.pid)),
              install.Settings());
    const std::vector<LoggedCall> calls = ReadStepLog(logging.step_log);
    ASSERT_GT(calls.size(), 10u) << "the calls were not logged";

    int whole = 0, with_blanks = 0, page_cuts = 0;
    for (size_t step = 1; step <= calls.size(); ++step) {
      const LoggedCall& call = calls[step - 1];
      const long long cuts =
          call.name == "pwrite" ? std::max(0ll, PagesOf(call) - 1) : 0;
      for (long long pages = 0; pages <= cuts; ++pages) {
        SCOPED_TRACE(testing::Message() << "killed at call " << step << " ("
                                        << call.name << ") after " << pages
                                        << " pages");
        install.WriteSettings(original);
        testing_support::NativeStartOptions kill;
        kill.kill_at_step = static_cast<int>(step);
        kill.kill_after_pages = static_cast<int>(pages);
        const Installation::Run run = install.RunNativelyToEnd(kill);
        const std::string pid = std::to_string(run.pid);
        const std::string after = install.Settings();
        const std::string states[] = {original, LiveText(f, "1", pid),
                                      LiveText(f, "0", pid)};
        bool matched = false;
        for (const std::string& state : states) {
          if (after == state) {
            ++whole;
            matched = true;
          } else if (IsWithTrailingBlanks(after, state)) {
            ++with_blanks;
            matched = true;
          }
        }
        EXPECT_TRUE(FilesBeside(install.dir().Join("Setting")).empty());
        if (matched)
          continue;
        // A cut inside the move: the new text up to the page boundary, the
        // file as grown before the move after it.
        ASSERT_GT(pages, 0) << "torn file:\n" << after;
        const std::string answered = LiveText(f, "1", pid);
        const size_t cut = static_cast<size_t>(
            (call.offset / kPageSize + pages) * kPageSize);
        std::string grown = original;
        grown.resize(std::max(original.size(), answered.size()), ' ');
        EXPECT_EQ(answered.substr(0, cut) + grown.substr(cut), after);
        ++page_cuts;
      }
    }
    std::printf(
        "%s: %zu calls; killed before each and between the pages of each "
        "write: whole %d, with blanks at the end %d, cut between pages %d\n",
        f.name, calls.size(), whole, with_blanks, page_cuts);
    EXPECT_GT(whole, 0);
  }
}

// Mounts a file system for one test and removes it afterwards.
class ScopedMount {
 public:
  ScopedMount(const std::string& target,
              const char* type,
              const char* source,
              unsigned long flags,
              const char* options)
      : target_(target),
        mounted_(mount(source, target.c_str(), type, flags, options) == 0),
        error_(errno) {}
  ~ScopedMount() {
    if (mounted_)
      umount2(target_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string error() const { return std::strerror(error_); }

 private:
  std::string target_;
  bool mounted_;
  int error_;
};

// A full file system: the answer's growth fails before any byte of the
// host's moves, and the file stays byte for byte as it was, with or
// without a second name; the sub-process still hands over to CEF. The file
// fills its last page to the end, so that the answer's growth needs a page
// the full disk does not have, whatever the ID: any ID of two digits or
// more (every process a test starts) is longer than the 0 it replaces.
TEST(SettingsFaultTest, FullDiskLeavesFileAsItWas) {
  for (const bool hard_linked : {false, true}) {
    SCOPED_TRACE(hard_linked ? "hard-linked" : "one name");
    Installation install;
    const std::string folder = install.dir().Join("Setting");
    mkdir(folder.c_str(), 0755);
    ScopedMount small_disk(folder, "tmpfs", "tmpfs", 0, "size=64k");
    if (!small_disk.mounted())
      SKIP_CANNOT_ARRANGE("cannot mount a tmpfs: " << small_disk.error());
    std::string original = "[Live]\r\nClick=1\r\nProcessId=0\r\n[Data]\r\n";
    original += "Blob=" + std::string(4096 - original.size() - 7, 'd') + "\r\n";
    ASSERT_EQ(4096u, original.size());
    install.WriteSettings(original);
    if (hard_linked) {
      ASSERT_EQ(0, link(install.settings_path().c_str(),
                        (folder + "/Backup.ini").c_str()));
    }
    // Fill the rest of the file system.
    const std::string filler = folder + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);

    ExpectCefCalledByThisProcess(install, install.RunToEnd());
    EXPECT_EQ(original, install.Settings());
    unlink(filler.c_str());
    unlink((folder + "/Backup.ini").c_str());
  }
}

TEST(SettingsFaultTest, ReadOnlyFolderLeavesFileAsItWas) {
  Installation install;
  const std::string original = "[Live]\r\nClick=1\r\nProcessId=0\r\n";
  install.WriteSettings(original);
  const std::string folder = install.dir().Join("Setting");
  ScopedMount bind(folder, nullptr, folder.c_str(), MS_BIND, nullptr);
  if (!bind.mounted())
    SKIP_CANNOT_ARRANGE("cannot bind-mount: " << bind.error());
  ScopedMount read_only(folder, nullptr, folder.c_str(),
                        MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
  ASSERT_TRUE(read_only.mounted()) << read_only.error();

  ExpectCefCalledByThisProcess(install, install.RunToEnd());
  EXPECT_EQ(original, install.Settings());
  EXPECT_TRUE(FilesBeside(folder).empty());
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::RunInstallationTests(argc, argv);
}
