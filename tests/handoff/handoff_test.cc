// Runs the built sub-process executable in scratch installations (the
// executable, the stand-in libcef and Setting/Tessarin.ini) and checks what
// it did to the settings file and how it called libcef.
//
// The same cases run against the Linux build and, with --wine, against the
// Windows builds under Wine (the i686 one under 32-bit Wine, the x86_64 one
// under wine64), where Wine's own profile functions do the reading and
// writing.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "profile/profile_text.h"
#include "tests/test_support/child_process.h"
#include "tests/test_support/installation.h"
#include "tests/test_support/scratch_dir.h"
#include "tests/test_support/wine.h"

namespace {

using testing_support::ExpectCefCalledByThisProcess;
using testing_support::g_launcher;
using testing_support::Installation;
using testing_support::IsDecimalProcessId;
using testing_support::kCefExitCode;
using testing_support::ListTree;
using testing_support::ProfileValue;
using testing_support::ReadFileOrDie;

struct HandoffCase {
  const char* name;
  std::string settings;
  // Expected values afterwards; "<pid>" stands for the sub-process's ID.
  const char* click;
  const char* process_id;
  const char* start;
  const char* process_new;
  // The whole file afterwards as the Linux build writes it, every byte it
  // did not change kept; "<pid>" stands for the sub-process's ID.
  const char* linux_text;
};

// Names the case instead of dumping its bytes.
void PrintTo(const HandoffCase& c, std::ostream* os) {
  *os << c.name;
}

const char kPid[] = "<pid>";

const HandoffCase kAnsweredCases[] = {
    {"ClickOnly",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nProcessId=0\r\nStart=0\r\n"
     "ProcessNew=0\r\n",
     "0", kPid, "0", "0",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=0\r\nProcessId=<pid>\r\n"
     "Start=0\r\nProcessNew=0\r\n"},
    {"StartOnly",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=0\r\nProcessId=0\r\nStart=1\r\n"
     "ProcessNew=0\r\n",
     "0", "0", "0", kPid,
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=0\r\nProcessId=0\r\nStart=0\r\n"
     "ProcessNew=<pid>\r\n"},
    {"BothFlags",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nProcessId=0\r\nStart=1\r\n"
     "ProcessNew=0\r\n",
     "0", kPid, "0", kPid,
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=0\r\nProcessId=<pid>\r\n"
     "Start=0\r\nProcessNew=<pid>\r\n"},
    {"FlagsWithoutIdKeys",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nStart=1\r\n", "0", kPid,
     "0", kPid,
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=0\r\nStart=0\r\n"
     "ProcessId=<pid>\r\nProcessNew=<pid>\r\n"},
    {"ProfileSpellingOfOne",
     "[Window]\r\nWidth=800\r\n[live]\r\n  click = \"1\"  \r\n", "0", kPid, "",
     "",
     "[Window]\r\nWidth=800\r\n[live]\r\n  click = 0  \r\nProcessId=<pid>\r\n"},
};

class AnsweredRequestTest : public testing::TestWithParam<HandoffCase> {};

TEST_P(AnsweredRequestTest, WritesIdLowersFlagThenRunsCef) {
  const HandoffCase& c = GetParam();
  Installation install;
  install.WriteSettings(c.settings);

  const Installation::Run run = install.RunToEnd();
  ExpectCefCalledByThisProcess(install, run);

  const std::string pid = install.CefCall().at("pid");
  ASSERT_TRUE(IsDecimalProcessId(pid)) << pid;
  auto expected = [&pid](const char* value) {
    return value == kPid ? pid : std::string(value);
  };
  const std::string after = install.Settings();
  EXPECT_EQ(expected(c.click), ProfileValue(after, "Live", "Click"));
  EXPECT_EQ(expected(c.process_id), ProfileValue(after, "Live", "ProcessId"));
  EXPECT_EQ(expected(c.start), ProfileValue(after, "Live", "Start"));
  EXPECT_EQ(expected(c.process_new), ProfileValue(after, "Live", "ProcessNew"));
  EXPECT_EQ("800", ProfileValue(after, "Window", "Width"));
  // Natively, the project's own profile module wrote the file, so the
  // values above, read back through it, are checked against the whole text
  // too. Wine's profile functions rewrite the file in their own layout.
  if (!g_launcher.wine()) {
    std::string expected_text = c.linux_text;
    for (size_t at; (at = expected_text.find(kPid)) != std::string::npos;)
      expected_text.replace(at, sizeof(kPid) - 1, pid);
    EXPECT_EQ(expected_text, after);
  }
  // The hand-off was complete before libcef got control.
  EXPECT_EQ(after, install.SettingsSeenByCef());
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         AnsweredRequestTest,
                         testing::ValuesIn(kAnsweredCases),
                         [](const testing::TestParamInfo<HandoffCase>& info) {
                           return std::string(info.param.name);
                         });

// New keys are added at the end of their section in the order they are
// written, so the "Click" pair's answer must come first.
TEST(HandoffOrderTest, ClickPairIsAnsweredBeforeStartPair) {
  Installation install;
  install.WriteSettings("[Live]\r\nClick=1\r\nStart=1\r\n");
  ExpectCefCalledByThisProcess(install, install.RunToEnd());
  const std::string after = install.Settings();
  const size_t process_id = after.find("ProcessId=");
  const size_t process_new = after.find("ProcessNew=");
  ASSERT_NE(std::string::npos, process_id) << after;
  ASSERT_NE(std::string::npos, process_new) << after;
  EXPECT_LT(process_id, process_new) << after;
}

struct UnansweredCase {
  const char* name;
  std::string flag_value;
};

// Names the case instead of dumping its bytes.
void PrintTo(const UnansweredCase& c, std::ostream* os) {
  *os << c.name;
}

const UnansweredCase kUnansweredCases[] = {
    {"Zero", "0"},         {"Empty", ""},
    {"LeadingZero", "01"}, {"TwoOnes", "11"},
    {"Word", "yes"},       {"OneThenFortyDigits", "1" + std::string(40, '0')},
};

class UnansweredRequestTest : public testing::TestWithParam<UnansweredCase> {};

TEST_P(UnansweredRequestTest, LeavesFileUntouchedAndRunsCef) {
  Installation install;
  const std::string& flag = GetParam().flag_value;
  const std::string original = "[Live]\r\nClick=" + flag +
                               "\r\nProcessId=7\r\nStart=" + flag +
                               "\r\nProcessNew=8\r\n";
  install.WriteSettings(original);
  const struct timespec modified_before = install.SettingsModificationTime();

  ExpectCefCalledByThisProcess(install, install.RunToEnd());
  EXPECT_EQ(original, install.Settings());
  EXPECT_EQ(modified_before.tv_sec, install.SettingsModificationTime().tv_sec);
  EXPECT_EQ(modified_before.tv_nsec,
            install.SettingsModificationTime().tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    UnansweredRequestTest,
    testing::ValuesIn(kUnansweredCases),
    [](const testing::TestParamInfo<UnansweredCase>& info) {
      return std::string(info.param.name);
    });

TEST(MissingSettingsTest, NothingIsCreatedAndCefStillRuns) {
  for (const bool with_folder : {false, true}) {
    SCOPED_TRACE(with_folder ? "folder without file" : "no folder");
    Installation install;
    if (with_folder)
      mkdir(install.dir().Join("Setting").c_str(), 0755);
    const std::vector<std::string> tree_before = ListTree(install.dir().path());

    ExpectCefCalledByThisProcess(install, install.RunToEnd());
    EXPECT_EQ("missing", install.CefCall().at("settings_file"));
    std::vector<std::string> tree_after = ListTree(install.dir().path());
    std::vector<std::string> expected_tree = tree_before;
    expected_tree.push_back("cef_call.txt");
    std::sort(expected_tree.begin(), expected_tree.end());
    EXPECT_EQ(expected_tree, tree_after);
  }
}

TEST(CefDispatchTest, ExitCodeIsCefsResult) {
  struct {
    int cef_result;
    int exit_status;
  } const cases[] = {{0, 0}, {1, 1}, {42, 42}, {-1, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cef_result);
    Installation install;
    install.ConfigureCef(g_launcher.api_hash(), c.cef_result);
    EXPECT_EQ(c.exit_status, install.RunToEnd().exit_status);
    EXPECT_TRUE(install.CefWasCalled());
  }
}

// libcef of another API version: the wrapper refuses it before
// cef_execute_process, after the hand-off has run.
TEST(CefDispatchTest, ApiHashMismatchExitsWithZeroAfterHandoff) {
  Installation install;
  install.ConfigureCef("0123456789abcdef0123456789abcdef01234567", 42);
  install.WriteSettings("[Live]\r\nClick=1\r\n");

  const Installation::Run run = install.RunToEnd();
  EXPECT_EQ(0, run.exit_status);
  EXPECT_FALSE(install.CefWasCalled());
  const std::string after = install.Settings();
  EXPECT_EQ("0", ProfileValue(after, "Live", "Click"));
  const std::string process_id = ProfileValue(after, "Live", "ProcessId");
  EXPECT_TRUE(IsDecimalProcessId(process_id)) << process_id;
  if (!g_launcher.wine()) {
    EXPECT_EQ(std::to_string(run.pid), process_id);
  }
}

TEST(CefDispatchTest, CommandLineReachesCefUnchanged) {
  if (g_launcher.wine())
    GTEST_SKIP() << "On Windows libcef reads the command line itself.";
  Installation install;
  const std::vector<std::string> args = {"--type=renderer", "--lang=en US", "",
                                         "--no-sandbox", "Setting\\x"};
  install.RunToEnd(args);
  const std::map<std::string, std::string> call = install.CefCall();
  ASSERT_EQ(std::to_string(args.size() + 1), call.at("argc"));
  EXPECT_EQ("renamed-by-test", call.at("argv0"));
  for (size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(args[i], call.at("argv" + std::to_string(i + 1)));
}

// Builds |depth| nested folders with names of |name_length| characters in
// |root| and returns their path relative to |root| and an open descriptor of
// each, |root| first. Works below paths longer than PATH_MAX.
std::vector<int> MakeDeepFolder(const std::string& root,
                                int depth,
                                size_t name_length,
                                std::string* relative_path) {
  std::vector<int> folders = {
      open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int level = 0; level < depth; ++level) {
    const std::string name(name_length, static_cast<char>('a' + level % 26));
    mkdirat(folders.back(), name.c_str(), 0755);
    folders.push_back(openat(folders.back(), name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    *relative_path += name + "/";
  }
  return folders;
}

void WriteIntoFolder(int folder,
                     const char* name,
                     const std::string& content,
                     mode_t mode) {
  const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(static_cast<ssize_t>(content.size()),
            write(fd, content.data(), content.size()));
  close(fd);
}

std::string ReadFromFolder(int folder, const char* name) {
  const int fd = openat(folder, name, O_RDONLY);
  std::string content;
  char buffer[4096];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buffer, sizeof(buffer))) > 0)
    content.append(buffer, static_cast<size_t>(n));
  if (fd >= 0)
    close(fd);
  return content;
}

// The host may be installed under a user folder whose name the ANSI code
// page cannot spell (Cyrillic and CJK here); its settings file is found
// and answered all the same.
TEST(SettingsPathTest, InstallFolderOutsideTheAnsiCodePageIsAnswered) {
  Installation install("Пользователь 用户");
  install.WriteSettings("[Live]\r\nClick=1\r\nProcessId=0\r\n");

  const Installation::Run run = install.RunToEnd();
  ExpectCefCalledByThisProcess(install, run);
  const std::string after = install.Settings();
  EXPECT_EQ("0", ProfileValue(after, "Live", "Click"));
  EXPECT_EQ(install.CefCall().at("pid"),
            ProfileValue(after, "Live", "ProcessId"));
}

// An executable path longer than the platform's limit touches no file, and
// CEF still runs. Every folder on the way holds a raised request that must
// stay unanswered: a cut path, or a relative path, would lead to one of
// them.
//
// On Linux the path is longer than PATH_MAX (4096), so the platform cannot
// report it and the hand-off must not guess. Under Wine the path (about 400
// characters) is longer than MAX_PATH: the executable reads it in full, its
// buffer growing past MAX_PATH, and what leaves the file untouched is Wine's
// profile code, which takes no settings path longer than MAX_PATH.
TEST(SettingsPathTest, ExecutablePathTooLongForTheBufferTouchesNoFile) {
  Installation install;  // Holds the stand-in libcef in a short folder.
  const int depth = g_launcher.wine() ? 2 : 24;
  std::string deep_relative;
  const std::vector<int> folders =
      MakeDeepFolder(install.dir().path(), depth, 200, &deep_relative);
  const std::string settings = "[Live]\r\nClick=1\r\n";
  std::vector<int> setting_folders;
  for (const int folder : folders) {
    ASSERT_GE(folder, 0);
    mkdirat(folder, "Setting", 0755);
    setting_folders.push_back(
        openat(folder, "Setting", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    WriteIntoFolder(setting_folders.back(), "Tessarin.ini", settings, 0644);
  }
  const int deep = folders.back();
  const char* executable_name =
      g_launcher.wine() ? "subprocess.exe" : "subprocess";
  WriteIntoFolder(deep, executable_name, ReadFileOrDie(g_launcher.executable),
                  0755);

  int exit_status = -1;
  if (g_launcher.wine()) {
    // Windows finds libcef.dll in the current folder.
    const std::string executable =
        install.dir().Join(deep_relative + executable_name);
    exit_status = g_launcher.wine_setup
                      .Run(executable, {}, install.dir().path(), std::string(),
                           [&install](const testing_support::ChildResult&) {
                             return install.TakeLoadMarkers() > 0;
                           })
                      .exit_status;
  } else {
    testing_support::ChildOptions options;
    options.working_dir_fd = deep;
    // $ORIGIN cannot be had for such a path; the search path finds the
    // stand-in libcef instead.
    options.extra_env = {{"LD_LIBRARY_PATH", install.dir().path()}};
    exit_status = testing_support::WaitChild(
        testing_support::StartChild("./subprocess", {"subprocess"}, options));
  }

  EXPECT_EQ(kCefExitCode, exit_status);
  EXPECT_TRUE(install.CefWasCalled());
  for (size_t level = 0; level < setting_folders.size(); ++level) {
    EXPECT_EQ(settings, ReadFromFolder(setting_folders[level], "Tessarin.ini"))
        << "at depth " << level;
    close(setting_folders[level]);
    close(folders[level]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::RunInstallationTests(argc, argv);
}
