// The executable reads the type switch from the arguments that Windows'
// own CommandLineToArgvW gives, for a table of command lines and many
// random ones: process_type_probe.exe compares the two under Wine.

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/flags.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wine.h"

namespace {

// Runs one probe program under Wine and judges it by its exit status and its closing summary line.
// The two globals are empty until main fills them from the command line, so the test body relies
// on main having parsed the flags first.
testing_support::WineSetup g_wine;
std::string g_probe;

TEST(ProcessTypeDifferentialTest, CommandLinesAreSplitAsWindowsSplitsThem) {
  testing_support::ScratchDir dir;
  const std::string output = dir.Join("probe.txt");
  const testing_support::ChildResult result =
      g_wine.Run(g_probe, {}, dir.path(), output);
  const std::string printed = testing_support::ReadFileOrDie(output);
  std::printf("%s", printed.c_str());
  EXPECT_EQ(0, result.exit_status) << printed;
  // Exit status 0 alone would not show that the comparison ran to its end. The comma and space
  // before the 0 matter: "command lines, 10 read otherwise" does not match.
  EXPECT_NE(std::string::npos, printed.find("command lines, 0 read otherwise"))
      << "the probe did not finish its table";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own flags out of argv, so only this program's remain. An
  // empty --winearch is let through, while the other three must be set.
  if (!testing_support::ParseFlags(argc, argv,
                                   {{"probe", &g_probe},
                                    {"wine", &g_wine.loader},
                                    {"wineprefix", &g_wine.prefix},
                                    {"winearch", &g_wine.arch}}) ||
      g_probe.empty() || g_wine.loader.empty() || g_wine.prefix.empty()) {
    std::fprintf(stderr,
                 "usage: %s --probe=EXE --wine=LOADER --wineprefix=DIR "
                 "--winearch=win64|win32\n",
                 argv[0]);
    // Differs from the 1 that RUN_ALL_TESTS returns for failed tests.
    return 2;
  }
  // GoogleTest takes ownership of the environment and sets it up inside RUN_ALL_TESTS, so it must
  // be registered before that call.
  testing::AddGlobalTestEnvironment(
      new testing_support::WineEnvironment(g_wine));
  return RUN_ALL_TESTS();
}
