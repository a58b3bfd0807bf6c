// Runs the sub-process executable against the real libcef of CEF
// 3.3359.1774, natively or, with --wine, a Windows build under Wine.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "tests/test_support/child_process.h"
#include "tests/test_support/installation.h"
#include "tests/test_support/scratch_dir.h"
#include "tests/test_support/wine.h"

namespace {

using testing_support::g_launcher;
using testing_support::Installation;
using testing_support::ProfileValue;
using testing_support::ReadFileOrDie;
using testing_support::RunChild;
using testing_support::ScratchDir;
using testing_support::WindowsPathOf;

constexpr char kRaisedClick[] =
    "[Live]\r\nClick=1\r\nProcessId=0\r\nStart=0\r\n";

// The constant the executable is built with is the stock release's hash.
TEST(RealCefTest, LibcefReportsTheReleaseApiHash) {
  ScratchDir dir;
  const std::string report = dir.Join("report.txt");
  const std::string libcef =
      g_launcher.cef_dir + (g_launcher.wine() ? "/libcef.dll" : "/libcef.so");
  const testing_support::ChildResult probe =
      g_launcher.wine()
          ? g_launcher.wine_setup.Run(
                g_launcher.probe, {WindowsPathOf(libcef)}, dir.path(), report,
                [](const testing_support::ChildResult& result) {
                  return result.exit_status == 0;
                })
          : RunChild(g_launcher.probe, {g_launcher.probe, libcef}, dir.path(),
                     {}, report);
  ASSERT_EQ(0, probe.exit_status) << ReadFileOrDie(report);
  const std::string expected_hash = g_launcher.api_hash();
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
  Installation install;
  install.WriteSettings(kRaisedClick);
  const Installation::Run run = install.RunToEnd();
  EXPECT_EQ(255, run.exit_status);
  const std::string after = install.Settings();
  EXPECT_EQ("0", ProfileValue(after, "Live", "Click"));
  const std::string process_id = ProfileValue(after, "Live", "ProcessId");
  if (g_launcher.wine())
    EXPECT_GT(std::atoi(process_id.c_str()), 0) << process_id;
  else
    EXPECT_EQ(std::to_string(run.pid), process_id);
}

// A build expecting another API version is refused by the wrapper: exit
// code 0 without running CEF, after the hand-off.
TEST(RealCefTest, ApiHashMismatchExitsWithZeroAfterHandOff) {
  Installation install(std::string(), g_launcher.other_hash_executable);
  install.WriteSettings(kRaisedClick);
  const Installation::Run run = install.RunToEnd();
  EXPECT_EQ(0, run.exit_status);
  const std::string after = install.Settings();
  EXPECT_EQ("0", ProfileValue(after, "Live", "Click"));
  EXPECT_GT(std::atoi(ProfileValue(after, "Live", "ProcessId").c_str()), 0)
      << after;
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::RunInstallationTests(argc, argv);
}
