// Runs the sub-process executable against the real libcef of CEF
// 3.3359.1774, natively or, with --wine, a Windows build under Wine.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "tests/expected_api_hashes.h"
#include "tests/support/child_process.h"
#include "tests/support/flags.h"
#include "tests/support/installation.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wine.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProfileValue;
using testing_support::ReadFileOrDie;
using testing_support::RunChild;
using testing_support::ScratchDir;
using testing_support::WindowsPathOf;
using testing_support::WriteFileOrDie;

struct RealCefSetup {
  std::string executable;
  // The same sources built to expect another API hash.
  std::string other_hash_executable;
  std::string probe;
  // CEF's runtime files: libcef, its resources and locales.
  std::string cef_dir;
  testing_support::WineSetup wine;

  bool on_wine() const { return !wine.loader.empty(); }
};

RealCefSetup g_setup;

// A scratch installation: the executable with CEF's runtime beside it, as
// the host ships it, and a raised "Click" flag.
class RealCefInstallation {
 public:
  explicit RealCefInstallation(const std::string& executable) {
    executable_ =
        dir_.Join(g_setup.on_wine() ? "subprocess.exe" : "subprocess");
    testing_support::CopyFileOrDie(executable, executable_);
    chmod(executable_.c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(g_setup.cef_dir)) {
      if (entry.path().filename().string()[0] != '.') {
        fs::create_symlink(fs::absolute(entry.path()),
                           dir_.Join(entry.path().filename().string()));
      }
    }
    mkdir(dir_.Join("Setting").c_str(), 0755);
    WriteFileOrDie(settings_path(),
                   "[Live]\r\nClick=1\r\nProcessId=0\r\nStart=0\r\n");
  }

  std::string settings_path() const {
    return dir_.Join("Setting/Tessarin.ini");
  }

  testing_support::ChildResult RunToEnd() const {
    if (!g_setup.on_wine())
      return RunChild(executable_, {executable_}, dir_.path());
    // Neither CEF nor the wrapper returns 1 here; Wine does for a program
    // it never ran.
    return g_setup.wine.Run(executable_, {}, dir_.path(), std::string(),
                            [](const testing_support::ChildResult& result) {
                              return result.exit_status != 1;
                            });
  }

 private:
  ScratchDir dir_;
  std::string executable_;
};

// The constant the executable is built with is the stock release's hash.
TEST(RealCefTest, LibcefReportsTheReleaseApiHash) {
  ScratchDir dir;
  const std::string report = dir.Join("report.txt");
  const std::string libcef =
      g_setup.cef_dir + (g_setup.on_wine() ? "/libcef.dll" : "/libcef.so");
  const testing_support::ChildResult probe =
      g_setup.on_wine()
          ? g_setup.wine.Run(g_setup.probe, {WindowsPathOf(libcef)}, dir.path(),
                             report,
                             [](const testing_support::ChildResult& result) {
                               return result.exit_status == 0;
                             })
          : RunChild(g_setup.probe, {g_setup.probe, libcef}, dir.path(), {},
                     report);
  ASSERT_EQ(0, probe.exit_status) << ReadFileOrDie(report);
  const std::string expected_hash = g_setup.on_wine()
                                        ? EXPECTED_CEF_API_HASH_WINDOWS
                                        : EXPECTED_CEF_API_HASH_LINUX;
  // Windows' standard output ends lines with CR LF.
  std::string text = ReadFileOrDie(report);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  EXPECT_NE(std::string::npos, text.find("api_hash=" + expected_hash + "\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("cef_version=3.1774\n")) << text;
  EXPECT_NE(std::string::npos, text.find("chromium_version=66.0.3359.181\n"))
      << text;
}

// Started by hand, without CEF's process-type switch: the flag is answered,
// then CEF returns -1 for a process that is not a secondary process.
TEST(RealCefTest, HandOffRunsThenCefEndsANonSecondaryProcess) {
  RealCefInstallation install(g_setup.executable);
  const testing_support::ChildResult run = install.RunToEnd();
  EXPECT_EQ(255, run.exit_status);
  const std::string after = ReadFileOrDie(install.settings_path());
  EXPECT_EQ("0", ProfileValue(after, "Live", "Click"));
  const std::string process_id = ProfileValue(after, "Live", "ProcessId");
  if (g_setup.on_wine())
    EXPECT_GT(std::atoi(process_id.c_str()), 0) << process_id;
  else
    EXPECT_EQ(std::to_string(run.pid), process_id);
}

// A build expecting another API version is refused by the wrapper: exit
// code 0 without running CEF, after the hand-off.
TEST(RealCefTest, ApiHashMismatchExitsWithZeroAfterHandOff) {
  RealCefInstallation install(g_setup.other_hash_executable);
  const testing_support::ChildResult run = install.RunToEnd();
  EXPECT_EQ(0, run.exit_status);
  const std::string after = ReadFileOrDie(install.settings_path());
  EXPECT_EQ("0", ProfileValue(after, "Live", "Click"));
  EXPECT_GT(std::atoi(ProfileValue(after, "Live", "ProcessId").c_str()), 0)
      << after;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!testing_support::ParseFlags(
          argc, argv,
          {{"executable", &g_setup.executable},
           {"other-hash-executable", &g_setup.other_hash_executable},
           {"probe", &g_setup.probe},
           {"cef-dir", &g_setup.cef_dir},
           {"wine", &g_setup.wine.loader},
           {"wineprefix", &g_setup.wine.prefix},
           {"winearch", &g_setup.wine.arch}})) {
    return 2;
  }
  if (g_setup.executable.empty() || g_setup.other_hash_executable.empty() ||
      g_setup.probe.empty() || g_setup.cef_dir.empty()) {
    std::fprintf(
        stderr,
        "usage: %s --executable=PATH --other-hash-executable=PATH "
        "--probe=PATH --cef-dir=DIR [--wine=LOADER --winearch=win64|win32 "
        "--wineprefix=DIR]\n",
        argv[0]);
    return 2;
  }
  if (g_setup.on_wine()) {
    testing::AddGlobalTestEnvironment(
        new testing_support::WineEnvironment(g_setup.wine));
  }
  return RUN_ALL_TESTS();
}
