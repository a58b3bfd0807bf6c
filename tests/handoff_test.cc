// Runs the built sub-process executable in scratch installations (the
// executable, the stand-in libcef and Setting/Tessarin.ini) and checks what
// it did to the settings file and how it called libcef.
//
// The same cases run against the Linux build and, with --wine, against the
// Windows build under wine64, where Wine's own profile functions do the
// reading and writing.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "subprocess/profile_text.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wine.h"

namespace {

using testing_support::FileExists;
using testing_support::ListTree;
using testing_support::ReadFileOrDie;
using testing_support::RunChild;
using testing_support::ScratchDir;
using testing_support::WindowsPathOf;
using testing_support::WriteFileOrDie;

constexpr char kLinuxApiHash[] = "6b57a640612f8d459042917ad2568b1526a70af4";
constexpr char kWindowsApiHash[] = "cf092ef692a2ff18b0fc732b58bde9b8b8655fcc";
constexpr int kCefExitCode = 42;

// How the executable under test is started; set from the command line.
struct Launcher {
  std::string executable;
  std::string libcef;
  std::string lock_holder;
  // With an empty loader, a native run.
  testing_support::WineSetup wine_setup;

  bool wine() const { return !wine_setup.loader.empty(); }
  const char* api_hash() const {
    return wine() ? kWindowsApiHash : kLinuxApiHash;
  }
};

Launcher g_launcher;

std::string ProfileValue(const std::string& text,
                         const char* section,
                         const char* key) {
  return profile::ReadValue(text, section, key, 1024);
}

bool IsDecimalProcessId(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         text.find_first_not_of("0123456789") == std::string::npos &&
         text != "0";
}

// A scratch folder laid out as an installation of the executable.
class Installation {
 public:
  struct Run {
    int exit_status = -1;
    pid_t pid = -1;
  };

  Installation() {
    executable_ =
        dir_.Join(g_launcher.wine() ? "subprocess.exe" : "subprocess");
    testing_support::CopyFileOrDie(g_launcher.executable, executable_);
    testing_support::CopyFileOrDie(
        g_launcher.libcef,
        dir_.Join(g_launcher.wine() ? "libcef.dll" : "libcef.so"));
    chmod(executable_.c_str(), 0755);
    ConfigureCef(g_launcher.api_hash(), kCefExitCode);
  }

  const ScratchDir& dir() const { return dir_; }
  std::string settings_path() const {
    return dir_.Join("Setting/Tessarin.ini");
  }

  void ConfigureCef(const std::string& api_hash,
                    int exit_code,
                    bool record_per_process = false) {
    WriteFileOrDie(dir_.Join("stub_cef.cfg"),
                   "api_hash=" + api_hash +
                       "\nexit_code=" + std::to_string(exit_code) + "\n" +
                       (record_per_process ? "record_per_process=1\n" : ""));
  }

  void WriteSettings(const std::string& content) {
    mkdir(dir_.Join("Setting").c_str(), 0755);
    WriteFileOrDie(settings_path(), content);
    // An old modification time shows whether the file was written again.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, settings_path().c_str(), old_times, 0);
  }

  std::string Settings() const { return ReadFileOrDie(settings_path()); }

  struct timespec SettingsModificationTime() const {
    struct stat info = {};
    stat(settings_path().c_str(), &info);
    return info.st_mtim;
  }

  // Starts the executable without waiting for it; returns the Linux process
  // ID of the child (under Wine, of the Wine loader).
  pid_t StartAsync() const {
    if (g_launcher.wine()) {
      return testing_support::StartChild(
          g_launcher.wine_setup.loader,
          g_launcher.wine_setup.CommandLine(executable_, {}), dir_.path(),
          g_launcher.wine_setup.Environment());
    }
    return testing_support::StartChild(executable_, {"renamed-by-test"}, "/");
  }

  Run Start(const std::vector<std::string>& args = {}) {
    if (g_launcher.wine()) {
      const testing_support::ChildResult child =
          g_launcher.wine_setup.Run(executable_, args, dir_.path());
      return {child.exit_status, child.pid};
    }
    // argv[0] is not the executable's path, and the working folder is
    // elsewhere: neither may decide where the settings file is.
    std::vector<std::string> argv = {"renamed-by-test"};
    argv.insert(argv.end(), args.begin(), args.end());
    const testing_support::ChildResult child = RunChild(executable_, argv, "/");
    return {child.exit_status, child.pid};
  }

  bool CefWasCalled() const { return FileExists(dir_.Join("cef_call.txt")); }

  // The stand-in's record of the cef_execute_process call.
  std::map<std::string, std::string> CefCall() const {
    std::map<std::string, std::string> record;
    const std::string text = ReadFileOrDie(dir_.Join("cef_call.txt"));
    size_t begin = 0;
    while (begin < text.size()) {
      size_t end = text.find('\n', begin);
      if (end == std::string::npos)
        end = text.size();
      const std::string line = text.substr(begin, end - begin);
      const size_t equals = line.find('=');
      if (equals != std::string::npos)
        record[line.substr(0, equals)] = line.substr(equals + 1);
      begin = end + 1;
    }
    return record;
  }

  std::string SettingsSeenByCef() const {
    return ReadFileOrDie(dir_.Join("cef_call_settings.ini"));
  }

 private:
  ScratchDir dir_;
  std::string executable_;
};

// Checks that hold for every start that reached libcef.
void ExpectCefCalledOnceByThisProcess(const Installation& install,
                                      const Installation::Run& run) {
  ASSERT_TRUE(install.CefWasCalled());
  const std::map<std::string, std::string> call = install.CefCall();
  EXPECT_EQ(kCefExitCode, run.exit_status);
  EXPECT_EQ("null", call.at("application"));
  EXPECT_EQ("null", call.at("sandbox_info"));
  if (g_launcher.wine()) {
    EXPECT_EQ(call.at("module"), call.at("instance"));
  } else {
    EXPECT_EQ(std::to_string(run.pid), call.at("pid"));
  }
}

struct HandoffCase {
  const char* name;
  std::string settings;
  // Expected values afterwards; "<pid>" stands for the sub-process's ID.
  const char* click;
  const char* process_id;
  const char* start;
  const char* process_new;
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
     "0", kPid, "0", "0"},
    {"StartOnly",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=0\r\nProcessId=0\r\nStart=1\r\n"
     "ProcessNew=0\r\n",
     "0", "0", "0", kPid},
    {"BothFlags",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nProcessId=0\r\nStart=1\r\n"
     "ProcessNew=0\r\n",
     "0", kPid, "0", kPid},
    {"FlagsWithoutIdKeys",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nStart=1\r\n", "0", kPid,
     "0", kPid},
    {"ProfileSpellingOfOne",
     "[Window]\r\nWidth=800\r\n[live]\r\n  click = \"1\"  \r\n", "0", kPid, "",
     ""},
};

class AnsweredRequestTest : public testing::TestWithParam<HandoffCase> {};

TEST_P(AnsweredRequestTest, WritesIdLowersFlagThenRunsCef) {
  const HandoffCase& c = GetParam();
  Installation install;
  install.WriteSettings(c.settings);

  const Installation::Run run = install.Start();
  ExpectCefCalledOnceByThisProcess(install, run);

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
  ExpectCefCalledOnceByThisProcess(install, install.Start());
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

  ExpectCefCalledOnceByThisProcess(install, install.Start());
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

    ExpectCefCalledOnceByThisProcess(install, install.Start());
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
    EXPECT_EQ(c.exit_status, install.Start().exit_status);
    EXPECT_TRUE(install.CefWasCalled());
  }
}

// libcef of another API version: the wrapper refuses it before
// cef_execute_process, after the hand-off has run.
TEST(CefDispatchTest, ApiHashMismatchExitsWithZeroAfterHandoff) {
  Installation install;
  install.ConfigureCef("0123456789abcdef0123456789abcdef01234567", 42);
  install.WriteSettings("[Live]\r\nClick=1\r\n");

  const Installation::Run run = install.Start();
  EXPECT_EQ(0, run.exit_status);
  EXPECT_FALSE(install.CefWasCalled());
  const std::string after = install.Settings();
  EXPECT_EQ("0", ProfileValue(after, "Live", "Click"));
  const std::string process_id = ProfileValue(after, "Live", "ProcessId");
  EXPECT_TRUE(IsDecimalProcessId(process_id)) << process_id;
  if (!g_launcher.wine())
    EXPECT_EQ(std::to_string(run.pid), process_id);
}

TEST(CefDispatchTest, CommandLineReachesCefUnchanged) {
  if (g_launcher.wine())
    GTEST_SKIP() << "On Windows libcef reads the command line itself.";
  Installation install;
  const std::vector<std::string> args = {"--type=renderer", "--lang=en US", "",
                                         "--no-sandbox", "Setting\\x"};
  install.Start(args);
  const std::map<std::string, std::string> call = install.CefCall();
  ASSERT_EQ(std::to_string(args.size() + 1), call.at("argc"));
  EXPECT_EQ("renamed-by-test", call.at("argv0"));
  for (size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(args[i], call.at("argv" + std::to_string(i + 1)));
}

// Counts the completed writes of the settings file in a folder: an atomic
// replacement (a rename onto it) or a write in place (closing it after
// writing), whichever the platform's profile functions do.
class SettingsWriteCounter {
 public:
  explicit SettingsWriteCounter(const std::string& folder)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~SettingsWriteCounter() { close(fd_); }

  bool ok() const { return fd_ >= 0; }

  int WritesSoFar() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    ssize_t length;
    while ((length = read(fd_, buffer, sizeof(buffer))) > 0) {
      for (char* p = buffer; p < buffer + length;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(p);
        if (event->len && std::string(event->name) == "Tessarin.ini")
          ++writes_;
        p += sizeof(struct inotify_event) + event->len;
      }
    }
    return writes_;
  }

 private:
  int fd_;
  int writes_ = 0;
};

// Many sub-processes start at once, as Chromium starts its GPU, network and
// renderer processes; each raised flag must be answered by exactly one.
TEST(ConcurrentStartTest, EachRaisedFlagIsAnsweredOnce) {
  const int rounds = g_launcher.wine() ? 4 : 12;
  const int process_counts[] = {16, 24, 32};
  int total_processes = 0;
  for (int round = 0; round < rounds; ++round) {
    const int processes = g_launcher.wine() ? 8 : process_counts[round % 3];
    const bool both_flags = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round));

    Installation install;
    install.ConfigureCef(g_launcher.api_hash(), kCefExitCode,
                         /*record_per_process=*/true);
    const std::string original =
        "; written by the host\r\n[Window]\r\nWidth=800\r\n\r\n[Live]\r\n"
        "Click=1\r\nProcessId=0\r\nStart=" +
        std::string(both_flags ? "1" : "0") + "\r\nProcessNew=0\r\n";
    install.WriteSettings(original);
    SettingsWriteCounter counter(install.dir().Join("Setting"));
    ASSERT_TRUE(counter.ok());

    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i)
      children.push_back(install.StartAsync());
    for (const pid_t child : children)
      EXPECT_EQ(kCefExitCode, testing_support::WaitChild(child));
    total_processes += processes;

    // Every process reached libcef once, after the flags were answered.
    std::vector<std::string> process_ids;
    for (const std::string& name : ListTree(install.dir().path())) {
      if (name.rfind("cef_call.", 0) != 0)
        continue;
      const std::string process_id = name.substr(9, name.size() - 9 - 4);
      process_ids.push_back(process_id);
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
    if (both_flags) {
      EXPECT_NE(process_ids.end(),
                std::find(process_ids.begin(), process_ids.end(), process_new))
          << process_new;
    }

    // One answer is two writes: the ID, then the lowered flag; a second
    // answer to the same flag would write the ID once more. Wine keeps the
    // file in its profile cache and writes it back once per process, so
    // there the count is that of the processes that answered.
    EXPECT_EQ(g_launcher.wine() ? 1 : (both_flags ? 4 : 2),
              counter.WritesSoFar());

    std::string expected = original;
    profile::SetValue(&expected, "Live", "Click", "0");
    profile::SetValue(&expected, "Live", "ProcessId", process_id);
    profile::SetValue(&expected, "Live", "Start", "0");
    profile::SetValue(&expected, "Live", "ProcessNew", process_new);
    if (g_launcher.wine()) {
      // Wine rewrites the whole file; the host's other values stay.
      EXPECT_EQ("800", ProfileValue(after, "Window", "Width"));
      EXPECT_EQ("0", ProfileValue(after, "Live", "Click"));
      EXPECT_EQ("0", ProfileValue(after, "Live", "Start"));
      if (!both_flags)
        EXPECT_EQ("0", process_new);
    } else {
      EXPECT_EQ(expected, after);
    }
  }
  std::printf(
      "concurrent starts: %d rounds, %d processes, each raised flag "
      "answered once\n",
      rounds, total_processes);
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
  pid_t holder;
  if (g_launcher.wine()) {
    holder = testing_support::StartChild(
        g_launcher.wine_setup.loader,
        g_launcher.wine_setup.CommandLine(g_launcher.lock_holder, args),
        install.dir().path(), g_launcher.wine_setup.Environment());
  } else {
    args.insert(args.begin(), g_launcher.lock_holder);
    holder = testing_support::StartChild(g_launcher.lock_holder, args, "/");
  }
  while (!FileExists(ready) && waitpid(holder, nullptr, WNOHANG) == 0)
    usleep(1000);
  return holder;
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

    ExpectCefCalledOnceByThisProcess(install, install.Start());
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

  const Installation::Run run = install.Start();
  // The holder still holds the lock when the sub-process is done.
  EXPECT_EQ(0, waitpid(holder, nullptr, WNOHANG));
  ExpectCefCalledOnceByThisProcess(install, run);
  const std::string seen_by_cef = install.SettingsSeenByCef();
  EXPECT_EQ("0", ProfileValue(seen_by_cef, "Live", "Click"));
  EXPECT_EQ(install.CefCall().at("pid"),
            ProfileValue(seen_by_cef, "Live", "ProcessId"));
  kill(holder, SIGKILL);
  testing_support::WaitChild(holder);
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

// A path that does not fit the platform's buffer would be used cut, naming
// another folder; the hand-off then touches no file and CEF still runs.
// Every folder on the way holds a raised request that must stay unanswered:
// the cut path, or a relative path, would lead to one of them.
TEST(SettingsPathTest, ExecutablePathTooLongForTheBufferTouchesNoFile) {
  Installation install;  // Holds the stand-in libcef in a short folder.
  // Windows' MAX_PATH is 260 characters; Linux's PATH_MAX is 4096.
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
    exit_status =
        g_launcher.wine_setup.Run(executable, {}, install.dir().path())
            .exit_status;
  } else {
    const pid_t child = fork();
    if (child == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      // $ORIGIN cannot be had for such a path; the search path finds the
      // stand-in libcef instead.
      setenv("LD_LIBRARY_PATH", install.dir().path().c_str(), 1);
      if (fchdir(deep) != 0)
        _exit(126);
      execl("./subprocess", "subprocess", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    exit_status = WEXITSTATUS(status);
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

bool TakeFlag(const std::string& arg, const char* name, std::string* value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0)
    return false;
  *value = arg.substr(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no installation to run them in.
  if (GTEST_FLAG_GET(list_tests))
    return RUN_ALL_TESTS();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!TakeFlag(arg, "executable", &g_launcher.executable) &&
        !TakeFlag(arg, "libcef", &g_launcher.libcef) &&
        !TakeFlag(arg, "lock-holder", &g_launcher.lock_holder) &&
        !TakeFlag(arg, "wine", &g_launcher.wine_setup.loader) &&
        !TakeFlag(arg, "wineprefix", &g_launcher.wine_setup.prefix)) {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (g_launcher.executable.empty() || g_launcher.libcef.empty() ||
      g_launcher.lock_holder.empty()) {
    fprintf(stderr,
            "usage: %s --executable=PATH --libcef=PATH --lock-holder=PATH "
            "[--wine=WINE64 --wineprefix=DIR]\n",
            argv[0]);
    return 2;
  }
  if (g_launcher.wine())
    testing::AddGlobalTestEnvironment(
        new testing_support::WineEnvironment(g_launcher.wine_setup));
  return RUN_ALL_TESTS();
}
