#include "profile/profile_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/test_support/scratch_dir.h"

namespace {

using testing_support::FileExists;
using testing_support::ListTree;
using testing_support::ReadFileOrDie;
using testing_support::ScratchDir;
using testing_support::WriteFileOrDie;

constexpr size_t kBufferSize = 30;

std::string Read(const std::string& path, const char* key) {
  return profile::ReadProfileString(path, "Live", key, kBufferSize);
}

class ProfileFileTest : public testing::Test {
 protected:
  std::string SettingsPath() const { return dir_.Join("Tessarin.ini"); }

  ScratchDir dir_;
};

TEST_F(ProfileFileTest, MissingFileOrFolderReadsEmptyAndCreatesNothing) {
  EXPECT_EQ("", Read(SettingsPath(), "Click"));
  EXPECT_EQ("", Read(dir_.Join("Setting/Tessarin.ini"), "Click"));
  EXPECT_TRUE(ListTree(dir_.path()).empty());
}

TEST_F(ProfileFileTest, WriteReplacesOneValueAndKeepsTheRest) {
  WriteFileOrDie(SettingsPath(), "; kept\r\n[Live]\r\nClick = 1\r\n");
  EXPECT_TRUE(
      profile::WriteProfileString(SettingsPath(), "Live", "Click", "0"));
  EXPECT_EQ("; kept\r\n[Live]\r\nClick = 0\r\n", ReadFileOrDie(SettingsPath()));
  // Nothing is made beside it.
  EXPECT_EQ(std::vector<std::string>{"Tessarin.ini"}, ListTree(dir_.path()));
}

TEST_F(ProfileFileTest, WriteCreatesMissingFileButNotMissingFolder) {
  EXPECT_TRUE(
      profile::WriteProfileString(SettingsPath(), "Live", "ProcessId", "9"));
  EXPECT_EQ("[Live]\nProcessId=9\n", ReadFileOrDie(SettingsPath()));

  EXPECT_FALSE(profile::WriteProfileString(dir_.Join("Setting/Tessarin.ini"),
                                           "Live", "ProcessId", "9"));
  EXPECT_FALSE(FileExists(dir_.Join("Setting")));
}

TEST_F(ProfileFileTest, WriteKeepsPermissionBits) {
  WriteFileOrDie(SettingsPath(), "[Live]\nClick=1\n");
  ASSERT_EQ(0, chmod(SettingsPath().c_str(), 0640));
  ASSERT_TRUE(
      profile::WriteProfileString(SettingsPath(), "Live", "Click", "0"));
  struct stat info;
  ASSERT_EQ(0, stat(SettingsPath().c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);
}

TEST_F(ProfileFileTest, WriteThroughSymbolicLinkWritesTargetAndKeepsLink) {
  const std::string target = dir_.Join("real.ini");
  WriteFileOrDie(target, "[Live]\nClick=1\n");
  ASSERT_EQ(0, symlink("real.ini", SettingsPath().c_str()));

  ASSERT_TRUE(
      profile::WriteProfileString(SettingsPath(), "Live", "Click", "0"));
  struct stat info;
  ASSERT_EQ(0, lstat(SettingsPath().c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ("[Live]\nClick=0\n", ReadFileOrDie(target));
}

// A file with a second name is written in place, so that both names see
// the new value. The rest of the file moves to make room for a longer value
// or to close up behind a shorter one, which also cuts the file to its new
// length. The rest is longer than one chunk of the move.
TEST_F(ProfileFileTest, InPlaceWriteMovesTheRestOfTheFile) {
  const std::string rest =
      "Start=0\n[Window]\nText=" + std::string(150000, 'w') + "\nEnd=1\n";
  const std::string other_name = dir_.Join("other-name.ini");
  const struct {
    const char* name;
    const char* old_value;
    const char* new_value;
  } cases[] = {{"shorter", "123456", "7"}, {"longer", "7", "123456"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(other_name.c_str());
    WriteFileOrDie(SettingsPath(), std::string("[Live]\nProcessId=") +
                                       c.old_value + "\n" + rest);
    ASSERT_EQ(0, link(SettingsPath().c_str(), other_name.c_str()));
    struct stat before;
    ASSERT_EQ(0, stat(SettingsPath().c_str(), &before));

    ASSERT_TRUE(profile::WriteProfileString(SettingsPath(), "Live", "ProcessId",
                                            c.new_value));
    const std::string expected =
        std::string("[Live]\nProcessId=") + c.new_value + "\n" + rest;
    EXPECT_TRUE(expected == ReadFileOrDie(SettingsPath()));
    EXPECT_TRUE(expected == ReadFileOrDie(other_name));
    struct stat after;
    ASSERT_EQ(0, stat(SettingsPath().c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(static_cast<off_t>(expected.size()), after.st_size);
  }
}

TEST_F(ProfileFileTest, WriteOfSameValueLeavesFileUntouched) {
  WriteFileOrDie(SettingsPath(), "[Live]\nClick=0\n");
  struct stat before;
  ASSERT_EQ(0, stat(SettingsPath().c_str(), &before));
  EXPECT_TRUE(
      profile::WriteProfileString(SettingsPath(), "Live", "Click", "0"));
  struct stat after;
  ASSERT_EQ(0, stat(SettingsPath().c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(ProfileFileTest, RefusedValueLeavesFileAsItWas) {
  const std::string original = "[Live]\nClick=1\n";
  WriteFileOrDie(SettingsPath(), original);
  EXPECT_FALSE(
      profile::WriteProfileString(SettingsPath(), "Live", "Click", "0\n[X]"));
  EXPECT_EQ(original, ReadFileOrDie(SettingsPath()));
  EXPECT_EQ(std::vector<std::string>{"Tessarin.ini"}, ListTree(dir_.path()));
}

// Paths that are not regular files read as missing and are never written,
// and a FIFO is never opened in a way that could block.
TEST_F(ProfileFileTest, NonRegularFilesCountAsMissing) {
  const std::string folder = dir_.Join("folder.ini");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  const std::string fifo = dir_.Join("fifo.ini");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const std::string dangling = dir_.Join("dangling.ini");
  ASSERT_EQ(0, symlink("nowhere.ini", dangling.c_str()));

  for (const std::string& path :
       {folder, fifo, std::string("/dev/null"), dangling}) {
    SCOPED_TRACE(path);
    EXPECT_EQ("", Read(path, "Click"));
    EXPECT_FALSE(profile::WriteProfileString(path, "Live", "Click", "0"));
  }
  EXPECT_FALSE(FileExists(dir_.Join("nowhere.ini")));
  struct stat info;
  ASSERT_EQ(0, lstat(fifo.c_str(), &info));
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(ProfileFileTest, OversizedFileIsNoSettingsFile) {
  WriteFileOrDie(SettingsPath(), "[Live]\nClick=1\n");
  ASSERT_EQ(0, truncate(SettingsPath().c_str(),
                        static_cast<off_t>(profile::kMaxProfileFileSize) + 1));
  EXPECT_EQ("", Read(SettingsPath(), "Click"));
  EXPECT_FALSE(
      profile::WriteProfileString(SettingsPath(), "Live", "Click", "0"));
}

}  // namespace
