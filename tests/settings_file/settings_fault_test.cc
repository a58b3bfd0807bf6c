// Hostile settings files and faults during a write, for the Linux build,
// whose profile module is the project's own: the sub-process neither
// crashes nor hangs, writes nothing but the value it answers, and leaves the
// host's file either as it was or fully written.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

std::vector<std::string> TemporaryFilesIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : ListTree(folder)) {
    if (name != "Tessarin.ini")
      found.push_back(name);
  }
  return found;
}

// Killed at any instant of its writes, a sub-process leaves the settings
// file as it was, with the ID written, or with both values written: never
// torn or truncated. What a killed writer leaves beside the file does not
// stop the next one, which removes it.
TEST(SettingsFaultTest, KillDuringWriteNeverTearsTheFile) {
  Installation install;
  install.DisableSettingsSnapshot();
  std::string host_data = "[Data]\r\n";
  for (int i = 0; i < 150000; ++i) {
    char line[64];
    std::snprintf(line, sizeof(line), "Key%06d=a value the host keeps\r\n", i);
    host_data += line;
  }
  const std::string original =
      "[Live]\r\nClick=1\r\nProcessId=0\r\n" + host_data;
  install.WriteSettings(original);

  // One undisturbed run gives the span over which the kills are spread.
  const long long span = std::max(1000ll, install.MeasureStartMicroseconds());

  const std::string folder = install.dir().Join("Setting");
  constexpr int kKills = 60;
  int kept_old = 0, id_only = 0, fully_written = 0, torn = 0;
  int kills_with_leftovers = 0, most_left_over = 0;
  std::set<std::string> seen_left_over;
  for (int kill_index = 0; kill_index < kKills; ++kill_index) {
    install.WriteSettings(original);
    // The host keeps its file private: no copy of it may be readable by
    // others, not even one a killed writer left half written.
    ASSERT_EQ(0, chmod(install.settings_path().c_str(), 0600));
    const pid_t child = install.StartAsync();
    usleep(static_cast<useconds_t>(span * kill_index / kKills));
    kill(child, SIGKILL);
    testing_support::WaitChild(child);

    const std::string pid = std::to_string(child);
    const std::string after = install.Settings();
    if (after == original) {
      ++kept_old;
    } else if (after ==
               "[Live]\r\nClick=1\r\nProcessId=" + pid + "\r\n" + host_data) {
      ++id_only;
    } else if (after ==
               "[Live]\r\nClick=0\r\nProcessId=" + pid + "\r\n" + host_data) {
      ++fully_written;
    } else {
      ++torn;
      ADD_FAILURE() << "torn settings file after kill " << kill_index
                    << " (size " << after.size() << ")";
    }
    const std::vector<std::string> left_over = TemporaryFilesIn(folder);
    for (const std::string& name : left_over) {
      struct stat info;
      ASSERT_EQ(0, stat((folder + "/" + name).c_str(), &info));
      EXPECT_EQ(0600u, info.st_mode & 07777) << name;
    }
    most_left_over =
        std::max(most_left_over, static_cast<int>(left_over.size()));
    // Leftovers stay until a writer gets the lock; only new ones show this
    // kill.
    bool new_left_over = false;
    for (const std::string& name : left_over)
      new_left_over |= seen_left_over.insert(name).second;
    if (new_left_over)
      ++kills_with_leftovers;
  }
  // Kills that all landed before the first write or after the last would
  // prove nothing: some must have met a writer in the middle of a write,
  // shown by a temporary file it left or by the ID stored with the flag
  // still raised.
  EXPECT_GT(kills_with_leftovers + id_only, 0)
      << "no kill landed during a write";

  // The next writer answers with the leftovers present and removes them.
  install.WriteSettings(original);
  const Installation::Run run = install.RunToEnd();
  EXPECT_EQ("[Live]\r\nClick=0\r\nProcessId=" + std::to_string(run.pid) +
                "\r\n" + host_data,
            install.Settings());
  EXPECT_TRUE(TemporaryFilesIn(folder).empty());
  std::printf(
      "kills: %d (file kept old: %d, ID written: %d, both written: %d, "
      "torn: %d); kills that left temporary files: %d, most present at "
      "once: %d\n",
      kKills, kept_old, id_only, fully_written, torn, kills_with_leftovers,
      most_left_over);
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

// The write path's failures leave the file byte for byte as it was and no
// temporary file behind; the sub-process still hands over to CEF.
TEST(SettingsFaultTest, FullDiskLeavesFileAsItWas) {
  Installation install;
  const std::string folder = install.dir().Join("Setting");
  mkdir(folder.c_str(), 0755);
  ScopedMount small_disk(folder, "tmpfs", "tmpfs", 0, "size=1m");
  if (!small_disk.mounted())
    SKIP_CANNOT_ARRANGE("cannot mount a tmpfs: " << small_disk.error());

  // 600 KiB of settings leave no room for a second copy.
  const std::string original =
      "[Live]\r\nClick=1\r\nProcessId=0\r\n[Data]\r\nBlob=" +
      std::string(600 << 10, 'd') + "\r\n";
  install.WriteSettings(original);

  ExpectCefCalledByThisProcess(install, install.RunToEnd());
  EXPECT_EQ(original, install.Settings());
  EXPECT_TRUE(TemporaryFilesIn(folder).empty());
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
  EXPECT_TRUE(TemporaryFilesIn(folder).empty());
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::RunInstallationTests(argc, argv);
}
